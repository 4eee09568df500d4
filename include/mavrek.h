/*
 * mavrek: a heap inside a memory-mapped database file.
 *
 * The database file is always mapped at the base address recorded in its
 * own header, so every pointer stored in it stays valid in another process
 * and after a restart.  Callers serialise the operations on one database
 * across processes (the key mutex in the header is there for that) and, on
 * a handle that is not thread-safe, across threads.  The library's own
 * locks: every open holds the file's lock (flock), shared, exclusive while
 * it creates the file or takes over what the last user left; a thread-safe
 * handle (mavrek_set_thread_safe) orders its threads with a lock of its
 * own, and its close gives its threads' cached blocks back under the key
 * mutex.
 *
 * This header compiles as C and as C++.
 *
 * Copyright (c) 2026 The mavrek authors.  SPDX-License-Identifier: MIT
 * (the LICENSE file of the distribution, installed as
 * share/doc/mavrek/LICENSE).
 */
#ifndef MAVREK_H
#define MAVREK_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define MAVREK_API __attribute__((visibility("default")))
#else
#define MAVREK_API
#endif

#ifdef __cplusplus
#define MAVREK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define MAVREK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Records                                                             */
/* ------------------------------------------------------------------ */

/*
 * The database header: offset 0 of the region and of the file.  Native
 * little-endian; pointers are absolute addresses.  The heap area begins at
 * offset 96, inside the 4096-byte header page that `data_start` closes.
 */
struct mavrek_header_s {
    uint32_t version;          /* 4 after every successful open */
    uint32_t pad0;             /* 0 at rest; during a switch to a new heap
                                  segment, the gap before it (in words) */
    void *base;                /* every mapping of the region is at this address */
    void *data_start;          /* base + 4096 */
    void *end;                 /* one past the region's last byte */
    pthread_mutex_t key_mutex; /* robust, process-shared once initialised */
    uint32_t initialized;      /* 1 once creation finished */
    uint32_t pad1;             /* the call mark, 0 at rest: during a call that
                                  changes the heap, its phase; while threads'
                                  caches may hold blocks, their flag and the
                                  count of opens that cache */
    void *base_handle;         /* the caller's opaque value */
    void *mspace;              /* address of the heap state */
};
/* The header is a file format: any change here changes the format. */
MAVREK_STATIC_ASSERT(offsetof(struct mavrek_header_s, version) == 0, "version at 0");
MAVREK_STATIC_ASSERT(offsetof(struct mavrek_header_s, base) == 8, "base at 8");
MAVREK_STATIC_ASSERT(offsetof(struct mavrek_header_s, data_start) == 16, "data_start at 16");
MAVREK_STATIC_ASSERT(offsetof(struct mavrek_header_s, end) == 24, "end at 24");
MAVREK_STATIC_ASSERT(offsetof(struct mavrek_header_s, key_mutex) == 32, "key_mutex at 32");
MAVREK_STATIC_ASSERT(sizeof(pthread_mutex_t) == 40, "key_mutex is 40 bytes");
MAVREK_STATIC_ASSERT(offsetof(struct mavrek_header_s, initialized) == 72, "initialized at 72");
MAVREK_STATIC_ASSERT(offsetof(struct mavrek_header_s, base_handle) == 80, "base_handle at 80");
MAVREK_STATIC_ASSERT(offsetof(struct mavrek_header_s, mspace) == 88, "mspace at 88");
MAVREK_STATIC_ASSERT(sizeof(struct mavrek_header_s) == 96, "the heap area begins at 96");

/* What this process alone knows about one open database. */
struct file_process_state_s {
    int32_t fd;             /* database file, -1 for an anonymous region */
    uint32_t map_flags;     /* 1 shared or 2 private, plus 0x20 when anonymous */
    uint64_t heap_len;      /* mapped region length less the header page */
    int32_t hugetlb;        /* 1 on a huge-page file system */
    int32_t snapshot_on;    /* 1 while a snapshot is active */
    uint64_t overflow_len;  /* length of the overflow area, 0 when none */
    int32_t overflow_fd;    /* overflow file, -1 when none */
    void *overflow_addr;    /* start of the overflow area, null when none */
    uint64_t hugetlb_size;  /* huge-page part's length when an overflow exists */
};

