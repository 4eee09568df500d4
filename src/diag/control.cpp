// The caller's side of the tracker: attaching and sharing a record, the
// opcodes that start, stop, clear and select a call site, and the reports.
#include <atomic>

#include "diag/tracker.h"
#include "heap/threads.h"
#include "platform/trace.h"
#include "region/region.h"

namespace {

using namespace mavrek::diag;
namespace lvl = mavrek::platform;

constexpr const char *no_tracker = " no tracker";

void create_and_attach(mavrek_handle_s *handle, mavrek_header_s *header) {
    memory_tracker_s *t = memory_tracker_create(handle, header);
    std::atomic_ref<memory_tracker_s *>(handle->tracker).store(t, std::memory_order_relaxed);
    if (t != nullptr) prepare_callsite_table(handle, t);
}

void start_counting(memory_tracker_s *t) {
    t->flags = static_cast<uint8_t>((t->flags & ~MT_WARMUP) | MT_TRACKING);
}

}  // namespace

extern "C" {

MAVREK_API void mavrek_memory_tracker_int(mavrek_handle_s *handle, mavrek_header_s *header, int32_t opcode,
                                          uint64_t argument) {
    const mavrek::heap::serialised serial(handle);
    tracker_msg(7, lvl::notice, opcode);
    if (handle == nullptr || header == nullptr) {
        tracker_msg(8, lvl::error, opcode);
        return;
    }
    memory_tracker_s *t = checked_tracker(handle);
    switch (opcode) {
    case MT_OP_INIT:
        tracker_msg(9, lvl::notice);
        if (t == nullptr) create_and_attach(handle, header);
        break;
    case MT_OP_START:
        tracker_msg(10, lvl::notice);
        if (t == nullptr) {
            create_and_attach(handle, header);
            t = handle->tracker;
            if (t == nullptr) {
                tracker_msg(11, lvl::error);
                break;
            }
        }
        if ((t->flags & MT_TRACKING) == 0) {
            tracker_msg(12, lvl::notice);
            memory_tracker_clear(t);
        }
        start_counting(t);
        break;
    case MT_OP_STOP:
        tracker_msg(14, lvl::notice);
        if (t == nullptr) {
            tracker_msg(15, lvl::error, int32_t{MT_OP_STOP});
            break;
        }
        t->flags = static_cast<uint8_t>(t->flags & ~(MT_WARMUP | MT_TRACKING));
        break;
    case MT_OP_CLEAR:
        if (t == nullptr) {
            tracker_msg(13, lvl::error, int32_t{MT_OP_CLEAR});
            break;
        }
        memory_tracker_clear(t);
        break;
    case MT_OP_BACKTRACE_ON:
        tracker_msg(16, lvl::notice, argument);
        if (t == nullptr) {
            tracker_msg(17, lvl::error, int32_t{MT_OP_BACKTRACE_ON}, argument);
            break;
        }
        t->flags = static_cast<uint8_t>((t->flags & ~MT_WARMUP) | MT_TRACKING | MT_BACKTRACE);
        t->backtrace_callsite = argument;
        break;
    case MT_OP_BACKTRACE_OFF:
        tracker_msg(18, lvl::notice, argument);
        if (t == nullptr) {
            tracker_msg(19, lvl::error, int32_t{MT_OP_BACKTRACE_OFF});
            break;
        }
        t->flags = static_cast<uint8_t>(t->flags & ~MT_BACKTRACE);
        t->backtrace_callsite = 0;
        break;
    default:
        break;
    }
}

MAVREK_API void mavrek_memory_tracker(mavrek_handle_s *handle, int32_t opcode, uint64_t argument) {
    const mavrek::heap::serialised serial(handle);
    if (handle->header == nullptr) return;
    mavrek_memory_tracker_int(handle, handle->header, opcode, argument);
}

MAVREK_API void memory_tracker_set_cs_tree_internal(mavrek_handle_s *handle, mavrek_header_s *header,
                                                    memory_tracker_s **slot) {
    const mavrek::heap::serialised serial(handle);
    if (*slot == nullptr) {
        *slot = memory_tracker_create(handle, header);
        tracker_msg(24, lvl::notice, *slot);
    } else if (const char *why = tracker_misfit(handle, *slot)) {
        // The slot usually lives in the file: a record it names that is not
        // inside this database is never attached.
        mavrek::region::msg(mavrek::region::msg_tracker_refused, lvl::error, static_cast<void *>(*slot), why);
        return;
    }
    std::atomic_ref<memory_tracker_s *>(handle->tracker).store(*slot, std::memory_order_relaxed);
    tracker_msg(25, lvl::debug, *slot);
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
    const mavrek::heap::serialised serial(handle);
    if (handle->header == nullptr) {
        mavrek::region::msg(61, lvl::error, no_tracker);
        return;
    }
    memory_tracker_set_cs_tree_internal(handle, handle->header, slot);
    mavrek::region::msg(60, lvl::debug, *slot);
}

MAVREK_API memory_tracker_s *memory_tracker_get_cs_tree_internal(mavrek_handle_s *handle) {
    const mavrek::heap::serialised serial(handle);
    if (handle != nullptr && handle->tracker != nullptr) {
        repair_tracker_if_cut_short(handle);  // its counts are read next
        return handle->tracker;
    }
    tracker_msg(26, lvl::notice);
    return nullptr;
}

MAVREK_API memory_tracker_s *mavrek_get_callsite_tree(mavrek_handle_s *handle) {
    const mavrek::heap::serialised serial(handle);
    if (handle->header == nullptr) {
        mavrek::region::msg(62, lvl::error, no_tracker);
        return nullptr;
    }
    return memory_tracker_get_cs_tree_internal(handle);
}

MAVREK_API uint32_t print_mspace_block(mavrek_handle_s *handle, int per_entry) {
    const mavrek::heap::serialised serial(handle);
    if (handle == nullptr || handle->tracker == nullptr) {
        tracker_msg(28, lvl::notice);
        return 0;
    }
    const memory_tracker_s *t = handle->tracker;
    if (const char *why = tracker_misfit(handle, t)) {
        mavrek::region::msg(mavrek::region::msg_tracker_refused, lvl::error, static_cast<const void *>(t), why);
        return 0;
    }
    repair_tracker_if_cut_short(handle);
    if ((t->flags & MT_TRACKING) == 0) {
        tracker_msg(30, lvl::notice, static_cast<int32_t>(t->entry_count), static_cast<int32_t>(t->flags));
        return 0;
    }
    const uint32_t n = entries_in_use(t);
    uint32_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const callsite_entry_s &e = t->entries[i];
        if (e.callsite == 0) continue;
        if (per_entry != 0) {
            if (e.allocs == 0) continue;
            tracker_msg(31, lvl::info, static_cast<int32_t>(i), e.allocs, e.bytes, e.callsite);
        }
        total += e.allocs;
    }
    tracker_msg(32, lvl::info, static_cast<int32_t>(n), total);
    return total;
}

MAVREK_API uint64_t mavrek_cs_index_to_callsite(mavrek_handle_s *handle, uint32_t index) {
    const mavrek::heap::serialised serial(handle);
    if (handle == nullptr || index >= TRACKER_MAX_ENTRIES || handle->tracker == nullptr) return 0;
    if (const char *why = tracker_misfit(handle, handle->tracker)) {
        mavrek::region::msg(mavrek::region::msg_tracker_refused, lvl::error,
                            static_cast<const void *>(handle->tracker), why);
        return 0;
    }
    return handle->tracker->entries[index].callsite;
}

}  // extern "C"
