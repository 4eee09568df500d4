// Private opens: the process's writes, growth and trims stay in its own
// memory and the file never changes; a file the process may not write (its
// mode, a read-only mount) still opens privately; memory a private or
// anonymous region frees goes back to the system.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "heap/heap.h"
#include "platform/sys.h"
#include "reliability_support.h"

namespace mavrek::test {
namespace {

using namespace rel;
using platform::sys::call;
using platform::sys::calls_made;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A shared database with one block of a known pattern, closed; its base.
void *make_database(const std::string &path, uint64_t seed, void **block) {
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
    if (h == nullptr) return nullptr;
    *block = file_malloc(h, 4000);
    fill(*block, 4000, seed);
    set_base_handle(h, *block);
    void *base = h->header;
    mavrek_uninit(h);
    return base;
}

class RegionPrivate : public db_test {};

// Growth past the file, page release, trims and consolidation: nothing of
// it reaches the file, whose bytes and length stay what they were.
TEST_F(RegionPrivate, APrivateOpenNeverChangesTheFile) {
    const child_end e = in_child([&] {
        void *block = nullptr;
        if (make_database(db_path(), 7, &block) == nullptr) return 3;
        const std::string before = slurp(db_path());
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_PRIVATE, 0);
        if (h == nullptr) return 4;
        EXPECT_EQ(first_difference(get_base_handle(h), 4000, 7), 4000u);
        const unsigned long resizes = calls_made(call::ftruncate) + calls_made(call::fallocate);
        std::vector<void *> big;
        for (int i = 0; i < 6; ++i) {
            void *p = file_malloc(h, 6 << 20);
            if (p == nullptr) return 5;
            fill(p, 6 << 20, 100 + i);
            big.push_back(p);
        }
        for (std::size_t i = 0; i < big.size(); i += 2) file_free(h, big[i]);  // page release
        for (std::size_t i = 0; i < big.size(); i += 2) big[i] = file_malloc(h, 6 << 20);
        for (void *p : big) file_free(h, p);  // the top trims back
        mavrek_consolidate(h);
        EXPECT_EQ(calls_made(call::ftruncate) + calls_made(call::fallocate), resizes);
        EXPECT_EQ(heap_problem(h), "");
        EXPECT_EQ(mavrek_uninit(h), 0);
        EXPECT_EQ(slurp(db_path()), before) << "the file changed";
        return 0;
    });
    EXPECT_TRUE(e.ok()) << e.describe();
}

// A child forked from a process with a private open frees blocks and
// trims: the parent's blocks, in the file's pages and past them, stay
// whole (the child once shrank the file under the parent's mapping).
TEST_F(RegionPrivate, AForkedChildOfAPrivateOpenCannotHurtTheParent) {
    const child_end e = in_child([&] {
        void *block = nullptr;
        if (make_database(db_path(), 7, &block) == nullptr) return 3;
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_PRIVATE, 0);
        if (h == nullptr) return 4;
        void *grown = file_malloc(h, 4 << 20);
        void *last = file_malloc(h, 8 << 20);
        if (grown == nullptr || last == nullptr) return 5;
        fill(grown, 4 << 20, 11);
        const child_end c = in_child([&] {
            file_free(h, last);
            file_free(h, grown);
            mavrek_consolidate(h);
            return heap_problem(h).empty() ? 0 : 1;
        });
        EXPECT_TRUE(c.ok()) << "the forked child: " << c.describe();
        EXPECT_EQ(first_difference(grown, 4 << 20, 11), uint64_t{4} << 20);
        EXPECT_EQ(first_difference(get_base_handle(h), 4000, 7), 4000u);
        EXPECT_EQ(heap_problem(h), "");
        return mavrek_uninit(h) == 0 ? 0 : 6;
    });
    EXPECT_TRUE(e.ok()) << e.describe();
}

// A file the process may not write: a private open reads it (and works in
// its own memory), a shared one is refused with the system's reason.  Each
// way of making it unwritable needs root (another user, a read-only mount):
// where it cannot be arranged the case skips and says why.
struct unwritable_case {
    const char *name;
    int expect_errno;
    // Makes the database unwritable for this process: "" or why it cannot.
    std::string (*arrange)(const std::string &dir, const std::string &ro);
    bool on_mount;
};

const unwritable_case unwritable_cases[] = {
    {"ModeForAnotherUser", EACCES,
     [](const std::string &, const std::string &) -> std::string {
         if (geteuid() != 0) return "needs root to become another user";
         if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
             return std::string("cannot become user 65534: ") + std::strerror(errno);
         }
         return {};
     },
     false},
    {"ReadOnlyMount", EROFS,
     [](const std::string &dir, const std::string &ro) -> std::string {
         if (std::string why = own_mount_namespace(); !why.empty()) return "needs a read-only mount of its own: " + why;
         if (mount(dir.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
             mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
             return std::string("cannot mount a read-only bind mount: ") + std::strerror(errno);
         }
         return {};
     },
     true},
};

