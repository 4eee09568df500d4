// file_malloc, file_realloc and file_free: the heap's calls with four bytes
// more for every block's trailer, and the tracker's hooks around them; the
// thread-safe handle's caches in front of them; mavrek_set_thread_safe.
#include <cerrno>
#include <cstring>

#include "db/db.h"
#include "diag/diag.h"
#include "diag/tracker.h"
#include "heap/heap.h"
#include "heap/hot.h"
#include "heap/threads.h"
#include "region/lock.h"

namespace mavrek::db {
namespace {

using namespace mavrek::heap;

// Length plus the trailer, or false when that does not fit in 64 bits.
bool with_trailer(uint64_t length, uint64_t &out) {
    if (length > ~uint64_t{0} - TRAILER_SIZE) {
        errno = ENOMEM;
        return false;
    }
    out = length + TRAILER_SIZE;
    return true;
}

uint64_t chunk_size_of(void *block) { return chunksize(mem2chunk(block)); }

// The trailer of a block given out while no tracker is attached.
inline void mark_untracked(void *block, uint64_t chunk_size) {
    const uint32_t trailer = TRAILER_UNTRACKED;
    std::memcpy(trailer_of(block, chunk_size), &trailer, sizeof trailer);
}

// Without a tracker the add hook only marks the block untracked: done here,
// without the call, since it runs on every allocation.  `t` is the tracker
// the call checked at its start.
void add_block(mavrek_handle_s *handle, memory_tracker_s *t, void *block) {
    if (t != nullptr) {
        diag::block_added(handle, t, block, chunk_size_of(block));
        return;
    }
    mark_untracked(block, chunk_size_of(block));
}

// file_malloc and file_free without the caches (the handle's lock, when it
// has one, is the caller's), for a handle with a header and a block that
// is not null: with a tracker, inside another call, and the locked paths.
[[gnu::noinline]] void *plain_file_malloc(mavrek_handle_s *handle, uint64_t length) {
    const heap_call call(handle);
    const diag::tracked_call tracked(handle);
    uint64_t n;
    if (!with_trailer(length, n)) return nullptr;
    void *block = internal_malloc(handle, heap_state(handle), n);
    if (block == nullptr) return nullptr;
    add_block(handle, tracked.tracker(), block);
    return block;
}

[[gnu::noinline]] void plain_file_free(mavrek_handle_s *handle, void *block) {
    const heap_call call(handle);
    const diag::tracked_call tracked(handle);
    if (memory_tracker_s *t = tracked.tracker(); t != nullptr) {
        // The trailer is read at the end the block's head gives: only once
        // the block is known to be one of the heap's.
        const uint64_t size = owned_block_size(handle, block);
        diag::block_removed(t, block, size, *trailer_of(block, size));
    }
    internal_free(handle, heap_state(handle), block);
}

// The default handle's paths past the heap's common cases, inside the call
// that file_malloc and file_free marked CALL_BUSY: they end the call.
[[gnu::noinline]] void *malloc_searching(mavrek_handle_s *handle, uint64_t length) {
    uint64_t n;
    void *block = with_trailer(length, n) ? internal_malloc(handle, heap_state(handle), n) : nullptr;
    if (block != nullptr) mark_untracked(block, chunk_size_of(block));
    end_call(handle->header);
    return block;
}

// The first chunk of small bin `bin`, which malloc_common chose.
[[gnu::noinline]] void *malloc_from_bin(mavrek_handle_s *handle, unsigned bin) {
    bool known;
    const heap_in_state h = known_heap_of(handle, handle->header->mspace, known);
    void *block = take_small_bin(h, bin);
    mark_untracked(block, uint64_t{bin} << 3);
    set_call_mark(handle->header, 0);
    return block;
}

// The dv's front for a chunk of nb bytes, which malloc_common chose; a dv
// over holes leaves the request to the general path.
[[gnu::noinline]] void *malloc_from_dv(mavrek_handle_s *handle, uint64_t nb, uint64_t length) {
    bool known;
    const heap_in_state h = known_heap_of(handle, handle->header->mspace, known);
    const given_block b = take_dv_front(h, nb);
    if (b.mem == nullptr) return malloc_searching(handle, length);
    mark_untracked(b.mem, b.size);
    set_call_mark(handle->header, 0);
    return b.mem;
}

// The chunk p of `size` bytes in the newest segment passed the owner check
// (and caches hold no block).
// A null handle: refused (message 119) in a call of its own, which the
// public calls reach by a jump, so that their common path needs no frame.
[[gnu::cold, gnu::noinline]] void *refuse_null_handle(const char *call) {
    region::refuse_null(call, "handle");
    return nullptr;
}

// The state m is the one file_free found sound for this mapping.
[[gnu::noinline]] void release_rest(mavrek_handle_s *handle, mstate m, mchunkptr p, uint64_t size) {
    heap_ref h{m, 0, 0, 0};
    refresh(h, handle);
    mchunkptr next = chunk_plus_offset(p, size);
    // The owner check of the common path tested only that the newest
    // segment does not start above p.
    auto seg_base = reinterpret_cast<uintptr_t>(h.m->seg.base);
    if (seg_base < h.lo) [[unlikely]] seg_base = older_segment_of(handle, h, chunk2mem(p), size, release_texts);
    release_owned(handle, h, {p, p->head, size, next, next->head, seg_base});
    end_call(handle->header);
}

// The locked paths of a thread-safe handle, for what its caches decline.
void *locked_malloc(mavrek_handle_s *handle, thread_sync *s, uint64_t length) {
    const region::serialised g(s->lock);
    return plain_file_malloc(handle, length);
}

void locked_free(mavrek_handle_s *handle, thread_sync *s, void *block) {
    const region::serialised g(s->lock);
    plain_file_free(handle, block);
    refresh_older_segments(handle, s);
}


}  // namespace

void drop_thread_safety(mavrek_handle_s *h) {
    // Other processes may share the heap: the caches' blocks go back and
    // the open is counted out under the key mutex, unless this thread holds
    // it already.  It is taken first, as the calls under it take the rest.
    const file_process_state_s *st = h->state;
    const bool lock_key = heap::caches_counted(h) && h->header != nullptr && (st->map_flags & MAVREK_MAP_SHARED) != 0 &&
                          st->fd >= 0 && region::key_mutex_set_up(h) && !region::key_mutex_mine(h);
    if (lock_key) mavrek_lock_key_mutex(h);
    heap::drop_caches(h);
    if (lock_key) mavrek_unlock_key_mutex(h);
    region::drop_lock(h);
}

}  // namespace mavrek::db

