// Hand-made damage: every kind of pointer and size the library reads from a
// database file, set to point into program memory, into unmapped pages
// right below and above the region, at itself or to sizes of 0, wrapping
// and past the end, with loops in bins, trees and segments and tracker and
// undo records that point outside.  Each case runs in a child whose region
// has PROT_NONE pages right before and after it and who can reach a canary
// page of program memory (shared with the parent, so that the parent can
// look at it after the child died).  Every case must end in a refusal, an
// error result or the corruption end with its message: never a signal but
// SIGABRT, never a changed canary byte, and the exported checker (run first)
// never crashes and finds the damage.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "diag/tracker.h"
#include "heap/heap.h"
#include "reliability_support.h"

namespace mavrek::test {
namespace {

using namespace rel;
using namespace mavrek::heap;

constexpr uint64_t page = 4096;
constexpr unsigned char canary_byte = 0xA5;

// The heap every case starts from: two segments, a small bin, a tree bin
// with a root, a child and a ring, a dv, the top, a tracker counting and an
// undo log, each one reachable by name.
struct scene {
    mavrek_handle_s *h = nullptr;
    mstate m = nullptr;
    char *base = nullptr;
    char *canary = nullptr;   // program memory, read-write
    char *below = nullptr;    // a PROT_NONE page right before the region
    char *above = nullptr;    // and one right after it
    char *old_block = nullptr;  // an in-use block of the segment made at creation
    char *old_block2 = nullptr;  // the in-use block after it
    char *small = nullptr;      // chunk in small bin 14 (112 bytes)
    char *after_small = nullptr;  // in-use block right after it
    char *root = nullptr, *child = nullptr, *ring = nullptr;  // tree bin 3 chunks
    char *dv = nullptr;
    char *used = nullptr;       // an in-use block between in-use neighbours
    memory_tracker_s *tracker = nullptr;
    micro_vista_log_s *log = nullptr;

