// Opening, mapping and closing a database's region (the heap in it is the
// floor above's): the file's lock and who counts as alone, the header's
// checks, the descriptors; writing the region back, catching up with
// another process's growth, and reading a file's base address.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/proc.h"
#include "region/lock.h"
#include "region/open.h"

namespace mavrek::region {

int32_t page_size = 4096;

namespace {

constexpr uint64_t process_state_tag = 0xA87A314857DB0000;
constexpr uint64_t handle_tag = 0xA87A314857DB0001;

// How long an open waits for a creator to finish, and between two looks.
constexpr int lock_wait_ms = 5000;
constexpr int empty_file_wait_ms = 500;
constexpr int lock_poll_ms = 5;
// How long an open that finds work for a lone user in the header waits for
// the exclusive lock when every other holder is ending or gone (the kernel
// lets go of a killed multi-threaded process's lock some 100 ms after
// waitpid), and when the holders cannot be examined.
constexpr int alone_wait_ms = 3000;
constexpr int alone_blind_wait_ms = 250;

void sleep_ms(int ms) {
    const timespec ts{0, static_cast<long>(ms) * 1000000};
    nanosleep(&ts, nullptr);
}

constexpr const char *not_a_database = "not a database file: no header";

// How often an open looks again at a header whose end lies past the file's
// length, and how long it waits in between.
constexpr int end_looks = 5;
constexpr int end_look_ms = 2;

// Takes a copy of the header mapped at `mapped` that fits the file: its
// words are plausible and its end lies within the file.  Growth extends
// the file before it moves `end`, and a trim lowers `end` before the file,
// so an end read before the file's length fits it unless a trim came in
// between: then the open looks again.  Only the header page is read, and
// only once the file is known to hold it.  False (errno EINVAL, `why` in
// plain words) for a file that does not hold a sound header.
bool take_header(int fd, const void *mapped, mavrek_header_s &copy, const char *&why, struct stat &st,
                 uint64_t known_size) {
    for (int look = 0;; ++look) {
        // The first look may start from the length the exclusive lock's
        // look found: nobody has resized the file since.
        if (look == 0 && known_size != 0) {
            st.st_size = static_cast<off_t>(known_size);
        } else if (sys::fstat(fd, &st) != 0) {
            return false;
        }
        why = not_a_database;
        if (static_cast<uint64_t>(st.st_size) < header_page) break;
        std::memcpy(&copy, mapped, sizeof copy);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (sys::fstat(fd, &st) != 0) return false;
        if (header_plausible(&copy, static_cast<uint64_t>(st.st_size))) {
            why = nullptr;
            return true;
        }
        // Words no length makes sound, or a file that stays too short.
        if (!header_plausible(&copy, UINT64_MAX)) {
            mavrek_header_s finished = copy;
            finished.initialized = 1;
            // A creation that never finished (its creator holds the file no
            // longer) left sound words but no mark.
            if (copy.initialized == 0 && header_plausible(&finished, static_cast<uint64_t>(st.st_size))) {
                why = "creation never finished";
            }
            break;
        }
        why = "file shorter than its header says";
        if (look + 1 == end_looks) break;
        sleep_ms(end_look_ms);
    }
    errno = EINVAL;
    return false;
}

// Opens an existing database file whose descriptor is in state->fd.
bool open_existing(open_attempt &a, const char *path, void *hint, uint64_t len) {
    if (!lock_existing_file(a, file_finished, path)) {
        const int err = errno;
        if (err == EAGAIN) a.why = "creation in progress";  // its creator holds it and has not finished
        log(msg::main::header_uninitialized, path);
        errno = err;
        return false;
    }
    char *got = static_cast<char *>(a.map(hint, len));
    log(msg::main::db_exists, path, hint, got, len);
    if (got == MAP_FAILED) {
        log(msg::main::db_map_failed, path);
        return false;
    }
    mavrek_header_s hdr;
    struct stat st {};
    if (!take_header(a.state->fd, got, hdr, a.why, st, a.exclusive ? a.locked_size : 0)) {
        const int err = errno;
        log(msg::main::header_uninitialized, path);
        errno = err;
        return false;
    }
    // The file as the open found it (a descriptor moved later still names
    // it).
    auto *s = reinterpret_cast<open_state *>(a.state);
    s->file_dev = st.st_dev;
    s->file_ino = st.st_ino;
    a.file_identified = true;
    if (got != hint) log(msg::main::placed_elsewhere_existing, path, hint, got);

    char *b = static_cast<char *>(hdr.base);
    char *e = static_cast<char *>(hdr.end);
    if (hint != b || got != b) {
        log(msg::main::base_inconsistent, path, got, hint, b);
        if (a.unmap() != 0) {
            log(msg::main::base_unmap_failed, got);
            return false;
        }
        // Never over a mapping this process already has at the recorded
        // base: EEXIST when it is taken.
        if (a.map(b, len, true) == MAP_FAILED) {
            const int err = errno;
            log(msg::main::db_rebase_failed, path, len);
            errno = err;
            return false;
        }
    }
    // (A file of the length mapped needs no remap.)
    void *r = static_cast<uint64_t>(e - b) == len ? b : sys::mremap(b, len, static_cast<uint64_t>(e - b), 0);
    if (r == MAP_FAILED || r != b) {
        log(msg::main::db_mremap_failed, path, len, static_cast<uint64_t>(e - b), error_text());
        return false;
    }
    a.map_len = static_cast<uint64_t>(e - b);
    if (b != hint) log(msg::main::db_rebased, path, hint, b);
    a.state->heap_len = static_cast<uint64_t>(e - (b + header_page));
    return true;
}

// Opens an existing database file.  A private open never writes to the
// file, so where write access is refused (a read-only file or mount) it
// reads.
int open_database_file(const char *path, uint32_t flags) {
    const int fd = sys::open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0 || flags != MAVREK_MAP_PRIVATE || (errno != EACCES && errno != EROFS && errno != EPERM)) return fd;
    return sys::open(path, O_RDONLY | O_CLOEXEC);
}

// Creates the file at `path` and lays a new database in it.  When another
// process creates the file first, the open goes on as for an existing file.
bool open_new(open_attempt &a, const char *path, void *hint, uint64_t len) {
    log(msg::main::db_missing, path);
    a.state->fd = sys::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (a.state->fd < 0 && errno == EEXIST) {
        a.state->fd = open_database_file(path, a.state->map_flags);
        if (a.state->fd >= 0) return open_existing(a, path, hint, len);
    }
    if (a.state->fd < 0) {
        log(msg::main::db_open_failed, path);
        return false;
    }
    if (!lock_new_file(a)) {
        log(msg::main::db_open_failed, path);
        return false;
    }
    // Reserve the blocks now, so that a full disk fails here and not with a
    // fault on the first touch of the mapping.
    if (sys::ftruncate(a.state->fd, static_cast<off_t>(len)) != 0 ||
        (sys::fallocate(a.state->fd, 0, 0, static_cast<off_t>(len)) != 0 && errno != EOPNOTSUPP)) {
        log(msg::main::db_extend_failed, path, len);
        return false;
    }
    char *got = static_cast<char *>(a.map(hint, len));
    if (got == MAP_FAILED) {
        log(msg::main::db_map_new_failed, path);
        return false;
    }
    if (got != hint) log(msg::main::placed_elsewhere, path, got, hint);
    setup_new_header(a, got, len);
    return true;
}

uint64_t initial_size(uint64_t init_size) {
    uint64_t size = init_size;
    if (const char *v = std::getenv("KESDB_INIT_SIZE"); v != nullptr) {
        size = static_cast<uint64_t>(std::strtol(v, nullptr, 0));
        log(msg::main::init_size_from_env, size);
    }
    return size <= header_page ? header_page : size;
}

// The lowest descriptor number an open moves its descriptors to: a program
// that closes "every descriptor above 2" and opens files of its own then
// gets low numbers, never the database's.
constexpr int high_descriptor = 512;

// Moves fd to a high number, close-on-exec; fd unchanged when that fails
// (the identity check before every resize still guards it).
void move_high(int &fd) {
    struct rlimit rl {};
    if (fd < 0 || sys::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur < 2 * high_descriptor) return;
    const int moved = sys::dup_high(fd, high_descriptor);
    if (moved < 0) return;
    sys::close(fd);
    fd = moved;
}

// Moves fd out of the way and records which file it names, unless the
// open already did (`identified`).
bool keep_descriptor(int &fd, uint64_t &dev, uint64_t &ino, bool identified) {
    if (fd < 0) return true;
    move_high(fd);
    if (identified) return true;
    struct stat st {};
    if (sys::fstat(fd, &st) != 0) return false;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

bool keep_descriptors(open_attempt &a, const char *path) {
    open_state *s = state_of(a.handle);
    if (keep_descriptor(s->pub.fd, s->file_dev, s->file_ino, a.file_identified) &&
        keep_descriptor(s->pub.overflow_fd, s->overflow_dev, s->overflow_ino, false)) {
        return true;
    }
    const int err = errno;
    log(msg::main::db_open_failed, path);
    errno = err;
    return false;
}

// A failed open's last word: why, in plain words, after the failing step's
// own message.
void say_why_not_opened(const char *path, const char *why) {
    log(msg::main::not_opened, path != nullptr ? path : "(anonymous region)", why);
}

}  // namespace

bool alone_beside_key_mutex(open_attempt &a, const char *path, key_owner &owner, int32_t &holder) {
    holder = 0;
    owner = key_mutex_owner(a.handle, holder);
    if (owner != key_owner::alive && owner != key_owner::unknown) return true;
    log(msg::main::key_mutex_held_unlocked, path, holder, owner == key_owner::alive ? "alive" : "cannot be examined");
    sys::flock(a.state->fd, LOCK_SH);
    a.exclusive = false;
    return false;
}

namespace {

// With the shared lock held: how long the open may wait for the exclusive
// lock, 0 to go on shared at once.  It waits when the header shows what
// only an open that has the database to itself does (a call mark: a call
// cut short, caches that may hold blocks; a key mutex whose lock word names
// a holder) and no other holder of the file's lock is alive.  A live
// holder of the key mutex is a user: then the lock's holders (whose list
// the kernel makes under a lock of all file locks) are not asked for.
int alone_wait_budget(int fd) {
    mavrek_header_s hdr{};
    if (sys::pread(fd, &hdr, sizeof hdr, 0) != static_cast<ssize_t>(sizeof hdr)) return 0;
    uint32_t lock_word;
    std::memcpy(&lock_word, &hdr.key_mutex, sizeof lock_word);
    const auto key_holder = static_cast<int>(lock_word & 0x3FFFFFFF);
    if (hdr.pad1 == 0 && key_holder == 0) return 0;
    if (key_holder != 0 && (lock_word & 0x40000000) == 0 &&
        platform::proc::process_life(key_holder) == platform::proc::life::alive) {
        return 0;
    }
    struct stat st {};
    if (sys::fstat(fd, &st) != 0) return 0;
    std::vector<int> holders;
    if (!platform::proc::flock_holders({st.st_dev, st.st_ino}, holders)) return alone_blind_wait_ms;
    const int self = ::getpid();
    bool found_self = false, blind = false;
    for (const int pid : holders) {
        if (pid == self) {
            found_self = true;
            continue;
        }
        switch (platform::proc::process_life(pid)) {
        case platform::proc::life::alive: return 0;
        case platform::proc::life::unknown: blind = true; break;
        case platform::proc::life::gone:
        case platform::proc::life::ending: break;
        }
    }
    // This process's own lock missing from the list: the list names the
    // file otherwise, and says nothing about it.
    return found_self && !blind ? alone_wait_ms : alone_blind_wait_ms;
}

// Closes a descriptor of the open unless the program took its number for
// a file of its own (after closing the database's): that file stays open
// and the database's descriptor counts as lost.  One that cannot be
// examined for another reason is the open's still.
void close_if_database(const mavrek_handle_s *h, int fd, const char *which) {
    if (fd < 0) return;
    struct stat st {};
    const descriptor_state d = descriptor_names(h, fd, st);
    if (d == descriptor_state::database || d == descriptor_state::unknown) {
        sys::close(fd);
        return;
    }
    log(msg::main::descriptor_lost, static_cast<int32_t>(fd), which,
        d == descriptor_state::closed ? "it is closed" : "it names another file now");
}

}  // namespace

int file_finished(int fd) {
    struct stat st {};
    if (sys::fstat(fd, &st) != 0) return -1;
    if (static_cast<uint64_t>(st.st_size) < header_page) return 0;
    mavrek_header_s hdr{};
    const ssize_t n = sys::pread(fd, &hdr, sizeof hdr, 0);
    if (n < 0) return -1;
    return n == static_cast<ssize_t>(sizeof hdr) && hdr.initialized == 1 ? 1 : 0;
}

bool lock_existing_file(open_attempt &a, int (*finished)(int fd), const char *path) {
    const int fd = a.state->fd;
    int alone_waited = 0;
    for (int waited = 0;; waited += lock_poll_ms) {
        if (sys::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Nobody else has it open.  An unfinished file was abandoned,
            // unless it is still empty: its creator may not have locked it
            // yet (it locks right after creating it).
            struct stat st {};
            int done = 0;
            if (sys::fstat(fd, &st) != 0 || (st.st_size == 0 && (done = finished(fd)) < 0)) {
                const int err = errno;
                sys::flock(fd, LOCK_UN);
                errno = err;
                return false;
            }
            if (st.st_size != 0 || done == 1 || waited >= empty_file_wait_ms) {
                a.exclusive = true;
                a.locked_size = static_cast<uint64_t>(st.st_size);
                return true;
            }
            sys::flock(fd, LOCK_UN);
            sleep_ms(lock_poll_ms);
            continue;
        }
        if (errno != EWOULDBLOCK) return false;
        if (sys::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            const int done = finished(fd);
            if (done < 0) {
                // The header cannot be read: no wait makes it readable.
                const int err = errno;
                sys::flock(fd, LOCK_UN);
                errno = err;
                return false;
            }
            if (done == 1) {
                const int budget = alone_wait_budget(fd);
                if (alone_waited >= budget) {
                    if (budget != 0) log(msg::main::alone_wait_ended, path != nullptr ? path : "(database)", budget);
                    return true;
                }
                // Only without the shared lock can the exclusive one come.
                sys::flock(fd, LOCK_UN);
                alone_waited += lock_poll_ms;
                sleep_ms(lock_poll_ms);
                continue;
            }
            sys::flock(fd, LOCK_UN);  // a creation not yet under its lock
        } else if (errno != EWOULDBLOCK) {
            return false;
        }
        if (waited >= lock_wait_ms) {
            errno = EAGAIN;
            return false;
        }
        sleep_ms(lock_poll_ms);
    }
}

bool lock_new_file(open_attempt &a) {
    if (sys::flock(a.state->fd, LOCK_EX) != 0) return false;
    a.exclusive = true;
    return true;
}

bool open_region(open_attempt &a, const char *path, void *addr, uint32_t map_flags, uint64_t init_size,
                 std::size_t above) {
    page_size = getpagesize();
    platform::register_mavrek_module();

    void *hint = addr;
    if (path != nullptr && hint == nullptr) hint = reinterpret_cast<void *>(default_address);

    a.state = static_cast<file_process_state_s *>(platform::tagged_calloc(
        process_state_tag, &mavrek_type_slot_file_process_state_s, mavrek_type_name_file_process_state_s,
        &mavrek_module_slot_mavrek, mavrek_module_name_mavrek, 1, state_record_size + above));
    if (a.state == nullptr) {
        log(msg::main::state_alloc_failed);
        say_why_not_opened(path, std::strerror(ENOMEM));
        errno = ENOMEM;
        return false;
    }
    a.state->fd = -1;  // nothing to close until the file is open
    a.state->overflow_fd = -1;
    a.handle = static_cast<mavrek_handle_s *>(platform::tagged_calloc(
        handle_tag, &mavrek_type_slot_mavrek_handle_s, mavrek_type_name_mavrek_handle_s, &mavrek_module_slot_mavrek,
        mavrek_module_name_mavrek, 1, sizeof(mavrek_handle_s)));
    if (a.handle == nullptr) {
        log(msg::main::handle_alloc_failed);
        say_why_not_opened(path, std::strerror(ENOMEM));
        a.fail();
        errno = ENOMEM;
        return false;
    }
    a.handle->state = a.state;
    a.state->map_flags = map_flags;

    bool ok = false;
    const char *huge = std::getenv("DB_HUGETLB");
    long huge_mib = 0;
    if (huge != nullptr) {
        huge_mib = std::strtol(huge, nullptr, 10);
        log(msg::main::huge_size_asked, static_cast<int32_t>(huge_mib));
    }
    if (huge_mib != 0 && path != nullptr) {
        ok = open_hugetlb(a, path, hint, huge_mib);
    } else {
        a.state->hugetlb = 0;
        const uint64_t len = page_round(initial_size(init_size));
        if (path == nullptr) {
            a.state->map_flags |= map_anonymous;
            char *got = static_cast<char *>(a.map(hint, len));
            if (got == MAP_FAILED) {
                log(msg::main::db_map_new_failed, "(anonymous)");
            } else {
                if (hint != nullptr && got != hint) log(msg::main::placed_elsewhere, "(anonymous)", got, hint);
                setup_new_header(a, got, len);
                ok = true;
            }
        } else {
            a.state->fd = open_database_file(path, map_flags);
            ok = a.state->fd >= 0 ? open_existing(a, path, hint, len) : open_new(a, path, hint, len);
        }
    }
    if (ok) {
        a.handle->header = static_cast<mavrek_header_s *>(a.map_addr);
        mapping_changed(a.handle);
        if (a.state->fd >= 0 && private_mapping(a.state)) {
            state_of(a.handle)->file_part = page_round(a.state->heap_len + header_page);
        }
        ok = keep_descriptors(a, path);
    }
    if (!ok) fail_open(a, path);
    return ok;
}

void fail_open(open_attempt &a, const char *path) {
    // Every failed open ends with errno set and one message that says why,
    // after the step's own.
    const int err = errno != 0 ? errno : EINVAL;
    say_why_not_opened(path, a.why != nullptr ? a.why : std::strerror(err));
    a.fail();
    errno = err;
}

mavrek_handle_s *finish_open(open_attempt &a, const char *path, bool init_key_mutex, int *created) {
    auto *hdr = static_cast<mavrek_header_s *>(a.map_addr);
    hdr->version = db_version;
    if (a.created != 0) {
        // Under the creation's lock: no other process can lock the mutex
        // before it is set up.
        if (init_key_mutex) set_up_new_key_mutex(hdr);
        hdr->initialized = 1;  // last: a creation cut short stays unusable
    }
    // From now on others may open it too (the conversion may let another
    // open in between think it is alone, which finds nothing to do).  A
    // conversion that fails keeps the lock as it was (only a lack of kernel
    // memory fails it, before the old lock goes): the open holds it
    // exclusively, and others wait for it.
    if (a.exclusive && sys::flock(a.state->fd, LOCK_SH) != 0 && sys::flock(a.state->fd, LOCK_SH) != 0) {
        log(msg::main::lock_kept_exclusive, path, error_text());
    }
    *created = a.created;
    register_open(a.handle);
    return a.handle;
}

int close_region(mavrek_handle_s *handle) {
    file_process_state_s *st = handle->state;
    forget_open(handle);
    int rc = 0;
    // The mapping as this process made it, whatever the header says now.
    void *base = handle->header;
    if (sys::munmap(base, mapped_length(handle)) != 0) {
        rc = errno;
        log(msg::main::close_unmap_failed, base);
    }
    // Closed, not unlocked: a forked child closing what it inherited shares
    // the lock with its parent.
    close_if_database(handle, st->fd, "database");
    close_if_database(handle, st->overflow_fd, "overflow");
    platform::tagged_free(st);
    platform::tagged_free(handle);
    return rc;
}

}  // namespace mavrek::region

