// The micro undo log.  Every entry is complete before the count covers it,
// so a crash at any point leaves a log that recovery can apply.
#include <cstdlib>

#include "mavrek.h"
#include "platform/trace.h"

namespace {

namespace lvl = mavrek::platform;

template <class... A>
void msg(int index, int level, A... args) {
    mavrek::platform::trace(mavrek::platform::unit::undo, index, level, args...);
}

[[noreturn]] void fatal(int index, auto... args) {
    msg(index, lvl::fatal, args...);
    std::abort();
}

}  // namespace

extern "C" {

MAVREK_API micro_vista_log_s *micro_vista_init(mavrek_handle_s *handle) {
    if (handle == nullptr) fatal(0);
    micro_vista_log_s *log = handle->micro_vista;
    if (log == nullptr) fatal(1);
    log->count = 0;
    log->magic = MICRO_VISTA_MAGIC;
    return log;
}

MAVREK_API void micro_vista_begin_transaction(mavrek_handle_s *) {}

MAVREK_API void micro_vista_log_store(mavrek_handle_s *handle, uint64_t *address) {
    if (handle == nullptr || handle->micro_vista == nullptr) return;
    micro_vista_log_s *log = handle->micro_vista;
    if (log->count == MICRO_VISTA_ENTRIES) fatal(2, int32_t{MICRO_VISTA_ENTRIES});
    // Any other count outside 0..63 is a damaged record: an entry there
    // would lie beyond it.
    if (log->count < 0 || log->count > MICRO_VISTA_ENTRIES) fatal(3);
    micro_vista_entry_s &e = log->entry[log->count];
    e.address = address;
    e.value = *address;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);  // the entry before the count
    log->count = log->count + 1;
}

MAVREK_API void micro_vista_end_transaction(mavrek_handle_s *handle) {
    if (handle == nullptr || handle->micro_vista == nullptr) return;
    handle->micro_vista->count = 0;
}

MAVREK_API void micro_vista_check_log(micro_vista_log_s *log) {
    if (log == nullptr) return;
    if (log->magic != MICRO_VISTA_MAGIC) fatal(3);
    if (log->count == 0) return;
    // A damaged count must not make recovery read or write beyond the record.
    if (log->count > MICRO_VISTA_ENTRIES) fatal(3);
    msg(4, lvl::debug, log->count);
    for (int32_t i = log->count - 1; i >= 0; --i) {
        const micro_vista_entry_s &e = log->entry[i];
        msg(5, lvl::debug, e.address, e.value);
        *e.address = e.value;
    }
    log->count = 0;
}

MAVREK_API int micro_vista_is_transaction_pending(micro_vista_log_s *log) {
    return log != nullptr && log->count > 0 ? 1 : 0;
}

}  // extern "C"
