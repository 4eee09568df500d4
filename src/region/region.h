// Database region: what the other folders may use of it.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mavrek.h"
#include "platform/trace.h"

namespace mavrek::region {

struct handle_lock;

constexpr uintptr_t default_address = 0x40000000;  // asked for when a path comes without addr
constexpr uint64_t header_page = 4096;             // data_start - base, and the smallest region
constexpr uint64_t heap_offset = 96;               // the heap area's offset in the region
constexpr uint32_t db_version = 4;
constexpr uint32_t map_anonymous = 0x20;
// The bytes of a chunk that lie inside the mapping for every chunk of a
// sound heap (its head and links, or a top's foot): the heap's
// TOP_FOOT_SIZE, tied to it where the heap is declared.
constexpr uint64_t chunk_room = 72;

// The system page size, recorded by every open.
extern int32_t page_size;

// x raised to a multiple of the system page size (unchanged when it is one).
inline uint64_t page_round(uint64_t x) {
    const auto p = static_cast<uint64_t>(static_cast<int64_t>(page_size));
    return (x + p - 1) & ~(p - 1);
}

// The text of the current errno (text, not an address, for the trace).
inline const char *error_text() { return std::strerror(errno); }

inline char *base_of(const mavrek_handle_s *h) { return static_cast<char *>(h->header->base); }

// The process state of an open: the fields every caller sees, then what
// only the library keeps.  handle->state points at `pub`, its first member.
struct open_state {
    file_process_state_s pub;
    const mavrek_handle_s *handle;  // the open this state belongs to
    open_state *prev_open;          // the list of this process's open databases
    open_state *next_open;
    // The heap area as this process maps it, kept up to date with heap_len
    // (every address read from the file is checked against it): its first
    // byte, one past its last, and the number of 8-byte steps from the
    // first byte at which a chunk still has chunk_room bytes inside.
    uintptr_t heap_lo;
    uintptr_t heap_hi;
    uint64_t heap_slots;
    // The lock of a thread-safe handle (region/lock.h), null otherwise:
    // beside the bounds, which every heap call reads.
    handle_lock *lock;
    // A private open of a file: the length from base that maps the file
    // (what the open mapped).  Growth past it takes private anonymous
    // pages, a shrink unmaps only those, and the file never changes.
    uint64_t file_part;
    // A snapshot of a shared open: the length from base that still maps
    // the file privately (what the snapshot's remap mapped, less what a
    // shrink has unmapped since; growth past it takes anonymous pages).
    uint64_t snapshot_file_part;
    // The database file (and the overflow file) as the open found them:
    // before the library resizes or reserves through a descriptor it makes
    // sure the descriptor still names that file.
    uint64_t file_dev, file_ino;
    uint64_t overflow_dev, overflow_ino;
    // The length mapped from base as the registry of opens knows it:
    // written and read under the registry's lock, so that a thread asking
    // which open holds an address never reads heap_len while another
    // thread's growth changes it.
    uint64_t registered_len;
    // The path the database was opened with (null for an anonymous
    // region), in tagged memory: messages about another open name it.
    char *path;
    // Opened with MAVREK_MAP_READ_ONLY: the region never grows.
    bool read_only;
    // The process's watch descriptor (platform/write_track.h) while it
    // watches this open's shared mapping of the file for writes, so that a
    // copy taken while this process writes can find what changed; -1 when
    // the mapping is not watched.
    int32_t write_watch;
    // The open holds copies off (copies.cpp) until its mapping is watched;
    // false when a copy ran as it began: then it announces the mapping.
    bool holds_off_copies;
};
static_assert(offsetof(open_state, pub) == 0);
inline open_state *state_of(const mavrek_handle_s *h) { return reinterpret_cast<open_state *>(h->state); }

// The records that the floors above keep for an open follow the open
// state in the same allocation, each right after the one below it (in
// steps of 64 bytes): a floor finds its own at a fixed distance from the
// state, and the open asks for the room they need (open_attempt).
constexpr std::size_t record_step = 64;
constexpr std::size_t rounded_record(std::size_t size) { return (size + record_step - 1) & ~(record_step - 1); }
constexpr std::size_t state_record_size = rounded_record(sizeof(open_state));
inline char *records_above(const mavrek_handle_s *h) { return reinterpret_cast<char *>(h->state) + state_record_size; }

// Tells the registry of opens the mapping's new length.
void registry_mapping_changed(const mavrek_handle_s *h);
// What a floor above learnt of the old mapping goes when it changes: it
// says so once, before any open (the heap forgets the states and segments
// it found sound).
using mapping_hook = void (*)(const mavrek_handle_s *h);
void on_mapping_change(mapping_hook hook);
extern mapping_hook mapping_changed_hook;
// After every change of heap_len (and once the open knows the header's
// address): the bounds follow, and what was known of the old mapping goes.
inline void mapping_changed(const mavrek_handle_s *h) {
    open_state *s = state_of(h);
    const auto base = reinterpret_cast<uintptr_t>(h->header);
    // Atomic stores: a thread-safe handle's release reads both without the
    // handle's lock (heap/threads.h).
    std::atomic_ref<uintptr_t>(s->heap_lo).store(base + heap_offset, std::memory_order_relaxed);
    std::atomic_ref<uintptr_t>(s->heap_hi).store(base + header_page + s->pub.heap_len, std::memory_order_relaxed);
    s->heap_slots = (s->heap_hi - s->heap_lo - chunk_room) >> 3;
    if (mapping_changed_hook != nullptr) mapping_changed_hook(h);
    if (s->handle == h) registry_mapping_changed(h);
}

// Whether writes into the region never reach a file by this open's
// choice: a private mapping of a file or anonymous memory.
inline bool private_mapping(const file_process_state_s *st) { return (st->map_flags & MAVREK_MAP_SHARED) == 0; }
// The length this process maps from base (a private open may map more of
// its file than its region now covers).
inline uint64_t mapped_length(const mavrek_handle_s *h) {
    const open_state *s = state_of(h);
    const uint64_t region = page_round(s->pub.heap_len + header_page);
    return s->file_part > region ? s->file_part : region;
}

// The key mutex in the header: who holds it, and setting it up anew
// (robust, process-shared, adaptive), which only someone who knows that
// no live process holds it may do.
enum class key_owner {
    none,     // nobody (or a holder that died and whose lock waits to be taken over)
    gone,     // a thread that no longer exists, one of this process, or one whose process does not map this file
    alive,    // a thread whose process maps this file
    unknown,  // a thread that cannot be examined
};
// Who the lock word names (its thread id in `tid`), as far as the process
// table tells; for an open that has the file's lock to itself.
key_owner key_mutex_owner(const mavrek_handle_s *h, int32_t &tid);
bool key_mutex_mine(const mavrek_handle_s *h);  // held by the calling thread
bool key_mutex_set_up(const mavrek_handle_s *h);  // initialised (robust, process-shared)
// Sets up anew a key mutex whose lock word names `holder` (a holder that
// is gone); false when the word no longer names it.
bool reset_key_mutex(mavrek_handle_s *h, int32_t holder);
// A new database's key mutex, set up before anyone else can reach it.
void set_up_new_key_mutex(mavrek_header_s *hdr);
// Locks the key mutex: 0, with `holder_died` when its last holder died
// holding it (the caller takes the database over, then makes the lock
// consistent); EINVAL (message 104) for a mutex never initialised.  A
// failure of the threads library ends the process.
int lock_key_mutex(mavrek_handle_s *h, bool &holder_died);
void key_mutex_consistent(mavrek_handle_s *h);

// A public call refused for a null argument: message 119 naming the call
// and the argument, errno EINVAL.  Kept out of line, off the calls' paths.
[[gnu::cold, gnu::noinline]] void refuse_null(const char *call, const char *argument);

// Whether a file of `size` bytes stays within the process's file size
// limit (RLIMIT_FSIZE): a resize past it would raise SIGXFSZ, which ends
// the process unless the program handles it.  False after message 123
// (naming `who` and `which` file), errno EFBIG.
bool within_file_size_limit(const char *who, const char *which, uint64_t size);

// Copies taken while processes go on writing (copies.cpp).  An open's
// shared mapping of its file is watched for writes from the open on
// (watch_writes; a mapping made anew over it is watched again, one made
// private is not), until its close (unwatch_writes).  A copier holds
// copy_guard_offset's byte of the file locked for writing (an open file
// description's lock, its own descriptor's) for as long as it copies; a
// shrink of the file takes that byte for reading around its truncation and
// keeps the file's length when it cannot, so that no truncation falls
// inside a copy.
constexpr off_t copy_guard_offset = off_t{1} << 62;
void watch_writes(const mavrek_handle_s *h);
void unwatch_writes(const mavrek_handle_s *h);
// An open holds copies off (the guard byte for reading, without waiting)
// from the file's open until its mapping is made and watched, so that a
// copier, which waits for the guard before it looks for the processes
// that map the file, finds every open that began before it.  One that
// begins while a copy runs announces its mapping once it is watched: the
// file opened (and closed) once more, which the copier sees among the
// file's events.  hold_off_copies right after the file is opened;
// mapping_watched once its shared mapping is watched (or the open is done).
void hold_off_copies(const mavrek_handle_s *h);
void mapping_watched(const mavrek_handle_s *h);
// After a fork, in the child: every open's mapping watched by the child's
// own descriptor, and announced.
void watch_writes_in_child(const mavrek_handle_s *h);
// The guard around a resize: `held` (then release_shrink_guard after it),
// `copy_runs`, or `none` where the file system keeps no such locks.
enum class guard { held, copy_runs, none };
guard take_shrink_guard(int fd);
void release_shrink_guard(int fd);

// The open databases of this process: registered by a successful open,
// forgotten by the close.  handle_holding answers which one maps
// [p, p + len) (this process's own knowledge: its mapping, never a word of
// a file), or null.
void register_open(const mavrek_handle_s *h);
void forget_open(const mavrek_handle_s *h);
const mavrek_handle_s *handle_holding(const void *p, std::size_t len);
// The path of the open database that maps any byte of [p, p + len),
// copied into `out` ("(anonymous region)" for one without a file); false
// when no open of this process does.
bool open_overlapping(const void *p, std::size_t len, char *out, std::size_t out_len);

// Whether fd (the database's descriptor or its overflow file's) still
// names the file the open found; when it does not (the program closed it
// and the number was reused), message 98, errno ENOMEM, and false: nothing
// may be resized, reserved or written through it.
bool descriptor_is_database(const mavrek_handle_s *h, int fd);

// What a descriptor of the open names now (fstat's answer in `st`).
enum class descriptor_state {
    database,    // the file the open found (the overflow file for overflow_fd)
    other_file,  // another file took its number
    closed,      // nothing has the number (EBADF)
    unknown,     // fstat failed otherwise (errno)
};
descriptor_state descriptor_names(const mavrek_handle_s *h, int fd, struct stat &st);

// A file behind part of this process's mapping that ends before that part
// does: a read of the missing pages would end the process with SIGBUS.
struct short_file {
    bool found = false;             // false: every file covers its part
    bool overflow = false;          // the overflow file of a huge-page database, else the database file
    int64_t length = 0;             // the file's length
    uint64_t mapped = 0;            // what this process maps of it
    const void *missing = nullptr;  // the first mapped byte past the file's last page
};
// Compares each file's length (fstat) with the part of the mapping it
// backs.  A descriptor that no longer names its file, or a failed fstat,
// tells nothing: that file counts as covering its part.
short_file find_short_file(const mavrek_handle_s *h);
// For the calls that only read: false after message 107 naming `call`,
// errno EINVAL, when a file is shorter than what this process maps of it.
bool files_cover_mapping(const mavrek_handle_s *h, const char *call);

// Giving file space back (a hole punched under part of the region) and
// taking it again before that memory is written.
enum class reserve_result {
    reserved,  // the file has blocks under the whole range again, or its
               // file system keeps no reservations
    skipped,   // writes do not reach a file now (anonymous, private or
               // snapshot mapping): ask again at the next reuse
    failed,    // the file system has no room (errno tells why)
};
// Reserves the file's blocks under [start, start + len) of the region.
reserve_result reserve_file_space(const mavrek_handle_s *h, const void *start, uint64_t len);

}  // namespace mavrek::region
