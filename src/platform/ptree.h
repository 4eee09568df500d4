// Pointer tree: AVL trees of separately allocated nodes in process memory.
//
// Contract as the library relies on it.  Every call returns 0 on success
// and otherwise an errno value: EINVAL for a bad argument, ENOMEM when the
// tagged allocator fails, EEXIST for a duplicate.
// - ptree_init(compare, flags, &tree) stores a new empty tree in `tree`
//   (null on failure).  No flags are defined: nonzero ones are refused.
// - ptree_alloc_node(tree, &node, size) stores in `node` the address of a
//   zero-filled payload of `size` bytes (at least 1), aligned to 8, for the
//   caller to fill and insert (null on failure).  The payload is the node:
//   it is what insert takes and what search returns.  It belongs to the
//   tree and lives until ptree_shutdown, whether it is ever linked or not.
// - ptree_insert(tree, node, flags) links a node allocated from `tree` and
//   not linked yet.  EEXIST when a node comparing equal is linked, EINVAL
//   when the node is linked already; in both cases nothing changes.  No
//   flags are defined.
// - ptree_search(tree, mode, key, &result, &scratch) with mode
//   ptree_find_equal stores in `result` the node comparing equal to the
//   record at `key`, or null when there is none; both are successes.
//   `scratch` (may be null) receives the number of nodes compared.  Other
//   modes are refused.
// - ptree_shutdown(&tree, flags) releases every node allocated from the
//   tree.  The tree object itself stays allocated, empty and usable, and
//   `tree` keeps pointing to it: the caller gives it to tagged_free.
// - compare(a, b) gets the addresses of two records (the key or the node
//   being inserted first, a linked node second) and returns ptree_below (0)
//   when a orders before b, ptree_equal (1) when they are equal and
//   ptree_above (2) when a orders after b.  Any other value makes insert and
//   search fail with EINVAL and change nothing.
// - Memory: the tree object and the blocks that nodes are carved from come
//   from tagged_calloc, under the calling thread's current call-site tag,
//   the type "BYTE" and the module "mavrek"; blocks go back to tagged_free
//   in ptree_shutdown.  No call recurses or takes a lock; the caller
//   serialises the operations on one tree.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mavrek::platform {

constexpr int ptree_below = 0;
constexpr int ptree_equal = 1;
constexpr int ptree_above = 2;

constexpr int ptree_find_equal = 1;

using ptree_compare_fn = int (*)(const void *a, const void *b);

// The layouts below are the library's own; they are declared here for the
// tree checker in the tests, not for callers.

// In front of every payload.
struct ptree_node_s {
    ptree_node_s *left;
    ptree_node_s *right;
    uint32_t height;  // of the subtree rooted here; 1 for a leaf
    uint32_t linked;  // 1 once inserted
};
static_assert(sizeof(ptree_node_s) == 24 && sizeof(ptree_node_s) % 8 == 0);

// Nodes are carved from blocks that grow from ptree_first_block to
// ptree_block_limit bytes, so that thousands of small trees stay small and
// a large one costs few allocations; a node larger than the limit gets a
// block of its own.
struct alignas(16) ptree_block_s {
    ptree_block_s *next;  // the block filled before this one
    std::size_t size;     // bytes for nodes after this header
    std::size_t used;
};
constexpr std::size_t ptree_first_block = 512;
constexpr std::size_t ptree_block_limit = std::size_t{64} << 10;

struct ptree_s {
    ptree_node_s *root;
    ptree_compare_fn compare;
    uint64_t count;           // nodes linked
    ptree_block_s *blocks;    // newest first
    std::size_t next_block;   // size of the next block to take
};

// No AVL tree that fits in memory is taller than 92.
constexpr unsigned ptree_max_depth = 96;

int ptree_init(ptree_compare_fn compare, unsigned flags, ptree_s **tree_out);
int ptree_alloc_node(ptree_s *tree, void **node_out, std::size_t payload_size);
int ptree_insert(ptree_s *tree, void *node, unsigned flags);
int ptree_search(const ptree_s *tree, int mode, const void *key, void **result_out, uint32_t *scratch);
int ptree_shutdown(ptree_s **tree, unsigned flags);

}  // namespace mavrek::platform
