// A database on a huge-page file system.  The huge-page file keeps the size
// S computed at every open and is never resized; all growth goes to an
// optional ordinary overflow file mapped right after it.  The huge-page
// file's lock is taken as a regular database file's is (open.cpp): created
// exclusively, held by every open, exclusive for an open that is alone.
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/overflow_path.h"
#include "region/open.h"

namespace mavrek::region {
namespace {

constexpr const char *hugepage_size_variable = "VELTO_HUGEPAGE_SIZE";
constexpr std::size_t overflow_path_max = 128;
static_assert(sizeof open_attempt{}.made_overflow == overflow_path_max && sizeof open_attempt{}.overflow_path == overflow_path_max);

const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The overflow file's path, or null when no overflow location is configured.
const char *overflow_path(const char *path, char (&buffer)[overflow_path_max]) {
    buffer[0] = '\0';
    return platform::overflow_path_lookup(base_name(path), buffer, overflow_path_max);
}

// A file elsewhere than on a huge-page file system keeps its own length
// when it is mapped, and the first touch of the mapping past its end kills
// the process (SIGBUS): this branch maps no other file.
bool is_hugetlbfs(const struct statfs &fs) {
    return fs.f_type == static_cast<decltype(fs.f_type)>(HUGETLBFS_MAGIC);
}

bool on_hugetlbfs(int fd) {
    struct statfs fs {};
    return sys::fstatfs(fd, &fs) == 0 && is_hugetlbfs(fs);
}

// The directory a new database file goes into, looked at before the file
// is made so that a refused creation leaves none behind.  A directory that
// cannot be looked at passes: the creation then fails, or the check of the
// new file's descriptor refuses it.
bool directory_on_hugetlbfs(const char *path) {
    char dir[PATH_MAX] = ".";
    if (const char *slash = std::strrchr(path, '/'); slash != nullptr) {
        const auto n = slash == path ? 1 : static_cast<std::size_t>(slash - path);  // "/db": "/"
        if (n >= sizeof dir) return true;
        std::memcpy(dir, path, n);
        dir[n] = '\0';
    }
    struct statfs fs {};
    return sys::statfs(dir, &fs) != 0 || is_hugetlbfs(fs);
}

bool refuse_off_hugetlbfs(const char *path) {
    log(msg::main::not_hugetlbfs, path);
    errno = EINVAL;
    return false;
}

// Maps `len` bytes of the overflow file at exactly `at` (`sharing`, when
// not 0, replaces the open's sharing flag).
void *map_overflow(open_attempt &a, char *at, uint64_t len, int sharing = 0) {
    int flags = static_cast<int>(a.state->map_flags);
    if (sharing != 0) flags = (flags & ~(MAP_SHARED | MAP_PRIVATE)) | sharing;
    void *p = sys::map_exact(at, len, PROT_READ | PROT_WRITE, flags, a.state->overflow_fd, 0);
    if (p != MAP_FAILED) {
        a.extra_addr = p;
        a.extra_len = len;
    }
    return p;
}

// How an attempt at the path ended (as for a regular file, open.cpp).
enum class step { done, failed, again };

step open_existing_hugetlb(open_attempt &a, const char *path, void *hint, uint64_t S);

// Whether `path` is a symbolic link (that leads nowhere, when opening it
// found no file).
bool is_link(const char *path) {
    struct stat st {};
    return sys::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// Lays a new database in the huge-page file open at fd, which this open
// created or found left by a creator that died, through shared mappings
// (finish_open maps a private open's privately once it is finished).  From
// here on a failure removes the file.
bool lay_new_hugetlb(open_attempt &a, const char *path, void *hint, uint64_t S) {
    file_process_state_s *st = a.state;
    if (a.made_file == nullptr && !claim_made_file(a, path)) {
        log(msg::main::huge_db_open_failed, path, error_text());
        return false;
    }
    auto *m = static_cast<char *>(a.map(hint, S, false, MAP_SHARED));
    if (m == MAP_FAILED) {
        log(msg::main::huge_db_map_failed, path, error_text());
        return false;
    }
    char buffer[overflow_path_max];
    const char *ovf = overflow_path(path, buffer);
    if (ovf == nullptr) {
        setup_new_header(a, m, S);
        return true;
    }
    log(msg::main::huge_overflow_name, ovf);
    char *at = m + S;
    log(msg::main::huge_overflow_address, at);
    // Made exclusively, and never through a symbolic link: a file already
    // there is another database's (the same base name in another
    // directory) or was planted there, and opening it would truncate it.
    // The database file made above goes again with the failed creation
    // (open_attempt::fail), and so does an overflow file this creation
    // made and could not finish.
    st->overflow_fd = sys::open(ovf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (st->overflow_fd < 0 && errno == EEXIST) {
        log(msg::main::overflow_exists, ovf);
        errno = EEXIST;
        return false;
    }
    if (st->overflow_fd < 0) {
        log(msg::main::huge_overflow_open_failed, ovf, error_text());
        return false;
    }
    std::strcpy(a.made_overflow, ovf);
    const auto p = static_cast<uint64_t>(static_cast<int64_t>(page_size));
    if (!within_file_size_limit(path, "overflow", p) || sys::ftruncate(st->overflow_fd, static_cast<off_t>(p)) != 0) {
        const int err = errno;
        log(msg::main::huge_overflow_extend_failed, ovf, page_size, error_text());
        errno = err;
        return false;
    }
    if (map_overflow(a, at, p, MAP_SHARED) == MAP_FAILED) {
        log(msg::main::huge_overflow_map_failed, ovf, error_text());
        return false;
    }
    st->overflow_addr = at;
    st->hugetlb_size = S;
    st->overflow_len = p;
    setup_new_header(a, m, S + p);
    return true;
}

step create_hugetlb(open_attempt &a, const char *path, void *hint, uint64_t S) {
    file_process_state_s *st = a.state;
    log(msg::main::huge_db_missing, path);
    if (!directory_on_hugetlbfs(path)) {
        refuse_off_hugetlbfs(path);
        return step::failed;
    }
    // Made exclusively: of two processes creating the database at once, one
    // lays the header and the other opens it once that is finished.
    st->fd = sys::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (st->fd < 0 && errno == EEXIST) {
        if (is_link(path)) {  // a link that leads nowhere
            refuse_off_hugetlbfs(path);
            return step::failed;
        }
        if (a.mode == open_mode::open_or_create) return step::again;
        log(msg::main::huge_db_open_failed, path, error_text());
        errno = EEXIST;
        return step::failed;
    }
    if (st->fd < 0) {
        const int err = errno;
        log(msg::main::huge_db_open_failed, path, error_text());
        errno = err;
        return step::failed;
    }
    // As for a regular file: an open that took the new file for a dead
    // creator's holds it now, or has laid a database in it.
    if (!lock_new_file(a)) {
        if (errno == EWOULDBLOCK) return step::again;
        const int err = errno;
        log(msg::main::huge_db_open_failed, path, error_text());
        errno = err;
        return step::failed;
    }
    struct stat fst {};
    if (sys::fstat(st->fd, &fst) != 0) {
        const int err = errno;
        log(msg::main::huge_db_open_failed, path, error_text());
        errno = err;
        return step::failed;
    }
    if (fst.st_size != 0) return step::again;
    claim_made_file(a, path, &fst);  // this open's from here on: a failure removes it
    if (!on_hugetlbfs(st->fd)) {
        refuse_off_hugetlbfs(path);
        return step::failed;
    }
    return lay_new_hugetlb(a, path, hint, S) ? step::done : step::failed;
}

// The region's lengths from the header's end; false (message 2) for a
// database made with a larger huge-page part than this open computes.
bool take_end(file_process_state_s *st, const mavrek_header_s *hdr, uint64_t S) {
    char *b = static_cast<char *>(hdr->base);
    char *end = static_cast<char *>(*static_cast<void *const volatile *>(&hdr->end));
    if (static_cast<uint64_t>(end - b) < S) {
        log(msg::main::huge_end_wrong, end, b + S);
        return false;
    }
    st->heap_len = static_cast<uint64_t>(end - static_cast<char *>(hdr->data_start));
    st->overflow_len = static_cast<uint64_t>(end - b) - S;
    return true;
}

// How often an open looks again at an overflow file shorter than the
// header's end says, and how long it waits in between.
constexpr int end_looks = 5;
constexpr int end_look_ms = 2;

// The existing database's part after its lock and its mapping; false
// when the open fails.
bool open_locked_hugetlb(open_attempt &a, const char *path, char *got, uint64_t S);

step open_existing_hugetlb(open_attempt &a, const char *path, void *hint, uint64_t S) {
    file_process_state_s *st = a.state;
    log(msg::main::huge_db_exists, path);
    if (!on_hugetlbfs(st->fd)) {
        refuse_off_hugetlbfs(path);
        return step::failed;
    }
    if (!lock_existing_file(a, file_finished, path)) {
        if (a.vanished) return step::again;
        const int err = errno;
        if (err == EAGAIN && a.why == nullptr) a.why = "creation in progress";  // its creator holds it and has not finished
        if (!a.locked_by_other) log(msg::main::huge_header_uninitialized, path);
        errno = err;
        return step::failed;
    }
    auto *got = static_cast<char *>(a.map(hint, S));
    if (got == MAP_FAILED) {
        log(msg::main::huge_db_remap_failed, path, error_text());
        return step::failed;
    }
    const auto *hdr = reinterpret_cast<const mavrek_header_s *>(got);
    if (!header_plausible(hdr, UINT64_MAX)) {
        mavrek_header_s finished = *hdr;
        finished.initialized = 1;
        const bool unfinished = hdr->initialized == 0 && header_plausible(&finished, UINT64_MAX);
        // Alone with what a dead creator left: the database is made anew.
        if (a.exclusive && may_create(a) && left_by_dead_creator(st->fd, unfinished)) {
            log(msg::main::unfinished_laid_anew, path);
            if (a.unmap() != 0) return step::failed;
            return lay_new_hugetlb(a, path, hint, S) ? step::done : step::failed;
        }
        a.why = unfinished ? "creation never finished" : "not a database file: no header";
        log(msg::main::huge_header_uninitialized, path);
        errno = EINVAL;
        return step::failed;
    }
    return open_locked_hugetlb(a, path, got, S) ? step::done : step::failed;
}

bool open_locked_hugetlb(open_attempt &a, const char *path, char *got, uint64_t S) {
    file_process_state_s *st = a.state;
    const auto *hdr = reinterpret_cast<const mavrek_header_s *>(got);
    char *b = static_cast<char *>(hdr->base);
    if (got != b) {
        if (a.unmap() != 0) {
            log(msg::main::huge_db_unmap_failed, path, error_text());
            return false;
        }
        // Never over a mapping this process already has at the recorded base.
        if (a.map(b, S, true) == MAP_FAILED) {
            const int err = errno;
            log(msg::main::huge_db_rebase_failed, path, S, b, error_text());
            if (err == EEXIST) name_holder_of_base(a, path, b, S);
            errno = err;
            return false;
        }
        hdr = reinterpret_cast<const mavrek_header_s *>(b);
    }
    if (!take_end(st, hdr, S)) return false;
    char buffer[overflow_path_max];
    const char *ovf = overflow_path(path, buffer);
    if (ovf == nullptr) {
        if (st->overflow_len != 0) {
            log(msg::main::huge_overflow_path_unset, platform::overflow_path_variable);
            return false;
        }
        return true;
    }
    log(msg::main::huge_overflow_name_found, ovf);
    if (st->overflow_len == 0) {
        log(msg::main::huge_overflow_length_wrong);
        return false;
    }
    char *at = b + S;
    log(msg::main::huge_overflow_address_found, at);
    st->overflow_fd = sys::open(ovf, (a.read_only ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC);
    if (st->overflow_fd < 0) {
        log(msg::main::huge_overflow_reopen_failed, ovf, error_text());
        return false;
    }
    // The overflow area must not reach past its file's end; a longer file
    // is what a kill inside growth (the file grows first) or a trim (the
    // file shrinks last) leaves.  An end read before the file's length
    // therefore fits it unless another process trimmed in between: then
    // the open looks again.
    for (int look = 1;; ++look) {
        struct stat ost {};
        const bool known = sys::fstat(st->overflow_fd, &ost) == 0;
        if (known && !S_ISREG(ost.st_mode)) {
            log(msg::main::overflow_not_regular, ovf);
            errno = EINVAL;
            return false;
        }
        if (known && static_cast<uint64_t>(ost.st_size) >= st->overflow_len) break;
        if (!known || look == end_looks) {
            log(msg::main::huge_overflow_length_wrong);
            return false;
        }
        const timespec ts{0, end_look_ms * 1000000L};
        nanosleep(&ts, nullptr);
        if (!take_end(st, hdr, S)) return false;
    }
    if (map_overflow(a, at, st->overflow_len) == MAP_FAILED) {
        log(msg::main::huge_overflow_remap_failed, ovf, error_text());
        return false;
    }
    st->overflow_addr = at;
    st->hugetlb_size = S;
    // The heap's records in the overflow area are compared with its state
    // by the floor above (an overflow file of the right length may still be
    // another database's).
    std::strcpy(a.overflow_path, ovf);
    return true;
}

}  // namespace

void remove_made_overflow(const char *path, int fd) {
    struct stat made {}, now {};
    if (sys::fstat(fd, &made) == 0 && sys::lstat(path, &now) == 0 && made.st_dev == now.st_dev &&
        made.st_ino == now.st_ino) {
        sys::unlink(path);
    }
}

// S, the huge-page part's size: `mib` MiB raised to a multiple of the huge
// page size h, which must be a power of two; 0 when h is not usable.
uint64_t hugetlb_part_size(long mib, long h) {
    if (h <= 0 || (h & (h - 1)) != 0) return 0;
    const auto hu = static_cast<uint64_t>(h);
    return (static_cast<uint64_t>(mib) * 1048576 + hu - 1) & ~(hu - 1);
}

bool open_hugetlb(open_attempt &a, const char *path, void *hint, long mib) {
    a.state->hugetlb = 1;
    const char *hv = std::getenv(hugepage_size_variable);
    if (hv == nullptr) {
        log(msg::main::huge_page_size_unset, hugepage_size_variable);
        return false;
    }
    const long h = std::strtol(hv, nullptr, 10);
    log(msg::main::huge_page_size, static_cast<int32_t>(h));
    const uint64_t S = hugetlb_part_size(mib, h);
    if (S == 0) {
        log(msg::main::huge_page_size_wrong, hugepage_size_variable);
        return false;
    }
    log(msg::main::huge_db_size, path, static_cast<int32_t>(S));
    // As for a regular file (open.cpp): made again from the path, a few
    // times, when a file vanished or appeared meanwhile.
    constexpr int attempts = 8;
    for (int attempt = 1;; ++attempt) {
        step r;
        a.state->fd = a.mode == open_mode::create_only
                          ? -1
                          : sys::open(path, (a.read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (a.state->fd >= 0) {
            r = open_existing_hugetlb(a, path, hint, S);
        } else if (a.mode == open_mode::create_only || (errno == ENOENT && may_create(a))) {
            r = create_hugetlb(a, path, hint, S);
        } else {
            const int err = errno;
            if (err == ENOENT && is_link(path)) return refuse_off_hugetlbfs(path);
            log(msg::main::huge_db_open_failed, path, error_text());
            errno = err;
            return false;
        }
        if (r != step::again) return r == step::done;
        a.drop_file();
        if (attempt == attempts) {
            log(msg::main::huge_db_open_failed, path, static_cast<const char *>(std::strerror(EAGAIN)));
            errno = EAGAIN;
            return false;
        }
    }
}

// A huge-page region catches up with another process's growth by resizing
// its overflow area in place.
void remap_hugetlb(mavrek_handle_s *h, uint64_t n) {
    file_process_state_s *st = h->state;
    const mavrek_header_s *hdr = h->header;
    const uint64_t region = n + header_page;
    if (st->overflow_fd < 0 || region < st->hugetlb_size + static_cast<uint64_t>(page_size)) {
        errno = EINVAL;
    } else {
        const uint64_t len = region - st->hugetlb_size;
        void *r = sys::mremap(st->overflow_addr, st->overflow_len, len, 0);
        if (r != MAP_FAILED) {
            st->overflow_len = len;
            st->heap_len = n;
            mapping_changed(h);
            return;
        }
    }
    fatal(msg::main::remap_failed, region, hdr->base, error_text());
}

}  // namespace mavrek::region
