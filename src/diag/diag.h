// Allocation diagnostics: what the other folders may use of them.
#pragma once

#include <cstdint>

#include "mavrek.h"

namespace mavrek::diag {

// The hooks of the heap's public calls, with the tracker the call checked
// at its start (null when none is attached).  A block of `chunk_size`
// bytes of chunk that the heap has just produced: counted (when the tracker
// counts) and its trailer written.
void block_added(mavrek_handle_s *handle, memory_tracker_s *t, void *block, uint64_t chunk_size);

// A block about to be released, whose chunk size and trailer were read once
// the block was known to be the heap's: uncounted.
void block_removed(memory_tracker_s *t, void *block, uint64_t chunk_size, uint32_t trailer);

// file_realloc's one hook, once the heap resized `old_block` (null for a
// new block) of `old_size` bytes of chunk whose trailer held `old_trailer`
// into `block`: in place, the trailer moves to the chunk's new end and the
// entry counts the new size; moved, the old block is uncounted and the new
// one counted (or marked untracked).  `t` is the tracker the call checked
// at its start, or null.
void block_resized(mavrek_handle_s *handle, memory_tracker_s *t, void *old_block, uint64_t old_size,
                   uint32_t old_trailer, void *block);

}  // namespace mavrek::diag
