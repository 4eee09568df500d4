// The heap's internal interface: what the heap's own files share (the
// bounds every address read from the file is checked against, chunk and bin
// operations), growth and trim, and the heap checker.  Other folders
// include this header, never the heap's source files.
//
// A database file is input: every pointer and size read from it is checked
// against this process's own knowledge of the region (the range it maps,
// never a word of the file) before it is followed or written through, and
// links are checked against the chunks they link (a bin's first chunk must
// name the bin, a neighbour must name the chunk).  Damage found on a path
// that changes the heap ends the process through corruption_abort(), with a
// message that says what was wrong and where.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "heap/reader.h"
#include "heap/state.h"
#include "mavrek.h"
#include "region/region.h"

namespace mavrek::heap {

// The region keeps its own names for where the heap lies in it.
static_assert(region::header_page == REGION_HEADER_PAGE);
static_assert(region::heap_offset == HEAP_AREA_OFFSET);

// Heap damage (or a block that is not this heap's) found on a path that
// changes the heap: a level-0 message naming `what` and `where`, then the
// process ends.
[[noreturn, gnu::cold]] void corruption_abort(const char *what, const void *where);

constexpr uint64_t RELEASE_STEP = 0x400000;  // page release works in steps of 4 MiB at least
// Private and anonymous regions keep up to this many bytes of large free
// chunks' pages resident before a release gives back what all the large
// free chunks hold: a program that frees a large block and allocates it
// again does not fault its pages in anew every time.
constexpr uint64_t KEEP_RESIDENT = uint64_t{64} << 20;
constexpr uint64_t NEVER_TRIM = ~uint64_t{0};
// No trie is deeper than a size has bits; a longer descent is a loop.
constexpr unsigned MAX_TRIE_DEPTH = 64;

// ---- the heap as this process reaches it ------------------------------------

// The region counts the chunk offsets that pass a bounds check as the heap
// does, and places the heap as the readers do.
static_assert(region::chunk_room == TOP_FOOT_SIZE);
static_assert(region::heap_offset == HEAP_AREA_OFFSET && region::header_page == REGION_HEADER_PAGE);

struct thread_sync;  // heap/threads.h

// What the heap keeps of one open, in the record after the region's
// (region::records_above).  What it learnt of the heap is forgotten
// whenever the mapping changes (forget_mapping).
struct open_heap {
    // A heap state address found to lie whole inside the mapping.
    const void *checked_state;
    // An older segment (never the newest, whose record is in the state)
    // that held a released block: its record, first byte and end.  Only
    // the newest segment grows or shrinks, so the next release inside it
    // needs no walk of the chain.
    const void *older_record;
    uintptr_t older_lo;
    uintptr_t older_hi;
    // The caches of a thread-safe handle (heap/threads.h), null otherwise.
    thread_sync *caches;
    // Private and anonymous regions: what the releases kept resident since
    // the last give-back (free.cpp, release_pages): the bytes they could
    // have given back, and the latest chunks they kept, by address, so that
    // a chunk kept again replaces its earlier figure.  Chunks merged or
    // reused since stay counted: the count only ever errs high.
    uint64_t kept_bytes;
    struct kept_chunk {
        uintptr_t chunk;
        uint64_t bytes;
    } kept[8];
    std::size_t kept_next;
    // The thread of the last outer call that changes the heap (its
    // this_thread() name; the thread inside while the header's call mark is
    // set), and whether a call ever began while another thread was inside
    // one: on a handle that is not thread-safe, the damage such overlaps
    // leave is named as theirs (corruption_abort).  Plain loads and
    // stores: what unserialised threads garble still tells.
    const void *in_call;
    bool overlap_seen;
};
constexpr std::size_t heap_record_size = region::rounded_record(sizeof(open_heap));
inline open_heap *heap_record(const mavrek_handle_s *h) { return reinterpret_cast<open_heap *>(region::records_above(h)); }
// The records of the floors above the heap follow its own.
inline char *records_above_heap(const mavrek_handle_s *h) { return region::records_above(h) + heap_record_size; }
// The region's mapping hook (region::on_mapping_change).
void forget_mapping(const mavrek_handle_s *h);

// One heap and the part of memory its chunks may occupy: from the heap
// area's start to the end of this process's mapping of the region.  Every
// chunk of a sound heap, the top and the bins' list heads included, has its
// first 72 bytes inside (the top is followed by its 72-byte foot, an older
// segment by its record chunk and fenceposts), so one test serves every
// chunk address read from the file.
// (W is the type of the bounds: values, or references to the open's
// state, heap_in_state below.)
template <class W>
struct heap_bounds {
    mstate m;
    W lo;      // the heap area's first byte
    W hi;      // one past this process's mapping
    W slots;   // (hi - lo - 72) / 8: the 8-aligned chunk offsets that pass

