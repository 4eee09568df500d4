// Region growth: the heap's only way to extend or shrink its region.  The
// mapping never moves; `end` is exact to the byte and file and mapping sizes
// are derived from it by rounding up to whole pages.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "region/lock.h"
#include "platform/snapshot_driver.h"
#include "platform/sys.h"
#include "region/region.h"

namespace mavrek::region {

namespace {

namespace sys = platform::sys;

void *const sbrk_failed = MAVREK_SBRK_FAILED;

char *end_of(const mavrek_header_s *hdr) { return static_cast<char *>(hdr->end); }

// Every size below is derived from the header's base and end: they must be
// what this process maps (another process may have moved the end, and a
// damaged file may say anything), else nothing is resized (EINVAL).
bool header_matches(const mavrek_handle_s *h) {
    const mavrek_header_s *hdr = h->header;
    char *mapped_end = reinterpret_cast<char *>(h->header) + header_page + h->state->heap_len;
    return hdr->base == hdr && hdr->data_start == reinterpret_cast<char *>(h->header) + header_page &&
           hdr->end == mapped_end;
}

bool header_is_mapping(const mavrek_handle_s *h) {
    if (header_matches(h)) return true;
    log(msg::main::region_mismatch, h->header->end,
        static_cast<void *>(reinterpret_cast<char *>(h->header) + header_page + h->state->heap_len));
    errno = EINVAL;
    return false;
}

void *grow_into_anonymous(mavrek_handle_s *h, int64_t increment, char *floor);
char *private_file_end(const mavrek_handle_s *h);

// The huge-page part starts at base; growth goes to the overflow area (for
// a private open, to anonymous pages after it).
void *grow_hugetlb(mavrek_handle_s *h, int64_t increment) {
    mavrek_header_s *hdr = h->header;
    file_process_state_s *st = h->state;
    const auto p = static_cast<uint64_t>(static_cast<int64_t>(page_size));
    // The smallest valid end: the huge-page part plus the overflow's first page.
    char *limit = static_cast<char *>(hdr->data_start) + st->hugetlb_size - header_page +
                  (st->overflow_fd >= 0 ? p : 0);
    char *end = end_of(hdr);
    if (end < limit) {
        log(msg::main::huge_end_wrong, end, limit);
        return sbrk_failed;
    }
    if (increment > 0 && st->overflow_fd < 0) {
        log(msg::main::huge_used_up);
        return sbrk_failed;
    }
    if (!header_is_mapping(h)) return sbrk_failed;
    if (increment < 0) {
        if (end == limit) return end;
        if (end + increment < limit) increment = limit - end;
    }
    if (private_mapping(st)) {
        // A shrink refused below the header page leaves the end, as every
        // refused shrink of this mode does.
        void *r = grow_into_anonymous(h, increment, private_file_end(h));
        return r == sbrk_failed && increment < 0 ? end : r;
    }
    void *refused = increment > 0 ? sbrk_failed : end;
    if (!descriptor_is_database(h, st->overflow_fd)) return refused;
    const uint64_t old_len = st->overflow_len;
    const uint64_t new_len = old_len + static_cast<uint64_t>(increment);
    void *old_end = static_cast<char *>(hdr->data_start) + st->hugetlb_size - header_page + old_len;
    // The overflow file is never shorter than `end` says, whenever the
    // process dies: growth lengthens the file before the mapping and `end`
    // follow, a shrink shortens it after they did (an open takes a file
    // longer than the region).  Truncating first would also lose the
    // released pages' contents should the mapping then refuse to shrink.
    // Without an overflow file the file's resize fails first (EBADF).
    if (increment > 0 && st->overflow_fd >= 0 && !within_file_size_limit("file_sbrk", "overflow", new_len)) return refused;
    if ((increment > 0 || st->overflow_fd < 0) && sys::ftruncate(st->overflow_fd, static_cast<off_t>(new_len)) != 0) {
        log(msg::main::huge_overflow_ftruncate_failed, error_text());
        return refused;
    }
    if (sys::mremap(st->overflow_addr, old_len, new_len, 0) == MAP_FAILED) {
        log(msg::main::huge_overflow_mremap_failed, error_text());
        return refused;  // a grown file keeps its new length
    }
    hdr->end = end + increment;
    st->overflow_len = new_len;
    if (increment < 0 && sys::ftruncate(st->overflow_fd, static_cast<off_t>(new_len)) != 0) {
        log(msg::main::huge_overflow_ftruncate_failed, error_text());
        // The file kept its length and its pages: map them again.  Should
        // that fail, the region stays shrunk over a longer file.
        if (sys::mremap(st->overflow_addr, new_len, old_len, 0) == st->overflow_addr) {
            st->overflow_len = old_len;
            hdr->end = end;
            return end;
        }
    }
    return old_end;
}

// Maps fresh anonymous pages over [at, at + len), never over whatever the
// process has mapped there; false (message 7) when the range is taken.
bool map_anonymous_tail(char *at, uint64_t len, int sharing) {
    if (sys::map_exact(at, len, PROT_READ | PROT_WRITE, sharing | MAP_ANONYMOUS, -1, 0) == MAP_FAILED) {
        log(msg::main::snapshot_extend_failed, static_cast<int32_t>(errno), at, len);
        return false;
    }
    return true;
}

// Growth that leaves the file alone: during a snapshot, and always for a
// private open.  Past `floor` (the end of what this process maps of the
// file: its base during a snapshot, since the snapshot's mapping may go)
// the region grows into private anonymous pages and shrinks by unmapping
// them; below it the file's private mapping stays whole.
void *grow_into_anonymous(mavrek_handle_s *h, int64_t increment, char *floor) {
    if (!header_is_mapping(h)) return sbrk_failed;
    mavrek_header_s *hdr = h->header;
    char *end = end_of(hdr);
    char *base = reinterpret_cast<char *>(hdr);
    const int64_t new_length = (end - base) + increment;
    const bool wraps = increment > 0 ? new_length < end - base : new_length > end - base;
    if (wraps || new_length < static_cast<int64_t>(header_page)) {
        // Never below the header page, as a shared open refuses it.
        errno = EINVAL;
        log(msg::main::sbrk_mremap_failed, base, end - base, new_length, sbrk_failed, error_text());
        return sbrk_failed;
    }
    char *old_top = std::max(floor, reinterpret_cast<char *>(page_round(reinterpret_cast<uint64_t>(end))));
    char *new_end = end + increment;
    char *new_top = std::max(floor, reinterpret_cast<char *>(page_round(reinterpret_cast<uint64_t>(new_end))));
    if (old_top < new_top) {
        const auto len = static_cast<uint64_t>(new_top - old_top);
        log(msg::main::snapshot_extended, old_top, len);
        if (!map_anonymous_tail(old_top, len, MAP_PRIVATE)) return sbrk_failed;
    } else if (old_top > new_top) {
        const auto len = static_cast<uint64_t>(old_top - new_top);
        log(msg::main::snapshot_tail_shrunk, new_top, len);
        if (sys::munmap(new_top, len) != 0) {
            log(msg::main::unmap_failed, static_cast<int32_t>(errno), new_top, len);
        }
    }
    hdr->end = new_end;
    return end;
}

// The end of the file's private mapping of a private open.
char *private_file_end(const mavrek_handle_s *h) { return reinterpret_cast<char *>(h->header) + state_of(h)->file_part; }

// After a failed resize of the file: the report, then the driver's view of
// the snapshot, which must agree with this process's.  errno stays the
// resize's, whatever the driver's request left.
void report_failed_resize(mavrek_handle_s *h, int64_t new_size, int64_t increment, int err) {
    errno = err;
    log(msg::main::sbrk_ftruncate_failed, new_size, error_text(), static_cast<uint64_t>(increment));
    platform::snapshot_status status{};
    if (platform::snapshot_request(h->state->fd, platform::SNAPSHOT_STATUS, &status) != 0) {
        log(msg::main::snapshot_status_failed, error_text());
    } else {
        log(msg::main::snapshot_status, status.status != 0 ? "ON" : "OFF", status.pending);
        if ((h->state->snapshot_on == 0) != (status.status == 0)) {
            fatal(msg::main::snapshot_state_mismatch, h->state->snapshot_on, static_cast<int32_t>(status.status));
        }
    }
    errno = err;
}

// Reserves the blocks of a grown file's new tail.  A growth unit is
// written with zeros: the pages then sit in the page cache, so that their
// first touches through the mapping find them there instead of each
// allocating a block (and reading ahead) at a fault; a file system that
// has no room fails the write.  Larger growths are reserved with
// fallocate, which does not fill the page cache.  True when reserved, or
// when the file system keeps no reservations.
constexpr int64_t zero_fill_max = 1 << 20;

bool reserve_growth(int fd, int64_t offset, int64_t len) {
    if (len > zero_fill_max) return sys::fallocate(fd, 0, offset, len) == 0 || errno == EOPNOTSUPP;
    alignas(4096) static const char zeros[64 * 1024] = {};
    while (len > 0) {
        const auto n = static_cast<std::size_t>(std::min<int64_t>(len, sizeof zeros));
        const ssize_t w = sys::pwrite(fd, zeros, n, offset);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        offset += w;
        len -= w;
    }
    return true;
}

// Resizes the file from old_size to new_size; false when the region must
// not be resized.  A file that may not change size (EPERM) still lets the
// mapping shrink, or grow into room the file already has.
bool resize_file(mavrek_handle_s *h, int64_t old_size, int64_t new_size, int64_t increment) {
    const int fd = h->state->fd;
    if (!descriptor_is_database(h, fd)) return false;
    // Past the process's file size limit the resize would raise SIGXFSZ.
    if (new_size > old_size && !within_file_size_limit("file_sbrk", "database", static_cast<uint64_t>(new_size))) {
        return false;
    }
    int64_t reserve_from = old_size;
    const guard g = take_shrink_guard(fd);
    // Held until the new blocks are reserved too: a copy that began in
    // between would miss the zeros written there.
    struct guard_held {
        int fd;
        bool held;
        ~guard_held() {
            if (held) release_shrink_guard(fd);
        }
    } const hold{fd, g == guard::held};
    if (g == guard::copy_runs) {
        // A copy runs: no byte of the file may change but through the
        // mapping.  A shrink keeps the file's length, as a file that may
        // not change size does, and a growth into room the file still has
        // takes it as it is.
        if (new_size <= old_size) {
            log(msg::main::shrink_not_required, old_size, new_size);
            return true;
        }
        struct stat st {};
        if (sys::fstat(fd, &st) != 0) {
            report_failed_resize(h, new_size, increment, errno);
            return false;
        }
        if (st.st_size >= new_size) {
            log(msg::main::file_big_enough, old_size, static_cast<int64_t>(st.st_size), new_size);
            return true;
        }
        if (st.st_size > reserve_from) reserve_from = st.st_size;
    }
    if (sys::ftruncate(fd, new_size) == 0) {
        if (new_size <= old_size) return true;
        // Reserve the new blocks, so that a full disk fails here and not
        // with a fault on the first touch of a new page.
        if (reserve_growth(fd, reserve_from, new_size - reserve_from)) return true;
        const int err = errno;
        sys::ftruncate(fd, old_size);
        report_failed_resize(h, new_size, increment, err);
        return false;
    }
    int err = errno;
    if (err == EPERM) {
        if (new_size < old_size) {
            log(msg::main::shrink_not_required, old_size, new_size);
            return true;
        }
        struct stat st {};
        if (sys::fstat(fd, &st) != 0) {
            log(msg::main::db_stat_failed, static_cast<int32_t>(fd), static_cast<int32_t>(errno));
        } else if (st.st_size > new_size) {
            log(msg::main::file_big_enough, old_size, static_cast<int64_t>(st.st_size), new_size);
            return true;
        }
        errno = err;
    }
    report_failed_resize(h, new_size, increment, err);
    return false;
}

// One mapping of the file (or of anonymous memory) resized in place.
void *grow_regular(mavrek_handle_s *h, int64_t increment) {
    if (!header_is_mapping(h)) return sbrk_failed;
    mavrek_header_s *hdr = h->header;
    char *base = static_cast<char *>(hdr->base);
    char *end = end_of(hdr);
    // Both sizes follow from `end`, so that any increment keeps file,
    // mapping and `end` in step.
    const auto old_size = static_cast<int64_t>(page_round(static_cast<uint64_t>(end - base)));
    const int64_t new_length = (end - base) + increment;
    const bool wraps = increment > 0 ? new_length < end - base : new_length > end - base;
    if (wraps || new_length < static_cast<int64_t>(header_page)) {
        // Never below the header page: refused before anything changes.
        errno = EINVAL;
        log(msg::main::sbrk_mremap_failed, base, old_size, new_length, sbrk_failed, error_text());
        return sbrk_failed;
    }
    const auto new_size = static_cast<int64_t>(page_round(static_cast<uint64_t>(new_length)));
    // A file shrinks only after its mapping did: truncating first would lose
    // the released pages' contents should the mapping then refuse to shrink
    // (the heap goes on using them), and a process killed in between would
    // leave a file shorter than its header's end.
    const bool shrink_file = h->state->fd >= 0 && new_size < old_size;
    if (h->state->fd >= 0 && !shrink_file && !resize_file(h, old_size, new_size, increment)) return sbrk_failed;
    if (h->state->fd < 0 && (h->state->map_flags & MAP_SHARED) != 0 && new_size != old_size) {
        // Shared anonymous memory cannot be resized: its pages past the
        // original length would fault.  It grows by a further shared
        // mapping right after it, and shrinks by unmapping its tail.
        if (new_size > old_size) {
            if (!map_anonymous_tail(base + old_size, static_cast<uint64_t>(new_size - old_size), MAP_SHARED)) {
                return sbrk_failed;
            }
        } else if (sys::munmap(base + new_size, static_cast<uint64_t>(old_size - new_size)) != 0) {
            log(msg::main::unmap_failed, static_cast<int32_t>(errno), base + new_size,
                static_cast<uint64_t>(old_size - new_size));
            return sbrk_failed;
        }
        hdr->end = end + increment;
        return end;
    }
    void *r = sys::mremap(base, static_cast<uint64_t>(old_size), static_cast<uint64_t>(new_size), 0);
    if (r == MAP_FAILED || r != base) {
        log(msg::main::sbrk_mremap_failed, base, old_size, new_size, r, error_text());
        return sbrk_failed;  // a grown file keeps its new size
    }
    hdr->end = end + increment;
    if (h->state->fd >= 0 && new_size > old_size) {
        // The new pages are fresh: no readahead at their first touch (the
        // kernel would read pages of the file ahead at every fault).  The
        // whole mapping, so that it stays one piece the next growth can
        // extend.  Only advice: a refusal changes nothing.
        sys::madvise(base, static_cast<uint64_t>(new_size), MADV_RANDOM);
    }
    if (shrink_file && !resize_file(h, old_size, new_size, increment)) {
        // The file kept its length and its pages: map them again.  Should
        // that fail, the region stays shrunk over a longer file.
        if (sys::mremap(base, static_cast<uint64_t>(new_size), static_cast<uint64_t>(old_size), 0) == base) {
            hdr->end = end;
            return sbrk_failed;
        }
    }
    return end;
}

// fallocate over one file's part of the range.
reserve_result reserve_in(const mavrek_handle_s *h, int fd, off_t offset, uint64_t len) {
    if (len == 0) return reserve_result::reserved;
    if (!descriptor_is_database(h, fd)) return reserve_result::failed;
    if (sys::fallocate(fd, 0, offset, static_cast<off_t>(len)) == 0) return reserve_result::reserved;
    return errno == EOPNOTSUPP ? reserve_result::reserved : reserve_result::failed;
}

}  // namespace

reserve_result reserve_file_space(const mavrek_handle_s *h, const void *start, uint64_t len) {
    const file_process_state_s *st = h != nullptr ? h->state : nullptr;
    // Writes into a private or snapshot mapping never reach the file, and
    // the file stays untouched while a snapshot runs.
    if (st == nullptr || st->fd < 0 || (st->map_flags & MAP_SHARED) == 0 || st->snapshot_on != 0) {
        return reserve_result::skipped;
    }
    const char *base = base_of(h);
    const char *a = static_cast<const char *>(start);
    const char *e = a + len;
    if (st->hugetlb == 0 || st->overflow_fd < 0) return reserve_in(h, st->fd, a - base, len);
    // A huge-page database: the huge-page file up to the overflow area,
    // the overflow file after it.
    const char *split = static_cast<const char *>(st->overflow_addr);
    reserve_result r = reserve_result::reserved;
    if (a < split) r = reserve_in(h, st->fd, a - base, static_cast<uint64_t>(std::min(e, split) - a));
    if (r == reserve_result::reserved && e > split) {
        const char *from = std::max(a, split);
        r = reserve_in(h, st->overflow_fd, from - split, static_cast<uint64_t>(e - from));
    }
    return r;
}

}  // namespace mavrek::region

