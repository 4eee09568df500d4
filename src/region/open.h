// Opening a database: what the regular and the huge-page branch share.
#pragma once

#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "mavrek_inspect.h"
#include "platform/sys.h"
#include "platform/tagged_alloc.h"
#include "region/region.h"

namespace mavrek::region {

namespace sys = platform::sys;

// Removes the overflow file at `path` that a failed creation made, when
// the path still names the file open at `fd`.
void remove_made_overflow(const char *path, int fd);

// Whether an open may create the database, or must find it.
enum class open_mode {
    open_or_create,  // opens the file, creating it when it is missing
    open_only,       // opens an existing database; a missing file is ENOENT
    create_only,     // creates a new database; an existing file is EEXIST
};

// Removes the database file at `path` that this open created (or laid
// anew), when the path still names the file open at `fd`: a failed
// creation leaves nothing behind (message 122 when the file stays).  The
// file is known by the device and inode it had when the open took it.
// Keeps errno.  Done while the creation's lock is held,
// so that an open waiting for it finds the file gone (st_nlink 0) and
// starts again.
void remove_made_file(const char *path, dev_t dev, ino_t ino);

// What one open has acquired so far, released in one place when it fails.
struct open_attempt {
    open_mode mode = open_mode::open_or_create;
    // A read-only open: the file is opened for reading only and mapped
    // privately, and the region never grows.
    bool read_only = false;
    // The database file this open created (or laid anew over what a dead
    // creator left): a failure removes it.
    const char *made_file = nullptr;
    dev_t made_dev = 0;
    ino_t made_ino = 0;
    // The file this open held vanished (a failed creator removed it): the
    // open starts again from the path.
    bool vanished = false;
    // Room for a reason built at run time (a.why points here then).
    char why_text[320] = "";
    // The lock did not come: another program holds it exclusively on a
    // finished database (message 125 named it).
    bool locked_by_other = false;

    mavrek_handle_s *handle = nullptr;
    file_process_state_s *state = nullptr;
    void *map_addr = nullptr;
    uint64_t map_len = 0;
    int created = 0;

    void *extra_addr = nullptr;  // a second mapping (the overflow area)
    uint64_t extra_len = 0;
    // The database file's lock: held exclusively while creating (until
    // initialized is 1) or when nobody else has the database open, shared
    // otherwise; it goes with the descriptor.
    bool exclusive = false;
    // The open state's file_dev and file_ino already name the database
    // file (from the open's look at its header).
    bool file_identified = false;
    // The file as the open found it once it held the exclusive lock (when
    // `exclusive`).
    struct stat locked_stat {};
    // Why the open failed, in plain words, when the system error's text
    // would not say it (the file is not a database, ...); null otherwise.
    const char *why = nullptr;
    // The overflow file this open created, removed again when the open
    // fails: left behind, the next creation would take it for another
    // database's.
    char made_overflow[128] = "";
    // An existing huge-page database's overflow file, for messages.
    char overflow_path[128] = "";

    void fail() {
        if (map_addr != nullptr) sys::munmap(map_addr, map_len);
        if (extra_addr != nullptr) sys::munmap(extra_addr, extra_len);
        if (state != nullptr) {
            // Unlocked explicitly: a mapping that could not be undone keeps
            // the file open, and with it a lock that close would leave.
            if (state->fd >= 0) {
                if (made_file != nullptr) remove_made_file(made_file, made_dev, made_ino);
                sys::flock(state->fd, LOCK_UN);
                sys::close(state->fd);
            }
            if (state->overflow_fd >= 0) {
                if (made_overflow[0] != '\0') remove_made_overflow(made_overflow, state->overflow_fd);
                sys::close(state->overflow_fd);
            }
            platform::tagged_free(reinterpret_cast<open_state *>(state)->path);
            platform::tagged_free(state);
        }
        platform::tagged_free(handle);
        handle = nullptr;
        state = nullptr;
        map_addr = nullptr;
        made_file = nullptr;
    }

