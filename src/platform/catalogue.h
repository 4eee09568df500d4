// Message catalogues: one table per unit, each message named by an
// enumerator whose value is its number, with the level it is emitted at
// and its text.  Numbers are part of the interface (sinks and tests see
// them): a message keeps its number, a new one takes the next.  The tables
// are here, not in a source file, so that every call site's arguments are
// checked against the text at compile time (platform/trace.h).
#pragma once

#include <cstddef>
#include <iterator>

namespace mavrek::platform {

namespace msg {

// The main unit: region, heap, open, snapshots, key mutex, leak detector.
enum class main : int {
    // base address lookup
    base_open_failed = 0,
    base_map_failed = 1,
    // file_sbrk: hugetlbfs mode
    huge_end_wrong = 2,
    huge_used_up = 3,
    huge_overflow_mremap_failed = 4,
    huge_overflow_ftruncate_failed = 5,
    // file_sbrk: snapshot mode
    snapshot_extended = 6,
    snapshot_extend_failed = 7,
    snapshot_tail_shrunk = 8,
    unmap_failed = 9,
    // file_sbrk: regular mode
    sbrk_mremap_failed = 10,
    sbrk_ftruncate_failed = 11,
    snapshot_status_failed = 12,
    snapshot_status = 13,
    snapshot_state_mismatch = 14,
    // open
    invalid_flags = 15,
    state_alloc_failed = 16,
    handle_alloc_failed = 17,
    huge_size_asked = 18,
    // hugetlbfs open
    huge_page_size_unset = 19,
    huge_page_size = 20,
    huge_page_size_wrong = 21,
    huge_db_size = 22,
    huge_db_missing = 23,
    huge_db_open_failed = 24,
    huge_db_map_failed = 25,
    huge_overflow_name = 26,
    huge_overflow_address = 27,
    huge_overflow_open_failed = 28,
    huge_overflow_extend_failed = 29,
    huge_overflow_map_failed = 30,
    huge_db_exists = 31,
    huge_db_remap_failed = 32,
    huge_header_uninitialized = 33,
    huge_db_unmap_failed = 34,
    huge_db_rebase_failed = 35,
    huge_overflow_path_unset = 36,
    huge_overflow_name_found = 37,
    huge_overflow_length_wrong = 38,
    huge_overflow_address_found = 39,
    huge_overflow_reopen_failed = 40,
    huge_overflow_remap_failed = 41,
    // open of a regular or anonymous region
    init_size_from_env = 42,
    db_missing = 43,
    db_open_failed = 44,
    db_extend_failed = 45,
    db_map_new_failed = 46,
    db_exists = 47,
    db_map_failed = 48,
    header_uninitialized = 49,
    placed_elsewhere_existing = 50,
    base_inconsistent = 51,
    base_unmap_failed = 52,
    db_rebase_failed = 53,
    db_mremap_failed = 54,
    db_rebased = 55,
    // close, msync, remap
    close_unmap_failed = 56,
    msync_failed = 57,
    remap_failed = 58,
    remap_moved = 59,
    // call-site tree attach / fetch
    callsite_tree_set = 60,
    callsite_tree_set_refused = 61,
    callsite_tree_get_refused = 62,
    // consolidation
    trim_failed = 63,
    // key mutex
    mutexattr_init_failed = 64,
    mutexattr_setrobust_failed = 65,
    mutexattr_setpshared_failed = 66,
    mutexattr_settype_failed = 67,
    mutex_init_failed = 68,
    mutex_consistent_failed = 69,
    mutex_lock_failed = 70,
    mutex_unlock_failed = 71,
    // leak detector
    leak_table_alloc_failed = 72,
    leak_tree_init_failed = 73,
    leak_tree_init_failed_again = 74,
    leak_entry_alloc_failed = 75,
    leak_insert_failed = 76,
    // snapshots
    snapshot_already_on = 77,
    snapshot_on_failed = 78,
    snapshot_map_failed = 79,
    snapshot_already_off = 80,
    snapshot_off_failed = 81,
    // file_sbrk: regular mode, ftruncate refused with EPERM
    shrink_not_required = 82,
    db_stat_failed = 83,
    file_big_enough = 84,
    // a database file is input: what the checks of its addresses refuse
    heap_damaged = 85,
    heap_damage_read = 86,
    tracker_refused = 87,
    region_mismatch = 88,
    // crashes: what the next user finds and mends
    holder_died = 89,
    repaired_at_open = 90,
    key_mutex_reset = 91,
    unrepairable = 92,
    unrepairable_at_lock = 93,
    // huge-page databases: what the open refuses before it maps or uses a file
    not_hugetlbfs = 94,
    overflow_exists = 95,
    overflow_not_regular = 96,
    overflow_mismatch = 97,
    // files shared behind the library's back
    descriptor_moved = 98,
    // thread-safe handles
    caches_reclaimed_at_open = 99,
    // opens: why one failed, where a new database went
    not_opened = 100,
    placed_elsewhere = 101,
    // who else uses the database: an open that waited to be alone, a key
    // mutex held without the file's lock
    alone_wait_ended = 102,
    key_mutex_held_unlocked = 103,
    // key mutex calls refused
    key_mutex_never_initialised = 104,
    key_mutex_init_busy = 105,
    key_mutex_init_dead_holder = 106,
    // files shortened or descriptors lost behind the library's back
    file_short = 107,
    descriptor_lost = 108,
    // an open that could not share the file's lock
    lock_kept_exclusive = 109,
    // mavrek_repair: refused, beyond repair, done
    repair_refused = 110,
    repair_busy = 111,
    repair_lock_failed = 112,
    repair_unmendable = 113,
    repair_still_damaged = 114,
    repaired = 115,
    repair_lock_lost = 116,
    // mavrek_leak_detect refused
    leak_budget_refused = 117,
    // thread-safe handles: the barrier that lets a lock's holder read the
    // threads' caches
    caches_barrier_failed = 118,
    // calls refused for their arguments
    null_argument = 119,
    flags_refused = 120,
    // creations: what a failed one removes, what a dead creator left
    unfinished_laid_anew = 121,
    creation_not_removed = 122,
    // files that may not grow, locks held by other programs, bases taken
    file_size_limit = 123,
    base_taken_by_open = 124,
    lock_held_exclusively = 125,
    read_only_growth = 126,
    // writing a database back
    sync_failed = 127,
    // heap damage on a handle that threads share without the switch
    heap_damaged_unserialised = 128,
    // a private open's new database
    private_remap_failed = 129,
    // mavrek_copy: refused, failed, done
    copy_refused = 130,
    copy_busy = 131,
    copy_call_running = 132,
    copy_failed = 133,
    copy_unsound = 134,
    copied = 135,
    copy_followed_writes = 136,
    copy_held_whole = 137,
};

// The call-site tracker.  Every message has one level; no_blocks_left,
// no_tracing_for_get and no_tracing_for_print are never emitted and keep
// their numbers only.
enum class tracker : int {
    catch_all = 0,
    callsite_alloc = 1,
    untracked_tracking = 2,
    insert_failed = 3,
    no_blocks_left = 4,
    callsite_free = 5,
    free_index_error = 6,
    opcode_received = 7,
    no_state_for_opcode = 8,
    init = 9,
    start = 10,
    no_memory = 11,
    clearing_callsites = 12,
    no_handle_for_clear = 13,
    stop = 14,
    no_handle_for_stop = 15,
    backtrace_on = 16,
    no_handle_for_backtrace_on = 17,
    backtrace_off = 18,
    no_handle_for_backtrace_off = 19,
    area_created = 20,
    header_create_failed = 21,
    area_create_failed = 22,
    prealloc = 23,
    created = 24,
    tracing_enabled = 25,
    not_ready_for_get = 26,
    no_tracing_for_get = 27,
    not_ready_for_print = 28,
    no_tracing_for_print = 29,
    captured = 30,
    entry_report = 31,
    total_report = 32,
    area_inited = 33,
    rebuilt = 34,
};

// The micro undo log.
enum class undo : int {
    invalid_handle = 0,
    init_failed = 1,
    log_full = 2,
    invalid_log = 3,
    applying = 4,
    reverting = 5,
    address_outside = 6,
    entry_outside = 7,
};

}  // namespace msg

struct message_def {
    int number;
    int level;         // -1: never emitted
    const char *text;
    template <class E>
    constexpr message_def(E id, int lvl, const char *t) : number(static_cast<int>(id)), level(lvl), text(t) {}
};

inline constexpr message_def main_catalogue[] = {
    // base address lookup
    {msg::main::base_open_failed, 3, "couldn't open db filename %s"},
    {msg::main::base_map_failed, 3, "couldn't mmap db filename %s"},
    // file_sbrk: hugetlbfs mode
    {msg::main::huge_end_wrong, 3, "hugetlbfs db wrong data in fs:%p, %p"},
    {msg::main::huge_used_up, 3, "hugetlbfs db is used up, no overflow is defined!"},
    {msg::main::huge_overflow_mremap_failed, 3, "hugetlbfs db mremap overflow file failed: %s"},
    {msg::main::huge_overflow_ftruncate_failed, 3, "hugetlbfs db ftruncate overflow file failed:%s"},
    // file_sbrk: snapshot mode
    {msg::main::snapshot_extended, 7, "extend snapshot with anonymous memory: addr: %p, lenght: %zu"},
    {msg::main::snapshot_extend_failed, 3, "failed to extend anon mapping (%d). addr: %p, length: %zu"},
    {msg::main::snapshot_tail_shrunk, 7, "shrink snapshot tail: addr: %p, lenght: %zu"},
    {msg::main::unmap_failed, 3, "failed to unmap (%d) addr: %p, length: %zu"},
    // file_sbrk: regular mode
    {msg::main::sbrk_mremap_failed, 3, "mremap at %p from %ld to %ld failed and returned %p - %s"},
    {msg::main::sbrk_ftruncate_failed, 3, "ftruncate for %ld bytes failed (%s)! Attempted size change: %zu"},
    {msg::main::snapshot_status_failed, 3, "failed to get snapshot status (%s)!"},
    {msg::main::snapshot_status, 6, "snapshot status: %s, pending snapshots: %lu"},
    {msg::main::snapshot_state_mismatch, 0, "snapshot state mismatch. Expected (%d), found (%d)!"},
    // open
    {msg::main::invalid_flags, 0, "Invalid flags (%u) specified."},
    {msg::main::state_alloc_failed, 3, "file process state malloc failed"},
    {msg::main::handle_alloc_failed, 3, "mavrek handle malloc failed"},
    {msg::main::huge_size_asked, 7, "hugetlbfs db hugetlbfs_size = %d\n"},
    // hugetlbfs open
    {msg::main::huge_page_size_unset, 3, "hugetlbfs db environment %s is not set"},
    {msg::main::huge_page_size, 7, "hugetlbfs hpage size = %d\n"},
    {msg::main::huge_page_size_wrong, 3, "hugetlbfs db environment %s is not set correctly"},
    {msg::main::huge_db_size, 7, "hugetlbfs db(%s) size = %d\n"},
    {msg::main::huge_db_missing, 7, "hugetlbfs db %s not exist\n"},
    {msg::main::huge_db_open_failed, 3, "hugetlbfs db file(%s) open failed:%s"},
    {msg::main::huge_db_map_failed, 3, "hugetlbfs db(%s) mmap failed:%s"},
    {msg::main::huge_overflow_name, 7, "hugetlbfs db overflow fname=%s\n"},
    {msg::main::huge_overflow_address, 7, "hugetlbfs db overflow startaddr=%p\n"},
    {msg::main::huge_overflow_open_failed, 3, "hugetlbfs db overflow file(%s) open failed:%s"},
    {msg::main::huge_overflow_extend_failed, 3, "hugetlbfs db extending overflow file(%s) to size %d failed:%s"},
    {msg::main::huge_overflow_map_failed, 3, "hugetlbfs db(%s) mmap failed:%s."},
    {msg::main::huge_db_exists, 7, "hugetlbfs db %s exist\n"},
    {msg::main::huge_db_remap_failed, 3, "hugetlbfs db(%s) mmap failed:%s"},
    {msg::main::huge_header_uninitialized, 3, "hugetlbfs db(%s) uninitialized database file header."},
    {msg::main::huge_db_unmap_failed, 3, "hugetlbfs db(%s) munmap failed:%s"},
    {msg::main::huge_db_rebase_failed, 3, "hugetlbfs db(%s) mmap size %zu at %p failed:%s"},
    {msg::main::huge_overflow_path_unset, 3, "hugetlbfs db environment %s is not set"},
    {msg::main::huge_overflow_name_found, 7, "hugetlbfs db overflow fname=%s\n"},
    {msg::main::huge_overflow_length_wrong, 3, "hugetlbfs db overflow file length is not correct"},
    {msg::main::huge_overflow_address_found, 7, "hugetlbfs db overflow startaddr=%p\n"},
    {msg::main::huge_overflow_reopen_failed, 3, "hugetlbfs db overflow file(%s) open failed:%s"},
    {msg::main::huge_overflow_remap_failed, 3, "hugetlbfs db overflow file(%s) mmap failed:%s"},
    // open of a regular or anonymous region
    {msg::main::init_size_from_env, 6, "KESDB_INIT_SIZE=%zu"},
    {msg::main::db_missing, 7, "%s not exist\n"},
    {msg::main::db_open_failed, 3, "mavrek open failed for file %s"},
    {msg::main::db_extend_failed, 3, "extending database %s to size %zu failed"},
    {msg::main::db_map_new_failed, 3, "mmap of created file %s failed"},
    {msg::main::db_exists, 6, "Mavrek %s exist base %p, addr %p size %zu"},
    {msg::main::db_map_failed, 3, "mmap of file %s failed"},
    {msg::main::header_uninitialized, 3, "uninitialized database file header in %s"},
    {msg::main::placed_elsewhere_existing, 5, "%s :Mavrek mapped to different location %p got %p"},
    {msg::main::base_inconsistent, 3, "%s Mavrek inconsistent base proc %p asked %p real %p"},
    {msg::main::base_unmap_failed, 3, "munmap failed addr %p"},
    {msg::main::db_rebase_failed, 3, "mmap of file %s of size %zu failed"},
    {msg::main::db_mremap_failed, 3, "mremap of file %s from %zu to %lu failed: %s"},
    {msg::main::db_rebased, 3, "%s: Mavrek remapped to different location %p got %p"},
    // close, msync, remap
    {msg::main::close_unmap_failed, 3, "munmap failed base_ptr %p"},
    {msg::main::msync_failed, 3, "msync failed %s"},
    {msg::main::remap_failed, 0, "remapping segment of length %lu at base(%p) failed: %s"},
    {msg::main::remap_moved, 3, "addr is different from where we need it remapped %p != %p"},
    // call-site tree attach / fetch
    {msg::main::callsite_tree_set, 7, "DB-Tracker: Set callsite header %p"},
    {msg::main::callsite_tree_set_refused, 3, "DB-Tracker: Set caller site not %s"},
    {msg::main::callsite_tree_get_refused, 3, "DB-Tracker: Get caller site not %s"},
    // consolidation
    {msg::main::trim_failed, 3, "malloc trim failed"},
    // key mutex
    {msg::main::mutexattr_init_failed, 0, "pthread_mutexattr_init failed:%d"},
    {msg::main::mutexattr_setrobust_failed, 0, "pthread_mutexattr_setrobust failed:%d"},
    {msg::main::mutexattr_setpshared_failed, 0, "pthread_mutexattr_setpshared failed:%d"},
    {msg::main::mutexattr_settype_failed, 0, "pthread_mutexattr_settype failed:%d"},
    {msg::main::mutex_init_failed, 0, "pthread_mutex_init failed:%d"},
    {msg::main::mutex_consistent_failed, 0, "pthread_mutex_consistent failed:%d"},
    {msg::main::mutex_lock_failed, 0, "pthread_mutex_lock failed:%d"},
    {msg::main::mutex_unlock_failed, 0, "pthread_mutex_unlock failed:%d"},
    // leak detector
    {msg::main::leak_table_alloc_failed, 5, "Could not allocate memory for hash table"},
    {msg::main::leak_tree_init_failed, 3, "Cannot init tree"},
    {msg::main::leak_tree_init_failed_again, 3, "Cannot init tree"},
    {msg::main::leak_entry_alloc_failed, 3, "Cannot allocate TE"},
    {msg::main::leak_insert_failed, 3, "Error occurred while inserting the element in the tree"},
    // snapshots
    {msg::main::snapshot_already_on, 4, "Snapshot is already on! Ignoring the new request."},
    {msg::main::snapshot_on_failed, 3, "snapshot on failed (%s)!"},
    {msg::main::snapshot_map_failed, 0, "mapping segment of length %lu at base(%p) failed: %s"},
    {msg::main::snapshot_already_off, 4, "Snapshot is already off!"},
    {msg::main::snapshot_off_failed, 0, "snapshot off failed (%s)!"},
    // file_sbrk: regular mode, ftruncate refused with EPERM
    {msg::main::shrink_not_required, 7, "shrinking file is not required %ld -> %ld"},
    {msg::main::db_stat_failed, 3, "failed to get DB file stat for fd %d (%d)"},
    {msg::main::file_big_enough, 7, "enough room in the file, no need to grow %ld(%ld) -> %ld"},
    // a database file is input: what the checks of its addresses refuse
    {msg::main::heap_damaged, 0, "heap corruption: %s at %p"},
    {msg::main::heap_damage_read, 3, "%s stopped: heap damaged: %s at %p"},
    {msg::main::tracker_refused, 3, "DB-Tracker: record %p refused: %s"},
    {msg::main::region_mismatch, 3, "region end %p is not this process's mapping end %p; call mavrek_remap"},
    // crashes: what the next user finds and mends
    {msg::main::holder_died, 6, "the previous holder of the key mutex died %s"},
    {msg::main::repaired_at_open, 6, "%s: the last user died inside a heap call; %s"},
    {msg::main::key_mutex_reset, 5, "%s: key mutex left held by a process that no longer has the database open; reset"},
    {msg::main::unrepairable, 3, "%s: heap damaged beyond repair: %s; not opened"},
    {msg::main::unrepairable_at_lock, 0, "the previous holder of the key mutex died inside a heap call, and the heap cannot be mended: %s"},
    // huge-page databases: what the open refuses before it maps or uses a file
    {msg::main::not_hugetlbfs, 3, "hugetlbfs db(%s) is not on a hugetlbfs file system"},
    {msg::main::overflow_exists, 3, "hugetlbfs db overflow file(%s) already exists; a new database does not take it over"},
    {msg::main::overflow_not_regular, 3, "hugetlbfs db overflow file(%s) is not a regular file"},
    {msg::main::overflow_mismatch, 3, "hugetlbfs db overflow file(%s) does not match the database's heap: %s at %p"},
    // files shared behind the library's back
    {msg::main::descriptor_moved, 3, "descriptor %d no longer names the database's %s file (%s); nothing resized, reserved or written"},
    // thread-safe handles
    {msg::main::caches_reclaimed_at_open, 6, "%s: the last user ended with blocks in its threads' caches; %s"},
    // opens: why one failed, where a new database went
    {msg::main::not_opened, 3, "%s not opened: %s"},
    {msg::main::placed_elsewhere, 4, "new database %s placed at %p, not at %p as asked: that address is recorded in the file"},
    // who else uses the database
    {msg::main::alone_wait_ended, 5, "%s: the other users of the database are ending, but its lock did not come free within %d ms; opened without taking the database over"},
    {msg::main::key_mutex_held_unlocked, 4, "%s: the key mutex is held by thread %d (%s) without the file's lock; the database is not taken over and the mutex not reset"},
    // key mutex calls refused
    {msg::main::key_mutex_never_initialised, 3, "%s refused: the key mutex was never initialised (mavrek_init_key_mutex, or MAVREK_INIT_KEY_MUTEX when the database is created)"},
    {msg::main::key_mutex_init_busy, 3, "mavrek_init_key_mutex refused: the key mutex is held or waited on (lock word 0x%x)"},
    {msg::main::key_mutex_init_dead_holder, 3, "mavrek_init_key_mutex refused: the key mutex's last holder died and nobody has taken it over; lock it first (the lock takes the database over)"},
    // files shortened or descriptors lost behind the library's back
    {msg::main::file_short, 3, "%s refused: the %s file has %ld bytes, fewer than the %lu this process maps of it (truncated, or shrunk by another process: call mavrek_remap)"},
    {msg::main::descriptor_lost, 3, "descriptor %d no longer names the database's %s file (%s); left open: the database's descriptor was lost"},
    {msg::main::lock_kept_exclusive, 4, "%s: the file's lock could not be made shared (%s); other processes cannot open the database while this open holds it"},
    // mavrek_repair: refused, beyond repair, done
    {msg::main::repair_refused, 3, "mavrek_repair refused: %s"},
    {msg::main::repair_busy, 3, "mavrek_repair refused: another process has the database open (%u holders known); nothing changed"},
    {msg::main::repair_lock_failed, 3, "mavrek_repair refused: the file's lock could not be made exclusive (%s); nothing changed"},
    {msg::main::repair_unmendable, 3, "mavrek_repair: heap damaged beyond repair: %s at %p; the call mark stays, so that no open uses the heap"},
    {msg::main::repair_still_damaged, 3, "mavrek_repair: %lu violations left after the repair, the first: %s at %p; not written back"},
    {msg::main::repaired, 6, "mavrek_repair: heap repaired and written back: %lu chunks in %lu segments walked, %lu free chunks rebinned, %lu merged, %lu cached blocks freed"},
    {msg::main::repair_lock_lost, 4, "mavrek_repair: the file's lock, given up by the refused conversion, could not be taken again (%s); another process may take the database over while this open has it"},
    // mavrek_leak_detect refused
    {msg::main::leak_budget_refused, 3, "mavrek_leak_detect refused: the budget is not a positive number of seconds up to a day"},
    {msg::main::caches_barrier_failed, 0, "the barrier over this process's threads failed (%s): their caches cannot be read safely"},
    // calls refused for their arguments
    {msg::main::null_argument, 3, "%s refused: %s is null"},
    {msg::main::flags_refused, 3, "mavrek_init2 refused: flags 0x%x: %s"},
    // creations: what a failed one removes, what a dead creator left
    {msg::main::unfinished_laid_anew, 5, "%s: a creation that never finished left this file (its creator is gone); the database is created anew in it"},
    {msg::main::creation_not_removed, 4, "%s: the creation failed, and the file it made could not be removed (%s)"},
    // files that may not grow, locks held by other programs, bases taken
    {msg::main::file_size_limit, 3, "%s: the %s file would have %ld bytes, more than the process's file size limit (RLIMIT_FSIZE) of %ld; not resized"},
    {msg::main::base_taken_by_open, 3, "%s: its recorded base %p is taken by database %s, which this process has open"},
    {msg::main::lock_held_exclusively, 3, "%s: the file is locked exclusively by %s; not opened"},
    {msg::main::read_only_growth, 3, "%s refused: the database is open read-only (MAVREK_MAP_READ_ONLY) and does not grow"},
    // writing a database back
    {msg::main::sync_failed, 3, "mavrek_sync: writing the %s file back failed: %s"},
    // heap damage on a handle that threads share without the switch
    {msg::main::heap_damaged_unserialised, 0, "heap corruption: %s at %p; the handle is not thread-safe and another thread of this process %s a call on it: make it thread-safe with mavrek_set_thread_safe(handle, 1), or serialise every call on it"},
    // a private open's new database
    {msg::main::private_remap_failed, 3, "%s: the new database is finished in its file but could not be mapped privately (%s); not opened"},
    // mavrek_copy: refused, failed, done
    {msg::main::copy_refused, 3, "mavrek_copy refused: %s"},
    {msg::main::copy_busy, 3, "mavrek_copy refused: other processes have the database open and its key mutex is not set up, so no moment free of their heap calls can be had; nothing copied"},
    {msg::main::copy_call_running, 3, "mavrek_copy: a heap call was running at the moment of the copy (a process that does not take the key mutex); %s removed"},
    {msg::main::copy_failed, 3, "mavrek_copy to %s failed: %s: %s; nothing left there"},
    {msg::main::copy_unsound, 3, "mavrek_copy: the copy %s does not check sound: %s; removed"},
    {msg::main::copied, 6, "mavrek_copy: %lu bytes copied to %s (%s%s), heap calls held back for %lu us"},
    {msg::main::copy_followed_writes, 6, "mavrek_copy: the file copied while %lu processes wrote to it, their writes followed in %lu rounds (%lu bytes copied again, %lu of them at the end)"},
    {msg::main::copy_held_whole, 6, "mavrek_copy: heap calls held back for the whole copy: %s"},
};
inline constexpr std::size_t main_catalogue_size = std::size(main_catalogue);

inline constexpr message_def tracker_catalogue[] = {
    {msg::tracker::catch_all, 8, "Calling catch all"},
    {msg::tracker::callsite_alloc, 3, "DB-Tracker:Callsite alloc %p %lX :"},
    {msg::tracker::untracked_tracking, 5, "DB-Tracker:Start Tracking untracked cs %lu "},
    {msg::tracker::insert_failed, 3, "DB-Tracker: Insert failed at %lX offset %d count %d"},
    {msg::tracker::no_blocks_left, -1, "DB-Tracker: No More Blocks left . Stop tracking"},
    {msg::tracker::callsite_free, 3, "DB-Tracker:Callsite free %p %lX :"},
    {msg::tracker::free_index_error, 7, "DB-Tracker:free index error: %u %d"},
    {msg::tracker::opcode_received, 5, "DB-Tracker: Rx op code %d"},
    {msg::tracker::no_state_for_opcode, 3, "DB-Tracker: not found file state when opcode %d"},
    {msg::tracker::init, 5, "DB-Tracker: Init"},
    {msg::tracker::start, 5, "DB-Tracker: start"},
    {msg::tracker::no_memory, 3, "DB-Tracker: no memory for tracker"},
    {msg::tracker::clearing_callsites, 5, "DB-Tracker: state toggle . Clearing all callsites"},
    {msg::tracker::no_handle_for_clear, 3, "DB-Tracker: no mvk for opcode %d"},
    {msg::tracker::stop, 5, "DB-Tracker: stop"},
    {msg::tracker::no_handle_for_stop, 3, "DB-Tracker: no mvk for opcode %d"},
    {msg::tracker::backtrace_on, 5, "DB-Tracker: Backtrace command %lX"},
    {msg::tracker::no_handle_for_backtrace_on, 3, "DB-Tracker: no mvk for opcode %d %lX"},
    {msg::tracker::backtrace_off, 5, "DB-Tracker: Backtrace command %lX"},
    {msg::tracker::no_handle_for_backtrace_off, 3, "DB-Tracker: no mvk for opcode %d"},
    {msg::tracker::area_created, 5, "DB-Tracker: New area created"},
    {msg::tracker::header_create_failed, 3, "DB-Tracker: New header create failure "},
    {msg::tracker::area_create_failed, 3, "DB-Tracker: New area create failure "},
    {msg::tracker::prealloc, 6, "DB-Tracker: Prealloc size %ld, tracking max %d entries"},
    {msg::tracker::created, 5, "DB-Tracker: Created new %p "},
    {msg::tracker::tracing_enabled, 7, "DB-Tracker: Tracing enabled %p "},
    {msg::tracker::not_ready_for_get, 5, "DB-Tracker: Not ready"},
    {msg::tracker::no_tracing_for_get, -1, "DB-Tracker: No Tracing enabled"},
    {msg::tracker::not_ready_for_print, 5, "DB-Tracker: Not ready"},
    {msg::tracker::no_tracing_for_print, -1, "DB-Tracker: No Tracing enabled"},
    {msg::tracker::captured, 5, "DB-Tracker: Captured %d instances config %d"},
    {msg::tracker::entry_report, 6, "(%d) NumAllocs %d Bytes %u callsite %lX"},
    {msg::tracker::total_report, 6, "(%d) Return %d allocs"},
    {msg::tracker::area_inited, 7, "Inited Memory leak tool Area to address %p"},
    {msg::tracker::rebuilt, 6, "DB-Tracker: a hook was cut short; tree and counts rebuilt from %d entries and %lu blocks"},
};
inline constexpr std::size_t tracker_catalogue_size = std::size(tracker_catalogue);

inline constexpr message_def undo_catalogue[] = {
    {msg::undo::invalid_handle, 0, "Invalid mvk to initialize Micro Vista"},
    {msg::undo::init_failed, 0, "Failed to init Micro Vista"},
    {msg::undo::log_full, 0, "Log size %d exceeded in Micro Vista"},
    {msg::undo::invalid_log, 0, "Invalid Micro Vista instance"},
    {msg::undo::applying, 7, "Micro Vista applying undo log with size %d "},
    {msg::undo::reverting, 7, "Micro-Vista Recovery: reverting %p = 0x%zx"},
    {msg::undo::address_outside, 0, "Micro Vista: logged address %p is outside the database"},
    {msg::undo::entry_outside, 0, "Micro-Vista Recovery: entry %d at %p is outside every open database"},
};
inline constexpr std::size_t undo_catalogue_size = std::size(undo_catalogue);

namespace detail {

// Every entry sits at the position its enumerator names.
template <std::size_t N>
consteval bool dense(const message_def (&table)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i].number != static_cast<int>(i) || table[i].text == nullptr) return false;
    }
    return true;
}
static_assert(dense(main_catalogue));
static_assert(dense(tracker_catalogue));
static_assert(dense(undo_catalogue));

}  // namespace detail

}  // namespace mavrek::platform

namespace mavrek {
namespace msg = platform::msg;
}