struct memory_tracker_s;

/*
 * The undo log: up to 64 stored 64-bit words with the values they had
 * before the transaction.  Supplied by the caller (usually inside the
 * database) and attached with mavrek_set_micro_vista.
 */
#define MICRO_VISTA_MAGIC 0x000B157A000B157Aull
#define MICRO_VISTA_ENTRIES 64
struct micro_vista_entry_s {
    uint64_t *address; /* the logged word */
    uint64_t value;    /* its value when it was logged */
};
struct micro_vista_log_s {
    uint64_t magic;  /* MICRO_VISTA_MAGIC once initialised */
    int32_t count;   /* valid entries, 0 when no transaction is pending */
    uint32_t reserved;
    struct micro_vista_entry_s entry[MICRO_VISTA_ENTRIES];
};
MAVREK_STATIC_ASSERT(offsetof(struct micro_vista_log_s, count) == 8, "count at 8");
MAVREK_STATIC_ASSERT(offsetof(struct micro_vista_log_s, entry) == 16, "entries from 16");
MAVREK_STATIC_ASSERT(sizeof(struct micro_vista_entry_s) == 16, "16-byte entries");
MAVREK_STATIC_ASSERT(sizeof(struct micro_vista_log_s) == 1040, "1040-byte record");

/* One per open; lives from mavrek_init2 to mavrek_uninit. */
typedef struct mavrek_handle_s {
    struct mavrek_header_s *header;
    struct file_process_state_s *state;
    struct memory_tracker_s *tracker;
    struct micro_vista_log_s *micro_vista;
} mavrek_handle_s;
MAVREK_STATIC_ASSERT(sizeof(mavrek_handle_s) == 32, "four pointers");

/* ------------------------------------------------------------------ */
/* Opening, closing, mapping                                           */
/* ------------------------------------------------------------------ */

/*
 * Flags for mavrek_init2: exactly one mapping kind, at most one open mode,
 * and MAVREK_INIT_KEY_MUTEX when wanted.
 *
 * Mapping kinds:
 * - MAVREK_MAP_SHARED: writes reach the file, and every process that maps
 *   it shared sees them.
 * - MAVREK_MAP_PRIVATE, also named MAVREK_MAP_COPY_ON_WRITE: the process
 *   writes into copies of its own and never changes the file; it grows into
 *   private memory past the file's end.  A file it may not write is read.
 *   A database it creates is laid in the file (a finished, empty one)
 *   before the process's copies take over.
 * - MAVREK_MAP_READ_ONLY: the file is opened for reading only and never
 *   written; the mapping is private, so that a store by the program
 *   changes only its own copy, and the region never grows (file_sbrk
 *   refuses with EROFS, so an allocation that needs more room fails).  It
 *   opens an existing database only.
 */
#define MAVREK_MAP_SHARED 1u
#define MAVREK_MAP_PRIVATE 2u
#define MAVREK_MAP_COPY_ON_WRITE MAVREK_MAP_PRIVATE
#define MAVREK_MAP_READ_ONLY 4u
/*
 * Open modes (with a path):
 * - MAVREK_OPEN_OR_CREATE (0, the default): opens the database, creating
 *   the file when it does not exist.
 * - MAVREK_OPEN_ONLY: opens an existing database; a missing file fails with
 *   ENOENT and nothing is created.
 * - MAVREK_CREATE_ONLY: creates a new database; an existing file fails with
 *   EEXIST and is not opened.  An anonymous region (null path) is always
 *   new.
 */
#define MAVREK_OPEN_OR_CREATE 0u
#define MAVREK_OPEN_ONLY 0x200u
#define MAVREK_CREATE_ONLY 0x400u
/*
 * A database this call creates gets its key mutex initialised (as
 * mavrek_init_key_mutex does) before any other process can open it.  On an
 * existing database it changes nothing.
 */
