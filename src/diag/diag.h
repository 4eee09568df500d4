// Allocation diagnostics: what the other folders may use of them.
#pragma once

#include <cstdint>

#include "mavrek.h"

namespace mavrek::diag {

// Where a block's trailer sits: the last four bytes of its usable space.
inline uint32_t *trailer_of(void *block, uint64_t chunk_size) {
    return reinterpret_cast<uint32_t *>(static_cast<char *>(block) + chunk_size - 12);
}

// The add hook for a block of `chunk_size` bytes that the heap has just
// produced: counts it and writes its trailer.
void add_block_accounting(mavrek_handle_s *handle, void *block, uint64_t chunk_size);

// The remove hook's accounting for a block whose chunk size and trailer were
// taken earlier (the block itself may already be released).
void remove_block_accounting(mavrek_handle_s *handle, void *block, uint64_t chunk_size,
                             uint32_t trailer);

// A block resized in place from old_size to new_size bytes of chunk: the
// entry its trailer names keeps a true byte total.
void resize_block_accounting(mavrek_handle_s *handle, uint32_t trailer, uint64_t old_size, uint64_t new_size);

}  // namespace mavrek::diag