    // An 8-aligned chunk address whose first 72 bytes lie inside.  A
    // misaligned offset rotates its low bits to the top and fails.
    bool chunk_ok(const void *p) const {
        return std::rotr(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p) - lo), 3) <= slots;
    }
    // p and the chunk that follows it `size` bytes on both pass.
    bool extent_ok(const void *p, uint64_t size) const {
        return size - MIN_CHUNK_SIZE < hi - lo && chunk_ok(p) &&
               chunk_ok(static_cast<const char *>(p) + size);
    }
    // [p, p + len) lies inside.
    bool range_ok(const void *p, uint64_t len) const { return bounds().readable(p, len); }
    read_bounds bounds() const { return {lo, hi}; }
};
using heap_ref = heap_bounds<uintptr_t>;
// The public calls' common cases read the bounds from the open's state
// where they use them: the state is not changed by the heap's stores, and
// bounds that are not copied leave registers free.
using heap_in_state = heap_bounds<const uintptr_t &>;

// After growth or a trim: this process's mapping has a new length.
inline void refresh(heap_ref &h, const mavrek_handle_s *handle) {
    const region::open_state *s = region::state_of(handle);
    h.lo = s->heap_lo;
    h.hi = s->heap_hi;
    h.slots = s->heap_slots;
}
// For paths that only read: the heap of `handle`'s region whose state is
// at `msp`, or false when the state record does not lie whole and aligned
// inside the heap area (it is the payload of the heap's first chunk).
inline bool try_heap_of(const mavrek_handle_s *handle, const void *msp, heap_ref &out) {
    out.m = static_cast<mstate>(const_cast<void *>(msp));
    refresh(out, handle);
    const uint64_t off = reinterpret_cast<uintptr_t>(msp) - (out.lo + MEM_OFFSET);
    return std::rotr(off, 3) <= (out.hi - out.lo - MEM_OFFSET - sizeof(malloc_state)) >> 3;
}
// The check of a state not seen before on this mapping; aborts on a
// misplaced one.
[[gnu::cold]] void check_new_state(const mavrek_handle_s *handle, heap_ref &h);
// The same for paths that change the heap: a misplaced state aborts.  A
// state already found sound for this mapping is not checked again.
inline heap_ref heap_of(const mavrek_handle_s *handle, void *msp) {
    const region::open_state *s = region::state_of(handle);
    heap_ref h{static_cast<mstate>(msp), s->heap_lo, s->heap_hi, s->heap_slots};
    if (msp != heap_record(handle)->checked_state) [[unlikely]] check_new_state(handle, h);
    return h;
}
// The same for the state in the header (file_malloc and friends).
inline heap_ref heap_of(const mavrek_handle_s *handle) { return heap_of(handle, handle->header->mspace); }
// The heap at `msp` when that state was already found sound for this
// mapping, without a call; false otherwise (heap_of checks it).
inline heap_in_state known_heap_of(const mavrek_handle_s *handle, void *msp, bool &known) {
    const region::open_state *s = region::state_of(handle);
    known = msp == heap_record(handle)->checked_state;
    return {static_cast<mstate>(msp), s->heap_lo, s->heap_hi, s->heap_slots};
}
// The heap state the header names.
inline mstate heap_state(const mavrek_handle_s *handle) { return static_cast<mstate>(handle->header->mspace); }

// ---- chunk heads ---------------------------------------------------------