    // Gives up the file found at the path (to start again from the path):
    // its mapping, its lock and its descriptor.
    void drop_file() {
        if (map_addr != nullptr) sys::munmap(map_addr, map_len);
        map_addr = nullptr;
        if (state->fd >= 0) {
            sys::flock(state->fd, LOCK_UN);
            sys::close(state->fd);
        }
        state->fd = -1;
        exclusive = false;
        vanished = false;
        why = nullptr;
    }

    // Maps `len` bytes of the database (file or anonymous) with `hint`;
    // `exact` maps there or nowhere, and never over an existing mapping
    // (sys::map_exact).
    // `sharing` replaces the open's sharing flag (a new database is laid
    // through a shared mapping).
    void *map(void *hint, uint64_t len, bool exact = false, int sharing = 0) {
        int flags = static_cast<int>(state->map_flags);
        if (sharing != 0) flags = (flags & ~(MAP_SHARED | MAP_PRIVATE)) | sharing;
        void *p = exact ? sys::map_exact(hint, len, PROT_READ | PROT_WRITE, flags, state->fd, 0)
                        : sys::mmap(hint, len, PROT_READ | PROT_WRITE, flags, state->fd, 0);
        if (p != MAP_FAILED) {
            map_addr = p;
            map_len = len;
        }
        return p;
    }

