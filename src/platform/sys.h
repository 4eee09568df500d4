// System-call seam.
//
// Every system call the library makes goes through one of these wrappers
// (the page size, the thread id, the clocks and sleeping aside: nothing a
// test would make fail).  Each behaves exactly as the call it wraps (same
// arguments, same result, errno on failure).  In the test build of the library (the one
// compiled with MAVREK_FAULT_SEAM) a test can arm a fault for a call: then
// the chosen call fails with the chosen errno without reaching the kernel;
// the production library keeps no counters and arms nothing.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace mavrek::platform::sys {

enum class call : unsigned {
    open,
    ftruncate,
    fallocate,
    mmap,
    mremap,
    munmap,
    madvise,
    msync,
    ioctl,
    fstat,
    pwrite,
    tagged_alloc,
    page_map,  // opening and reading the process's page map
    proc,      // opening and reading the files of /proc
    kill,      // asking whether a process exists (kill with signal 0)
    futex,     // waking the waiters of a lock word
    unlink,
    random,    // getrandom
    flock,     // a file lock taken, converted or given back
    close,
    pread,
    fcntl,     // a descriptor moved (F_DUPFD_CLOEXEC)
    lseek,     // the holes of a file looked for (SEEK_HOLE, SEEK_DATA)
    statfs,    // the file system of a file or directory (statfs, fstatfs), a path looked at (lstat)
    rlimit,    // a resource limit read (getrlimit)
    membarrier,  // a barrier on every running thread of the process
    fsync,     // a file's data and size written back (fsync)
    copy_range,  // bytes copied between files in the kernel (copy_file_range)
    fork,        // a child process started (fork) or waited for (waitpid)
    track,       // the record of written pages: userfaultfd, its requests, page map scans, file events
    count_
};

// True when the armed fault of `c` fires now (counts the call); always
// false in the production library.
bool fault_fires(call c);

// Ends the process after a fatal message (abort()).  The test build lets a
// fuzz target or test install a hook that runs first and need not return.
[[noreturn]] void abort_process();

#ifdef MAVREK_FAULT_SEAM
// Makes the nth call of `c` from now (1 = the next one) fail with `err`;
// with `persistent` every later call fails too.  Replaces an earlier plan.
void inject_fault(call c, unsigned long nth, int err, bool persistent = false);
void clear_faults();
// Crash tests: the nth call of `c` from now (1 = the next one) kills the
// process with `sig` before it reaches the kernel.  0 disarms it.
void inject_kill(call c, unsigned long nth, int sig);
// Calls of `c` since the process started (failed ones included).
unsigned long calls_made(call c);
// Runs before abort_process aborts; null removes it.
void set_abort_hook(void (*hook)());
#endif

int open(const char *path, int flags, mode_t mode = 0);
int ftruncate(int fd, off_t length);
int fallocate(int fd, int mode, off_t offset, off_t length);
void *mmap(void *addr, std::size_t length, int prot, int flags, int fd, off_t offset);
void *mremap(void *old_address, std::size_t old_size, std::size_t new_size, int flags);
int munmap(void *addr, std::size_t length);
int madvise(void *addr, std::size_t length, int advice);
int msync(void *addr, std::size_t length, int flags);
int ioctl(int fd, unsigned long request, void *arg);
int fstat(int fd, struct stat *st);
ssize_t pwrite(int fd, const void *buf, std::size_t count, off_t offset);
int unlink(const char *path);
int flock(int fd, int operation);
int close(int fd);
ssize_t pread(int fd, void *buf, std::size_t count, off_t offset);
// fcntl(fd, F_DUPFD_CLOEXEC, lowest): a copy of fd at `lowest` or above.
int dup_high(int fd, int lowest);
// fd moved out of the way of a program's own numbers (one that closes
// "every descriptor above 2" and opens files of its own then gets low
// numbers, never the library's): to 512 or above, close-on-exec, where the
// descriptor limit leaves room for twice that; fd itself, still open, when
// it cannot be moved.
int move_high(int fd);
off_t lseek(int fd, off_t offset, int whence);
int statfs(const char *path, struct statfs *fs);
int fstatfs(int fd, struct statfs *fs);
int lstat(const char *path, struct stat *st);
int getrlimit(int resource, struct rlimit *limit);
int fsync(int fd);
// copy_file_range(in, &in_off, out, &out_off, length, 0): the bytes copied,
// both offsets moved by them.
ssize_t copy_file_range(int in, off_t *in_off, int out, off_t *out_off, std::size_t length);
// fork() as the system has it (in the test build the child starts with no
// fault armed), counted as a fork call; waitpid(pid, status, 0), again
// after EINTR, for a child of the caller's, which nothing makes fail (a
// child left unwaited would run on).
int fork();
int waitpid(int pid, int *status);
// Random bytes from the kernel, as getrandom does (flags 0: may wait until
// the kernel's pool is ready, at boot).
ssize_t getrandom(void *buf, std::size_t length, unsigned flags);
// membarrier(cmd, 0, 0) as the kernel has it: with
// MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED the process registers (once per
// process, again in a forked child), after which
// MEMBARRIER_CMD_PRIVATE_EXPEDITED makes every thread of the process that
// is running pass a full memory barrier before the call returns.  0 on
// success.
int membarrier(int cmd);

