// Offset tree: an AVL tree kept inside one area of memory, every link a
// 32-bit byte offset from the area's start, so that the tree is valid
// wherever the area is mapped (it lives in the database file).
//
// Contract as the library relies on it:
// - The area starts with an 8-byte tree header (otree_header_s); its second
//   32-bit word is the number of nodes in the tree.  Every entry reserves
//   its first 12 bytes (otree_links_s) for the tree; the tree reads and
//   writes nothing else of an entry, and nothing of the area outside the
//   header and the links of entries it was given or reached through them.
// - The area's address is a multiple of 4 (links are 32-bit words).
// - otree_init(area) makes the header an empty tree (root 0, 0 nodes).
//   Entries that were linked before are forgotten, not touched.
// - Search and insert are given the area's size in bytes, `area_size`:
//   an entry's links end at or before it.  An area larger than
//   otree_max_area is refused (search and insert return 0).
// - otree_search(area, area_size, key, compare) returns the byte offset of
//   the entry that compares equal to the record at `key`, or 0 when there
//   is none.  `key` is any address (it need not lie in the area); it is
//   only passed to `compare`.  The area is not written.
// - otree_insert(area, area_size, offset, compare) links the entry at byte
//   `offset`, whose record is already filled in, and returns `offset`; it
//   returns 0 and changes nothing when an entry comparing equal is already
//   linked or when `offset` is not a place an entry can have: below 8 (the
//   header), not a multiple of 4, or with its links ending beyond
//   `area_size`.  Offset 0 is therefore never an entry and 0 always means
//   "none".
// - compare(a, b) gets the addresses of two records (the key or the entry
//   being inserted first, a linked entry second) and returns otree_below
//   (0) when a orders before b, otree_equal (1) when they are equal and
//   otree_above (2) when a orders after b.  Any other value makes the
//   operation fail: search returns 0, insert returns 0 and links nothing.
// - No operation allocates memory, recurses or takes a lock; the caller
//   serialises operations on one area.
// - Links read from the area are checked before use: a damaged tree (a
//   link outside the area, a cycle, a path deeper than any balanced tree
//   of that area can have) makes search and insert return 0, and never
//   makes them touch memory outside the area.  `compare` is only handed
//   places insert would accept; one that reads more of an entry than its
//   links can, on a damaged tree, read up to that many bytes beyond the
//   last place.  Entries given to insert must not overlap each other's
//   links; that is the caller's business.
//
// The records below are stored in the database file: changing an offset or
// a size changes the file format.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mavrek::platform {

// The largest area a tree serves (64 MiB).
constexpr uint32_t otree_max_area = uint32_t{1} << 26;

// Results of a compare function.
constexpr int otree_below = 0;
constexpr int otree_equal = 1;
constexpr int otree_above = 2;

using otree_compare_fn = int (*)(const void *a, const void *b);

struct otree_header_s {
    uint32_t root;   // offset of the root entry, 0 for an empty tree
    uint32_t count;  // entries linked
};
static_assert(offsetof(otree_header_s, root) == 0);
static_assert(offsetof(otree_header_s, count) == 4);
static_assert(sizeof(otree_header_s) == 8);

// At offset 0 of every entry.
struct otree_links_s {
    uint32_t left;    // offset of the subtree of entries ordering before, 0: none
    uint32_t right;   // offset of the subtree of entries ordering after, 0: none
    uint32_t height;  // of the subtree rooted here; 1 for a leaf
};
static_assert(offsetof(otree_links_s, left) == 0);
static_assert(offsetof(otree_links_s, right) == 4);
static_assert(offsetof(otree_links_s, height) == 8);
static_assert(sizeof(otree_links_s) == 12);

// No AVL tree of the entries an area of otree_max_area bytes can hold (at
// most 5592404 sets of links) is taller than 31; a path longer than this
// means the links are damaged.
constexpr unsigned otree_max_depth = 32;

void otree_init(void *area);
uint32_t otree_search(const void *area, uint32_t area_size, const void *key, otree_compare_fn compare);
uint32_t otree_insert(void *area, uint32_t area_size, uint32_t offset, otree_compare_fn compare);

// Checks a tree without writing it: every link a place insert given
// `area_size` accepts (an area larger than otree_max_area is refused as a
// whole), no path deeper than otree_max_depth,
// each node's height one more than its taller subtree's, siblings' heights
// at most one apart, the records in strictly ascending order by `compare`
// (so no node is reached twice), and as many nodes as the header counts.
// `node(arg, offset)` is called for each node in order; it returns false
// to end the check there.  Null when the tree is sound, else what is
// wrong, with *where set to the offset at fault (0: the header).
const char *otree_verify(const void *area, uint32_t area_size, otree_compare_fn compare,
                         bool (*node)(void *arg, uint32_t offset), void *arg, uint32_t *where);

}  // namespace mavrek::platform
