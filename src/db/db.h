// The top floor: what needs every floor below it.  The open and the close
// of a database (the region's mapping, the heap laid in a new one, the
// takeover of what the last user left), the key mutex's takeover of a dead
// holder's work, and the public allocation calls that run the tracker's
// hooks around the heap.
#pragma once

#include <cstddef>

#include "mavrek.h"
#include "region/open.h"

namespace mavrek::db {

// After a crash inside a heap call (the header's call mark is set): the
// heap is repaired, and `what` says what was found; false when it cannot
// be mended (then `what` says why).  Needs the database to itself and this
// process's mapping up to date.  `alone`: nobody else has the database
// open (blocks that threads' caches held are then freed).
bool repair_after_crash(mavrek_handle_s *h, char *what, std::size_t len, bool alone);

// What an open that got the file's lock exclusively takes over (an
// existing file, the whole region mapped and the descriptors kept): a heap
// call cut short, caches of a dead process, a key mutex whose holder is
// gone; not when a live thread holds the key mutex without the file's lock
// (the region says so, and the open goes on shared).  False (message 92,
// errno EINVAL) when the heap cannot be mended.
bool take_over_alone(region::open_attempt &a, const char *path);

// An existing shared database file that this open has to itself (the heap
// is read, and holes a copy brought are the first open's to fill): every
// hole under the region that the heap does not account for gets its
// blocks; false (message 45, errno ENOSPC) when the file system has no
// room.
bool reserve_unbooked_holes(mavrek_handle_s *h, const char *path);

// Why mavrek_init2's flags are refused (null when they are sound); sound
// ones set a.mode and a.read_only.
const char *flags_refusal(uint32_t flags, const char *path, region::open_attempt &a);

// A thread-safe handle goes back to the default (or is closed): its
// caches give their blocks back (under the key mutex when other processes
// share the database) and its lock goes.
void drop_thread_safety(mavrek_handle_s *h);

}  // namespace mavrek::db
