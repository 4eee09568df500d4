// A full disk: a database on a small tmpfs filled until the file system
// refuses to grow it.  The refusal comes back as null with ENOMEM, never as
// SIGBUS on a later touch (each body runs in a child whose end is checked),
// every block written before stays intact, and after frees the heap serves
// requests again.  The tests mount the tmpfs in a mount namespace of their
// own, so it goes away with the test process; without root, or where
// mounting fails, they skip, unless MAVREK_REQUIRE_ROOT_MOUNTS=1 makes that
// a failure.
//
// Releasing a free chunk of 4 MiB or more punches a hole in the file
// (MADV_REMOVE); the heap reserves that space again before it reuses the
// memory, so a disk that something else filled in between fails the
// request rather than the first write.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "reliability_support.h"

namespace mavrek::test {
namespace {

using namespace rel;

class ReliabilityDisk : public db_test {
protected:
    void SetUp() override {
        db_test::SetUp();
        mnt_ = dir_.file("mnt");
        std::filesystem::create_directory(mnt_);
        std::string why = own_mount_namespace();
        if (why.empty()) {
            if (mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=16m") == 0) {
                mounted_ = true;
            } else {
                why = std::string("mount -t tmpfs -o size=16m failed: ") + std::strerror(errno);
            }
        }
        if (!mounted_) {
            if (root_mounts_required()) {
                FAIL() << "a small tmpfs is required (MAVREK_REQUIRE_ROOT_MOUNTS=1): " << why;
            }
            GTEST_SKIP() << "needs a small tmpfs: " << why;
        }
    }
    void TearDown() override {
        if (mounted_) {
            EXPECT_EQ(umount2(mnt_.c_str(), MNT_DETACH), 0);
        }
        db_test::TearDown();
    }
    std::string on_disk(const char *name) const { return mnt_ + "/" + name; }

    // Fills the disk with blocks of `size` until growth fails.
    static void fill_disk(mavrek_handle_s *h, block_set &set, uint64_t size, uint64_t &seed) {
        for (;;) {
            errno = 0;
            if (set.add(h, size, ++seed) == nullptr) {
                EXPECT_EQ(errno, ENOMEM);
                return;
            }
            ASSERT_LT(set.blocks.size(), 1000u) << "the disk never filled";
        }
    }

    // A full disk of 1 MiB blocks, then six neighbours freed: they merge
    // into one free chunk whose interior goes back to the file system, and
    // the disk has room again.  The blocks still live; empty when the disk
    // held too few blocks.
    static block_set full_disk_with_released_chunk(mavrek_handle_s *h, uint64_t &seed) {
        block_set set;
        fill_disk(h, set, 1 << 20, seed);
        EXPECT_GT(set.blocks.size(), 8u);
        block_set kept;
        if (set.blocks.size() <= 8) return kept;
        for (std::size_t i = 0; i < set.blocks.size(); ++i) {
            if (i >= 1 && i <= 6) {
                file_free(h, set.blocks[i].mem);
            } else {
                kept.blocks.push_back(set.blocks[i]);
            }
        }
        return kept;
    }