using namespace mavrek::region;
namespace sys = mavrek::platform::sys;

extern "C" {

MAVREK_API int mavrek_init(void) { return mavrek::platform::register_mavrek_module(); }

MAVREK_API void mavrek_msync(mavrek_handle_s *handle) {
    const mavrek::region::serialised serial(handle);
    // What this process maps: the header's words are the file's and may
    // name memory that is not the region's.
    if (sys::msync(handle->header, handle->state->heap_len + header_page, MS_SYNC) != 0) {
        mavrek::log(mavrek::msg::main::msync_failed, error_text());
    }
}

MAVREK_API void mavrek_remap(mavrek_handle_s *handle) {
    const mavrek::region::serialised serial(handle);
    const mavrek_header_s *hdr = handle->header;
    file_process_state_s *st = handle->state;
    const auto n = static_cast<uint64_t>(static_cast<char *>(hdr->end) -
                                         static_cast<char *>(hdr->data_start));
    if (n == st->heap_len) return;
    if (st->hugetlb != 0) {
        remap_hugetlb(handle, n);
        return;
    }
    void *base = handle->header;  // where this process maps the region
    void *r = sys::mremap(base, st->heap_len + header_page, n + header_page, 0);
    if (r == MAP_FAILED) {
        mavrek::fatal(mavrek::msg::main::remap_failed, n + header_page, base, error_text());
    }
    st->heap_len = n;
    mapping_changed(handle);
    if (r != base) mavrek::log(mavrek::msg::main::remap_moved, r, base);
}

MAVREK_API void *mavrek_base_ptr_get(const char *path) {
    int fd = sys::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        mavrek::log(mavrek::msg::main::base_open_failed, path);
        return nullptr;
    }
    // A file too short to hold `base` is refused like one that cannot be
    // mapped: reading past its end would fault.
    struct stat st {};
    void *p = MAP_FAILED;
    if (sys::fstat(fd, &st) == 0 && st.st_size >= 16) {
        p = sys::mmap(reinterpret_cast<void *>(default_address), header_page, PROT_READ, MAP_SHARED,
                      fd, 0);
    }
    if (p == MAP_FAILED) {
        mavrek::log(mavrek::msg::main::base_map_failed, path);
        sys::close(fd);
        return nullptr;
    }
    void *base = static_cast<mavrek_header_s *>(p)->base;
    sys::munmap(p, header_page);
    sys::close(fd);
    return base;
}

}  // extern "C"
