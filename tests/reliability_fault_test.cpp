// Fault sweep: every operation that reaches the system, run again and again
// with its nth call of one kind failing (n = 1, 2, ... until the operation
// makes fewer calls than that and succeeds), once with a single failure and
// once with every call from the nth on failing.  Each attempt runs in a
// child of its own.  After every attempt:
// - a failure is reported the way the operation documents it (null and
//   ENOMEM, a non-zero result, a message at error level), or, where the
//   process cannot go on safely, the child ends with abort() right after a
//   fatal message that names the failure;
// - the heap checker passes and the region's bookkeeping agrees with its
//   mapping and its file;
// - every block written before the attempt still holds its pattern;
// - a failed operation holds no descriptor and no tagged allocation more
//   than before it.
// Every test prints how many fault points it reached.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "diag/tracker.h"
#include "platform/trace.h"
#include "reliability_support.h"

namespace mavrek::test {
namespace {

using namespace rel;
using platform::sys::call;
using platform::sys::calls_made;

struct fault {
    const char *name;
    call which;
    int err;
};

// Every kind of call on the seam, with the error a real failure of it gives;
// ftruncate also as a file that may not change size, fallocate also as a
// file system without reservations.
const fault faults[] = {
    {"open", call::open, EACCES},          {"ftruncate", call::ftruncate, ENOSPC},
    {"ftruncate_eperm", call::ftruncate, EPERM}, {"fallocate", call::fallocate, ENOSPC},
    {"fallocate_unsupported", call::fallocate, EOPNOTSUPP}, {"mmap", call::mmap, ENOMEM},
    {"mremap", call::mremap, ENOMEM},      {"munmap", call::munmap, EINVAL},
    {"madvise", call::madvise, EINVAL},    {"msync", call::msync, EIO},
    {"ioctl", call::ioctl, EIO},           {"fstat", call::fstat, EIO},
    {"pwrite", call::pwrite, ENOSPC},      {"tagged_alloc", call::tagged_alloc, ENOMEM},
    {"page_map", call::page_map, EACCES},  {"proc", call::proc, EACCES},
    {"kill", call::kill, EPERM},           {"futex", call::futex, EFAULT},
    {"unlink", call::unlink, EACCES},      {"flock", call::flock, ENOLCK},
    {"close", call::close, EIO},           {"pread", call::pread, EIO},
    {"fcntl", call::fcntl, EMFILE},        {"lseek", call::lseek, ENXIO},
    {"statfs", call::statfs, EIO},         {"rlimit", call::rlimit, EINVAL},
    {"membarrier", call::membarrier, EPERM},
    {"copy_range", call::copy_range, EIO}, {"copy_range_unsupported", call::copy_range, EXDEV},
    {"fsync", call::fsync, EIO},           {"fork", call::fork, EAGAIN},
    {"track", call::track, EPERM},
};

// Faults that no operation reports: a close reports an error only after
// the descriptor went, an open whose descriptor could not be moved up
// (or whose limit could not be read) keeps it where it is, threads'
// caches without the process-wide barrier fence their own steps instead,
// and a mapping that is not watched for writes only makes a copy hold the
// writers back for longer.
const std::set<std::string> absorbed_anywhere = {"close", "fcntl", "rlimit", "membarrier", "track"};

// What one attempt works with.
struct ctx {
    std::string dir;
    std::string path;
    trace_file *log = nullptr;
    std::size_t mark = 0;  // messages before the operation
    mavrek_handle_s *h = nullptr;
    mavrek_handle_s *other = nullptr;  // another database that must not notice
    block_set blocks, other_blocks;
    void *target = nullptr;
    int created = -1;
    int err = 0;  // errno right after the operation
    held before;
    void *end_before = nullptr;
    uint64_t footprint_before = 0;
    uint64_t digest_before = 0;
    std::vector<void *> reported;  // leak detector's reports

