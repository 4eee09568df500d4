// The call-site tracker: its record, the block hooks, the opcodes, sharing
// a record and the reports.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <ctime>
#include <vector>

#include "diag/tracker.h"
#include "heap/state.h"
#include "platform/otree.h"
#include "support.h"

namespace mavrek::test {
namespace {

using namespace mavrek::diag;

uint32_t trailer(void *block) {
    uint64_t size = heap::chunksize(heap::mem2chunk(block));
    uint32_t t;
    std::memcpy(&t, static_cast<char *>(block) + size - 12, 4);
    return t;
}
uint32_t chunk_of(void *block) { return static_cast<uint32_t>(heap::chunksize(heap::mem2chunk(block))); }

class Tracker : public db_test {
protected:
    void SetUp() override {
        db_test::SetUp();
        callsite_tag_set(0);
        int created = 0;
        h_ = mavrek_init2(db_path().c_str(), &created, nullptr, 1, 4 << 20);
        ASSERT_NE(h_, nullptr);
        trace_.clear();
    }
    void TearDown() override {
        callsite_tag_set(0);
        if (h_ != nullptr) mavrek_uninit(h_);
        db_test::TearDown();
    }
    // Tracker messages only, in order.
    std::vector<int> tracker_indexes() const {
        std::vector<int> out;
        for (const auto &m : trace_.all())
            if (m.unit == MAVREK_UNIT_TRACKER) out.push_back(m.index);
        return out;
    }
    memory_tracker_s *start() {
        mavrek_memory_tracker(h_, MT_OP_START, 0);
        EXPECT_NE(h_->tracker, nullptr);
        trace_.clear();
        return h_->tracker;
    }
    void *alloc(uint64_t tag, uint64_t n = 100) {
        callsite_tag_set(tag);
        return file_malloc(h_, n);
    }
    mavrek_handle_s *h_ = nullptr;
};

TEST_F(Tracker, StartWithoutTrackerCreatesOneAndCountsAtOnce) {
    mavrek_memory_tracker(h_, MT_OP_START, 0);
    EXPECT_EQ(tracker_indexes(), (std::vector<int>{7, 10, 20, 23, 33, 12}));
    EXPECT_EQ(trace_.text(23, MAVREK_UNIT_TRACKER), "DB-Tracker: Prealloc size 1048552, tracking max 32768 entries");
    memory_tracker_s *t = h_->tracker;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->flags, 0x05);
    EXPECT_EQ(t->entries, reinterpret_cast<callsite_entry_s *>(t->area + 8));
    EXPECT_TRUE(mavrek_in_range(h_, t) && mavrek_in_range(h_, t->area));
    EXPECT_EQ(heap::chunksize(heap::mem2chunk(t->area)), TRACKER_AREA_SIZE + 8u);
}

TEST_F(Tracker, FreshRecordWarmsUpAndSwitchesItselfOn) {
    mavrek_memory_tracker(h_, MT_OP_INIT, 0);
    memory_tracker_s *t = h_->tracker;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->flags, 0x03);
    EXPECT_EQ(t->entry_count, 0);
    EXPECT_EQ(t->untracked_count + t->add_calls + t->remove_calls + t->backtrace_callsite, 0u);
    EXPECT_LE(std::time(nullptr) - t->start_time, 2);
    trace_.clear();
    EXPECT_EQ(print_mspace_block(h_, 1), 0u);
    EXPECT_EQ(trace_.text(30, MAVREK_UNIT_TRACKER), "DB-Tracker: Captured 0 instances config 3");

    void *a = alloc(0x111);
    void *b = alloc(0x111);
    EXPECT_EQ(trailer(a), TRAILER_UNTRACKED);
    EXPECT_EQ(t->untracked_count, 2u);
    t->start_time -= 181;  // the warm-up is over
    trace_.clear();
    void *c = alloc(0x111);
    EXPECT_EQ(trailer(c), TRAILER_UNTRACKED);  // the switching block is not counted
    EXPECT_EQ(t->flags, 0x05);
    EXPECT_EQ(trace_.text(2, MAVREK_UNIT_TRACKER), "DB-Tracker:Start Tracking untracked cs 2 ");
    void *d = alloc(0x111);
    EXPECT_EQ(trailer(d), 0u);
    EXPECT_EQ(t->add_calls, 4u);
    for (void *p : {a, b, c, d}) file_free(h_, p);
    EXPECT_EQ(t->remove_calls, 4u);
    EXPECT_EQ(t->entries[0].allocs, 0u);
}