inline mchunkptr chunk_minus_offset(const void *p, uint64_t s) {
    return reinterpret_cast<mchunkptr>(static_cast<char *>(const_cast<void *>(p)) - s);
}
inline mchunkptr next_chunk(const malloc_chunk *p) { return chunk_plus_offset(p, chunksize(p)); }
inline void set_foot(mchunkptr p, uint64_t s) { chunk_plus_offset(p, s)->prev_foot = s; }
// A free chunk: head and footer.
inline void set_size_and_pinuse_of_free_chunk(mchunkptr p, uint64_t s) {
    put_head(p, s | PINUSE);
    set_foot(p, s);
}
inline void set_free_with_pinuse(mchunkptr p, uint64_t s, mchunkptr next) {
    put_head(next, next->head & ~PINUSE);
    set_size_and_pinuse_of_free_chunk(p, s);
}
// An in-use chunk of s bytes carved from the front of a free one.
inline void set_size_and_pinuse_of_inuse_chunk(mchunkptr p, uint64_t s) { put_head(p, s | INUSE_BITS); }
// A whole free chunk handed out: the next chunk learns its predecessor is in use.
inline void set_inuse_and_pinuse(mchunkptr p, uint64_t s) {
    put_head(p, s | INUSE_BITS);
    put_head(chunk_plus_offset(p, s), chunk_plus_offset(p, s)->head | PINUSE);
}
inline tchunkptr as_tree(void *p) { return static_cast<tchunkptr>(p); }

// A free chunk of `size` bytes as the bins and the dv keep one: inside the
// heap with its successor, its head saying free with an in-use predecessor.
// (Its footer and its successor's flags are the checker's business: the
// writes that follow stay inside the heap whatever they hold.)
template <class H>
inline void check_free_chunk(const H &h, const malloc_chunk *p, uint64_t size, const char *what) {
    if (!h.extent_ok(p, size) || p->head != (size | PINUSE)) [[unlikely]] corruption_abort(what, p);
}

// The top: inside the heap and followed by its 72-byte foot.
template <class H>
inline void check_top(const H &h) {
    const mchunkptr t = h.m->top;
    const uint64_t size = h.m->topsize;
    if (!h.chunk_ok(t) || size > h.hi - reinterpret_cast<uintptr_t>(t) - TOP_FOOT_SIZE) [[unlikely]] {
        corruption_abort("top chunk does not fit the heap", t);
    }
}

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

// The ranges of the region whose holes free chunks account for (the whole
// pages of their interiors, which get file space again before reuse), in
// no particular order.  False when the walk met damage.
struct address_range {
    uintptr_t start, end;
};
bool booked_holes(const mavrek_handle_s *handle, std::vector<address_range> &out);

// Before the top's memory is written (carved, resized into, trimmed): a
// top that may lie over holes gets file space under it first.  False, with
// errno ENOMEM, when the file system has no room yet; the mark stays.
[[gnu::cold]] bool fill_top_holes(mavrek_handle_s *handle, mstate m);
inline bool top_writable(mavrek_handle_s *handle, mstate m) {
    return (m->mflags & TOP_OVER_HOLES) == 0 || fill_top_holes(handle, m);
}

// ---- segments --------------------------------------------------------------

// The segment whose memory holds address a, or null when none does.  The
// chain is followed newest first; each record and the memory it names must
// lie inside the heap, and each older segment must end at or below the
// newer one's base (growth only ever adds memory at the region's end), so
// the walk always ends.  A chain that breaks these rules aborts.
// (The heap's parts are passed one by one to calls that are not inlined,
// so that callers keep their heap_ref in registers.)
malloc_segment *segment_holding_slow(mstate m, uintptr_t lo, uintptr_t hi, const void *a);
// Most addresses are in the newest segment, whose record is in the state.
inline malloc_segment *segment_holding(const heap_ref &h, const void *a) {
    malloc_segment *s = &h.m->seg;
    const auto b = reinterpret_cast<uintptr_t>(s->base);
    const auto x = reinterpret_cast<uintptr_t>(a);
    if (x - b < s->size && judge_segment(b, s->size, h.lo, ~uintptr_t{0}, 0) == segment_fault::none) return s;
    return segment_holding_slow(h.m, h.lo, h.hi, a);
}
// The segment that ends exactly at `end`, or null.
malloc_segment *segment_ending_at(mstate m, uintptr_t lo, uintptr_t hi, const void *end);

