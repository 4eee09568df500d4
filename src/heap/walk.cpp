// The heap as a whole: the walk over in-use blocks, statistics,
// consolidation and the growth unit.
#include <cstring>

#include "heap/state.h"
#include "region/region.h"

namespace mavrek::heap {
namespace {

constexpr int M_GRANULARITY = -2;

// Visits the chunks of every segment, newest first, up to the segment's
// end, the top or a fencepost; `visit` returns false to end the walk.
template <class Visit>
void walk_chunks(mstate m, Visit visit) {
    if (m->top == nullptr) return;
    for (malloc_segment *s = &m->seg; s != nullptr; s = s->next) {
        auto *q = reinterpret_cast<mchunkptr>(align_as_chunk(s->base));
        while (reinterpret_cast<char *>(q) >= s->base &&
               reinterpret_cast<char *>(q) < s->base + s->size && q != m->top &&
               q->head != FENCEPOST_HEAD) {
            if (!visit(q)) return;
            q = chunk_plus_offset(q, chunksize(q));
        }
    }
}

}  // namespace

mavrek_mallinfo_s mspace_mallinfo(mstate m) {
    mavrek_mallinfo_s mi{};
    if (m->top == nullptr) return mi;
    uint64_t total = m->topsize + TOP_FOOT_SIZE;
    uint64_t free_bytes = total;
    uint64_t nfree = 1;
    walk_chunks(m, [&](mchunkptr q) {
        const uint64_t sz = chunksize(q);
        total += sz;
        if (!cinuse(q)) {
            free_bytes += sz;
            ++nfree;
        }
        return true;
    });
    auto low = [](uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
    mi.arena = low(total);
    mi.ordblks = low(nfree);
    mi.hblkhd = low(m->footprint - total);
    mi.usmblks = low(m->max_footprint);
    mi.uordblks = low(m->footprint - free_bytes);
    mi.fordblks = low(free_bytes);
    mi.keepcost = low(m->topsize);
    return mi;
}

int change_mparam(int param, int32_t value) {
    init_mparams();
    if (param != M_GRANULARITY) return 0;
    const auto wide = static_cast<uint64_t>(static_cast<int64_t>(value));
    if (static_cast<uint32_t>(value) < HEAP_PAGE || (wide & (wide - 1)) != 0) return 0;
    mparams.granularity = wide;
    return 1;
}

}  // namespace mavrek::heap

using namespace mavrek::heap;

extern "C" {

MAVREK_API void mspace_walk_with_callback(void *msp, mspace_walk_fn callback, void *arg) {
    walk_chunks(static_cast<mstate>(msp), [&](mchunkptr q) {
        if (!cinuse(q)) return true;
        return static_cast<int32_t>(callback(arg, chunk2mem(q), chunksize(q))) != 0;
    });
}

MAVREK_API void mavrek_stats(mavrek_handle_s *handle, mavrek_mallinfo_s *out) {
    if (out == nullptr || handle->header == nullptr) return;
    const mavrek_mallinfo_s mi = mspace_mallinfo(static_cast<mstate>(handle->header->mspace));
    std::memcpy(out, &mi, sizeof mi);
}

MAVREK_API void mavrek_consolidate(mavrek_handle_s *handle) {
    if (handle->header == nullptr) return;
    if (mspace_trim(handle, handle->header->mspace, 0) == 0) {
        mavrek::region::msg(63, mavrek::platform::error);
    }
}

MAVREK_API int mavrek_growth_pad(mavrek_handle_s *, int32_t value) {
    return change_mparam(-2, value);
}

MAVREK_API void mavrek_check_sanity(void) {}

}  // extern "C"