TEST_F(Tracker, BlocksAreCountedPerCallSite) {
    memory_tracker_s *t = start();
    void *a1 = alloc(0xA);
    void *a2 = alloc(0xA, 1000);
    void *b1 = alloc(0xB, 50);
    EXPECT_EQ(trailer(a1), 0u);
    EXPECT_EQ(trailer(a2), 0u);
    EXPECT_EQ(trailer(b1), 1u);
    EXPECT_EQ(t->entry_count, 2);
    EXPECT_EQ(t->entries[2].callsite, 0u);  // the key slot was given back
    EXPECT_EQ(t->entries[0].allocs, 2u);
    EXPECT_EQ(t->entries[0].bytes, chunk_of(a1) + chunk_of(a2));
    EXPECT_EQ(t->entries[1].callsite, 0xBu);
    EXPECT_EQ(mavrek_cs_index_to_callsite(h_, trailer(b1)), 0xBu);

    file_free(h_, a2);
    EXPECT_EQ(t->entries[0].allocs, 1u);
    EXPECT_EQ(t->entries[0].bytes, chunk_of(a1));
    // Stopped: a release changes no entry.
    mavrek_memory_tracker(h_, MT_OP_STOP, 0);
    file_free(h_, a1);
    EXPECT_EQ(t->entries[0].allocs, 1u);
    EXPECT_EQ(t->remove_calls, 2u);
}

// The open remembers recent call sites and their entries: with more call
// sites than it remembers, interleaved, and after the entries are cleared
// (their slots reused for other call sites), every block is counted under
// its own call site.
TEST_F(Tracker, CountsStayTrueAcrossManyCallSitesAndAClear) {
    memory_tracker_s *t = start();
    constexpr uint64_t sites = 700;
    auto counted = [&](uint64_t cs) {
        for (uint32_t i = 0; i < t->entry_count; ++i) {
            if (t->entries[i].callsite == cs) return t->entries[i].allocs;
        }
        return 0u;
    };
    std::vector<void *> blocks;
    for (int round = 0; round < 3; ++round) {
        for (uint64_t k = 0; k < sites; ++k) blocks.push_back(alloc(0x1000 + (k * 7919) % sites));
    }
    for (uint64_t cs = 0x1000; cs < 0x1000 + sites; cs += 97) EXPECT_EQ(counted(cs), 3u) << cs;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(mavrek_cs_index_to_callsite(h_, trailer(blocks[i])), 0x1000 + (i % sites) * 7919 % sites) << i;
    }
    for (void *b : blocks) file_free(h_, b);
    mavrek_memory_tracker(h_, MT_OP_CLEAR, 0);
    mavrek_memory_tracker(h_, MT_OP_START, 0);
    // After the clear the first call sites take the old ones' slots.
    void *x = alloc(0x9000), *y = alloc(0x1000), *z = alloc(0x9000);
    EXPECT_EQ(counted(0x9000), 2u);
    EXPECT_EQ(counted(0x1000), 1u);
    EXPECT_EQ(mavrek_cs_index_to_callsite(h_, trailer(y)), 0x1000u);
    EXPECT_EQ(mavrek_cs_index_to_callsite(h_, trailer(x)), 0x9000u);
    file_free(h_, x);
    file_free(h_, y);
    file_free(h_, z);
    EXPECT_EQ(counted(0x9000), 0u);
}

TEST_F(Tracker, ResizeKeepsTheCountsTrue) {
    memory_tracker_s *t = start();
    void *a = alloc(0xA, 1000);
    const uint32_t before = chunk_of(a);
    void *s = alloc(0xC, 10);
    alloc(0xE, 10);  // keeps s from growing into the top
    // In place (shrink): same entry, true byte total.
    ASSERT_EQ(file_realloc(h_, a, 100), a);
    EXPECT_EQ(trailer(a), 0u);
    EXPECT_LT(chunk_of(a), before);
    EXPECT_EQ(t->entries[0].bytes, chunk_of(a));
    // Moved: counted afresh under the call site current now.
    callsite_tag_set(0xD);
    void *m = file_realloc(h_, s, 5000);
    ASSERT_NE(m, s);
    EXPECT_EQ(t->entries[1].allocs, 0u);  // 0xC
    EXPECT_EQ(t->entries[1].bytes, 0u);
    EXPECT_EQ(mavrek_cs_index_to_callsite(h_, trailer(m)), 0xDu);
    file_free(h_, a);
    file_free(h_, m);
    EXPECT_EQ(t->entries[0].allocs + t->entries[3].allocs, 0u);
    EXPECT_EQ(t->entries[0].bytes + t->entries[3].bytes, 0u);
}

