/*
 * mavrek_inspect.h: reading and mending a database file as the library
 * does, for inspectors (the `mavrek` tool is one).
 *
 * Two parts:
 * - the records the heap and the call-site tracker store in the file, with
 *   their layout checks, and the bounds-checked reader the library itself
 *   walks a heap with (the segment chain, the rule for one segment record,
 *   the steps over a segment's chunks, where a header's state may lie).
 *   The library's own sources include this header for them: there is one
 *   copy, and a program built against it reads a file through the code the
 *   library runs.  Any change of a record here is a change of the file
 *   format (mavrek_get_db_max_version()).
 * - the calls an inspector needs beyond mavrek.h: the repair of a database
 *   nobody else has open, the probe of an address range before a file is
 *   mapped there, and the leak scan with a budget of the caller's.
 *
 * C++17 or later: the reader is inline C++ code shared with the library,
 * which a C header could only copy.  The calls have C linkage.
 *
 * Copyright (c) 2026 The mavrek authors.  SPDX-License-Identifier: MIT
 * (the LICENSE file of the distribution, installed as
 * share/doc/mavrek/LICENSE).
 */
#ifndef MAVREK_INSPECT_H
#define MAVREK_INSPECT_H

#ifndef __cplusplus
#error "mavrek_inspect.h is C++ (C++17 or later); C programs use mavrek.h"
#endif
#if __cplusplus < 201703L
#error "mavrek_inspect.h needs C++17 or later"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mavrek.h"

/* ------------------------------------------------------------------ */
/* Calls                                                               */
/* ------------------------------------------------------------------ */

extern "C" {

/* What mavrek_repair did, or why it did not. */
struct mavrek_repair_report_s {
    uint64_t chunks;      /* chunks walked */
    uint64_t segments;    /* segments walked */
    uint64_t free_chunks; /* free chunks put back in their bins (the top aside) */
    uint64_t merged;      /* free chunks merged into a free neighbour */
    uint64_t reclaimed;   /* blocks that threads' caches of a process now gone held, freed */
    uint64_t violations;  /* EUCLEAN after a repair: what the checker still finds */
    const char *what;     /* EUCLEAN: why the heap cannot be mended, or the first violation left */
    const void *where;    /* ... and the address it names */
    uint32_t holder_count; /* EBUSY: other processes holding the file's lock (0: not known) */
    int32_t holders[15];   /* the first of them, by process id (0: one of another pid namespace) */
};
MAVREK_STATIC_ASSERT(offsetof(struct mavrek_repair_report_s, what) == 48, "what at 48");
MAVREK_STATIC_ASSERT(offsetof(struct mavrek_repair_report_s, holder_count) == 64, "holder_count at 64");
MAVREK_STATIC_ASSERT(sizeof(struct mavrek_repair_report_s) == 128, "128-byte report");

/*
 * Rebuilds everything of the heap that its chunks do not hold (bins, maps,
 * the designated victim, the top, the footprint, the call mark), as the
 * open does after a crash, and takes back every block that threads' caches
 * held: with nobody else having the database open, no finished call handed
 * those out.  Then it checks the heap (mavrek_check, MAVREK_CHECK_HEAP) and,
 * when sound, writes the whole mapping back to the file (msync).
 *
 * `handle` is a shared open of a database file (not anonymous, not in a
 * snapshot, not thread-safe); `flags` is 0; `report` (may be null) receives
 * what was done.  The open's lock on the file (every open holds it shared)
 * is made exclusive for the repair and shared again after it, so no other
 * process can open the database meanwhile.  The repair runs under the
 * header's call mark: one cut short is done again by the next open.
 * Returns 0 when the heap was repaired, found sound and written back, or an
 * error number (also in errno):
 *   EBUSY    another process (or another open of this one) has the
 *            database open: nothing changed; report->holders names the
 *            other processes holding the file's lock, as far as the
 *            process table tells; the handle holds its lock shared again
 *   EINVAL   no open handle, flags other than 0, an anonymous region, a
 *            private mapping, a snapshot on, or a thread-safe handle:
 *            nothing changed
 *   EUCLEAN  the chunks do not tile their segments: the heap cannot be
 *            mended (report->what and where say why), and the call mark
 *            stays, so that no open uses it; or the checker still finds
 *            report->violations after the rebuild (the first in what and
 *            where), and nothing is synced
 *   other    the lock or the write-back failed with that errno
 * Each failure comes with a trace message (main 110 to 114, or 57 for the
 * write-back); a repair done logs message 115.
 */
MAVREK_API int mavrek_repair(mavrek_handle_s *handle, unsigned flags, struct mavrek_repair_report_s *report);

/*
 * Whether [addr, addr + len) (rounded up to whole pages) is free in this
 * process, probed with a mapping that never replaces one the process has:
 * 1 when it is, else 0 with *err the probe's errno (EEXIST: something is
 * mapped there; EINVAL, ENOMEM ...: the range cannot be mapped at all).
 * Nothing stays mapped.  A database file opens only at its recorded base,
 * so a tool asks this before it opens a file that may not fit.
 */
MAVREK_API int mavrek_address_range_free(uint64_t addr, uint64_t len, int *err);

/*
 * file_leak_detect with a budget of `budget_seconds` of processor time
 * instead of 0.2 s; a budget that is not a positive number of seconds (or
 * more than a day) is refused: -1 with errno EINVAL.
 */
MAVREK_API int mavrek_leak_detect(mavrek_handle_s *handle, void *ignore, double budget_seconds,
                                  file_leak_callback callback, void *user_data);

}  // extern "C"