void PrintTo(const unwritable_case &c, std::ostream *os) { *os << c.name; }

class RegionPrivateUnwritable : public RegionPrivate, public ::testing::WithParamInterface<unwritable_case> {};

TEST_P(RegionPrivateUnwritable, AFileThatMayNotBeWrittenOpensPrivately) {
    const unwritable_case &c = GetParam();
    void *block = nullptr;
    ASSERT_NE(make_database(db_path(), 9, &block), nullptr);
    ASSERT_EQ(chmod(db_path().c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const std::string ro = dir_.file("ro");
    std::filesystem::create_directory(ro);
    const std::string path = c.on_mount ? ro + "/db" : db_path();
    std::string why;
    const child_end e = in_arranged_child(
        [&] { return c.arrange(dir_.path().string(), ro); },
        [&] {
            int created = 0;
            errno = 0;
            EXPECT_EQ(mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0), nullptr);
            EXPECT_EQ(errno, c.expect_errno);
            mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_PRIVATE, 0);
            if (h == nullptr) return 4;
            EXPECT_EQ(created, 0);
            EXPECT_EQ(first_difference(get_base_handle(h), 4000, 9), 4000u);
            void *p = file_malloc(h, 3 << 20);  // growth in its own memory
            if (p == nullptr) return 5;
            fill(p, 3 << 20, 10);
            file_free(h, p);
            EXPECT_EQ(heap_problem(h), "");
            return mavrek_uninit(h) == 0 ? 0 : 6;
        },
        why);
    if (e.exited && e.code == skipped_code) {
        if (root_mounts_required()) FAIL() << why << " (MAVREK_REQUIRE_ROOT_MOUNTS=1)";
        GTEST_SKIP() << why;
    }
    EXPECT_TRUE(e.ok()) << e.describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, RegionPrivateUnwritable, ::testing::ValuesIn(unwritable_cases),
                         [](const ::testing::TestParamInfo<unwritable_case> &i) { return i.param.name; });

// Shrinks that would end the region below its header page, on the two
// kinds of open that grow into anonymous memory (a private open of a file,
// and a shared one during a snapshot): refused with EINVAL like a shared
// open's, and the open stays usable.  The whole region once became the
// header's base, the heap's length wrapped, and the next growth aborted.
TEST_F(RegionPrivate, AShrinkBelowTheHeaderPageIsRefused) {
    struct {
        const char *name;
        bool snapshot;  // else a private open
    } opens[] = {{"private open", false}, {"snapshot of a shared open", true}};
    struct {
        const char *name;
        int64_t (*increment)(int64_t length);  // from the region's length
    } shrinks[] = {
        {"to nothing", [](int64_t length) { return -length; }},
        {"to one byte below the header page", [](int64_t length) { return 4095 - length; }},
        {"past the base", [](int64_t length) { return -length - 4096; }},
        {"by the most an increment can", [](int64_t) { return INT64_MIN; }},
    };
    void *block = nullptr;
    ASSERT_NE(make_database(db_path(), 7, &block), nullptr);
    const std::string before = slurp(db_path());
    for (const auto &o : opens) {
        for (const auto &c : shrinks) {
            SCOPED_TRACE(std::string(o.name) + ", " + c.name);
            const child_end e = in_child([&] {
                int created = 0;
                mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr,
                                                  o.snapshot ? MAVREK_MAP_SHARED : MAVREK_MAP_PRIVATE, 0);
                if (h == nullptr) return 3;
                if (o.snapshot && mavrek_snapshot_on(h) != 0) return 4;
                void *grown = file_malloc(h, 3 << 20);  // past the file's end
                if (grown == nullptr) return 5;
                fill(grown, 3 << 20, 8);
                void *end = h->header->end;
                const uint64_t heap_len = h->state->heap_len;
                const int64_t length = static_cast<char *>(end) - static_cast<char *>(h->header->base);
                errno = 0;
                EXPECT_EQ(file_sbrk(h, static_cast<intptr_t>(c.increment(length))), MAVREK_SBRK_FAILED);
                EXPECT_EQ(errno, EINVAL);
                EXPECT_EQ(h->header->end, end);
                EXPECT_EQ(h->state->heap_len, heap_len);
                // Still usable: growth, the blocks, the heap.
                void *more = file_malloc(h, 2 << 20);
                EXPECT_NE(more, nullptr);
                EXPECT_EQ(first_difference(grown, 3 << 20, 8), uint64_t{3} << 20);
                EXPECT_EQ(first_difference(get_base_handle(h), 4000, 7), 4000u);
                file_free(h, more);
                EXPECT_EQ(heap_problem(h), "");
                EXPECT_EQ(region_problem(h), "");
                if (o.snapshot && mavrek_snapshot_off(h) != 0) return 6;
                return mavrek_uninit(h) == 0 ? 0 : 7;
            });
            EXPECT_TRUE(e.ok()) << e.describe();
            if (!o.snapshot) {
                EXPECT_TRUE(slurp(db_path()) == before) << "the file changed";
            }
        }
    }
}

