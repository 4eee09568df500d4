// file_malloc, file_realloc and file_free: the heap's calls with four bytes
// more for every block's trailer, and the tracker's hooks around them.
#include <cerrno>
#include <cstring>

#include "diag/diag.h"
#include "diag/tracker.h"
#include "heap/heap.h"
#include "heap/threads.h"

namespace {

// Length plus the trailer, or false when that does not fit in 64 bits.
bool with_trailer(uint64_t length, uint64_t &out) {
    if (length > ~uint64_t{0} - mavrek::heap::TRAILER_SIZE) {
        errno = ENOMEM;
        return false;
    }
    out = length + mavrek::heap::TRAILER_SIZE;
    return true;
}

uint64_t chunk_size_of(void *block) { return mavrek::heap::chunksize(mavrek::heap::mem2chunk(block)); }

// Without a tracker the add hook only marks the block untracked: done here,
// without the call, since it runs on every allocation.  `t` is the tracker
// the call checked at its start.
void add_block(mavrek_handle_s *handle, memory_tracker_s *t, void *block) {
    if (t != nullptr) {
        mavrek::diag::block_added(handle, t, block, chunk_size_of(block));
        return;
    }
    const uint32_t trailer = TRAILER_UNTRACKED;
    std::memcpy(mavrek::heap::trailer_of(block, chunk_size_of(block)), &trailer, sizeof trailer);
}

}  // namespace

namespace mavrek::heap {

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

}  // namespace mavrek::heap

extern "C" {

MAVREK_API void *file_malloc(mavrek_handle_s *handle, uint64_t length) {
    if (handle->header == nullptr) return nullptr;
    if (mavrek::heap::thread_sync *s = mavrek::region::state_of(handle)->sync; s != nullptr) [[unlikely]] {
        return mavrek::heap::cached_malloc(handle, s, length);
    }
    return mavrek::heap::plain_file_malloc(handle, length);
}

MAVREK_API void *file_realloc(mavrek_handle_s *handle, void *block, uint64_t length) {
    const mavrek::heap::serialised serial(handle);
    if (handle->header == nullptr) return nullptr;
    const mavrek::heap::heap_call call(handle);
    const mavrek::diag::tracked_call tracked(handle);
    uint64_t n;
    if (!with_trailer(length, n)) return nullptr;
    uint64_t old_size = 0;
    uint32_t old_trailer = 0;
    if (block != nullptr) {
        // Its trailer is read only once the block is known to be the heap's.
        old_size = mavrek::heap::owned_block_size(handle, block);
        std::memcpy(&old_trailer, mavrek::heap::trailer_of(block, old_size), sizeof old_trailer);
    }
    void *moved = mspace_realloc(handle, handle->header->mspace, block, n);
    if (moved == nullptr) return nullptr;
    mavrek::diag::block_resized(handle, tracked.tracker(), block, old_size, old_trailer, moved);
    return moved;
}

MAVREK_API void file_free(mavrek_handle_s *handle, void *block) {
    if (block == nullptr || handle->header == nullptr) return;
    if (mavrek::heap::thread_sync *s = mavrek::region::state_of(handle)->sync; s != nullptr) [[unlikely]] {
        mavrek::heap::cached_free(handle, s, block);
        return;
    }
    mavrek::heap::plain_file_free(handle, block);
}

}  // extern "C"