    heap::mstate m() const { return static_cast<heap::mstate>(h->header->mspace); }
    std::vector<trace_file::line> messages() const {
        std::vector<trace_file::line> all = log->read();
        return {all.begin() + static_cast<long>(mark < all.size() ? mark : all.size()), all.end()};
    }
    bool logged(int unit, int index, int level) const {
        for (const auto &l : messages())
            if (l.unit == unit && l.index == index && l.level == level) return true;
        return false;
    }
    bool logged_error() const {
        for (const auto &l : messages())
            if (l.level == platform::error) return true;
        return false;
    }
};

mavrek_handle_s *open_db(const std::string &path, void *addr, uint64_t size, int *created = nullptr) {
    int c = 0;
    mavrek_handle_s *h = mavrek_init2(path.c_str(), &c, addr, MAVREK_MAP_SHARED, size);
    if (created != nullptr) *created = c;
    return h;
}

// Blocks of assorted sizes, so that later operations find bins, a victim
// and a top to work around.
void some_blocks(ctx &c, mavrek_handle_s *h, block_set &set, uint64_t seed) {
    const uint64_t sizes[] = {8, 100, 300, 2000, 30000, 48, 700};
    for (uint64_t s : sizes) ASSERT_NE(set.add(h, s, seed++), nullptr);
    file_free(h, set.blocks[2].mem);  // a free chunk in a tree bin
    set.blocks.erase(set.blocks.begin() + 2);
    (void)c;
}

void other_db(ctx &c) {
    c.other = open_db(c.dir + "/other", reinterpret_cast<void *>(0x600000000000), 65536);
    ASSERT_NE(c.other, nullptr);
    some_blocks(c, c.other, c.other_blocks, 1000);
}

void open_with_blocks(ctx &c, uint64_t size = 65536) {
    c.h = open_db(c.path, nullptr, size, &c.created);
    ASSERT_NE(c.h, nullptr);
    some_blocks(c, c.h, c.blocks, 1);
}

// Reads back from the file what the mapping holds at `p`.
bool file_holds(const ctx &c, const void *p, uint64_t len) {
    std::vector<char> buf(len);
    const int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    const auto off = static_cast<off_t>(static_cast<const char *>(p) - static_cast<char *>(c.h->header->base));
    const bool ok = fd >= 0 && pread(fd, buf.data(), len, off) == static_cast<ssize_t>(len) &&
                    std::memcmp(buf.data(), p, len) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// After a failed open, the same file opens again as it was.
void reopens_intact(ctx &c, int created_want) {
    platform::sys::clear_faults();
    int created = 0;
    mavrek_handle_s *h = open_db(c.path, nullptr, 65536, &created);
    std::string said;
    for (const auto &l : c.messages()) said += std::to_string(l.index) + ": " + l.text + "\n";
    ASSERT_NE(h, nullptr) << "the database no longer opens\n" << said;
    EXPECT_EQ(created, created_want);
    c.h = h;
}

struct operation {
    const char *name;
    void (*prepare)(ctx &);
    bool (*run)(ctx &);  // true when the operation reports success
    void (*failed)(ctx &);
    void (*succeeded)(ctx &);
    std::set<int> fatal;  // main-unit messages after which an abort is documented
    std::set<std::string> absorbed;  // faults that may leave the operation successful
};

void open_failed(ctx &c) {
    EXPECT_EQ(c.created, 0);
    EXPECT_TRUE(c.logged_error()) << "a failed open logs why";
}

void copy_source(ctx &c, bool key_mutex) {
    open_with_blocks(c, 1 << 20);
    if (key_mutex) mavrek_init_key_mutex(c.h);
    void *big = file_malloc(c.h, 300000);  // its pages go back: a hole
    ASSERT_NE(c.blocks.add(c.h, 100, 77), nullptr);
    file_free(c.h, big);
}

void copy_failed(ctx &c) {
    EXPECT_TRUE(c.logged(MAVREK_UNIT_MAIN, 133, platform::error) || c.logged(MAVREK_UNIT_MAIN, 134, platform::error))
        << "a failed copy says why";
    EXPECT_FALSE(std::filesystem::exists(c.dir + "/copy")) << "a failed copy leaves its file";
}

void copy_made(ctx &c) {
    EXPECT_TRUE(std::filesystem::exists(c.dir + "/copy"));
    // The source's lock is shared again (its heap and blocks are checked
    // after every attempt).
    EXPECT_EQ(flock(c.h->state->fd, LOCK_SH | LOCK_NB), 0);
}

// A clone the file system refuses, and a copy in the kernel that it
// refuses, fall back to the next way of copying; a lock that cannot be
// made shared again after the copy stays exclusive, and says so; and
// writes that cannot be followed (the file not opened again for the
// guard, not looked at, the writers not listed) make the copy hold them
// back for its whole length.
const std::set<std::string> copy_absorbed = {"ioctl", "copy_range_unsupported", "flock", "open", "fstat", "proc"};

const operation operations[] = {
    {"open_new",
     [](ctx &c) { other_db(c); },
     [](ctx &c) {
         c.h = open_db(c.path, nullptr, 65536, &c.created);
         return c.h != nullptr;
     },
     [](ctx &c) {
         open_failed(c);
         // A creation leaves a database or nothing: a file left behind (one
         // the creation could not lock, or remove) is what a dead creator
         // leaves, and the next open lays the database anew in it.
         if (std::filesystem::exists(c.path)) {
             platform::sys::clear_faults();
             int created = 0;
             mavrek_handle_s *h = open_db(c.path, nullptr, 65536, &created);
             EXPECT_NE(h, nullptr);
             EXPECT_EQ(created, 1);
             if (h != nullptr) mavrek_uninit(h);
             std::filesystem::remove(c.path);
         }
     },
     [](ctx &c) {
         EXPECT_EQ(c.created, 1);
         EXPECT_NE(c.blocks.add(c.h, 100, 9), nullptr);
     },
     {},
     // The first look for the file failing makes the open create it; a
     // file system without reservations takes the new file all the same;
     // a lock that cannot be made shared stays exclusive.
     {"open", "fallocate_unsupported", "flock"}},
    {"open_existing",
     [](ctx &c) {
         open_with_blocks(c);
         ASSERT_EQ(mavrek_uninit(c.h), 0);
         c.h = nullptr;
         other_db(c);
     },
     [](ctx &c) {
         c.h = open_db(c.path, nullptr, 65536, &c.created);
         return c.h != nullptr;
     },
     [](ctx &c) {
         open_failed(c);
         reopens_intact(c, 0);
     },
     [](ctx &c) { EXPECT_EQ(c.created, 0); },
     {},
     // A missed first look finds the file when creating it, and opens it;
     // without the extent map the holes are looked for with SEEK_HOLE,
     // and without that the whole file is reserved; a lock that cannot be
     // made shared stays exclusive.
     {"open", "ioctl", "lseek", "flock"}},
    {"open_existing_elsewhere",
     // Created at another address: the open maps it, finds the recorded
     // base, unmaps and maps it again there.
     [](ctx &c) {
         c.h = open_db(c.path, reinterpret_cast<void *>(0x500000000000), 65536, &c.created);
         ASSERT_NE(c.h, nullptr);
         some_blocks(c, c.h, c.blocks, 1);
         ASSERT_EQ(mavrek_uninit(c.h), 0);
         c.h = nullptr;
         other_db(c);
     },
     [](ctx &c) {
         c.h = open_db(c.path, nullptr, 65536, &c.created);
         return c.h != nullptr;
     },
     [](ctx &c) {
         open_failed(c);
         reopens_intact(c, 0);
     },
     [](ctx &c) { EXPECT_EQ(c.h->header->base, reinterpret_cast<void *>(0x500000000000)); },
     {},
     {"open", "ioctl", "lseek", "flock"}},
    {"open_sparse_copy",
     // A copy whose zero pages are holes: the open gives them blocks.
     [](ctx &c) {
         const std::string original = c.dir + "/original";
         mavrek_handle_s *h = open_db(original, nullptr, 65536);
         ASSERT_NE(h, nullptr);
         some_blocks(c, h, c.blocks, 1);
         std::memset(file_malloc(h, 300000), 0, 300000);
         ASSERT_EQ(mavrek_uninit(h), 0);
         ASSERT_TRUE(sparse_copy(original, c.path));
         other_db(c);
     },
     [](ctx &c) {
         c.h = open_db(c.path, nullptr, 65536, &c.created);
         return c.h != nullptr;
     },
     [](ctx &c) {
         open_failed(c);
         reopens_intact(c, 0);
     },
     [](ctx &c) { EXPECT_EQ(c.created, 0); },
     {},
     {"open", "fallocate_unsupported", "ioctl", "lseek", "flock"}},
    {"open_copy_taken_while_the_key_mutex_was_held",
     // The first open of the copy finds the lock word naming a thread that
     // is gone, and resets the key mutex; when the process table cannot
     // tell, it leaves the mutex and says so.
     [](ctx &c) {
         const std::string original = c.dir + "/original";
         int created = 0;
         mavrek_handle_s *h = mavrek_init2(original.c_str(), &created, nullptr,
                                           MAVREK_MAP_SHARED | MAVREK_INIT_KEY_MUTEX, 65536);
         ASSERT_NE(h, nullptr);
         some_blocks(c, h, c.blocks, 1);
         std::thread([&] {
             ASSERT_EQ(mavrek_lock_key_mutex(h), 0);
             mavrek_msync(h);
             std::filesystem::copy_file(original, c.path);
             ASSERT_EQ(mavrek_unlock_key_mutex(h), 0);
         }).join();
         ASSERT_EQ(mavrek_uninit(h), 0);
         other_db(c);
     },
     [](ctx &c) {
         c.h = open_db(c.path, nullptr, 65536, &c.created);
         return c.h != nullptr;
     },
     [](ctx &c) {
         open_failed(c);
         reopens_intact(c, 0);
     },
     [](ctx &c) {
         const bool reset = c.logged(MAVREK_UNIT_MAIN, 91, platform::notice);
         EXPECT_TRUE(reset || c.logged(MAVREK_UNIT_MAIN, 103, platform::warning)) << "neither reset nor said why not";
         if (reset) {
             EXPECT_EQ(mavrek_lock_key_mutex(c.h), 0);
             EXPECT_EQ(mavrek_unlock_key_mutex(c.h), 0);
         }
     },
     {},
     {"open", "proc", "kill", "futex", "ioctl", "lseek", "flock"}},
    {"write_into_a_top_over_holes",
     // A chunk with given-back pages went into the top while the disk was
     // full: the next carve fills the holes first.
     [](ctx &c) {
         open_with_blocks(c);
         void *big = c.blocks.add(c.h, 6 << 20, 50);
         ASSERT_NE(big, nullptr);
         ASSERT_NE(c.blocks.add(c.h, 100, 51), nullptr);  // borders the top
         const block last = c.blocks.blocks.back();
         c.blocks.blocks.pop_back();
         c.blocks.blocks.pop_back();
         file_free(c.h, big);
         file_free(c.h, last.mem);
         c.m()->mflags |= heap::TOP_OVER_HOLES;
     },
     [](ctx &c) {
         c.target = c.blocks.add(c.h, 3 << 20, 77);
         return c.target != nullptr;
     },
     [](ctx &c) {
         EXPECT_EQ(c.err, ENOMEM);
         EXPECT_NE(c.m()->mflags & heap::TOP_OVER_HOLES, 0u);
         platform::sys::clear_faults();
         EXPECT_NE(c.blocks.add(c.h, 3 << 20, 78), nullptr);
         EXPECT_EQ(c.m()->mflags & heap::TOP_OVER_HOLES, 0u);
     },
     [](ctx &c) { EXPECT_EQ(c.m()->mflags & heap::TOP_OVER_HOLES, 0u); },
     {},
     {"fallocate_unsupported", "madvise"}},
    {"growth",
     [](ctx &c) { open_with_blocks(c); },
     [](ctx &c) {
         c.target = c.blocks.add(c.h, 200000, 77);
         return c.target != nullptr;
     },
     [](ctx &c) {
         EXPECT_EQ(c.err, ENOMEM);
         EXPECT_EQ(c.h->header->end, c.end_before);
         // The heap serves the request once the system does again.
         platform::sys::clear_faults();
         EXPECT_NE(c.blocks.add(c.h, 200000, 78), nullptr);
     },
     [](ctx &) {},
     {},
     // A file system that reserves nothing still grows the file; the advice
     // that the new pages are fresh may be refused.
     {"fallocate_unsupported", "madvise"}},
    {"free_that_trims",
     // A block of 3 MiB at the top: its release leaves the top above the
     // trim threshold.
     [](ctx &c) {
         open_with_blocks(c);
         c.target = file_malloc(c.h, 3 << 20);
         ASSERT_NE(c.target, nullptr);
     },
     [](ctx &c) {
         file_free(c.h, c.target);
         return c.m()->footprint < c.footprint_before;
     },
     [](ctx &c) {
         // A trim that gives nothing back stops releases from starting more.
         EXPECT_EQ(c.m()->trim_check, heap::NEVER_TRIM);
         EXPECT_EQ(c.m()->footprint, c.footprint_before);
     },
     [](ctx &) {},
     {},
     // A file that may not shrink keeps its length; the mapping shrinks.
     {"ftruncate_eperm"}},
    {"consolidate",
     [](ctx &c) {
         open_with_blocks(c);
         void *b = file_malloc(c.h, 1 << 20);
         ASSERT_NE(b, nullptr);
         file_free(c.h, b);  // the top stays below the trim threshold
     },
     [](ctx &c) {
         mavrek_consolidate(c.h);
         return c.m()->footprint < c.footprint_before;
     },
     [](ctx &c) {
         EXPECT_TRUE(c.logged(MAVREK_UNIT_MAIN, 63, platform::error));
         EXPECT_EQ(c.m()->footprint, c.footprint_before);
     },
     [](ctx &c) { EXPECT_FALSE(c.logged(MAVREK_UNIT_MAIN, 63, platform::error)); },
     {},
     {"ftruncate_eperm"}},
    {"page_release",
     // A 5 MiB block between two others: its release gives its interior
     // pages back to the file system.
     [](ctx &c) {
         open_with_blocks(c);
         c.target = file_malloc(c.h, 5 << 20);
         ASSERT_NE(c.target, nullptr);
         // Too large for the free chunks of the first segment: from the top.
         ASSERT_NE(c.blocks.add(c.h, 40000, 5), nullptr);
     },
     [](ctx &c) {
         file_free(c.h, c.target);
         return true;
     },
     [](ctx &) {},
     [](ctx &c) {
         // Recorded whether or not the system took the advice.
         const auto *t = reinterpret_cast<heap::tchunkptr>(heap::mem2chunk(c.target));
         EXPECT_GE(t->released_bytes, heap::RELEASE_STEP);
     },
     {},
     {"madvise"}},
    {"reuse_of_released_pages",
     // The released 5 MiB chunk of page_release serves a request: its
     // pages get file space again first.
     [](ctx &c) {
         open_with_blocks(c);
         void *big = file_malloc(c.h, 5 << 20);
         ASSERT_NE(big, nullptr);
         ASSERT_NE(c.blocks.add(c.h, 40000, 5), nullptr);
         file_free(c.h, big);
         c.target = heap::mem2chunk(big);
     },
     [](ctx &c) { return c.blocks.add(c.h, 1 << 20, 90) != nullptr; },
     [](ctx &c) {
         EXPECT_EQ(c.err, ENOMEM);
         EXPECT_TRUE(heap::has_holes(static_cast<heap::tchunkptr>(c.target)->released_bytes));
         platform::sys::clear_faults();
         EXPECT_NE(c.blocks.add(c.h, 1 << 20, 91), nullptr);
     },
     [](ctx &) {},
     {},
     // A file system that reserves nothing serves the request as it is.
     {"fallocate_unsupported"}},
    {"snapshot_on",
     [](ctx &c) { open_with_blocks(c); },
     [](ctx &c) { return mavrek_snapshot_on(c.h) == 0; },
     [](ctx &c) {
         EXPECT_EQ(mavrek_is_snapshot_on(c.h), 0);
         EXPECT_TRUE(c.logged(MAVREK_UNIT_MAIN, 78, platform::error));
         // Still mapped shared: a write reaches the file at once.
         char *p = static_cast<char *>(file_malloc(c.h, 8));
         ASSERT_NE(p, nullptr);
         std::memcpy(p, "shared!", 8);
         EXPECT_TRUE(file_holds(c, p, 8));
     },
     [](ctx &c) {
         EXPECT_EQ(mavrek_is_snapshot_on(c.h), 1);
         platform::sys::clear_faults();
         EXPECT_EQ(mavrek_snapshot_off(c.h), 0);
     },
     {79},
     {}},
    {"snapshot_off",
     // Writes and growth during the snapshot, all of which the end must
     // bring to the file.
     [](ctx &c) {
         open_with_blocks(c);
         ASSERT_EQ(mavrek_snapshot_on(c.h), 0);
         ASSERT_NE(c.blocks.add(c.h, 200000, 50), nullptr);
         fill(c.blocks.blocks[0].mem, c.blocks.blocks[0].size, 51);
         c.blocks.blocks[0].seed = 51;
     },
     [](ctx &c) {
         mavrek_snapshot_off(c.h);
         return mavrek_is_snapshot_on(c.h) == 0;
     },
     [](ctx &) { ADD_FAILURE() << "an end of a snapshot either succeeds or aborts"; },
     [](ctx &c) {
         for (const block &b : c.blocks.blocks) EXPECT_TRUE(file_holds(c, b.mem, b.size)) << b.size;
         EXPECT_TRUE(file_holds(c, c.h->header, sizeof(mavrek_header_s)));
     },
     {79, 81},
     // Our own driver answers where the kernel's does not, a file system
     // without reservations takes the write-back all the same, and without
     // the page map the whole region is written back.
     {"ioctl", "fallocate_unsupported", "page_map"}},
    {"copy",
     // A database with holes, copied while this open has it to itself
     // (no key mutex).
     [](ctx &c) { copy_source(c, false); },
     [](ctx &c) { return mavrek_copy(c.h, (c.dir + "/copy").c_str(), 0, nullptr) == 0; },
     copy_failed,
     copy_made,
     {},
     copy_absorbed},
    {"copy_under_the_key_mutex",
     // The same, the moment the key mutex's, compacted.
     [](ctx &c) { copy_source(c, true); },
     [](ctx &c) { return mavrek_copy(c.h, (c.dir + "/copy").c_str(), MAVREK_COPY_COMPACT, nullptr) == 0; },
     copy_failed,
     copy_made,
     {},
     copy_absorbed},
    {"tracker_start",
     // The tracker's area of 1 MiB makes the region grow.
     [](ctx &c) { open_with_blocks(c); },
     [](ctx &c) {
         mavrek_memory_tracker(c.h, MT_OP_START, 0);
         return c.h->tracker != nullptr;
     },
     [](ctx &c) {
         EXPECT_TRUE(c.logged(MAVREK_UNIT_TRACKER, 21, platform::error) ||
                     c.logged(MAVREK_UNIT_TRACKER, 22, platform::error));
         EXPECT_TRUE(c.logged(MAVREK_UNIT_TRACKER, 11, platform::error));
         EXPECT_EQ(c.m()->footprint >= c.footprint_before, true);
         // Nothing of the half-made tracker stays allocated.
         mavrek_mallinfo_s mi{};
         mavrek_stats(c.h, &mi);
         EXPECT_LE(static_cast<uint64_t>(mi.uordblks), 64u * 1024);
     },
     [](ctx &c) {
         EXPECT_EQ(c.h->tracker->flags, diag::MT_CREATED | diag::MT_TRACKING);
         callsite_tag_set(0x77);
         void *b = file_malloc(c.h, 10);
         EXPECT_EQ(print_mspace_block(c.h, 0), 1u);
         file_free(c.h, b);
     },
     {},
     {"fallocate_unsupported", "madvise"}},
    {"leak_detection",
     // Two blocks only the root refers to, one nobody refers to.
     [](ctx &c) {
         open_with_blocks(c);
         auto **root = static_cast<void **>(file_malloc(c.h, 64));
         ASSERT_NE(root, nullptr);
         root[0] = file_malloc(c.h, 40);
         root[1] = file_malloc(c.h, 400);
         // A block carved from the front of the top or the victim is
         // referred to by the heap's own state: one more follows it.
         c.target = file_malloc(c.h, 56);
         ASSERT_NE(file_malloc(c.h, 56), nullptr);
         set_base_handle(c.h, root);
     },
     [](ctx &c) {
         file_leak_detect(
             c.h, get_base_handle(c.h),
             [](void *arg, void *block, size_t, int) {
                 static_cast<ctx *>(arg)->reported.push_back(block);
                 return 1;
             },
             &c);
         return true;
     },
     [](ctx &) {},
     [](ctx &c) {
         // The heap is only read, whatever happened.
         EXPECT_EQ(region_digest(c.h), c.digest_before);
         EXPECT_TRUE(held{} == c.before) << "the detector keeps nothing";
         // The oracle: every in-use block to which no in-region word of any
         // in-use block points (at one of its 8-byte positions).
         struct walked {
             std::vector<std::pair<char *, size_t>> blocks;
         } w;
         mspace_walk_with_callback(
             c.h->header->mspace,
             [](void *arg, void *mem, size_t size) {
                 static_cast<walked *>(arg)->blocks.push_back({static_cast<char *>(mem), size});
                 return 1;
             },
             &w);
         const auto lo = reinterpret_cast<uint64_t>(c.h->header->base);
         const uint64_t hi = lo + c.h->state->heap_len + 4096;
         std::set<uint64_t> words;
         for (const auto &[mem, size] : w.blocks) {
             for (size_t off = 0; off + 8 < size; off += 8) {
                 uint64_t v;
                 std::memcpy(&v, mem + off, 8);
                 v &= 0xBFFFFFFFFFFFFFFFull;
                 if (lo < v && v < hi) words.insert(v);
             }
         }
         std::set<void *> expected, in_use;
         for (const auto &[mem, size] : w.blocks) {
             in_use.insert(mem);
             bool referenced = mem == get_base_handle(c.h);
             for (size_t off = 0; off + 8 < size && !referenced; off += 8) {
                 referenced = words.count(reinterpret_cast<uint64_t>(mem) + off) != 0;
             }
             if (!referenced) expected.insert(mem);
         }
         ASSERT_EQ(expected.count(c.target), 1u);
         auto **root = static_cast<void **>(get_base_handle(c.h));
         ASSERT_EQ(expected.count(root[0]) + expected.count(root[1]), 0u);
         for (void *r : c.reported) EXPECT_TRUE(in_use.count(r) == 1) << "reported something not in use";
         if (c.messages().empty()) {
             // A run that lost nothing reports exactly the unreferenced blocks.
             EXPECT_TRUE(std::set<void *>(c.reported.begin(), c.reported.end()) == expected);
         }
     },
     {},
     // A failed allocation of the detector ends its run early (notice or
     // error messages); it has nothing else to report.  A file length it
     // cannot read tells it nothing, and the scan goes on.
     {"tagged_alloc", "fstat"}},
    {"msync",
     [](ctx &c) { open_with_blocks(c); },
     [](ctx &c) {
         mavrek_msync(c.h);
         return !c.logged(MAVREK_UNIT_MAIN, 57, platform::error);
     },
     [](ctx &) {},
     [](ctx &) {},
     {},
     {}},
};

enum attempt_code : int {
    not_reached = 0,      // the operation made fewer calls and succeeded
    failed_cleanly = 10,  // the fault fired and the operation failed as documented
    absorbed = 11,        // the fault fired and the operation succeeded anyway
    setup_failed = 3,
    unreached_failure = 2,  // no fault fired, yet the operation failed
    checks_failed = 4,      // a check after the operation failed
};

int attempt(const operation &op, const fault &f, bool persistent, unsigned long nth, const std::string &dir,
            const std::string &where) {
    SCOPED_TRACE(where);
    const int failures = failures_so_far();
    ctx c;
    c.dir = dir;
    c.path = dir + "/db";
    trace_file log(dir + "/trace");
    log.install();
    c.log = &log;
    op.prepare(c);
    if (failures_so_far() != failures) return setup_failed;
    c.before = held{};
    if (c.h != nullptr) {
        c.end_before = c.h->header->end;
        c.footprint_before = c.m()->footprint;
        c.digest_before = region_digest(c.h);
    }
    c.mark = log.read().size();
    const unsigned long calls = calls_made(f.which);
    platform::sys::inject_fault(f.which, nth, f.err, persistent);
    errno = 0;
    const bool ok = op.run(c);
    c.err = errno;
    const bool fired = calls_made(f.which) - calls >= nth;
    platform::sys::clear_faults();

    if (ok) {
        op.succeeded(c);
    } else {
        EXPECT_TRUE(held{} == c.before) << "a failed operation holds what it took";
        op.failed(c);
    }
    if (c.h != nullptr) {
        EXPECT_EQ(heap_problem(c.h), "");
        EXPECT_EQ(region_problem(c.h), "");
        EXPECT_EQ(c.blocks.damage(), "");
    }
    if (c.other != nullptr) {
        EXPECT_EQ(heap_problem(c.other), "");
        EXPECT_EQ(c.other_blocks.damage(), "");
    }
    if (ok && fired && op.absorbed.count(f.name) == 0 && absorbed_anywhere.count(f.name) == 0) {
        ADD_FAILURE() << "the fault fired and the operation still reported success";
    }
    // A check that failed in here fails the attempt, whatever happened.
    if (failures_so_far() != failures) return checks_failed;
    if (!fired) return ok ? not_reached : unreached_failure;
    return ok ? absorbed : failed_cleanly;
}

struct tally {
    unsigned points = 0, aborts = 0, absorbed = 0;
};

class ReliabilityFault : public db_test, public ::testing::WithParamInterface<operation> {};

TEST_P(ReliabilityFault, EveryFailureIsReportedAndLeavesTheDatabaseSound) {
    const operation &op = GetParam();
    tally t;
    unsigned serial = 0;
    for (const fault &f : faults) {
        for (const bool persistent : {false, true}) {
            for (unsigned long nth = 1;; ++nth) {
                ASSERT_LT(nth, 200u) << "the operation never stops reaching " << f.name;
                const std::string dir = dir_.file("attempt-" + std::to_string(++serial));
                std::filesystem::create_directory(dir);
                const std::string where = std::string(op.name) + " with " + (persistent ? "every " : "only ") +
                                          "call " + std::to_string(nth) + (persistent ? " on" : "") + " of " +
                                          f.name + " failing: ";
                const child_end e = in_child([&] { return attempt(op, f, persistent, nth, dir, where); });
                bool done = false;
                if (e.exited) {
                    switch (e.code) {
                    case not_reached: done = true; break;
                    case failed_cleanly: ++t.points; break;
                    case absorbed:
                        ++t.points;
                        ++t.absorbed;
                        break;
                    default: ADD_FAILURE() << where << "child " << e.describe();
                    }
                } else if (e.signal == SIGABRT) {
                    // Documented only right after a fatal message of this operation.
                    ++t.points;
                    ++t.aborts;
                    const auto lines = trace_file(dir + "/trace").read();
                    ASSERT_FALSE(lines.empty()) << where << "aborted without a message";
                    const auto &last = lines.back();
                    EXPECT_TRUE(last.level == platform::fatal && last.unit == MAVREK_UNIT_MAIN &&
                                op.fatal.count(last.index) == 1)
                        << where << "aborted after message " << last.unit << "/" << last.index << " at level "
                        << last.level << ": " << last.text;
                } else {
                    ADD_FAILURE() << where << "child " << e.describe();
                }
                std::filesystem::remove_all(dir);
                if (done || !e.exited || (e.code != failed_cleanly && e.code != absorbed)) break;
            }
        }
    }
    std::printf("fault sweep %s: %u fault points reached, %u ended in a documented abort, %u absorbed\n", op.name,
                t.points, t.aborts, t.absorbed);
    RecordProperty("fault_points", static_cast<int>(t.points));
    EXPECT_GT(t.points, 0u);
    expect_nothing_held();
}

void PrintTo(const operation &op, std::ostream *os) { *os << op.name; }

INSTANTIATE_TEST_SUITE_P(Operations, ReliabilityFault, ::testing::ValuesIn(operations),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mavrek::test

namespace mavrek::test {
namespace {

// Regression: a shrink whose mapping refused to shrink used to truncate the
// file first and give it its length back afterwards, so the pages it meant
// to release came back as zeros while the heap went on using them (a failed
// trim lost the word after the top).
class ReliabilityFaultRegression : public db_test {};

TEST_F(ReliabilityFaultRegression, FailedShrinkKeepsTheBytesItWouldHaveReleased) {
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 4 * 4096);
    ASSERT_NE(h, nullptr);
    char *tail = static_cast<char *>(h->header->base) + 2 * 4096;
    fill(tail, 2 * 4096, 42);
    platform::sys::inject_fault(platform::sys::call::mremap, 1, ENOMEM);
    EXPECT_EQ(file_sbrk(h, -2 * 4096), MAVREK_SBRK_FAILED);
    EXPECT_EQ(first_difference(tail, 2 * 4096, 42), 2u * 4096);
    EXPECT_EQ(rel::region_problem(h), "");
    EXPECT_EQ(mavrek_uninit(h), 0);
}

// The paths that only a failing call takes, each brought about through the
// seam: a lock that does not come at the first try, a descriptor that
// cannot be moved, an extent map that cannot be read (and SEEK_HOLE after
// it), a header that cannot be read.
struct seam_path {
    const char *name;
    call which;
    unsigned long nth;
    int err;
    bool persistent;
    bool sparse;      // the file is a sparse copy: its zero pages are holes
    bool crashed;     // its call mark says a call was cut short
    bool shared;      // another open of the file holds its lock, shared
    int open_errno;   // 0: the open succeeds
};
void PrintTo(const seam_path &c, std::ostream *os) { *os << c.name; }

const seam_path seam_paths[] = {
    // Refused the exclusive lock once with nobody else holding it: the open
    // takes the shared one, sees a crash to repair and nobody alive beside
    // it, waits and gets the exclusive lock.
    {"ExclusiveLockRefusedOnceIsWaitedFor", call::flock, 1, EWOULDBLOCK, false, false, true, false, 0},
    // Refused for good: the wait for a creator ends after its bound.
    {"LockNeverComing", call::flock, 1, EWOULDBLOCK, true, false, false, false, EAGAIN},
    {"DescriptorNotMoved", call::fcntl, 1, EMFILE, true, false, false, false, 0},
    {"ExtentMapUnreadable", call::ioctl, 1, EIO, true, true, false, false, 0},
    {"ExtentMapAndSeekHoleUnreadable", call::lseek, 1, EIO, true, true, false, false, 0},
    // With the lock shared the open reads the header to see it finished:
    // an error there is the open's, at once, not a wait for a creator.
    {"HeaderUnreadable", call::pread, 1, EIO, true, false, false, true, EIO},
};

class ReliabilitySeamPaths : public db_test, public ::testing::WithParamInterface<seam_path> {};

TEST_P(ReliabilitySeamPaths, EachPathEndsAsDocumented) {
    const seam_path &c = GetParam();
    const std::string made = db_path(c.sparse ? "original" : "db");
    {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(made.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
        ASSERT_NE(h, nullptr);
        ASSERT_NE(file_malloc(h, 200), nullptr);
        if (c.crashed) heap::set_call_mark(h->header, heap::CALL_BUSY);
        ASSERT_EQ(mavrek_uninit(h), 0);
    }
    if (c.sparse) {
        ASSERT_TRUE(sparse_copy(made, db_path()));
    }
    const int other = c.shared ? ::open(db_path().c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (c.shared) {
        ASSERT_EQ(::flock(other, LOCK_SH), 0);
    }
    if (c.which == call::lseek) platform::sys::inject_fault(call::ioctl, 1, EIO, true);  // the extent map too
    platform::sys::inject_fault(c.which, c.nth, c.err, c.persistent);
    int created = -1;
    errno = 0;
    mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
    const int err = errno;
    platform::sys::clear_faults();
    if (other >= 0) ::close(other);
    if (c.open_errno != 0) {
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(err, c.open_errno);
        EXPECT_EQ(trace_.refusal() >= 0, true) << "the refusal says why";
        return;
    }
    ASSERT_NE(h, nullptr) << trace_.text(100);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(heap::call_phase(h->header), 0u) << "the call cut short was not repaired";
    if (c.which == call::fcntl) {
        EXPECT_LT(h->state->fd, 512) << "the descriptor moved all the same";
    }
    if (c.sparse) {
        // Every hole under the region got its blocks (reserved blocks may
        // still read as holes to SEEK_HOLE: counted instead).
        struct stat st {};
        ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
        EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, static_cast<uint64_t>(st.st_size)) << "a hole is left";
    }
    EXPECT_EQ(rel::heap_problem(h), "");
    EXPECT_NE(file_malloc(h, 100000), nullptr) << "growth after the open";
    EXPECT_EQ(rel::region_problem(h), "");
    EXPECT_EQ(mavrek_uninit(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, ReliabilitySeamPaths, ::testing::ValuesIn(seam_paths),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mavrek::test
