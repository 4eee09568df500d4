// The exported checker: the header and heap (the heap checker), the
// tracker record with its area and tree, and the undo log, all read without
// trusting the file and without writing.
#include <cstring>

#include "diag/tracker.h"
#include "heap/heap.h"
#include "region/lock.h"
#include "platform/otree.h"
#include "region/region.h"
#include "undo/undo.h"

namespace mavrek::diag {
namespace {

struct reporter {
    mavrek_check_fn fn;
    void *arg;
    unsigned kind = 0;
    std::size_t count = 0;
    bool stopped = false;

    bool operator()(const void *address, const char *text) {
        if (stopped) return false;
        ++count;
        if (fn != nullptr && fn(arg, kind, address, text) == 0) stopped = true;
        return !stopped;
    }
};

bool heap_violation_to(void *arg, const heap::heap_violation &v) {
    return (*static_cast<reporter *>(arg))(v.address, v.what);
}
bool text_to(void *arg, const void *address, const char *text) {
    return (*static_cast<reporter *>(arg))(address, text);
}

// The header against what this process knows: where it mapped the region
// and how long the mapping is.
void check_header(const mavrek_handle_s *h, reporter &r) {
    const mavrek_header_s *hdr = h->header;
    const auto base = reinterpret_cast<const char *>(hdr);
    if (hdr->initialized != 1) r(&hdr->initialized, "creation never finished (initialized is not 1)");
    if (hdr->base != hdr) r(&hdr->base, "base is not where the region is mapped");
    if (hdr->data_start != base + heap::REGION_HEADER_PAGE) r(&hdr->data_start, "data_start is not base + 4096");
    if (hdr->end != base + heap::REGION_HEADER_PAGE + h->state->heap_len) {
        r(&hdr->end, "end is not the end of this process's mapping (another process may have grown it)");
    }
}

int entry_compare(const void *a, const void *b) {
    const uint64_t x = static_cast<const callsite_entry_s *>(a)->callsite;
    const uint64_t y = static_cast<const callsite_entry_s *>(b)->callsite;
    return x < y ? platform::otree_below : x == y ? platform::otree_equal : platform::otree_above;
}

struct tree_walk {
    const memory_tracker_s *t;
    reporter *r;
    uint32_t entries;
};

bool tree_node(void *arg, uint32_t offset) {
    auto &w = *static_cast<tree_walk *>(arg);
    const char *at = w.t->area + offset;
    if ((offset - TRACKER_HEADER_SIZE) % sizeof(callsite_entry_s) != 0) return (*w.r)(at, "tracker tree node is no entry");
    const uint32_t i = entry_index(offset);
    if (i >= w.entries) return (*w.r)(at, "tracker tree holds an entry beyond entry_count");
    if (reinterpret_cast<const callsite_entry_s *>(at)->callsite == 0) return (*w.r)(at, "tracker entry in the tree without a call site");
    return true;
}

// An in-use block of at least `len` usable bytes starts at p.
bool in_use_block(const void *p, uint64_t len) {
    const uint64_t head = heap::mem2chunk(p)->head;
    return (head & heap::CINUSE) != 0 && (head & ~heap::INUSE_BITS) >= len + heap::CHUNK_OVERHEAD;
}

void check_tracker(const mavrek_handle_s *h, const memory_tracker_s *t, reporter &r) {
    if (const char *why = tracker_misfit(h, t)) {
        r(t, why);
        return;
    }
    if (!in_use_block(t, sizeof *t) && !r(t, "tracker record is not an in-use block")) return;
    if (!in_use_block(t->area, TRACKER_AREA_SIZE) && !r(t->area, "tracker area is not an in-use block")) return;
    if ((t->flags & ~(MT_CREATED | MT_WARMUP | MT_TRACKING | MT_BACKTRACE)) != 0 && !r(t, "unknown tracker flags")) return;
    if (t->entry_count > TRACKER_MAX_ENTRIES) {
        r(t, "entry_count above the entries the area holds");
        return;
    }
    const auto *hdr = reinterpret_cast<const platform::otree_header_s *>(t->area);
    if (hdr->count != t->entry_count && !r(t->area, "tracker tree's count differs from entry_count")) return;
    // Every accepted place leaves room for a whole entry (the comparison
    // reads its call site, 24 bytes past its links) inside the area.
    tree_walk w{t, &r, t->entry_count};
    uint32_t where = 0;
    const uint32_t room = TRACKER_AREA_SIZE - (sizeof(callsite_entry_s) - sizeof(platform::otree_links_s));
    if (const char *why = platform::otree_verify(t->area, room, entry_compare, tree_node, &w, &where)) {
        r(t->area + where, why);
    }
}

}  // namespace
}  // namespace mavrek::diag

using namespace mavrek;

extern "C" MAVREK_API size_t mavrek_check(mavrek_handle_s *handle, unsigned what, mavrek_check_fn report,
                                          void *arg) {
    if (handle == nullptr || handle->header == nullptr || handle->state == nullptr) [[unlikely]] {
        // Nothing checked is not sound: one violation, the handle.
        region::refuse_null("mavrek_check", handle == nullptr ? "handle" : "the handle's header or state");
        if (report != nullptr) report(arg, what & MAVREK_CHECK_ALL, handle, "no open database: the handle is null or not open");
        return 1;
    }
    const mavrek::region::serialised serial(handle);
    diag::reporter r{report, arg};
    // A file shorter than the mapping: reading the missing pages would end
    // the process, so nothing is read at all.
    if (const region::short_file f = (what & MAVREK_CHECK_ALL) != 0 ? region::find_short_file(handle) : region::short_file{};
        f.found) {
        r.kind = (what & MAVREK_CHECK_HEAP) != 0 ? MAVREK_CHECK_HEAP : (what & MAVREK_CHECK_TRACKER) != 0 ? MAVREK_CHECK_TRACKER : MAVREK_CHECK_UNDO;
        r(f.missing, f.overflow ? "overflow file ends before this process's mapping of it (truncated?); nothing checked"
                                : "database file ends before this process's mapping of it (truncated?); nothing checked");
        return r.count;
    }
    if ((what & MAVREK_CHECK_HEAP) != 0) {
        r.kind = MAVREK_CHECK_HEAP;
        diag::check_header(handle, r);
        if (!r.stopped) heap::check_heap_each(handle, diag::heap_violation_to, &r);
    }
    if ((what & MAVREK_CHECK_TRACKER) != 0 && handle->tracker != nullptr && !r.stopped) {
        r.kind = MAVREK_CHECK_TRACKER;
        diag::check_tracker(handle, handle->tracker, r);
    }
    if ((what & MAVREK_CHECK_UNDO) != 0 && handle->micro_vista != nullptr && !r.stopped) {
        r.kind = MAVREK_CHECK_UNDO;
        // The record is the caller's and may lie anywhere; inside the
        // region it must lie whole.
        const micro_vista_log_s *log = handle->micro_vista;
        const auto base = reinterpret_cast<uintptr_t>(handle->header);
        const auto a = reinterpret_cast<uintptr_t>(log);
        const uint64_t len = handle->state->heap_len + heap::REGION_HEADER_PAGE;
        if (a >= base && a - base < len && len - (a - base) < sizeof *log) {
            r(log, "undo log record runs past the region's end");
        } else {
            undo::check_log(handle, log, diag::text_to, &r);
        }
    }
    return r.count;
}