TEST_F(Tracker, ThreadWithoutTagGetsTheFallbackAndKeepsIt) {
    memory_tracker_s *t = start();
    void *a = alloc(0);
    EXPECT_EQ(callsite_tag_get(), CALLSITE_TAG_ALLOC_FALLBACK);
    EXPECT_EQ(t->entries[trailer(a)].callsite, CALLSITE_TAG_ALLOC_FALLBACK);
    EXPECT_TRUE(trace_.has(0, MAVREK_UNIT_TRACKER));
    callsite_tag_set(0);
    EXPECT_EQ(kesdb_fetch_TLS_caller_pc(), CALLSITE_TAG_FETCH_FALLBACK);
    EXPECT_EQ(callsite_tag_get(), CALLSITE_TAG_FETCH_FALLBACK);
    callsite_tag_set(77);
    EXPECT_EQ(kesdb_fetch_TLS_caller_pc(), 77u);
}

TEST_F(Tracker, BadTrailersChangeNothing) {
    memory_tracker_s *t = start();
    void *a = alloc(0xA);
    // The first index past the area and a wild one.
    for (const uint32_t bad : {TRACKER_MAX_ENTRIES, uint32_t{40000}}) {
        void *b = alloc(0xA);
        const uint32_t counted = t->entries[0].allocs;
        std::memcpy(static_cast<char *>(b) + chunk_of(b) - 12, &bad, 4);
        trace_.clear();
        file_free(h_, b);
        EXPECT_EQ(trace_.text(6, MAVREK_UNIT_TRACKER), "DB-Tracker:free index error: " + std::to_string(bad) + " 32768");
        EXPECT_EQ(trace_.find(6, MAVREK_UNIT_TRACKER)->level, 7);
        EXPECT_EQ(t->entries[0].allocs, counted);
    }
    // With backtraces on for call site 0, releases that find no entry say so.
    mavrek_memory_tracker(h_, MT_OP_BACKTRACE_ON, 0);
    const uint32_t empty = 5;
    std::memcpy(static_cast<char *>(a) + chunk_of(a) - 12, &empty, 4);
    trace_.clear();
    file_free(h_, a);
    char want[100];
    snprintf(want, sizeof want, "DB-Tracker:Callsite free %p 0 :", a);
    EXPECT_EQ(trace_.text(5, MAVREK_UNIT_TRACKER), want);
}

TEST_F(Tracker, BacktraceOnLogsTheSelectedCallSiteWithItsStack) {
    start();
    mavrek_memory_tracker(h_, MT_OP_BACKTRACE_ON, 0xBEEF);
    trace_.clear();
    alloc(0x1234);
    EXPECT_TRUE(trace_.all().empty());
    void *b = alloc(0xBEEF);
    char want[100];
    snprintf(want, sizeof want, "DB-Tracker:Callsite alloc %p BEEF :", b);
    EXPECT_EQ(trace_.text(1, MAVREK_UNIT_TRACKER), want);
    ASSERT_GE(trace_.all().size(), 2u);
    EXPECT_EQ(trace_.all()[1].index, -1);  // the stack follows at the same level
    EXPECT_EQ(trace_.all()[1].level, 3);
    trace_.clear();
    file_free(h_, b);
    EXPECT_TRUE(trace_.has(5, MAVREK_UNIT_TRACKER));
    mavrek_memory_tracker(h_, MT_OP_BACKTRACE_OFF, 0);
    EXPECT_EQ(h_->tracker->flags & MT_BACKTRACE, 0);
    EXPECT_EQ(h_->tracker->backtrace_callsite, 0u);
}

// ---- opcodes ---------------------------------------------------------------

struct opcode_case {
    const char *name;
    std::vector<std::pair<int32_t, uint64_t>> before;  // opcodes run first
    int32_t opcode;
    uint8_t flags;                // afterwards
    bool entries_kept;            // the entry counted before `opcode` survives
    std::vector<int> messages;    // of `opcode`, tracker unit
    friend void PrintTo(const opcode_case &c, std::ostream *os) { *os << c.name; }
};

class Opcode : public Tracker, public ::testing::WithParamInterface<opcode_case> {};