// ---- bitmaps -------------------------------------------------------------

inline uint32_t idx2bit(unsigned i) { return uint32_t{1} << i; }
// The bits strictly above the lowest set bit of x.
inline uint32_t left_bits(uint32_t x) { return (x << 1) | (0u - (x << 1)); }
inline unsigned lowest_bit_index(uint32_t x) { return static_cast<unsigned>(__builtin_ctz(x)); }

// ---- bin operations ------------------------------------------------------

// A free chunk of fewer than 256 bytes enters its small bin at the front.
template <class H>
inline void insert_small_chunk(const H &h, mchunkptr p, uint64_t s) {
    mstate m = h.m;
    const unsigned i = small_index(s);
    mchunkptr b = smallbin_at(m, i);
    mchunkptr f = b;
    if ((m->smallmap & idx2bit(i)) == 0) {
        m->smallmap |= idx2bit(i);
    } else {
        f = b->fd;
        if (!h.chunk_ok(f)) [[unlikely]] corruption_abort("small bin's first link is broken", b);
    }
    b->fd = p;
    f->bk = p;
    p->fd = f;
    p->bk = b;
}

// Removes p from small bin i.  The bin's own list head lies in the state
// record, inside the heap, so one test covers both kinds of neighbour; each
// neighbour must link back to p.  The last chunk of a bin only clears the
// bin's bit: the list head keeps its stale links, which nothing reads while
// the bit is clear.
inline void unlink_small_chunk(const heap_ref &h, mchunkptr p, uint64_t s) {
    mstate m = h.m;
    mchunkptr f = p->fd;
    mchunkptr b = p->bk;
    const unsigned i = small_index(s);
    if (f == b) {
        mchunkptr bin = smallbin_at(m, i);
        if (f != bin || bin->fd != p || (m->smallmap & idx2bit(i)) == 0) [[unlikely]] {
            corruption_abort("small bin links do not match", p);
        }
        m->smallmap &= ~idx2bit(i);
        return;
    }
    if (!h.chunk_ok(f) || !h.chunk_ok(b) || f->bk != p || b->fd != p) [[unlikely]] {
        corruption_abort("small bin links do not match", p);
    }
    f->bk = b;
    b->fd = f;
}

// p, the first chunk of a small bin of chunks of `size` bytes, before it
// is read or written.
// (A small bin's size, below MIN_LARGE_SIZE, is below every heap's
// extent, the state record alone being larger: that test of
// check_free_chunk cannot fail here.)
template <class H>
inline void check_small_first(const H &h, mchunkptr p, uint64_t size) {
    if (!h.chunk_ok(p) || !h.chunk_ok(chunk_plus_offset(p, size)) || p->head != (size | PINUSE)) [[unlikely]] {
        corruption_abort("small bin chunk is not a free chunk of the bin's size", p);
    }
}

// Takes p, the first chunk of small bin i with list head b, once
// check_small_first has passed.
template <class H>
inline void unlink_first_small_chunk(const H &h, mchunkptr b, mchunkptr p, unsigned i) {
    mchunkptr f = p->fd;
    if (p->bk != b) [[unlikely]] corruption_abort("small bin links do not match", p);
    if (f == b) {
        if (b->bk != p) [[unlikely]] corruption_abort("small bin links do not match", b);
        h.m->smallmap &= ~idx2bit(i);
        return;
    }
    if (!h.chunk_ok(f) || f->bk != p) [[unlikely]] corruption_abort("small bin links do not match", p);
    b->fd = f;
    f->bk = b;
}

