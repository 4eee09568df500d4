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

#include <algorithm>
#include <atomic>
#include <cstdio>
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
constexpr uint64_t path_tag = 0xA87A314857DB0004;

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
constexpr const char *never_finished = "creation never finished";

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
                 const struct stat *known) {
    for (int look = 0;; ++look) {
        // The first look may take the file as the exclusive lock's look
        // found it: nobody has resized it since, nor can while the lock
        // is held.
        const bool as_known = look == 0 && known != nullptr;
        if (as_known) {
            st = *known;
        } else if (sys::fstat(fd, &st) != 0) {
            return false;
        }
        why = not_a_database;
        if (static_cast<uint64_t>(st.st_size) < header_page) break;
        std::memcpy(&copy, mapped, sizeof copy);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (!as_known && sys::fstat(fd, &st) != 0) return false;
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
                why = never_finished;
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

// How an attempt at the path ended: done, failed (errno, messages), or to
// be made again from the path (the file vanished, or appeared, meanwhile).
enum class step { done, failed, again };

// Lays a new database in the file open at state->fd, which this open
// created or found left by a creator that died: the file gets its length
// and its blocks, and the new header is laid through a shared mapping
// (also for a private open, so that the file holds it: finish_open maps it
// privately once it is finished).  From here on a failure removes the file.
bool lay_new(open_attempt &a, const char *path, void *hint, uint64_t len) {
    if (a.made_file == nullptr && !claim_made_file(a, path)) {
        const int err = errno;
        log(msg::main::db_open_failed, path);
        errno = err;
        return false;
    }
    // Reserve the blocks now, so that a full disk fails here and not with a
    // fault on the first touch of the mapping.
    if (!within_file_size_limit(path, "database", len) || sys::ftruncate(a.state->fd, static_cast<off_t>(len)) != 0 ||
        (sys::fallocate(a.state->fd, 0, 0, static_cast<off_t>(len)) != 0 && errno != EOPNOTSUPP)) {
        const int err = errno;
        log(msg::main::db_extend_failed, path, len);
        errno = err;
        return false;
    }
    char *got = static_cast<char *>(a.map(hint, len, false, MAP_SHARED));
    if (got == MAP_FAILED) {
        log(msg::main::db_map_new_failed, path);
        return false;
    }
    if (got != hint) log(msg::main::placed_elsewhere, path, got, hint);
    setup_new_header(a, got, len);
    return true;
}

// Opens an existing database file whose descriptor is in state->fd.
step open_existing(open_attempt &a, const char *path, void *hint, uint64_t len) {
    if (!lock_existing_file(a, file_finished, path)) {
        if (a.vanished) return step::again;
        const int err = errno;
        if (err == EAGAIN && a.why == nullptr) a.why = "creation in progress";  // its creator holds it and has not finished
        if (!a.locked_by_other) log(msg::main::header_uninitialized, path);
        errno = err;
        return step::failed;
    }
    // Alone with the file, the open knows its length: the whole of it is
    // mapped at once, so that a region that ends with the file needs no
    // resize.
    const auto known = static_cast<uint64_t>(a.locked_stat.st_size);
    const bool whole = a.exclusive && a.state->hugetlb == 0 && known >= header_page && known % header_page == 0;
    char *got = static_cast<char *>(a.map(hint, whole ? known : len));
    log(msg::main::db_exists, path, hint, got, len);
    if (got == MAP_FAILED) {
        log(msg::main::db_map_failed, path);
        return step::failed;
    }
    mavrek_header_s hdr;
    struct stat st {};
    if (!take_header(a.state->fd, got, hdr, a.why, st, a.exclusive ? &a.locked_stat : nullptr)) {
        const int err = errno;
        // Alone with what a dead creator left: the database is made anew
        // there, when this open may create one.
        if (err == EINVAL && a.exclusive && may_create(a) && left_by_dead_creator(a.state->fd, a.why == never_finished)) {
            log(msg::main::unfinished_laid_anew, path);
            a.why = nullptr;
            if (a.unmap() != 0) return step::failed;
            return lay_new(a, path, hint, len) ? step::done : step::failed;
        }
        log(msg::main::header_uninitialized, path);
        errno = err;
        return step::failed;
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
            return step::failed;
        }
        // Never over a mapping this process already has at the recorded
        // base: EEXIST when it is taken.
        if (a.map(b, len, true) == MAP_FAILED) {
            const int err = errno;
            log(msg::main::db_rebase_failed, path, len);
            if (err == EEXIST) name_holder_of_base(a, path, b, static_cast<uint64_t>(e - b));
            errno = err;
            return step::failed;
        }
    }
    // (A file of the length mapped needs no remap.)
    const uint64_t mapped = a.map_len;
    void *r = static_cast<uint64_t>(e - b) == mapped ? b : sys::mremap(b, mapped, static_cast<uint64_t>(e - b), 0);
    if (r == MAP_FAILED || r != b) {
        log(msg::main::db_mremap_failed, path, mapped, static_cast<uint64_t>(e - b), error_text());
        return step::failed;
    }
    a.map_len = static_cast<uint64_t>(e - b);
    if (b != hint) log(msg::main::db_rebased, path, hint, b);
    a.state->heap_len = static_cast<uint64_t>(e - (b + header_page));
    return step::done;
}

// Opens an existing database file.  A private open never writes to the
// file, so where write access is refused (a read-only file or mount) it
// reads; a read-only open only ever reads.
int open_database_file(const open_attempt &a, const char *path) {
    if (a.read_only) return sys::open(path, O_RDONLY | O_CLOEXEC);
    const int fd = sys::open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0 || a.state->map_flags != MAVREK_MAP_PRIVATE || (errno != EACCES && errno != EROFS && errno != EPERM)) {
        return fd;
    }
    return sys::open(path, O_RDONLY | O_CLOEXEC);
}

