/*
 * Wrappers around system calls that first ask fault_fires whether to fail, so that a build with
 * MAVREK_FAULT_SEAM can make a chosen call return an error or raise a signal at a chosen moment.
 * Each kind of call has one plan holding its running count and what is armed; some kinds cover
 * several wrappers, which then share that count. Without the macro fault_fires is constantly false
 * and the wrappers go straight to the system. move_high and map_exact are built from other
 * wrappers here and so meet the faults armed for those.
 */
#include "platform/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace mavrek::platform::sys {

#ifdef MAVREK_FAULT_SEAM
namespace {

// Counted with relaxed atomics: databases used by different threads share
// them.
struct fault_plan {
    std::atomic<unsigned long> calls{0};  // calls made so far
    std::atomic<unsigned long> fire_at{0};  // 0: not armed
    std::atomic<int> err{0};
    // When true, every call from fire_at on fails; otherwise just that one.
    std::atomic<bool> persistent{false};
    std::atomic<unsigned long> kill_at{0};  // 0: not armed
    std::atomic<int> kill_sig{0};
};

fault_plan plans[static_cast<unsigned>(call::count_)];
std::atomic<void (*)()> abort_hook{nullptr};

constexpr auto relaxed = std::memory_order_relaxed;

}  // namespace

// `nth` counts from now: with 5 calls made, an nth of 2 sets fire_at to 7, so the second call from
// here fails. An nth of 0 disarms.
void inject_fault(call c, unsigned long nth, int err, bool persistent) {
    fault_plan &p = plans[static_cast<unsigned>(c)];
    p.err.store(err, relaxed);
    p.persistent.store(persistent, relaxed);
    p.fire_at.store(nth == 0 ? 0 : p.calls.load(relaxed) + nth, relaxed);
}

// Independent of inject_fault: both may be armed for the same kind, even for the same call.
void inject_kill(call c, unsigned long nth, int sig) {
    fault_plan &p = plans[static_cast<unsigned>(c)];
    p.kill_sig.store(sig, relaxed);
    p.kill_at.store(nth == 0 ? 0 : p.calls.load(relaxed) + nth, relaxed);
}

// The call counts run on; that does no harm, as arming adds nth to the current count.
void clear_faults() {
    for (fault_plan &p : plans) {
        p.fire_at.store(0, relaxed);
        p.kill_at.store(0, relaxed);
    }
}

unsigned long calls_made(call c) { return plans[static_cast<unsigned>(c)].calls.load(relaxed); }

void set_abort_hook(void (*hook)()) { abort_hook.store(hook); }

bool fault_fires(call c) {
    fault_plan &p = plans[static_cast<unsigned>(c)];
    // fetch_add returns the count before this call, so n is this call's own number, starting at 1,
    // and no two threads get the same one.
    const unsigned long n = p.calls.fetch_add(1, relaxed) + 1;
    const unsigned long kill_at = p.kill_at.load(relaxed);
    // Raised before the system call is made. If the signal is handled or ignored, the call goes on
    // and may still fail through fire_at.
    if (kill_at != 0 && n == kill_at) std::raise(p.kill_sig.load(relaxed));
    const unsigned long fire_at = p.fire_at.load(relaxed);
    if (fire_at == 0 || n < fire_at) return false;
    // A single fault is disarmed by the next call after it: with fire_at 7, call 7 fails, and call
    // 8 clears the plan and goes through.
    if (n > fire_at && !p.persistent.load(relaxed)) {
        p.fire_at.store(0, relaxed);
        return false;
    }
    // The wrappers return just their failure value, so errno has to be set here.
    errno = p.err.load(relaxed);
    return true;
}

void abort_process() {
    if (void (*hook)() = abort_hook.load()) hook();
    std::abort();
}

#else

bool fault_fires(call) { return false; }

void abort_process() { std::abort(); }

#endif

int open(const char *path, int flags, mode_t mode) {
    if (fault_fires(call::open)) return -1;
    return ::open(path, flags, mode);
}

int ftruncate(int fd, off_t length) {
    if (fault_fires(call::ftruncate)) return -1;
    return ::ftruncate(fd, length);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    if (fault_fires(call::fallocate)) return -1;
    return ::fallocate(fd, mode, offset, length);
}

void *mmap(void *addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
    // mmap and mremap report failure as MAP_FAILED, not as null, so an injected fault does the
    // same.
    if (fault_fires(call::mmap)) return MAP_FAILED;
    return ::mmap(addr, length, prot, flags, fd, offset);
}

void *mremap(void *old_address, std::size_t old_size, std::size_t new_size, int flags) {
    if (fault_fires(call::mremap)) return MAP_FAILED;
    return ::mremap(old_address, old_size, new_size, flags);
}

int munmap(void *addr, std::size_t length) {
    if (fault_fires(call::munmap)) return -1;
    return ::munmap(addr, length);
}

int madvise(void *addr, std::size_t length, int advice) {
    if (fault_fires(call::madvise)) return -1;
    return ::madvise(addr, length, advice);
}

