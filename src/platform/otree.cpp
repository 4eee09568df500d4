#include "platform/otree.h"

namespace mavrek::platform {
namespace {

constexpr uint32_t links_size = sizeof(otree_links_s);

// Whether an entry's links can lie at `offset` of an area of `area_size`
// bytes.
bool placeable(uint32_t offset, uint32_t area_size) {
    return offset >= sizeof(otree_header_s) && offset % 4 == 0 && area_size >= links_size &&
           offset <= area_size - links_size;
}

bool area_served(const void *area, uint32_t area_size) { return area != nullptr && area_size <= otree_max_area; }

bool valid_result(int c) { return c == otree_below || c == otree_equal || c == otree_above; }

// One operation on one area.  Every offset read from the area goes through
// height() or links() first; a bad one marks the tree damaged, and callers
// check `damaged` before they write.
struct tree {
    unsigned char *base;
    uint32_t size;  // the area's
    bool damaged = false;

    otree_header_s *header() const { return reinterpret_cast<otree_header_s *>(base); }
    otree_links_s *links(uint32_t offset) {
        if (!placeable(offset, size)) {
            damaged = true;
            return nullptr;
        }
        return reinterpret_cast<otree_links_s *>(base + offset);
    }
    const void *record(uint32_t offset) const { return base + offset; }

    uint64_t height(uint32_t offset) {
        if (offset == 0) return 0;
        const otree_links_s *l = links(offset);
        return l == nullptr ? 0 : l->height;
    }

    static uint32_t &child(otree_links_s *l, int side) { return side == 0 ? l->left : l->right; }

    void fix_height(otree_links_s *l) {
        uint64_t hl = height(l->left), hr = height(l->right);
        l->height = static_cast<uint32_t>((hl > hr ? hl : hr) + 1);
    }

    // Lifts n's child on `side` into n's place; returns the child.
    uint32_t rotate(uint32_t n, int side) {
        otree_links_s *nl = links(n);
        uint32_t c = child(nl, side);
        otree_links_s *cl = links(c);
        child(nl, side) = child(cl, 1 - side);
        child(cl, 1 - side) = n;
        fix_height(nl);
        fix_height(cl);
        return c;
    }

    // Restores the balance at n, whose subtrees are balanced and differ in
    // height by at most 2; returns the subtree's new root, 0 when damaged.
    uint32_t balance(uint32_t n) {
        otree_links_s *nl = links(n);
        uint64_t hl = height(nl->left), hr = height(nl->right);
        if (damaged) return 0;
        int side;
        if (hl > hr + 1) {
            side = 0;
        } else if (hr > hl + 1) {
            side = 1;
        } else {
            nl->height = static_cast<uint32_t>((hl > hr ? hl : hr) + 1);
            return n;
        }
        // The heavy child exists: its height is at least 2.
        uint32_t c = child(nl, side);
        otree_links_s *cl = links(c);
        uint32_t inner = child(cl, 1 - side);
        bool twice = height(inner) > height(child(cl, side));
        if (twice) {
            const otree_links_s *il = links(inner);
            if (il != nullptr) {
                height(il->left);
                height(il->right);
            }
        }
        if (damaged) return 0;
        if (twice) child(nl, side) = rotate(c, 1 - side);
        return rotate(n, side);
    }
};

}  // namespace

void otree_init(void *area) {
    if (area == nullptr) return;
    auto *h = static_cast<otree_header_s *>(area);
    h->root = 0;
    h->count = 0;
}

uint32_t otree_search(const void *area, uint32_t area_size, const void *key, otree_compare_fn compare) {
    if (!area_served(area, area_size) || key == nullptr || compare == nullptr) return 0;
    // Search writes nothing; the cast only lets it share the link checks.
    tree t{static_cast<unsigned char *>(const_cast<void *>(area)), area_size};
    uint32_t cur = t.header()->root;
    for (unsigned depth = 0; cur != 0; ++depth) {
        const otree_links_s *l = t.links(cur);
        if (l == nullptr || depth == otree_max_depth) return 0;
        int c = compare(key, t.record(cur));
        if (c == otree_equal) return cur;
        if (!valid_result(c)) return 0;
        cur = c == otree_below ? l->left : l->right;
    }
    return 0;
}

uint32_t otree_insert(void *area, uint32_t area_size, uint32_t offset, otree_compare_fn compare) {
    if (!area_served(area, area_size) || compare == nullptr || !placeable(offset, area_size)) return 0;
    tree t{static_cast<unsigned char *>(area), area_size};
    const void *rec = t.record(offset);

    uint32_t path[otree_max_depth];
    int side[otree_max_depth];
    unsigned depth = 0;
    for (uint32_t cur = t.header()->root; cur != 0; ++depth) {
        otree_links_s *l = t.links(cur);
        if (l == nullptr || depth == otree_max_depth) return 0;
        int c = compare(rec, t.record(cur));
        if (c == otree_equal || !valid_result(c)) return 0;
        path[depth] = cur;
        side[depth] = c == otree_below ? 0 : 1;
        cur = tree::child(l, side[depth]);
    }

    otree_links_s *nl = t.links(offset);
    nl->left = 0;
    nl->right = 0;
    nl->height = 1;
    if (depth == 0) {
        t.header()->root = offset;
    } else {
        tree::child(t.links(path[depth - 1]), side[depth - 1]) = offset;
    }

    // Back up the path until a subtree keeps the height it had before.
    for (unsigned i = depth; i-- > 0;) {
        uint32_t n = path[i];
        uint32_t before = t.links(n)->height;
        uint32_t top = t.balance(n);
        if (top == 0) return 0;
        if (top != n) {
            uint32_t &link = i == 0 ? t.header()->root : tree::child(t.links(path[i - 1]), side[i - 1]);
            link = top;
        }
        if (t.links(top)->height == before) break;
    }
    ++t.header()->count;
    return offset;
}

namespace {

struct verifier {
    const unsigned char *base;
    uint32_t limit;  // links must end at or below it
    otree_compare_fn compare;
    bool (*node)(void *, uint32_t);
    void *arg;
    uint32_t visited = 0;
    uint32_t count = 0;
    uint32_t previous = 0;  // the node before in order, 0: none yet
    const char *why = nullptr;
    uint32_t where = 0;
    bool stopped = false;

