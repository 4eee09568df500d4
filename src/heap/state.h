// The heap's persisted records (state, segments, chunks), the process-wide
// parameters and the computations every heap file shares.
//
// Everything declared with a layout here is stored in the database file:
// a change of any offset or size is a change of the file format.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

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
constexpr uint64_t STATE_CHUNK_SIZE = 912;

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
    // call mark says so), the random key their chunks' marks are made with
    // (heap.h, cache_mark).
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
static_assert(sizeof(malloc_state) + MEM_OFFSET - CHUNK_OVERHEAD == STATE_CHUNK_SIZE);

// A chunk's head is written only under the heap's serialisation, but a
// thread-safe handle's release path reads heads without it: every write is
// a relaxed atomic store and such a read a relaxed atomic load (plain moves
// on x86-64; the other readers hold the serialisation and read plainly).
inline void put_head(malloc_chunk *p, uint64_t v) {
    std::atomic_ref<uint64_t>(p->head).store(v, std::memory_order_relaxed);
}
inline uint64_t load_head(const malloc_chunk *p) {
    return std::atomic_ref<uint64_t>(const_cast<malloc_chunk *>(p)->head).load(std::memory_order_relaxed);
}
// The newest segment's base, likewise: read by that release path too.
inline void set_newest_base(malloc_segment &seg, char *base) {
    std::atomic_ref<char *>(seg.base).store(base, std::memory_order_relaxed);
}
inline uintptr_t load_newest_base(const malloc_segment &seg) {
    return reinterpret_cast<uintptr_t>(
        std::atomic_ref<char *>(const_cast<malloc_segment &>(seg).base).load(std::memory_order_relaxed));
}

using mchunkptr = malloc_chunk *;
using tchunkptr = malloc_tree_chunk *;
using mstate = malloc_state *;

// Process-wide parameters, shared by every heap the process has open.
struct malloc_params {
    bool initialised;
    uint64_t granularity;
    uint64_t trim_threshold;
    uint64_t magic;
};
extern malloc_params mparams;

void init_mparams();

// ---- chunk computations --------------------------------------------------

inline uint64_t chunksize(const malloc_chunk *p) { return p->head & ~INUSE_BITS; }
inline char *chunk2mem(const void *p) { return static_cast<char *>(const_cast<void *>(p)) + MEM_OFFSET; }
inline mchunkptr mem2chunk(const void *mem) {
    return reinterpret_cast<mchunkptr>(static_cast<char *>(const_cast<void *>(mem)) - MEM_OFFSET);
}
inline mchunkptr chunk_plus_offset(const void *p, uint64_t s) {
    return reinterpret_cast<mchunkptr>(static_cast<char *>(const_cast<void *>(p)) + s);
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
// A value already on a unit boundary still gains a whole unit.
inline uint64_t granularity_align(uint64_t s) {
    return (s + mparams.granularity) & ~(mparams.granularity - 1);
}
inline uint64_t page_align(uint64_t s) { return (s + HEAP_PAGE) & ~(HEAP_PAGE - 1); }

inline uint64_t request2size(uint64_t bytes) {
    return bytes < MIN_CHUNK_SIZE - CHUNK_OVERHEAD - 1 ? MIN_CHUNK_SIZE : (bytes + 15) & ~uint64_t{7};
}

inline bool is_small(uint64_t size) { return size < MIN_LARGE_SIZE; }
inline unsigned small_index(uint64_t size) { return static_cast<unsigned>(size >> 3); }
inline mchunkptr smallbin_at(mstate m, unsigned i) {
    return reinterpret_cast<mchunkptr>(&m->smallbins[i * 2]);
}
inline tchunkptr *treebin_at(mstate m, unsigned i) { return &m->treebins[i]; }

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

// A process killed at a random moment most likely stops inside a page
// fault: its first store into memory that it has not written before.  An
// operation about to write into such memory touches it first (the bytes at
// both ends of [at, at + len), len at most a page, each or-ed with zero),
// so that the faults come before the operation changes anything and a kill
// finds the heap's records between two plain stores at worst.  The touch is
// one read-modify-write instruction: its first access is a write, so a
// fresh page faults once, mapped writable, and never first for reading; a
// byte that another thread writes meanwhile keeps that thread's value.
inline void touch_for_write(void *at, std::size_t len) {
    auto *b = static_cast<char *>(at);
    std::atomic_ref<char>(b[0]).fetch_or(0, std::memory_order_relaxed);
    std::atomic_ref<char>(b[len - 1]).fetch_or(0, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}
// Whether [a, a + len) begins on another page than b.
inline bool other_page(const void *a, std::size_t len, const void *b) {
    const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return ((x ^ y) | ((x + len - 1) ^ y)) >= HEAP_PAGE;
}

void init_top(mstate m, char *p, uint64_t size);

// Creates an empty heap over [base, base + capacity); null when the
// capacity is outside [985, 2^64 - 5081].
mstate create_mspace_with_base(void *base, uint64_t capacity, int locked);

}  // namespace mavrek::heap