#define MAVREK_INIT_KEY_MUTEX 0x100u

/* Registers the trace module; returns the registration's result. */
MAVREK_API int mavrek_init(void);

/*
 * Opens the database at `path`, creating it when the file does not exist
 * (unless the flags say otherwise, above); a null path gives an anonymous
 * region.  `*created` becomes 1 when this call created a new heap.  `addr`
 * is the address to ask for (null: the default for files, the system's
 * choice for anonymous regions; mavrek_free_slot gives one that is free).
 * `flags`: a mapping kind, an open mode and MAVREK_INIT_KEY_MUTEX, above.
 * Returns null on failure, with errno set and a trace message saying why
 * (mavrek_last_error gives its text): EINVAL for flags that are not one
 * mapping kind and at most one mode, or a null `created`.
 *
 * A creation leaves a database or nothing: when it fails, the file it made
 * is removed again; a file that a creator which died left unfinished (an
 * empty file, zeros, a header without its finished mark) is laid anew by
 * the next open that may create, under the file's lock.
 */
MAVREK_API mavrek_handle_s *mavrek_init2(const char *path, int *created, void *addr,
                                         uint32_t flags, uint64_t init_size);

/*
 * Unmaps the region and releases the handle; 0 or the unmapping's errno.
 * It closes the database's descriptors only while they still name its
 * files: a file of the program's own that took a number the program freed
 * stays open (message 108: the database's descriptor was lost).
 */
MAVREK_API int mavrek_uninit(mavrek_handle_s *handle);

/*
 * Writes this process's mapping back to the file, synchronously; a failure
 * is only logged (message 57).  mavrek_sync is the call with a result.
 */
MAVREK_API void mavrek_msync(mavrek_handle_s *handle);

/*
 * The durability point: writes everything of the database back to its
 * file and waits until the storage has it (fsync): the pages written
 * through every process's mapping, also those of a part another process
 * grew and this one has not mapped yet, and the file's length; for a
 * huge-page database the overflow file too.  0, or -1 with errno (the
 * write-back's: EIO, ENOSPC, ...; EINVAL for a null handle) and message
 * 127.  An open whose writes never reach a file (anonymous, private,
 * read-only) has nothing to write back: 0.
 */
MAVREK_API int mavrek_sync(mavrek_handle_s *handle);

/*
 * A copy of the database, taken while its programs run, as a new file at
 * `path` (which must not exist): every byte as it was at one moment when no
 * heap call ran in any process.  That moment is the key mutex (the caller
 * may hold it already).  Where the file system clones (FICLONE), the clone
 * is made while the key mutex is held.  Elsewhere the file's data is
 * copied (copy_file_range, its holes left holes) while the processes that
 * have it open go on: their writes are followed, page by page, and the key
 * mutex is held only for the last of them (message 136); when a writer's
 * writes cannot be followed (a mapping of the file that is not this
 * library's, a private one, a process that cannot be looked into, a kernel
 * without the means) the key mutex is held for the whole copy (message 137
 * says why).  While a copy runs the file does not shrink (a trim keeps its
 * length).  A database whose key mutex is not set up is copied only while
 * this open has the file to itself (its lock made exclusive for the copy).
 * The handle's own threads are held back by its lock at the moment.
 *
 * In the copy the key mutex is set up anew (nobody holds it) and blocks
 * that live processes' thread caches held are taken back by its first
 * open.  The copy is synced and then checked (mavrek_check, in a child
 * process that maps it at its base) before the call returns 0; a copy
 * that cannot be made or checked is removed.
 *
 * MAVREK_COPY_COMPACT: the copy's top is trimmed, the file ends with its
 * region (its first open does that, shared, in the child).
 *
 * 0, or an errno (also in errno) with a trace message (main 130 to 135):
 *   EINVAL   no handle or path, unknown flags, an anonymous region, a
 *            private mapping, a snapshot on, a huge-page database
 *   EEXIST   something is at `path` already
 *   EBUSY    the key mutex is not set up and another process has the
 *            database open: no moment free of its heap calls can be had
 *   EAGAIN   the copy caught a heap call running (a process that does not
 *            take the key mutex)
 *   EUCLEAN  the copy does not open or does not check sound
 *   other    a step of the copy failed with that errno
 * `report` (may be null) says what was done.
 */