    static malloc_chunk *chunk(char *c) { return reinterpret_cast<malloc_chunk *>(c); }
    static malloc_tree_chunk *tree(char *c) { return reinterpret_cast<malloc_tree_chunk *>(c); }
};

char *alloc_chunk(mavrek_handle_s *h, uint64_t chunk) {
    // file_malloc adds its 4-byte trailer: n + 4 rounds up to the chunk.
    char *p = static_cast<char *>(file_malloc(h, chunk - 12));
    if (p == nullptr || mem2chunk(p)->head >> 3 << 3 != chunk) std::abort();
    return p;
}

void build(scene &s, const std::string &path) {
    int created = 0;
    s.h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
    if (s.h == nullptr) std::abort();
    s.m = static_cast<mstate>(s.h->header->mspace);
    s.base = reinterpret_cast<char *>(s.h->header);
    s.old_block = alloc_chunk(s.h, 64);
    s.old_block2 = alloc_chunk(s.h, 64);
    // The tracker's area is larger than the rest of the first segment:
    // growth starts a second one, and the first one's top becomes a free
    // chunk, which is taken whole so that the rest comes from the new top.
    mavrek_memory_tracker(s.h, MT_OP_START, 0);
    s.tracker = s.h->tracker;
    for (unsigned i = NTREEBINS; i-- > 0;) {
        if (s.m->treebins[i] != nullptr) {
            alloc_chunk(s.h, chunksize(reinterpret_cast<malloc_chunk *>(s.m->treebins[i])));
            break;
        }
    }
    auto sep = [&] { alloc_chunk(s.h, 32); };
    char *d = alloc_chunk(s.h, 600);
    sep();
    char *r1 = alloc_chunk(s.h, 776);
    sep();
    char *r2 = alloc_chunk(s.h, 1000);
    sep();
    char *r3 = alloc_chunk(s.h, 776);
    sep();
    char *a = alloc_chunk(s.h, 112);
    s.after_small = alloc_chunk(s.h, 48);
    sep();
    s.used = alloc_chunk(s.h, 200);
    sep();
    s.log = static_cast<micro_vista_log_s *>(file_malloc(s.h, sizeof(micro_vista_log_s)));
    mavrek_set_micro_vista(s.h, s.log);
    micro_vista_init(s.h);
    file_free(s.h, d);       // tree bin 2, then split: its rest is the dv
    alloc_chunk(s.h, 48);
    s.dv = d - 16 + 48;
    file_free(s.h, r1);      // tree bin 3: the root
    file_free(s.h, r2);      // its child
    file_free(s.h, r3);      // the root's ring
    file_free(s.h, a);       // small bin 14
    s.small = a - 16;
    s.root = r1 - 16;
    s.child = r2 - 16;
    s.ring = r3 - 16;
    if (reinterpret_cast<char *>(s.m->dv) != s.dv || s.m->treebins[3] != scene::tree(s.root)) std::abort();
    if (!check_heap(s.h).ok()) std::abort();

    // Guards right before and after the region (growth beyond it then
    // fails cleanly).
    const uint64_t len = s.h->state->heap_len + page;
    s.below = static_cast<char *>(mmap(s.base - page, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0));
    s.above = static_cast<char *>(mmap(s.base + len, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0));
    if (s.below != s.base - page || s.above != s.base + len) std::abort();
}

template <class T>
void set(void *at, T v) {
    std::memcpy(at, &v, sizeof v);
}

// What must become of the operation on the damaged heap.
enum class outcome {
    corruption_end,  // SIGABRT right after main message 85
    undo_end,        // SIGABRT right after the undo log's message 6 or 7
    read_error,      // the call returns -1 with EINVAL after message 86
    refused,         // the call does nothing harmful and logs message 87
};

struct damage_case {
    const char *name;
    void (*damage)(scene &s);
    int (*op)(scene &s);  // the call on the damaged heap; its result
    outcome expect;
    bool checker_finds = true;  // false: the heap itself is sound (misuse of a call)
};

void PrintTo(const damage_case &c, std::ostream *os) { *os << c.name; }

int leak_cb(void *, void *, size_t, int) { return 1; }
int walk_cb(void *, void *, size_t) { return 1; }

int do_small_malloc(scene &s) { return file_malloc(s.h, 100) != nullptr; }
int do_tree_malloc(scene &s) { return file_malloc(s.h, 776 - 12) != nullptr; }
int do_child_malloc(scene &s) { return file_malloc(s.h, 1000 - 12) != nullptr; }
int do_dv_malloc(scene &s) { return file_malloc(s.h, 36) != nullptr; }
int do_top_malloc(scene &s) { return file_malloc(s.h, 4000) != nullptr; }
int do_free_after_small(scene &s) {
    file_free(s.h, s.after_small);
    return 0;
}
int do_free_used(scene &s) {
    file_free(s.h, s.used);
    return 0;
}
int do_free_old(scene &s) {
    file_free(s.h, s.old_block);
    return 0;
}
int do_realloc_used(scene &s) { return file_realloc(s.h, s.used, 50) != nullptr; }
int do_stats(scene &s) {
    mavrek_mallinfo_s mi{};
    return mavrek_stats(s.h, &mi);
}
int do_walk(scene &s) { return mspace_walk_with_callback(s.m, walk_cb, nullptr); }
int do_leaks(scene &s) { return file_leak_detect(s.h, nullptr, leak_cb, nullptr); }
int do_report(scene &s) { return static_cast<int>(print_mspace_block(s.h, 1)); }
int do_recover(scene &s) {
    micro_vista_check_log(s.log);
    return 0;
}

constexpr uint64_t huge_size = (uint64_t{1} << 40) | INUSE_BITS;
constexpr uint64_t wrapping_size = ~uint64_t{7} | INUSE_BITS;

const damage_case cases[] = {
    // small bins
    {"SmallBinHeadIntoProgramMemory",
     [](scene &s) { s.m->smallbins[14 * 2 + 2] = scene::chunk(s.canary); }, do_small_malloc, outcome::corruption_end},
    {"SmallChunkLinkIntoProgramMemory", [](scene &s) { scene::chunk(s.small)->fd = scene::chunk(s.canary); },
     do_small_malloc, outcome::corruption_end},
    {"SmallChunkLinkAtItself", [](scene &s) { scene::chunk(s.small)->fd = scene::chunk(s.small); }, do_small_malloc,
     outcome::corruption_end},
    {"SmallChunkBackLinkBelowTheRegion", [](scene &s) { scene::chunk(s.small)->bk = scene::chunk(s.below); },
     do_free_after_small, outcome::corruption_end},
    {"SmallChunkSizeZero", [](scene &s) { scene::chunk(s.small)->head = PINUSE; }, do_small_malloc,
     outcome::corruption_end},
    // tree bins
    {"TreeRootIntoProgramMemory", [](scene &s) { s.m->treebins[3] = scene::tree(s.canary); }, do_tree_malloc,
     outcome::corruption_end},
    {"TreeChildAboveTheRegion",
     [](scene &s) {
         auto *t = scene::tree(s.root);
         (t->child[0] != nullptr ? t->child[0] : t->child[1]) = scene::tree(s.above);
     },
     do_child_malloc, outcome::corruption_end},
    {"TreeChildAtItself",
     [](scene &s) {
         auto *t = scene::tree(s.child);
         t->child[0] = t;
         t->child[1] = t;
     },
     do_child_malloc, outcome::corruption_end},
    {"TreeParentIntoProgramMemory", [](scene &s) { scene::tree(s.child)->parent = scene::tree(s.canary); },
     do_child_malloc, outcome::corruption_end},
    {"TreeRingIntoProgramMemory", [](scene &s) { scene::tree(s.ring)->fd = scene::tree(s.canary); }, do_tree_malloc,
     outcome::corruption_end},
    {"TreeChunkSizePastTheEnd", [](scene &s) { scene::chunk(s.child)->head = ((uint64_t{1} << 40) + 1000) | PINUSE; },
     do_child_malloc, outcome::corruption_end},
    {"SmallChunkSizeWraps", [](scene &s) { scene::chunk(s.small)->head = wrapping_size & ~CINUSE; }, do_small_malloc,
     outcome::corruption_end},
    // dv and top
    {"DvIntoProgramMemory", [](scene &s) { s.m->dv = scene::chunk(s.canary); }, do_dv_malloc, outcome::corruption_end},
    {"DvSizePastTheEnd", [](scene &s) { s.m->dvsize = uint64_t{1} << 40; }, do_dv_malloc, outcome::corruption_end},
    {"TopBelowTheRegion", [](scene &s) { s.m->top = scene::chunk(s.below); }, do_top_malloc, outcome::corruption_end},
    {"TopSizeWraps", [](scene &s) { s.m->topsize = ~uint64_t{7}; }, do_top_malloc, outcome::corruption_end},
    // chunk sizes and footers
    {"BlockSizePastTheEnd", [](scene &s) { mem2chunk(s.used)->head = huge_size; }, do_free_used,
     outcome::corruption_end},
    {"BlockSizeWraps", [](scene &s) { mem2chunk(s.used)->head = wrapping_size; }, do_realloc_used,
     outcome::corruption_end},
    {"BlockSizeZero", [](scene &s) { mem2chunk(s.used)->head = INUSE_BITS; }, do_free_used, outcome::corruption_end},
    {"FooterBeforeTheBlockPointsAway",
     [](scene &s) {
         mem2chunk(s.after_small)->prev_foot = uint64_t{1} << 30;
     },
     do_free_after_small, outcome::corruption_end},
    // segments
    {"SegmentLinkIntoProgramMemory",
     [](scene &s) { s.m->seg.next = reinterpret_cast<malloc_segment *>(s.canary); }, do_free_old,
     outcome::corruption_end},
    {"SegmentLinkLoops", [](scene &s) { s.m->seg.next = &s.m->seg; }, do_free_old, outcome::corruption_end},
    {"SegmentBaseIntoProgramMemory", [](scene &s) { s.m->seg.base = s.canary; }, do_free_used,
     outcome::corruption_end},
    // A release that finds its block in an older segment remembers that
    // segment; the next one there still checks the block against it.
    {"BlockRunsPastAnOlderSegmentAlreadyKnown",
     [](scene &s) {
         // Its successor would be an in-use block of the newest segment.
         const auto span = reinterpret_cast<uintptr_t>(mem2chunk(s.used)) -
                           reinterpret_cast<uintptr_t>(mem2chunk(s.old_block));
         mem2chunk(s.old_block)->head = span | INUSE_BITS;
     },
     [](scene &s) {
         file_free(s.h, s.old_block2);
         file_free(s.h, s.old_block);
         return 0;
     },
     outcome::corruption_end},
    {"SegmentSizeWraps", [](scene &s) { s.m->seg.size = ~uint64_t{0}; }, do_free_old, outcome::corruption_end},
    {"MspaceIntoProgramMemory", [](scene &s) { s.h->header->mspace = s.canary; }, do_small_malloc,
     outcome::corruption_end},
    // reading paths
    {"StatsOverAChunkOfSizeZero", [](scene &s) { mem2chunk(s.used)->head = INUSE_BITS; }, do_stats,
     outcome::read_error},
    {"StatsOverASegmentLoop", [](scene &s) { s.m->seg.next = &s.m->seg; }, do_stats, outcome::read_error},
    {"WalkOverAChunkPastTheEnd", [](scene &s) { mem2chunk(s.used)->head = huge_size; }, do_walk,
     outcome::read_error},
    {"WalkOverASegmentIntoProgramMemory",
     [](scene &s) { s.m->seg.next = reinterpret_cast<malloc_segment *>(s.canary); }, do_walk, outcome::read_error},
    {"LeakScanOverAChunkOfSizeZero", [](scene &s) { mem2chunk(s.used)->head = INUSE_BITS; }, do_leaks,
     outcome::read_error},
    {"LeakScanOverASegmentBaseAboveTheRegion", [](scene &s) { s.m->seg.base = s.above; }, do_leaks,
     outcome::read_error},
    // the tracker
    {"TrackerAreaIntoProgramMemory", [](scene &s) { s.tracker->area = s.canary; }, do_small_malloc,
     outcome::corruption_end},
    {"TrackerRecordBelowTheRegion", [](scene &s) { s.h->tracker = reinterpret_cast<memory_tracker_s *>(s.below); },
     do_free_used, outcome::corruption_end},
    {"TrackerReportOverAnAreaIntoProgramMemory", [](scene &s) { s.tracker->area = s.canary; }, do_report,
     outcome::refused},
    {"TrackerAttachOfARecordOutside",
     [](scene &s) { *reinterpret_cast<char **>(s.old_block) = s.canary; },
     [](scene &s) {
         mavrek_set_callsite_tree(s.h, reinterpret_cast<memory_tracker_s **>(s.old_block));
         return s.h->tracker == s.tracker ? 0 : 1;  // the old record stays attached
     },
     outcome::refused, false},
    // the undo log
    {"UndoEntryIntoProgramMemory",
     [](scene &s) {
         s.log->entry[0] = {reinterpret_cast<uint64_t *>(s.canary), 0};
         s.log->count = 1;
     },
     do_recover, outcome::undo_end},
    {"UndoLogOfAnAddressOutside", [](scene &) {},
     [](scene &s) {
         micro_vista_log_store(s.h, reinterpret_cast<uint64_t *>(s.canary));
         return 0;
     },
     outcome::undo_end, false},
    // releases of what is not a block of this heap
    {"FreeOfAnotherDatabasesBlock", [](scene &) {},
     [](scene &s) {
         int created = 0;
         mavrek_handle_s *other = mavrek_init2(nullptr, &created, nullptr, MAVREK_MAP_PRIVATE, 1 << 16);
         void *b = file_malloc(other, 100);
         file_free(s.h, b);
         return 0;
     },
     outcome::corruption_end, false},
    {"FreeOfAnInteriorPointer", [](scene &) {},
     [](scene &s) {
         file_free(s.h, s.used + 16);
         return 0;
     },
     outcome::corruption_end, false},
    {"FreeOfAMisalignedPointer", [](scene &) {},
     [](scene &s) {
         file_free(s.h, s.used + 4);
         return 0;
     },
     outcome::corruption_end, false},
    {"DoubleFree", [](scene &) {},
     [](scene &s) {
         file_free(s.h, s.used);
         file_free(s.h, s.used);
         return 0;
     },
     outcome::corruption_end, false},
    {"FreeOfTheHeapState", [](scene &) {},
     [](scene &s) {
         mspace_free(s.h, s.m, s.m);
         return 0;
     },
     outcome::corruption_end, false},
    {"FreeOfASegmentRecord", [](scene &) {},
     [](scene &s) {
         mspace_free(s.h, s.m, s.m->seg.next);
         return 0;
     },
     outcome::corruption_end, false},
};

class ReliabilityDamage : public db_test, public ::testing::WithParamInterface<damage_case> {
protected:
    void SetUp() override {
        db_test::SetUp();
        canary_ = static_cast<char *>(mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(canary_, MAP_FAILED);
        std::memset(canary_, canary_byte, page);
    }
    void TearDown() override {
        munmap(canary_, page);
        db_test::TearDown();
    }
    bool canary_intact() const {
        for (uint64_t i = 0; i < page; ++i) {
            if (static_cast<unsigned char>(canary_[i]) != canary_byte) return false;
        }
        return true;
    }
    char *canary_ = nullptr;
};

int count_found(void *arg, unsigned, const void *, const char *) {
    ++*static_cast<int *>(arg);
    return 1;
}

TEST_P(ReliabilityDamage, EndsInARefusalAnErrorOrTheCorruptionEnd) {
    const damage_case &c = GetParam();
    const std::string log_path = dir_.file("trace");
    trace_file tf(log_path);
    std::string results = dir_.file("results");
    const child_end end = in_child([&] {
        tf.install();
        scene s;
        s.canary = canary_;
        build(s, db_path());
        c.damage(s);
        // The checker first: it must survive any damage, and see it.
        int found = 0;
        const size_t n = mavrek_check(s.h, MAVREK_CHECK_ALL, count_found, &found);
        if (static_cast<int>(n) != found) return 10;
        if (c.checker_finds && n == 0) return 11;
        if (!c.checker_finds && n != 0) return 12;
        errno = 0;
        const int rc = c.op(s);
        switch (c.expect) {
        case outcome::read_error: return rc == -1 && errno == EINVAL ? 0 : 13;
        case outcome::refused: return rc == 0 ? 0 : 14;
        default: return 15;  // the call should not have returned
        }
    });
    EXPECT_TRUE(canary_intact()) << "a call wrote into program memory";
    const auto lines = tf.read();
    auto has = [&](int unit, int index) {
        for (const auto &l : lines) {
            if (l.unit == unit && l.index == index) return true;
        }
        return false;
    };
    switch (c.expect) {
    case outcome::corruption_end:
        ASSERT_FALSE(end.exited) << end.describe();
        EXPECT_EQ(end.signal, SIGABRT) << end.describe();
        EXPECT_TRUE(has(MAVREK_UNIT_MAIN, 85));
        for (const auto &l : lines) {
            if (l.index == 85 && l.unit == MAVREK_UNIT_MAIN) {
                EXPECT_EQ(l.level, 0) << l.text;
            }
        }
        break;
    case outcome::undo_end:
        EXPECT_EQ(end.signal, SIGABRT) << end.describe();
        EXPECT_TRUE(has(MAVREK_UNIT_UNDO, 6) || has(MAVREK_UNIT_UNDO, 7));
        break;
    case outcome::read_error:
        EXPECT_TRUE(end.ok()) << end.describe();
        EXPECT_TRUE(has(MAVREK_UNIT_MAIN, 86));
        break;
    case outcome::refused:
        EXPECT_TRUE(end.ok()) << end.describe();
        EXPECT_TRUE(has(MAVREK_UNIT_MAIN, 87));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReliabilityDamage, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mavrek::test