/* ------------------------------------------------------------------ */
/* The call-site tracker's stored records                              */
/* ------------------------------------------------------------------ */

// The 64-byte control record and, in the tracker's area after an 8-byte
// header, an AVL tree of 32-byte entries, one per allocating call site.
struct memory_tracker_s {
    uint8_t flags;             // mavrek::diag::MT_* bits
    uint8_t reserved0;
    uint16_t entry_count;      // entries 0 .. entry_count - 1 are in the tree
    uint32_t reserved1;
    int64_t start_time;        // creation, seconds since the epoch
    uint64_t untracked_count;  // blocks left uncounted during the warm-up
    uint64_t backtrace_callsite;  // its blocks are logged with a backtrace; 0: none
    uint64_t add_calls;
    uint64_t remove_calls;
    char *area;
    struct callsite_entry_s *entries;  // area + 8
};
static_assert(offsetof(memory_tracker_s, flags) == 0);
static_assert(offsetof(memory_tracker_s, entry_count) == 2);
static_assert(offsetof(memory_tracker_s, start_time) == 8);
static_assert(offsetof(memory_tracker_s, untracked_count) == 16);
static_assert(offsetof(memory_tracker_s, backtrace_callsite) == 24);
static_assert(offsetof(memory_tracker_s, add_calls) == 32);
static_assert(offsetof(memory_tracker_s, remove_calls) == 40);
static_assert(offsetof(memory_tracker_s, area) == 48);
static_assert(offsetof(memory_tracker_s, entries) == 56);
static_assert(sizeof(memory_tracker_s) == 64);

struct callsite_entry_s {
    uint8_t links[12];  // the offset tree's; the tracker never touches them
    uint32_t bytes;     // chunk sizes of the live blocks counted here, mod 2^32
    uint32_t allocs;    // live blocks counted here
    uint32_t reserved;
    uint64_t callsite;  // 0: an empty slot
};
static_assert(offsetof(callsite_entry_s, bytes) == 12);
static_assert(offsetof(callsite_entry_s, allocs) == 16);
static_assert(offsetof(callsite_entry_s, callsite) == 24);
static_assert(sizeof(callsite_entry_s) == 32);

namespace mavrek::diag {

constexpr uint8_t MT_CREATED = 0x01;
constexpr uint8_t MT_WARMUP = 0x02;
constexpr uint8_t MT_TRACKING = 0x04;
constexpr uint8_t MT_BACKTRACE = 0x08;

constexpr uint32_t TRACKER_AREA_SIZE = 0xFFFE8;  // header + 32767 entries
constexpr uint32_t TRACKER_MAX_ENTRIES = 32767;
constexpr uint32_t TRACKER_HEADER_SIZE = 8;
static_assert(TRACKER_HEADER_SIZE + TRACKER_MAX_ENTRIES * sizeof(callsite_entry_s) == TRACKER_AREA_SIZE);

}  // namespace mavrek::diag

