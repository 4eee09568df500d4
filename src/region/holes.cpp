// The holes of a database file: the parts of it that have no blocks (a
// file copied sparsely, pages given back).
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/sys.h"
#include "region/open.h"

namespace mavrek::region {
namespace {

// The holes of fd over [from, to), in order, from the file's extent map:
// a fallocated region is a handful of extents, whatever its page cache
// holds.  False when the file system keeps no extent map.
bool holes_from_extents(int fd, off_t from, off_t to, std::vector<file_range> &out) {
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
            if (start > covered) out.push_back({static_cast<uint64_t>(covered), static_cast<uint64_t>(std::min(start, to))});
            covered = std::max(covered, end);
            if ((e.fe_flags & FIEMAP_EXTENT_LAST) != 0) last = true;
        }
        if (covered >= to) break;
        if (last || fm->fm_mapped_extents == 0) {
            out.push_back({static_cast<uint64_t>(covered), static_cast<uint64_t>(to)});
            break;
        }
    }
    return true;
}

}  // namespace

// The extent map first; SEEK_HOLE where the file system keeps none (it
// reports the whole file as data where it cannot tell).  A look that
// fails (not at the end) leaves the rest unknown: it counts as one hole,
// to be reserved whole.
std::vector<file_range> file_holes(int fd, uint64_t from_offset, uint64_t to_offset) {
    const auto from = static_cast<off_t>(from_offset), to = static_cast<off_t>(to_offset);
    std::vector<file_range> out;
    if (holes_from_extents(fd, from, to, out)) return out;
    out.clear();
    for (off_t at = from; at < to;) {
        off_t hole = sys::lseek(fd, at, SEEK_HOLE);
        if (hole < 0 && errno != ENXIO) hole = at;
        if (hole < 0 || hole >= to) break;
        off_t data = sys::lseek(fd, hole, SEEK_DATA);
        if (data < 0 || data > to) data = to;  // ENXIO: a hole up to the end (or unknown)
        out.push_back({static_cast<uint64_t>(hole), static_cast<uint64_t>(data)});
        at = data;
    }
    return out;
}

}  // namespace mavrek::region
