// file_malloc, file_realloc and file_free: the heap's calls with four bytes
// more for every block's trailer, and the tracker's hooks around them; the
// thread-safe handle's caches in front of them; mavrek_set_thread_safe.
#include <cerrno>
#include <cstring>

#include "db/db.h"
#include "diag/diag.h"
#include "diag/tracker.h"
#include "heap/heap.h"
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

// Without a tracker the add hook only marks the block untracked: done here,
// without the call, since it runs on every allocation.  `t` is the tracker
// the call checked at its start.
void add_block(mavrek_handle_s *handle, memory_tracker_s *t, void *block) {
    if (t != nullptr) {
        diag::block_added(handle, t, block, chunk_size_of(block));
        return;
    }
    const uint32_t trailer = TRAILER_UNTRACKED;
    std::memcpy(trailer_of(block, chunk_size_of(block)), &trailer, sizeof trailer);
}

// file_malloc and file_free without the caches (the handle's lock, when it
// has one, is the caller's), for a handle with a header and a block that
// is not null.
void *plain_file_malloc(mavrek_handle_s *handle, uint64_t length) {
    const heap_call call(handle);
    const diag::tracked_call tracked(handle);
    uint64_t n;
    if (!with_trailer(length, n)) return nullptr;
    void *block = internal_malloc(handle, heap_state(handle), n);
    if (block == nullptr) return nullptr;
    add_block(handle, tracked.tracker(), block);
    return block;
}

void plain_file_free(mavrek_handle_s *handle, void *block) {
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

MAVREK_API void *file_malloc(mavrek_handle_s *handle, uint64_t length) {
    if (handle == nullptr) [[unlikely]] {
        region::refuse_null("file_malloc", "handle");
        return nullptr;
    }
    if (handle->header == nullptr) return nullptr;
    if (heap::thread_sync *s = heap::heap_record(handle)->caches; s != nullptr) [[unlikely]] {
        return heap::cached_malloc(handle, s, length);
    }
    return db::plain_file_malloc(handle, length);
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
        region::refuse_null("file_free", "handle");
        return;
    }
    if (block == nullptr || handle->header == nullptr) return;
    if (heap::thread_sync *s = heap::heap_record(handle)->caches; s != nullptr) [[unlikely]] {
        heap::cached_free(handle, s, block);
        return;
    }
    db::plain_file_free(handle, block);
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