struct mavrek_copy_report_s {
    uint64_t bytes;     /* the region's length: base to end */
    uint64_t file_size; /* the copy's length when the call returned */
    uint64_t held_ns;   /* how long heap calls were held back (the longest hold) */
    int cloned;         /* 1: the file system cloned the file */
    int key_mutex;      /* 1: the moment was the key mutex's, 0: the file's lock's */
};
#define MAVREK_COPY_COMPACT 1u
MAVREK_API int mavrek_copy(mavrek_handle_s *handle, const char *path, unsigned flags,
                           struct mavrek_copy_report_s *report);

/* Catches up with growth or shrinking that another process made. */
MAVREK_API void mavrek_remap(mavrek_handle_s *handle);

/* The base address recorded in a database file, or null. */
MAVREK_API void *mavrek_base_ptr_get(const char *path);

/*
 * An address for a new database of `size` bytes: the first slot of the
 * table below where nothing of this process is mapped over the new
 * region's first `size` bytes (rounded up to whole pages), or null with
 * errno ENOMEM when every slot is taken or too small.  The slots lie where
 * every process can map them, also one built with AddressSanitizer,
 * ThreadSanitizer or MemorySanitizer (which reserve most of the address
 * space for themselves), and away from where the system puts programs and
 * libraries:
 *
 *   0x40000000                          room to grow: up to 0x7fff8000
 *   0x550000000000 + k * 2^36, k 0..4   64 GiB each
 *   0x7e8000000000 + k * 2^36, k 0..3   64 GiB each
 *
 * The slot rule sees only this process: databases that one process will
 * open together need distinct addresses when other processes create them.
 * Pass the result as mavrek_init2's `addr`.
 */
MAVREK_API void *mavrek_free_slot(uint64_t size);

/*
 * Threads.  With `on` nonzero the handle becomes thread-safe: from then on
 * any thread of this process may make any call on it (allocation, resize,
 * release, the tracker, the leak scan, the walk, statistics, the undo log,
 * growth and snapshots), and the library orders them.  Call it once, before
 * other threads use the handle; with `on` zero it goes back to the default,
 * where the caller orders every call.  Closing the handle, and this call
 * itself, must not overlap any other call on the handle.  The handle's lock
 * orders this process's threads only: processes that share a database still
 * hold the key mutex around their calls.  A child forked from the process
 * may use the handle it inherited and close it: the blocks its parent's
 * threads keep for reuse stay the parent's.  Returns 0, or EINVAL for a
 * handle that is not open, ENOMEM, or EBUSY when called from inside a call
 * on the handle (a walk's or a leak report's callback).
 */
MAVREK_API int mavrek_set_thread_safe(mavrek_handle_s *handle, int on);

/* ------------------------------------------------------------------ */
/* Region growth                                                       */
/* ------------------------------------------------------------------ */

/*
 * Moves the region's end by `increment` bytes in place (the mapping never
 * moves) and returns the previous end; 0 returns the current end.  Failure
 * returns the all-ones pointer, MAVREK_SBRK_FAILED, with errno the failed
 * resize's (ENOSPC, EFBIG, ENOMEM, ...); a shrink below the
 * header page is refused (EINVAL) on every kind of open (a huge-page
 * database returns its current end instead, as for its other refused
 * shrinks).
 */
#define MAVREK_SBRK_FAILED ((void *)~(uintptr_t)0)
MAVREK_API void *file_sbrk(mavrek_handle_s *handle, intptr_t increment);

/* ------------------------------------------------------------------ */
/* Snapshots                                                           */
/* ------------------------------------------------------------------ */

/*
 * Starts a snapshot of the database file: until mavrek_snapshot_off the
 * process writes into private copies of its pages and growth leaves the file
 * alone.  0 when it began or was already on; -1 when the driver refused
 * (errno the driver's), or for a region that has no file of its own
 * (anonymous or huge-page: errno EOPNOTSUPP).
 */
