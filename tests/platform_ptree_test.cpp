// The pointer tree: a model-based random test over several trees, payloads
// of every size, shutdown and reuse, refused calls and allocation failures.
//
// The random test prints its seed; MAVREK_TEST_SEED=<n> replays a run.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ptree.h"
#include "platform/sys.h"
#include "platform/tagged_alloc.h"
#include "support.h"

namespace mavrek::test {
namespace {

using namespace platform;
using platform::sys::call;

uint64_t test_seed() {
    uint64_t seed = 20240611;
    if (const char *s = std::getenv("MAVREK_TEST_SEED")) seed = std::strtoull(s, nullptr, 0);
    std::printf("pointer tree seed: %llu (MAVREK_TEST_SEED=%llu replays it)\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

uint64_t value_of(const void *payload) {
    uint64_t v;
    std::memcpy(&v, payload, sizeof v);
    return v;
}

// The trees here hold records that start with a 64-bit value, ordered
// unsigned; values need not be aligned.
int compare_u64(const void *a, const void *b) {
    const uint64_t x = value_of(a), y = value_of(b);
    return x < y ? ptree_below : x == y ? ptree_equal : ptree_above;
}

const void *payload_of(const ptree_node_s *n) { return n + 1; }

// Walks a tree from its root, independently of the library, and checks
// every invariant: each node inside one of the tree's blocks and reached
// once, marked linked, strictly ascending values in order, stored heights
// right, AVL balance, and the count.  Payloads start with a 64-bit value.
class checker {
public:
    explicit checker(const ptree_s *t) : tree_(t) {
        for (const ptree_block_s *b = t->blocks; b != nullptr; b = b->next) {
            if (b->used > b->size) overfull_ = true;
            blocks_.emplace_back(reinterpret_cast<uintptr_t>(b + 1), reinterpret_cast<uintptr_t>(b + 1) + b->used);
        }
    }

    ::testing::AssertionResult run(std::vector<uint64_t> *values = nullptr) {
        if (overfull_) return ::testing::AssertionFailure() << "a block holds more than its size";
        values_.clear();
        uint32_t h = 0;
        if (!walk(tree_->root, 0, &h)) return ::testing::AssertionFailure() << problem_;
        if (tree_->count != values_.size())
            return ::testing::AssertionFailure()
                   << "tree counts " << tree_->count << " nodes, the walk found " << values_.size();
        height_ = h;
        if (values != nullptr) *values = values_;
        return ::testing::AssertionSuccess();
    }
    uint32_t height() const { return height_; }

private:
    bool fail(const std::string &what) {
        problem_ = what + " at value #" + std::to_string(values_.size());
        return false;
    }
    bool inside_a_block(const ptree_node_s *n) const {
        auto lo = reinterpret_cast<uintptr_t>(n), hi = lo + sizeof(ptree_node_s) + 8;
        for (const auto &[start, end] : blocks_)
            if (lo >= start && hi <= end) return true;
        return false;
    }
    bool walk(const ptree_node_s *n, unsigned depth, uint32_t *h) {
        if (n == nullptr) {
            *h = 0;
            return true;
        }
        if (!inside_a_block(n)) return fail("node outside the tree's blocks");
        if (!seen_.insert(n).second) return fail("node reached twice");
        if (depth > ptree_max_depth) return fail("path too deep");
        if (n->linked != 1) return fail("linked node not marked");
        uint32_t hl = 0, hr = 0;
        if (!walk(n->left, depth + 1, &hl)) return false;
        const uint64_t v = value_of(payload_of(n));
        if (!values_.empty() && values_.back() >= v) return fail("values out of order");
        values_.push_back(v);
        if (!walk(n->right, depth + 1, &hr)) return false;
        if (hl > hr + 1 || hr > hl + 1) return fail("out of balance");
        *h = (hl > hr ? hl : hr) + 1;
        if (n->height != *h) return fail("stored height " + std::to_string(n->height) + " for " + std::to_string(*h));
        return true;
    }

    const ptree_s *tree_;
    std::vector<std::pair<uintptr_t, uintptr_t>> blocks_;
    std::set<const ptree_node_s *> seen_;
    std::vector<uint64_t> values_;
    std::string problem_;
    uint32_t height_ = 0;
    bool overfull_ = false;
};

::testing::AssertionResult tree_valid(const ptree_s *t, std::vector<uint64_t> *values = nullptr) {
    checker c(t);
    return c.run(values);
}

// Searches for the record holding v; returns the node found or null.
void *find(const ptree_s *t, uint64_t v, uint32_t *compared = nullptr) {
    void *result = nullptr;
    uint32_t scratch = 0xDEAD;
    if (ptree_search(t, ptree_find_equal, &v, &result, &scratch) != 0) ADD_FAILURE() << "search failed";
    if (compared != nullptr) *compared = scratch;
    return result;
}

// Allocates a node holding v and inserts it; returns the insert's result.
int add(ptree_s *t, uint64_t v, void **node = nullptr) {
    void *n = nullptr;
    int rc = ptree_alloc_node(t, &n, 8);
    if (rc != 0) return rc;
    std::memcpy(n, &v, sizeof v);
    if (node != nullptr) *node = n;
    return ptree_insert(t, n, 0);
}

// The caller's half of releasing a tree: its nodes, then the object.
void release(ptree_s *&t) {
    ASSERT_EQ(ptree_shutdown(&t, 0), 0);
    tagged_free(t);
    t = nullptr;
}

class Ptree : public ::testing::Test {
protected:
    void SetUp() override { live_before_ = tagged_live_count(); }
    void TearDown() override {
        sys::clear_faults();
        EXPECT_EQ(tagged_live_count(), live_before_) << "tagged allocations left behind";
    }
    std::size_t live_before_ = 0;
};

// Values that collide often, sit at both ends of the range and differ only
// in the top bit (ordering is unsigned).
uint64_t draw_value(std::mt19937_64 &rng, uint64_t small_range) {
    switch (rng() % 4) {
    case 0:
    case 1: return rng() % small_range;
    case 2: return rng();
    default: return (rng() % 2 ? ~uint64_t{0} - rng() % 8 : rng() % 8) ^ (rng() % 2 ? uint64_t{1} << 63 : 0);
    }
}

TEST_F(Ptree, RandomInsertionsMatchASetPerTreeAndStayBalanced) {
    const uint64_t seed = test_seed();
    SCOPED_TRACE("MAVREK_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);

    constexpr unsigned trees = 7;  // values spread over several trees by their remainder
    std::vector<ptree_s *> tree(trees, nullptr);
    std::vector<std::set<uint64_t>> model(trees);
    for (auto &t : tree) ASSERT_EQ(ptree_init(compare_u64, 0, &t), 0);

    constexpr int steps = 4000;
    for (int step = 0; step < steps; ++step) {
        const uint64_t v = draw_value(rng, 2 * steps);
        const unsigned b = static_cast<unsigned>(v % trees);
        const bool present = model[b].count(v) != 0;
        ASSERT_EQ(find(tree[b], v) != nullptr, present) << "step " << step;

        void *node = nullptr;
        const int rc = add(tree[b], v, &node);
        if (present) {
            ASSERT_EQ(rc, EEXIST) << "duplicate accepted, step " << step;
        } else {
            ASSERT_EQ(rc, 0) << "step " << step;
            model[b].insert(v);
            ASSERT_EQ(find(tree[b], v), node) << "step " << step;
        }
        checker c(tree[b]);
        std::vector<uint64_t> values;
        ASSERT_TRUE(c.run(&values)) << "step " << step;
        ASSERT_EQ(values, std::vector<uint64_t>(model[b].begin(), model[b].end())) << "step " << step;

        const uint64_t absent = draw_value(rng, 2 * steps);
        const unsigned ab = static_cast<unsigned>(absent % trees);
        if (model[ab].count(absent) == 0) {
            uint32_t compared = 0;
            ASSERT_EQ(find(tree[ab], absent, &compared), nullptr) << "step " << step;
            // A miss compares once per level of one path, no more.
            checker ca(tree[ab]);
            ASSERT_TRUE(ca.run());
            ASSERT_LE(compared, ca.height());
            ASSERT_GE(compared, model[ab].empty() ? 0u : 1u);
        }
    }
    for (unsigned b = 0; b < trees; ++b) {
        for (uint64_t v : model[b]) {
            void *n = find(tree[b], v);
            ASSERT_NE(n, nullptr);
            ASSERT_EQ(value_of(n), v);
        }
        release(tree[b]);
    }
}

// Nodes of every size are carved without overlapping: each payload is
// zero-filled and aligned when handed out, then filled to its last byte,
// and every byte is still as written once all are in the tree.
class PtreePayload : public Ptree, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(PtreePayload, NodesOfThisSizeNeverOverlap) {
    const std::size_t size = GetParam();
    ptree_s *t = nullptr;
    ASSERT_EQ(ptree_init(compare_u64, 0, &t), 0);
    struct made {
        unsigned char *payload;
        std::size_t size;
    };
    std::vector<made> nodes;
    for (unsigned i = 0; i < 60; ++i) {
        // Alternate with 8-byte nodes, the size of a bare value.
        const std::size_t n = i % 2 ? 8 : size;
        void *p = nullptr;
        ASSERT_EQ(ptree_alloc_node(t, &p, n), 0);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        auto *bytes = static_cast<unsigned char *>(p);
        for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(bytes[k], 0) << "node " << i << " byte " << k;
        std::memset(bytes, static_cast<int>(i + 1), n);
        if (n >= 8) {
            const uint64_t v = uint64_t{i} * 0x9E3779B97F4A7C15u;
            std::memcpy(bytes, &v, 8);
            ASSERT_EQ(ptree_insert(t, p, 0), 0);
        }
        nodes.push_back({bytes, n});
    }
    for (unsigned i = 0; i < nodes.size(); ++i)
        for (std::size_t k = nodes[i].size >= 8 ? 8 : 0; k < nodes[i].size; ++k)
            ASSERT_EQ(nodes[i].payload[k], i + 1) << "node " << i << " byte " << k;
    EXPECT_TRUE(tree_valid(t));
    release(t);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PtreePayload,
                         ::testing::Values(std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{24}, std::size_t{48},
                                           std::size_t{1000}, ptree_first_block, ptree_block_limit,
                                           ptree_block_limit + 1, 3 * ptree_block_limit));

TEST_F(Ptree, ShutdownReleasesEveryNodeAndLeavesAnEmptyUsableTree) {
    ptree_s *t = nullptr;
    ASSERT_EQ(ptree_init(compare_u64, 0, &t), 0);
    const std::size_t with_tree = tagged_live_count();
    for (uint64_t v = 0; v < 5000; ++v) ASSERT_EQ(add(t, v * 7), 0);
    ASSERT_EQ(add(t, 7), EEXIST);  // a refused node is still the tree's
    void *loose = nullptr;
    ASSERT_EQ(ptree_alloc_node(t, &loose, 8), 0);  // never inserted
    ASSERT_GT(tagged_live_count(), with_tree);

    ptree_s *const same = t;
    ASSERT_EQ(ptree_shutdown(&t, 0), 0);
    EXPECT_EQ(t, same) << "the caller frees the tree object";
    EXPECT_EQ(tagged_live_count(), with_tree) << "only the tree object is left";
    EXPECT_EQ(find(t, 7), nullptr);
    EXPECT_TRUE(tree_valid(t));

    for (uint64_t v = 100; v > 0; --v) ASSERT_EQ(add(t, v), 0);
    EXPECT_NE(find(t, 50), nullptr);
    EXPECT_TRUE(tree_valid(t));
    release(t);
}

// The nth tagged allocation of a run fails, once or from then on: that
// call reports ENOMEM and yields nothing, the tree stays whole, the run
// goes on, and everything is released afterwards.
TEST_F(Ptree, AllocationFailureIsReportedAndLeaksNothing) {
    constexpr uint64_t values = 3000;
    auto workload = [&](std::vector<uint64_t> *refused, bool *init_failed) {
        ptree_s *t = nullptr;
        int rc = ptree_init(compare_u64, 0, &t);
        if (rc != 0) {
            EXPECT_EQ(rc, ENOMEM);
            EXPECT_EQ(t, nullptr);
            *init_failed = true;
            return;
        }
        for (uint64_t v = 0; v < values; ++v) {
            const uint64_t value = v * 0x9E3779B97F4A7C15u;
            void *n = reinterpret_cast<void *>(1);
            rc = ptree_alloc_node(t, &n, 8);
            if (rc != 0) {
                EXPECT_EQ(rc, ENOMEM);
                EXPECT_EQ(n, nullptr);
                refused->push_back(value);
                continue;
            }
            std::memcpy(n, &value, 8);
            EXPECT_EQ(ptree_insert(t, n, 0), 0);
        }
        std::vector<uint64_t> in_tree;
        EXPECT_TRUE(tree_valid(t, &in_tree));
        EXPECT_EQ(in_tree.size() + refused->size(), values);
        for (uint64_t v : *refused) EXPECT_EQ(find(t, v), nullptr);
        release(t);
    };

    const unsigned long before = sys::calls_made(call::tagged_alloc);
    {
        std::vector<uint64_t> refused;
        bool init_failed = false;
        workload(&refused, &init_failed);
        ASSERT_TRUE(refused.empty());
    }
    const unsigned long allocations = sys::calls_made(call::tagged_alloc) - before;
    ASSERT_GE(allocations, 3u) << "the tree object and at least two blocks";

    for (bool persistent : {false, true}) {
        for (unsigned long nth = 1; nth <= allocations; ++nth) {
            SCOPED_TRACE("allocation " + std::to_string(nth) + (persistent ? " and every later one" : " only"));
            const std::size_t live = tagged_live_count();
            sys::inject_fault(call::tagged_alloc, nth, ENOMEM, persistent);
            std::vector<uint64_t> refused;
            bool init_failed = false;
            workload(&refused, &init_failed);
            sys::clear_faults();
            EXPECT_EQ(init_failed, nth == 1);
            if (!init_failed) {
                EXPECT_FALSE(refused.empty());
                // One failed call for a one-shot fault: a whole block's worth
                // of nodes for a lasting one.
                if (!persistent) { EXPECT_EQ(refused.size(), 1u); }
            }
            EXPECT_EQ(tagged_live_count(), live);
        }
    }
}

// A compare that, once told to, cannot order 13 against anything: a
// failure, not an order.
bool refuse_13 = false;
int compare_refusing_13(const void *a, const void *b) {
    if (refuse_13 && (value_of(a) == 13 || value_of(b) == 13)) return 3;
    return compare_u64(a, b);
}

TEST_F(Ptree, RefusedCallsChangeNothing) {
    ptree_s *t = nullptr;
    ASSERT_EQ(ptree_init(compare_refusing_13, 0, &t), 0);
    // 10 to 16 in ascending order: 13 is the root.
    void *linked = nullptr;
    for (uint64_t v = 10; v <= 16; ++v) ASSERT_EQ(add(t, v, &linked), 0);
    ASSERT_EQ(value_of(payload_of(t->root)), 13u);
    void *seventeen = nullptr;
    ASSERT_EQ(ptree_alloc_node(t, &seventeen, 8), 0);
    const uint64_t v17 = 17, v14 = 14;
    std::memcpy(seventeen, &v17, 8);
    const std::size_t live = tagged_live_count();

    ptree_s *out = reinterpret_cast<ptree_s *>(1);
    void *node = reinterpret_cast<void *>(1);
    void *result = reinterpret_cast<void *>(1);
    ptree_s *no_tree = nullptr;
    const uint64_t key = 12;
    struct refused {
        const char *name;
        int rc;
        int expected;
    };
    const refused cases[] = {
        {"init without a place for the tree", ptree_init(compare_u64, 0, nullptr), EINVAL},
        {"init without a compare", ptree_init(nullptr, 0, &out), EINVAL},
        {"init with flags", ptree_init(compare_u64, 1, &out), EINVAL},
        {"node without a tree", ptree_alloc_node(nullptr, &node, 8), EINVAL},
        {"node without a place for it", ptree_alloc_node(t, nullptr, 8), EINVAL},
        {"node of no bytes", ptree_alloc_node(t, &node, 0), EINVAL},
        {"node larger than memory", ptree_alloc_node(t, &node, SIZE_MAX), ENOMEM},
        {"insert without a tree", ptree_insert(nullptr, seventeen, 0), EINVAL},
        {"insert without a node", ptree_insert(t, nullptr, 0), EINVAL},
        {"insert with flags", ptree_insert(t, seventeen, 1), EINVAL},
        {"insert of a node already linked", ptree_insert(t, linked, 0), EINVAL},
        {"search in mode 0", ptree_search(t, 0, &key, &result, nullptr), EINVAL},
        {"search in mode 2", ptree_search(t, 2, &key, &result, nullptr), EINVAL},
        {"search without a key", ptree_search(t, ptree_find_equal, nullptr, &result, nullptr), EINVAL},
        {"search without a place for the result", ptree_search(t, ptree_find_equal, &key, nullptr, nullptr),
         EINVAL},
        {"search without a tree", ptree_search(nullptr, ptree_find_equal, &key, &result, nullptr), EINVAL},
        {"shutdown without a place", ptree_shutdown(nullptr, 0), EINVAL},
        {"shutdown of no tree", ptree_shutdown(&no_tree, 0), EINVAL},
        {"shutdown with flags", ptree_shutdown(&t, 1), EINVAL},
    };
    for (const refused &c : cases) EXPECT_EQ(c.rc, c.expected) << c.name;
    refuse_13 = true;
    result = reinterpret_cast<void *>(1);
    EXPECT_EQ(ptree_insert(t, seventeen, 0), EINVAL) << "insert past a root the compare cannot order";
    EXPECT_EQ(ptree_search(t, ptree_find_equal, &v14, &result, nullptr), EINVAL)
        << "search past a root the compare cannot order";
    EXPECT_EQ(out, nullptr) << "a failed init leaves no tree";
    EXPECT_EQ(node, nullptr) << "a failed allocation leaves no node";
    EXPECT_EQ(result, nullptr) << "a failed search finds nothing";
    EXPECT_EQ(tagged_live_count(), live);

    refuse_13 = false;
    std::vector<uint64_t> values;
    ASSERT_TRUE(tree_valid(t, &values));
    EXPECT_EQ(values, (std::vector<uint64_t>{10, 11, 12, 13, 14, 15, 16}));
    EXPECT_NE(find(t, 14), nullptr);
    EXPECT_EQ(ptree_insert(t, seventeen, 0), 0) << "the refused node is still usable";
    release(t);
}

}  // namespace
}  // namespace mavrek::test
