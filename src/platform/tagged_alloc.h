// Tagged allocator.
//
// Contract as the library relies on it:
// - tagged_calloc(tag, type_slot, type_name, module_slot, module_name,
//   count, size) returns count * size zero-filled bytes, or null (also when
//   count * size overflows).  The tag names the allocating call site; the
//   names and slots label the allocation and are not read by the library.
// - tagged_free(p) releases memory tagged_calloc returned; null is ignored.
// - callsite_tag_get() is the calling thread's current call-site tag, 0
//   when none is set; callsite_tag_set(tag) sets it until the next set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mavrek.h"

namespace mavrek::platform {

void *tagged_calloc(uint64_t tag, void **type_slot, const char *type_name, void **module_slot,
                    const char *module_name, std::size_t count, std::size_t size);
void tagged_free(void *p);

// Allocations handed out and not yet released (tests compare it before and
// after an operation to prove it released what it took).
std::size_t tagged_live_count();

}  // namespace mavrek::platform
