// The caller's side of the tracker: attaching and sharing a record, the
// opcodes that start, stop, clear and select a call site, and the reports.
#include <atomic>

#include "diag/tracker.h"
#include "region/lock.h"
#include "platform/trace.h"
#include "region/region.h"

namespace {

using namespace mavrek::diag;
namespace msg = mavrek::msg;

constexpr const char *no_tracker = " no tracker";

// Leaves the result in handle->tracker and returns nothing, so a caller that needs the record
// reads the handle again, as START does. A failed creation stores null there and skips the table,
// which needs a record to be prepared for.
void create_and_attach(mavrek_handle_s *handle, mavrek_header_s *header) {
    memory_tracker_s *t = memory_tracker_create(handle, header);
    std::atomic_ref<memory_tracker_s *>(handle->tracker).store(t, std::memory_order_relaxed);
    if (t != nullptr) prepare_callsite_table(handle, t);
}

// Ends a warm-up and turns counting on in one write of the flags. MT_BACKTRACE is left as it was:
// MT_WARMUP with MT_BACKTRACE becomes MT_TRACKING with MT_BACKTRACE.
void start_counting(memory_tracker_s *t) {
    t->flags = static_cast<uint8_t>((t->flags & ~MT_WARMUP) | MT_TRACKING);
}

}  // namespace