// Creates the file at `path` and lays a new database in it.  When another
// process creates the file first, the open goes on as for an existing file
// (again), unless it may only create.
step open_new(open_attempt &a, const char *path, void *hint, uint64_t len) {
    log(msg::main::db_missing, path);
    a.state->fd = sys::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (a.state->fd < 0) {
        int err = errno;
        struct stat link {};
        if (err == EEXIST && sys::lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
            err = ENOENT;  // a symbolic link that leads nowhere
        } else if (err == EEXIST && a.mode == open_mode::open_or_create) {
            return step::again;
        }
        log(msg::main::db_open_failed, path);
        errno = err;
        return step::failed;
    }
    // The lock right after the file: an open that finds the file empty and
    // unlocked for long takes it for a dead creator's, and one that did so
    // meanwhile holds it now, or has laid a database in it.
    if (!lock_new_file(a)) {
        if (errno == EWOULDBLOCK) return step::again;
        const int err = errno;
        log(msg::main::db_open_failed, path);
        errno = err;
        return step::failed;
    }
    // An empty file stays when it cannot be looked at: the next open lays
    // the database in it.
    struct stat st {};
    if (sys::fstat(a.state->fd, &st) != 0) {
        const int err = errno;
        log(msg::main::db_open_failed, path);
        errno = err;
        return step::failed;
    }
    if (st.st_size != 0) return step::again;
    claim_made_file(a, path, &st);  // this open's from here on: a failure removes it
    return lay_new(a, path, hint, len) ? step::done : step::failed;
}

// The file at the path, created when it is missing and the mode allows;
// made again from the path (a few times) when a file vanished or appeared
// meanwhile.
bool open_file(open_attempt &a, const char *path, void *hint, uint64_t len) {
    constexpr int attempts = 8;
    for (int attempt = 1;; ++attempt) {
        step r;
        a.state->fd = a.mode == open_mode::create_only ? -1 : open_database_file(a, path);
        if (a.state->fd >= 0) {
            hold_off_copies(a.handle);
            r = open_existing(a, path, hint, len);
        } else if (a.mode == open_mode::create_only || (errno == ENOENT && may_create(a))) {
            r = open_new(a, path, hint, len);
        } else {
            const int err = errno;
            log(msg::main::db_open_failed, path);
            errno = err;
            return false;
        }
        if (r != step::again) return r == step::done;
        if (attempt == attempts) {
            a.drop_file();
            log(msg::main::db_open_failed, path);
            errno = EAGAIN;
            return false;
        }
        a.drop_file();
    }
}

uint64_t initial_size(uint64_t init_size) {
    uint64_t size = init_size;
    if (const char *v = std::getenv("KESDB_INIT_SIZE"); v != nullptr) {
        size = static_cast<uint64_t>(std::strtol(v, nullptr, 0));
        log(msg::main::init_size_from_env, size);
    }
    return size <= header_page ? header_page : size;
}

