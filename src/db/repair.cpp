// mavrek_repair: the repair after a crash, the check and the write-back,
// on a database that this open has to itself, for programs (the mavrek
// tool among them) that mend a file offline.
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "heap/heap.h"
#include "heap/threads.h"
#include "mavrek_inspect.h"
#include "platform/proc.h"
#include "platform/sys.h"
#include "platform/trace.h"
#include "region/region.h"

namespace mavrek::db {
namespace {

namespace sys = platform::sys;

// Why the repair cannot go through `h`, or null.
const char *refusal(const mavrek_handle_s *h, unsigned flags) {
    if (h == nullptr || h->header == nullptr || h->state == nullptr) return "no open handle";
    if (flags != 0) return "flags other than 0";
    const file_process_state_s *st = h->state;
    if (st->fd < 0 || (st->map_flags & region::map_anonymous) != 0) return "an anonymous region has no file to repair";
    if (region::private_mapping(st)) return "a private mapping writes nothing back to the file";
    if (st->snapshot_on != 0) return "a snapshot is on";
    // Its own caches hold blocks the repair would take back.
    if (heap::sync_of(h) != nullptr) return "a thread-safe handle";
    return nullptr;
}

struct first_violation {
    uint64_t count = 0;
    const char *what = nullptr;
    const void *where = nullptr;
};

int keep_first(void *arg, unsigned, const void *address, const char *text) {
    auto &v = *static_cast<first_violation *>(arg);
    if (v.count++ == 0) {
        v.what = text;
        v.where = address;
    }
    return 1;
}

// The other processes that hold the file's lock, into the report.
void name_holders(const mavrek_handle_s *h, mavrek_repair_report_s &out) {
    const region::open_state *s = region::state_of(h);
    std::vector<int> pids;
    if (!platform::proc::flock_holders({s->file_dev, s->file_ino}, pids)) return;
    const int self = ::getpid();
    for (const int pid : pids) {
        if (pid == self) continue;
        if (out.holder_count < std::size(out.holders)) out.holders[out.holder_count] = pid;
        ++out.holder_count;
    }
}

// Nobody else may open the database while the repair runs: the open's
// shared lock becomes exclusive.  A conversion that another holder
// refuses gives up the shared lock on the way (the kernel drops the old
// lock before it looks for conflicts): it is taken again, waiting at most
// for an open that found the file to itself to finish its take-over.
int lock_alone(mavrek_handle_s *h, mavrek_repair_report_s &out) {
    const int fd = h->state->fd;
    if (sys::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    const int err = errno;
    if (err == EWOULDBLOCK) name_holders(h, out);
    if (sys::flock(fd, LOCK_SH) != 0) log(msg::main::repair_lock_lost, region::error_text());
    if (err == EWOULDBLOCK) {
        log(msg::main::repair_busy, out.holder_count);
        return EBUSY;
    }
    log(msg::main::repair_lock_failed, static_cast<const char *>(std::strerror(err)));
    return err;
}

// Back to the shared lock every open holds; one that stays exclusive
// keeps other opens waiting until this one closes, and says so.
void lock_shared_again(mavrek_handle_s *h) {
    const int fd = h->state->fd;
    if (sys::flock(fd, LOCK_SH) != 0 && sys::flock(fd, LOCK_SH) != 0) {
        log(msg::main::lock_kept_exclusive, "mavrek_repair", region::error_text());
    }
}

// The rebuild, the check and the write-back, under the exclusive lock.
int repair_alone(mavrek_handle_s *h, mavrek_repair_report_s &out) {
    mavrek_header_s *hdr = h->header;
    // Marked for as long as it runs: a repair cut short is done again by
    // the next open.  A phase a crash left stays, so that the repair
    // finishes that phase's work.
    if (heap::call_phase(hdr) == 0) heap::set_call_phase(hdr, heap::CALL_BUSY);
    region::mapping_changed(h);  // what this open learnt of the heap before goes
    heap::repair_report r;
    const bool mended = heap::repair_heap(h, r, true);
    out.chunks = r.chunks;
    out.segments = r.segments;
    out.free_chunks = r.free_chunks;
    out.merged = r.merged;
    out.reclaimed = r.reclaimed;
    if (!mended) {
        out.what = r.what;
        out.where = r.where;
        log(msg::main::repair_unmendable, r.what, r.where);
        return EUCLEAN;
    }
    first_violation v;
    mavrek_check(h, MAVREK_CHECK_HEAP, keep_first, &v);
    if (v.count != 0) {
        out.violations = v.count;
        out.what = v.what;
        out.where = v.where;
        log(msg::main::repair_still_damaged, v.count, v.what, v.where);
        return EUCLEAN;
    }
    if (sys::msync(hdr, h->state->heap_len + region::header_page, MS_SYNC) != 0) {
        const int err = errno;
        log(msg::main::msync_failed, region::error_text());
        return err;
    }
    log(msg::main::repaired, r.chunks, r.segments, r.free_chunks, r.merged, r.reclaimed);
    return 0;
}

}  // namespace
}  // namespace mavrek::db

extern "C" MAVREK_API int mavrek_repair(mavrek_handle_s *handle, unsigned flags, mavrek_repair_report_s *report) {
    using namespace mavrek::db;
    mavrek_repair_report_s out{};
    int rc = 0;
    if (const char *why = refusal(handle, flags); why != nullptr) {
        mavrek::log(mavrek::msg::main::repair_refused, why);
        rc = EINVAL;
    } else if ((rc = lock_alone(handle, out)) == 0) {
        rc = repair_alone(handle, out);
        lock_shared_again(handle);
    }
    if (report != nullptr) *report = out;
    if (rc != 0) errno = rc;
    return rc;
}
