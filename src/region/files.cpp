// The files behind an open, which the program or another process may
// change behind the library's back: whether a descriptor still names the
// file the open found, and whether each file still holds every page that
// this process maps of it.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/sys.h"
#include "region/region.h"

namespace mavrek::region {

descriptor_state descriptor_names(const mavrek_handle_s *h, int fd, struct stat &st) {
    const open_state *s = state_of(h);
    const bool overflow = fd == s->pub.overflow_fd;
    if (platform::sys::fstat(fd, &st) != 0) return errno == EBADF ? descriptor_state::closed : descriptor_state::unknown;
    const bool same = st.st_dev == (overflow ? s->overflow_dev : s->file_dev) &&
                      st.st_ino == (overflow ? s->overflow_ino : s->file_ino);
    return same ? descriptor_state::database : descriptor_state::other_file;
}

bool within_file_size_limit(const char *who, const char *which, uint64_t size) {
    struct rlimit limit {};
    // A limit that cannot be read is none: the resize then tells.
    if (platform::sys::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        size <= limit.rlim_cur) {
        return true;
    }
    log(msg::main::file_size_limit, who, which, static_cast<int64_t>(size), static_cast<int64_t>(limit.rlim_cur));
    errno = EFBIG;
    return false;
}

bool descriptor_is_database(const mavrek_handle_s *h, int fd) {
    if (fd < 0) return true;  // no file: the call it guards fails by itself
    struct stat st {};
    const descriptor_state d = descriptor_names(h, fd, st);
    if (d == descriptor_state::database) return true;
    const bool overflow = fd == h->state->overflow_fd;
    log(msg::main::descriptor_moved, static_cast<int32_t>(fd), overflow ? "overflow" : "database",
        d == descriptor_state::other_file ? "it names another file now" : "it cannot be examined");
    errno = ENOMEM;
    return false;
}

namespace {

// Whether the file behind fd holds every page of the `len` bytes mapped
// from `at`; else what is missing.  A page the file reaches into at all is
// readable (past the file's end it reads as zeros).
bool covers(const mavrek_handle_s *h, int fd, const char *at, uint64_t len, short_file &out) {
    struct stat st {};
    if (fd < 0 || len == 0 || descriptor_names(h, fd, st) != descriptor_state::database) return true;
    const auto length = static_cast<uint64_t>(st.st_size);
    if (page_round(length) >= page_round(len)) return true;
    out = {true, fd == h->state->overflow_fd, static_cast<int64_t>(st.st_size), len, at + page_round(length)};
    return false;
}

}  // namespace

short_file find_short_file(const mavrek_handle_s *h) {
    const open_state *s = state_of(h);
    const file_process_state_s *st = &s->pub;
    short_file out;
    if (st->fd < 0) return out;
    const char *base = reinterpret_cast<const char *>(h->header);
    const uint64_t region = st->heap_len + header_page;
    // The part of the region each file backs: a private open maps the file
    // as far as it reached at the open (its growth past that, and a
    // snapshot's, is anonymous memory).
    uint64_t main_part = region;
    if (st->hugetlb != 0) {
        if (st->overflow_fd >= 0) {
            main_part = std::min(region, st->hugetlb_size);
            const char *at = static_cast<const char *>(st->overflow_addr);
            const uint64_t in_region = region > st->hugetlb_size ? region - st->hugetlb_size : 0;
            covers(h, st->overflow_fd, at, std::min(st->overflow_len, in_region), out);
        }
    } else if (private_mapping(st)) {
        main_part = std::min(region, s->file_part);
    } else if (st->snapshot_on != 0) {
        main_part = std::min(region, s->snapshot_file_part);
    }
    if (!out.found) covers(h, st->fd, base, main_part, out);
    return out;
}

bool files_cover_mapping(const mavrek_handle_s *h, const char *call) {
    const short_file f = find_short_file(h);
    if (!f.found) return true;
    log(msg::main::file_short, call, f.overflow ? "overflow" : "database", f.length, f.mapped);
    errno = EINVAL;
    return false;
}

}  // namespace mavrek::region