// Moves fd out of the way and records which file it names, unless the
// open already did (`identified`).
bool keep_descriptor(int &fd, uint64_t &dev, uint64_t &ino, bool identified) {
    if (fd < 0) return true;
    // Unmoved, the identity check before every resize still guards it.
    fd = sys::move_high(fd);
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

namespace {

// After a lock is taken: the file this open holds is no longer at any path
// (a creator that failed removed it while this open waited).  The lock and
// the descriptor go; the open starts again from the path.  A file that was
// never at a path (a memory file opened through /proc/self/fd) holds a
// finished database and is kept.
// True also when the file cannot be looked at (errno says why).  `st` is
// what the look found.
bool vanished_under_lock(open_attempt &a, int (*finished)(int fd), struct stat &st) {
    if (sys::fstat(a.state->fd, &st) != 0) return true;
    if (st.st_nlink != 0 || finished(a.state->fd) == 1) return false;
    sys::flock(a.state->fd, LOCK_UN);
    a.vanished = true;
    errno = ENOENT;
    return true;
}

// Names the process that holds the file's lock exclusively, for the reason
// of an open that waited for it in vain: a creator when the file is not a
// finished database, another program otherwise.  Leaves a.why alone when
// the process table does not say.
void describe_exclusive_holder(open_attempt &a, const char *path, bool finished) {
    struct stat st {};
    std::vector<int> holders;
    if (sys::fstat(a.state->fd, &st) != 0 ||
        !platform::proc::flock_holders({st.st_dev, st.st_ino}, holders, true)) {
        return;
    }
    const int self = ::getpid();
    for (const int pid : holders) {
        if (pid == self) continue;
        char name[64] = "";
        char who[128];
        if (pid <= 0) {
            std::snprintf(who, sizeof who, "a process of another pid namespace");
        } else if (platform::proc::process_name(pid, name, sizeof name)) {
            std::snprintf(who, sizeof who, "process %d (%s)", pid, name);
        } else {
            std::snprintf(who, sizeof who, "process %d", pid);
        }
        if (finished) {
            std::snprintf(a.why_text, sizeof a.why_text, "the file is locked exclusively by another program: %s", who);
            log(msg::main::lock_held_exclusively, path != nullptr ? path : "(database)", static_cast<const char *>(who));
            a.locked_by_other = true;
        } else {
            std::snprintf(a.why_text, sizeof a.why_text, "creation in progress (its creator, %s, holds the file)", who);
        }
        a.why = a.why_text;
        return;
    }
}

}  // namespace

void name_holder_of_base(open_attempt &a, const char *path, const void *base, uint64_t len) {
    char other[256];
    if (!open_overlapping(base, len, other, sizeof other)) return;
    log(msg::main::base_taken_by_open, path, base, static_cast<const char *>(other));
    std::snprintf(a.why_text, sizeof a.why_text, "its recorded base %p is taken by database %s, open in this process",
                  base, other);
    a.why = a.why_text;
}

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
            if (vanished_under_lock(a, finished, st)) return false;
            int done = 0;
            if (st.st_size == 0 && (done = finished(fd)) < 0) {
                const int err = errno;
                sys::flock(fd, LOCK_UN);
                errno = err;
                return false;
            }
            if (st.st_size != 0 || done == 1 || waited >= empty_file_wait_ms) {
                a.exclusive = true;
                a.locked_stat = st;
                return true;
            }
            sys::flock(fd, LOCK_UN);
            sleep_ms(lock_poll_ms);
            continue;
        }
        if (errno != EWOULDBLOCK) return false;
        if (sys::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            struct stat st {};
            if (vanished_under_lock(a, finished, st)) return false;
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
            describe_exclusive_holder(a, path, finished(fd) == 1);
            errno = EAGAIN;
            return false;
        }
        sleep_ms(lock_poll_ms);
    }
}

bool lock_new_file(open_attempt &a) {
    // Without waiting: a holder of a file this open has just created is an
    // open that took it for a dead creator's.
    if (sys::flock(a.state->fd, LOCK_EX | LOCK_NB) != 0) return false;
    a.exclusive = true;
    return true;
}

void remove_made_file(const char *path, dev_t dev, ino_t ino) {
    const int err = errno;
    struct stat now {};
    if (sys::lstat(path, &now) != 0) {
        if (errno != ENOENT) log(msg::main::creation_not_removed, path, error_text());
    } else if (now.st_dev == dev && now.st_ino == ino && sys::unlink(path) != 0) {
        log(msg::main::creation_not_removed, path, error_text());
    }
    errno = err;
}

bool left_by_dead_creator(int fd, bool header_words_sound) {
    struct stat st {};
    if (sys::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size == 0 || header_words_sound) return true;
    // A creator that died before it laid its header leaves zeros: every
    // byte of the file, as far as a bounded read can tell (holes read as
    // zeros and are skipped).
    constexpr uint64_t most_read = 16 << 20;
    static char page[64 * 1024];
    uint64_t read_so_far = 0;
    for (off_t at = 0; at < st.st_size;) {
        const off_t data = sys::lseek(fd, at, SEEK_DATA);
        if (data < 0) return errno == ENXIO;  // only holes from here on
        if (data >= st.st_size) return true;
        const auto n = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(sizeof page), st.st_size - data));
        const ssize_t got = sys::pread(fd, page, n, data);
        if (got <= 0) return false;
        for (ssize_t i = 0; i < got; ++i) {
            if (page[i] != 0) return false;
        }
        read_so_far += static_cast<uint64_t>(got);
        if (read_so_far > most_read) return false;
        at = data + got;
    }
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
    reinterpret_cast<open_state *>(a.state)->write_watch = -1;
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
    state_of(a.handle)->read_only = a.read_only;
    if (path != nullptr) {
        const std::size_t n = std::strlen(path) + 1;
        char *copy = static_cast<char *>(platform::tagged_calloc(path_tag, &mavrek_type_slot_BYTE, mavrek_type_name_BYTE,
                                                                 &mavrek_module_slot_mavrek, mavrek_module_name_mavrek,
                                                                 n, 1));
        if (copy == nullptr) {
            log(msg::main::state_alloc_failed);
            say_why_not_opened(path, std::strerror(ENOMEM));
            a.fail();
            errno = ENOMEM;
            return false;
        }
        std::memcpy(copy, path, n);
        state_of(a.handle)->path = copy;
    }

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
            ok = open_file(a, path, hint, len);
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