inline void insert_large_chunk(const heap_ref &h, tchunkptr x, uint64_t s) {
    mstate m = h.m;
    const unsigned i = compute_tree_index(s);
    tchunkptr *hd = treebin_at(m, i);
    x->index = i;
    x->child[0] = nullptr;
    x->child[1] = nullptr;
    if ((m->treemap & idx2bit(i)) == 0) {
        m->treemap |= idx2bit(i);
        *hd = x;
        x->parent = reinterpret_cast<tchunkptr>(hd);
        x->fd = x;
        x->bk = x;
        return;
    }
    tchunkptr t = *hd;
    uint64_t k = s << leftshift_for_tree_index(i);
    for (unsigned depth = 0;; ++depth) {
        if (depth > MAX_TRIE_DEPTH || !h.chunk_ok(t)) [[unlikely]] corruption_abort("tree bin link outside the heap", t);
        if (chunksize(reinterpret_cast<mchunkptr>(t)) != s) {
            tchunkptr *c = &t->child[(k >> 63) & 1];
            k <<= 1;
            if (*c != nullptr) {
                t = *c;
                continue;
            }
            *c = x;
            x->parent = t;
            x->fd = x;
            x->bk = x;
            return;
        }
        // Same size: x joins the ring right after the trie node.
        tchunkptr f = t->fd;
        if (!h.chunk_ok(f)) [[unlikely]] corruption_abort("ring of equal sizes is broken", t);
        t->fd = x;
        f->bk = x;
        x->fd = f;
        x->bk = t;
        x->parent = nullptr;
        return;
    }
}

inline void unlink_large_chunk(const heap_ref &h, tchunkptr x) {
    mstate m = h.m;
    tchunkptr xp = x->parent;
    tchunkptr r;
    if (x->bk != x) {
        tchunkptr f = x->fd;
        r = x->bk;
        if (!h.chunk_ok(f) || !h.chunk_ok(r) || f->bk != x || r->fd != x) [[unlikely]] {
            corruption_abort("ring of equal sizes is broken", x);
        }
        f->bk = r;
        r->fd = f;
    } else {
        if (xp == nullptr) [[unlikely]] corruption_abort("tree chunk with neither ring nor parent", x);
        tchunkptr *rp = &x->child[1];
        if ((r = *rp) != nullptr || (r = *(rp = &x->child[0])) != nullptr) {
            // Detach the deepest rightmost-first descendant: it replaces x.
            tchunkptr *cp;
            for (unsigned depth = 0;; ++depth) {
                if (depth > MAX_TRIE_DEPTH || !h.chunk_ok(r)) [[unlikely]] {
                    corruption_abort("tree bin link outside the heap", r);
                }
                if (*(cp = &r->child[1]) == nullptr && *(cp = &r->child[0]) == nullptr) break;
                r = *(rp = cp);
            }
            *rp = nullptr;
        }
    }
    if (xp == nullptr) return;  // a ring member, not a trie node
    // A damaged index would name a slot outside the state record.
    if (x->index >= NTREEBINS) [[unlikely]] corruption_abort("tree chunk's index names no bin", x);
    tchunkptr *hd = treebin_at(m, x->index);
    if (x == *hd) {
        if (xp != reinterpret_cast<tchunkptr>(hd)) [[unlikely]] corruption_abort("tree root's parent is not its bin", x);
        if ((*hd = r) == nullptr) m->treemap &= ~idx2bit(x->index);
    } else {
        if (!h.chunk_ok(xp)) [[unlikely]] corruption_abort("tree parent link outside the heap", x);
        if (xp->child[0] == x) {
            xp->child[0] = r;
        } else if (xp->child[1] == x) {
            xp->child[1] = r;
        } else [[unlikely]] {
            corruption_abort("tree parent does not link to its child", x);
        }
    }
    if (r == nullptr) return;
    r->parent = xp;
    for (int k = 0; k < 2; ++k) {
        if (tchunkptr c = x->child[k]; c != nullptr) {
            if (!h.chunk_ok(c)) [[unlikely]] corruption_abort("tree bin link outside the heap", x);
            r->child[k] = c;
            c->parent = r;
        }
    }
}

inline void insert_chunk(const heap_ref &h, mchunkptr p, uint64_t s) {
    if (is_small(s)) {
        insert_small_chunk(h, p, s);
    } else {
        insert_large_chunk(h, as_tree(p), s);
    }
}

inline void unlink_chunk(const heap_ref &h, mchunkptr p, uint64_t s) {
    if (is_small(s)) {
        unlink_small_chunk(h, p, s);
    } else {
        unlink_large_chunk(h, as_tree(p));
    }
}

