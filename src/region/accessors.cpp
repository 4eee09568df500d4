// Header accessors.  None of them locks or validates beyond the null
// checks named in their comments; a null handle (or header, where one is
// read) is refused with message 119 and errno EINVAL.
#include <cerrno>

#include "region/lock.h"
#include "mavrek.h"
#include "region/region.h"

using mavrek::region::header_page;

namespace mavrek::region {

void refuse_null(const char *call, const char *argument) {
    log(msg::main::null_argument, call, argument);
    errno = EINVAL;
}

}  // namespace mavrek::region

namespace {

// A handle that is null, or whose header is: message 119 naming `call`,
// errno EINVAL.
bool no_header(const mavrek_handle_s *handle, const char *call) {
    if (handle != nullptr && handle->header != nullptr) [[likely]] return false;
    mavrek::region::refuse_null(call, handle == nullptr ? "handle" : "the handle's header");
    return true;
}

bool no_handle(const mavrek_handle_s *handle, const char *call) {
    if (handle != nullptr) [[likely]] return false;
    mavrek::region::refuse_null(call, "handle");
    return true;
}

}  // namespace

extern "C" {

MAVREK_API uint32_t mavrek_get_version(mavrek_handle_s *handle) {
    if (no_header(handle, "mavrek_get_version")) return 0;
    return handle->header->version;
}

MAVREK_API uint32_t mavrek_get_db_max_version(void) { return mavrek::region::db_version; }

MAVREK_API void *mavrek_get_base_address(mavrek_handle_s *handle) {
    if (no_header(handle, "mavrek_get_base_address")) return nullptr;
    return handle->header->base;
}

MAVREK_API int mavrek_get_base_pointer_offset(void) {
    return static_cast<int>(offsetof(mavrek_header_s, base));
}

MAVREK_API mavrek_header_s *get_fstate(mavrek_handle_s *handle) {
    if (no_handle(handle, "get_fstate")) return nullptr;
    return handle->header;
}

// Does nothing on a handle without header.
MAVREK_API void set_base_handle(mavrek_handle_s *handle, void *value) {
    if (no_handle(handle, "set_base_handle")) return;
    const mavrek::region::serialised serial(handle);
    if (handle->header != nullptr) handle->header->base_handle = value;
}

// Null on a handle without header.
MAVREK_API void *get_base_handle(mavrek_handle_s *handle) {
    if (no_handle(handle, "get_base_handle")) return nullptr;
    const mavrek::region::serialised serial(handle);
    return handle->header != nullptr ? handle->header->base_handle : nullptr;
}

// Uses this process's heap_len: a part of the region that another process
// added and that this one has not mapped yet counts as outside.
MAVREK_API int mavrek_in_range(mavrek_handle_s *handle, const void *address) {
    if (no_header(handle, "mavrek_in_range") || handle->state == nullptr) return 0;
    const auto base = reinterpret_cast<uintptr_t>(handle->header);
    const auto a = reinterpret_cast<uintptr_t>(address);
    return base < a && a < base + handle->state->heap_len + header_page ? 1 : 0;
}

MAVREK_API void mavrek_get_range(mavrek_handle_s *handle, void ***base_ref, void ***end_ref) {
    if (base_ref == nullptr || end_ref == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("mavrek_get_range", base_ref == nullptr ? "base_ref" : "end_ref");
        return;
    }
    if (no_header(handle, "mavrek_get_range")) {
        *base_ref = nullptr;
        *end_ref = nullptr;
        return;
    }
    *base_ref = &handle->header->base;
    *end_ref = &handle->header->end;
}

MAVREK_API micro_vista_log_s *mavrek_get_micro_vista(mavrek_handle_s *handle) {
    if (no_handle(handle, "mavrek_get_micro_vista")) return nullptr;
    return handle->micro_vista;
}

MAVREK_API void mavrek_set_micro_vista(mavrek_handle_s *handle, micro_vista_log_s *log) {
    if (no_handle(handle, "mavrek_set_micro_vista")) return;
    const mavrek::region::serialised serial(handle);
    handle->micro_vista = log;
}

// 0 on a handle without process state.
MAVREK_API int mavrek_is_snapshot_on(mavrek_handle_s *handle) {
    if (no_handle(handle, "mavrek_is_snapshot_on")) return 0;
    return handle->state != nullptr && handle->state->snapshot_on != 0 ? 1 : 0;
}

}  // extern "C"