int msync(void *addr, std::size_t length, int flags) {
    if (fault_fires(call::msync)) return -1;
    return ::msync(addr, length, flags);
}

int ioctl(int fd, unsigned long request, void *arg) {
    if (fault_fires(call::ioctl)) return -1;
    return ::ioctl(fd, request, arg);
}

int fstat(int fd, struct stat *st) {
    if (fault_fires(call::fstat)) return -1;
    return ::fstat(fd, st);
}

ssize_t pwrite(int fd, const void *buf, std::size_t count, off_t offset) {
    if (fault_fires(call::pwrite)) return -1;
    return ::pwrite(fd, buf, count, offset);
}

int unlink(const char *path) {
    if (fault_fires(call::unlink)) return -1;
    return ::unlink(path);
}

int flock(int fd, int operation) {
    if (fault_fires(call::flock)) return -1;
    return ::flock(fd, operation);
}

int close(int fd) {
    // As the system's close, which lets go of the descriptor even when it
    // reports an error.
    if (fault_fires(call::close)) {
        // The real close below may set errno itself, which would hide the injected error.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return ::close(fd);
}

ssize_t pread(int fd, void *buf, std::size_t count, off_t offset) {
    if (fault_fires(call::pread)) return -1;
    return ::pread(fd, buf, count, offset);
}

// Gives the lowest free descriptor number that is at least `lowest`, with close-on-exec set.
// Counted together with ofd_lock.
int dup_high(int fd, int lowest) {
    if (fault_fires(call::fcntl)) return -1;
    return ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
}

// Moves a descriptor to number 512 or above if it can, and otherwise returns it unchanged, so the
// caller has a usable descriptor either way. After a move the old number is closed and must not be
// used.
int move_high(int fd) {
    constexpr int high = 512;
    struct rlimit rl {};
    // A negative fd is handed back before getrlimit runs, so the errno of a failed open survives.
    // The limit must be at least 1024, which leaves 512 numbers or more from 512 upwards.
    if (fd < 0 || platform::sys::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur < 2 * high) return fd;
    const int moved = dup_high(fd, high);
    if (moved < 0) return fd;
    close(fd);
    return moved;
}

off_t lseek(int fd, off_t offset, int whence) {
    if (fault_fires(call::lseek)) return -1;
    return ::lseek(fd, offset, whence);
}

int statfs(const char *path, struct statfs *fs) {
    if (fault_fires(call::statfs)) return -1;
    return ::statfs(path, fs);
}

int fstatfs(int fd, struct statfs *fs) {
    if (fault_fires(call::statfs)) return -1;
    return ::fstatfs(fd, fs);
}

// Counted under the same kind as statfs and fstatfs, so an armed nth runs over all three.
int lstat(const char *path, struct stat *st) {
    if (fault_fires(call::statfs)) return -1;
    return ::lstat(path, st);
}

ssize_t copy_file_range(int in, off_t *in_off, int out, off_t *out_off, std::size_t length) {
    if (fault_fires(call::copy_range)) return -1;
    return ::copy_file_range(in, in_off, out, out_off, length, 0);
}

int fsync(int fd) {
    if (fault_fires(call::fsync)) return -1;
    return ::fsync(fd);
}

int fork() {
    if (fault_fires(call::fork)) return -1;
    const int pid = ::fork();
#ifdef MAVREK_FAULT_SEAM
    // A child starts with nothing armed: a plan counts the calls of the
    // process that armed it.
    if (pid == 0) clear_faults();
#endif
    return pid;
}

// Has no fault kind. A wait interrupted by a signal is taken up again, so EINTR does not reach the
// caller.
int waitpid(int pid, int *status) {
    int rc;
    do {
        rc = ::waitpid(pid, status, 0);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

int getrlimit(int resource, struct rlimit *limit) {
    if (fault_fires(call::rlimit)) return -1;
    return ::getrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}

ssize_t getrandom(void *buf, std::size_t length, unsigned flags) {
    if (fault_fires(call::random)) return -1;
    return ::getrandom(buf, length, flags);
}

// This and the next five wrappers share one kind, so an nth armed for it counts through their
// combined sequence. track_ioctl and track_identity make the same system calls as ioctl and fstat,
// but faults armed for those do not hit them.
int userfaultfd(int flags) {
    if (fault_fires(call::track)) return -1;
    return static_cast<int>(::syscall(__NR_userfaultfd, flags));
}

int track_ioctl(int fd, unsigned long request, void *arg) {
    if (fault_fires(call::track)) return -1;
    return ::ioctl(fd, request, arg);
}

int track_identity(int fd, struct stat *st) {
    if (fault_fires(call::track)) return -1;
    return ::fstat(fd, st);
}

int inotify_init1(int flags) {
    if (fault_fires(call::track)) return -1;
    return ::inotify_init1(flags);
}

int inotify_add_watch(int fd, const char *path, uint32_t mask) {
    if (fault_fires(call::track)) return -1;
    return ::inotify_add_watch(fd, path, mask);
}

ssize_t read_events(int fd, void *buf, std::size_t count) {
    if (fault_fires(call::track)) return -1;
    return ::read(fd, buf, count);
}

int ofd_lock(int fd, short type, off_t at, bool wait) {
    if (fault_fires(call::fcntl)) return -1;
    // Zeroing also sets l_pid to 0, which the F_OFD commands require.
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = at;
    // Locks the single byte at `at`. The lock belongs to the open file description, so duplicated
    // descriptors share it.
    l.l_len = 1;
    return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l);
}

int membarrier(int cmd) {
    if (fault_fires(call::membarrier)) return -1;
    return static_cast<int>(::syscall(__NR_membarrier, cmd, 0u, 0));
}

// Maps at exactly addr or fails, without replacing a mapping that is already there.
void *map_exact(void *addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
    void *p = sys::mmap(addr, length, prot, flags | MAP_FIXED_NOREPLACE, fd, offset);
    // A kernel that does not know MAP_FIXED_NOREPLACE takes addr as a mere hint and may map
    // elsewhere. That mapping is undone and reported as EEXIST, the error a kernel that knows the
    // flag gives for an occupied range.
    if (p != MAP_FAILED && p != addr) {
        sys::munmap(p, length);
        // Set after munmap, which could change errno.
        errno = EEXIST;
        p = MAP_FAILED;
    }
    return p;
}

int open_page_map() {
    if (fault_fires(call::page_map)) return -1;
    return ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
}

ssize_t read_page_map(int fd, uint64_t *entries, std::size_t count, uint64_t first_page) {
    if (fault_fires(call::page_map)) return -1;
    // The file has one 8-byte entry per page, so page 1000 is read from offset 8000. The result is
    // in bytes, not entries.
    return ::pread(fd, entries, count * sizeof *entries, static_cast<off_t>(first_page * sizeof *entries));
}

int open_proc(const char *path, int flags) {
    if (fault_fires(call::proc)) return -1;
    return ::open(path, O_RDONLY | O_CLOEXEC | flags);
}

ssize_t read_proc(int fd, void *buf, std::size_t count) {
    if (fault_fires(call::proc)) return -1;
    return ::read(fd, buf, count);
}

// Calls visit once for each process listed, in increasing order of pid. It counts as one call of
// its kind however many processes there are, since the steps inside go directly to the system.
// False is returned only before the first visit. The text has a length but no terminating null,
// and the buffer is reused for the next process, so visit must copy what it wants to keep.
bool each_process_maps(void (*visit)(void *arg, int pid, const char *text, std::size_t len, int err), void *arg) {
    if (fault_fires(call::proc)) return false;
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    // The records are read in place through dirent64 pointers, so the buffer needs that type's
    // alignment.
    alignas(dirent64) char entries[8192];
    std::vector<int> pids;
    for (;;) {
        const ssize_t n = ::getdents64(dir, entries, sizeof entries);
        if (n < 0) {
            ::close(dir);
            return false;
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto *d = reinterpret_cast<const dirent64 *>(entries + at);
            // Records vary in length; d_reclen leads to the next one.
            at += d->d_reclen;
            char *end = nullptr;
            const long pid = std::strtol(d->d_name, &end, 10);
            // Takes names that are a number throughout: "123" passes, "self" has no digits to
            // start with, and "12a" stops at the a. The upper bound keeps the cast to int exact.
            if (end != d->d_name && *end == '\0' && pid > 0 && pid < (1L << 31)) pids.push_back(static_cast<int>(pid));
        }
    }
    ::close(dir);
    std::sort(pids.begin(), pids.end());
    std::vector<char> text(65536);
    for (const int pid : pids) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/maps", pid);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // A process that ended since the listing, or whose maps may not be opened, is still
            // reported, with the errno telling which.
            visit(arg, pid, nullptr, 0, errno);
            continue;
        }
        std::size_t got = 0;
        int err = 0;
        for (;;) {
            // Growing before the read keeps its count above zero; a read of 0 bytes would return 0
            // and pass for the end of the file.
            if (got == text.size()) text.resize(text.size() * 2);
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) err = errno;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        // After a failed read the text is null, so that a part of the table is not taken for the
        // whole.
        visit(arg, pid, err == 0 ? text.data() : nullptr, got, err);
    }
    return true;
}

ssize_t read_proc_dir(int fd, void *buf, std::size_t count) {
    if (fault_fires(call::proc)) return -1;
    return ::getdents64(fd, buf, count);
}

int kill(int pid, int sig) {
    if (fault_fires(call::kill)) return -1;
    return ::kill(pid, sig);
}

int tgkill(int pid, int tid, int sig) {
    if (fault_fires(call::kill)) return -1;
    return ::tgkill(pid, tid, sig);
}

int futex_wake(void *word, int count, bool process_private) {
    if (fault_fires(call::futex)) return -1;
    // The choice must match how the waiters wait: a private wake does not find waiters on a shared
    // futex, nor the other way round.
    const int op = process_private ? FUTEX_WAKE_PRIVATE : FUTEX_WAKE;
    return static_cast<int>(::syscall(SYS_futex, word, op, count, nullptr, nullptr, 0));
}

}  // namespace mavrek::platform::sys