extern "C" {

// Runs one opcode on the handle's tracker. The header serves only to create a record and to show
// that there is a region. INIT and START create a missing record, while the other opcodes log that
// there is none and change nothing. An unknown opcode is logged on entry and otherwise ignored.
MAVREK_API void mavrek_memory_tracker_int(mavrek_handle_s *handle, mavrek_header_s *header, int32_t opcode,
                                          uint64_t argument) {
    if (handle == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("mavrek_memory_tracker_int", "handle");
        return;
    }
    // mavrek_memory_tracker already holds this guard when it calls here, so the guard has to nest
    // within one thread.
    const mavrek::region::serialised serial(handle);
    mavrek::log(msg::tracker::opcode_received, opcode);
    if (header == nullptr) {
        mavrek::log(msg::tracker::no_state_for_opcode, opcode);
        return;
    }
    memory_tracker_s *t = checked_tracker(handle);
    switch (opcode) {
    case MT_OP_INIT:
        mavrek::log(msg::tracker::init);
        // A second INIT keeps the attached record together with its counts and flags.
        if (t == nullptr) create_and_attach(handle, header);
        break;
    case MT_OP_START:
        mavrek::log(msg::tracker::start);
        if (t == nullptr) {
            create_and_attach(handle, header);
            t = handle->tracker;
            if (t == nullptr) {
                mavrek::log(msg::tracker::no_memory);
                break;
            }
        }
        // Counts are cleared only on the way from not tracking to tracking. START twice in a row
        // keeps what was counted; START, STOP, START begins again from a cleared record. The clear
        // comes before the flag is set, so that counting starts on an emptied record.
        if ((t->flags & MT_TRACKING) == 0) {
            mavrek::log(msg::tracker::clearing_callsites);
            memory_tracker_clear(t);
        }
        start_counting(t);
        break;
    case MT_OP_STOP:
        mavrek::log(msg::tracker::stop);
        if (t == nullptr) {
            mavrek::log(msg::tracker::no_handle_for_stop, int32_t{MT_OP_STOP});
            break;
        }
        // The entries and the backtrace selection stay in the record. With MT_TRACKING gone,
        // print_mspace_block returns 0 however much was counted before.
        t->flags = static_cast<uint8_t>(t->flags & ~(MT_WARMUP | MT_TRACKING));
        break;
    case MT_OP_CLEAR:
        if (t == nullptr) {
            mavrek::log(msg::tracker::no_handle_for_clear, int32_t{MT_OP_CLEAR});
            break;
        }
        memory_tracker_clear(t);
        break;
    case MT_OP_BACKTRACE_ON:
        mavrek::log(msg::tracker::backtrace_on, argument);
        if (t == nullptr) {
            mavrek::log(msg::tracker::no_handle_for_backtrace_on, int32_t{MT_OP_BACKTRACE_ON}, argument);
            break;
        }
        // Selecting a call site also turns tracking on, but without START's clear: counts kept
        // from before a STOP are added to. There is one selection at a time, so a new argument
        // replaces the former one.
        t->flags = static_cast<uint8_t>((t->flags & ~MT_WARMUP) | MT_TRACKING | MT_BACKTRACE);
        t->backtrace_callsite = argument;
        break;
    case MT_OP_BACKTRACE_OFF:
        mavrek::log(msg::tracker::backtrace_off, argument);
        if (t == nullptr) {
            mavrek::log(msg::tracker::no_handle_for_backtrace_off, int32_t{MT_OP_BACKTRACE_OFF});
            break;
        }
        // Only the selection goes and tracking continues. The argument is merely logged: whichever
        // call site was selected is dropped.
        t->flags = static_cast<uint8_t>(t->flags & ~MT_BACKTRACE);
        t->backtrace_callsite = 0;
        break;
    default:
        break;
    }
}

// Supplies the handle's own header. Without one it returns before the opcode is logged.
MAVREK_API void mavrek_memory_tracker(mavrek_handle_s *handle, int32_t opcode, uint64_t argument) {
    if (handle == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("mavrek_memory_tracker", "handle");
        return;
    }
    const mavrek::region::serialised serial(handle);
    if (handle->header == nullptr) return;
    mavrek_memory_tracker_int(handle, handle->header, opcode, argument);
}

// The slot works both ways: an empty one receives a new record, a filled one names the record to
// attach. Handles that are passed the same slot therefore share one record, created by the first
// of them. When a record is refused, the handle keeps the tracker it had.
MAVREK_API void memory_tracker_set_cs_tree_internal(mavrek_handle_s *handle, mavrek_header_s *header,
                                                    memory_tracker_s **slot) {
    if (handle == nullptr || header == nullptr || slot == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("memory_tracker_set_cs_tree_internal",
                                    handle == nullptr ? "handle" : header == nullptr ? "header" : "slot");
        return;
    }
    const mavrek::region::serialised serial(handle);
    if (*slot == nullptr) {
        *slot = memory_tracker_create(handle, header);
        mavrek::log(msg::tracker::created, *slot);
    } else if (const char *why = tracker_misfit(handle, *slot)) {
        // The slot usually lives in the file: a record it names that is not
        // inside this database is never attached.
        mavrek::log(msg::main::tracker_refused, static_cast<void *>(*slot), why);
        return;
    }
    // Stored before the repair below, which is given only the handle and so has to find the record
    // there.
    std::atomic_ref<memory_tracker_s *>(handle->tracker).store(*slot, std::memory_order_relaxed);
    mavrek::log(msg::tracker::tracing_enabled, *slot);
    prepare_callsite_table(handle, *slot);
    // Attached after a crash that cut one of its hooks short.  Only where
    // no other process can be inside a hook now: a private mapping, or
    // under the key mutex.  Elsewhere the mark may be a live process's, and
    // the next hook or report (under the lock that serializes the
    // processes) mends it.
    const bool shared = (handle->state->map_flags & MAVREK_MAP_SHARED) != 0;
    if (!shared || mavrek::region::key_mutex_mine(handle)) repair_tracker_if_cut_short(handle);
}

MAVREK_API void mavrek_set_callsite_tree(mavrek_handle_s *handle, memory_tracker_s **slot) {
    if (handle == nullptr || slot == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("mavrek_set_callsite_tree", handle == nullptr ? "handle" : "slot");
        return;
    }
    const mavrek::region::serialised serial(handle);
    if (handle->header == nullptr) {
        mavrek::log(msg::main::callsite_tree_set_refused, no_tracker);
        return;
    }
    memory_tracker_set_cs_tree_internal(handle, handle->header, slot);
    mavrek::log(msg::main::callsite_tree_set, *slot);
}

// Hands out the live record, not a copy. The guard ends with the return, so later hooks can change
// the counts while the caller reads them.
MAVREK_API memory_tracker_s *memory_tracker_get_cs_tree_internal(mavrek_handle_s *handle) {
    const mavrek::region::serialised serial(handle);
    if (handle != nullptr && handle->tracker != nullptr) {
        repair_tracker_if_cut_short(handle);  // its counts are read next
        return handle->tracker;
    }
    mavrek::log(msg::tracker::not_ready_for_get);
    return nullptr;
}

MAVREK_API memory_tracker_s *mavrek_get_callsite_tree(mavrek_handle_s *handle) {
    if (handle == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("mavrek_get_callsite_tree", "handle");
        return nullptr;
    }
    const mavrek::region::serialised serial(handle);
    if (handle->header == nullptr) {
        mavrek::log(msg::main::callsite_tree_get_refused, no_tracker);
        return nullptr;
    }
    return memory_tracker_get_cs_tree_internal(handle);
}

// Returns the allocations summed over the entries that have a call site, in 32 bits, so a larger
// sum wraps. per_entry changes only what is logged: entries with 5, 0 and 2 allocations give 7
// either way, with two entry lines when it is set.
MAVREK_API uint32_t print_mspace_block(mavrek_handle_s *handle, int per_entry) {
    const mavrek::region::serialised serial(handle);
    if (handle == nullptr || handle->tracker == nullptr) {
        mavrek::log(msg::tracker::not_ready_for_print);
        return 0;
    }
    const memory_tracker_s *t = handle->tracker;
    // Tested before the repair and before the flags and entries are read, since both work on the
    // record itself.
    if (const char *why = tracker_misfit(handle, t)) {
        mavrek::log(msg::main::tracker_refused, static_cast<const void *>(t), why);
        return 0;
    }
    repair_tracker_if_cut_short(handle);
    // A return of 0 can thus mean that tracking is off, not that nothing was counted; the log line
    // then gives entry_count and the flags.
    if ((t->flags & MT_TRACKING) == 0) {
        mavrek::log(msg::tracker::captured, static_cast<int32_t>(t->entry_count), static_cast<int32_t>(t->flags));
        return 0;
    }
    const uint32_t n = entries_in_use(t);
    uint32_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const callsite_entry_s &e = t->entries[i];
        if (e.callsite == 0) continue;
        if (per_entry != 0) {
            if (e.allocs == 0) continue;
            mavrek::log(msg::tracker::entry_report, static_cast<int32_t>(i), e.allocs, e.bytes, e.callsite);
        }
        total += e.allocs;
    }
    // n is the number of entries scanned, including those skipped above, so it can exceed the
    // entry lines logged.
    mavrek::log(msg::tracker::total_report, static_cast<int32_t>(n), total);
    return total;
}

// Takes the index that print_mspace_block logs for an entry. The bound is the table's capacity,
// not the number in use, so an index past the used entries gives whatever that entry holds. 0
// stands for a refused call as well as for an entry without a call site.
MAVREK_API uint64_t mavrek_cs_index_to_callsite(mavrek_handle_s *handle, uint32_t index) {
    const mavrek::region::serialised serial(handle);
    if (handle == nullptr || index >= TRACKER_MAX_ENTRIES || handle->tracker == nullptr) return 0;
    if (const char *why = tracker_misfit(handle, handle->tracker)) {
        mavrek::log(msg::main::tracker_refused, static_cast<const void *>(handle->tracker), why);
        return 0;
    }
    return handle->tracker->entries[index].callsite;
}

}  // extern "C"