MAVREK_API int mavrek_snapshot_on(mavrek_handle_s *handle);
/*
 * Ends it: every page written meanwhile goes to the file, and the file is
 * mapped shared again.  Always 0; a refusal by the driver ends the process.
 */
MAVREK_API int mavrek_snapshot_off(mavrek_handle_s *handle);

/* ------------------------------------------------------------------ */
/* Heap (msp is the header's `mspace`)                                 */
/* ------------------------------------------------------------------ */

/* A block of at least `bytes` usable bytes, 8-aligned; null with errno ENOMEM. */
MAVREK_API void *mspace_malloc(mavrek_handle_s *handle, void *msp, size_t bytes);
/* Releases a block of this heap; null is ignored. */
MAVREK_API void mspace_free(mavrek_handle_s *handle, void *msp, void *mem);
/* Resizes in place or by moving; null leaves `mem` live and unchanged. */
MAVREK_API void *mspace_realloc(mavrek_handle_s *handle, void *msp, void *mem, size_t bytes);
/* Gives the top's excess back to the region: 1 when something was released. */
MAVREK_API int mspace_trim(mavrek_handle_s *handle, void *msp, size_t pad);

/* ------------------------------------------------------------------ */
/* Public allocation calls                                             */
/* ------------------------------------------------------------------ */

/*
 * Every block carries a 32-bit trailer in the last four bytes of its usable
 * space: the index of the call-site entry that counts it, or
 * TRAILER_UNTRACKED.  It never overlaps the caller's `length` bytes.
 */
#define TRAILER_UNTRACKED 0x00D00D1Eu

/* A block of at least `length` bytes, or null (errno ENOMEM). */
MAVREK_API void *file_malloc(mavrek_handle_s *handle, uint64_t length);
/* Resizes `block` (null: allocates); null leaves the old block as it was. */
MAVREK_API void *file_realloc(mavrek_handle_s *handle, void *block, uint64_t length);
/* Releases `block`; null is ignored. */
MAVREK_API void file_free(mavrek_handle_s *handle, void *block);

/* The tracker's hooks, called by the three calls above. */
MAVREK_API void add_mspace_block(mavrek_handle_s *handle, void *block);
MAVREK_API void remove_mspace_block(mavrek_handle_s *handle, void *block);

/* ------------------------------------------------------------------ */
/* Call-site tracker                                                   */
/* ------------------------------------------------------------------ */

/*
 * The tracker counts, per call site (the thread's tag set with
 * callsite_tag_set), the live blocks and bytes allocated through
 * file_malloc and file_realloc.  Its record and entries live in the
 * database heap, so the counts persist and are shared by every handle that
 * attaches the same record.  A new record warms up for 180 s before it
 * counts, unless started at once.
 */
#define MT_OP_INIT 1          /* attach a new record (warms up) */
#define MT_OP_START 2         /* count from now on (clears a stopped record) */
#define MT_OP_STOP 3          /* stop counting */
#define MT_OP_CLEAR 4         /* forget every entry */
#define MT_OP_BACKTRACE_ON 5  /* count, and log the argument's blocks with a backtrace */
#define MT_OP_BACKTRACE_OFF 6

MAVREK_API void mavrek_memory_tracker(mavrek_handle_s *handle, int32_t opcode, uint64_t argument);
MAVREK_API void mavrek_memory_tracker_int(mavrek_handle_s *handle, struct mavrek_header_s *header,
                                          int32_t opcode, uint64_t argument);
/*
 * Attaches the record held in *slot, creating one there when it is null;
 * the slot may itself live in the database, to share the record.
 */
MAVREK_API void mavrek_set_callsite_tree(mavrek_handle_s *handle, struct memory_tracker_s **slot);
MAVREK_API void memory_tracker_set_cs_tree_internal(mavrek_handle_s *handle,
                                                    struct mavrek_header_s *header,
                                                    struct memory_tracker_s **slot);
