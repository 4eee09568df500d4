// The heap's persisted records (state, segments, chunks), the process-wide
// parameters and the computations every heap file shares.
//
// The records stored in the database file, with their layout checks, and
// the computations on them that need nothing of this process are declared
// once, in the installed include/mavrek_inspect.h, which inspectors build
// against: a change of any offset or size there is a change of the file
// format.  What follows is the library's own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "mavrek_inspect.h"

namespace mavrek::heap {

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

// A value already on a unit boundary still gains a whole unit.
inline uint64_t granularity_align(uint64_t s) {
    return (s + mparams.granularity) & ~(mparams.granularity - 1);
}
inline uint64_t page_align(uint64_t s) { return (s + HEAP_PAGE) & ~(HEAP_PAGE - 1); }

inline mchunkptr smallbin_at(mstate m, unsigned i) {
    return reinterpret_cast<mchunkptr>(&m->smallbins[i * 2]);
}
inline tchunkptr *treebin_at(mstate m, unsigned i) { return &m->treebins[i]; }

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
