#include "platform/sys.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace mavrek::platform::sys {
namespace {

struct fault_plan {
    unsigned long calls = 0;  // calls made so far
    unsigned long fire_at = 0;  // 0: not armed
    int err = 0;
    bool persistent = false;
    unsigned long kill_at = 0;  // 0: not armed
    int kill_sig = 0;
};

fault_plan plans[static_cast<unsigned>(call::count_)];

}  // namespace

void inject_fault(call c, unsigned long nth, int err, bool persistent) {
    fault_plan &p = plans[static_cast<unsigned>(c)];
    p.fire_at = nth == 0 ? 0 : p.calls + nth;
    p.err = err;
    p.persistent = persistent;
}

void inject_kill(call c, unsigned long nth, int sig) {
    fault_plan &p = plans[static_cast<unsigned>(c)];
    p.kill_at = nth == 0 ? 0 : p.calls + nth;
    p.kill_sig = sig;
}

void clear_faults() {
    for (fault_plan &p : plans) p.fire_at = p.kill_at = 0;
}

unsigned long calls_made(call c) { return plans[static_cast<unsigned>(c)].calls; }

bool fault_fires(call c) {
    fault_plan &p = plans[static_cast<unsigned>(c)];
    ++p.calls;
    if (p.kill_at != 0 && p.calls == p.kill_at) std::raise(p.kill_sig);
    if (p.fire_at == 0 || p.calls < p.fire_at) return false;
    if (p.calls > p.fire_at && !p.persistent) {
        p.fire_at = 0;
        return false;
    }
    errno = p.err;
    return true;
}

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

}  // namespace mavrek::platform::sys