MAVREK_API struct memory_tracker_s *mavrek_get_callsite_tree(mavrek_handle_s *handle);
MAVREK_API struct memory_tracker_s *memory_tracker_get_cs_tree_internal(mavrek_handle_s *handle);
/* Reports the counts (per entry when asked); returns the live counted blocks. */
MAVREK_API uint32_t print_mspace_block(mavrek_handle_s *handle, int per_entry);
/* The call site of a trailer's entry index, or 0. */
MAVREK_API uint64_t mavrek_cs_index_to_callsite(mavrek_handle_s *handle, uint32_t index);
/* The thread's call-site tag, never 0 (a fallback tag is set when none is). */
MAVREK_API uint64_t kesdb_fetch_TLS_caller_pc(void);
MAVREK_API void memory_tracker_catch_all(void);

/* ------------------------------------------------------------------ */
/* Leak detector                                                       */
/* ------------------------------------------------------------------ */

/* A block whose first 32-bit word holds this is neither reported nor protects anything. */
#define LEAK_SKIP_MARKER 0xDDEEEEDDu

/*
 * Receives each in-use block to which no 8-byte word of any in-use block
 * points: its address, its chunk size (usable size + 8) and whether its
 * first word points into the region.  Returns 0 to end the run.
 */
typedef int (*file_leak_callback)(void *user_data, void *block, size_t size, int points_into_region);

/*
 * Reports unreferenced heap blocks, except `ignore` (which still protects
 * what it points to), within 0.2 s of processor time; a run cut short
 * reports only what it saw.  The heap must not change meanwhile.  Returns
 * 0, or -1 (errno EINVAL, with a message) when the heap is damaged or a
 * file of the database is shorter than this process maps (see
 * mspace_walk_with_callback); then nothing is reported.
 */
MAVREK_API int file_leak_detect(mavrek_handle_s *handle, void *ignore, file_leak_callback callback,
                                void *user_data);

/* ------------------------------------------------------------------ */
/* Heap walk, statistics, tuning                                       */
/* ------------------------------------------------------------------ */

/* Heap statistics: the low 32 bits of each figure. */
struct mavrek_mallinfo_s {
    int32_t arena;    /* bytes in the chunks walked, plus the top and its foot */
    int32_t ordblks;  /* free chunks, the top included */
    int32_t smblks;   /* 0 */
    int32_t hblks;    /* 0 */
    int32_t hblkhd;   /* owned bytes in no chunk (older segments' fenceposts) */
    int32_t usmblks;  /* the highest footprint ever */
    int32_t fsmblks;  /* 0 */
    int32_t uordblks; /* bytes in use */
    int32_t fordblks; /* bytes free, the top included */
    int32_t keepcost; /* the top's size */
};
MAVREK_STATIC_ASSERT(sizeof(struct mavrek_mallinfo_s) == 40, "ten 32-bit fields");

/*
 * Calls `callback(arg, mem, chunk_size)` for every in-use block, newest
 * segment first and in address order within a segment (the heap's own state
 * and segment records included); a callback returning 0 ends the walk.
 * `msp` must be the state of a database this process has open.  Returns 0,
 * or -1 (errno EINVAL, with a message) when the walk met damage or msp is
 * no open heap's state; the walk ends there.  Before it reads, it compares
 * the length of the database file (and of a huge-page database's overflow
 * file) with what this process maps of it: a file that another process
 * shortened is refused (message 107) instead of ending the process with
 * SIGBUS at its missing pages.  A truncation that happens while the call
 * runs is beyond what that comparison can see.  The statistics, the leak
 * scan and mavrek_check make the same comparison.
 */
typedef int (*mspace_walk_fn)(void *arg, void *mem, size_t chunk_size);
MAVREK_API int mspace_walk_with_callback(void *msp, mspace_walk_fn callback, void *arg);
/* Fills `out`; returns 0, or -1 (errno EINVAL, `out` all zero) on a damaged
 * heap or a file shorter than the mapping. */
