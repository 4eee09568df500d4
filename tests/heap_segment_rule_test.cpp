// The one rule for a segment record, as every reader of a heap applies it.
// Each wrong field of the newest segment's record and of an older one's is
// written into a copy of a two-segment database; the reader's rule
// (judge_segment), the walk, the checker, the repair, the allocating
// paths' segment lookup and the mavrek tool must then all name the same
// fault, with the same text, at the same record.  The sound records of
// each kind (an older segment closed at its end, and one closed at its old
// top, whose record chunk lies further from the end) pass them all.
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "heap/heap.h"
#include "support.h"
#include "tool_support.h"

namespace mavrek::test {
namespace {

using namespace mavrek::heap;

uintptr_t u(const void *p) { return reinterpret_cast<uintptr_t>(p); }

std::string hex_of(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

enum class closing {
    at_its_end,      // the older segment's record chunk 72 bytes before its end
    at_its_old_top,  // its top was smaller than a chunk: the record chunk is the old top, 96 bytes before
};

// What the test knows of the database it made, all as addresses.
struct two_segments {
    std::string path;
    uintptr_t base = 0, lo = 0, hi = 0;  // region, heap area, end of the region
    uintptr_t newest = 0;                 // the newest segment's record, in the state
    uintptr_t newest_base = 0;
    uintptr_t older = 0;                  // the older segment's record, in its record chunk
    uintptr_t older_base = 0;
    uint64_t older_size = 0;
    uintptr_t block = 0;                  // an in-use block of the newest segment
};

two_segments make(const std::string &path, closing how) {
    two_segments t;
    t.path = path;
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 16);
    if (h == nullptr) {
        ADD_FAILURE() << "cannot create " << path;
        return t;
    }
    auto m = static_cast<mstate>(h->header->mspace);
    if (how == closing::at_its_old_top) {
        EXPECT_NE(mspace_malloc(h, m, m->topsize - 24 - CHUNK_OVERHEAD), nullptr);
        EXPECT_EQ(m->topsize, 24u);
    }
    // More than the first segment holds: the heap grows into a second one.
    t.block = u(file_malloc(h, 100 << 10));
    EXPECT_NE(t.block, 0u);
    t.base = u(h->header);
    t.lo = t.base + HEAP_AREA_OFFSET;
    t.hi = u(h->header->end);
    t.newest = u(&m->seg);
    t.newest_base = u(m->seg.base);
    const malloc_segment *o = m->seg.next;
    EXPECT_NE(o, nullptr);
    if (o == nullptr) return t;
    EXPECT_EQ(o->next, nullptr);
    t.older = u(o);
    t.older_base = u(o->base);
    t.older_size = o->size;
    const uint64_t from_end = t.older_base + t.older_size - (t.older - MEM_OFFSET);
    EXPECT_EQ(from_end, how == closing::at_its_end ? TOP_FOOT_SIZE : TOP_FOOT_SIZE + 24);
    EXPECT_TRUE(check_heap(h).ok());
    mavrek_msync(h);
    EXPECT_EQ(mavrek_uninit(h), 0);
    return t;
}

void put(int fd, const two_segments &t, uintptr_t at, uint64_t value) {
    ASSERT_EQ(pwrite(fd, &value, sizeof value, static_cast<off_t>(at - t.base)), static_cast<ssize_t>(sizeof value));
}
constexpr std::size_t BASE = offsetof(malloc_segment, base);
constexpr std::size_t SIZE = offsetof(malloc_segment, size);

struct rule_case {
    const char *name;
    closing how;
    uintptr_t two_segments::*record;  // the record judged: the newest, the older one, or a copy in the block
    void (*damage)(int fd, const two_segments &t);  // null: the record is sound
    segment_fault fault;
    // The newest record may reach past this process's mapping where the
    // reader knows why: a lookup (another process may have grown the
    // region further than this one maps) and the repair (a trim cut short
    // leaves the record longer; it takes the part it maps).
    bool lookup_accepts = false;
    bool repair_accepts = false;
};

const rule_case rule_cases[] = {
    {"SoundClosedAtItsEnd", closing::at_its_end, &two_segments::older, nullptr, segment_fault::none},
    {"SoundClosedAtItsOldTop", closing::at_its_old_top, &two_segments::older, nullptr, segment_fault::none},
    {"NewestBaseBelowTheHeapArea", closing::at_its_end, &two_segments::newest,
     [](int fd, const two_segments &t) { put(fd, t, t.newest + BASE, t.lo - 8); }, segment_fault::outside},
    {"NewestSmallerThanItsEnd", closing::at_its_end, &two_segments::newest,
     [](int fd, const two_segments &t) { put(fd, t, t.newest + SIZE, TOP_FOOT_SIZE - 8); }, segment_fault::too_small},
    {"NewestSizeWraps", closing::at_its_end, &two_segments::newest,
     [](int fd, const two_segments &t) { put(fd, t, t.newest + SIZE, ~uint64_t{0}); }, segment_fault::wraps},
    {"NewestSizePastTheMapping", closing::at_its_end, &two_segments::newest,
     [](int fd, const two_segments &t) { put(fd, t, t.newest + SIZE, t.hi - t.newest_base + 4096); },
     segment_fault::past_end, true, true},
    {"NewestBasePastTheMapping", closing::at_its_end, &two_segments::newest,
     [](int fd, const two_segments &t) { put(fd, t, t.newest + BASE, t.hi); }, segment_fault::past_end, true},
    {"OlderBaseBelowTheHeapArea", closing::at_its_end, &two_segments::older,
     [](int fd, const two_segments &t) { put(fd, t, t.older + BASE, t.lo - 8); }, segment_fault::outside},
    {"OlderSmallerThanItsEnd", closing::at_its_end, &two_segments::older,
     [](int fd, const two_segments &t) { put(fd, t, t.older + SIZE, TOP_FOOT_SIZE - 8); }, segment_fault::too_small},
    {"OlderSizeWraps", closing::at_its_end, &two_segments::older,
     [](int fd, const two_segments &t) { put(fd, t, t.older + SIZE, ~uint64_t{0} - 8); }, segment_fault::wraps},
    {"OlderReachesIntoTheNewer", closing::at_its_end, &two_segments::older,
     [](int fd, const two_segments &t) { put(fd, t, t.older + SIZE, t.older_size + 8); },
     segment_fault::overlaps_newer},
    {"OlderBaseAtTheNewer", closing::at_its_end, &two_segments::older,
     [](int fd, const two_segments &t) { put(fd, t, t.older + BASE, t.newest_base); }, segment_fault::overlaps_newer},
    {"OlderRecordChunkPastItsEnd", closing::at_its_end, &two_segments::older,
     [](int fd, const two_segments &t) { put(fd, t, t.older + SIZE, t.older_size - 8); },
     segment_fault::record_outside},
    {"OlderClosedAtItsOldTopRecordChunkPastItsEnd", closing::at_its_old_top, &two_segments::older,
     [](int fd, const two_segments &t) { put(fd, t, t.older + SIZE, t.older_size - 32); },
     segment_fault::record_outside},
    // The state links a copy of the older record kept in a block of the
    // newest segment: the record is whole, but not at its segment's end.
    {"OlderRecordNotAtItsSegmentsEnd", closing::at_its_end, &two_segments::block,
     [](int fd, const two_segments &t) {
         put(fd, t, t.block + BASE, t.older_base);
         put(fd, t, t.block + SIZE, t.older_size);
         put(fd, t, t.block + offsetof(malloc_segment, next), 0);
         put(fd, t, t.block + offsetof(malloc_segment, sflags), EXTERN_SEGMENT);
         put(fd, t, t.newest + offsetof(malloc_segment, next), t.block);
     },
     segment_fault::record_outside},
};

void PrintTo(const rule_case &c, std::ostream *os) { *os << c.name; }

class SegmentRule : public db_test, public ::testing::WithParamInterface<rule_case> {};

int count_block(void *arg, void *, size_t) {
    ++*static_cast<int *>(arg);
    return 1;
}

bool collect(void *arg, const heap_violation &v) {
    static_cast<std::vector<heap_violation> *>(arg)->push_back(v);
    return true;
}

TEST_P(SegmentRule, EveryReaderJudgesTheRecordAlike) {
    const rule_case &c = GetParam();
    const two_segments t = make(db_path("made"), c.how);
    ASSERT_NE(t.older, 0u);
    const std::string copy = db_path("damaged");
    std::filesystem::copy_file(t.path, copy);
    if (c.damage != nullptr) {
        const int fd = ::open(copy.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        c.damage(fd, t);
        ::close(fd);
    }
    const bool sound = c.fault == segment_fault::none;
    const char *text = segment_fault_text(c.fault);
    const bool newest = c.record == &two_segments::newest;

    int created = 0;
    mavrek_handle_s *h = mavrek_init2(copy.c_str(), &created, nullptr, MAVREK_MAP_PRIVATE, 0);
    ASSERT_NE(h, nullptr);
    struct closer {
        mavrek_handle_s *h;
        ~closer() { EXPECT_EQ(mavrek_uninit(h), 0); }
    } close_it{h};
    ASSERT_EQ(u(h->header), t.base);
    heap_ref hr{};
    ASSERT_TRUE(try_heap_of(h, h->header->mspace, hr));

    // The rule itself, on the record the chain is at.
    segment_chain chain(hr.bounds(), hr.m);
    if (!newest) {
        ASSERT_EQ(chain.advance(), segment_chain::moved);
    }
    const uintptr_t at = t.*c.record;
    EXPECT_EQ(chain.where(), at);
    EXPECT_EQ(judge_segment(chain, hr.lo, newest ? hr.hi : u(hr.m->seg.base)), c.fault);

    // The walk.
    int blocks = 0;
    const damage d = walk_chunks(hr, [&](mchunkptr) { return ++blocks > 0; });
    EXPECT_EQ(d.what == nullptr ? std::string() : d.what, sound ? std::string() : text) << "the walk";
    if (!sound) {
        EXPECT_EQ(u(d.where), at) << "the walk";
    }
    EXPECT_EQ(mspace_walk_with_callback(hr.m, count_block, &blocks), sound ? 0 : -1);

    // The checker.
    std::vector<heap_violation> found;
    check_heap_each(h, collect, &found);
    if (sound) {
        EXPECT_TRUE(found.empty()) << found.front().what;
    } else {
        ASSERT_EQ(found.size(), 1u) << found.front().what;
        EXPECT_STREQ(found.front().what, text) << "the checker";
        EXPECT_EQ(u(found.front().address), at) << "the checker";
    }

    // The allocating paths' lookup of the segment that holds the state
    // (the oldest one): it follows the chain past the judged record.
    const uintptr_t state = u(hr.m);
    if (sound || c.lookup_accepts) {
        const malloc_segment *s = segment_holding_slow(hr.m, hr.lo, hr.hi, hr.m);
        ASSERT_NE(s, nullptr);
        EXPECT_LE(u(s->base), state);
    } else {
        EXPECT_DEATH(
            {
                mavrek_trace_set_sink(nullptr, nullptr);  // the message goes to standard error
                segment_holding_slow(hr.m, hr.lo, hr.hi, reinterpret_cast<void *>(state));
            },
            std::string("heap corruption: ") + text);
    }

    // The repair (of this private mapping: the file stays as it is).
    repair_report r;
    const bool mended = repair_heap(h, r);
    if (sound || c.repair_accepts) {
        EXPECT_TRUE(mended) << r.what;
    } else {
        EXPECT_FALSE(mended);
        EXPECT_STREQ(r.what, text) << "the repair";
        EXPECT_EQ(u(r.where), at) << "the repair";
    }

#ifdef MAVREK_TOOL
    // The tool: check names the record and the fault, walk refuses.
    const run_result check = run_tool(dir_, {"check", "--json", copy});
    ASSERT_TRUE(check.parsed) << check.out << check.err;
    EXPECT_EQ(check.status, sound ? 0 : 1);
    if (!sound) {
        bool named = false;
        for (const json &v : check.doc["violations"]) {
            named = named || (v["address"] == hex_of(at) && v["what"] == text);
        }
        EXPECT_TRUE(named) << check.doc["violations"].dump(1);
    }
    EXPECT_EQ(run_tool(dir_, {"walk", copy}).status, sound ? 0 : 1);
#endif
}

INSTANTIATE_TEST_SUITE_P(Records, SegmentRule, ::testing::ValuesIn(rule_cases),
                         [](const ::testing::TestParamInfo<rule_case> &i) { return i.param.name; });

}  // namespace
}  // namespace mavrek::test
