// What the region does for copies taken while processes go on writing: the
// watch on a shared mapping's writes, and the guard that keeps a file's
// length while a copy runs.
#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>

#include "platform/sys.h"
#include "platform/write_track.h"
#include "region/region.h"

namespace mavrek::region {
namespace {

namespace sys = platform::sys;

// Only a shared mapping of a regular file writes the file through its
// pages: a private one (or a snapshot's) never does, and a huge-page
// database is not copied while it is open.
bool watched_kind(const file_process_state_s *st) {
    return st->fd >= 0 && (st->map_flags & MAVREK_MAP_SHARED) != 0 && (st->map_flags & map_anonymous) == 0 &&
           st->hugetlb == 0 && st->snapshot_on == 0;
}

// The mapping announced: the file opened (and closed) once more.
void announce_mapping(const mavrek_handle_s *h) {
    if (!watched_kind(h->state)) return;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", static_cast<int>(h->state->fd));
    const int err = errno;
    const int fd = sys::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) sys::close(fd);
    errno = err;
}

}  // namespace

void watch_writes(const mavrek_handle_s *h) {
    open_state *s = state_of(h);
    unwatch_writes(h);
    if (!watched_kind(h->state)) return;
    const int err = errno;
    // Without a watch (an older kernel, a process not allowed one) a copy
    // holds every writer back for its whole length instead.
    s->write_watch = platform::write_track::track(h->header, mapped_length(h));
    errno = err;
}

// The watch ends with the mapping (unmapped, or made anew over): the
// process's watch descriptor stays.
void unwatch_writes(const mavrek_handle_s *h) { state_of(h)->write_watch = -1; }

void hold_off_copies(const mavrek_handle_s *h) {
    const int err = errno;
    state_of(h)->holds_off_copies = sys::ofd_lock(h->state->fd, F_RDLCK, copy_guard_offset, false) == 0;
    errno = err;
}

void mapping_watched(const mavrek_handle_s *h) {
    open_state *s = state_of(h);
    if (s->holds_off_copies) {
        const int err = errno;
        sys::ofd_lock(h->state->fd, F_UNLCK, copy_guard_offset, false);
        errno = err;
        s->holds_off_copies = false;
    } else {
        announce_mapping(h);
    }
}

void watch_writes_in_child(const mavrek_handle_s *h) {
    if (state_of(h)->write_watch < 0) return;
    // The inherited descriptor watches the parent's mapping: the child
    // watches its own with a descriptor of its own.
    watch_writes(h);
    announce_mapping(h);
}

guard take_shrink_guard(int fd) {
    const int err = errno;
    guard g = guard::held;
    if (sys::ofd_lock(fd, F_RDLCK, copy_guard_offset, false) != 0) {
        // Where the file system has no such locks no copier has one
        // either (it holds the writers back for its whole copy instead).
        g = errno == EAGAIN || errno == EACCES ? guard::copy_runs : guard::none;
    }
    errno = err;
    return g;
}

void release_shrink_guard(int fd) {
    const int err = errno;
    sys::ofd_lock(fd, F_UNLCK, copy_guard_offset, false);
    errno = err;
}

}  // namespace mavrek::region
