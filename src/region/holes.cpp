// Holes in a database file at open.  A file copied sparsely (cp, rsync,
// a backup tool), or one whose free chunks gave pages back, may have no
// blocks under parts of the region; a store there on a full disk is a
// SIGBUS.  The heap accounts for the holes under its free chunks' interiors
// and fills those before reuse; every other hole gets its blocks here,
// before the heap writes anything.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "heap/heap.h"
#include "platform/sys.h"
#include "region/open.h"

namespace mavrek::region {
namespace {

// The holes of fd over [from, to), in order, from the file's extent map:
// a fallocated region is a handful of extents, whatever its page cache
// holds.  False when the file system keeps no extent map.
bool holes_from_extents(int fd, off_t from, off_t to, std::vector<heap::address_range> &out) {
    constexpr unsigned batch = 128;
    alignas(fiemap) unsigned char buf[sizeof(fiemap) + batch * sizeof(fiemap_extent)];
    auto *fm = reinterpret_cast<fiemap *>(buf);
    out.clear();
    off_t covered = from;  // everything before this is data or already listed
    for (;;) {
        std::memset(buf, 0, sizeof buf);
        fm->fm_start = static_cast<uint64_t>(covered);
        fm->fm_length = static_cast<uint64_t>(to - covered);
        fm->fm_extent_count = batch;
        if (sys::ioctl(fd, FS_IOC_FIEMAP, fm) != 0) return false;
        bool last = fm->fm_mapped_extents < batch;
        for (unsigned i = 0; i < fm->fm_mapped_extents; ++i) {
            const fiemap_extent &e = fm->fm_extents[i];
            const auto start = static_cast<off_t>(e.fe_logical);
            const auto end = static_cast<off_t>(e.fe_logical + e.fe_length);
            if (start > covered) out.push_back({static_cast<uintptr_t>(covered),
                                                static_cast<uintptr_t>(std::min(start, to))});
            covered = std::max(covered, end);
            if ((e.fe_flags & FIEMAP_EXTENT_LAST) != 0) last = true;
        }
        if (covered >= to) break;
        if (last || fm->fm_mapped_extents == 0) {
            out.push_back({static_cast<uintptr_t>(covered), static_cast<uintptr_t>(to)});
            break;
        }
    }
    return true;
}

// The same from SEEK_HOLE; empty on a file system that cannot tell (it
// reports the whole file as data).  A look that fails (not at the end)
// leaves the rest unknown: it counts as one hole, to be reserved whole.
std::vector<heap::address_range> holes_of(int fd, off_t from, off_t to) {
    std::vector<heap::address_range> out;
    if (holes_from_extents(fd, from, to, out)) return out;
    out.clear();
    for (off_t at = from; at < to;) {
        off_t hole = sys::lseek(fd, at, SEEK_HOLE);
        if (hole < 0 && errno != ENXIO) hole = at;
        if (hole < 0 || hole >= to) break;
        off_t data = sys::lseek(fd, hole, SEEK_DATA);
        if (data < 0 || data > to) data = to;  // ENXIO: a hole up to the end (or unknown)
        out.push_back({static_cast<uintptr_t>(hole), static_cast<uintptr_t>(data)});
        at = data;
    }
    return out;
}

}  // namespace

bool reserve_unbooked_holes(mavrek_handle_s *h, const char *path) {
    const file_process_state_s *st = h->state;
    if (st->fd < 0 || private_mapping(st) || st->hugetlb != 0) return true;
    const auto length = static_cast<off_t>(page_round(st->heap_len + header_page));
    std::vector<heap::address_range> holes = holes_of(st->fd, static_cast<off_t>(header_page), length);
    if (holes.empty()) return true;
    // The holes the heap accounts for stay; a heap the walk finds damaged
    // has every hole filled.
    std::vector<heap::address_range> booked;
    if (!heap::booked_holes(h, booked)) booked.clear();
    std::sort(booked.begin(), booked.end(), [](auto &x, auto &y) { return x.start < y.start; });
    const auto base = reinterpret_cast<uintptr_t>(h->header);
    auto b = booked.begin();
    for (const heap::address_range &hole : holes) {
        uintptr_t at = base + hole.start;
        const uintptr_t end = base + hole.end;
        while (at < end) {
            while (b != booked.end() && b->end <= at) ++b;
            // [at, stop) is not booked; then the booked part is skipped.
            const uintptr_t stop = b != booked.end() && b->start < end ? std::max(at, b->start) : end;
            if (stop > at &&
                reserve_file_space(h, reinterpret_cast<void *>(at), stop - at) == reserve_result::failed) {
                log(msg::main::db_extend_failed, path, static_cast<uint64_t>(stop - at));
                errno = ENOSPC;
                return false;
            }
            at = stop;
            if (b != booked.end() && b->start <= at) at = std::min(end, b->end);
        }
    }
    return true;
}

}  // namespace mavrek::region
