// Taking a database over after a crash: the heap repair after a call cut
// short, at an open that is alone and at the key mutex's takeover when its
// holder died.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "db/db.h"
#include "diag/tracker.h"
#include "heap/heap.h"
#include "region/region.h"

namespace mavrek::db {

bool repair_after_crash(mavrek_handle_s *h, char *what, std::size_t len, bool alone) {
    heap::repair_report r;
    region::mapping_changed(h);  // what was learnt of the heap before the crash goes
    if (!heap::repair_heap(h, r, alone)) {
        std::snprintf(what, len, "%s at %p", r.what, r.where);
        return false;
    }
    std::snprintf(what, len,
                  "heap repaired: %llu chunks in %llu segments walked, %llu free chunks rebinned, %llu merged, "
                  "%llu cached blocks freed",
                  static_cast<unsigned long long>(r.chunks), static_cast<unsigned long long>(r.segments),
                  static_cast<unsigned long long>(r.free_chunks), static_cast<unsigned long long>(r.merged),
                  static_cast<unsigned long long>(r.reclaimed));
    return true;
}

bool take_over_alone(region::open_attempt &a, const char *path) {
    mavrek_handle_s *h = a.handle;
    region::key_owner owner{};
    int32_t holder = 0;
    if (!region::alone_beside_key_mutex(a, path, owner, holder)) return true;
    if (h->header->pad1 != 0) {
        const bool in_call = heap::call_phase(h->header) != 0;
        char what[200];
        if (!repair_after_crash(h, what, sizeof what, true)) {
            log(msg::main::unrepairable, path, static_cast<const char *>(what));
            errno = EINVAL;
            return false;
        }
        if (in_call) log(msg::main::repaired_at_open, path, static_cast<const char *>(what));
        else log(msg::main::caches_reclaimed_at_open, path, static_cast<const char *>(what));
    }
    if (owner == region::key_owner::gone && region::reset_key_mutex(h, holder)) log(msg::main::key_mutex_reset, path);
    return true;
}

namespace {

// The dead holder's work, taken over by the new holder of the lock: it
// catches up with the region, repairs the heap when the dead holder was
// inside a heap call, rebuilds the attached tracker when a hook was cut
// short, and only then is the lock made consistent.
void take_over(mavrek_handle_s *h) {
    char what[240] = "outside any heap call; nothing to repair";
    // The dead holder may have grown or shrunk the region.
    mavrek_remap(h);
    if (heap::call_phase(h->header) != 0) {  // caches of live processes stay theirs
        char repaired[200];
        if (!repair_after_crash(h, repaired, sizeof repaired, false)) {
            fatal(msg::main::unrepairable_at_lock, static_cast<const char *>(repaired));
        }
        std::snprintf(what, sizeof what, "inside a heap call; %s", repaired);
    }
    if (h->tracker != nullptr) diag::repair_tracker_if_cut_short(h);
    log(msg::main::holder_died, static_cast<const char *>(what));
}

}  // namespace
}  // namespace mavrek::db

extern "C" MAVREK_API int mavrek_lock_key_mutex(mavrek_handle_s *handle) {
    if (handle == nullptr || handle->header == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("mavrek_lock_key_mutex", handle == nullptr ? "handle" : "the handle's header");
        return EINVAL;
    }
    bool holder_died = false;
    if (const int rc = mavrek::region::lock_key_mutex(handle, holder_died); rc != 0) return rc;
    if (holder_died) {
        mavrek::db::take_over(handle);
        mavrek::region::key_mutex_consistent(handle);
    }
    return 0;
}