    std::string mnt_;
    bool mounted_ = false;
};

TEST_F(ReliabilityDisk, FullDiskFailsGrowthWithEnomemAndTheHeapServesAgainAfterFrees) {
    const child_end e = in_child([&] {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(on_disk("db").c_str(), &created, nullptr, MAVREK_MAP_SHARED, 65536);
        if (h == nullptr) return 3;
        block_set set;
        uint64_t seed = 0;
        fill_disk(h, set, 200 << 10, seed);
        EXPECT_GT(set.blocks.size(), 40u);
        EXPECT_EQ(set.damage(), "");
        EXPECT_EQ(heap_problem(h), "");
        EXPECT_EQ(region_problem(h), "");
        // Small requests still come from what the heap has.
        EXPECT_NE(set.add(h, 100, ++seed), nullptr);
        // Every other block back: the heap serves from the holes.
        block_set kept;
        for (std::size_t i = 0; i < set.blocks.size(); ++i) {
            if (i % 2 == 0) {
                file_free(h, set.blocks[i].mem);
            } else {
                kept.blocks.push_back(set.blocks[i]);
            }
        }
        for (int i = 0; i < 10; ++i) EXPECT_NE(kept.add(h, 150 << 10, ++seed), nullptr);
        EXPECT_EQ(kept.damage(), "");
        EXPECT_EQ(heap_problem(h), "");
        // Freed to the end, then filled again: growth fails again cleanly.
        for (const block &b : kept.blocks) file_free(h, b.mem);
        block_set again;
        fill_disk(h, again, 300 << 10, seed);
        EXPECT_EQ(again.damage(), "");
        EXPECT_EQ(heap_problem(h), "");
        return mavrek_uninit(h) == 0 ? 0 : 5;
    });
    EXPECT_TRUE(e.ok()) << "the child ended with " << e.describe();
}

// A creation that does not fit (larger than the disk, than the process's
// file size limit, than any file) fails with the system's reason and
// leaves nothing: the next open, with a size that fits, creates the
// database.  SIGXFSZ stays at its default, which would end the process.
TEST_F(ReliabilityDisk, ACreationThatDoesNotFitLeavesNothingBehind) {
    const struct {
        const char *name;
        uint64_t init_size;
        rlim_t file_limit;  // 0: none
        int err;            // 0: any
    } cases[] = {
        {"larger than the disk", 32 << 20, 0, ENOSPC},
        {"larger than the file size limit", 4 << 20, 1 << 20, EFBIG},
        {"larger than any file", uint64_t{1} << 44, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = on_disk("db");
        const child_end e = in_child([&] {
            if (c.file_limit != 0) {
                const rlimit limit{c.file_limit, RLIM_INFINITY};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
            }
            int created = 7;
            errno = 0;
            if (mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, c.init_size) != nullptr) return 3;
            const int err = errno;
            if (created != 0) return 4;
            if (c.err != 0 ? err != c.err : err == 0) return 5;
            if (std::filesystem::exists(path)) return 6;
            mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
            if (h == nullptr || created != 1 || file_malloc(h, 1000) == nullptr) return 7;
            return mavrek_uninit(h) == 0 ? 0 : 8;
        });
        EXPECT_TRUE(e.exited) << e.describe();
        EXPECT_EQ(e.code, 0) << "2 setup, 3 opened, 4 created set, 5 errno, 6 file left, 7 not created after";
        std::filesystem::remove(path);
    }
}

TEST_F(ReliabilityDisk, ReleasedPagesAreReusedOnAFullDisk) {
    const child_end e = in_child([&] {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(on_disk("db").c_str(), &created, nullptr, MAVREK_MAP_SHARED, 65536);
        if (h == nullptr) return 3;
        uint64_t seed = 0;
        const unsigned long holes = platform::sys::calls_made(platform::sys::call::madvise);
        block_set kept = full_disk_with_released_chunk(h, seed);
        if (kept.blocks.empty()) return 6;
        EXPECT_GT(platform::sys::calls_made(platform::sys::call::madvise), holes);
        // The freed memory is written again, and the disk fills again.
        EXPECT_NE(kept.add(h, 5 << 20, ++seed), nullptr);
        fill_disk(h, kept, 256 << 10, seed);
        EXPECT_EQ(kept.damage(), "");
        EXPECT_EQ(heap_problem(h), "");
        return mavrek_uninit(h) == 0 ? 0 : 5;
    });
    EXPECT_TRUE(e.ok()) << "the child ended with " << e.describe();
}

// The space that a page release gave back is taken by another file before
// the heap reuses the memory.  The heap reserves the pages again before it
// hands any of them out, so the request fails with ENOMEM instead of the
// first write faulting; once the other file is gone the same request is
// served and can be written to the last byte.
TEST_F(ReliabilityDisk, ReleasedPagesTakenByAnotherFileFailTheRequestNotTheWrite) {
    const child_end e = in_child([&] {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(on_disk("db").c_str(), &created, nullptr, MAVREK_MAP_SHARED, 65536);
        if (h == nullptr) return 3;
        uint64_t seed = 0;
        block_set kept = full_disk_with_released_chunk(h, seed);
        if (kept.blocks.empty()) return 6;
        // Someone else takes the space.
        const std::string other = on_disk("other");
        FILE *f = std::fopen(other.c_str(), "w");
        static char chunk[1 << 16];
        while (f != nullptr && std::fwrite(chunk, 1, sizeof chunk, f) == sizeof chunk) {
        }
        if (f != nullptr) std::fclose(f);
        errno = 0;
        EXPECT_EQ(kept.add(h, 5 << 20, ++seed), nullptr);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(kept.damage(), "");
        EXPECT_EQ(heap_problem(h), "");
        std::remove(other.c_str());
        EXPECT_NE(kept.add(h, 5 << 20, ++seed), nullptr);  // written whole by add
        EXPECT_EQ(kept.damage(), "");
        EXPECT_EQ(heap_problem(h), "");
        return mavrek_uninit(h) == 0 ? 0 : 5;
    });
    EXPECT_TRUE(e.ok()) << "the child ended with " << e.describe();
}

// Fills what is left of the disk with a file of its own; false when the
// disk had no room at all.
bool fill_with_file(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "w");
    static char chunk[1 << 16];
    uint64_t written = 0;
    while (f != nullptr && std::fwrite(chunk, 1, sizeof chunk, f) == sizeof chunk) written += sizeof chunk;
    if (f != nullptr) std::fclose(f);
    return written > 0;
}

// A free chunk whose pages went back to the file system merges into the top
// while the disk is full: the release itself never faults (its trim once
// wrote the top's new foot into a punched-out page), the top serves
// nothing until there is room, and then it serves and can be written.
TEST_F(ReliabilityDisk, AChunkWithHolesMergingIntoTheTopOnAFullDiskNeverFaults) {
    const child_end e = in_child([&] {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(on_disk("db").c_str(), &created, nullptr, MAVREK_MAP_SHARED, 65536);
        if (h == nullptr) return 3;
        uint64_t seed = 0;
        block_set set;
        for (int i = 0; i < 10; ++i) {
            if (set.add(h, 1 << 20, ++seed) == nullptr) return 4;
        }
        // Eight neighbours before the last block: one free chunk of 8 MiB
        // whose interior goes back to the file system.
        for (int i = 1; i <= 8; ++i) file_free(h, set.blocks[i].mem);
        if (!fill_with_file(on_disk("other"))) return 5;
        file_free(h, set.blocks[9].mem);  // the chunk and the last block join the top
        block_set kept;
        kept.blocks.push_back(set.blocks[0]);
        errno = 0;
        EXPECT_EQ(kept.add(h, 2 << 20, ++seed), nullptr);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(kept.damage(), "");
        EXPECT_EQ(heap_problem(h), "");
        std::remove(on_disk("other").c_str());
        EXPECT_NE(kept.add(h, 2 << 20, ++seed), nullptr);  // written whole by add
        EXPECT_EQ(kept.damage(), "");
        EXPECT_EQ(heap_problem(h), "");
        return mavrek_uninit(h) == 0 ? 0 : 6;
    });
    EXPECT_TRUE(e.ok()) << "the child ended with " << e.describe();
}

// Freed chunks whose pages went back to the file system, merged with a
// free neighbour on either side or both, or left by a process killed just
// before or right after it gave them back (the next open repairs the heap):
// once the disk is full the next allocation fails with ENOMEM or is served
// and can be written to its last byte, never faulting; with room again it
// is served.  Each case runs in children: the one that builds (and dies),
// the one that allocates.
TEST_F(ReliabilityDisk, AfterMergesAndCrashesAroundGivenBackPagesTheNextAllocationNeverFaults) {
    constexpr uint64_t big = 5 << 20;  // gives its interior back when freed
    constexpr uint64_t small = 1 << 20;
    struct disk_case {
        const char *name;
        uint64_t sizes[3];  // three neighbours between guards
        int frees[3];       // the order they are freed in (-1: not freed)
        int killed;  // 0: the builder closes; 1: killed just before giving pages back; 2: right after
    } cases[] = {
        {"merged with a free predecessor", {big, small, small}, {0, 1, -1}, 0},
        {"merged with a free successor", {small, big, small}, {1, 0, -1}, 0},
        {"merged with both neighbours", {big, small, big}, {0, 2, 1}, 0},
        {"merged, then killed just before giving more back", {big, big, small}, {0, 1, -1}, 1},
        {"killed right after giving pages back", {big, small, small}, {0, -1, -1}, 2},
        {"merged, then killed right after giving more back", {big, small, big}, {0, 2, 1}, 2},
    };
    for (const disk_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(on_disk("db").c_str());
        std::remove(on_disk("other").c_str());
        const child_end built = in_child([&] {
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(on_disk("db").c_str(), &created, nullptr, MAVREK_MAP_SHARED, 65536);
            if (h == nullptr) return 3;
            uint64_t seed = 0;
            block_set set;
            if (set.add(h, 64 << 10, ++seed) == nullptr) return 4;  // guard
            for (uint64_t size : c.sizes) {
                if (set.add(h, size, ++seed) == nullptr) return 4;
            }
            if (set.add(h, 64 << 10, ++seed) == nullptr) return 4;  // keeps them off the top
            set_base_handle(h, set.blocks[0].mem);
            const unsigned long released = platform::sys::calls_made(platform::sys::call::madvise);
            for (std::size_t i = 0; i < 3; ++i) {
                if (c.frees[i] < 0) break;
                const bool last = i == 2 || c.frees[i + 1] < 0;
                if (last && c.killed == 1) platform::sys::inject_kill(platform::sys::call::madvise, 1, SIGKILL);
                file_free(h, set.blocks[1 + c.frees[i]].mem);
            }
            EXPECT_GT(platform::sys::calls_made(platform::sys::call::madvise), released) << "no pages went back";
            if (c.killed == 2) {
                // What a kill right after the last release's madvise leaves:
                // every store of the release made, its call's mark still set.
                heap::set_call_phase(h->header, heap::CALL_BUSY);
                raise(SIGKILL);
            }
            return mavrek_uninit(h) == 0 ? 0 : 5;
        });
        if (c.killed != 0) {
            ASSERT_EQ(built.signal, SIGKILL) << built.describe();
        } else {
            ASSERT_TRUE(built.ok()) << built.describe();
        }
        ASSERT_TRUE(fill_with_file(on_disk("other")));
        const child_end e = in_child([&] {
            int created = 0;
            errno = 0;
            mavrek_handle_s *h = mavrek_init2(on_disk("db").c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
            if (h == nullptr) {
                // Holes the heap does not account for get blocks at the open,
                // which a full disk refuses.
                EXPECT_EQ(errno, ENOSPC);
                std::remove(on_disk("other").c_str());
                h = mavrek_init2(on_disk("db").c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
                if (h == nullptr) return 3;
                if (!fill_with_file(on_disk("other"))) return 4;
            }
            EXPECT_EQ(heap_problem(h), "");
            block_set set;
            uint64_t seed = 100;
            for (uint64_t size : {big - 4096, small, uint64_t{4096}, uint64_t{100}}) {
                errno = 0;
                if (set.add(h, size, ++seed) == nullptr) {  // written whole when served
                    EXPECT_EQ(errno, ENOMEM) << size;
                }
            }
            EXPECT_EQ(set.damage(), "");
            EXPECT_EQ(heap_problem(h), "");
            std::remove(on_disk("other").c_str());
            EXPECT_NE(set.add(h, big - 4096, ++seed), nullptr);
            EXPECT_NE(set.add(h, small, ++seed), nullptr);
            EXPECT_EQ(set.damage(), "");
            EXPECT_EQ(heap_problem(h), "");
            return mavrek_uninit(h) == 0 ? 0 : 6;
        });
        EXPECT_TRUE(e.ok()) << "the child ended with " << e.describe();
    }
}

// A copy of a database that lost its zero pages to holes (cp
// --sparse=always, or any tool that skips zeros): the open gives those
// holes their blocks, so that writes into the heap never fault on a disk
// that fills afterwards; without the room the open fails (message 45,
// ENOSPC).  The holes under a free chunk's released pages stay holes.
TEST_F(ReliabilityDisk, ASparseCopyGetsItsBlocksAtOpenOrIsRefused) {
    const std::string original = dir_.file("original");
    const std::string copy = on_disk("copy");
    const child_end made = in_child([&] {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(original.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 65536);
        if (h == nullptr) return 3;
        void *zeros = file_malloc(h, 3 << 20);  // in use, all zeros
        void *freed = file_malloc(h, 6 << 20);  // large enough to give pages back
        void *last = file_malloc(h, 128 << 10);  // from the top: keeps the freed chunk off it
        if (zeros == nullptr || freed == nullptr || last == nullptr) return 4;
        std::memset(zeros, 0, 3 << 20);
        file_free(h, freed);  // its interior goes back: holes the heap accounts for
        set_base_handle(h, zeros);
        return mavrek_uninit(h) == 0 ? 0 : 5;
    });
    ASSERT_TRUE(made.ok()) << made.describe();
    for (const bool room : {true, false}) {
        SCOPED_TRACE(room ? "room for the holes" : "no room");
        std::remove(copy.c_str());
        std::remove(on_disk("other").c_str());
        ASSERT_TRUE(sparse_copy(original, copy));
        if (!room) {
            ASSERT_TRUE(fill_with_file(on_disk("other")));
        }
        const child_end e = in_child([&] {
            trace_capture trace;
            struct stat before {};
            stat(copy.c_str(), &before);
            int created = 0;
            errno = 0;
            mavrek_handle_s *h = mavrek_init2(copy.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
            if (!room) {
                EXPECT_EQ(h, nullptr);
                EXPECT_EQ(errno, ENOSPC);
                EXPECT_TRUE(trace.has(45));
                return 0;
            }
            if (h == nullptr) return 3;
            struct stat after {};
            stat(copy.c_str(), &after);
            // The zero block and the top got blocks; the freed chunk's
            // pages did not.
            EXPECT_GE((after.st_blocks - before.st_blocks) * 512, int64_t{3} << 20);
            EXPECT_LT(after.st_blocks * 512, after.st_size - (int64_t{5} << 20));
            if (!fill_with_file(on_disk("other"))) return 4;
            std::memset(get_base_handle(h), 7, 3 << 20);  // would fault on a hole
            void *p = file_malloc(h, 8192);               // from the top
            if (p != nullptr) std::memset(p, 7, 8192);
            EXPECT_EQ(heap_problem(h), "");
            return mavrek_uninit(h) == 0 ? 0 : 5;
        });
        EXPECT_TRUE(e.ok()) << "the child ended with " << e.describe();
    }
}

// On the test directory's own file system (one that keeps an extent map,
// where the search reads it in batches): a copy with hundreds of holes, one
// at every other page of a block in use, gets blocks under every one.
using ReliabilityHoles = db_test;

TEST_F(ReliabilityHoles, EveryHoleOfAManyHoledCopyGetsItsBlocksAtOpen) {
    const std::string original = dir_.file("original");
    const std::string copy = dir_.file("copy");
    constexpr std::size_t pages = 1200;
    const child_end made = in_child([&] {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(original.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 65536);
        if (h == nullptr) return 3;
        auto *block = static_cast<char *>(file_malloc(h, (pages + 1) * 4096));
        if (block == nullptr) return 4;
        std::memset(block, 1, (pages + 1) * 4096);
        char *page = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(block) + 4095) & ~uintptr_t{4095});
        for (std::size_t i = 1; i < pages; i += 2) std::memset(page + i * 4096, 0, 4096);
        set_base_handle(h, block);
        return mavrek_uninit(h) == 0 ? 0 : 5;
    });
    ASSERT_TRUE(made.ok()) << made.describe();
    ASSERT_TRUE(sparse_copy(original, copy));
    struct stat before {};
    ASSERT_EQ(stat(copy.c_str(), &before), 0);
    ASSERT_LT(before.st_blocks * 512, before.st_size - static_cast<off_t>(pages / 3 * 4096))
        << "the copy was expected to be sparse";
    const child_end e = in_child([&] {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(copy.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
        if (h == nullptr) return 3;
        const int ok = mavrek_uninit(h) == 0 ? 0 : 5;
        return ok;
    });
    ASSERT_TRUE(e.ok()) << e.describe();
    struct stat after {};
    ASSERT_EQ(stat(copy.c_str(), &after), 0);
    EXPECT_GE(after.st_blocks * 512, after.st_size) << "a hole was left without blocks";
}

}  // namespace
}  // namespace mavrek::test