// mmap at exactly `addr` or nowhere, and never over a mapping the process
// already has there (MAP_FIXED_NOREPLACE joins `flags`).  A kernel that
// does not know that flag takes `addr` as a hint: a mapping it makes
// elsewhere is unmapped again and the call fails with EEXIST, as it does
// when the range is taken.  Counted as one mmap (and, for a mapping made
// elsewhere, one munmap).
void *map_exact(void *addr, std::size_t length, int prot, int flags, int fd, off_t offset);

// The process's page map (/proc/self/pagemap): one 64-bit entry per page of
// the address space.  open_page_map opens it read-only as open does;
// read_page_map reads the entries of `count` pages from the page at
// `first_page` (an address divided by the page size) as pread does, and
// returns the bytes read.  Both count as page_map calls.
int open_page_map();
ssize_t read_page_map(int fd, uint64_t *entries, std::size_t count, uint64_t first_page);

// The files of /proc (file locks, processes, their threads and mappings):
// open_proc opens `path` read-only and close-on-exec as open does, with
// `flags` added (O_DIRECTORY for a directory); read_proc reads as read
// does; read_proc_dir reads a directory's entries as getdents64 does.  All
// three count as proc calls.
int open_proc(const char *path, int flags = 0);
// Every process's mappings (/proc/PID/maps) read in one listing, counted as
// one proc call: `visit` gets each process's id and its whole text (read
// in pieces: the kernel resumes at the next mapping's address, so that a
// mapping that stays is listed), or, with `text` null, the errno that kept
// it from being read (ENOENT or ESRCH for a process that ended meanwhile).
// False when /proc cannot be listed.
bool each_process_maps(void (*visit)(void *arg, int pid, const char *text, std::size_t len, int err), void *arg);
ssize_t read_proc(int fd, void *buf, std::size_t count);
ssize_t read_proc_dir(int fd, void *buf, std::size_t count);
// kill(pid, sig) and tgkill(pid, tid, sig) as the system has them (sig 0
// only asks whether the process, or thread `tid` of process `pid`, exists).
// Both count as kill calls.
int kill(int pid, int sig);
int tgkill(int pid, int tid, int sig);
// FUTEX_WAKE of up to `count` waiters on the 32-bit word at `word`: those of
// every process (a process-shared futex) or, with `process_private`, those
// that wait on it as on a lock of this process only.  The number woken.
int futex_wake(void *word, int count, bool process_private);

// The record of which pages processes wrote (platform/write_track.h):
// userfaultfd(flags) as the kernel has it; track_ioctl as ioctl does, for
// the requests on such a descriptor and on a page map; inotify_init1,
// inotify_add_watch and read_events (read) as the system has them;
// track_identity as fstat, for telling a watch descriptor from whatever
// took its number.  All count as track calls.
int userfaultfd(int flags);
int track_ioctl(int fd, unsigned long request, void *arg);
int track_identity(int fd, struct stat *st);
int inotify_init1(int flags);
int inotify_add_watch(int fd, const char *path, uint32_t mask);
ssize_t read_events(int fd, void *buf, std::size_t count);
// An open file description's lock (F_OFD_SETLK, or F_OFD_SETLKW when
// `wait`) of type F_RDLCK, F_WRLCK or F_UNLCK on the one byte at `at`.
// Counts as a fcntl call.
int ofd_lock(int fd, short type, off_t at, bool wait);

}  // namespace mavrek::platform::sys
