// errno after every refusal: each refused open of the README's table "A
// refused open returns null with errno set", and each row of "Other calls
// that fail", brought about the way a program meets it, with the errno (or
// the error number returned) that the row gives.  Each case runs in a
// child, with the real file systems wherever they can refuse (a size limit
// of the process, a mapping in the way, another user) and the system-call
// seam only where they cannot be made to on demand (a full disk).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "heap/heap.h"
#include "platform/snapshot_driver.h"
#include "reliability_support.h"

namespace mavrek::test {
namespace {

using namespace rel;
using platform::sys::call;
using platform::sys::inject_fault;

// Results travel back to the parent as the child's exit status, which holds 0 to 255. Linux's
// errno numbers end well below 253, so the codes at the top of that range can't be mistaken for
// one.
constexpr int not_refused = 255;  // the call succeeded
constexpr int setup_failed = 254;

// Both the table rows and the fixture go through this type. `run` is a plain function pointer, so
// a case's lambda can't capture anything and gets what it needs from `dir`.
struct errno_case {
    const char *name;
    // Used only in the failure text; nothing compares it with the README.
    const char *row;  // the README's row
    // Compared with what `run` returns, whether the call under test sets errno or returns the
    // error number itself.
    int err;
    // Runs in a child with its own directory; the errno after the refusal,
    // not_refused, or setup_failed.
    int (*run)(const std::string &dir);
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const errno_case &c, std::ostream *os) { *os << c.name; }

// A sound shared database of 1 MiB at `path`; null when it cannot be made.
mavrek_handle_s *make(const std::string &path, uint32_t flags = MAVREK_MAP_SHARED) {
    // Has to be passed even though nobody reads it: a null `created` is itself a refused call
    // (InitWithoutCreated below).
    int created = 0;
    return mavrek_init2(path.c_str(), &created, nullptr, flags, 1 << 20);
}

// The errno of a refused open, not_refused when it opened.
int open_errno(const std::string &path, void *addr = nullptr, uint32_t flags = MAVREK_MAP_SHARED,
               uint64_t init_size = 1 << 20) {
    int created = 0;
    // Cleared so that a leftover from the set-up can't pass for the refusal's errno. A refusal
    // that sets nothing then gives 0, which matches no row and fails the comparison.
    errno = 0;
    // An empty path stands for a null one, that is, an anonymous region with no file behind it.
    mavrek_handle_s *h = mavrek_init2(path.empty() ? nullptr : path.c_str(), &created, addr, flags, init_size);
    // Saved before anything else runs, since the close below may change errno.
    const int err = errno;
    if (h != nullptr) {
        mavrek_uninit(h);
        return not_refused;
    }
    return err;
}

// A database made and closed, then a word of its file changed.
bool made_then_patched(const std::string &path, uint64_t offset, uint64_t value) {
    // The database is closed before the patch, so the next open meets the changed word as
    // something it reads from the file, not as a change under a live mapping.
    mavrek_handle_s *h = make(path);
    if (h == nullptr) return false;
    mavrek_uninit(h);
    const int fd = ::open(path.c_str(), O_WRONLY);
    // Exactly 8 bytes in the machine's own byte order, as the mapped header would hold them. A
    // short write counts as a failure and the case ends as setup_failed.
    const bool ok = fd >= 0 && pwrite(fd, &value, 8, static_cast<off_t>(offset)) == 8;
    if (fd >= 0) ::close(fd);
    return ok;
}

// A heap with a block whose size is zero: the readers' damage.
mavrek_handle_s *damaged(const std::string &path) {
    // The handle is returned still open, with the damage in its live mapping, so the caller's next
    // call on it is the one that must notice. The callers don't close it; it ends with the child.
    mavrek_handle_s *h = make(path);
    if (h == nullptr) return nullptr;
    void *b = file_malloc(h, 100);
    file_malloc(h, 100);
    if (b == nullptr) return nullptr;
    // Only the in-use bits stay in the head, so the size part is zero. A reader that steps from
    // chunk to chunk by size would never get past this one, which is why it has to refuse instead.
    heap::mem2chunk(b)->head = heap::INUSE_BITS;
    return h;
}

// A non-zero return asks for the next block, so the walk isn't ended by its callback before it
// comes to the damaged chunk.
int walk_on(void *, void *, size_t) { return 1; }
int leak_on(void *, void *, size_t, int) { return 1; }

// The errno of a file_sbrk that must fail, not_refused when it did not.
int sbrk_errno(mavrek_handle_s *h, intptr_t increment) {
    // file_sbrk signals failure with MAVREK_SBRK_FAILED and not with null, so errno counts only
    // when that value came back; it is cleared first and read before any other call.
    errno = 0;
    const bool failed = file_sbrk(h, increment) == MAVREK_SBRK_FAILED;
    const int err = errno;
    return failed ? err : not_refused;
}

// Each row runs in a child of its own, so limits, ignored signals, changed user ids, locks and
// injected faults end with that row, and the rows may stand in any order. A set-up step that fails
// may return at once and leave descriptors and handles to the child's exit.
const errno_case cases[] = {
    // ---- refused opens ----------------------------------------------------
    {"OpenOfWordsNoCreationWrites", "open: EINVAL", EINVAL,
     [](const std::string &dir) {
         const std::string p = dir + "/garbage";
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
         // Two pages of 4096 bytes, every byte 0x5a, so the file is long enough to read a header
         // from and each 8-byte word in it reads 0x5a5a5a5a5a5a5a5a.
         std::string page(8192, '\x5a');
         if (fd < 0 || write(fd, page.data(), page.size()) != 8192) return setup_failed;
         ::close(fd);
         return open_errno(p);
     }},
    {"OpenOfAnEndPastTheFile", "open: EINVAL", EINVAL,
     [](const std::string &dir) {
         const std::string p = dir + "/db";
         // The sum is 0x40200000. Counted from 0x40000000 that is an end 2 MiB in, twice the 1 MiB
         // that make() asks for.
         if (!made_then_patched(p, offsetof(mavrek_header_s, end), 0x40000000 + (2 << 20))) return setup_failed;
         return open_errno(p);
     }},
    {"OpenOfAHeapStateThatIsNone", "open: EINVAL", EINVAL,
     [](const std::string &dir) {
         const std::string p = dir + "/db";
         // The head of the chunk that holds the state.
         if (!made_then_patched(p, 112 - 8, 0x12345)) return setup_failed;
         return open_errno(p);
     }},
    {"OpenOfAHeapThatCannotBeMended", "open: EINVAL", EINVAL,
     [](const std::string &dir) {
         const std::string p = dir + "/db";
         mavrek_handle_s *h = make(p);
         if (h == nullptr) return setup_failed;
         void *b = file_malloc(h, 100);
         file_malloc(h, 100);
         // The file offset of the chunk's head: the head lies 8 bytes before the block, and the
         // region's base corresponds to offset 0 of the file. It must be worked out before the
         // close, because both the header and the block are gone after it.
         const uint64_t offset = static_cast<uint64_t>(static_cast<char *>(b) - static_cast<char *>(h->header->base)) - 8;
         mavrek_uninit(h);
         // A call cut short, and a chunk that no longer tiles its segment.
         const int fd = ::open(p.c_str(), O_WRONLY);
         const uint32_t mark = 1;
         // A size of 2^40 bytes, 1 TiB, in a region of 1 MiB: the chunk's end falls far outside
         // its segment whatever the in-use bits say.
         const uint64_t head = (uint64_t{1} << 40) | heap::INUSE_BITS;
         // Both writes are needed. The 4-byte mark tells the open that there is something to mend,
         // and the 8-byte head makes the mending impossible.
         const bool ok = pwrite(fd, &mark, 4, offsetof(mavrek_header_s, pad1)) == 4 &&
                         pwrite(fd, &head, 8, static_cast<off_t>(offset)) == 8;
         ::close(fd);
         return ok ? open_errno(p) : setup_failed;
     }},
    {"OpenWhileTheCreatorHoldsTheFile", "open: EAGAIN", EAGAIN,
     [](const std::string &dir) {
         const std::string p = dir + "/db";
         // A flock lock belongs to the open file description, so this one stands in the way of the
         // open below even though both are in the same process. The descriptor is kept open on
         // purpose: closing it would drop the lock.
         const int creator = ::open(p.c_str(), O_RDWR | O_CREAT, 0600);
         // The file has a page of length but only zeros in it, as a creator leaves it before the
         // header is written.
         if (creator < 0 || ftruncate(creator, 4096) != 0 || flock(creator, LOCK_EX) != 0) return setup_failed;
         return open_errno(p);
     }},
    {"OpenOfANewFileOnAFullDisk", "open: ENOSPC", ENOSPC,
     [](const std::string &dir) {
         // The second argument counts calls from here on: 1 makes the very next fallocate fail,
         // and the open reports that call's errno as its own.
         inject_fault(call::fallocate, 1, ENOSPC);
         return open_errno(dir + "/db");
     }},
    {"OpenOfANewFileBeyondTheProcessesFileSizeLimit", "open: EFBIG", EFBIG,
     [](const std::string &dir) {
         // With the signal ignored, a resize past the limit comes back as EFBIG; at its default
         // the signal would end the child.
         signal(SIGXFSZ, SIG_IGN);
         // Soft and hard limit are both 65536 bytes, while open_errno asks for a region of
         // 1048576.
         const rlimit limit{1 << 16, 1 << 16};
         if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return setup_failed;
         return open_errno(dir + "/db");
     }},
    // The program's SIGXFSZ left as it is (its default ends the process):
    // the limit is checked before the file is resized.
    {"OpenOfANewFileBeyondTheFileSizeLimitWithSigxfszAtItsDefault", "open: EFBIG", EFBIG,
     [](const std::string &dir) {
         // The same limit as in the case above, but SIGXFSZ is left alone. Were the signal raised,
         // the child would die of it and the test would fail at `e.exited`, before any errno is
         // compared.
         const rlimit limit{1 << 16, 1 << 16};
         if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return setup_failed;
         const int err = open_errno(dir + "/db");
         // And nothing is left behind.
         return access((dir + "/db").c_str(), F_OK) == 0 ? setup_failed : err;
     }},
    {"OpenOnlyOfAMissingFile", "open: ENOENT", ENOENT,
     [](const std::string &dir) {
         const int err = open_errno(dir + "/db", nullptr, MAVREK_MAP_SHARED | MAVREK_OPEN_ONLY);
         // A file that exists now was created by an open that may only open. setup_failed is
         // returned for it so that the test fails even though the errno was right.
         return access((dir + "/db").c_str(), F_OK) == 0 ? setup_failed : err;
     }},
    {"ReadOnlyOpenOfAMissingFile", "open: ENOENT", ENOENT,
     [](const std::string &dir) { return open_errno(dir + "/db", nullptr, MAVREK_MAP_READ_ONLY); }},
    {"CreateOnlyOfAnExistingFile", "open: EEXIST", EEXIST,
     [](const std::string &dir) {
         mavrek_handle_s *h = make(dir + "/db");
         if (h == nullptr) return setup_failed;
         // Closed first, so that the refusal can only come from the file being there and not from
         // a lock of this handle.
         mavrek_uninit(h);
         return open_errno(dir + "/db", nullptr, MAVREK_MAP_SHARED | MAVREK_CREATE_ONLY);
     }},
    {"OpenInAMissingDirectory", "open: ENOENT", ENOENT,
     [](const std::string &dir) { return open_errno(dir + "/no-such-directory/db"); }},
    {"OpenOfAFileAnotherUserMayNotRead", "open: EACCES", EACCES,
     [](const std::string &dir) {
         const std::string p = dir + "/db";
         mavrek_handle_s *h = make(p);
         if (h == nullptr) return setup_failed;
         mavrek_uninit(h);
         // For an ordinary user, taking away all permission bits is enough, as the owner is held
         // to them too. Root passes over permission bits, so a root run has to become another user
         // below.
         if (geteuid() != 0) return chmod(p.c_str(), 0) == 0 ? open_errno(p) : setup_failed;
         // The fixture made `dir` with mode 0700. Without 0755 the new user would get EACCES from
         // the directory and the file's own 0600 would never be tried. The group ids change before
         // the user ids, because a process that has given up root may no longer change its groups.
         if (chmod(p.c_str(), 0600) != 0 || chmod(dir.c_str(), 0755) != 0 ||
             setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
             return setup_failed;
         }
         return open_errno(p);
     }},
    {"OpenOverAMappingAtTheRecordedBase", "open: EEXIST", EEXIST,
     [](const std::string &dir) {
         const std::string p = dir + "/db";
         int created = 0;
         // The address is asked for here so that it is recorded in the file; the last open below
         // passes no address and has to take it from there.
         mavrek_handle_s *h = mavrek_init2(p.c_str(), &created, reinterpret_cast<void *>(0x60000000), 1, 1 << 20);
         if (h == nullptr) return setup_failed;
         mavrek_uninit(h);
         // One page at the recorded base is enough to block the whole region. MAP_FIXED_NOREPLACE
         // makes this mmap fail if something is there already, where MAP_FIXED would silently
         // replace it.
         void *in_the_way = mmap(reinterpret_cast<void *>(0x60000000), 4096, PROT_NONE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
         if (in_the_way == MAP_FAILED) return setup_failed;
         return open_errno(p);
     }},
    {"OpenOfARegionTooLargeToMap", "open: ENOMEM", ENOMEM,
     [](const std::string &) { return open_errno("", nullptr, MAVREK_MAP_PRIVATE, uint64_t{1} << 47); }},
    {"OpenWithoutMemoryForItsState", "open: ENOMEM", ENOMEM,
     [](const std::string &dir) {
         // Fails the first tagged allocation the open makes, for a file that does not exist yet.
         inject_fault(call::tagged_alloc, 1, ENOMEM);
         return open_errno(dir + "/db");
     }},
    {"OpenOfADirectory", "open: EISDIR", EISDIR, [](const std::string &dir) { return open_errno(dir); }},
    {"OpenBelowAFile", "open: ENOTDIR", ENOTDIR,
     [](const std::string &dir) {
         const std::string p = dir + "/file";
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
         if (fd < 0) return setup_failed;
         ::close(fd);
         // A regular file stands where the path needs a directory, so the lookup itself fails with
         // ENOTDIR.
         return open_errno(p + "/db");
     }},
    // ---- allocation and growth ----------------------------------------------
    {"MallocOfMoreThanCanBeServed", "file_malloc: ENOMEM", ENOMEM,
     [](const std::string &dir) {
         mavrek_handle_s *h = make(dir + "/db");
         if (h == nullptr) return setup_failed;
         errno = 0;
         // The request is 2^62 bytes. The condition of `?:` is complete before either branch is
         // evaluated, so errno is read after the call; the cases below that end the same way count
         // on this.
         return file_malloc(h, uint64_t{1} << 62) == nullptr ? errno : not_refused;
     }},
    {"SbrkBelowTheHeaderPageOfASharedOpen", "file_sbrk: EINVAL", EINVAL,
     [](const std::string &dir) {
         mavrek_handle_s *h = make(dir + "/db");
         // The region is 1 MiB, so giving back 1 << 20 bytes would leave nothing, not even the
         // page the header lies in.
         return h == nullptr ? setup_failed : sbrk_errno(h, -(1 << 20));
     }},
    {"SbrkBelowTheHeaderPageOfAPrivateOpen", "file_sbrk: EINVAL", EINVAL,
     [](const std::string &dir) {
         mavrek_handle_s *h = make(dir + "/db");
         if (h == nullptr) return setup_failed;
         mavrek_uninit(h);
         // The file is made by a shared open and closed, then opened again as private, so the same
         // shrink is tried on the other kind of mapping.
         h = make(dir + "/db", MAVREK_MAP_PRIVATE);
         return h == nullptr ? setup_failed : sbrk_errno(h, -(1 << 20));
     }},
    {"SbrkOfAnEndAnotherProcessMoved", "file_sbrk: EINVAL", EINVAL,
     [](const std::string &dir) {
         mavrek_handle_s *h = make(dir + "/db");
         if (h == nullptr) return setup_failed;
         // Only the header's end moves; what this handle keeps for itself about the region still
         // has the old length. The two disagree by 4096 bytes, and the growth asked for next would
         // be an ordinary one without that.
         h->header->end = static_cast<char *>(h->header->end) + 4096;  // as another process's growth leaves it
         return sbrk_errno(h, 4096);
     }},
    {"SbrkBeyondTheProcessesFileSizeLimit", "file_sbrk: the resize's errno", EFBIG,
     [](const std::string &dir) {
         mavrek_handle_s *h = make(dir + "/db");
         if (h == nullptr) return setup_failed;
         signal(SIGXFSZ, SIG_IGN);
         // 2 MiB lies above the file's present 1 MiB, so only the growth is out of bounds: 1 MiB
         // plus 4 MiB makes 5 MiB. The database has to be made before the limit is set, so that
         // its creation is not what is tested.
         const rlimit limit{2 << 20, 2 << 20};
         if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return setup_failed;
         return sbrk_errno(h, 4 << 20);
     }},
    {"SbrkBeyondTheFileSizeLimitWithSigxfszAtItsDefault", "file_sbrk: EFBIG", EFBIG,
     [](const std::string &dir) {
         mavrek_handle_s *h = make(dir + "/db");
         if (h == nullptr) return setup_failed;
         // The same 2 MiB limit and 4 MiB growth with the signal at its default: a resize that was
         // really attempted would end the child by SIGXFSZ.
         const rlimit limit{2 << 20, 2 << 20};
         if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return setup_failed;
         return sbrk_errno(h, 4 << 20);
     }},
    {"SbrkOfAReadOnlyOpen", "file_sbrk: EROFS", EROFS,
     [](const std::string &dir) {
         mavrek_handle_s *h = make(dir + "/db");
         if (h == nullptr) return setup_failed;
         mavrek_uninit(h);
         // A read-only open does not create a file (ReadOnlyOpenOfAMissingFile), so a normal open
         // has to make the database first.
         h = make(dir + "/db", MAVREK_MAP_READ_ONLY);
         return h == nullptr ? setup_failed : sbrk_errno(h, 1 << 20);
     }},
    {"SyncWhoseWriteBackFails", "mavrek_sync: the write-back's", EIO,
     [](const std::string &dir) {
         mavrek_handle_s *h = make(dir + "/db");
         if (h == nullptr) return setup_failed;
         // Injected after make(), so that an fsync during the creation can't use up the single
         // fault.
         inject_fault(call::fsync, 1, EIO);
         errno = 0;
         return mavrek_sync(h) == -1 ? errno : not_refused;
     }},
    // ---- the calls that only read ---------------------------------------------
    {"WalkOfADamagedHeap", "walk: EINVAL", EINVAL,
     [](const std::string &dir) {
         mavrek_handle_s *h = damaged(dir + "/db");
         if (h == nullptr) return setup_failed;
         errno = 0;
         return mspace_walk_with_callback(h->header->mspace, walk_on, nullptr) == -1 ? errno : not_refused;
     }},
    {"StatisticsOfADamagedHeap", "mavrek_stats: EINVAL", EINVAL,
     [](const std::string &dir) {
         mavrek_handle_s *h = damaged(dir + "/db");
         if (h == nullptr) return setup_failed;
         mavrek_mallinfo_s mi{};
         errno = 0;
         return mavrek_stats(h, &mi) == -1 ? errno : not_refused;
     }},
    {"LeakScanOfADamagedHeap", "file_leak_detect: EINVAL", EINVAL,
     [](const std::string &dir) {
         mavrek_handle_s *h = damaged(dir + "/db");
         if (h == nullptr) return setup_failed;
         errno = 0;
         return file_leak_detect(h, nullptr, leak_on, nullptr) == -1 ? errno : not_refused;
     }},
    {"StatisticsOfAShortenedFile", "mavrek_stats: EINVAL", EINVAL,
     [](const std::string &dir) {
         const std::string p = dir + "/db";
         mavrek_handle_s *h = make(p);
         // The file is cut to one page by its path while the handle still maps 1 MiB. Touching a
         // mapped page past the new end raises SIGBUS, so the call has to see the new length
         // before it reads the heap.
         if (h == nullptr || truncate(p.c_str(), 4096) != 0) return setup_failed;
         mavrek_mallinfo_s mi{};
         errno = 0;
         return mavrek_stats(h, &mi) == -1 ? errno : not_refused;
     }},
    // ---- thread-safe handles (the error number is the result) ------------------
    {"ThreadSafeOfAHandleNotOpen", "mavrek_set_thread_safe: EINVAL", EINVAL,
     [](const std::string &) {
         // Zero-filled and never given to an open, so the refusal must come from looking at the
         // handle's contents; the pointer itself is not null.
         mavrek_handle_s none{};
         const int r = mavrek_set_thread_safe(&none, 1);
         return r != 0 ? r : not_refused;
     }},
    {"ThreadSafeOffFromInsideAWalk", "mavrek_set_thread_safe: EBUSY", EBUSY,
     [](const std::string &dir) {
         mavrek_handle_s *h = make(dir + "/db");
         // Switched on first, since the case is about switching it off while a walk is in
         // progress.
         if (h == nullptr || mavrek_set_thread_safe(h, 1) != 0) return setup_failed;
         struct inside {
             mavrek_handle_s *h;
             // Stays -1 if the callback never runs. As an 8-bit exit status -1 reads 255, the same
             // as not_refused, so a walk that visited nothing can't pass.
             int r = -1;
         } in{h};
         mspace_walk_with_callback(
             h->header->mspace,
             [](void *arg, void *, size_t) {
                 auto *i = static_cast<inside *>(arg);
                 // The result is kept in the struct because the walk's callback has no other way
                 // to hand it out; the lambda captures nothing and reaches `in` through `arg`.
                 i->r = mavrek_set_thread_safe(i->h, 0);
                 // Zero ends the walk: one attempt from inside is enough.
                 return 0;
             },
             &in);
         return in.r != 0 ? in.r : not_refused;
     }},
    // ---- snapshots --------------------------------------------------------------
    {"SnapshotOfAnAnonymousRegion", "mavrek_snapshot_on: EOPNOTSUPP", EOPNOTSUPP,
     [](const std::string &) {
         int created = 0;
         // Valid flags and a null path, so the open succeeds and only the snapshot is left to be
         // refused, as there is no file to bring back to.
         mavrek_handle_s *h = mavrek_init2(nullptr, &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
         if (h == nullptr) return setup_failed;
         errno = 0;
         return mavrek_snapshot_on(h) == -1 ? errno : not_refused;
     }},
    {"SnapshotTheDriverRefuses", "mavrek_snapshot_on: the driver's errno", EBUSY,
     [](const std::string &dir) {
         mavrek_handle_s *h = make(dir + "/db");
         if (h == nullptr) return setup_failed;
         // The refusal is ordered after the database is open and holds for the next request to the
         // driver, the one made by mavrek_snapshot_on.
         platform::snapshot_driver_refuse_next(EBUSY);
         errno = 0;
         return mavrek_snapshot_on(h) == -1 ? errno : not_refused;
     }},
    // ---- the close (the error number is the result) ------------------------------
    {"CloseWhoseUnmappingFails", "mavrek_uninit: the unmapping's", EINVAL,
     [](const std::string &dir) {
         mavrek_handle_s *h = make(dir + "/db");
         if (h == nullptr) return setup_failed;
         // Set after make(), so that the munmap that fails is one made by the close and not one
         // made while opening.
         inject_fault(call::munmap, 1, EINVAL);
         // The close returns the error number directly, so errno is neither cleared nor read here.
         const int r = mavrek_uninit(h);
         return r != 0 ? r : not_refused;
     }},
};

class ReliabilityErrno : public db_test, public ::testing::WithParamInterface<errno_case> {};

TEST_P(ReliabilityErrno, TheRefusalSetsTheErrnoItsTableDocuments) {
    // The order of the checks matters: the code means something only if the child exited, and the
    // two reserved codes are ruled out before the comparison, whose message passes the code to
    // strerror.
    const errno_case &c = GetParam();
    const std::string dir = dir_.file("case");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const child_end e = in_child([&] { return c.run(dir); });
    ASSERT_TRUE(e.exited) << e.describe();
    ASSERT_NE(e.code, setup_failed) << "the case could not be set up";
    ASSERT_NE(e.code, not_refused) << "the call was not refused";
    EXPECT_EQ(e.code, c.err) << c.row << ": got " << std::strerror(e.code) << ", documented "
                             << std::strerror(c.err);
}

// GoogleTest builds the test names from this string, so each `name` in the table has to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Calls, ReliabilityErrno, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- misuse: null arguments and invalid flags -----------------------------
// Each is refused with EINVAL and a message at error level (its text in
// mavrek_last_error), never with a crash.  `run` gets an open database and
// returns the error number the call gave back, or 0 to take errno.

struct misuse_case {
    // There is no expected errno here, unlike in errno_case, because the test holds every row to
    // EINVAL.
    const char *name;
    int (*run)(mavrek_handle_s *h);
};
void PrintTo(const misuse_case &c, std::ostream *os) { *os << c.name; }

// Turns a null result into 0, which tells the test to look at errno. The path is null, so what is
// tried is the flags alone and no file comes into play.
int init_flags(uint32_t flags) {
    int created = 0;
    return mavrek_init2(nullptr, &created, nullptr, flags, 1 << 20) == nullptr ? 0 : not_refused;
}
// A valid callback for the walk that lacks its mspace, so that the missing mspace is the only
// thing wrong with that call.
int nothing_walked(void *, void *, size_t) { return 0; }
// Despite its name this is passed as the missing mspace in the mspace_ calls below, next to a
// valid handle; null_handle is the missing handle.
void *const no_handle = nullptr;
mavrek_handle_s *const null_handle = nullptr;

// Calls without a result are written `f(), 0`, so errno alone decides. Calls with a failure value
// give 0 for it and not_refused for anything else, and calls that return an error number pass it
// on as it is.
const misuse_case misuses[] = {
    {"InitWithNoMappingKind", [](mavrek_handle_s *) { return init_flags(0); }},
    {"InitWithTwoMappingKinds", [](mavrek_handle_s *) { return init_flags(MAVREK_MAP_SHARED | MAVREK_MAP_PRIVATE); }},
    {"InitWithBothOpenModes",
     [](mavrek_handle_s *) { return init_flags(MAVREK_MAP_SHARED | MAVREK_OPEN_ONLY | MAVREK_CREATE_ONLY); }},
    {"InitWithAnUnknownBit", [](mavrek_handle_s *) { return init_flags(MAVREK_MAP_SHARED | 0x80000000u); }},
    {"InitOfAReadOnlyAnonymousRegion", [](mavrek_handle_s *) { return init_flags(MAVREK_MAP_READ_ONLY); }},
    {"InitOpenOnlyOfAnAnonymousRegion",
     [](mavrek_handle_s *) { return init_flags(MAVREK_MAP_SHARED | MAVREK_OPEN_ONLY); }},
    {"InitWithoutCreated",
     [](mavrek_handle_s *) {
         return mavrek_init2(nullptr, nullptr, nullptr, MAVREK_MAP_SHARED, 1 << 20) == nullptr ? 0 : not_refused;
     }},
    {"UninitOfNull", [](mavrek_handle_s *) { return mavrek_uninit(null_handle); }},
    {"MsyncOfNull", [](mavrek_handle_s *) { return mavrek_msync(null_handle), 0; }},
    {"SyncOfNull", [](mavrek_handle_s *) { return mavrek_sync(null_handle) == -1 ? 0 : not_refused; }},
    {"RemapOfNull", [](mavrek_handle_s *) { return mavrek_remap(null_handle), 0; }},
    {"BasePtrGetOfNoPath", [](mavrek_handle_s *) { return mavrek_base_ptr_get(nullptr) == nullptr ? 0 : not_refused; }},
    {"ThreadSafeOfNull", [](mavrek_handle_s *) { return mavrek_set_thread_safe(null_handle, 1); }},
    {"SbrkOfNull",
     [](mavrek_handle_s *) { return file_sbrk(null_handle, 4096) == MAVREK_SBRK_FAILED ? 0 : not_refused; }},
    {"SnapshotOnOfNull", [](mavrek_handle_s *) { return mavrek_snapshot_on(null_handle) == -1 ? 0 : not_refused; }},
    {"SnapshotOffOfNull", [](mavrek_handle_s *) { return mavrek_snapshot_off(null_handle) == -1 ? 0 : not_refused; }},
    {"MallocOfNull", [](mavrek_handle_s *) { return file_malloc(null_handle, 10) == nullptr ? 0 : not_refused; }},
    {"ReallocOfNull",
     [](mavrek_handle_s *) { return file_realloc(null_handle, nullptr, 10) == nullptr ? 0 : not_refused; }},
    {"FreeOfNull", [](mavrek_handle_s *h) { return file_free(null_handle, h->header->data_start), 0; }},
    {"MspaceMallocOfNull",
     [](mavrek_handle_s *h) { return mspace_malloc(null_handle, h->header->mspace, 10) == nullptr ? 0 : not_refused; }},
    {"MspaceMallocWithoutMspace",
     [](mavrek_handle_s *h) { return mspace_malloc(h, no_handle, 10) == nullptr ? 0 : not_refused; }},
    {"MspaceFreeWithoutMspace", [](mavrek_handle_s *h) { return mspace_free(h, no_handle, nullptr), 0; }},
    {"MspaceReallocWithoutMspace",
     [](mavrek_handle_s *h) { return mspace_realloc(h, no_handle, nullptr, 10) == nullptr ? 0 : not_refused; }},
    {"MspaceTrimWithoutMspace", [](mavrek_handle_s *h) { return mspace_trim(h, no_handle, 0) == 0 ? 0 : not_refused; }},
    {"TrackBlockOfNull", [](mavrek_handle_s *h) { return add_mspace_block(null_handle, h->header->data_start), 0; }},
    {"UntrackBlockOfNull",
     [](mavrek_handle_s *h) { return remove_mspace_block(null_handle, h->header->data_start), 0; }},
    {"TrackerOfNull", [](mavrek_handle_s *) { return mavrek_memory_tracker(null_handle, MT_OP_START, 0), 0; }},
    {"TrackerIntOfNull",
     [](mavrek_handle_s *h) { return mavrek_memory_tracker_int(null_handle, h->header, MT_OP_START, 0), 0; }},
    {"SetCallsiteTreeWithoutSlot", [](mavrek_handle_s *h) { return mavrek_set_callsite_tree(h, nullptr), 0; }},
    {"GetCallsiteTreeOfNull",
     [](mavrek_handle_s *) { return mavrek_get_callsite_tree(null_handle) == nullptr ? 0 : not_refused; }},
    {"LeakScanOfNull",
     [](mavrek_handle_s *) { return file_leak_detect(null_handle, nullptr, leak_on, nullptr) == -1 ? 0 : not_refused; }},
    {"LeakScanWithoutCallback",
     [](mavrek_handle_s *h) { return file_leak_detect(h, nullptr, nullptr, nullptr) == -1 ? 0 : not_refused; }},
    {"WalkWithoutMspace",
     [](mavrek_handle_s *) {
         return mspace_walk_with_callback(nullptr, nothing_walked, nullptr) == -1 ? 0 : not_refused;
     }},
    {"WalkWithoutCallback",
     [](mavrek_handle_s *h) { return mspace_walk_with_callback(h->header->mspace, nullptr, nullptr) == -1 ? 0 : not_refused; }},
    {"StatisticsOfNull",
     [](mavrek_handle_s *) {
         mavrek_mallinfo_s mi{};
         return mavrek_stats(null_handle, &mi) == -1 ? 0 : not_refused;
     }},
    {"ConsolidateOfNull", [](mavrek_handle_s *) { return mavrek_consolidate(null_handle), 0; }},
    {"CheckOfNull",
     [](mavrek_handle_s *) { return mavrek_check(null_handle, MAVREK_CHECK_ALL, nullptr, nullptr) == 1 ? 0 : not_refused; }},
    {"VersionOfNull", [](mavrek_handle_s *) { return mavrek_get_version(null_handle) == 0 ? 0 : not_refused; }},
    {"BaseAddressOfNull",
     [](mavrek_handle_s *) { return mavrek_get_base_address(null_handle) == nullptr ? 0 : not_refused; }},
    {"HeaderOfNull", [](mavrek_handle_s *) { return get_fstate(null_handle) == nullptr ? 0 : not_refused; }},
    {"SetBaseHandleOfNull", [](mavrek_handle_s *) { return set_base_handle(null_handle, nullptr), 0; }},
    {"GetBaseHandleOfNull", [](mavrek_handle_s *) { return get_base_handle(null_handle) == nullptr ? 0 : not_refused; }},
    {"InRangeOfNull",
     [](mavrek_handle_s *h) { return mavrek_in_range(null_handle, h->header->data_start) == 0 ? 0 : not_refused; }},
    {"RangeWithoutItsOutputs", [](mavrek_handle_s *h) { return mavrek_get_range(h, nullptr, nullptr), 0; }},
    {"RangeOfNull",
     [](mavrek_handle_s *) {
         // Both outputs start as null and have to be null after the call, so a refusal that still
         // wrote something into them is reported as not refused.
         void **base = nullptr;
         void **end = nullptr;
         mavrek_get_range(null_handle, &base, &end);
         return base == nullptr && end == nullptr ? 0 : not_refused;
     }},
    {"GetUndoLogOfNull",
     [](mavrek_handle_s *) { return mavrek_get_micro_vista(null_handle) == nullptr ? 0 : not_refused; }},
    {"SetUndoLogOfNull", [](mavrek_handle_s *) { return mavrek_set_micro_vista(null_handle, nullptr), 0; }},
    {"SnapshotStateOfNull", [](mavrek_handle_s *) { return mavrek_is_snapshot_on(null_handle) == 0 ? 0 : not_refused; }},
    {"KeyMutexInitOfNull", [](mavrek_handle_s *) { return mavrek_init_key_mutex(null_handle); }},
    {"KeyMutexLockOfNull", [](mavrek_handle_s *) { return mavrek_lock_key_mutex(null_handle); }},
    {"KeyMutexUnlockOfNull", [](mavrek_handle_s *) { return mavrek_unlock_key_mutex(null_handle); }},
    {"UndoInitOfNull", [](mavrek_handle_s *) { return micro_vista_init(null_handle) == nullptr ? 0 : not_refused; }},
    {"UndoStoreOfNull", [](mavrek_handle_s *h) {
         return micro_vista_log_store(null_handle, static_cast<uint64_t *>(h->header->data_start)), 0;
     }},
    {"UndoEndOfNull", [](mavrek_handle_s *) { return micro_vista_end_transaction(null_handle), 0; }},
};

class ReliabilityMisuse : public db_test, public ::testing::WithParamInterface<misuse_case> {};

TEST_P(ReliabilityMisuse, IsRefusedWithEinvalAndAMessage) {
    const misuse_case &c = GetParam();
    const std::string dir = dir_.file("case");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const child_end e = in_child([&] {
        mavrek_handle_s *h = make(dir + "/db");
        if (h == nullptr) return setup_failed;
        // Cleared after the database is made, so that a message found later can only come from the
        // call under test.
        mavrek_clear_last_error();
        errno = 0;
        int r = c.run(h);
        // For example, MsyncOfNull gives 0 and errno holds EINVAL, 22 on Linux, so r becomes 22;
        // had errno stayed 0 the call refused nothing and r becomes 255. A call that returned 22
        // itself skips this step, and its errno is not looked at.
        if (r == 0) r = errno != 0 ? errno : not_refused;
        // A refusal says why; a code past the errno range says it did not.
        if (r != not_refused && mavrek_last_error()[0] == '\0') return 253;
        return r;
    });
    // The reserved codes are sorted out one by one before the comparison with EINVAL, so that each
    // way to fail has its own message.
    ASSERT_TRUE(e.exited) << e.describe();
    ASSERT_NE(e.code, setup_failed) << "the case could not be set up";
    ASSERT_NE(e.code, not_refused) << "the call was not refused";
    ASSERT_NE(e.code, 253) << "the refusal left no message";
    EXPECT_EQ(e.code, EINVAL) << "got " << std::strerror(e.code);
}

INSTANTIATE_TEST_SUITE_P(Calls, ReliabilityMisuse, ::testing::ValuesIn(misuses),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mavrek::test