TEST_P(Opcode, MovesBetweenCountingStates) {
    const opcode_case &c = GetParam();
    memory_tracker_s *t = start();
    alloc(0xA);
    for (auto [op, arg] : c.before) mavrek_memory_tracker(h_, op, arg);
    trace_.clear();
    mavrek_memory_tracker(h_, c.opcode, 0x99);
    EXPECT_EQ(t->flags, c.flags);
    EXPECT_EQ(t->entry_count != 0, c.entries_kept);
    EXPECT_EQ(tracker_indexes(), c.messages);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Opcode,
    ::testing::Values(
        opcode_case{"start_while_counting_keeps_entries", {}, MT_OP_START, 0x05, true, {7, 10}},
        opcode_case{"start_after_stop_clears", {{MT_OP_STOP, 0}}, MT_OP_START, 0x05, false, {7, 10, 12}},
        opcode_case{"stop", {}, MT_OP_STOP, 0x01, true, {7, 14}},
        opcode_case{"clear_keeps_flags", {}, MT_OP_CLEAR, 0x05, false, {7}},
        opcode_case{"backtrace_on", {{MT_OP_STOP, 0}}, MT_OP_BACKTRACE_ON, 0x0D, true, {7, 16}},
        opcode_case{"backtrace_off", {{MT_OP_BACKTRACE_ON, 5}}, MT_OP_BACKTRACE_OFF, 0x05, true, {7, 18}},
        opcode_case{"init_with_tracker_does_nothing", {}, MT_OP_INIT, 0x05, true, {7, 9}},
        opcode_case{"unknown_zero", {}, 0, 0x05, true, {7}},
        opcode_case{"unknown_seven", {}, 7, 0x05, true, {7}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Tracker, StopDuringTheWarmUpMeansNeverStartingAlone) {
    mavrek_memory_tracker(h_, MT_OP_INIT, 0);
    mavrek_memory_tracker(h_, MT_OP_STOP, 0);
    memory_tracker_s *t = h_->tracker;
    EXPECT_EQ(t->flags, 0x01);
    t->start_time -= 1000;
    void *a = alloc(0xA);
    EXPECT_EQ(trailer(a), TRAILER_UNTRACKED);
    EXPECT_EQ(t->flags, 0x01);
}

TEST_F(Tracker, BacktraceOnDuringTheWarmUpCountsAtOnce) {
    mavrek_memory_tracker(h_, MT_OP_INIT, 0);
    mavrek_memory_tracker(h_, MT_OP_BACKTRACE_ON, 0x42);
    EXPECT_EQ(h_->tracker->flags, 0x0D);
    EXPECT_EQ(trailer(alloc(0xA)), 0u);
}

TEST_F(Tracker, OpcodesWithoutATrackerChangeNothing) {
    struct {
        int32_t opcode;
        std::vector<int> messages;
        const char *text;  // of the last message
    } cases[] = {{MT_OP_STOP, {7, 14, 15}, "DB-Tracker: no mvk for opcode 3"},
                 {MT_OP_CLEAR, {7, 13}, "DB-Tracker: no mvk for opcode 4"},
                 {MT_OP_BACKTRACE_ON, {7, 16, 17}, "DB-Tracker: no mvk for opcode 5 99"},
                 {MT_OP_BACKTRACE_OFF, {7, 18, 19}, "DB-Tracker: no mvk for opcode 6"}};
    for (const auto &c : cases) {
        trace_.clear();
        mavrek_memory_tracker(h_, c.opcode, 0x99);
        EXPECT_EQ(tracker_indexes(), c.messages) << c.opcode;
        EXPECT_EQ(trace_.all().back().text, c.text);
        EXPECT_EQ(h_->tracker, nullptr);
    }
    trace_.clear();
    mavrek_memory_tracker_int(h_, nullptr, MT_OP_START, 0);
    EXPECT_EQ(tracker_indexes(), (std::vector<int>{7, 8}));
    mavrek_handle_s empty{};
    trace_.clear();
    mavrek_memory_tracker(&empty, MT_OP_START, 0);
    EXPECT_TRUE(trace_.all().empty());
}

// ---- reports ---------------------------------------------------------------

TEST_F(Tracker, ReportsAgreeWithAndWithoutTheEntryList) {
    start();
    void *a = alloc(0xA);
    alloc(0xA);
    alloc(0xB);
    file_free(h_, alloc(0xC));  // an entry with no live block
    (void)a;
    trace_.clear();
    EXPECT_EQ(print_mspace_block(h_, 0), 3u);
    EXPECT_EQ(tracker_indexes(), std::vector<int>{32});
    EXPECT_EQ(trace_.text(32, MAVREK_UNIT_TRACKER), "(3) Return 3 allocs");
    trace_.clear();
    EXPECT_EQ(print_mspace_block(h_, 1), 3u);
    EXPECT_EQ(tracker_indexes(), (std::vector<int>{31, 31, 32}));
    char want[100];
    snprintf(want, sizeof want, "(0) NumAllocs 2 Bytes %u callsite A", 2 * chunk_of(a));
    EXPECT_EQ(trace_.all()[0].text, want);
    EXPECT_EQ(print_mspace_block(nullptr, 1), 0u);
    EXPECT_TRUE(trace_.has(28, MAVREK_UNIT_TRACKER));
}

TEST_F(Tracker, IndexToCallSite) {
    start();
    void *a = alloc(0xA);
    EXPECT_EQ(mavrek_cs_index_to_callsite(h_, trailer(a)), 0xAu);
    EXPECT_EQ(mavrek_cs_index_to_callsite(h_, 32767), 0u);
    EXPECT_EQ(mavrek_cs_index_to_callsite(h_, 0xFFFFFFFF), 0u);
    EXPECT_EQ(mavrek_cs_index_to_callsite(nullptr, 0), 0u);
    mavrek_memory_tracker(h_, MT_OP_CLEAR, 0);
    EXPECT_EQ(mavrek_cs_index_to_callsite(h_, trailer(a)), 0u);
    // A block counted before the clear no longer finds its entry.
    file_free(h_, a);
}

// ---- sharing a record ------------------------------------------------------

TEST_F(Tracker, SlotInTheDatabaseSharesOneRecordAcrossProcessesAndRestarts) {
    auto **slot = static_cast<memory_tracker_s **>(file_malloc(h_, sizeof(memory_tracker_s *)));
    *slot = nullptr;
    set_base_handle(h_, slot);
    trace_.clear();
    mavrek_set_callsite_tree(h_, slot);
    ASSERT_NE(*slot, nullptr);
    EXPECT_EQ(h_->tracker, *slot);
    EXPECT_EQ(trace_.main_indexes(), std::vector<int>{60});
    EXPECT_TRUE(trace_.has(24, MAVREK_UNIT_TRACKER));
    EXPECT_EQ(mavrek_get_callsite_tree(h_), *slot);
    mavrek_memory_tracker(h_, MT_OP_START, 0);
    void *mine = alloc(0xA);
    mavrek_uninit(h_);
    h_ = nullptr;

    // Another process attaches the same record and counts into it.
    EXPECT_EQ(run_in_child([&] {
                  int created = 0;
                  mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, 1, 0);
                  auto **s = static_cast<memory_tracker_s **>(get_base_handle(h));
                  trace_.clear();
                  mavrek_set_callsite_tree(h, s);
                  if (trace_.has(24, MAVREK_UNIT_TRACKER) || !trace_.has(25, MAVREK_UNIT_TRACKER)) _exit(2);
                  callsite_tag_set(0xA);
                  if (file_malloc(h, 10) == nullptr) _exit(3);
                  mavrek_uninit(h);
              }),
              0);

    int created = 0;
    h_ = mavrek_init2(db_path().c_str(), &created, nullptr, 1, 0);
    ASSERT_NE(h_, nullptr);
    mavrek_set_callsite_tree(h_, static_cast<memory_tracker_s **>(get_base_handle(h_)));
    memory_tracker_s *t = h_->tracker;
    EXPECT_EQ(t->entries[0].allocs, 2u);
    file_free(h_, mine);  // counted before the restart, found by its trailer
    EXPECT_EQ(t->entries[0].allocs, 1u);
}

TEST_F(Tracker, HandleWithoutHeader) {
    mavrek_handle_s empty{};
    memory_tracker_s *slot = nullptr;
    mavrek_set_callsite_tree(&empty, &slot);
    EXPECT_EQ(trace_.text(61), "DB-Tracker: Set caller site not  no tracker");
    EXPECT_EQ(mavrek_get_callsite_tree(&empty), nullptr);
    EXPECT_EQ(trace_.text(62), "DB-Tracker: Get caller site not  no tracker");
    EXPECT_EQ(mavrek_get_callsite_tree(h_), nullptr);
    EXPECT_TRUE(trace_.has(26, MAVREK_UNIT_TRACKER));
}

// The area holds 32767 entries: the last call site that fits is counted in
// the area's last entry; the first that does not leaves its blocks
// untracked, writes nothing past the area and changes no other count.
TEST_F(Tracker, FullAreaStillCountsKnownCallSites) {
    memory_tracker_s *t = start();
    std::vector<void *> blocks;
    for (uint64_t tag = 1; tag <= TRACKER_MAX_ENTRIES; ++tag) {
        blocks.push_back(alloc(tag, 8));
        ASSERT_EQ(trailer(blocks.back()), tag - 1) << tag;
    }
    EXPECT_EQ(t->entry_count, TRACKER_MAX_ENTRIES);
    EXPECT_EQ(t->entries[TRACKER_MAX_ENTRIES - 1].callsite, uint64_t{TRACKER_MAX_ENTRIES});
    EXPECT_EQ(t->entries[TRACKER_MAX_ENTRIES - 1].allocs, 1u);
    const char *past_area = t->area + TRACKER_AREA_SIZE;
    const std::vector<char> after(past_area, past_area + 64);

    void *known = alloc(777, 8);
    EXPECT_EQ(trailer(known), 776u);
    void *unknown = alloc(0x1000000, 8);
    void *unknown2 = alloc(0x1000001, 8);
    EXPECT_EQ(trailer(unknown), TRAILER_UNTRACKED);
    EXPECT_EQ(trailer(unknown2), TRAILER_UNTRACKED);
    file_free(h_, unknown);
    EXPECT_EQ(t->entry_count, TRACKER_MAX_ENTRIES);
    EXPECT_EQ(std::vector<char>(past_area, past_area + 64), after);
    EXPECT_EQ(reinterpret_cast<const platform::otree_header_s *>(t->area)->count, TRACKER_MAX_ENTRIES);
    for (uint32_t i = 0; i < TRACKER_MAX_ENTRIES; ++i) {
        const uint32_t want = i == 776 ? 2 : 1;
        ASSERT_EQ(t->entries[i].callsite, i + 1u) << i;
        ASSERT_EQ(t->entries[i].allocs, want) << i;
        ASSERT_EQ(t->entries[i].bytes, want * chunk_of(known)) << i;
    }
    file_free(h_, blocks.back());
    EXPECT_EQ(t->entries[TRACKER_MAX_ENTRIES - 1].allocs, 0u);
    EXPECT_EQ(t->entries[TRACKER_MAX_ENTRIES - 1].bytes, 0u);
}

// A damaged record counting more entries than the area holds: a clear and
// a rebuild after a hook cut short go through the area's entries only.
TEST_F(Tracker, DamagedEntryCountNeverReachesPastTheArea) {
    const struct {
        const char *name;
        bool cut_short;  // else cleared
    } cases[] = {{"clear", false}, {"rebuild", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        memory_tracker_s *t = start();
        void *a = alloc(0xA);
        const char *past_area = t->area + TRACKER_AREA_SIZE;
        std::memset(a, 0xAB, 100);  // the block after the area: a damaged count would reach it
        const std::vector<char> after(past_area, past_area + 128);
        t->entry_count = 0xFFFF;
        if (c.cut_short) {
            t->reserved1 = TRACKER_UPDATING;
            file_free(h_, alloc(0xB));
        } else {
            mavrek_memory_tracker(h_, MT_OP_CLEAR, 0);
        }
        EXPECT_EQ(std::vector<char>(past_area, past_area + 128), after);
        file_free(h_, a);
        mavrek_memory_tracker(h_, MT_OP_CLEAR, 0);
        t->entry_count = 0;
    }
}

// One field of the tracker's record or of an entry damaged at a time: the
// checker finds it, or the hooks and the report cope with it, and either
// way nothing they do writes outside the record, the area and the blocks'
// trailers (the rest of the file is compared byte for byte with a copy
// taken before the damage, after the hooks returned or ended the process).
struct tracker_damage {
    const char *name;
    void (*apply)(memory_tracker_s *t, char *base, char *end);
};
void PrintTo(const tracker_damage &d, std::ostream *os) { *os << d.name; }

callsite_entry_s &entry(memory_tracker_s *t, uint32_t i) { return t->entries[i]; }
template <class T>
void put(void *at, T v) {
    std::memcpy(at, &v, sizeof v);
}

int local_word;  // program memory

const tracker_damage tracker_damages[] = {
    // the record
    {"FlagsUnknownBits", [](memory_tracker_s *t, char *, char *) { t->flags |= 0xF0; }},
    {"FlagsNone", [](memory_tracker_s *t, char *, char *) { t->flags = 0; }},
    {"FlagsBacktraceWithoutACallSite", [](memory_tracker_s *t, char *, char *) { t->flags |= MT_BACKTRACE; }},
    {"FirstReservedByte", [](memory_tracker_s *t, char *, char *) { t->reserved0 = 0xFF; }},
    {"EntryCountZero", [](memory_tracker_s *t, char *, char *) { t->entry_count = 0; }},
    {"EntryCountOneMore", [](memory_tracker_s *t, char *, char *) { ++t->entry_count; }},
    {"EntryCountEveryEntry", [](memory_tracker_s *t, char *, char *) { t->entry_count = TRACKER_MAX_ENTRIES; }},
    {"EntryCountOnePastTheArea", [](memory_tracker_s *t, char *, char *) { t->entry_count = TRACKER_MAX_ENTRIES + 1; }},
    {"EntryCountLargest", [](memory_tracker_s *t, char *, char *) { t->entry_count = 0xFFFF; }},
    {"HookMarkSet", [](memory_tracker_s *t, char *, char *) { t->reserved1 = TRACKER_UPDATING; }},
    {"HookMarkGarbage", [](memory_tracker_s *t, char *, char *) { t->reserved1 = 0x12345678; }},
    {"StartTimeEarliest", [](memory_tracker_s *t, char *, char *) { t->start_time = INT64_MIN; }},
    {"StartTimeLatest", [](memory_tracker_s *t, char *, char *) { t->start_time = INT64_MAX; }},
    {"UntrackedCountAtItsLimit", [](memory_tracker_s *t, char *, char *) { t->untracked_count = ~uint64_t{0}; }},
    {"BacktraceCallSiteInUse", [](memory_tracker_s *t, char *, char *) { t->backtrace_callsite = 0xA; }},
    {"BacktraceCallSiteAllOnes", [](memory_tracker_s *t, char *, char *) { t->backtrace_callsite = ~uint64_t{0}; }},
    {"AddCallsAtTheirLimit", [](memory_tracker_s *t, char *, char *) { t->add_calls = ~uint64_t{0}; }},
    {"RemoveCallsAtTheirLimit", [](memory_tracker_s *t, char *, char *) { t->remove_calls = ~uint64_t{0}; }},
    {"AreaNull", [](memory_tracker_s *t, char *, char *) { t->area = nullptr; }},
    {"AreaAtTheHeader", [](memory_tracker_s *t, char *base, char *) { t->area = base; }},
    {"AreaMisaligned", [](memory_tracker_s *t, char *, char *) { t->area += 4; }},
    {"AreaOneEntryOn", [](memory_tracker_s *t, char *, char *) { t->area += 32; }},
    {"AreaAtTheRegionsEnd", [](memory_tracker_s *t, char *, char *end) { t->area = end - 8; }},
    {"AreaInProgramMemory", [](memory_tracker_s *t, char *, char *) { t->area = reinterpret_cast<char *>(&local_word); }},
    {"EntriesNull", [](memory_tracker_s *t, char *, char *) { t->entries = nullptr; }},
    {"EntriesAtTheArea", [](memory_tracker_s *t, char *, char *) { t->entries = reinterpret_cast<callsite_entry_s *>(t->area); }},
    {"EntriesOneEntryOn", [](memory_tracker_s *t, char *, char *) { ++t->entries; }},
    {"EntriesMisaligned",
     [](memory_tracker_s *t, char *, char *) { t->entries = reinterpret_cast<callsite_entry_s *>(t->area + 12); }},
    // an entry (0 and 1 are in the tree, 1 is its root's child or root)
    {"EntryLinksAllOnes", [](memory_tracker_s *t, char *, char *) { std::memset(entry(t, 0).links, 0xFF, 12); }},
    {"EntryLinksAtItself",
     [](memory_tracker_s *t, char *, char *) {
         put<uint32_t>(entry(t, 1).links, entry_offset(1));
         put<uint32_t>(entry(t, 1).links + 4, entry_offset(1));
     }},
    {"EntryLinksIntoTheHeader", [](memory_tracker_s *t, char *, char *) { put<uint32_t>(entry(t, 1).links, 4); }},
    {"EntryLinksPastTheArea",
     [](memory_tracker_s *t, char *, char *) { put<uint32_t>(entry(t, 1).links + 4, TRACKER_AREA_SIZE - 4); }},
    {"EntryHeightHuge", [](memory_tracker_s *t, char *, char *) { put<uint32_t>(entry(t, 1).links + 8, 0xFFFFFFFF); }},
    {"EntryBytesAtTheirLimit", [](memory_tracker_s *t, char *, char *) { entry(t, 0).bytes = 0xFFFFFFFF; }},
    {"EntryAllocsZero", [](memory_tracker_s *t, char *, char *) { entry(t, 0).allocs = 0; }},
    {"EntryAllocsAtTheirLimit", [](memory_tracker_s *t, char *, char *) { entry(t, 0).allocs = 0xFFFFFFFF; }},
    {"EntryReserved", [](memory_tracker_s *t, char *, char *) { entry(t, 0).reserved = 0xFFFFFFFF; }},
    {"EntryCallSiteZero", [](memory_tracker_s *t, char *, char *) { entry(t, 1).callsite = 0; }},
    {"EntryCallSiteOfAnother", [](memory_tracker_s *t, char *, char *) { entry(t, 1).callsite = entry(t, 0).callsite; }},
    {"EntryCallSiteOutOfOrder", [](memory_tracker_s *t, char *, char *) { entry(t, 0).callsite = ~uint64_t{0}; }},
    // the tree's header, at the area's start
    {"TreeRootPastTheArea", [](memory_tracker_s *t, char *, char *) { put<uint32_t>(t->area, TRACKER_AREA_SIZE); }},
    {"TreeCountWrong", [](memory_tracker_s *t, char *, char *) { put<uint32_t>(t->area + 4, 7); }},
};

class TrackerDamage : public Tracker, public ::testing::WithParamInterface<tracker_damage> {};

TEST_P(TrackerDamage, FoundByTheCheckerOrHandledByTheHooksWithoutAWriteOutsideTheArea) {
    const tracker_damage &c = GetParam();
    const std::string path = db_path("damaged");
    const std::string copy = db_path("before");
    // What the child found and where the hooks may write, for the parent.
    struct shared {
        int found;          // violations the checker reported
        int hooks_returned;
        uint64_t record, area;  // region offsets
        uint32_t blocks;
        uint64_t trailers[16];  // region offsets of the blocks' trailers
    };
    auto *out = static_cast<shared *>(mmap(nullptr, sizeof(shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(out, MAP_FAILED);
    *out = {};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        mavrek_uninit(h_);  // the fixture's database; this case makes its own
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, 1, 4 << 20);
        if (h == nullptr) _exit(3);
        mavrek_memory_tracker(h, MT_OP_START, 0);
        memory_tracker_s *t = h->tracker;
        if (t == nullptr) _exit(4);
        char *base = static_cast<char *>(h->header->base);
        std::vector<void *> blocks;
        for (uint64_t tag : {0xAu, 0xBu, 0xCu, 0xAu, 0xBu, 0xDu}) {
            callsite_tag_set(tag);
            blocks.push_back(file_malloc(h, 100 + 8 * blocks.size()));
        }
        out->record = static_cast<uint64_t>(reinterpret_cast<char *>(t) - base);
        out->area = static_cast<uint64_t>(t->area - base);
        for (void *b : blocks) {
            out->trailers[out->blocks++] =
                static_cast<uint64_t>(static_cast<char *>(b) + chunk_of(b) - 12 - base);
        }
        const uint64_t length = h->state->heap_len + 4096;
        {
            const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || write(fd, base, length) != static_cast<ssize_t>(length)) _exit(5);
            ::close(fd);
        }
        c.apply(t, base, base + length);
        out->found = static_cast<int>(mavrek_check(h, MAVREK_CHECK_TRACKER, nullptr, nullptr));
        // Every hook on every block, under known and new call sites, and
        // the report.
        for (void *b : blocks) remove_mspace_block(h, b);
        uint64_t tag = 0xA;
        for (void *b : blocks) {
            callsite_tag_set(tag++);
            add_mspace_block(h, b);
        }
        print_mspace_block(h, 1);
        out->hooks_returned = 1;
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const bool ended_cleanly = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                               (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);  // the corruption end
    EXPECT_TRUE(ended_cleanly) << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit")
                               << (WIFEXITED(status) ? " " + std::to_string(WEXITSTATUS(status)) : "");
    EXPECT_TRUE(out->found != 0 || out->hooks_returned != 0) << "neither found nor handled";
    // The file now against the copy: only the record, the area and the
    // trailers may differ.
    std::ifstream now_in(path, std::ios::binary), before_in(copy, std::ios::binary);
    const std::string now((std::istreambuf_iterator<char>(now_in)), std::istreambuf_iterator<char>());
    const std::string before((std::istreambuf_iterator<char>(before_in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(before.empty());
    ASSERT_GE(now.size(), before.size());
    auto allowed = [&](uint64_t off) {
        if (off >= out->record && off < out->record + sizeof(memory_tracker_s)) return true;
        if (off >= out->area && off < out->area + TRACKER_AREA_SIZE) return true;
        for (uint32_t i = 0; i < out->blocks; ++i) {
            if (off >= out->trailers[i] && off < out->trailers[i] + 4) return true;
        }
        return false;
    };
    for (uint64_t off = 0; off < before.size(); ++off) {
        if (now[off] != before[off] && !allowed(off)) {
            ADD_FAILURE() << "a write outside the tracker's area at region offset " << off;
            break;
        }
    }
    munmap(out, sizeof(shared));
}

INSTANTIATE_TEST_SUITE_P(Fields, TrackerDamage, ::testing::ValuesIn(tracker_damages),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Tracker, CreationFailureReleasesAHalfMadeRecord) {
    mavrek_uninit(h_);
    int created = 0;
    h_ = mavrek_init2(db_path("small").c_str(), &created, nullptr, 1, 8192);
    ASSERT_NE(h_, nullptr);
    mavrek_mallinfo_s before{}, after{};
    mavrek_stats(h_, &before);
    platform::sys::inject_fault(platform::sys::call::ftruncate, 1, ENOSPC, true);
    trace_.clear();
    mavrek_memory_tracker(h_, MT_OP_START, 0);
    EXPECT_EQ(h_->tracker, nullptr);
    EXPECT_EQ(tracker_indexes(), (std::vector<int>{7, 10, 20, 22, 11}));
    platform::sys::clear_faults();
    mavrek_stats(h_, &after);
    EXPECT_EQ(after.uordblks, before.uordblks);
}

}  // namespace
}  // namespace mavrek::test
