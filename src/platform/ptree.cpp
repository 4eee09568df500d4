/*
 * An AVL tree whose nodes are carved from blocks the tree owns, with the caller's record placed
 * directly behind each node header. ptree_alloc_node hands out the record's address, the caller
 * fills it in, and ptree_insert steps back to the header, descends by the compare function and
 * rebalances along the path it took. Search descends by the same side rule, so the fields that
 * compare reads must not change while a node is linked. Nodes are not freed one by one:
 * ptree_shutdown drops whole blocks.
 */
#include "platform/ptree.h"

#include <cerrno>
#include <cstdint>

#include "mavrek.h"
#include "platform/tagged_alloc.h"

namespace mavrek::platform {
namespace {

// The zero fill is relied on: a block's `used`, a node's `linked` and the tree's root, count and
// blocks are read before anything is stored in them.
void *allocate(std::size_t size) {
    return tagged_calloc(callsite_tag_get(), &mavrek_type_slot_BYTE, mavrek_type_name_BYTE,
                         &mavrek_module_slot_mavrek, mavrek_module_name_mavrek, 1, size);
}

bool valid_result(int c) { return c == ptree_below || c == ptree_equal || c == ptree_above; }

void *payload_of(ptree_node_s *n) { return n + 1; }
ptree_node_s *node_of(void *payload) { return static_cast<ptree_node_s *>(payload) - 1; }

// An empty subtree counts as 0, so a leaf comes out as 1 in fix_height.
uint32_t height(const ptree_node_s *n) { return n == nullptr ? 0 : n->height; }

ptree_node_s *&child(ptree_node_s *n, int side) { return side == 0 ? n->left : n->right; }

void fix_height(ptree_node_s *n) {
    uint32_t hl = height(n->left), hr = height(n->right);
    n->height = (hl > hr ? hl : hr) + 1;
}

// Lifts n's child on `side` into n's place; returns the child.
ptree_node_s *rotate(ptree_node_s *n, int side) {
    // The child on `side` must exist. balance guarantees it by rotating only towards a side that
    // is strictly taller than the other.
    ptree_node_s *c = child(n, side);
    child(n, side) = child(c, 1 - side);
    child(c, 1 - side) = n;
    // n now hangs below c, so its height has to be right before c's is derived from it.
    fix_height(n);
    fix_height(c);
    return c;
}

// Restores the balance at n, whose subtrees are balanced and differ in
// height by at most 2; returns the subtree's new root.
ptree_node_s *balance(ptree_node_s *n) {
    uint32_t hl = height(n->left), hr = height(n->right);
    int side;
    // The heights are unsigned, so the 1 is added to one side; a difference such as hl - hr would
    // wrap when the right side is taller.
    if (hl > hr + 1) {
        side = 0;
    } else if (hr > hl + 1) {
        side = 1;
    } else {
        n->height = (hl > hr ? hl : hr) + 1;
        return n;
    }
    ptree_node_s *c = child(n, side);
    // When the inner grandchild is the taller one, a single rotation would only move the excess to
    // the other side. Inserting 3, 1, 2 shows it: at 3 the left child 1 has right height 1 against
    // left height 0, so 2 is first lifted over 1, then over 3, leaving 2 on top of 1 and 3.
    if (height(child(c, 1 - side)) > height(child(c, side))) child(n, side) = rotate(c, 1 - side);
    return rotate(n, side);
}

}  // namespace

int ptree_init(ptree_compare_fn compare, unsigned flags, ptree_s **tree_out) {
    if (tree_out == nullptr) return EINVAL;
    *tree_out = nullptr;
    if (compare == nullptr || flags != 0) return EINVAL;
    auto *t = static_cast<ptree_s *>(allocate(sizeof(ptree_s)));
    if (t == nullptr) return ENOMEM;
    t->compare = compare;
    t->next_block = ptree_first_block;
    *tree_out = t;
    return 0;
}

int ptree_alloc_node(ptree_s *tree, void **node_out, std::size_t payload_size) {
    if (node_out == nullptr) return EINVAL;
    *node_out = nullptr;
    if (tree == nullptr || payload_size == 0) return EINVAL;
    if (payload_size > SIZE_MAX / 2) return ENOMEM;  // no block that size could exist
    // Rounding up to 8 keeps the next node in the block aligned: a 10-byte payload needs 24 + 10 =
    // 34 bytes and takes 40. The size check above keeps this sum from wrapping.
    std::size_t need = (sizeof(ptree_node_s) + payload_size + 7) & ~std::size_t{7};

    ptree_block_s *b = tree->blocks;
    // Just the newest block is tried; what is left at the end of an older one stays unused until
    // shutdown.
    if (b == nullptr || b->size - b->used < need) {
        std::size_t size = need > tree->next_block ? need : tree->next_block;
        b = static_cast<ptree_block_s *>(allocate(sizeof(ptree_block_s) + size));
        if (b == nullptr) return ENOMEM;
        b->size = size;
        b->next = tree->blocks;
        tree->blocks = b;
        if (tree->next_block < ptree_block_limit) tree->next_block *= 2;
    }
    auto *n = reinterpret_cast<ptree_node_s *>(reinterpret_cast<unsigned char *>(b + 1) + b->used);
    b->used += need;
    *node_out = payload_of(n);
    return 0;
}

int ptree_insert(ptree_s *tree, void *node, unsigned flags) {
    if (tree == nullptr || node == nullptr || flags != 0) return EINVAL;
    ptree_node_s *n = node_of(node);
    // Linking a node twice would overwrite its child pointers and cut off the subtrees below it.
    if (n->linked != 0) return EINVAL;

    // Holds the addresses of the links followed, not the nodes, so that a rotated subtree's new
    // root can be stored in its parent or in tree->root alike.
    ptree_node_s **path[ptree_max_depth];
    unsigned depth = 0;
    ptree_node_s **link = &tree->root;
    while (*link != nullptr) {
        if (depth == ptree_max_depth) return EINVAL;
        int c = tree->compare(node, payload_of(*link));
        if (c == ptree_equal) return EEXIST;
        if (!valid_result(c)) return EINVAL;
        path[depth++] = link;
        link = &child(*link, c == ptree_below ? 0 : 1);
    }
    // Every failure has returned by now, so a refused insert leaves both tree and node untouched.
    n->left = nullptr;
    n->right = nullptr;
    n->height = 1;
    n->linked = 1;
    *link = n;
    ++tree->count;

    // Back up the path until a subtree keeps the height it had before.
    while (depth > 0) {
        ptree_node_s **up = path[--depth];
        // Read before balance, which may rewrite this height or put another node in this place.
        uint32_t before = (*up)->height;
        *up = balance(*up);
        if ((*up)->height == before) break;
    }
    return 0;
}

int ptree_search(const ptree_s *tree, int mode, const void *key, void **result_out, uint32_t *scratch) {
    if (result_out == nullptr) return EINVAL;
    *result_out = nullptr;
    if (tree == nullptr || key == nullptr || mode != ptree_find_equal) return EINVAL;
    uint32_t compared = 0;
    int rc = 0;
    for (ptree_node_s *cur = tree->root; cur != nullptr;) {
        ++compared;
        int c = tree->compare(key, payload_of(cur));
        if (c == ptree_equal) {
            *result_out = payload_of(cur);
            break;
        }
        if (!valid_result(c)) {
            rc = EINVAL;
            break;
        }
        cur = child(cur, c == ptree_below ? 0 : 1);
    }
    if (scratch != nullptr) *scratch = compared;
    return rc;
}

int ptree_shutdown(ptree_s **tree, unsigned flags) {
    if (tree == nullptr || *tree == nullptr || flags != 0) return EINVAL;
    ptree_s *t = *tree;
    for (ptree_block_s *b = t->blocks; b != nullptr;) {
        ptree_block_s *next = b->next;
        tagged_free(b);
        b = next;
    }
    t->root = nullptr;
    t->count = 0;
    t->blocks = nullptr;
    t->next_block = ptree_first_block;
    return 0;
}

}  // namespace mavrek::platform
