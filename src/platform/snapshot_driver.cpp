/*
 * Passes snapshot requests to the kernel and, when that reports ENOTTY, answers them from a table
 * held in this process. The table is keyed by device and inode, so different descriptors of one
 * file see the same status.
 */
#include "platform/snapshot_driver.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "platform/sys.h"

namespace mavrek::platform {
namespace {

struct file_snapshot {
    uint64_t pending = 0;
    int8_t status = 0;
};

std::map<std::pair<dev_t, ino_t>, file_snapshot> files;
int refuse_next = 0;

int fail(int err) {
    errno = err;
    return -1;
}

int user_space_driver(int fd, unsigned long request, void *arg) {
    if (refuse_next != 0) {
        // Used up by one request, before the descriptor is even looked at.
        int err = refuse_next;
        refuse_next = 0;
        return fail(err);
    }
    struct stat st {};
    if (sys::fstat(fd, &st) != 0) return -1;
    // The first request for a file creates its entry, with status off and nothing pending.
    file_snapshot &f = files[{st.st_dev, st.st_ino}];
    switch (request) {
    case SNAPSHOT_ON:
        if (f.status != 0) return fail(EBUSY);
        f.status = 1;
        // Moves together with status, so it is 1 while on and 0 while off.
        ++f.pending;
        return 0;
    case SNAPSHOT_OFF:
        if (f.status == 0) return fail(EINVAL);
        f.status = 0;
        --f.pending;
        return 0;
    case SNAPSHOT_STATUS: {
        snapshot_status s{};
        s.pending = f.pending;
        s.status = f.status;
        std::memcpy(arg, &s, sizeof s);
        return 0;
    }
    default:
        return fail(ENOTTY);
    }
}

}  // namespace

int snapshot_request(int fd, unsigned long request, void *arg) {
    int r = sys::ioctl(fd, request, arg);
    if (r == -1 && errno == ENOTTY) return user_space_driver(fd, request, arg);
    return r;
}

void snapshot_driver_refuse_next(int err) { refuse_next = err; }

}  // namespace mavrek::platform