// A private open whose region shrinks into the file's part and grows past
// it again, round after round, blocks allocated in the grown part each
// time: every block keeps its pattern, and the file stays as it was.
TEST_F(RegionPrivate, ShrinkingIntoTheFileAndGrowingAgainKeepsEveryBlock) {
    const child_end e = in_child([&] {
        // A file whose heap grew (the segment a creation makes never
        // shrinks) and is full up to its end, so that freeing its last
        // blocks lets the top reach back into the file.
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
        if (h == nullptr) return 3;
        block_set file_blocks;
        const auto *m = static_cast<const heap::malloc_state *>(h->header->mspace);
        auto length = [&] { return static_cast<char *>(h->header->end) - static_cast<char *>(h->header->base); };
        for (uint64_t seed = 1; length() < (4 << 20) || m->topsize > 70000; ++seed) {
            if (file_blocks.add(h, 64000, seed) == nullptr) return 4;
        }
        if (file_blocks.blocks.size() < 20) return 5;
        mavrek_uninit(h);
        const std::string before = slurp(db_path());
        h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_PRIVATE, 0);
        if (h == nullptr) return 6;
        m = static_cast<const heap::malloc_state *>(h->header->mspace);
        char *file_end = static_cast<char *>(h->header->end);
        block_set grown;
        uint64_t seed = 1000;
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // Free the newest blocks, the file's last ones among them: the
            // top reaches back into the file's part, and a trim gives it up.
            EXPECT_EQ(grown.damage(), "");
            for (const block &b : grown.blocks) file_free(h, b.mem);
            grown.blocks.clear();
            for (int k = 0; k < 4 && file_blocks.blocks.size() > 10; ++k) {
                file_free(h, file_blocks.blocks.back().mem);
                file_blocks.blocks.pop_back();
            }
            mavrek_consolidate(h);
            EXPECT_LT(static_cast<char *>(h->header->end), file_end) << "the region did not shrink into the file";
            // Grow past the file again.
            for (int k = 0; k < 5; ++k) {
                if (grown.add(h, (1 << 20) + 4096 * k, ++seed) == nullptr) return 7;
            }
            EXPECT_GT(static_cast<char *>(h->header->end), file_end);
            // And take back room in the file's part too.
            for (int k = 0; k < 3; ++k) {
                if (file_blocks.add(h, 64000, ++seed) == nullptr) return 8;
            }
            EXPECT_EQ(file_blocks.damage(), "");
            EXPECT_EQ(grown.damage(), "");
            EXPECT_EQ(heap_problem(h), "");
            EXPECT_EQ(region_problem(h), "");
        }
        (void)m;
        if (mavrek_uninit(h) != 0) return 9;
        EXPECT_TRUE(slurp(db_path()) == before) << "the file changed";
        return 0;
    });
    EXPECT_TRUE(e.ok()) << e.describe();
}

uint64_t resident_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

// Seven of eight 32 MiB blocks freed in the middle of the heap: their pages
// go back to the system on private and anonymous regions too, all but what
// the heap keeps resident for the next large blocks.
TEST_F(RegionPrivate, FreedPagesOfPrivateAndAnonymousRegionsGoBack) {
    struct {
        const char *name;
        bool file;
    } cases[] = {{"anonymous", false}, {"private file", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const child_end e = in_child([&] {
            void *block = nullptr;
            if (c.file && make_database(db_path(), 3, &block) == nullptr) return 3;
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(c.file ? db_path().c_str() : nullptr, &created,
                                              c.file ? nullptr : reinterpret_cast<void *>(0x300000000000),
                                              MAVREK_MAP_PRIVATE, 1 << 20);
            if (h == nullptr) return 4;
            constexpr uint64_t size = 32 << 20;
            std::vector<void *> blocks;
            for (int i = 0; i < 8; ++i) {
                void *p = file_malloc(h, size);
                if (p == nullptr) return 5;
                std::memset(p, 1, size);
                blocks.push_back(p);
            }
            const uint64_t full = resident_kib();
            for (int i = 0; i < 7; ++i) file_free(h, blocks[i]);  // the last keeps them off the top
            const uint64_t after = resident_kib();
            const uint64_t freed_kib = 7 * size / 1024;
            EXPECT_LT(after + (freed_kib - heap::KEEP_RESIDENT / 1024) * 9 / 10, full) << full << " KiB resident before, " << after << " after";
            EXPECT_EQ(heap_problem(h), "");
            return mavrek_uninit(h) == 0 ? 0 : 6;
        });
        EXPECT_TRUE(e.ok()) << e.describe();
    }
}

}  // namespace
}  // namespace mavrek::test