namespace {

// The new region (and a huge-page database's overflow area) mapped again,
// privately, over itself.
bool map_privately(open_attempt &a, const char *path) {
    const int flags = MAP_PRIVATE | MAP_FIXED;
    if (sys::mmap(a.map_addr, a.map_len, PROT_READ | PROT_WRITE, flags, a.state->fd, 0) == MAP_FAILED) {
        log(msg::main::private_remap_failed, path, error_text());
        return false;
    }
    if (a.extra_addr != nullptr &&
        sys::mmap(a.extra_addr, a.extra_len, PROT_READ | PROT_WRITE, flags, a.state->overflow_fd, 0) == MAP_FAILED) {
        log(msg::main::private_remap_failed, path, error_text());
        return false;
    }
    return true;
}

}  // namespace

void fail_open(open_attempt &a, const char *path) {
    // Every failed open ends with errno set and one message that says why,
    // after the step's own.
    const int err = errno != 0 ? errno : EINVAL;
    // A file this open made goes first, while its lock is still held.
    if (a.made_file != nullptr && a.state != nullptr && a.state->fd >= 0) {
        remove_made_file(a.made_file, a.made_dev, a.made_ino);
        a.made_file = nullptr;
    }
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
        a.made_file = nullptr;  // a database now, whatever happens next
        // A private open laid its new database through a shared mapping:
        // from now on its writes stay its own.
        if (a.state->fd >= 0 && private_mapping(a.state) && !map_privately(a, path)) {
            fail_open(a, path);
            return nullptr;
        }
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
    watch_writes(a.handle);
    if (a.created == 0) mapping_watched(a.handle);  // no copy knows of a new file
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
    unwatch_writes(handle);
    // Closed, not unlocked: a forked child closing what it inherited shares
    // the lock with its parent.
    close_if_database(handle, st->fd, "database");
    close_if_database(handle, st->overflow_fd, "overflow");
    platform::tagged_free(state_of(handle)->path);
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
    if (handle == nullptr || handle->header == nullptr) [[unlikely]] {
        refuse_null("mavrek_msync", handle == nullptr ? "handle" : "the handle's header");
        return;
    }
    const mavrek::region::serialised serial(handle);
    // What this process maps: the header's words are the file's and may
    // name memory that is not the region's.
    if (sys::msync(handle->header, handle->state->heap_len + header_page, MS_SYNC) != 0) {
        mavrek::log(mavrek::msg::main::msync_failed, error_text());
    }
}

MAVREK_API int mavrek_sync(mavrek_handle_s *handle) {
    if (handle == nullptr || handle->header == nullptr) [[unlikely]] {
        refuse_null("mavrek_sync", handle == nullptr ? "handle" : "the handle's header");
        return -1;
    }
    const mavrek::region::serialised serial(handle);
    const file_process_state_s *st = handle->state;
    // Writes of an anonymous, private or read-only open never reach a
    // file.  fsync writes back every dirty page of the file, whichever
    // process's mapping made it dirty and however far the file reaches
    // past this process's mapping, and the file's length.
    if (st->fd < 0 || private_mapping(st)) return 0;
    const struct {
        int fd;
        const char *which;
    } files[] = {{st->fd, "database"}, {st->overflow_fd, "overflow"}};
    for (const auto &f : files) {
        if (f.fd < 0) continue;
        const bool named = descriptor_is_database(handle, f.fd);
        if (!named || sys::fsync(f.fd) != 0) {
            const int err = named ? errno : EBADF;
            mavrek::log(mavrek::msg::main::sync_failed, f.which, error_text());
            errno = err;
            return -1;
        }
    }
    return 0;
}

MAVREK_API void mavrek_remap(mavrek_handle_s *handle) {
    if (handle == nullptr || handle->header == nullptr) [[unlikely]] {
        refuse_null("mavrek_remap", handle == nullptr ? "handle" : "the handle's header");
        return;
    }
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
    if (path == nullptr) [[unlikely]] {
        refuse_null("mavrek_base_ptr_get", "path");
        return nullptr;
    }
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