/* ------------------------------------------------------------------ */
/* The heap's stored records                                           */
/* ------------------------------------------------------------------ */

namespace mavrek::heap {

constexpr uint64_t PINUSE = 1;  // the preceding chunk is in use
constexpr uint64_t CINUSE = 2;  // this chunk is in use
constexpr uint64_t INUSE_BITS = PINUSE | CINUSE;
constexpr uint64_t FENCEPOST_HEAD = 8 | INUSE_BITS;
constexpr uint64_t MIN_CHUNK_SIZE = 32;
constexpr uint64_t TOP_FOOT_SIZE = 72;  // room for a segment record chunk and fenceposts
constexpr uint64_t MAX_SMALL_REQUEST = 240;
constexpr uint64_t MIN_LARGE_SIZE = 256;
constexpr uint64_t MAX_REQUEST = ~uint64_t{0} - 128;  // requests above this always fail
constexpr uint64_t CHUNK_OVERHEAD = 8;
constexpr uint64_t MEM_OFFSET = 16;  // block address - chunk address
constexpr unsigned NSMALLBINS = 32;
constexpr unsigned NTREEBINS = 32;
constexpr uint64_t HEAP_MAGIC = 0x58585858;
constexpr uint32_t USE_NONCONTIGUOUS = 4;
// In mflags: the top may lie over holes in the file.  A free chunk with
// holes merges into the top even when the disk had no room to fill them;
// then the top's memory gets file space before anything writes into it.
constexpr uint32_t TOP_OVER_HOLES = 16;
constexpr uint32_t EXTERN_SEGMENT = 8;
constexpr uint64_t HEAP_PAGE = 4096;  // page size inside the heap, whatever the system's

// Where the heap lies in the region.
constexpr uint64_t REGION_HEADER_PAGE = 4096;  // the header's page, before the data
constexpr uint64_t HEAP_AREA_OFFSET = 96;      // the heap area's offset in the region
static_assert(HEAP_AREA_OFFSET == sizeof(mavrek_header_s), "the heap area begins right after the header");
static_assert(HEAP_AREA_OFFSET < REGION_HEADER_PAGE);

// The records below are overlaid on raw region memory and on each other (a
// small bin's list head is a fake chunk inside the state record), so they are
// exempt from type-based alias analysis.
#define MAVREK_HEAP_RECORD __attribute__((__may_alias__))

struct MAVREK_HEAP_RECORD malloc_chunk {
    uint64_t prev_foot;
    uint64_t head;
    malloc_chunk *fd;
    malloc_chunk *bk;
};
static_assert(offsetof(malloc_chunk, prev_foot) == 0);
static_assert(offsetof(malloc_chunk, head) == 8);
static_assert(offsetof(malloc_chunk, fd) == 16);
static_assert(offsetof(malloc_chunk, bk) == 24);
static_assert(sizeof(malloc_chunk) == 32);
static_assert(sizeof(malloc_chunk) == MIN_CHUNK_SIZE);

// A free chunk of 256 bytes or more: a node (or ring member) of a tree bin.
struct MAVREK_HEAP_RECORD malloc_tree_chunk {
    uint64_t prev_foot;
    uint64_t head;
    malloc_tree_chunk *fd;
    malloc_tree_chunk *bk;
    malloc_tree_chunk *child[2];
    malloc_tree_chunk *parent;  // a root's: the address of its tree-bin slot; a ring member's: null
    uint32_t index;
    uint32_t gap;  // never written
    uint64_t released_bytes;  // interior bytes already given back to the file system
};
static_assert(offsetof(malloc_tree_chunk, fd) == 16);
static_assert(offsetof(malloc_tree_chunk, bk) == 24);
static_assert(offsetof(malloc_tree_chunk, child) == 32);
static_assert(offsetof(malloc_tree_chunk, parent) == 48);
static_assert(offsetof(malloc_tree_chunk, index) == 56);
static_assert(offsetof(malloc_tree_chunk, released_bytes) == 64);
static_assert(sizeof(malloc_tree_chunk) == 72);  // a large free chunk's bookkeeping

// released_bytes counts whole pages, less multiples of 8 through splits, so
// its lowest bit is never part of the count.  Set, it says that the file
// has blocks under the chunk's interior again: the pages were reserved
// before the memory was reused, and the count stays so that releasing the
// chunk again does not give the same pages back at once.
constexpr uint64_t RESERVED_AGAIN = 1;
inline uint64_t released_count(uint64_t word) { return word & ~RESERVED_AGAIN; }
// Whether the interior may hold holes that a write would have to fill.
inline bool has_holes(uint64_t word) { return word != 0 && (word & RESERVED_AGAIN) == 0; }

struct MAVREK_HEAP_RECORD malloc_segment {
    char *base;
    uint64_t size;
    malloc_segment *next;  // next older segment, null for the first one
    uint32_t sflags;
    uint32_t gap;
};
static_assert(offsetof(malloc_segment, base) == 0);
static_assert(offsetof(malloc_segment, size) == 8);
static_assert(offsetof(malloc_segment, next) == 16);
static_assert(offsetof(malloc_segment, sflags) == 24);
static_assert(sizeof(malloc_segment) == 32);

// Every segment but the newest ends in its record chunk (the record as its
// payload), then fenceposts: the TOP_FOOT_SIZE bytes that its top kept.
constexpr uint64_t RECORD_CHUNK_SIZE = 40;
static_assert(RECORD_CHUNK_SIZE == sizeof(malloc_segment) + MEM_OFFSET - CHUNK_OVERHEAD);
static_assert(TOP_FOOT_SIZE == RECORD_CHUNK_SIZE + 4 * sizeof(uint64_t),
              "the top's foot holds a record chunk and the fencepost words after it");

struct MAVREK_HEAP_RECORD malloc_state {
    uint32_t smallmap;
    uint32_t treemap;
    uint64_t dvsize;
    uint64_t topsize;
    char *least_addr;
    malloc_chunk *dv;
    malloc_chunk *top;
    uint64_t trim_check;
    uint64_t magic;
    // Small bin i's list head is a fake chunk at &smallbins[2 i]
    // (state + 64 + 16 i): only its fd and bk words, smallbins[2 i + 2] and
    // [2 i + 3], belong to the bin; its other words overlap other fields.
    malloc_chunk *smallbins[(NSMALLBINS + 1) * 2];
    malloc_tree_chunk *treebins[NTREEBINS];
    uint64_t footprint;
    uint64_t max_footprint;
    uint32_t mflags;
    // Zero at rest.  While threads' caches may hold blocks (the header's
    // call mark says so), the random key their chunks' marks are made with.
    uint32_t cache_key;
    malloc_segment seg;  // the newest segment
};
static_assert(offsetof(malloc_state, smallmap) == 0);
static_assert(offsetof(malloc_state, treemap) == 4);
static_assert(offsetof(malloc_state, dvsize) == 8);
static_assert(offsetof(malloc_state, topsize) == 16);
static_assert(offsetof(malloc_state, least_addr) == 24);
static_assert(offsetof(malloc_state, dv) == 32);
static_assert(offsetof(malloc_state, top) == 40);
static_assert(offsetof(malloc_state, trim_check) == 48);
static_assert(offsetof(malloc_state, magic) == 56);
static_assert(offsetof(malloc_state, smallbins) == 64);
static_assert(offsetof(malloc_state, treebins) == 592);
static_assert(offsetof(malloc_state, footprint) == 848);
static_assert(offsetof(malloc_state, max_footprint) == 856);
static_assert(offsetof(malloc_state, mflags) == 864);
static_assert(offsetof(malloc_state, cache_key) == 868);
static_assert(offsetof(malloc_state, seg) == 872);
static_assert(sizeof(malloc_state) == 904);

// The state record is the payload of the heap's first chunk.
constexpr uint64_t STATE_CHUNK_SIZE = 912;
static_assert(sizeof(malloc_state) + MEM_OFFSET - CHUNK_OVERHEAD == STATE_CHUNK_SIZE);

// ---- chunk computations --------------------------------------------------

inline uint64_t chunksize(const malloc_chunk *p) { return p->head & ~INUSE_BITS; }
inline char *chunk2mem(const void *p) { return static_cast<char *>(const_cast<void *>(p)) + MEM_OFFSET; }
inline malloc_chunk *mem2chunk(const void *mem) {
    return reinterpret_cast<malloc_chunk *>(static_cast<char *>(const_cast<void *>(mem)) - MEM_OFFSET);
}
inline malloc_chunk *chunk_plus_offset(const void *p, uint64_t s) {
    return reinterpret_cast<malloc_chunk *>(static_cast<char *>(const_cast<void *>(p)) + s);
}
// Every block given out through file_malloc and file_realloc ends in a
// trailer: the last four bytes of its usable space (the chunk's end less the
// next chunk's head and these four bytes), which hold the tracker's entry
// index for the block or TRAILER_UNTRACKED.  The four bytes are requested on
// top of the caller's length, so the trailer never overlaps it.
constexpr uint64_t TRAILER_SIZE = 4;
inline uint32_t *trailer_of(void *block, uint64_t chunk_size) {
    return reinterpret_cast<uint32_t *>(static_cast<char *>(block) + chunk_size - (MEM_OFFSET - CHUNK_OVERHEAD) -
                                        TRAILER_SIZE);
}
static_assert(MEM_OFFSET - CHUNK_OVERHEAD + TRAILER_SIZE == 12, "the trailer sits 12 bytes before the chunk's end from the block");
inline bool cinuse(const malloc_chunk *p) { return (p->head & CINUSE) != 0; }
inline bool pinuse(const malloc_chunk *p) { return (p->head & PINUSE) != 0; }

inline uint64_t align_offset(uint64_t a) { return (a & 7) == 0 ? 0 : 8 - (a & 7); }
inline char *align_as_chunk(char *p) {
    return p + align_offset(reinterpret_cast<uint64_t>(p) + MEM_OFFSET);
}

inline uint64_t request2size(uint64_t bytes) {
    return bytes < MIN_CHUNK_SIZE - CHUNK_OVERHEAD - 1 ? MIN_CHUNK_SIZE : (bytes + 15) & ~uint64_t{7};
}

inline bool is_small(uint64_t size) { return size < MIN_LARGE_SIZE; }
inline unsigned small_index(uint64_t size) { return static_cast<unsigned>(size >> 3); }

// Tree bin of a size of at least 256.
inline unsigned compute_tree_index(uint64_t s) {
    uint64_t x = s >> 8;
    if (x == 0) return 0;
    if (x > 0xFFFF) return NTREEBINS - 1;
    unsigned k = 63 - static_cast<unsigned>(__builtin_clzll(x));
    return (k << 1) + static_cast<unsigned>((s >> (k + 7)) & 1);
}
// Smallest size held by tree bin i.
inline uint64_t minsize_for_tree_index(unsigned i) {
    return (uint64_t{1} << ((i >> 1) + 8)) | (uint64_t{i & 1} << ((i >> 1) + 7));
}
// Shift that brings a size's first trie bit of bin i to the top.
inline unsigned leftshift_for_tree_index(unsigned i) {
    return i == NTREEBINS - 1 ? 0 : 57 - (i >> 1);
}

/* ------------------------------------------------------------------ */
/* Reading a heap without trusting it                                  */
/* ------------------------------------------------------------------ */

// Where the state record of a header may lie, the chain of segment records
// and the rule for one of them, and the chunks of one segment, each address
// checked against a range this process knows it may read before anything
// is read there.  The walk, the statistics, the checker, the repair, the
// allocating paths' segment lookup and the tool all read a heap through
// these, so that they agree on what a readable heap is and none of them can
// loop or read outside its range.

// A range of this process's memory that a reader may read: [lo, hi).
struct read_bounds {
    uintptr_t lo = 0;
    uintptr_t hi = 0;

