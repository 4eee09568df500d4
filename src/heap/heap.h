// The heap's internal interface: what the heap's own files share (chunk
// and bin operations), growth and trim, and the heap checker.  Other folders
// include this header, never the heap's source files.
//
// Link checks: every pointer read from a free chunk or a bin is compared
// with `least_addr` before anything is written through it; a failure ends the
// process with corruption_abort() and no message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "heap/state.h"
#include "mavrek.h"

namespace mavrek::heap {

// Heap damage found by a link check: ends the process at once, silently.
[[noreturn, gnu::cold]] void corruption_abort();

constexpr uint64_t RELEASE_STEP = 0x400000;  // page release works in steps of 4 MiB at least
constexpr uint64_t NEVER_TRIM = ~uint64_t{0};

// ---- chunk heads ---------------------------------------------------------

inline mchunkptr chunk_minus_offset(const void *p, uint64_t s) {
    return reinterpret_cast<mchunkptr>(static_cast<char *>(const_cast<void *>(p)) - s);
}
inline mchunkptr next_chunk(const malloc_chunk *p) { return chunk_plus_offset(p, chunksize(p)); }
inline bool ok_address(const malloc_state *m, const void *a) {
    return static_cast<const char *>(a) >= m->least_addr;
}
inline void set_foot(mchunkptr p, uint64_t s) { chunk_plus_offset(p, s)->prev_foot = s; }
// A free chunk: head and footer.
inline void set_size_and_pinuse_of_free_chunk(mchunkptr p, uint64_t s) {
    p->head = s | PINUSE;
    set_foot(p, s);
}
inline void set_free_with_pinuse(mchunkptr p, uint64_t s, mchunkptr next) {
    next->head &= ~PINUSE;
    set_size_and_pinuse_of_free_chunk(p, s);
}
// An in-use chunk of s bytes carved from the front of a free one.
inline void set_size_and_pinuse_of_inuse_chunk(mchunkptr p, uint64_t s) { p->head = s | INUSE_BITS; }
// A whole free chunk handed out: the next chunk learns its predecessor is in use.
inline void set_inuse_and_pinuse(mchunkptr p, uint64_t s) {
    p->head = s | INUSE_BITS;
    chunk_plus_offset(p, s)->head |= PINUSE;
}
inline tchunkptr as_tree(void *p) { return static_cast<tchunkptr>(p); }

// What a remainder of a split inherits of the released bytes of its chunk.
inline uint64_t released_after_split(uint64_t released, uint64_t nb) {
    const uint64_t n = released_count(released);
    return n > nb ? (n - nb) | (released & RESERVED_AGAIN) : 0;
}
// The released bytes of two chunks merged into one: holes in either part
// are holes of the whole.
inline uint64_t merge_released(uint64_t a, uint64_t b) {
    const uint64_t n = released_count(a) + released_count(b);
    return n == 0 || has_holes(a) || has_holes(b) ? n : n | RESERVED_AGAIN;
}

// A free chunk whose interior may hold holes (has_holes) gets file space
// under its interior again before any of its memory is handed out or
// written, so that a disk that filled up in between fails the request
// instead of faulting on the first touch; the chunk's released_bytes then
// carries RESERVED_AGAIN.  False, with errno ENOMEM, when the file system
// has no room.
[[gnu::cold]] bool reclaim_released(mavrek_handle_s *handle, tchunkptr t);

// ---- bitmaps -------------------------------------------------------------

inline uint32_t idx2bit(unsigned i) { return uint32_t{1} << i; }
// The bits strictly above the lowest set bit of x.
inline uint32_t left_bits(uint32_t x) { return (x << 1) | (0u - (x << 1)); }
inline unsigned lowest_bit_index(uint32_t x) { return static_cast<unsigned>(__builtin_ctz(x)); }

// ---- bin operations ------------------------------------------------------

// A free chunk of fewer than 256 bytes enters its small bin at the front.
inline void insert_small_chunk(mstate m, mchunkptr p, uint64_t s) {
    const unsigned i = small_index(s);
    mchunkptr b = smallbin_at(m, i);
    mchunkptr f = b;
    if ((m->smallmap & idx2bit(i)) == 0) {
        m->smallmap |= idx2bit(i);
    } else {
        f = b->fd;
        if (!ok_address(m, f)) corruption_abort();
    }
    b->fd = p;
    f->bk = p;
    p->fd = f;
    p->bk = b;
}

// Removes p from the middle of small bin i.  The bin's own list head lies in
// the state record, never below least_addr, so one comparison covers both
// kinds of neighbour.  The last chunk of a bin only clears the bin's bit: the
// list head keeps its stale links, which nothing reads while the bit is clear.
inline void unlink_small_chunk(mstate m, mchunkptr p, uint64_t s) {
    mchunkptr f = p->fd;
    mchunkptr b = p->bk;
    const unsigned i = small_index(s);
    if (f == b) {
        m->smallmap &= ~idx2bit(i);
        return;
    }
    if (!ok_address(m, f) || !ok_address(m, b)) corruption_abort();
    f->bk = b;
    b->fd = f;
}

// Takes p, the first chunk of small bin i with list head b.
inline void unlink_first_small_chunk(mstate m, mchunkptr b, mchunkptr p, unsigned i) {
    if (!ok_address(m, p)) corruption_abort();
    mchunkptr f = p->fd;
    if (f == b) {
        m->smallmap &= ~idx2bit(i);
        return;
    }
    if (!ok_address(m, f)) corruption_abort();
    b->fd = f;
    f->bk = b;
}

inline void insert_large_chunk(mstate m, tchunkptr x, uint64_t s) {
    const unsigned i = compute_tree_index(s);
    tchunkptr *h = treebin_at(m, i);
    x->index = i;
    x->child[0] = nullptr;
    x->child[1] = nullptr;
    if ((m->treemap & idx2bit(i)) == 0) {
        m->treemap |= idx2bit(i);
        *h = x;
        x->parent = reinterpret_cast<tchunkptr>(h);
        x->fd = x;
        x->bk = x;
        return;
    }
    tchunkptr t = *h;
    uint64_t k = s << leftshift_for_tree_index(i);
    for (;;) {
        if (chunksize(reinterpret_cast<mchunkptr>(t)) != s) {
            tchunkptr *c = &t->child[(k >> 63) & 1];
            k <<= 1;
            if (*c != nullptr) {
                t = *c;
                continue;
            }
            if (!ok_address(m, c)) corruption_abort();
            *c = x;
            x->parent = t;
            x->fd = x;
            x->bk = x;
            return;
        }
        // Same size: x joins the ring right after the trie node.
        tchunkptr f = t->fd;
        if (!ok_address(m, t) || !ok_address(m, f)) corruption_abort();
        t->fd = x;
        f->bk = x;
        x->fd = f;
        x->bk = t;
        x->parent = nullptr;
        return;
    }
}

inline void unlink_large_chunk(mstate m, tchunkptr x) {
    tchunkptr xp = x->parent;
    tchunkptr r;
    if (x->bk != x) {
        tchunkptr f = x->fd;
        r = x->bk;
        if (!ok_address(m, f) || !ok_address(m, r)) corruption_abort();
        f->bk = r;
        r->fd = f;
    } else {
        tchunkptr *rp = &x->child[1];
        if ((r = *rp) != nullptr || (r = *(rp = &x->child[0])) != nullptr) {
            // Detach the deepest rightmost-first descendant: it replaces x.
            tchunkptr *cp;
            while (*(cp = &r->child[1]) != nullptr || *(cp = &r->child[0]) != nullptr) {
                r = *(rp = cp);
            }
            if (!ok_address(m, rp)) corruption_abort();
            *rp = nullptr;
        }
    }
    if (xp == nullptr) return;  // a ring member, not a trie node
    // A damaged index would name a slot outside the state record.
    if (x->index >= NTREEBINS) corruption_abort();
    tchunkptr *h = treebin_at(m, x->index);
    if (x == *h) {
        if ((*h = r) == nullptr) m->treemap &= ~idx2bit(x->index);
    } else {
        if (!ok_address(m, xp)) corruption_abort();
        if (xp->child[0] == x) {
            xp->child[0] = r;
        } else {
            xp->child[1] = r;
        }
    }
    if (r == nullptr) return;
    if (!ok_address(m, r)) corruption_abort();
    r->parent = xp;
    for (int k = 0; k < 2; ++k) {
        if (tchunkptr c = x->child[k]; c != nullptr) {
            if (!ok_address(m, c)) corruption_abort();
            r->child[k] = c;
            c->parent = r;
        }
    }
}

inline void insert_chunk(mstate m, mchunkptr p, uint64_t s) {
    if (is_small(s)) {
        insert_small_chunk(m, p, s);
    } else {
        insert_large_chunk(m, as_tree(p), s);
    }
}

inline void unlink_chunk(mstate m, mchunkptr p, uint64_t s) {
    if (is_small(s)) {
        unlink_small_chunk(m, p, s);
    } else {
        unlink_large_chunk(m, as_tree(p));
    }
}

// r (rs bytes) becomes the designated victim.  Every caller replaces a dv
// smaller than its small request, so the old dv is small.
inline void replace_dv(mstate m, mchunkptr r, uint64_t rs) {
    if (m->dvsize != 0) insert_small_chunk(m, m->dv, m->dvsize);
    m->dv = r;
    m->dvsize = rs;
}

// ---- operations ----------------------------------------------------------

// The allocation and release behind mspace_malloc and mspace_free, for the
// library's own callers.
void *internal_malloc(mavrek_handle_s *handle, mstate m, uint64_t bytes);
void internal_free(mavrek_handle_s *handle, mstate m, void *mem);

// Grows the region by whole granularity units for a chunk of nb bytes and
// carves it; null with errno ENOMEM when the region cannot grow enough.
void *sys_alloc(mavrek_handle_s *handle, mstate m, uint64_t nb);

// Gives whole granularity units of the top back to the region, keeping at
// least pad + 73 bytes in it; 1 when something was given back.  A failure
// stops releases from starting trims until the next init_top.
int sys_trim(mavrek_handle_s *handle, mstate m, uint64_t pad);

// ---- checker -------------------------------------------------------------

// One broken invariant: the chunk or record at fault and a short text.
struct heap_violation {
    const void *address = nullptr;
    const char *what = nullptr;  // null: the heap is sound

