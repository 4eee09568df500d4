// The offset tree: a model-based random test, whole-area fills, refused
// offsets, damaged links, and a tree that moves with its file.
//
// The random test prints its seed; MAVREK_TEST_SEED=<n> replays a run.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/otree.h"
#include "support.h"

namespace mavrek::test {
namespace {

using namespace platform;

// Entries shaped like the call-site tracker's: links, counters, key.
struct entry {
    otree_links_s links;
    uint32_t bytes;
    uint32_t allocs;
    uint32_t reserved;
    uint64_t key;
};
static_assert(sizeof(entry) == 32 && offsetof(entry, key) == 24);

// The tracker's area: a header and 32767 entries.
constexpr uint32_t area_size = 1048552;
constexpr uint32_t max_entries = (area_size - 8) / 32;
static_assert(8 + 32 * max_entries == area_size);

constexpr uint32_t offset_of(uint32_t index) { return 8 + 32 * index; }

int compare_keys(const void *a, const void *b) {
    uint64_t x = static_cast<const entry *>(a)->key, y = static_cast<const entry *>(b)->key;
    return x < y ? otree_below : x == y ? otree_equal : otree_above;
}

uint64_t test_seed() {
    uint64_t seed = 20240611;
    if (const char *s = std::getenv("MAVREK_TEST_SEED")) seed = std::strtoull(s, nullptr, 0);
    std::printf("offset tree seed: %llu (MAVREK_TEST_SEED=%llu replays it)\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

// An area (of the tracker's size unless told) whose end is the start of an
// inaccessible page, so that any access beyond it faults; the bytes between
// the page before it and its start hold a pattern that must survive.
class guarded_area {
public:
    static constexpr size_t page = 4096;

    explicit guarded_area(uint32_t size = area_size)
        : span((size + page - 1) / page * page), lead(span - size) {
        void *m = mmap(nullptr, span + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) std::abort();
        map_ = static_cast<unsigned char *>(m);
        mprotect(map_, page, PROT_NONE);
        mprotect(map_ + page + span, page, PROT_NONE);
        std::memset(map_ + page, 0x5C, lead);
    }
    ~guarded_area() {
        if (map_ != nullptr) munmap(map_, span + 2 * page);
    }
    guarded_area(const guarded_area &) = delete;
    guarded_area &operator=(const guarded_area &) = delete;

    unsigned char *area() const { return map_ + page + lead; }
    entry *at(uint32_t offset) const { return reinterpret_cast<entry *>(area() + offset); }
    bool lead_intact() const {
        for (size_t i = 0; i < lead; ++i)
            if (map_[page + i] != 0x5C) return false;
        return true;
    }
    // Gives the memory back now (the area must not be used afterwards).
    void release() {
        munmap(map_, span + 2 * page);
        map_ = nullptr;
    }

private:
    size_t span;
    size_t lead;
    unsigned char *map_ = nullptr;
};

// Entries 0 to 6 keyed 10, 20, ... 70, inserted in that order into a
// fresh tree: 40 (entry 3) is the root.
void insert_keys_10_to_70(const guarded_area &g) {
    otree_init(g.area());
    for (uint32_t i = 0; i < 7; ++i) {
        g.at(offset_of(i))->key = 10 * (i + 1);
        ASSERT_EQ(otree_insert(g.area(), area_size, offset_of(i), compare_keys), offset_of(i));
    }
}

otree_header_s header_of(const unsigned char *area) {
    otree_header_s h;
    std::memcpy(&h, area, sizeof h);
    return h;
}

uint32_t node_count_word(const unsigned char *area) {
    uint32_t words[2];
    std::memcpy(words, area, sizeof words);
    return words[1];
}

// Walks the tree from its header, independently of the library, and checks
// every invariant: links only to entry places inside the area, each entry
// reached once, strictly ascending keys in order, stored heights right,
// AVL balance, and the node count in the header's second word.
class checker {
public:
    explicit checker(const unsigned char *area) : area_(area), seen_(max_entries, false) {}

    ::testing::AssertionResult run(std::vector<uint64_t> *keys) {
        keys_.clear();
        uint32_t height = 0;
        if (!walk(header_of(area_).root, 0, &height)) return ::testing::AssertionFailure() << problem_;
        if (node_count_word(area_) != keys_.size())
            return ::testing::AssertionFailure()
                   << "header counts " << node_count_word(area_) << " nodes, the walk found " << keys_.size();
        height_ = height;
        if (keys != nullptr) *keys = keys_;
        return ::testing::AssertionSuccess();
    }
    uint32_t height() const { return height_; }

private:
    bool fail(const std::string &what, uint32_t offset) {
        problem_ = what + " at offset " + std::to_string(offset);
        return false;
    }
    bool walk(uint32_t offset, unsigned depth, uint32_t *height) {
        if (offset == 0) {
            *height = 0;
            return true;
        }
        if (offset < 8 || (offset - 8) % 32 != 0 || offset >= area_size)
            return fail("link to no entry place", offset);
        uint32_t index = (offset - 8) / 32;
        if (seen_[index]) return fail("entry reached twice", offset);
        seen_[index] = true;
        if (depth > 40) return fail("path too deep", offset);
        entry e;
        std::memcpy(&e, area_ + offset, sizeof e);
        uint32_t hl = 0, hr = 0;
        if (!walk(e.links.left, depth + 1, &hl)) return false;
        if (!keys_.empty() && keys_.back() >= e.key) return fail("keys out of order", offset);
        keys_.push_back(e.key);
        if (!walk(e.links.right, depth + 1, &hr)) return false;
        if (hl > hr + 1 || hr > hl + 1) return fail("out of balance", offset);
        *height = (hl > hr ? hl : hr) + 1;
        if (e.links.height != *height)
            return fail("stored height " + std::to_string(e.links.height) + " for " + std::to_string(*height), offset);
        return true;
    }

    const unsigned char *area_;
    std::vector<bool> seen_;
    std::vector<uint64_t> keys_;
    std::string problem_;
    uint32_t height_ = 0;
};

::testing::AssertionResult tree_valid(const unsigned char *area, std::vector<uint64_t> *keys = nullptr) {
    checker c(area);
    return c.run(keys);
}

std::vector<uint64_t> keys_of(const std::map<uint64_t, uint32_t> &model) {
    std::vector<uint64_t> out;
    for (const auto &[k, off] : model) out.push_back(k);
    return out;
}

// Searches through a key record outside the area, as the tracker does when
// its area is full.
uint32_t search_key(const unsigned char *area, uint64_t key, uint32_t size = area_size) {
    entry probe{};
    probe.key = key;
    return otree_search(area, size, &probe, compare_keys);
}

// Keys drawn to collide often, to sit at the ends of the range, and to
// differ only in the top bit (ordering is unsigned).
uint64_t draw_key(std::mt19937_64 &rng, uint64_t small_range) {
    switch (rng() % 4) {
    case 0:
    case 1: return rng() % small_range;
    case 2: return rng();
    default: return (rng() % 2 ? ~uint64_t{0} - rng() % 8 : rng() % 8) ^ (rng() % 2 ? uint64_t{1} << 63 : 0);
    }
}

constexpr uint32_t marker_bytes = 0xB17E5B17;
constexpr uint32_t marker_reserved = 0x4E5E4E5E;

TEST(OtreeModel, RandomInsertionsMatchAMapAndStayBalanced) {
    const uint64_t seed = test_seed();
    SCOPED_TRACE("MAVREK_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    guarded_area g;
    unsigned char *area = g.area();
    otree_init(area);

    std::map<uint64_t, uint32_t> model;  // key -> offset of its entry
    uint32_t used = 0;
    constexpr int steps = 3000;
    for (int step = 0; step < steps; ++step) {
        const uint64_t key = draw_key(rng, 2 * steps);
        // The next free slot is the search key, as the tracker uses it.
        entry *slot = g.at(offset_of(used));
        slot->key = key;
        slot->bytes = marker_bytes;
        slot->allocs = used;
        slot->reserved = marker_reserved;
        const uint32_t found = otree_search(area, area_size, slot, compare_keys);
        auto it = model.find(key);
        if (it != model.end()) {
            ASSERT_EQ(found, it->second) << "step " << step;
            ASSERT_EQ(otree_insert(area, area_size, offset_of(used), compare_keys), 0u) << "duplicate accepted, step " << step;
            ASSERT_EQ(node_count_word(area), model.size());
        } else {
            ASSERT_EQ(found, 0u) << "absent key found, step " << step;
            ASSERT_EQ(otree_insert(area, area_size, offset_of(used), compare_keys), offset_of(used)) << "step " << step;
            model.emplace(key, offset_of(used));
            ++used;
        }
        std::vector<uint64_t> keys;
        ASSERT_TRUE(tree_valid(area, &keys)) << "step " << step;
        ASSERT_EQ(keys, keys_of(model)) << "step " << step;
        // The library's own verifier agrees with the independent one.
        ASSERT_EQ(otree_verify(area, area_size, compare_keys, nullptr, nullptr, nullptr), nullptr)
            << "step " << step;

        uint64_t absent = draw_key(rng, 2 * steps);
        if (model.count(absent) == 0) { ASSERT_EQ(search_key(area, absent), 0u) << "step " << step; }
    }
    for (const auto &[key, offset] : model) ASSERT_EQ(search_key(area, key), offset);
    // Nothing of an entry beyond its links was written.
    for (uint32_t i = 0; i < used; ++i) {
        const entry *e = g.at(offset_of(i));
        ASSERT_EQ(e->bytes, marker_bytes);
        ASSERT_EQ(e->allocs, i);
        ASSERT_EQ(e->reserved, marker_reserved);
    }
    EXPECT_TRUE(g.lead_intact());
}

// Sorted input is the hardest for balance; a zigzag from both ends makes
// every insertion land next to the previous one on the other side.
enum class order { ascending, descending, zigzag };

uint64_t key_for(order o, uint32_t i) {
    switch (o) {
    case order::ascending: return 1000 + uint64_t{i} * 3;
    case order::descending: return ~uint64_t{0} - uint64_t{i} * 3;
    case order::zigzag: return i % 2 ? ~uint64_t{0} - i : i;
    }
    return 0;
}

class OtreeFill : public ::testing::TestWithParam<order> {};

TEST_P(OtreeFill, EveryEntryOfTheAreaFitsAndIsFound) {
    guarded_area g;
    unsigned char *area = g.area();
    otree_init(area);
    for (uint32_t i = 0; i < max_entries; ++i) {
        g.at(offset_of(i))->key = key_for(GetParam(), i);
        ASSERT_EQ(otree_insert(area, area_size, offset_of(i), compare_keys), offset_of(i)) << "entry " << i;
        if ((i & (i + 1)) == 0) { ASSERT_TRUE(tree_valid(area)) << "after entry " << i; }
    }
    checker c(area);
    ASSERT_TRUE(c.run(nullptr));
    EXPECT_LE(c.height(), 21u);  // the AVL bound for 32767 nodes
    EXPECT_EQ(header_of(area).count, max_entries);
    for (uint32_t i = 0; i < max_entries; ++i) ASSERT_EQ(search_key(area, key_for(GetParam(), i)), offset_of(i));
    EXPECT_EQ(search_key(area, 1), 0u);
    // The slot after the last one would lie beyond the area.
    EXPECT_EQ(otree_insert(area, area_size, offset_of(max_entries), compare_keys), 0u);
    EXPECT_EQ(header_of(area).count, max_entries);
    EXPECT_TRUE(g.lead_intact());
}

INSTANTIATE_TEST_SUITE_P(Orders, OtreeFill, ::testing::Values(order::ascending, order::descending, order::zigzag),
                         [](const auto &info) {
                             switch (info.param) {
                             case order::ascending: return std::string("Ascending");
                             case order::descending: return std::string("Descending");
                             case order::zigzag: return std::string("Zigzag");
                             }
                             return std::string("Unknown");
                         });

TEST(Otree, InitEmptiesADirtyHeaderAndTouchesNothingElse) {
    guarded_area g;
    unsigned char *area = g.area();
    std::memset(area, 0xEE, area_size);
    otree_init(area);
    EXPECT_EQ(header_of(area).root, 0u);
    EXPECT_EQ(node_count_word(area), 0u);
    for (uint32_t i = 8; i < area_size; ++i) ASSERT_EQ(area[i], 0xEE) << "byte " << i;
    EXPECT_EQ(search_key(area, 0xEEEEEEEEEEEEEEEE), 0u);

    for (uint32_t i = 0; i < 5; ++i) {
        g.at(offset_of(i))->key = 10 * i;
        ASSERT_EQ(otree_insert(area, area_size, offset_of(i), compare_keys), offset_of(i));
    }
    EXPECT_EQ(node_count_word(area), 5u);
    std::vector<unsigned char> entries(area + 8, area + area_size);
    // Init again: the tree forgets its entries without writing them.
    otree_init(area);
    EXPECT_EQ(node_count_word(area), 0u);
    EXPECT_EQ(search_key(area, 20), 0u);
    EXPECT_EQ(std::memcmp(entries.data(), area + 8, entries.size()), 0);
    ASSERT_EQ(otree_insert(area, area_size, offset_of(3), compare_keys), offset_of(3));
    EXPECT_EQ(header_of(area).root, offset_of(3));
    EXPECT_TRUE(tree_valid(area));
}

// Entries keyed by their own address: places the tree accepts need not be
// the tracker's 32-byte slots, and no key is read beyond an entry's links.
int compare_addresses(const void *a, const void *b) {
    return a < b ? otree_below : a == b ? otree_equal : otree_above;
}

// The area's size is the caller's: the tracker's, and a smaller one that
// is no multiple of the page size.
TEST(Otree, InsertTakesOnlyPlacesWhoseLinksLieInsideTheAreaGiven) {
    struct place {
        const char *name;
        uint32_t offset;
        bool from_end;  // offset counts back from the area's end
        bool accepted;
    };
    const place places[] = {
        {"the header's first word", 0, false, false},
        {"the header's second word", 4, false, false},
        {"the first place after the header", 8, false, true},
        {"not a multiple of 4", 1002, false, false},
        {"a multiple of 4 off the 32-byte grid", 1004, false, true},
        {"links ending at the area's end", 12, true, true},
        {"links crossing the area's end", 8, true, false},
        {"the area's end", 0, true, false},
        {"far beyond the area", 0xFFFFFFFC, false, false},
    };
    for (const uint32_t size : {area_size, 5000u}) {
        for (const place &p : places) {
            const uint32_t offset = p.from_end ? size - p.offset : p.offset;
            SCOPED_TRACE(std::string(p.name) + " of an area of " + std::to_string(size) + " bytes");
            guarded_area g(size);
            unsigned char *area = g.area();
            otree_init(area);
            for (uint32_t off : {400u, 2000u, 4000u}) ASSERT_EQ(otree_insert(area, size, off, compare_addresses), off);
            const std::vector<unsigned char> before(area, area + size);

            const uint32_t got = otree_insert(area, size, offset, compare_addresses);
            if (p.accepted) {
                EXPECT_EQ(got, offset);
                EXPECT_EQ(node_count_word(area), 4u);
                EXPECT_EQ(otree_search(area, size, area + offset, compare_addresses), offset);
            } else {
                EXPECT_EQ(got, 0u);
                EXPECT_EQ(std::memcmp(before.data(), area, before.size()), 0) << "a refused insert wrote";
            }
            EXPECT_EQ(otree_search(area, size, area + 4000, compare_addresses), 4000u);
            EXPECT_EQ(otree_verify(area, size, compare_addresses, nullptr, nullptr, nullptr), nullptr);
            EXPECT_TRUE(g.lead_intact());
        }
    }
}

// Up to otree_max_area an area is served; beyond it every call refuses it
// before reading a link.
TEST(Otree, AreasLargerThanATreeServesAreRefused) {
    guarded_area g;
    unsigned char *area = g.area();
    ASSERT_NO_FATAL_FAILURE(insert_keys_10_to_70(g));
    g.at(offset_of(7))->key = 80;
    const std::vector<unsigned char> before(area, area + area_size);
    for (const uint32_t size : {otree_max_area + 4, 0xFFFFFFFCu}) {
        SCOPED_TRACE(size);
        entry probe{};
        probe.key = 40;
        EXPECT_EQ(otree_search(area, size, &probe, compare_keys), 0u);
        EXPECT_EQ(otree_insert(area, size, offset_of(7), compare_keys), 0u);
        EXPECT_EQ(std::memcmp(before.data(), area, before.size()), 0) << "a refused insert wrote";
        uint32_t where = 1;
        EXPECT_STREQ(otree_verify(area, size, compare_keys, nullptr, nullptr, &where), "area larger than a tree serves");
        EXPECT_EQ(where, 0u);
    }
    entry probe{};
    probe.key = 40;
    EXPECT_EQ(otree_search(area, otree_max_area, &probe, compare_keys), offset_of(3));
    EXPECT_EQ(otree_insert(area, otree_max_area, offset_of(7), compare_keys), offset_of(7));
    EXPECT_EQ(otree_verify(area, otree_max_area, compare_keys, nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(tree_valid(area));
}

// A compare that cannot order some record is a failure, not an order.
int compare_refusing_13(const void *a, const void *b) {
    if (static_cast<const entry *>(a)->key == 13 || static_cast<const entry *>(b)->key == 13) return 3;
    return compare_keys(a, b);
}

TEST(Otree, CallsWithoutAnAnswerChangeNothing) {
    guarded_area g;
    unsigned char *area = g.area();
    otree_init(area);
    // Keys 10 to 16 in ascending order: 13 is the root.
    for (uint32_t i = 0; i < 7; ++i) {
        g.at(offset_of(i))->key = 10 + i;
        ASSERT_EQ(otree_insert(area, area_size, offset_of(i), compare_keys), offset_of(i));
    }
    ASSERT_EQ(header_of(area).root, offset_of(3));
    g.at(offset_of(7))->key = 17;
    entry probe{};
    probe.key = 14;
    const std::vector<unsigned char> before(area, area + area_size);

    EXPECT_EQ(otree_search(area, area_size, &probe, compare_refusing_13), 0u) << "the root cannot be ordered";
    EXPECT_EQ(otree_insert(area, area_size, offset_of(7), compare_refusing_13), 0u) << "the root cannot be ordered";
    EXPECT_EQ(otree_insert(area, area_size, offset_of(2), compare_keys), 0u) << "an entry already linked";
    EXPECT_EQ(otree_insert(nullptr, area_size, offset_of(7), compare_keys), 0u) << "no area";
    EXPECT_EQ(otree_insert(area, area_size, offset_of(7), nullptr), 0u) << "no compare";
    EXPECT_EQ(otree_search(area, area_size, nullptr, compare_keys), 0u) << "no key";
    EXPECT_EQ(otree_search(nullptr, area_size, &probe, compare_keys), 0u) << "no area";
    EXPECT_EQ(otree_search(area, area_size, &probe, nullptr), 0u) << "no compare";
    EXPECT_EQ(std::memcmp(before.data(), area, before.size()), 0);
    EXPECT_TRUE(tree_valid(area));
    EXPECT_EQ(otree_search(area, area_size, &probe, compare_keys), offset_of(4));
}

// Seven keys inserted in ascending order make a perfect tree:
//            40
//       20        60
//     10  30    50  70
// A damaged link on the way to key 5 must stop both calls inside the area.
TEST(Otree, DamagedLinksNeverLeadOutsideTheArea) {
    enum class field { root, left_of_10, right_of_30 };
    struct damage {
        const char *name;
        field where;
        uint32_t value;
        uint64_t probe;  // a key whose search path crosses the damage
        uint32_t size = area_size;  // the area's, as the calls are told
    };
    const damage cases[] = {
        {"root far beyond the area", field::root, 0xFFFFFFF0, 5},
        {"root inside the header", field::root, 4, 5},
        {"root links crossing the end", field::root, area_size - 4, 5},
        {"child link not a multiple of 4", field::left_of_10, 8 + 32 * 2 + 1, 5},
        {"child link beyond the end", field::left_of_10, area_size, 5},
        {"child link back to the root (a cycle)", field::left_of_10, offset_of(3), 5},
        {"child link back to its own entry", field::right_of_30, offset_of(2), 35},
        {"child link beyond a smaller area", field::left_of_10, offset_of(50), 5, offset_of(50)},
    };
    for (const damage &d : cases) {
        SCOPED_TRACE(d.name);
        guarded_area g;
        unsigned char *area = g.area();
        ASSERT_NO_FATAL_FAILURE(insert_keys_10_to_70(g));
        ASSERT_EQ(header_of(area).root, offset_of(3));
        switch (d.where) {
        case field::root: reinterpret_cast<otree_header_s *>(area)->root = d.value; break;
        case field::left_of_10: g.at(offset_of(0))->links.left = d.value; break;
        case field::right_of_30: g.at(offset_of(2))->links.right = d.value; break;
        }
        EXPECT_EQ(search_key(area, d.probe, d.size), 0u);
        uint32_t where = 0;
        EXPECT_NE(otree_verify(area, d.size, compare_keys, nullptr, nullptr, &where), nullptr);
        g.at(offset_of(7))->key = d.probe;
        EXPECT_EQ(otree_insert(area, d.size, offset_of(7), compare_keys), 0u);
        EXPECT_EQ(node_count_word(area), 7u);
        if (d.where != field::root) { EXPECT_EQ(search_key(area, 70, d.size), offset_of(6)) << "an intact path"; }
        EXPECT_TRUE(g.lead_intact());
    }
}

// The verifier names what is wrong and where, visits the nodes in order and
// stops when told.
TEST(Otree, VerifierFindsEachKindOfDamage) {
    struct damage {
        const char *name;
        void (*apply)(const guarded_area &g);
        const char *expect;
        uint32_t at;
    };
    const damage cases[] = {
        {"height off", [](const guarded_area &g) { g.at(offset_of(0))->links.height = 5; },
         "tree node's height disagrees with its subtrees", offset_of(0)},
        {"out of order", [](const guarded_area &g) { g.at(offset_of(4))->key = 1; }, "tree nodes out of order",
         offset_of(4)},
        {"count too high", [](const guarded_area &g) { reinterpret_cast<otree_header_s *>(g.area())->count = 8; },
         "fewer nodes in the tree than its header counts", 0},
        {"count too low", [](const guarded_area &g) { reinterpret_cast<otree_header_s *>(g.area())->count = 3; },
         "more nodes in the tree than its header counts", offset_of(2)},
        {"a link past the area given", [](const guarded_area &g) { g.at(offset_of(0))->links.left = offset_of(100); },
         "tree link outside its area", offset_of(100)},
    };
    for (const damage &d : cases) {
        SCOPED_TRACE(d.name);
        guarded_area g;
        unsigned char *area = g.area();
        ASSERT_NO_FATAL_FAILURE(insert_keys_10_to_70(g));
        ASSERT_EQ(otree_verify(area, offset_of(8), compare_keys, nullptr, nullptr, nullptr), nullptr);
        d.apply(g);
        uint32_t where = 1;
        const char *why = otree_verify(area, offset_of(8), compare_keys, nullptr, nullptr, &where);
        ASSERT_NE(why, nullptr);
        EXPECT_STREQ(why, d.expect);
        EXPECT_EQ(where, d.at);
    }
    guarded_area g;
    otree_init(g.area());
    for (uint32_t i = 0; i < 7; ++i) {
        g.at(offset_of(i))->key = 70 - 10 * i;
        ASSERT_EQ(otree_insert(g.area(), area_size, offset_of(i), compare_keys), offset_of(i));
    }
    struct visit {
        const guarded_area *g;
        std::vector<uint64_t> keys;
    } v{&g, {}};
    auto record = [](void *arg, uint32_t offset) {
        auto &w = *static_cast<visit *>(arg);
        w.keys.push_back(w.g->at(offset)->key);
        return w.keys.size() < 3;
    };
    EXPECT_EQ(otree_verify(g.area(), area_size, compare_keys, record, &v, nullptr), nullptr);
    EXPECT_EQ(v.keys, (std::vector<uint64_t>{10, 20, 30}));
}

TEST(Otree, TreeStoredInAFileIsSearchedWhereverTheFileIsMapped) {
    const uint64_t seed = test_seed();
    SCOPED_TRACE("MAVREK_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed ^ 0x0FF5E7);  // keys unlike the model test's
    temp_dir dir;
    const std::string path = dir.file("area");

    std::map<uint64_t, uint32_t> model;
    uintptr_t first_address = 0;
    {
        guarded_area g;
        unsigned char *area = g.area();
        otree_init(area);
        for (uint32_t used = 0; used < 5000;) {
            uint64_t key = rng();
            if (model.count(key) != 0) continue;
            g.at(offset_of(used))->key = key;
            ASSERT_EQ(otree_insert(area, area_size, offset_of(used), compare_keys), offset_of(used));
            model.emplace(key, offset_of(used));
            ++used;
        }
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, area, area_size), static_cast<ssize_t>(area_size));
        ::close(fd);
        first_address = reinterpret_cast<uintptr_t>(area);
        // Anything still pointing into the first copy would now fault.
        std::memset(area, 0xA5, area_size);
        g.release();
    }

    auto map_file = [&]() {
        int fd = ::open(path.c_str(), O_RDWR);
        void *m = mmap(nullptr, area_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        return static_cast<unsigned char *>(m == MAP_FAILED ? nullptr : m);
    };
    // Map the file twice: two addresses, one tree.
    unsigned char *a = map_file();
    unsigned char *b = map_file();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a, b);
    EXPECT_NE(reinterpret_cast<uintptr_t>(a), first_address);
    std::vector<uint64_t> keys;
    ASSERT_TRUE(tree_valid(a, &keys));
    EXPECT_EQ(keys, keys_of(model));
    EXPECT_EQ(node_count_word(a), 5000u);
    for (const auto &[key, offset] : model) ASSERT_EQ(search_key(a, key), offset);
    for (int i = 0; i < 200; ++i) {
        uint64_t absent = rng();
        if (model.count(absent) == 0) { ASSERT_EQ(search_key(a, absent), 0u); }
    }

    // Grow the tree through one mapping, read it through the other.
    for (uint32_t used = 5000; used < 6000; ++used) {
        uint64_t key = rng();
        if (model.count(key) != 0) continue;
        reinterpret_cast<entry *>(b + offset_of(used))->key = key;
        ASSERT_EQ(otree_insert(b, area_size, offset_of(used), compare_keys), offset_of(used));
        model.emplace(key, offset_of(used));
    }
    ASSERT_TRUE(tree_valid(a, &keys));
    EXPECT_EQ(keys, keys_of(model));
    for (const auto &[key, offset] : model) ASSERT_EQ(search_key(a, key), offset);
    munmap(a, area_size);
    munmap(b, area_size);
}

}  // namespace
}  // namespace mavrek::test
