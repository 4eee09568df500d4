// The leak detector on a real database: which blocks count as referenced,
// its budget, its failures, and that every run releases what it took.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "diag/leak.h"
#include "mavrek_inspect.h"
#include "support.h"

namespace mavrek::test {
namespace {

using platform::sys::call;
using platform::sys::inject_fault;

struct report {
    void *block;
    size_t size;
    int points;
};

int collect(void *arg, void *block, size_t size, int points) {
    static_cast<std::vector<report> *>(arg)->push_back({block, size, points});
    return 1;
}

class Leaks : public db_test {
protected:
    void SetUp() override {
        db_test::SetUp();
        int created = 0;
        h_ = mavrek_init2(db_path().c_str(), &created, nullptr, 1, 1 << 20);
        ASSERT_NE(h_, nullptr);
        tagged_before_run_ = platform::tagged_live_count();
    }
    void TearDown() override {
        diag::LEAK_TIME_BUDGET = 200000;
        if (h_ != nullptr) mavrek_uninit(h_);
        db_test::TearDown();
    }
public:  // the reference cases build their blocks through these
    uint64_t *block(size_t words = 4) {
        auto *b = static_cast<uint64_t *>(file_malloc(h_, words * 8));
        std::memset(b, 0, words * 8);
        return b;
    }
    std::vector<report> run(void *ignore = nullptr) {
        std::vector<report> out;
        file_leak_detect(h_, ignore, collect, &out);
        EXPECT_EQ(platform::tagged_live_count(), tagged_before_run_);
        return out;
    }
    static bool reported(const std::vector<report> &r, const void *b) {
        for (const auto &x : r)
            if (x.block == b) return true;
        return false;
    }
    char *base() { return static_cast<char *>(h_->header->base); }
    char *state_block() { return base() + 112; }
    mavrek_handle_s *h_ = nullptr;
    void *ignore_ = nullptr;
    size_t tagged_before_run_ = 0;
};

// One reference case: builds blocks and names which must (not) be reported.
struct leak_case {
    const char *name;
    // Returns {block, expected reported} pairs.
    std::vector<std::pair<void *, bool>> (*build)(Leaks &f);
    friend void PrintTo(const leak_case &c, std::ostream *os) { *os << c.name; }
};

class LeakCase : public Leaks, public ::testing::WithParamInterface<leak_case> {};

uint64_t addr(const void *p) { return reinterpret_cast<uint64_t>(p); }

TEST_P(LeakCase, ReportsExactlyTheUnreferencedBlocks) {
    auto expect = GetParam().build(*this);
    block();  // the state's `top` word points into the block before the top
    const auto r = run(ignore_);
    for (auto [b, want] : expect) EXPECT_EQ(reported(r, b), want) << b;
}

INSTANTIATE_TEST_SUITE_P(
    References, LeakCase,
    ::testing::Values(
        leak_case{"referenced_from_another_block",
                  [](Leaks &f) -> std::vector<std::pair<void *, bool>> {
                      uint64_t *a = f.block(), *b = f.block();
                      a[1] = addr(b);
                      return {{a, true}, {b, false}};
                  }},
        leak_case{"interior_address_at_8k",
                  [](Leaks &f) -> std::vector<std::pair<void *, bool>> {
                      uint64_t *a = f.block(), *b = f.block();
                      a[0] = addr(b) + 32;  // a 48-byte chunk: 32 is its last 8k below 40
                      return {{b, false}};
                  }},
        leak_case{"address_past_the_last_8k_does_not_protect",
                  [](Leaks &f) -> std::vector<std::pair<void *, bool>> {
                      uint64_t *a = f.block(), *b = f.block();
                      a[0] = addr(b) + 40;  // a 48-byte chunk: 40 + 8 is not below 48
                      return {{b, true}};
                  }},
        leak_case{"holds_its_own_address",
                  [](Leaks &f) -> std::vector<std::pair<void *, bool>> {
                      uint64_t *b = f.block();
                      b[2] = addr(b);
                      return {{b, false}};
                  }},
        leak_case{"address_plus_4_does_not_protect",
                  [](Leaks &f) -> std::vector<std::pair<void *, bool>> {
                      uint64_t *a = f.block(), *b = f.block();
                      a[0] = addr(b) + 4;
                      return {{b, true}};
                  }},
        leak_case{"bit_62_is_ignored",
                  [](Leaks &f) -> std::vector<std::pair<void *, bool>> {
                      uint64_t *a = f.block(), *b = f.block();
                      a[0] = addr(b) | (uint64_t{1} << 62);
                      return {{b, false}};
                  }},
        leak_case{"two_blocks_referring_to_each_other",
                  [](Leaks &f) -> std::vector<std::pair<void *, bool>> {
                      uint64_t *a = f.block(), *b = f.block();
                      a[0] = addr(b);
                      b[0] = addr(a);
                      return {{a, false}, {b, false}};
                  }},
        leak_case{"skip_marker_neither_reported_nor_protecting",
                  [](Leaks &f) -> std::vector<std::pair<void *, bool>> {
                      uint64_t *s = f.block(), *b = f.block();
                      s[0] = LEAK_SKIP_MARKER;
                      s[1] = addr(b);
                      return {{s, false}, {b, true}};
                  }},
        leak_case{"ignore_block_protects_but_is_not_reported",
                  [](Leaks &f) -> std::vector<std::pair<void *, bool>> {
                      uint64_t *i = f.block(), *b = f.block();
                      i[0] = addr(b);
                      f.ignore_ = i;
                      return {{i, false}, {b, false}};
                  }},
        leak_case{"pointer_only_in_the_header_page",
                  [](Leaks &f) -> std::vector<std::pair<void *, bool>> {
                      uint64_t *b = f.block();
                      set_base_handle(f.h_, b);
                      return {{b, true}};
                  }},
        // The state's empty small-bin heads point into the state itself.
        leak_case{"state_chunk_protected_by_its_own_bin_heads",
                  [](Leaks &f) -> std::vector<std::pair<void *, bool>> {
                      return {{f.state_block(), false}};
                  }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Leaks, RegionTestIsStrictAtBothEnds) {
    const uint64_t end = addr(base()) + h_->state->heap_len + 4096;
    struct {
        uint64_t first_word;
        int points;
    } cases[] = {{addr(base()), 0}, {addr(base()) + 1, 1}, {end - 1, 1}, {end, 0}, {0, 0}};
    std::vector<uint64_t *> blocks;
    for (auto c : cases) {
        uint64_t *b = block();
        b[0] = c.first_word;
        blocks.push_back(b);
    }
    block();  // keeps the state's `top` word off the last case
    const auto r = run();
    for (size_t i = 0; i < blocks.size(); ++i) {
        bool found = false;
        for (const auto &x : r) {
            if (x.block != blocks[i]) continue;
            found = true;
            EXPECT_EQ(x.points, cases[i].points) << i;
            EXPECT_EQ(x.size, 48u);
        }
        EXPECT_TRUE(found) << i;
    }
}

TEST_F(Leaks, CallbackReturningZeroEndsTheRunAndEverythingIsReleased) {
    for (int i = 0; i < 10; ++i) block();
    int calls = 0;
    file_leak_detect(
        h_, nullptr,
        [](void *arg, void *, size_t, int) {
            ++*static_cast<int *>(arg);
            return 0;
        },
        &calls);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(platform::tagged_live_count(), tagged_before_run_);
}

TEST_F(Leaks, ExhaustedBudgetReportsNothingUnseenAndReleasesEverything) {
    uint64_t *a = block();
    for (int i = 0; i < 100; ++i) block()[0] = addr(a);
    diag::LEAK_TIME_BUDGET = -1;  // over at the first block
    EXPECT_TRUE(run().empty());
}

// mavrek_leak_detect runs on the caller's budget, not the default one, and
// takes only a positive number of seconds up to a day.
TEST_F(Leaks, ACallersBudgetReplacesTheDefault) {
    uint64_t *leaked = block();
    for (int i = 0; i < 100; ++i) block();
    diag::LEAK_TIME_BUDGET = -1;  // the default would be over at the first block
    std::vector<report> out;
    EXPECT_EQ(mavrek_leak_detect(h_, nullptr, 60, collect, &out), 0);
    EXPECT_TRUE(reported(out, leaked));
    EXPECT_EQ(platform::tagged_live_count(), tagged_before_run_);
    for (const double refused : {0.0, -1.0, 86401.0, std::nan(""), HUGE_VAL}) {
        SCOPED_TRACE(refused);
        trace_.clear();
        out.clear();
        errno = 0;
        EXPECT_EQ(mavrek_leak_detect(h_, nullptr, refused, collect, &out), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(trace_.has(117));
    }
}

TEST_F(Leaks, FailuresAreLoggedAndTheRunStillReleasesEverything) {
    uint64_t *a = block(), *b = block();
    a[0] = addr(b);
    // The one allocation of a run is its record of the values found.
    inject_fault(call::tagged_alloc, 1, ENOMEM);
    const auto r = run();
    platform::sys::clear_faults();
    ASSERT_TRUE(trace_.has(72));
    EXPECT_EQ(trace_.find(72)->level, 5);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(trace_.text(72), "Could not allocate memory for hash table");
}

TEST_F(Leaks, HeaderWithoutHeapDoesNothing) {
    mavrek_handle_s empty{};
    int calls = 0;
    file_leak_detect(&empty, nullptr, [](void *arg, void *, size_t, int) { return ++*static_cast<int *>(arg); }, &calls);
    EXPECT_EQ(calls, 0);
}

TEST_F(Leaks, ManyBlocksAllReferencedButTheRoot) {
    // A chain of 20000 blocks, each pointing at the next: only the head is
    // unreferenced.
    uint64_t *head = block();
    uint64_t *prev = head;
    for (int i = 0; i < 20000; ++i) {
        uint64_t *b = block(2);
        prev[0] = addr(b);
        prev = b;
    }
    const auto r = run();
    std::set<void *> got;
    for (const auto &x : r) got.insert(x.block);
    EXPECT_EQ(got, (std::set<void *>{head}));
}

}  // namespace
}  // namespace mavrek::test