    bool fail(const char *w, uint32_t at) {
        if (why == nullptr) {
            why = w;
            where = at;
        }
        return false;
    }

    // The subtree at `at`, depth levels below the root: its height, or
    // false when the check ends.
    bool subtree(uint32_t at, unsigned depth, uint64_t &height) {
        height = 0;
        if (at == 0) return true;
        if (depth >= otree_max_depth) return fail("tree deeper than any balanced tree of its area", at);
        if (!placeable(at, limit)) return fail("tree link outside its area", at);
        if (++visited > count) return fail("more nodes in the tree than its header counts", at);
        const auto *l = reinterpret_cast<const otree_links_s *>(base + at);
        uint64_t hl = 0, hr = 0;
        if (!subtree(l->left, depth + 1, hl)) return false;
        if (previous != 0 && compare(base + previous, base + at) != otree_below) {
            return fail("tree nodes out of order", at);
        }
        previous = at;
        if (node != nullptr && !node(arg, at)) {
            stopped = true;
            return false;
        }
        if (!subtree(l->right, depth + 1, hr)) return false;
        height = (hl > hr ? hl : hr) + 1;
        if (l->height != height) return fail("tree node's height disagrees with its subtrees", at);
        if (hl > hr + 1 || hr > hl + 1) return fail("tree out of balance", at);
        return true;
    }
};

}  // namespace

const char *otree_verify(const void *area, uint32_t area_size, otree_compare_fn compare,
                         bool (*node)(void *arg, uint32_t offset), void *arg, uint32_t *where) {
    const auto *h = static_cast<const otree_header_s *>(area);
    verifier v{static_cast<const unsigned char *>(area), area_size, compare, node, arg};
    v.count = h->count;
    uint64_t height = 0;
    if (v.limit < sizeof(otree_header_s) + sizeof(otree_links_s)) {
        v.fail("area too small for a tree", 0);
    } else if (v.limit > otree_max_area) {
        v.fail("area larger than a tree serves", 0);
    } else if (v.subtree(h->root, 0, height) && v.visited != v.count) {
        v.fail("fewer nodes in the tree than its header counts", 0);
    }
    if (where != nullptr) *where = v.where;
    return v.why;
}

}  // namespace mavrek::platform
