// Snapshots of the database file.  While one is on, the process's mapping of
// the file is private copy-on-write and growth goes to anonymous pages; at
// the end every page the process wrote meanwhile is written to the file
// before the shared mapping is put back, so that nothing written during the
// snapshot is lost.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "region/lock.h"
#include "platform/snapshot_driver.h"
#include "platform/sys.h"
#include "region/region.h"

namespace mavrek::region {
namespace {

namespace sys = platform::sys;

constexpr uint32_t map_shared_bit = MAP_SHARED;
constexpr uint32_t sharing_bits = MAP_SHARED | MAP_PRIVATE | MAP_FIXED;  // 0x13

uint64_t remap_length(const file_process_state_s *st) { return page_round(st->heap_len + header_page); }

void map_over(mavrek_handle_s *h, uint32_t flags) {
    const uint64_t len = remap_length(h->state);
    void *base = h->header;  // where this process maps the region
    void *p = sys::mmap(base, len, PROT_READ | PROT_WRITE, static_cast<int>(flags | MAP_FIXED),
                        h->state->fd, 0);
    if (p == MAP_FAILED) fatal(msg::main::snapshot_map_failed, len, base, error_text());
    // The new mapping replaced the watched one.
    if ((flags & map_shared_bit) != 0) {
        watch_writes(h);
    } else {
        unwatch_writes(h);
    }
}

// True for a page that this process wrote since the private remap: present
// (or swapped out) and no longer the file's page.
bool page_is_private(uint64_t entry) {
    constexpr uint64_t present = uint64_t{1} << 63;
    constexpr uint64_t swapped = uint64_t{1} << 62;
    constexpr uint64_t file_page = uint64_t{1} << 61;
    return (entry & swapped) != 0 || ((entry & present) != 0 && (entry & file_page) == 0);
}

bool write_page_range(int fd, const char *base, uint64_t from, uint64_t to) {
    while (from < to) {
        ssize_t n = sys::pwrite(fd, base + from, to - from, static_cast<off_t>(from));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        from += static_cast<uint64_t>(n);
    }
    return true;
}

// Brings the file to the region's length and writes every privately
// modified page of [base, base + len) into it.  Without the page map the
// whole region is written.
bool write_back(mavrek_handle_s *h, uint64_t len) {
    const int fd = h->state->fd;
    if (!descriptor_is_database(h, fd)) return false;
    const char *base = reinterpret_cast<const char *>(h->header);
    struct stat st {};
    if (sys::fstat(fd, &st) != 0) return false;
    if (static_cast<uint64_t>(st.st_size) < len) {
        if (sys::ftruncate(fd, static_cast<off_t>(len)) != 0) return false;
        if (sys::fallocate(fd, 0, st.st_size, static_cast<off_t>(len) - st.st_size) != 0 &&
            errno != EOPNOTSUPP) {
            return false;
        }
    }
    const auto p = static_cast<uint64_t>(static_cast<int64_t>(page_size));
    const int map = sys::open_page_map();
    if (map < 0) return write_page_range(fd, base, 0, len);
    bool ok = true;
    uint64_t entries[512];
    const uint64_t pages = len / p;
    uint64_t run_start = 0, run_end = 0;  // a run of private pages, as offsets
    for (uint64_t first = 0; ok && first < pages; first += 512) {
        const uint64_t count = pages - first < 512 ? pages - first : 512;
        const uint64_t first_page = reinterpret_cast<uint64_t>(base) / p + first;
        if (sys::read_page_map(map, entries, count, first_page) != static_cast<ssize_t>(count * 8)) {
            sys::close(map);
            return write_page_range(fd, base, 0, len);
        }
        for (uint64_t i = 0; ok && i < count; ++i) {
            const uint64_t off = (first + i) * p;
            if (!page_is_private(entries[i])) continue;
            if (off != run_end) {
                ok = write_page_range(fd, base, run_start, run_end);
                run_start = off;
            }
            run_end = off + p;
        }
    }
    sys::close(map);
    return ok && write_page_range(fd, base, run_start, run_end);
}

}  // namespace
}  // namespace mavrek::region

using namespace mavrek::region;

extern "C" {

MAVREK_API int mavrek_snapshot_on(mavrek_handle_s *handle) {
    if (handle == nullptr || handle->header == nullptr || handle->state == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("mavrek_snapshot_on", handle == nullptr ? "handle" : "the handle's header or state");
        return -1;
    }
    const mavrek::region::serialised serial(handle);
    file_process_state_s *st = handle->state;
    if (st->snapshot_on != 0) {
        mavrek::log(mavrek::msg::main::snapshot_already_on);
        return 0;
    }
    // A remap would replace an anonymous region's contents with fresh
    // memory, and a huge-page region is not one mapping of one file.
    if (st->fd < 0 || st->hugetlb != 0) {
        errno = EOPNOTSUPP;
        mavrek::log(mavrek::msg::main::snapshot_on_failed, error_text());
        return -1;
    }
    const bool shared = (st->map_flags & map_shared_bit) != 0;
    if (shared) map_over(handle, (st->map_flags & ~sharing_bits) | MAP_PRIVATE);
    int r = mavrek::platform::snapshot_request(st->fd, mavrek::platform::SNAPSHOT_ON, nullptr);
    if (r == 0) {
        st->snapshot_on = 1;
        state_of(handle)->snapshot_file_part = remap_length(st);
        return 0;
    }
    mavrek::log(mavrek::msg::main::snapshot_on_failed, error_text());
    if (shared) map_over(handle, st->map_flags);
    st->snapshot_on = 0;
    return r;
}

MAVREK_API int mavrek_snapshot_off(mavrek_handle_s *handle) {
    if (handle == nullptr || handle->header == nullptr || handle->state == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("mavrek_snapshot_off", handle == nullptr ? "handle" : "the handle's header or state");
        return -1;
    }
    const mavrek::region::serialised serial(handle);
    file_process_state_s *st = handle->state;
    if (st->snapshot_on == 0) {
        mavrek::log(mavrek::msg::main::snapshot_already_off);
        return 0;
    }
    if (mavrek::platform::snapshot_request(st->fd, mavrek::platform::SNAPSHOT_OFF, nullptr) != 0) {
        mavrek::fatal(mavrek::msg::main::snapshot_off_failed, error_text());
    }
    if ((st->map_flags & map_shared_bit) != 0) {
        // The length covers the anonymous pages added during the snapshot.
        const uint64_t len = remap_length(st);
        if (!write_back(handle, len)) mavrek::fatal(mavrek::msg::main::snapshot_map_failed, len, handle->header, error_text());
        map_over(handle, st->map_flags);
    }
    st->snapshot_on = 0;
    return 0;
}

}  // extern "C"