    int unmap() {
        int rc = sys::munmap(map_addr, map_len);
        if (rc == 0) map_addr = nullptr;  // else fail() tries again
        return rc;
    }
};

// Lays a new header over a fresh region of len bytes at m; the heap in it
// is the floor above's to lay (open_attempt::created).
inline void setup_new_header(open_attempt &a, char *m, uint64_t len) {
    auto *hdr = reinterpret_cast<mavrek_header_s *>(m);
    hdr->base = m;
    hdr->data_start = m + header_page;
    hdr->end = m + len;
    a.state->heap_len = len - header_page;
    a.created = 1;
}

// A header that cannot have been written by a finished creation: the open
// must not follow its pointers.
// `max_len` bounds the region length the header may claim.
inline bool header_plausible(const mavrek_header_s *hdr, uint64_t max_len) {
    const auto base = reinterpret_cast<uint64_t>(hdr->base);
    const auto data_start = reinterpret_cast<uint64_t>(hdr->data_start);
    const auto end = reinterpret_cast<uint64_t>(hdr->end);
    const auto mspace = reinterpret_cast<uint64_t>(hdr->mspace);
    const auto psz = static_cast<uint64_t>(static_cast<int64_t>(page_size));
    if (hdr->initialized != 1) return false;
    if (base == 0 || (base & (psz - 1)) != 0) return false;
    if (data_start != base + header_page || data_start < base) return false;
    if (end < data_start || end - base > max_len) return false;
    // The state record lies whole and aligned in the heap area, after the
    // head of the chunk that holds it.
    return heap::state_placement(base, end, mspace) == heap::state_place::fits;
}

// Every open holds the database file's lock (flock) for as long as it is
// open.  An existing file's open takes it exclusively when nobody else
// holds it (then nobody else has the database open, and the open may take
// over what the last user left), shared otherwise, and waits (a few
// seconds at most) while a creator holds it exclusively.  `finished` is
// then asked of the file: 0 retries until the wait is over, so that a
// file still being created is opened once its creation finished, and -1
// (the header cannot be read) fails at once.  When
// the header shows work that only a lone open does (a call mark, a key
// mutex that names a holder) and every other holder of the lock is a
// process that is gone or ending (a killed process's lock outlives it a
// little), the open waits for the exclusive lock: up to 3 s, or 250 ms
// when the holders cannot be examined (no /proc), ending the wait as soon
// as a live holder appears; then it goes on shared (message 102).  A live
// holder of the key mutex counts as a live user without the list of the
// lock's holders, which the kernel makes under a lock of all file locks.  False,
// with errno, when the lock or a finished file did not come in time.
// `path` names the file in messages.
// A file that vanished under the lock (a failed creator removed it: its
// st_nlink is 0) is let go: false with a.vanished set, errno ENOENT.  When
// the wait ends while another process holds the lock exclusively, a.why
// names it (its process id and name, and whether the file's creation
// finished).
bool lock_existing_file(open_attempt &a, int (*finished)(int fd), const char *path = nullptr);
// An existing database's recorded base is taken (EEXIST): when an open
// database of this process maps any of [base, base + len), message 124
// names it and so does a.why.
void name_holder_of_base(open_attempt &a, const char *path, const void *base, uint64_t len);
// A creation holds the lock exclusively from the file's creation on.
bool lock_new_file(open_attempt &a);
// Whether the file holds a finished header (the whole header page, and
// initialized 1), read with pread: 1, 0 when not (yet), -1 with errno when
// the file cannot be examined or read.
int file_finished(int fd);

// An open as the region makes it: the process state (followed by `above`
// bytes of records for the floors above, region.h records_above) and the
// handle; the file, or anonymous memory, or a huge-page file and its
// overflow file, mapped at the recorded base; the file's lock.  A new
// database gets its header's base, data_start and end (a.created: the heap
// is the caller's to lay); an existing one's header is checked.  Then the
// bounds and the descriptors, moved high.  False when the open failed:
// everything is released, message 100 said why and errno is set.
// a.mode and a.read_only say what the open may do with the path.
bool open_region(open_attempt &a, const char *path, void *addr, uint32_t map_flags, uint64_t init_size,
                 std::size_t above);
// A later step of the open failed: message 100 says why (a.why, or the
// errno's text), everything is released, errno stays.
void fail_open(open_attempt &a, const char *path);
// The open's last steps: the version written, a new database's key mutex
// set up when asked and the creation marked finished, the lock made shared,
// the open registered.  The handle.
mavrek_handle_s *finish_open(open_attempt &a, const char *path, bool init_key_mutex, int *created);
// The region's part of a close: the mapping, the descriptors (only those
// that still name the database's files), the state and the handle; 0 or
// the unmapping's errno.
int close_region(mavrek_handle_s *h);

// Whether the open may take over what the last user left now that it has
// the lock exclusively (a.exclusive, an existing file): not when a live
// thread holds the key mutex without the file's lock, or one that cannot
// be examined (message 103; the lock becomes shared, a.exclusive false).
// `owner` and `holder` say what the key mutex's lock word names.
bool alone_beside_key_mutex(open_attempt &a, const char *path, key_owner &owner, int32_t &holder);

// The holes of the file under [from, to) (offsets), in order: from the
// extent map, else from SEEK_HOLE; a look that fails leaves the rest one
// hole.  Empty on a file system that cannot tell.
struct file_range {
    uint64_t start, end;
};
std::vector<file_range> file_holes(int fd, uint64_t from, uint64_t to);

// The huge-page branch of an open; false when the open fails.
bool open_hugetlb(open_attempt &a, const char *path, void *hint, long mib);

// Whether what an open found at the path, locked exclusively and not a
// finished database, is what a creator that died (or failed) left: an
// empty file, a header that only lacks its finished mark, or a file of
// zeros.  Such a file holds nothing of anyone's and may be laid anew.
// `header_words_sound`: the header's words are those of a creation.
bool left_by_dead_creator(int fd, bool header_words_sound);

// Whether an open in `a.mode` may make a database at the path.
inline bool may_create(const open_attempt &a) { return a.mode != open_mode::open_only && !a.read_only; }

// The file open at a.state->fd becomes this open's to lay, and to remove
// when the open fails (`st`: its status, when the caller has it).  False,
// with errno, when it cannot be looked at.
inline bool claim_made_file(open_attempt &a, const char *path, const struct stat *st = nullptr) {
    struct stat own {};
    if (st == nullptr) {
        if (sys::fstat(a.state->fd, &own) != 0) return false;
        st = &own;
    }
    a.made_file = path;
    a.made_dev = st->st_dev;
    a.made_ino = st->st_ino;
    return true;
}

// The huge-page part's size for `mib` MiB and huge pages of `h` bytes; 0
// when `h` is not a power of two.
uint64_t hugetlb_part_size(long mib, long h);

// mavrek_remap of a huge-page region to n = end - data_start; aborts when
// the overflow area cannot follow.
void remap_hugetlb(mavrek_handle_s *h, uint64_t n);

}  // namespace mavrek::region
