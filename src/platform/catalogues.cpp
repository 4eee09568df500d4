// Message texts of the three units, indexed by message number.
#include "platform/catalogue.h"

namespace mavrek::platform {

// index → text; the level is given at each use, except where a message
// always has one level, which is recorded for reference in `level`.
const message_def main_catalogue[] = {
    // base address lookup
    /* 0 */ {3, "couldn't open db filename %s"},
    /* 1 */ {3, "couldn't mmap db filename %s"},
    // file_sbrk: hugetlbfs mode
    /* 2 */ {3, "hugetlbfs db wrong data in fs:%p, %p"},
    /* 3 */ {3, "hugetlbfs db is used up, no overflow is defined!"},
    /* 4 */ {3, "hugetlbfs db mremap overflow file failed: %s"},
    /* 5 */ {3, "hugetlbfs db ftruncate overflow file failed:%s"},
    // file_sbrk: snapshot mode
    /* 6 */ {7, "extend snapshot with anonymous memory: addr: %p, lenght: %zu"},
    /* 7 */ {3, "failed to extend anon mapping (%d). addr: %p, length: %zu"},
    /* 8 */ {7, "shrink snapshot tail: addr: %p, lenght: %zu"},
    /* 9 */ {3, "failed to unmap (%d) addr: %p, length: %zu"},
    // file_sbrk: regular mode
    /* 10 */ {3, "mremap at %p from %ld to %ld failed and returned %p - %s"},
    /* 11 */ {3, "ftruncate for %ld bytes failed (%s)! Attempted size change: %zu"},
    /* 12 */ {3, "failed to get snapshot status (%s)!"},
    /* 13 */ {6, "snapshot status: %s, pending snapshots: %lu"},
    /* 14 */ {0, "snapshot state mismatch. Expected (%d), found (%d)!"},
    // open
    /* 15 */ {0, "Invalid flags (%u) specified."},
    /* 16 */ {3, "file process state malloc failed"},
    /* 17 */ {3, "mavrek handle malloc failed"},
    /* 18 */ {7, "hugetlbfs db hugetlbfs_size = %d\n"},
    // hugetlbfs open
    /* 19 */ {3, "hugetlbfs db environment %s is not set"},
    /* 20 */ {7, "hugetlbfs hpage size = %d\n"},
    /* 21 */ {3, "hugetlbfs db environment %s is not set correctly"},
    /* 22 */ {7, "hugetlbfs db(%s) size = %d\n"},
    /* 23 */ {7, "hugetlbfs db %s not exist\n"},
    /* 24 */ {3, "hugetlbfs db file(%s) open failed:%s"},
    /* 25 */ {3, "hugetlbfs db(%s) mmap failed:%s"},
    /* 26 */ {7, "hugetlbfs db overflow fname=%s\n"},
    /* 27 */ {7, "hugetlbfs db overflow startaddr=%p\n"},
    /* 28 */ {3, "hugetlbfs db overflow file(%s) open failed:%s"},
    /* 29 */ {3, "hugetlbfs db extending overflow file(%s) to size %d failed:%s"},
    /* 30 */ {3, "hugetlbfs db(%s) mmap failed:%s."},
    /* 31 */ {7, "hugetlbfs db %s exist\n"},
    /* 32 */ {3, "hugetlbfs db(%s) mmap failed:%s"},
    /* 33 */ {3, "hugetlbfs db(%s) uninitialized database file header."},
    /* 34 */ {3, "hugetlbfs db(%s) munmap failed:%s"},
    /* 35 */ {3, "hugetlbfs db(%s) mmap size %zu at %p failed:%s"},
    /* 36 */ {3, "hugetlbfs db environment %s is not set"},
    /* 37 */ {7, "hugetlbfs db overflow fname=%s\n"},
    /* 38 */ {3, "hugetlbfs db overflow file length is not correct"},
    /* 39 */ {7, "hugetlbfs db overflow startaddr=%p\n"},
    /* 40 */ {3, "hugetlbfs db overflow file(%s) open failed:%s"},
    /* 41 */ {3, "hugetlbfs db overflow file(%s) mmap failed:%s"},
    // open of a regular or anonymous region
    /* 42 */ {6, "KESDB_INIT_SIZE=%zu"},
    /* 43 */ {7, "%s not exist\n"},
    /* 44 */ {3, "mavrek open failed for file %s"},
    /* 45 */ {3, "extending database %s to size %zu failed"},
    /* 46 */ {3, "mmap of created file %s failed"},
    /* 47 */ {6, "Mavrek %s exist base %p, addr %p size %zu"},
    /* 48 */ {3, "mmap of file %s failed"},
    /* 49 */ {3, "uninitialized database file header in %s"},
    /* 50 */ {5, "%s :Mavrek mapped to different location %p got %p"},
    /* 51 */ {3, "%s Mavrek inconsistent base proc %p asked %p real %p"},
    /* 52 */ {3, "munmap failed addr %p"},
    /* 53 */ {3, "mmap of file %s of size %zu failed"},
    /* 54 */ {3, "mremap of file %s from %zu to %lu failed: %s"},
    /* 55 */ {3, "%s: Mavrek remapped to different location %p got %p"},
    // close, msync, remap
    /* 56 */ {3, "munmap failed base_ptr %p"},
    /* 57 */ {3, "msync failed %s"},
    /* 58 */ {0, "remapping segment of length %lu at base(%p) failed: %s"},
    /* 59 */ {3, "addr is different from where we need it remapped %p != %p"},
    // call-site tree attach / fetch
    /* 60 */ {7, "DB-Tracker: Set callsite header %p"},
    /* 61 */ {3, "DB-Tracker: Set caller site not %s"},
    /* 62 */ {3, "DB-Tracker: Get caller site not %s"},
    // consolidation
    /* 63 */ {3, "malloc trim failed"},
    // key mutex
    /* 64 */ {0, "pthread_mutexattr_init failed:%d"},
    /* 65 */ {0, "pthread_mutexattr_setrobust failed:%d"},
    /* 66 */ {0, "pthread_mutexattr_setpshared failed:%d"},
    /* 67 */ {0, "pthread_mutexattr_settype failed:%d"},
    /* 68 */ {0, "pthread_mutex_init failed:%d"},
    /* 69 */ {0, "pthread_mutex_consistent failed:%d"},
    /* 70 */ {0, "pthread_mutex_lock failed:%d"},
    /* 71 */ {0, "pthread_mutex_unlock failed:%d"},
    // leak detector
    /* 72 */ {5, "Could not allocate memory for hash table"},
    /* 73 */ {3, "Cannot init tree"},
    /* 74 */ {3, "Cannot init tree"},
    /* 75 */ {3, "Cannot allocate TE"},
    /* 76 */ {3, "Error occurred while inserting the element in the tree"},
    // snapshots
    /* 77 */ {4, "Snapshot is already on! Ignoring the new request."},
    /* 78 */ {3, "snapshot on failed (%s)!"},
    /* 79 */ {0, "mapping segment of length %lu at base(%p) failed: %s"},
    /* 80 */ {4, "Snapshot is already off!"},
    /* 81 */ {0, "snapshot off failed (%s)!"},
    // file_sbrk: regular mode, ftruncate refused with EPERM
    /* 82 */ {7, "shrinking file is not required %ld -> %ld"},
    /* 83 */ {3, "failed to get DB file stat for fd %d (%d)"},
    /* 84 */ {7, "enough room in the file, no need to grow %ld(%ld) -> %ld"},
    // a database file is input: what the checks of its addresses refuse
    /* 85 */ {0, "heap corruption: %s at %p"},
    /* 86 */ {3, "%s stopped: heap damaged: %s at %p"},
    /* 87 */ {3, "DB-Tracker: record %p refused: %s"},
    /* 88 */ {3, "region end %p is not this process's mapping end %p; call mavrek_remap"},
    // crashes: what the next user finds and mends
    /* 89 */ {6, "the previous holder of the key mutex died %s"},
    /* 90 */ {6, "%s: the last user died inside a heap call; %s"},
    /* 91 */ {5, "%s: key mutex left held by a process that no longer has the database open; reset"},
    /* 92 */ {3, "%s: heap damaged beyond repair: %s; not opened"},
    /* 93 */ {0, "the previous holder of the key mutex died inside a heap call, and the heap cannot be mended: %s"},
    // huge-page databases: what the open refuses before it maps or uses a file
    /* 94 */ {3, "hugetlbfs db(%s) is not on a hugetlbfs file system"},
    /* 95 */ {3, "hugetlbfs db overflow file(%s) already exists; a new database does not take it over"},
    /* 96 */ {3, "hugetlbfs db overflow file(%s) is not a regular file"},
    /* 97 */ {3, "hugetlbfs db overflow file(%s) does not match the database's heap: %s at %p"},
    // files shared behind the library's back
    /* 98 */ {3, "descriptor %d no longer names the database's %s file (%s); nothing resized, reserved or written"},
    // thread-safe handles
    /* 99 */ {6, "%s: the last user ended with blocks in its threads' caches; %s"},
    // opens: why one failed, where a new database went
    /* 100 */ {3, "%s not opened: %s"},
    /* 101 */ {4, "new database %s placed at %p, not at %p as asked: that address is recorded in the file"},
};
// The count comes from the initialiser: the rows run from 0 to 101, so the size is 102 and a
// message number must be below it. The numbers written beside the rows are comments the compiler
// ignores; only a row's position decides which text a number selects. A row added in the middle
// therefore shifts each later message by one, while a row added at the end leaves the existing
// numbers alone. Some texts occur twice, such as 25 and 32 or 73 and 74, so the text by itself
// doesn't tell which message was meant.
const std::size_t main_catalogue_size = std::size(main_catalogue);

// Every tracker message is emitted at a single level; 4, 27 and 29 are
// never emitted and keep their places only.
const message_def tracker_catalogue[] = {
    /* 0 */ {8, "Calling catch all"},
    /* 1 */ {3, "DB-Tracker:Callsite alloc %p %lX :"},
    /* 2 */ {5, "DB-Tracker:Start Tracking untracked cs %lu "},
    /* 3 */ {3, "DB-Tracker: Insert failed at %lX offset %d count %d"},
    /* 4 */ {-1, "DB-Tracker: No More Blocks left . Stop tracking"},
    /* 5 */ {3, "DB-Tracker:Callsite free %p %lX :"},
    /* 6 */ {7, "DB-Tracker:free index error: %u %d"},
    /* 7 */ {5, "DB-Tracker: Rx op code %d"},
    /* 8 */ {3, "DB-Tracker: not found file state when opcode %d"},
    /* 9 */ {5, "DB-Tracker: Init"},
    /* 10 */ {5, "DB-Tracker: start"},
    /* 11 */ {3, "DB-Tracker: no memory for tracker"},
    /* 12 */ {5, "DB-Tracker: state toggle . Clearing all callsites"},
    /* 13 */ {3, "DB-Tracker: no mvk for opcode %d"},
    /* 14 */ {5, "DB-Tracker: stop"},
    /* 15 */ {3, "DB-Tracker: no mvk for opcode %d"},
    /* 16 */ {5, "DB-Tracker: Backtrace command %lX"},
    /* 17 */ {3, "DB-Tracker: no mvk for opcode %d %lX"},
    /* 18 */ {5, "DB-Tracker: Backtrace command %lX"},
    /* 19 */ {3, "DB-Tracker: no mvk for opcode %d"},
    /* 20 */ {5, "DB-Tracker: New area created"},
    /* 21 */ {3, "DB-Tracker: New header create failure "},
    /* 22 */ {3, "DB-Tracker: New area create failure "},
    /* 23 */ {6, "DB-Tracker: Prealloc size %ld, tracking max %d entries"},
    /* 24 */ {5, "DB-Tracker: Created new %p "},
    /* 25 */ {7, "DB-Tracker: Tracing enabled %p "},
    /* 26 */ {5, "DB-Tracker: Not ready"},
    /* 27 */ {-1, "DB-Tracker: No Tracing enabled"},
    /* 28 */ {5, "DB-Tracker: Not ready"},
    /* 29 */ {-1, "DB-Tracker: No Tracing enabled"},
    /* 30 */ {5, "DB-Tracker: Captured %d instances config %d"},
    /* 31 */ {6, "(%d) NumAllocs %d Bytes %u callsite %lX"},
    /* 32 */ {6, "(%d) Return %d allocs"},
    /* 33 */ {7, "Inited Memory leak tool Area to address %p"},
    /* 34 */ {6, "DB-Tracker: a hook was cut short; tree and counts rebuilt from %d entries and %lu blocks"},
};
// 35 rows, numbers 0 to 34, with the rows of level -1 counted as well. Those rows can't be
// dropped: without row 4, number 5 would select the text for a free index error, whose %u and %d
// don't match the pointer and the long that "%p %lX" takes, and a format that disagrees with its
// arguments is undefined behaviour. The same holds when a text is reworded: its conversions must
// keep their number, order and types, or the arguments given with that message have to change too.
const std::size_t tracker_catalogue_size = std::size(tracker_catalogue);

// Each row pairs a level with a printf-style format. The two rows that report the progress of an
// undo, 4 and 5, have level 7; the other six report failures and have level 0. In row 5 the "0x"
// is part of the text because %zx prints bare hexadecimal digits, so a value of 255 reads 0xff;
// its argument must be as wide as a size_t, next to a pointer for %p.
const message_def undo_catalogue[] = {
    /* 0 */ {0, "Invalid mvk to initialize Micro Vista"},
    /* 1 */ {0, "Failed to init Micro Vista"},
    /* 2 */ {0, "Log size %d exceeded in Micro Vista"},
    /* 3 */ {0, "Invalid Micro Vista instance"},
    /* 4 */ {7, "Micro Vista applying undo log with size %d "},
    /* 5 */ {7, "Micro-Vista Recovery: reverting %p = 0x%zx"},
    /* 6 */ {0, "Micro Vista: logged address %p is outside the database"},
    /* 7 */ {0, "Micro-Vista Recovery: entry %d at %p is outside every open database"},
};
// Eight rows, so 7 is the last number. Numbering starts at 0 in each of the three arrays, and a
// number means something only together with its catalogue: 5 is a failed ftruncate taking one
// string in the main one, a freed call site taking a pointer and a long in the tracker's, and a
// reverted address taking a pointer and a size in this one. Looking a number up in the wrong array
// gives a text whose conversions don't fit the arguments.
const std::size_t undo_catalogue_size = std::size(undo_catalogue);

}  // namespace mavrek::platform