// r (rs bytes) becomes the designated victim.  Every caller replaces a dv
// smaller than its small request, so the old dv is small.
inline void replace_dv(const heap_ref &h, mchunkptr r, uint64_t rs) {
    mstate m = h.m;
    if (const uint64_t ds = m->dvsize; ds != 0) {
        if (!is_small(ds)) [[unlikely]] corruption_abort("dv larger than the request it lost to", m->dv);
        check_free_chunk(h, m->dv, ds, "dv is not a free chunk of dvsize bytes");
        insert_small_chunk(h, m->dv, ds);
    }
    m->dv = r;
    m->dvsize = rs;
}

// ---- operations ----------------------------------------------------------

// The allocation and release behind mspace_malloc and mspace_free, for the
// library's own callers.
void *internal_malloc(mavrek_handle_s *handle, mstate m, uint64_t bytes);
void internal_free(mavrek_handle_s *handle, mstate m, void *mem);

// The chunk size of `mem`, a block of h's heap (the state the header
// names), after the checks a release makes (aborts when mem is no in-use
// block of this heap).
uint64_t owned_block_size(const mavrek_handle_s *h, const void *mem);

// Grows the region by whole granularity units for a chunk of nb bytes and
// carves it; null with errno ENOMEM when the region cannot grow enough.
void *sys_alloc(mavrek_handle_s *handle, mstate m, uint64_t nb);

// Gives whole granularity units of the top back to the region, keeping at
// least pad + 73 bytes in it; 1 when something was given back.  A failure
// stops releases from starting trims until the next init_top.
int sys_trim(mavrek_handle_s *handle, mstate m, uint64_t pad);

// ---- crash consistency -------------------------------------------------------

// The header's second padding word is zero at rest.  A call that changes
// the heap marks it for as long as it runs, with the phase of its work, so
// that whoever takes the database over after a crash (the next locker of a
// key mutex whose holder died, or the next open when nobody has the
// database open) knows whether the derived parts of the heap may be half
// changed, and how to rebuild them (repair.cpp).
constexpr uint32_t CALL_BUSY = 1;          // inside a call: the chunks' heads are the truth
constexpr uint32_t CALL_RESIZING_TOP = 2;  // growth or trim: the top starts at m->top and reaches its segment's end
constexpr uint32_t CALL_NEW_SEGMENT = 3;   // a segment switch: m->magic holds the old segment's record chunk
constexpr uint32_t CALL_PHASE_MASK = 0xFF;
// Beside the phase, in the same word: threads' caches (heap/threads.h) may
// hold blocks, and in the upper 16 bits how many opens have caches that
// may (opens that started caching and have not closed since; one that dies
// stays counted).  The first cache of an open counts it, its close counts
// it out once its blocks are back in the heap, and the close that leaves
// the count at zero clears the flag: then no cache anywhere holds a block.
// A count that stays above zero after the last close is a dead process's:
// the next open that is alone finds the flag and has the repair take every
// block that caches held back into the heap, and clears the word.  A count
// that reaches its largest value stays there until then.  Both change only
// outside heap calls, under the callers' serialisation, as the phase does.
constexpr uint32_t CACHES_HELD = 0x100;
constexpr unsigned CACHE_OPENS_SHIFT = 16;
constexpr uint32_t CACHE_OPENS_MAX = 0xFFFF;

inline uint32_t call_mark(const mavrek_header_s *hdr) { return *static_cast<const volatile uint32_t *>(&hdr->pad1); }
inline uint32_t call_phase(const mavrek_header_s *hdr) { return call_mark(hdr) & CALL_PHASE_MASK; }
inline void set_call_mark(mavrek_header_s *hdr, uint32_t word) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    *static_cast<volatile uint32_t *>(&hdr->pad1) = word;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}
// The end of a call that set CALL_BUSY over a word without a phase.
inline void end_call(mavrek_header_s *hdr) { set_call_mark(hdr, call_mark(hdr) & ~CALL_BUSY); }
inline void set_call_phase(mavrek_header_s *hdr, uint32_t phase) {
    set_call_mark(hdr, (call_mark(hdr) & ~CALL_PHASE_MASK) | phase);
}

