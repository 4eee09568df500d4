// The micro undo log.  Every entry is complete before the count covers it,
// so a crash at any point leaves a log that recovery can apply.
#include <cstdlib>
#include <cstring>

#include "region/lock.h"
#include "mavrek.h"
#include "platform/sys.h"
#include "platform/trace.h"
#include "region/region.h"
#include "undo/undo.h"

namespace {

namespace msg = mavrek::msg;
using mavrek::fatal;

// Recovery writes through every logged address: each must be a word of a
// database, the one being changed (at logging) or one this process has
// open (at recovery, which is given the record alone).
bool in_database(const mavrek_handle_s *h, const uint64_t *address) {
    const auto base = reinterpret_cast<uintptr_t>(h->header);
    const auto a = reinterpret_cast<uintptr_t>(address);
    const uint64_t len = h->state->heap_len + mavrek::region::header_page;
    return a >= base && a - base <= len - sizeof(uint64_t);
}

}  // namespace

namespace mavrek::undo {

std::size_t check_log(const mavrek_handle_s *h, const micro_vista_log_s *log,
                      bool (*report)(void *arg, const void *address, const char *text), void *arg) {
    std::size_t n = 0;
    auto found = [&](const void *at, const char *what) {
        ++n;
        return report == nullptr || report(arg, at, what);
    };
    if (log->magic != MICRO_VISTA_MAGIC) {
        found(&log->magic, "undo log not initialised (no magic)");
        return n;
    }
    if (log->count < 0 || log->count > MICRO_VISTA_ENTRIES) {
        found(&log->count, "undo log count outside 0..64");
        return n;
    }
    for (int32_t i = 0; i < log->count; ++i) {
        if (!in_database(h, log->entry[i].address) &&
            !found(&log->entry[i], "undo log entry outside the database")) {
            break;
        }
    }
    return n;
}

}  // namespace mavrek::undo

extern "C" {

MAVREK_API micro_vista_log_s *micro_vista_init(mavrek_handle_s *handle) {
    if (handle == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("micro_vista_init", "handle");
        return nullptr;
    }
    const mavrek::region::serialised serial(handle);
    micro_vista_log_s *log = handle->micro_vista;
    if (log == nullptr) fatal(msg::undo::init_failed);
    log->count = 0;
    log->magic = MICRO_VISTA_MAGIC;
    return log;
}

MAVREK_API void micro_vista_begin_transaction(mavrek_handle_s *) {}

MAVREK_API void micro_vista_log_store(mavrek_handle_s *handle, uint64_t *address) {
    if (handle == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("micro_vista_log_store", "handle");
        return;
    }
    const mavrek::region::serialised serial(handle);
    if (handle->micro_vista == nullptr) return;
    micro_vista_log_s *log = handle->micro_vista;
    if (log->count == MICRO_VISTA_ENTRIES) fatal(msg::undo::log_full, int32_t{MICRO_VISTA_ENTRIES});
    // Any other count outside 0..63 is a damaged record: an entry there
    // would lie beyond it.
    if (log->count < 0 || log->count > MICRO_VISTA_ENTRIES) fatal(msg::undo::invalid_log);
    if (handle->header == nullptr || !in_database(handle, address)) fatal(msg::undo::address_outside, static_cast<void *>(address));
    micro_vista_entry_s &e = log->entry[log->count];
    e.address = address;
    std::memcpy(&e.value, address, sizeof e.value);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);  // the entry before the count
    log->count = log->count + 1;
}

MAVREK_API void micro_vista_end_transaction(mavrek_handle_s *handle) {
    if (handle == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("micro_vista_end_transaction", "handle");
        return;
    }
    const mavrek::region::serialised serial(handle);
    if (handle->micro_vista == nullptr) return;
    handle->micro_vista->count = 0;
}

MAVREK_API void micro_vista_check_log(micro_vista_log_s *log) {
    if (log == nullptr) return;
    if (log->magic != MICRO_VISTA_MAGIC) fatal(msg::undo::invalid_log);
    if (log->count == 0) return;
    // A damaged count must not make recovery read or write beyond the record.
    if (log->count > MICRO_VISTA_ENTRIES) fatal(msg::undo::invalid_log);
    // Every entry is checked before any is written back.
    for (int32_t i = log->count - 1; i >= 0; --i) {
        const uint64_t *a = log->entry[i].address;
        if (mavrek::region::handle_holding(a, sizeof *a) == nullptr) fatal(msg::undo::entry_outside, i, static_cast<const void *>(a));
    }
    mavrek::log(msg::undo::applying, log->count);
    for (int32_t i = log->count - 1; i >= 0; --i) {
        const micro_vista_entry_s &e = log->entry[i];
        mavrek::log(msg::undo::reverting, e.address, e.value);
        std::memcpy(e.address, &e.value, sizeof e.value);  // a logged address need not be aligned
    }
    log->count = 0;
}

MAVREK_API int micro_vista_is_transaction_pending(micro_vista_log_s *log) {
    return log != nullptr && log->count > 0 ? 1 : 0;
}

}  // extern "C"
