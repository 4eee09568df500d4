// Which pages of a shared file mapping processes wrote, told across
// processes, for copies of a file that others go on writing.
//
// Contract as the library relies on it:
// - track(addr, len): this process's mapping [addr, addr + len) is watched
//   for writes by the process's watch descriptor (a userfaultfd in
//   asynchronous write-protect mode: a write to a protected page clears its
//   protection in the kernel, without waking anyone).  The descriptor is
//   made at the first watch and kept for the process's life, one for all
//   its mappings; callers never close it.  One the program closed behind
//   the library's back is made anew at the next track, and the number it
//   had, now maybe a file of the program's, is left alone.  The mapping
//   may grow in place and stays watched until it is unmapped; a mapping
//   made anew over it, or one a forked child inherits, is not watched (the
//   child's first track makes the child's own descriptor).  The descriptor, or -1 with errno
//   when the kernel cannot watch the mapping.
// - open_page_map_of(pid): the page map of process `pid`, for scans; -1
//   with errno when it cannot be opened (another user's process, one that
//   ended).
// - written(map, start, end, out): in the process of that page map, the
//   pages of [start, end) written since the scan before, together with
//   those whose state the kernel no longer knows (a page that was dropped
//   from the mapping after a write, one never scanned), all of them
//   protected again; their address ranges are appended to `out`, in order
//   and merged among themselves (without `out` the pages are only
//   protected).  `untracked` when
//   part of the range is not watched by track (then nothing is known of
//   any of it), `failed` when the scan could not be made (the kernel has
//   no such scan, the process ended).
// - Writes that do not go through a mapping (write, a hole punched, a
//   truncation) are not seen: callers watch for those themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mavrek::platform::write_track {

struct range {
    uint64_t start, end;
};

enum class scan { ok, untracked, failed };

int track(void *addr, std::size_t len);
// `ranges` sorted, overlapping and touching ones made one.
void merge(std::vector<range> &ranges);
int open_page_map_of(int pid);
scan written(int map, uint64_t start, uint64_t end, std::vector<range> *out);

}  // namespace mavrek::platform::write_track
