#include "platform/write_track.h"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/sys.h"

namespace mavrek::platform::write_track {
namespace {

// The kernel's page map scan (an ioctl on /proc/PID/pagemap), as its
// interface defines it.
struct page_region {
    uint64_t start, end, categories;
};
struct pm_scan_arg {
    uint64_t size, flags, start, end, walk_end, vec, vec_len, max_pages;
    uint64_t category_inverted, category_mask, category_anyof_mask, return_mask;
};
static_assert(sizeof(page_region) == 24);
static_assert(sizeof(pm_scan_arg) == 96);
constexpr unsigned long pagemap_scan = _IOWR('f', 16, pm_scan_arg);
constexpr uint64_t page_is_written = 1u << 1;
constexpr uint64_t page_is_present = 1u << 3;
constexpr uint64_t page_is_swapped = 1u << 4;
constexpr uint64_t scan_wp_matching = 1u << 0;   // protect again what matched
constexpr uint64_t scan_check_wpasync = 1u << 1;  // refuse a range that is not watched
constexpr uint64_t feature_wp_async = 1u << 15;

void append(std::vector<range> &out, uint64_t start, uint64_t end) {
    if (!out.empty() && out.back().end >= start) {
        out.back().end = std::max(out.back().end, end);
    } else {
        out.push_back({start, end});
    }
}

// One walk over [start, end): the pages whose categories, with `inverted`
// flipped, all hold `mask`, protected again (and appended to `out`).
scan pass(int map, uint64_t start, uint64_t end, uint64_t inverted, uint64_t mask, std::vector<range> *out) {
    page_region vec[512];
    for (uint64_t at = start; at < end;) {
        pm_scan_arg a{};
        a.size = sizeof a;
        a.flags = scan_wp_matching | scan_check_wpasync;
        a.start = at;
        a.end = end;
        a.vec = out != nullptr ? reinterpret_cast<uint64_t>(vec) : 0;
        a.vec_len = out != nullptr ? sizeof vec / sizeof vec[0] : 0;
        a.category_inverted = inverted;
        a.category_mask = mask;
        a.return_mask = out != nullptr ? mask : 0;
        const int n = sys::track_ioctl(map, pagemap_scan, &a);
        if (n < 0 && errno == EINTR && a.walk_end > at && a.walk_end <= end) {
            at = a.walk_end;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EPERM ? scan::untracked : scan::failed;
        for (int i = 0; out != nullptr && i < n; ++i) append(*out, vec[i].start, vec[i].end);
        if (a.walk_end <= at || a.walk_end > end) return scan::failed;
        at = a.walk_end;
    }
    return scan::ok;
}

// The process's watch: one descriptor for every mapping it registers, made
// at the first watch and kept, so that an open pays neither its making nor
// its closing (a close while a mapping is registered would also walk that
// mapping's page tables).  Its number and the process that made it share
// one word: a forked child finds its parent's there and makes its own.
// The descriptor's inode tells it from a file of the program's that took
// its number after the program closed it behind the library's back.
std::atomic<uint64_t> watcher{0};
std::atomic<uint64_t> watcher_inode{0};

constexpr uint64_t watcher_word(int pid, int fd) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) | static_cast<uint32_t>(fd);
}
constexpr int watcher_pid(uint64_t w) { return static_cast<int>(w >> 32); }
constexpr int watcher_fd(uint64_t w) { return static_cast<int>(static_cast<uint32_t>(w)); }

// A watch descriptor's inode is its own, on the kernel's file system of
// anonymous inodes (no file type in its mode); 0 for anything else.
uint64_t inode_of(int fd) {
    struct stat st {};
    if (sys::track_identity(fd, &st) != 0 || (st.st_mode & S_IFMT) != 0) return 0;
    return static_cast<uint64_t>(st.st_ino);
}

// Whether fd is still the watch descriptor the word names.
bool still_the_watcher(int fd) {
    const uint64_t known = watcher_inode.load(std::memory_order_acquire);
    return known != 0 && inode_of(fd) == known;
}

// A new watch descriptor, out of the way of a program's own low numbers,
// or -1.
int make_watcher() {
    const int fd = sys::userfaultfd(O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY);
    if (fd < 0) return -1;
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = feature_wp_async;
    if (sys::track_ioctl(fd, UFFDIO_API, &api) != 0) {
        const int err = errno;
        sys::close(fd);
        errno = err;
        return -1;
    }
    return sys::move_high(fd);
}

// This process's watch descriptor, made when it has none yet (or when
// `stale`, the word's, is no longer it), or -1.
int process_watcher(uint64_t stale = 0) {
    const int me = static_cast<int>(::getpid());
    uint64_t seen = watcher.load(std::memory_order_acquire);
    while (seen == 0 || seen == stale || watcher_pid(seen) != me) {
        const int fd = make_watcher();
        if (fd < 0) return -1;
        const uint64_t inode = inode_of(fd);
        if (watcher.compare_exchange_strong(seen, watcher_word(me, fd), std::memory_order_acq_rel)) {
            // The parent's, inherited: the parent keeps its own.  A number
            // that is no longer the watch is the program's: left alone.
            if (seen != 0 && watcher_pid(seen) != me && still_the_watcher(watcher_fd(seen))) {
                sys::close(watcher_fd(seen));
            }
            watcher_inode.store(inode, std::memory_order_release);
            return fd;
        }
        sys::close(fd);  // another thread made one first
    }
    return watcher_fd(seen);
}

}  // namespace

int track(void *addr, std::size_t len) {
    uffdio_register reg{};
    reg.range.start = reinterpret_cast<uint64_t>(addr);
    reg.range.len = len;
    reg.mode = UFFDIO_REGISTER_MODE_WP;
    int fd = process_watcher();
    if (fd < 0) return -1;
    if (sys::track_ioctl(fd, UFFDIO_REGISTER, &reg) == 0) return fd;
    // Refused: by the kernel, or by whatever has the watch's number now
    // that the program closed it.  Then a new watch, once.
    const int err = errno;
    if (still_the_watcher(fd)) {
        errno = err;
        return -1;
    }
    fd = process_watcher(watcher_word(static_cast<int>(::getpid()), fd));
    if (fd < 0 || sys::track_ioctl(fd, UFFDIO_REGISTER, &reg) != 0) return -1;
    return fd;
}

int open_page_map_of(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/pagemap", pid);
    return sys::open_proc(path);
}

scan written(int map, uint64_t start, uint64_t end, std::vector<range> *out) {
    std::vector<range> found;
    std::vector<range> *into = out != nullptr ? &found : nullptr;
    // Written pages first, then those neither present nor swapped (a
    // protected page that leaves the mapping keeps a mark, so such a page
    // was dropped after a write, or never scanned): in this order a page
    // dropped between the two walks is caught by the second.
    if (const scan s = pass(map, start, end, 0, page_is_written, into); s != scan::ok) return s;
    const uint64_t gone = page_is_present | page_is_swapped;
    if (const scan s = pass(map, start, end, gone, gone, into); s != scan::ok) return s;

    if (out != nullptr) {
        merge(found);
        out->insert(out->end(), found.begin(), found.end());
    }
    return scan::ok;
}

void merge(std::vector<range> &ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const range &a, const range &b) { return a.start < b.start; });
    std::vector<range> merged;
    for (const range &r : ranges) append(merged, r.start, r.end);
    ranges = std::move(merged);
}

}  // namespace mavrek::platform::write_track