extern "C" MAVREK_API void *file_sbrk(mavrek_handle_s *handle, intptr_t increment) {
    using namespace mavrek::region;
    if (handle == nullptr || handle->header == nullptr || handle->state == nullptr) [[unlikely]] {
        refuse_null("file_sbrk", handle == nullptr ? "handle" : "the handle's header or state");
        return MAVREK_SBRK_FAILED;
    }
    const mavrek::region::serialised serial(handle);
    mavrek_header_s *hdr = handle->header;
    if (increment == 0) return hdr->end;
    if (increment > 0 && state_of(handle)->read_only) {
        mavrek::log(mavrek::msg::main::read_only_growth, "file_sbrk");
        errno = EROFS;
        return MAVREK_SBRK_FAILED;
    }
    file_process_state_s *st = handle->state;
    // heap_len is this process's own knowledge of its mapping: it follows
    // the header's end only when the header described the mapping before
    // the call (a refused call leaves it alone).
    const bool header_was_mapping = header_matches(handle);
    void *r;
    if (st->hugetlb != 0) {
        r = grow_hugetlb(handle, increment);
    } else if (st->fd >= 0 && private_mapping(st)) {
        r = grow_into_anonymous(handle, increment, private_file_end(handle));
    } else if (st->snapshot_on != 0) {
        r = grow_into_anonymous(handle, increment, reinterpret_cast<char *>(hdr));
        // A shrink unmapped the file's pages past the new end; growth maps
        // anonymous ones there.
        open_state *s = state_of(handle);
        s->snapshot_file_part = std::min(s->snapshot_file_part, page_round(static_cast<uint64_t>(
                                                                    end_of(hdr) - reinterpret_cast<char *>(hdr))));
    } else {
        r = grow_regular(handle, increment);
    }
    if (!header_was_mapping) return r;
    st->heap_len = static_cast<uint64_t>(static_cast<char *>(hdr->end) -
                                         static_cast<char *>(hdr->data_start));
    mapping_changed(handle);
    return r;
}