    // [a, a + n) lies inside.
    bool readable(uintptr_t a, uint64_t n) const { return a >= lo && a <= hi && hi - a >= n; }
    bool readable(const void *p, uint64_t n) const { return readable(reinterpret_cast<uintptr_t>(p), n); }
    // A copy of the T at a, or false when it does not lie inside.
    template <class T>
    bool load(uintptr_t a, T &out) const {
        if (!readable(a, sizeof(T))) return false;
        std::memcpy(&out, reinterpret_cast<const void *>(a), sizeof(T));
        return true;
    }
    // A link to a segment record: 8-aligned, the whole record inside.
    bool segment_link_ok(const void *s) const {
        return reinterpret_cast<uintptr_t>(s) % 8 == 0 && readable(s, sizeof(malloc_segment));
    }
};

// ---- the state a header names ------------------------------------------------

// Where a header's mspace lies in a region [base, end).
enum class state_place {
    fits,      // whole and 8-aligned in the heap area, after its chunk's head
    outside,   // misaligned, before the heap area's first block, or at or past end
    no_room,   // the record would run past end
};
inline state_place state_placement(uint64_t base, uint64_t end, uint64_t mspace) {
    if (mspace % 8 != 0 || mspace < base + HEAP_AREA_OFFSET + MEM_OFFSET || mspace >= end) {
        return state_place::outside;
    }
    return end - mspace < sizeof(malloc_state) ? state_place::no_room : state_place::fits;
}
// The head of the heap's first chunk, which holds the state: what a
// creation gives it.
inline bool state_chunk_head_ok(uint64_t head) { return head == (STATE_CHUNK_SIZE | INUSE_BITS); }

// ---- the segment chain -------------------------------------------------------

// The segment records of a state, newest first (the state's own record,
// then each `next`).  Each link is checked with segment_link_ok before the
// record it names is read; what a record says is judged by judge_segment
// below, which also bounds the chain (each older segment ends below the
// newer one's base).
class segment_chain {
public:
    enum step { moved, at_end, broken };