MAVREK_API int mavrek_stats(mavrek_handle_s *handle, struct mavrek_mallinfo_s *out);
/* Gives a thread-safe handle's cached blocks back to the heap, then the
 * top's excess back to the file system. */
MAVREK_API void mavrek_consolidate(mavrek_handle_s *handle);
/* Sets the process-wide growth unit: a power of two from 4096 to 2^30; 1 when accepted. */
MAVREK_API int mavrek_growth_pad(mavrek_handle_s *handle, int32_t value);
/* Kept for callers of an older interface: does nothing (see mavrek_check). */
MAVREK_API void mavrek_check_sanity(void);

/*
 * The checker: every invariant of an open database, read without trusting
 * anything the file says (every address is checked against this process's
 * mapping before it is read).  It never writes and never ends the process,
 * whatever the file holds, so a program can run it on a file it did not
 * write before it allocates or frees there.
 *
 * `what` selects the parts (bits below); each violation found goes to
 * `report(arg, kind, address, text)` with the part it belongs to, the
 * address of the chunk or record at fault and a short text.  `report` may
 * be null; it returns nonzero to go on, 0 to end the check.  The result is
 * the number of violations reported: 0 means sound.  A database file (or
 * overflow file) shorter than this process's mapping of it is one
 * violation, at the first byte past the file, and nothing else is checked
 * (reading there would end the process); a truncation while the check
 * runs is beyond what it can see.
 */
#define MAVREK_CHECK_HEAP 1u    /* the header and the heap: chunks, bins, segments */
#define MAVREK_CHECK_TRACKER 2u /* the handle's tracker record, its area and tree */
#define MAVREK_CHECK_UNDO 4u    /* the handle's undo-log record and its entries */
#define MAVREK_CHECK_ALL 7u
typedef int (*mavrek_check_fn)(void *arg, unsigned kind, const void *address, const char *text);
MAVREK_API size_t mavrek_check(mavrek_handle_s *handle, unsigned what, mavrek_check_fn report, void *arg);

/* ------------------------------------------------------------------ */
/* Header accessors                                                    */
/* ------------------------------------------------------------------ */

MAVREK_API uint32_t mavrek_get_version(mavrek_handle_s *handle);
MAVREK_API uint32_t mavrek_get_db_max_version(void);
MAVREK_API void *mavrek_get_base_address(mavrek_handle_s *handle);
MAVREK_API int mavrek_get_base_pointer_offset(void);
MAVREK_API struct mavrek_header_s *get_fstate(mavrek_handle_s *handle);
MAVREK_API void set_base_handle(mavrek_handle_s *handle, void *value);
MAVREK_API void *get_base_handle(mavrek_handle_s *handle);
/* 1 when base < address < base + heap_len + 4096, else 0. */
MAVREK_API int mavrek_in_range(mavrek_handle_s *handle, const void *address);
/* Stores the addresses of the header's `base` and `end` fields. */
MAVREK_API void mavrek_get_range(mavrek_handle_s *handle, void ***base_ref, void ***end_ref);
MAVREK_API struct micro_vista_log_s *mavrek_get_micro_vista(mavrek_handle_s *handle);
MAVREK_API void mavrek_set_micro_vista(mavrek_handle_s *handle, struct micro_vista_log_s *log);
MAVREK_API int mavrek_is_snapshot_on(mavrek_handle_s *handle);

/* ------------------------------------------------------------------ */
/* Key mutex (robust, process-shared, in the header)                   */
/* ------------------------------------------------------------------ */

/*
 * Each returns 0 on success, or an error number (also in errno) when it
 * refuses, with a message (level 3).  A failure of the threads library
 * ends the process.
 *
 * mavrek_init_key_mutex sets the mutex up (robust, process-shared); it is
 * refused with EBUSY while anyone holds it or waits on it, and when its
 * last holder died and nobody has locked it since (that lock takes the
 * database over: lock it first).  A database created with
 * MAVREK_INIT_KEY_MUTEX needs no call: its mutex is ready before any other
 * process can open it, whereas a creator's call after mavrek_init2 races
 * with other processes that open the new database and lock it.
 */