// What names the calling thread in open_heap::in_call: its thread pointer
// (one load from the thread's own segment register, unique among the
// process's live threads).
inline const void *this_thread() { return __builtin_thread_pointer(); }

// An outer call that set the call mark names its thread in this process's
// record of the open (heap_call does; the public calls' own fast paths call
// this).
inline void name_caller(const mavrek_handle_s *h) {
    std::atomic_ref<const void *>(heap_record(h)->in_call).store(this_thread(), std::memory_order_relaxed);
}

// Marks a public call that changes the heap, for its duration; a call made
// from inside another keeps the outer one's mark.  This process's record of
// the open says which thread is inside (open_heap::in_call).
class heap_call {
public:
    // The phase is read once: nothing else changes it while the call runs
    // (the caller serialises calls on the database).  An outer call names
    // its thread; a call that finds another call's mark and not its own
    // thread's name overlaps another thread's call.  The name is not
    // cleared at the end: it counts only while a call's mark is set.
    explicit heap_call(const mavrek_handle_s *h) : hdr_(h->header) {
        const uint32_t word = call_mark(hdr_);
        outer_ = (word & CALL_PHASE_MASK) == 0;
        std::atomic_ref<const void *> inside(heap_record(h)->in_call);
        if (outer_) {
            set_call_mark(hdr_, word | CALL_BUSY);
            inside.store(this_thread(), std::memory_order_relaxed);
        } else if (inside.load(std::memory_order_relaxed) != this_thread()) [[unlikely]] {
            std::atomic_ref<bool>(heap_record(h)->overlap_seen).store(true, std::memory_order_relaxed);
        }
    }
    ~heap_call() {
        if (outer_) set_call_phase(hdr_, 0);
    }
    heap_call(const heap_call &) = delete;
    heap_call &operator=(const heap_call &) = delete;

private:
    mavrek_header_s *hdr_;
    bool outer_;
};

// What a repair did, or why it could not.
struct repair_report {
    uint64_t chunks = 0;       // chunks walked
    uint64_t free_chunks = 0;  // free chunks rebinned, the top aside
    uint64_t merged = 0;       // free chunks merged into a neighbour
    uint64_t segments = 0;
    uint64_t reclaimed = 0;  // blocks that caches of a dead process held, freed
    const char *what = nullptr;  // set when the heap cannot be mended
    const void *where = nullptr;
};

// Rebuilds the derived parts of the heap of h's database from its chunks
// and clears the call's phase; false (with report.what) when the chunks do
// not tile their segments, and then the heap must not be used.  Needs the
// whole region mapped and every other user stopped.  `alone`: nobody else
// has the database open, so blocks that threads' caches held (when the
// mark says caches held blocks) are free again, and the mark and the
// caches' key clear whole.
bool repair_heap(const mavrek_handle_s *h, repair_report &report, bool alone = false);

// The largest chunk the threads' caches keep.
constexpr uint64_t CACHED_CHUNK_MAX = 16384;

// The second word of a chunk in a thread's cache: its address mixed with
// the key the state holds while caches hold blocks (state.h), a random
// number of the database that only the library reads, so that no block's
// contents make a live block look cached.  Key 0 is the formula of older
// builds, the address alone: the chunks they left cached are still known.
inline uint64_t cache_mark(const void *mem, uint32_t key) {
    return 0x6D6176726B636163ull ^ (reinterpret_cast<uintptr_t>(mem) * 0x9E3779B97F4A7C15ull) ^
           (uint64_t{key} * 0xD6E8FEB86659FD93ull);
}

// ---- reading a heap without changing it ------------------------------------

// Damage found by a path that only reads: what and where, or nothing.
struct damage {
    const char *what = nullptr;
    const void *where = nullptr;

    explicit operator bool() const { return what != nullptr; }
};

// Visits the chunks of every segment, newest first, up to the segment's
// end, the top or a fencepost; `visit(chunk)` returns false to end the
// walk.  Every segment record and chunk is checked against the heap before
// it is read, so the walk ends on any heap; the damage that stopped it is
// returned.
template <class Visit>
damage walk_chunks(const heap_ref &h, Visit visit);