    // m's state record must lie inside b.
    segment_chain(const read_bounds &b, const malloc_state *m) : b_(b), s_(&m->seg) {}

    const malloc_segment *record() const { return s_; }
    uintptr_t where() const { return reinterpret_cast<uintptr_t>(s_); }
    bool newest() const { return steps_ == 0; }
    std::size_t steps() const { return steps_; }

    // To the next older record: moved; at_end after the oldest; broken when
    // the link leaves the bounds (record() stays the one that holds it).
    step advance() {
        const malloc_segment *n = s_->next;
        if (n == nullptr) return at_end;
        if (__builtin_expect(!b_.segment_link_ok(n), 0)) return broken;
        s_ = n;
        ++steps_;
        return moved;
    }

private:
    read_bounds b_;
    const malloc_segment *s_;
    std::size_t steps_ = 0;
};

// ---- one segment record ------------------------------------------------------

// What is wrong with a segment record, the first fault in this order.
enum class segment_fault : uint8_t {
    none,
    outside,         // its base lies below the heap area
    too_small,       // smaller than TOP_FOOT_SIZE, the room its end keeps
    wraps,           // base + size wraps around the address space
    past_end,        // the newest: it reaches past the end its reader holds it to
    overlaps_newer,  // an older one: it reaches past the newer segment's base
    record_outside,  // an older one: its record chunk is not in it, TOP_FOOT_SIZE bytes or more before its end
};

inline const char *segment_fault_text(segment_fault f) {
    switch (f) {
    case segment_fault::none: return nullptr;
    case segment_fault::outside:
    case segment_fault::wraps:
    case segment_fault::past_end: return "segment outside the region";
    case segment_fault::too_small: return "segment smaller than the 72 bytes at its end";
    case segment_fault::overlaps_newer: return "segments overlap or are out of order";
    case segment_fault::record_outside: return "segment record outside its segment's end";
    }
    return "segment record damaged";
}

// The one rule for a segment record that says [base, base + size): its
// base at or above `lo` (the heap area's first byte), at least
// TOP_FOOT_SIZE bytes, not wrapping, ending at or below `ceiling`.  For an
// older segment the ceiling is the newer segment's base (growth only ever
// adds memory above the heap, so the chain descends and cannot loop), and
// its record, at `record`, is the payload of its record chunk, which lies
// in the segment with TOP_FOOT_SIZE bytes or more up to its end (it is
// where the old top ended, or the old top itself when that was smaller
// than a chunk).  For the newest (record 0: its record is the state's) the
// ceiling is the end of what the reader reads, or ~0 for a reader that
// only looks the segment up and may map less of the region than another
// process grew it to.
constexpr segment_fault judge_segment(uintptr_t base, uint64_t size, uintptr_t lo, uintptr_t ceiling,
                                      uintptr_t record) {
    if (base < lo) return segment_fault::outside;
    if (size < TOP_FOOT_SIZE) return segment_fault::too_small;
    if (size > ~uintptr_t{0} - base) return segment_fault::wraps;
    if (base + size > ceiling) return record == 0 ? segment_fault::past_end : segment_fault::overlaps_newer;
    if (record != 0) {
        const uintptr_t chunk = record - MEM_OFFSET;
        if (record < MEM_OFFSET || chunk < base || chunk > base + size - TOP_FOOT_SIZE) {
            return segment_fault::record_outside;
        }
    }
    return segment_fault::none;
}
// The record the chain is at.
inline segment_fault judge_segment(const segment_chain &c, uintptr_t lo, uintptr_t ceiling) {
    const malloc_segment *s = c.record();
    return judge_segment(reinterpret_cast<uintptr_t>(s->base), s->size, lo, ceiling, c.newest() ? 0 : c.where());
}

// ---- the chunks of a segment -------------------------------------------------

enum class chunk_kind : uint8_t {
    chunk,      // a chunk that ends at or before the segment's end
    top,        // q is the top: the chunks of the newest segment end here
    fencepost,  // an older segment's fenceposts begin here
    no_room,    // no room for a head before the segment's end
    bad_size,   // a size below 32 or not a multiple of 8
    too_long,   // a chunk that runs past the segment's end
};

struct chunk_view {
    chunk_kind kind;
    uint64_t head;  // read for every kind but top and no_room
    uint64_t size;  // chunk and too_long: head without the in-use bits