using namespace mavrek;

extern "C" {

// The default handle's calls without a tracker, on a call mark at rest (no
// call running, no cache anywhere that may hold blocks), run in one frame
// without a call of their own in their common cases: the mark set to
// CALL_BUSY and back to zero, the heap's bounds and state read once, the
// heap's common cases inline (heap/hot.h) with their checks, the untracked
// trailer written here.  What they do not serve goes on out of line before
// anything changed.
MAVREK_API void *file_malloc(mavrek_handle_s *handle, uint64_t length) {
    if (handle == nullptr) [[unlikely]] return db::refuse_null_handle("file_malloc");
    mavrek_header_s *hdr = handle->header;
    if (hdr == nullptr) return nullptr;
    if (heap::thread_sync *s = heap::heap_record(handle)->caches; s != nullptr) [[unlikely]] {
        return heap::cached_malloc(handle, s, length);
    }
    const uint32_t mark = heap::call_mark(hdr);
    bool known;
    const heap::heap_in_state h = heap::known_heap_of(handle, hdr->mspace, known);
    if (!known || (reinterpret_cast<uintptr_t>(handle->tracker) | mark) != 0) [[unlikely]] {
        return db::plain_file_malloc(handle, length);
    }
    heap::name_caller(handle);
    heap::set_call_mark(hdr, heap::CALL_BUSY);
    const heap::given_block b = heap::malloc_common(h, length, heap::TRAILER_SIZE);
    if (b.mem == nullptr) {
        if (b.bin == heap::FROM_DV) return db::malloc_from_dv(handle, b.size, length);
        if (b.bin != 0) return db::malloc_from_bin(handle, b.bin);
        return db::malloc_searching(handle, length);
    }
    db::mark_untracked(b.mem, b.size);
    heap::set_call_mark(hdr, 0);
    return b.mem;
}

MAVREK_API void *file_realloc(mavrek_handle_s *handle, void *block, uint64_t length) {
    if (handle == nullptr) [[unlikely]] {
        region::refuse_null("file_realloc", "handle");
        return nullptr;
    }
    const region::serialised serial(handle);
    if (handle->header == nullptr) return nullptr;
    const heap::heap_call call(handle);
    const diag::tracked_call tracked(handle);
    uint64_t n;
    if (!db::with_trailer(length, n)) return nullptr;
    uint64_t old_size = 0;
    uint32_t old_trailer = 0;
    if (block != nullptr) {
        // Its trailer is read only once the block is known to be the heap's.
        old_size = heap::owned_block_size(handle, block);
        std::memcpy(&old_trailer, heap::trailer_of(block, old_size), sizeof old_trailer);
    }
    void *moved = mspace_realloc(handle, handle->header->mspace, block, n);
    if (moved == nullptr) return nullptr;
    diag::block_resized(handle, tracked.tracker(), block, old_size, old_trailer, moved);
    return moved;
}

MAVREK_API void file_free(mavrek_handle_s *handle, void *block) {
    if (handle == nullptr) [[unlikely]] {
        db::refuse_null_handle("file_free");
        return;
    }
    if (block == nullptr) return;
    mavrek_header_s *hdr = handle->header;
    if (hdr == nullptr) return;
    if (heap::thread_sync *s = heap::heap_record(handle)->caches; s != nullptr) [[unlikely]] {
        heap::cached_free(handle, s, block);
        return;
    }
    const uint32_t mark = heap::call_mark(hdr);
    bool known;
    const heap::heap_in_state h = heap::known_heap_of(handle, hdr->mspace, known);
    // (While caches may hold blocks, a release clears a cache's mark: the
    // general path tests for one.)
    if (!known || (reinterpret_cast<uintptr_t>(handle->tracker) | mark) != 0) [[unlikely]] {
        db::plain_file_free(handle, block);
        return;
    }
    heap::name_caller(handle);
    heap::set_call_mark(hdr, heap::CALL_BUSY);
    const heap::owned_chunk o = heap::owner_check<false>(handle, h, block, heap::release_texts);
    if (o.p == nullptr) [[unlikely]] {  // below the newest segment, or not the heap's
        heap::set_call_mark(handle->header, 0);
        db::plain_file_free(handle, block);
        return;
    }
    if (!heap::free_common(h, o)) return db::release_rest(handle, h.m, o.p, o.size);
    // The header read again: one register fewer over the release.
    heap::set_call_mark(handle->header, 0);
}

MAVREK_API int mavrek_set_thread_safe(mavrek_handle_s *handle, int on) {
    if (handle == nullptr) [[unlikely]] {
        region::refuse_null("mavrek_set_thread_safe", "handle");
        return EINVAL;
    }
    if (handle->header == nullptr || handle->state == nullptr) return EINVAL;
    region::handle_lock *l = region::lock_of(handle);
    if (on == 0) {
        if (l != nullptr && region::held_lock == l) return EBUSY;  // from inside a call
        db::drop_thread_safety(handle);
        return 0;
    }
    if (l != nullptr) return 0;
    // The lock's fork handlers are registered before the caches': a fork
    // takes the caches' locks first.
    heap::set_locked_paths(&db::locked_malloc, &db::locked_free);
    if (!region::make_thread_safe(handle)) return ENOMEM;
    if (!heap::make_caches(handle)) {
        region::drop_lock(handle);
        return ENOMEM;
    }
    return 0;
}

}  // extern "C"
