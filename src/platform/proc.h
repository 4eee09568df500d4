// What the system's process table (/proc) tells about other processes.
//
// Contract as the library relies on it:
// - Every answer is read afresh through the system-call seam (open_proc,
//   read_proc, read_proc_dir, kill); nothing is kept between calls.
// - A file is named by the st_dev and st_ino that fstat gives for it.
// - flock_holders(file, out): the processes holding a flock lock on the
//   file, from /proc/locks (read whole in one go, so that a table changing
//   meanwhile cannot come out with a line twice or missing), waiters left
//   out, each holder once, in increasing order.  A process id of 0 is a
//   holder that this process's pid namespace cannot see.  Holders are
//   named by the process that took the lock: a child that inherited the
//   descriptor holds it under its parent's id.  With `exclusive_only`,
//   only the holders of an exclusive lock.  False when /proc/locks cannot
//   be read (then `out` is empty).
// - process_name(pid, out, len): the process's command name (its comm, as
//   /proc/PID/comm has it, without the newline); false when it cannot be
//   read.
// - process_life(pid): `gone` when no process has that id, `ending` when
//   every thread of it is dead, a zombie or on its way out (PF_EXITING),
//   `alive` when one thread is none of these, `unknown` when that cannot be
//   read (no /proc, a process hidden from this one).
// - maps_file(tid, file): whether the process of thread `tid` has a mapping
//   of the file, from /proc/TID/maps; `unknown` when that cannot be read
//   (no /proc, a process of another user).
// - writable_mappers(file, out, hidden): every process whose mappings
//   (/proc/PID/maps) include one of the file that it may write (shared or
//   private), in increasing order of process id, each with its start time
//   (to tell a process from a later one with the same id) and those
//   mappings; the ids of processes whose mappings cannot be read (another
//   user's) go to `hidden`.  False when /proc cannot be listed.
// - Without /proc every answer is `unknown` (false for flock_holders).
//   Callers take `unknown` for "may be alive and using the file": they do
//   nothing that is only safe when the process is gone.  Callers also ask
//   about themselves first (their own lock, their own mapping) and take the
//   other answers as `unknown` when that one is not what they know it is:
//   a file system whose /proc entries name the file otherwise than fstat.
//
// Nothing here knows about databases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mavrek::platform::proc {

struct file_id {
    uint64_t dev;
    uint64_t ino;
};

enum class life { gone, ending, alive, unknown };
enum class answer { no, yes, unknown };

bool flock_holders(file_id file, std::vector<int> &out, bool exclusive_only = false);
bool process_name(int pid, char *out, std::size_t len);
life process_life(int pid);
answer maps_file(int tid, file_id file);

struct mapping {
    uint64_t start, end;  // addresses
    uint64_t offset;      // in the file, of `start`
    bool shared;
};
struct mapper {
    int pid;
    uint64_t started;  // in clock ticks after boot
    std::vector<mapping> maps;
};
bool writable_mappers(file_id file, std::vector<mapper> &out, std::vector<int> &hidden);

}  // namespace mavrek::platform::proc