    bool ok() const { return kind == chunk_kind::chunk; }
};

// What lies at q in a segment whose bytes up to `end` are readable: the
// head is read only once 16 bytes from q lie below end.  A walk that steps
// by the sizes of the chunks this returns stays inside the segment and
// ends: every step moves at least 32 bytes up.
//
// `ahead`, when given, is a walk's read-ahead mark: each step waits for
// the head the step before found, so every cache line up to 4 KiB past q
// is asked for before the head is read (a prefetch past the mapping is a
// no-op, and nothing is read there).
[[gnu::always_inline]] inline chunk_view chunk_at(uintptr_t q, uintptr_t end, uintptr_t top,
                                                 uintptr_t *ahead = nullptr) {
    if (q == top) return {chunk_kind::top, 0, 0};
    if (q > end || end - q < 2 * sizeof(uint64_t)) return {chunk_kind::no_room, 0, 0};
    if (ahead != nullptr) {
        for (uintptr_t a = *ahead; a < q + 4096; a += 64) {
            __builtin_prefetch(reinterpret_cast<const void *>(a));
            *ahead = a + 64;
        }
    }
    const uint64_t head = reinterpret_cast<const malloc_chunk *>(q)->head;
    if (head == FENCEPOST_HEAD) return {chunk_kind::fencepost, head, 0};
    const uint64_t size = head & ~INUSE_BITS;
    if (size < MIN_CHUNK_SIZE || size % 8 != 0) return {chunk_kind::bad_size, head, size};
    if (size > end - q) return {chunk_kind::too_long, head, size};
    return {chunk_kind::chunk, head, size};
}

// A segment's first chunk.
inline uintptr_t first_chunk(uintptr_t base) {
    return reinterpret_cast<uintptr_t>(align_as_chunk(reinterpret_cast<char *>(base)));
}

}  // namespace mavrek::heap

#endif /* MAVREK_INSPECT_H */
