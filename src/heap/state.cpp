// Process-wide parameters, the top chunk and heap creation.
#include "heap/state.h"

#include <cstring>

namespace mavrek::heap {

malloc_params mparams = {false, 0, 0, HEAP_MAGIC};

void init_mparams() {
    if (mparams.initialised) return;
    mparams.trim_threshold = 0x200000;
    mparams.granularity = 0x10000;
    mparams.initialised = true;
}

void init_top(mstate m, char *p, uint64_t size) {
    char *q = align_as_chunk(p);
    size -= static_cast<uint64_t>(q - p);
    // The fake chunk after the top records the reserved foot.  A heap over
    // a range of odd length puts it at an unaligned address.  Both words lie
    // in memory that no chunk owns yet, so they are written first.
    const uint64_t foot = TOP_FOOT_SIZE;
    std::memcpy(q + size + 8, &foot, sizeof foot);
    put_head(reinterpret_cast<mchunkptr>(q), size | PINUSE);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    m->top = reinterpret_cast<mchunkptr>(q);
    m->topsize = size;
    m->trim_check = mparams.trim_threshold;
}

mstate create_mspace_with_base(void *base, uint64_t capacity, int) {
    init_mparams();
    constexpr uint64_t min_capacity = STATE_CHUNK_SIZE + TOP_FOOT_SIZE;  // 984
    if (capacity <= min_capacity || capacity >= ~uint64_t{0} - (min_capacity + HEAP_PAGE) + 1) {
        return nullptr;
    }
    char *tbase = static_cast<char *>(base);
    char *msp = align_as_chunk(tbase);
    auto *m = reinterpret_cast<mstate>(chunk2mem(msp));
    std::memset(m, 0, STATE_CHUNK_SIZE);
    put_head(reinterpret_cast<mchunkptr>(msp), STATE_CHUNK_SIZE | INUSE_BITS);
    m->least_addr = tbase;
    m->seg.base = tbase;
    m->seg.size = capacity;
    m->footprint = capacity;
    m->max_footprint = capacity;
    m->magic = mparams.magic;
    m->mflags = USE_NONCONTIGUOUS;
    for (unsigned i = 0; i < NSMALLBINS; ++i) {
        mchunkptr bin = smallbin_at(m, i);
        bin->fd = bin;
        bin->bk = bin;
    }
    char *mn = msp + STATE_CHUNK_SIZE;
    init_top(m, mn, static_cast<uint64_t>((tbase + capacity) - mn) - TOP_FOOT_SIZE);
    m->seg.sflags = EXTERN_SEGMENT;
    return m;
}

}  // namespace mavrek::heap