MAVREK_API int mavrek_init_key_mutex(mavrek_handle_s *handle);
/*
 * Blocks until the calling thread holds the lock; takes over the lock of a
 * holder that died (repairing what it left) without telling the caller.
 * Lock and unlock of a mutex never initialised: EINVAL.  Unlocking a lock
 * that another thread holds ends the process.
 */
MAVREK_API int mavrek_lock_key_mutex(mavrek_handle_s *handle);
MAVREK_API int mavrek_unlock_key_mutex(mavrek_handle_s *handle);

/* ------------------------------------------------------------------ */
/* Undo log                                                            */
/* ------------------------------------------------------------------ */

/* Clears the handle's record (a pending log is dropped, not rolled back). */
MAVREK_API struct micro_vista_log_s *micro_vista_init(mavrek_handle_s *handle);
MAVREK_API void micro_vista_begin_transaction(mavrek_handle_s *handle);
/* Logs the word at `address` before the caller changes it; 64 at most. */
MAVREK_API void micro_vista_log_store(mavrek_handle_s *handle, uint64_t *address);
MAVREK_API void micro_vista_end_transaction(mavrek_handle_s *handle);
/* After a crash: writes the logged values back, newest first. */
MAVREK_API void micro_vista_check_log(struct micro_vista_log_s *log);
MAVREK_API int micro_vista_is_transaction_pending(struct micro_vista_log_s *log);

/* ------------------------------------------------------------------ */
/* Trace messages                                                      */
/* ------------------------------------------------------------------ */

/* The trace module id, 0 until the module is registered. */
MAVREK_API extern uint16_t g_mavrek_trace_module_id;

/* Message units: each has its own catalogue, indexed from 0. */
#define MAVREK_UNIT_MAIN 0
#define MAVREK_UNIT_TRACKER 1
#define MAVREK_UNIT_UNDO 2

/* Levels: 0 fatal, 3 error, 4 warning, 5 notice, 6 info, 7 debug, 8 verbose. */
typedef void (*mavrek_trace_sink_fn)(void *arg, int unit, int index, int level,
                                     const char *text);

/*
 * Installs a sink that receives every message with its unit, index, level
 * and rendered text; null restores the default sink, which writes lines at
 * or below the level in MAVREK_TRACE_LEVEL (default 4) to standard error.
 */
MAVREK_API void mavrek_trace_set_sink(mavrek_trace_sink_fn sink, void *arg);

/*
 * The text of the last message at error level or worse (level 3 or lower)
 * that a call of the calling thread emitted, whichever sink received it:
 * after a failed open, "PATH not opened: REASON".  "" when there was none
 * since the thread started or called mavrek_clear_last_error.  The text
 * stays valid until the thread's next such message.
 */
MAVREK_API const char *mavrek_last_error(void);
MAVREK_API void mavrek_clear_last_error(void);

/* ------------------------------------------------------------------ */
/* Call-site tags                                                      */
/* ------------------------------------------------------------------ */

/* The calling thread's current call-site tag, 0 when none is set. */
MAVREK_API uint64_t callsite_tag_get(void);
/* Sets the calling thread's call-site tag until the next call. */
MAVREK_API void callsite_tag_set(uint64_t tag);

/*
 * Names and per-thread slots handed to the platform's tagged allocator with
 * each allocation.  Weak, so that a platform may provide its own.
 */
MAVREK_API extern const char mavrek_type_name_file_process_state_s[];
MAVREK_API extern const char mavrek_type_name_mavrek_handle_s[];
MAVREK_API extern const char mavrek_type_name_BYTE[];
MAVREK_API extern const char mavrek_module_name_mavrek[];
MAVREK_API extern __thread void *mavrek_type_slot_file_process_state_s;
MAVREK_API extern __thread void *mavrek_type_slot_mavrek_handle_s;
MAVREK_API extern __thread void *mavrek_type_slot_BYTE;
MAVREK_API extern __thread void *mavrek_module_slot_mavrek;

#ifdef __cplusplus
}
#endif

#endif /* MAVREK_H */