// The records the state names whose words lie in [from, to) agree with
// the state: the top's head says topsize with PINUSE and the word after
// the top is 72; the dv and each bin's first chunk are free chunks of the
// size their state entry names; an older segment's record lies inside the
// heap, below the newer segment, and inside the end of its own segment.
// Only those few records are read (no walk of the chunks), each through
// the heap's bounds; records outside the heap are left to the checks of
// the paths that use them.  Meant for a part of the region that may hold
// another file's contents (a huge-page database's overflow area) of a heap
// at rest: a call cut short leaves these records half changed.
damage records_within(const heap_ref &h, uintptr_t from, uintptr_t to);

// mspace_walk_with_callback and mavrek_stats over a heap already found:
// 0, or -1 (errno EINVAL) after a message naming the damage that stopped
// them.  The statistics of a damaged heap are all zero.
// `skip`, when given, holds chunk addresses (sorted) that the walk leaves
// out and the statistics count as free: the chunks in threads' caches.
int walk_blocks(const heap_ref &h, mspace_walk_fn callback, void *arg, const std::vector<uintptr_t> *skip = nullptr);
// The message of a reading `call` stopped by damage; -1 with errno EINVAL.
int refuse_read(const char *call, const damage &d);
int mspace_mallinfo(const heap_ref &h, mavrek_mallinfo_s &out, const std::vector<uintptr_t> *skip = nullptr);

// ---- checker -------------------------------------------------------------

// One broken invariant: the chunk or record at fault and a short text.
struct heap_violation {
    const void *address = nullptr;
    const char *what = nullptr;  // null: the heap is sound

    bool ok() const { return what == nullptr; }
};

// Receives each violation in turn; returns false to end the check.
using violation_fn = bool (*)(void *arg, const heap_violation &v);

// Checks every invariant of the heap at msp of the region [lo, hi) (its
// header at lo, its heap area from lo + HEAP_AREA_OFFSET), reading only
// inside it, and reports each violation to fn; returns how many it reported.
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

// ---- the walk --------------------------------------------------------------

// The segment record the chain is at, judged by the one rule for segment
// records (reader.h): what is wrong with it, at the record.
inline damage segment_fits(const heap_ref &h, const segment_chain &chain, uintptr_t ceiling) {
    const segment_fault f = judge_segment(chain, h.lo, ceiling);
    if (f != segment_fault::none) [[unlikely]] return {segment_fault_text(f), chain.record()};
    return {};
}

inline bool segment_link_ok(const heap_ref &h, const malloc_segment *s) { return h.bounds().segment_link_ok(s); }

template <class Visit>
damage walk_chunks(const heap_ref &h, Visit visit) {
    mstate m = h.m;
    if (m->top == nullptr) return {};
    uintptr_t ceiling = h.hi;
    for (segment_chain chain(h.bounds(), m);;) {
        const malloc_segment *s = chain.record();
        if (damage d = segment_fits(h, chain, ceiling)) return d;
        const auto base = reinterpret_cast<uintptr_t>(s->base);
        const uintptr_t end = base + s->size;
        uintptr_t q = first_chunk(base);
        uintptr_t ahead = q & ~uintptr_t{63};
        for (;;) {
            // Read ahead: the walk is bound by the latency of each head.
            const chunk_view c = chunk_at(q, end, reinterpret_cast<uintptr_t>(m->top), &ahead);
            if (!c.ok()) [[unlikely]] {
                if (c.kind == chunk_kind::top || c.kind == chunk_kind::fencepost) break;
                if (c.kind == chunk_kind::no_room) return {"chunks run past their segment's end", s};
                if (c.kind == chunk_kind::bad_size) return {"bad chunk size", reinterpret_cast<const malloc_chunk *>(q)};
                return {"chunk runs past its segment's end", reinterpret_cast<const malloc_chunk *>(q)};
            }
            if (!visit(reinterpret_cast<malloc_chunk *>(q))) return {};
            q += c.size;
        }
        const segment_chain::step next = chain.advance();
        if (next == segment_chain::at_end) return {};
        if (next == segment_chain::broken) return {"segment link outside the heap", s};
        ceiling = base;  // older segments lie below newer ones
    }
}

}  // namespace mavrek::heap