    bool ok() const { return what == nullptr; }
};

// Receives each violation in turn; returns false to end the check.
using violation_fn = bool (*)(void *arg, const heap_violation &v);

// Checks every invariant of the heap at msp, reading only inside
// [lo, hi), and reports each violation to fn; returns how many it reported.
// Never aborts and never follows a pointer it has not bounds-checked.
std::size_t check_heap_each(const void *msp, const void *lo, const void *hi, violation_fn fn,
                            void *arg);
// The same over an open database's region: [base, base + heap_len + 4096).
std::size_t check_heap_each(const mavrek_handle_s *handle, violation_fn fn, void *arg);

// The first violation, or one whose ok() is true.
heap_violation check_heap(const void *msp, const void *lo, const void *hi);
heap_violation check_heap(const mavrek_handle_s *handle);

#ifdef MAVREK_EXPENSIVE_CHECKS
// The local invariants around one chunk after an operation (its size, its
// neighbours' flags, its footer, the top's foot); aborts when one fails.
void assert_chunk_sound(const malloc_state *m, const void *chunk);
#define MAVREK_HEAP_ASSERT_CHUNK(m, p) ::mavrek::heap::assert_chunk_sound((m), (p))
#else
#define MAVREK_HEAP_ASSERT_CHUNK(m, p) ((void)0)
#endif

}  // namespace mavrek::heap
