// The heap as a whole: the walk over in-use blocks, statistics,
// consolidation and the growth unit.  The walk and the statistics only
// read: damage ends the call with an error result and a message, never the
// process.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "heap/heap.h"
#include "heap/threads.h"
#include "platform/trace.h"
#include "region/region.h"

namespace mavrek::heap {
namespace {

// The one parameter number change_mparam accepts. mavrek_growth_pad passes it as a literal -2, so
// the two must change together.
constexpr int M_GRANULARITY = -2;

}  // namespace

// Turns damage into the -1 result shared by the walk and the statistics. errno is set after the
// log call, so that logging cannot overwrite it.
int refuse_read(const char *call, const damage &d) {
    log(msg::main::heap_damage_read, call, d.what, d.where);
    errno = EINVAL;
    return -1;
}

namespace {
// Blocks in a thread's cache still pass cinuse, so only this list tells them from blocks the
// caller holds. The list must be sorted by address for the binary search; the size test spares
// larger chunks the search.
bool skipped(const std::vector<uintptr_t> *skip, const malloc_chunk *chunk) {
    return skip != nullptr && !skip->empty() && chunksize(chunk) <= CACHED_CHUNK_MAX &&
           std::binary_search(skip->begin(), skip->end(), reinterpret_cast<uintptr_t>(chunk));
}
}  // namespace

int mspace_mallinfo(const heap_ref &h, mavrek_mallinfo_s &mi, const std::vector<uintptr_t> *skip) {
    mi = {};
    mstate m = h.m;
    if (m->top == nullptr) return 0;
    // The top chunk and its foot are counted here as free, which is why nfree starts at 1; the
    // walk adds the other chunks.
    uint64_t total = m->topsize + TOP_FOOT_SIZE;
    uint64_t free_bytes = total;
    uint64_t nfree = 1;
    if (damage d = walk_chunks(h, [&](mchunkptr q) {
            const uint64_t sz = chunksize(q);
            total += sz;
            if (!cinuse(q) || skipped(skip, q)) {
                free_bytes += sz;
                ++nfree;
            }
            return true;
        })) {
        return refuse_read("statistics", d);
    }
    // Keeps the low 32 bits for the int32_t fields, so large heaps wrap: 5 GiB reads as 1 GiB, and
    // 3 GiB as a negative number.
    auto low = [](uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
    mi.arena = low(total);
    mi.ordblks = low(nfree);
    mi.hblkhd = low(m->footprint - total);
    mi.usmblks = low(m->max_footprint);
    // Whatever is not free counts as used, including footprint outside the walked chunks. With
    // 4096 bytes of top and foot, chunks of 64 in use, 48 free and 32 cached, and a footprint of
    // 8192: total is 4240, free_bytes 4176, hblkhd 3952 and uordblks 4016.
    mi.uordblks = low(m->footprint - free_bytes);
    mi.fordblks = low(free_bytes);
    mi.keepcost = low(m->topsize);
    return 0;
}

int walk_blocks(const heap_ref &h, mspace_walk_fn callback, void *arg, const std::vector<uintptr_t> *skip) {
    if (damage d = walk_chunks(h, [&](mchunkptr q) {
            if (!cinuse(q) || skipped(skip, q)) return true;
            // A callback result of zero ends the walk early, and walk_blocks still returns 0 for
            // it; -1 is kept for damage.
            return static_cast<int32_t>(callback(arg, chunk2mem(q), chunksize(q))) != 0;
        })) {
        return refuse_read("heap walk", d);
    }
    return 0;
}

int change_mparam(int param, int32_t value) {
    init_mparams();
    if (param != M_GRANULARITY) return 0;
    // Sign extension makes the power-of-two test refuse negative values: INT32_MIN is a single bit
    // in 32 bits, but widens to 0xFFFFFFFF80000000, which has many.
    const auto wide = static_cast<uint64_t>(static_cast<int64_t>(value));
    if (static_cast<uint32_t>(value) < HEAP_PAGE || (wide & (wide - 1)) != 0) return 0;
    mparams.granularity = wide;
    return 1;
}

}  // namespace mavrek::heap

using namespace mavrek::heap;

extern "C" {

MAVREK_API int mspace_walk_with_callback(void *msp, mspace_walk_fn callback, void *arg) {
    if (msp == nullptr || callback == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("mspace_walk_with_callback", msp == nullptr ? "msp" : "callback");
        return -1;
    }
    const mavrek_handle_s *owner = mavrek::region::handle_holding(msp, sizeof(malloc_state));
    // Held until the function returns, so the callback runs inside it, and the list of cached
    // chunks is taken under the same hold as the walk.
    const mavrek::region::serialised serial(owner);
    heap_ref h{};
    if (owner == nullptr || !try_heap_of(owner, msp, h)) {
        return refuse_read("heap walk", {"heap state in no open database", msp});
    }
    if (!mavrek::region::files_cover_mapping(owner, "heap walk")) return -1;
    if (thread_sync *s = sync_of(owner); s != nullptr) {
        const std::vector<uintptr_t> cached = cached_chunks(s);
        return walk_blocks(h, callback, arg, &cached);
    }
    return walk_blocks(h, callback, arg);
}

MAVREK_API int mavrek_stats(mavrek_handle_s *handle, mavrek_mallinfo_s *out) {
    if (handle == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("mavrek_stats", "handle");
        if (out != nullptr) std::memset(out, 0, sizeof *out);
        return -1;
    }
    const mavrek::region::serialised serial(handle);
    if (out == nullptr || handle->header == nullptr) return 0;
    mavrek_mallinfo_s mi{};
    if (!mavrek::region::files_cover_mapping(handle, "statistics")) {
        std::memcpy(out, &mi, sizeof mi);
        return -1;
    }
    heap_ref h{};
    std::vector<uintptr_t> cached;
    // Without thread state the list stays empty, and skipped then passes over nothing.
    if (thread_sync *s = sync_of(handle); s != nullptr) cached = cached_chunks(s);
    const int rc = try_heap_of(handle, handle->header->mspace, h)
                       ? mspace_mallinfo(h, mi, &cached)
                       : refuse_read("statistics", {"heap state outside the heap area", handle->header->mspace});
    std::memcpy(out, &mi, sizeof mi);  // all zeros when the heap is damaged
    return rc;
}

MAVREK_API void mavrek_consolidate(mavrek_handle_s *handle) {
    if (handle == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("mavrek_consolidate", "handle");
        return;
    }
    const mavrek::region::serialised serial(handle);
    if (handle->header == nullptr) return;
    // Cached chunks may lie in what a trim gives back: returned to the heap,
    // they may trim it already.
    bool trimmed = false;
    if (thread_sync *s = sync_of(handle); s != nullptr) {
        // Covers only the return of the cached blocks; its scope closes before mspace_trim is
        // called.
        const heap_call call(handle);
        const void *end = handle->header->end;
        return_cached(handle, s);
        trimmed = handle->header->end != end;
    }
    // mspace_trim stands left of the && so that it runs even when returning the caches already
    // moved the end. Its 0 is logged as a failure only if neither step gave anything back.
    if (mspace_trim(handle, handle->header->mspace, 0) == 0 && !trimmed) {
        mavrek::log(mavrek::msg::main::trim_failed);
    }
}

// The handle is ignored: the granularity lives in mparams, not in a database. Returns 1 when the
// value is taken, and 0 when it is below HEAP_PAGE or not a power of two.
MAVREK_API int mavrek_growth_pad(mavrek_handle_s *, int32_t value) {
    return change_mparam(-2, value);
}

MAVREK_API void mavrek_check_sanity(void) {}

}  // extern "C"
