// Header accessors.  None of them logs, locks or validates beyond the null
// checks named in their comments.
#include "region/lock.h"
#include "mavrek.h"
#include "region/region.h"

using mavrek::region::header_page;

extern "C" {

MAVREK_API uint32_t mavrek_get_version(mavrek_handle_s *handle) { return handle->header->version; }

MAVREK_API uint32_t mavrek_get_db_max_version(void) { return mavrek::region::db_version; }

MAVREK_API void *mavrek_get_base_address(mavrek_handle_s *handle) { return handle->header->base; }

MAVREK_API int mavrek_get_base_pointer_offset(void) {
    return static_cast<int>(offsetof(mavrek_header_s, base));
}

MAVREK_API mavrek_header_s *get_fstate(mavrek_handle_s *handle) { return handle->header; }

// Does nothing on a handle without header.
MAVREK_API void set_base_handle(mavrek_handle_s *handle, void *value) {
    const mavrek::region::serialised serial(handle);
    if (handle->header != nullptr) handle->header->base_handle = value;
}

// Null on a handle without header.
MAVREK_API void *get_base_handle(mavrek_handle_s *handle) {
    const mavrek::region::serialised serial(handle);
    return handle->header != nullptr ? handle->header->base_handle : nullptr;
}

// Uses this process's heap_len: a part of the region that another process
// added and that this one has not mapped yet counts as outside.
MAVREK_API int mavrek_in_range(mavrek_handle_s *handle, const void *address) {
    const auto base = reinterpret_cast<uintptr_t>(handle->header);
    const auto a = reinterpret_cast<uintptr_t>(address);
    return base < a && a < base + handle->state->heap_len + header_page ? 1 : 0;
}

MAVREK_API void mavrek_get_range(mavrek_handle_s *handle, void ***base_ref, void ***end_ref) {
    *base_ref = &handle->header->base;
    *end_ref = &handle->header->end;
}

MAVREK_API micro_vista_log_s *mavrek_get_micro_vista(mavrek_handle_s *handle) {
    return handle->micro_vista;
}

MAVREK_API void mavrek_set_micro_vista(mavrek_handle_s *handle, micro_vista_log_s *log) {
    const mavrek::region::serialised serial(handle);
    handle->micro_vista = log;
}

// 0 on a handle without process state.
MAVREK_API int mavrek_is_snapshot_on(mavrek_handle_s *handle) {
    return handle->state != nullptr && handle->state->snapshot_on != 0 ? 1 : 0;
}

}  // extern "C"
