// Opening, reopening, closing and the header accessors of a database.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "heap/state.h"
#include "region/region.h"
#include "support.h"

namespace mavrek::test {
namespace {

using platform::sys::call;
using platform::sys::inject_fault;

// The address the tests expect a new database to land at when they pass no address. It is also
// written by hand into damaged headers, and some tests occupy it to force another placement, so a
// change to the default would have to be followed here and in the message texts that spell out
// 0x40000000.
constexpr uintptr_t default_base = 0x40000000;

// Result of one open attempt, kept by value so that assertions made later, which may themselves
// change errno, still see what the open left behind.
struct opened {
    mavrek_handle_s *h;
    int created;
    int err;  // errno right after the call
};

// Wraps mavrek_init2 so that each test names just the arguments it cares about. The defaults ask
// for a shared mapping with no address and an initial size of 0, which yields a one-page region.
opened open_db(const std::string &path, void *addr = nullptr, uint64_t init_size = 0,
               uint32_t flags = MAVREK_MAP_SHARED) {
    // created starts at -1, a value no test expects, so an expectation of 0 or 1 also proves that
    // the open wrote the result, even when it failed.
    opened o{nullptr, -1, 0};
    // Cleared first so that an error left by earlier code cannot pass for the reason of this open.
    errno = 0;
    // An empty path turns into a null one, which asks for an anonymous region with no file behind
    // it.
    o.h = mavrek_init2(path.empty() ? nullptr : path.c_str(), &o.created, addr, flags, init_size);
    o.err = errno;
    return o;
}

// Tells whether nothing is mapped in the range by trying to map it. MAP_FIXED_NOREPLACE makes the
// kernel refuse an overlap instead of silently replacing what is there, so the probe does not
// disturb a live region. On success the probe is unmapped again; any mmap failure counts as not
// free.
bool range_free(uintptr_t addr, size_t len) {
    void *p = mmap(reinterpret_cast<void *>(addr), len, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return false;
    munmap(p, len);
    return true;
}

// Reads a field by its byte offset instead of through the header struct, so a test pins the layout
// itself: moving a struct member would change the result. The copy through memcpy needs neither
// alignment nor an object of type T at that place.
template <class T>
T read_at(const void *base, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const char *>(base) + offset, sizeof v);
    return v;
}

// Gives the file's length, not the blocks it occupies. The struct starts zeroed and the result of
// stat is not checked, so a missing file reads as length 0.
uint64_t file_size(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return static_cast<uint64_t>(st.st_size);
}

// Writes a header-shaped page (plus `extra` bytes) to a file, for the
// corrupt-file cases.
void write_file(const std::string &path, const void *bytes, size_t n) {
    // O_TRUNC drops what an earlier case left, so the file ends up exactly n bytes long; n of 0
    // leaves an empty file. The ASSERT macros below return from this helper alone, and the calling
    // test goes on.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes, n), static_cast<ssize_t>(n));
    close(fd);
}

// Adds nothing to db_test; it gives the tests here their own suite name and a common base for the
// parameterised suites below.
class OpenTest : public db_test {};

// ---- creating --------------------------------------------------------------

struct size_case {
    const char *name;
    // Used when env is null. With env set the variable wins: env_decimal asks for 1 << 30 bytes
    // and still gets the 0x100000 of the variable.
    uint64_t init_size;
    const char *env;  // KESDB_INIT_SIZE, or null
    // The number as read from the variable, before rounding: "5000" is reported as 5000 although
    // the region becomes 8192 bytes. The cases without a variable carry 0 here, which the test
    // does not look at.
    uint64_t parsed;  // the size message 42 reports
    // The full length of the region including its header page: the requested size rounded up to
    // whole 4096-byte pages, with one page as the minimum.
    uint64_t region;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name; otherwise it
    // would fall back to dumping the struct's bytes.
    friend void PrintTo(const size_case &c, std::ostream *os) { *os << c.name; }
};

class NewRegionSize : public OpenTest, public ::testing::WithParamInterface<size_case> {};

// Checks one size from four sides that have to agree: the distance from base to end in the header,
// the handle's heap_len, the length of the file and the segment size the heap recorded.
TEST_P(NewRegionSize, RegionHasTheRoundedSize) {
    const size_case &c = GetParam();
    // Has to come before the open, which is where the variable is read.
    if (c.env != nullptr) setenv("KESDB_INIT_SIZE", c.env, 1);
    opened o = open_db(db_path(), nullptr, c.init_size);
    ASSERT_NE(o.h, nullptr) << trace_.text(46);
    EXPECT_EQ(o.created, 1);
    auto *hdr = o.h->header;
    EXPECT_EQ(static_cast<char *>(hdr->end) - static_cast<char *>(hdr->base),
              static_cast<ptrdiff_t>(c.region));
    // heap_len leaves out the header page, so a one-page region has a heap_len of 0 and an
    // 8192-byte one has 4096.
    EXPECT_EQ(o.h->state->heap_len, c.region - 4096);
    EXPECT_EQ(file_size(db_path()), c.region);
    auto *m = static_cast<heap::mstate>(hdr->mspace);
    // The heap starts inside the header page, 96 bytes in, and not at data_start. That is why even
    // a 4096-byte region can serve allocations: its capacity is 4096 - 96 = 4000 bytes, with the
    // heap's own state taken out of that.
    EXPECT_EQ(m->seg.size, c.region - 96);  // the heap's capacity
    if (c.env != nullptr) {
        EXPECT_EQ(trace_.text(42), "KESDB_INIT_SIZE=" + std::to_string(c.parsed));
    } else {
        EXPECT_FALSE(trace_.has(42));
    }
    EXPECT_EQ(mavrek_uninit(o.h), 0);
    expect_nothing_held();
}

// The rows walk the rounding and the number formats. 0 and 1 both give one page, 4096 stays as it
// is and 4097 becomes 8192. The variable is read with C prefixes: "0x100000" is hexadecimal,
// "010000" is octal and so 4096, and "12" is rounded up to a page.
INSTANTIATE_TEST_SUITE_P(
    Sizes, NewRegionSize,
    ::testing::Values(size_case{"zero", 0, nullptr, 0, 4096}, size_case{"one", 1, nullptr, 0, 4096},
                      size_case{"page", 4096, nullptr, 0, 4096},
                      size_case{"page_plus_one", 4097, nullptr, 0, 8192},
                      size_case{"env_hex", 4096, "0x100000", 0x100000, 0x100000},
                      size_case{"env_decimal", 1 << 30, "1048576", 0x100000, 0x100000},
                      size_case{"env_octal", 0, "010000", 4096, 4096},
                      size_case{"env_small", 1 << 20, "12", 12, 4096},
                      size_case{"env_unaligned", 0, "5000", 5000, 8192}),
    [](const auto &info) { return std::string(info.param.name); });

// Pins the on-disk layout by offset, since files written earlier have to stay readable. A failure
// here means the format changed, not just a struct.
TEST_F(OpenTest, NewDatabaseHeaderIsCompleteByteForByte) {
    opened o = open_db(db_path());
    ASSERT_NE(o.h, nullptr);
    const char *r = reinterpret_cast<const char *>(o.h->header);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r), default_base);
    EXPECT_EQ(read_at<uint32_t>(r, 0), 4u);
    // The four bytes after the 32-bit version pad the next field to an 8-byte boundary; they have
    // to be zero and not leftover memory.
    EXPECT_EQ(read_at<uint32_t>(r, 4), 0u);
    EXPECT_EQ(read_at<uint64_t>(r, 8), default_base);
    // data_start at offset 16 and end at offset 24 are equal here: a database of the smallest size
    // is just its header page, with an empty data area behind it.
    EXPECT_EQ(read_at<uint64_t>(r, 16), default_base + 4096);
    EXPECT_EQ(read_at<uint64_t>(r, 24), default_base + 4096);
    // The mutex occupies the 40 bytes from 32 to 71 and is all zeros in a new database.
    for (int i = 32; i < 72; ++i) EXPECT_EQ(r[i], 0) << "key mutex byte " << i;
    EXPECT_EQ(read_at<uint32_t>(r, 72), 1u);
    EXPECT_EQ(read_at<uint64_t>(r, 80), 0u);
    // The heap's area begins at 96, its first chunk carries 16 bytes of bookkeeping, and the heap
    // state follows at 112.
    EXPECT_EQ(read_at<uint64_t>(r, 88), default_base + 112);
    EXPECT_EQ(o.h->tracker, nullptr);
    EXPECT_EQ(o.h->micro_vista, nullptr);
    EXPECT_EQ(o.h->state->map_flags, 1u);
    EXPECT_GE(o.h->state->fd, 0);
    EXPECT_EQ(o.h->state->overflow_fd, -1);
    EXPECT_EQ(o.h->state->hugetlb, 0);
    // Creating a database where it was asked for logs this one message; a placement or remapping
    // message would show up as an extra entry.
    EXPECT_EQ(trace_.main_indexes(), (std::vector<int>{43}));
    // What is in memory is what the file holds.
    mavrek_msync(o.h);
    char page[4096];
    int fd = ::open(db_path().c_str(), O_RDONLY);
    // Reads through a separate descriptor, so the comparison below is between the file's contents
    // and the mapping.
    ASSERT_EQ(pread(fd, page, sizeof page, 0), 4096);
    close(fd);
    EXPECT_EQ(std::memcmp(page, r, 4096), 0);
    EXPECT_EQ(mavrek_uninit(o.h), 0);
}

TEST_F(OpenTest, NewFileIsCreatedWithoutExecuteBitsAndWithItsBlocksReserved) {
    // Fixes the umask so the expected mode does not depend on who runs the test. Under 022 a file
    // requested with execute bits, say 0777, would show as 0755 and not 0644. The old mask is put
    // back before the first ASSERT, which could leave the test early.
    mode_t old = umask(022);
    opened o = open_db(db_path(), nullptr, 1 << 20);
    umask(old);
    ASSERT_NE(o.h, nullptr);
    struct stat st {};
    ASSERT_EQ(stat(db_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // st_blocks counts units of 512 bytes, so 1 MiB needs at least 2048 of them. A file that was
    // merely extended would be sparse and report fewer, and a later store into the mapping could
    // then hit a full disk.
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{1} << 20);
    mavrek_uninit(o.h);
}

// The region has no file, so the child can see it only through the mapping inherited over fork.
// Two pages are asked for because data_start of a one-page region is already its end.
TEST_F(OpenTest, AnonymousRegionIsSharedWithAForkedChild) {
    opened o = open_db("", nullptr, 8192);
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(o.created, 1);
    EXPECT_EQ(o.h->state->fd, -1);
    // On Linux this is MAP_SHARED (0x01) together with MAP_ANONYMOUS (0x20). With MAP_PRIVATE in
    // its place the child's store would stay in the child.
    EXPECT_EQ(o.h->state->map_flags, 0x21u);
    EXPECT_EQ(o.h->header->base, static_cast<void *>(o.h->header));
    EXPECT_EQ(trace_.main_indexes(), std::vector<int>{});
    // Volatile makes the parent load the word again after the child has run, instead of assuming
    // that nothing in this process changed it.
    auto *slot = reinterpret_cast<volatile uint64_t *>(static_cast<char *>(o.h->header->data_start) + 8);
    EXPECT_EQ(run_in_child([&] { *slot = 0xfeedface; }), 0);
    EXPECT_EQ(*slot, 0xfeedfaceu);
    EXPECT_EQ(mavrek_uninit(o.h), 0);
    expect_nothing_held();
}

// Three opens in a row: the first creates the file, the second writes through a private mapping,
// and the third, shared again, shows whether that write got through.
TEST_F(OpenTest, PrivateMappingLeavesTheFileUntouched) {
    opened o = open_db(db_path());
    ASSERT_NE(o.h, nullptr);
    mavrek_uninit(o.h);
    o = open_db(db_path(), nullptr, 0, MAVREK_MAP_PRIVATE);
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(o.h->state->map_flags, 2u);
    // The store lands in a copy-on-write page of this process. Had it reached the file, the last
    // open would read 0x1234 back and not null.
    set_base_handle(o.h, reinterpret_cast<void *>(0x1234));
    mavrek_uninit(o.h);
    o = open_db(db_path());
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(get_base_handle(o.h), nullptr);
    mavrek_uninit(o.h);
}

// The race is staged without a second process: the file is there, but the first lookup is made to
// report it missing. The open then takes the creating path, finds the file after all and has to
// fall back to opening it.
TEST_F(OpenTest, CreationRaceEndsWithOneHeader) {
    // Another process creates the file between our look and our create.
    opened first = open_db(db_path());
    ASSERT_NE(first.h, nullptr);
    set_base_handle(first.h, reinterpret_cast<void *>(0x77));
    ASSERT_EQ(mavrek_uninit(first.h), 0);
    inject_fault(call::open, 1, ENOENT);  // our first look misses the file
    opened o = open_db(db_path());
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(o.created, 0);
    // The value stored by the first open survives, which shows that the existing header was
    // adopted and not written over.
    EXPECT_EQ(get_base_handle(o.h), reinterpret_cast<void *>(0x77));
    EXPECT_EQ(mavrek_uninit(o.h), 0);
}

// Flags that are not one mapping kind and at most one open mode are
// refused with EINVAL and message 120, before anything is opened.
TEST_F(OpenTest, InvalidFlagsAreRefusedWithMessage141) {
    // The flag values are refused for separate reasons, each with its own wording. The value 3 is
    // the shared bit (1) and the private bit (2) together.
    const struct {
        uint32_t flags;
        const char *why;
    } cases[] = {
        {0, "no mapping kind (MAVREK_MAP_SHARED, MAVREK_MAP_PRIVATE or MAVREK_MAP_READ_ONLY)"},
        {3, "more than one mapping kind"},
        {MAVREK_MAP_SHARED | MAVREK_OPEN_ONLY | MAVREK_CREATE_ONLY, "both MAVREK_OPEN_ONLY and MAVREK_CREATE_ONLY"},
        {MAVREK_MAP_SHARED | 0x800, "bits that name nothing"},
        {MAVREK_MAP_READ_ONLY | MAVREK_CREATE_ONLY, "a read-only open creates nothing"},
    };
    for (const auto &c : cases) {
        // Makes the messages looked up below those of this case alone, since trace_ lives as long
        // as the test.
        trace_.clear();
        opened o = open_db(db_path(), nullptr, 0, c.flags);
        EXPECT_EQ(o.h, nullptr) << c.flags;
        EXPECT_EQ(o.err, EINVAL) << c.flags;
        EXPECT_EQ(o.created, 0) << c.flags;
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", c.flags);
        EXPECT_EQ(trace_.text(120), std::string("mavrek_init2 refused: flags ") + hex + ": " + c.why);
        // The specific message 120 is followed by the general one for a failed open, which has to
        // be the last word.
        EXPECT_EQ(trace_.all().back().index, 100);
        EXPECT_FALSE(std::filesystem::exists(db_path())) << c.flags;
    }
}

// ---- reopening -------------------------------------------------------------

TEST_F(OpenTest, ReopenFindsTheRecordedLengthWhateverTheInitialSize) {
    // Three pages are one header page and two data pages, hence the heap_len of 2 * 4096 expected
    // after each reopen.
    opened o = open_db(db_path(), nullptr, 3 * 4096);
    ASSERT_NE(o.h, nullptr);
    set_base_handle(o.h, reinterpret_cast<void *>(0xabcdef));
    // Plants an outdated version in the file, so that the 4 read after the reopen can come only
    // from the reopen itself.
    o.h->header->version = 1;  // reopening rewrites it
    ASSERT_EQ(mavrek_uninit(o.h), 0);
    // One size below the recorded length, one equal to it and one far above: none of them may
    // shrink or grow the existing database.
    for (uint64_t init : {uint64_t{0}, uint64_t{3 * 4096}, uint64_t{1} << 20}) {
        trace_.clear();
        o = open_db(db_path(), nullptr, init);
        ASSERT_NE(o.h, nullptr) << init;
        EXPECT_EQ(o.created, 0);
        EXPECT_EQ(o.h->state->heap_len, 2u * 4096);
        EXPECT_EQ(mavrek_get_version(o.h), 4u);
        EXPECT_EQ(get_base_handle(o.h), reinterpret_cast<void *>(0xabcdef));
        // Message 47 on its own shows that the mapping stayed at its address and that no resize
        // failed.
        EXPECT_EQ(trace_.main_indexes(), std::vector<int>{47});
        ASSERT_EQ(mavrek_uninit(o.h), 0);
    }
    // The variable is still read, which message 42 shows, but like the argument it has no say over
    // an existing file's length.
    setenv("KESDB_INIT_SIZE", "0x100000", 1);
    trace_.clear();
    o = open_db(db_path());
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(o.h->state->heap_len, 2u * 4096);
    EXPECT_EQ(trace_.main_indexes().front(), 42);
    mavrek_uninit(o.h);
    expect_nothing_held();
}

// A lone reopen of a file of the length it maps: the file's length and
// identity are looked up once, under the exclusive lock (nobody resizes
// the file while it is held), and the mapping needs no resize.  The file still
// names the database afterwards (growth checks it).
TEST_F(OpenTest, ALoneReopenLooksAtTheFileOnceAndResizesNoMapping) {
    opened o = open_db(db_path(), nullptr, 1 << 20);
    ASSERT_NE(o.h, nullptr);
    const uint64_t len = o.h->state->heap_len;
    ASSERT_EQ(mavrek_uninit(o.h), 0);
    // The counters run on for the whole process, so the test compares differences from here. They
    // are sampled after the creation, whose own calls would otherwise be counted.
    const unsigned long stats = platform::sys::calls_made(call::fstat);
    const unsigned long remaps = platform::sys::calls_made(call::mremap);
    // heap_len leaves out the header page; adding it back asks for exactly the recorded 1 MiB, so
    // the first mapping already fits and mremap has nothing to do.
    o = open_db(db_path(), nullptr, len + 4096);
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(o.created, 0);
    EXPECT_EQ(platform::sys::calls_made(call::fstat) - stats, 1u);
    EXPECT_EQ(platform::sys::calls_made(call::mremap) - remaps, 0u);
    struct stat st {};
    ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
    // The state behind the handle is part of a fuller open_state, which also keeps the file's
    // device and inode. The two together identify the file whatever its path, and growth compares
    // against them.
    const auto *s = reinterpret_cast<const region::open_state *>(o.h->state);
    EXPECT_EQ(s->file_dev, st.st_dev);
    EXPECT_EQ(s->file_ino, st.st_ino);
    EXPECT_NE(file_sbrk(o.h, 4096), MAVREK_SBRK_FAILED);
    mavrek_uninit(o.h);
    expect_nothing_held();
}

// The stored base, data_start and end are absolute addresses, so a region is usable only at the
// address it was created for. An open without an address first maps at the default, reads the
// recorded base and then moves there.
TEST_F(OpenTest, ReopenWithoutAddressReturnsToTheRecordedBase) {
    const uintptr_t x = 0x50000000;
    opened o = open_db(db_path(), reinterpret_cast<void *>(x));
    ASSERT_NE(o.h, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(o.h->header), x);
    mavrek_uninit(o.h);
    trace_.clear();
    o = open_db(db_path());
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(o.h->header), x);
    // The order tells the move: 47 for the file found, 51 for a recorded base that differs from
    // the address in use, 55 once the region sits at its own base.
    EXPECT_EQ(trace_.main_indexes(), (std::vector<int>{47, 51, 55}));
    char want[200];
    snprintf(want, sizeof want, "%s Mavrek inconsistent base proc %p asked %p real %p",
             db_path().c_str(), reinterpret_cast<void *>(default_base),
             reinterpret_cast<void *>(default_base), reinterpret_cast<void *>(x));
    EXPECT_EQ(trace_.text(51), want);
    snprintf(want, sizeof want, "%s: Mavrek remapped to different location %p got %p",
             db_path().c_str(), reinterpret_cast<void *>(default_base), reinterpret_cast<void *>(x));
    EXPECT_EQ(trace_.text(55), want);
    // The trial mapping at the default address must be gone after the move; left behind, it would
    // block that address for another database.
    EXPECT_TRUE(range_free(default_base, 4096));
    mavrek_uninit(o.h);
    expect_nothing_held();
}

// The first open already occupies the recorded base, so the second cannot be mapped where its
// pointers are valid. It has to fail without taking away the first one's mapping.
TEST_F(OpenTest, SecondOpenInOneProcessFailsAndTheFirstKeepsWorking) {
    opened first = open_db(db_path());
    ASSERT_NE(first.h, nullptr);
    // Taken while the first open is alive: the failed second open has to come back to these
    // numbers and not to zero.
    int fds = open_fd_count();
    size_t tagged = platform::tagged_live_count();
    opened second = open_db(db_path());
    EXPECT_EQ(second.h, nullptr);
    EXPECT_EQ(second.created, 0);
    EXPECT_TRUE(trace_.has(53));
    EXPECT_EQ(second.err, EEXIST);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(platform::tagged_live_count(), tagged);
    set_base_handle(first.h, reinterpret_cast<void *>(5));
    EXPECT_EQ(get_base_handle(first.h), reinterpret_cast<void *>(5));
    EXPECT_EQ(mavrek_uninit(first.h), 0);
    expect_nothing_held();
}

TEST_F(OpenTest, BaseHandleIsSeenByAnotherProcessAndAfterReopen) {
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    // The fork comes before either side opens the database, so the child gets its own mapping and
    // descriptor through the file instead of inheriting the parent's.
    pid_t pid = fork();
    if (pid == 0) {
        char c;
        if (read(to_child[0], &c, 1) != 1) _exit(2);
        opened o = open_db(db_path());
        if (o.h == nullptr || o.created != 0) _exit(3);
        // Remembered instead of exiting at once: the child still has to store its own value and
        // signal, or the parent would wait for the byte in vain. Each failing step has its own
        // exit code.
        int rc = get_base_handle(o.h) == reinterpret_cast<void *>(0x4242) ? 0 : 4;
        set_base_handle(o.h, reinterpret_cast<void *>(0x4343));
        if (write(to_parent[1], "x", 1) != 1) _exit(5);
        mavrek_uninit(o.h);
        _exit(rc);
    }
    close(to_child[0]);  // a child that dies early ends the parent's reads
    close(to_parent[1]);
    opened o = open_db(db_path());
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(get_base_handle(o.h), nullptr);
    set_base_handle(o.h, reinterpret_cast<void *>(0x4242));
    // Sent only after the value is stored, so the child cannot look too early. The byte coming
    // back orders the child's store before the parent's next read in the same way.
    ASSERT_EQ(write(to_child[1], "x", 1), 1);
    char c;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    EXPECT_EQ(get_base_handle(o.h), reinterpret_cast<void *>(0x4343));  // the shared page
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    mavrek_uninit(o.h);
    o = open_db(db_path());
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(get_base_handle(o.h), reinterpret_cast<void *>(0x4343));
    mavrek_uninit(o.h);
    for (int fd : {to_child[1], to_parent[0]}) close(fd);
}

// ---- refusing bad files ----------------------------------------------------

struct bad_header_case {
    const char *name;
    // Just this many bytes of the prepared 8192-byte image are written, so 0 gives an empty file
    // and 100 one that is cut off inside the header.
    size_t file_len;  // bytes written
    // Spoils a sound header in one respect. It is a plain function pointer, which the lambdas in
    // the table convert to because they capture nothing.
    void (*damage)(mavrek_header_s &h);
    const char *why = nullptr;      // the failed open's last word, in plain words
    uint64_t state_head = 912 | 3;  // the head of the chunk holding the heap state
    friend void PrintTo(const bad_header_case &c, std::ostream *os) { *os << c.name; }
};

class BadFile : public OpenTest, public ::testing::WithParamInterface<bad_header_case> {};

// Starts from an image that would be accepted and breaks one thing, so a refusal can be put down
// to that one rule. Besides the reason it checks that nothing stays mapped, since the open maps
// the file before judging its header.
TEST_P(BadFile, IsRefusedWithMessage49) {
    const bad_header_case &c = GetParam();
    // A sound header of a two-page database at the default base, then damaged.
    std::vector<char> bytes(8192, 0);
    mavrek_header_s h{};
    h.version = 4;
    h.base = reinterpret_cast<void *>(default_base);
    h.data_start = reinterpret_cast<void *>(default_base + 4096);
    h.end = reinterpret_cast<void *>(default_base + 8192);
    h.initialized = 1;
    h.mspace = reinterpret_cast<void *>(default_base + 112);
    // The heap state's chunk head, as a creation leaves it.
    const uint64_t state_head = c.state_head;
    // Offset 104 is the 8 bytes right in front of the heap state at 112, where the heap keeps the
    // size and flag bits of the chunk. A header check that trusted mspace alone would accept a
    // file without it.
    std::memcpy(bytes.data() + 104, &state_head, sizeof state_head);
    // The damage goes in before the header is copied into the image; done the other way round, the
    // file would hold the sound header.
    c.damage(h);
    std::memcpy(bytes.data(), &h, sizeof h);
    write_file(db_path(), bytes.data(), c.file_len);
    // Open only: an open that may create lays a database anew in what a
    // dead creator left (DeadCreatorsFile below).
    opened o = open_db(db_path(), nullptr, 0, MAVREK_MAP_SHARED | MAVREK_OPEN_ONLY);
    EXPECT_EQ(o.h, nullptr);
    EXPECT_EQ(o.created, 0);
    // Message 49 is the same for every damaged file; the differing reason comes in message 100.
    EXPECT_EQ(trace_.main_indexes(), (std::vector<int>{47, 49, 100}));
    EXPECT_EQ(trace_.text(49), "uninitialized database file header in " + db_path());
    EXPECT_EQ(trace_.text(100), db_path() + " not opened: " + c.why);
    EXPECT_EQ(o.err, EINVAL);
    EXPECT_TRUE(range_free(default_base, 8192));
    expect_nothing_held();
}

// Each row breaks one condition of a usable header: finished, page-aligned base, data_start one
// page above base, end not below data_start and not past the file, and mspace aligned, inside the
// region and with room behind it for the state. In mspace_leaves_no_room_for_the_state just 512
// bytes remain, less than the 912-byte chunk the state lives in.
INSTANTIATE_TEST_SUITE_P(
    Headers, BadFile,
    ::testing::Values(
        bad_header_case{"uninitialized", 8192, [](mavrek_header_s &h) { h.initialized = 0; }, "creation never finished"},
        bad_header_case{"empty_file", 0, [](mavrek_header_s &) {}, "not a database file: no header"},
        bad_header_case{"shorter_than_header_page", 100, [](mavrek_header_s &) {}, "not a database file: no header"},
        bad_header_case{"base_not_page_aligned", 8192,
                        [](mavrek_header_s &h) {
                            // data_start is recomputed from the base already moved by 8, so the
                            // rule of one page between them still holds and the alignment is all
                            // that is wrong.
                            h.base = static_cast<char *>(h.base) + 8;
                            h.data_start = static_cast<char *>(h.base) + 4096;
                        },
                        "not a database file: no header"},
        bad_header_case{"data_start_not_base_plus_page", 8192,
                        [](mavrek_header_s &h) { h.data_start = static_cast<char *>(h.base) + 96; }, "not a database file: no header"},
        bad_header_case{"end_below_data_start", 8192,
                        [](mavrek_header_s &h) { h.end = static_cast<char *>(h.base) + 100; }, "not a database file: no header"},
        bad_header_case{"end_beyond_file", 8192,
                        [](mavrek_header_s &h) { h.end = static_cast<char *>(h.base) + 3 * 4096; },
                        "file shorter than its header says"},
        bad_header_case{"mspace_below_heap_area", 8192,
                        [](mavrek_header_s &h) { h.mspace = static_cast<char *>(h.base) + 8; }, "not a database file: no header"},
        bad_header_case{"mspace_beyond_end", 8192,
                        [](mavrek_header_s &h) { h.mspace = h.end; }, "not a database file: no header"},
        bad_header_case{"mspace_misaligned", 8192,
                        [](mavrek_header_s &h) { h.mspace = static_cast<char *>(h.base) + 116; }, "not a database file: no header"},
        bad_header_case{"mspace_leaves_no_room_for_the_state", 8192,
                        [](mavrek_header_s &h) { h.mspace = static_cast<char *>(h.end) - 512; }, "not a database file: no header"},
        bad_header_case{"not_a_heap_state", 8192, [](mavrek_header_s &) {},
                        "not a database file: its heap state is not inside it", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// What a creator that died (or failed) leaves holds nothing of anyone's: an
// open that may create lays the database anew in it, under the file's lock;
// one that may only open refuses it; a file with anything else in it is
// never taken.
TEST_F(OpenTest, ADeadCreatorsFileIsLaidAnewByAnOpenThatMayCreate) {
    // Will hold the image of a real two-page database with just its finished mark taken away, as
    // if the creator had died right before its last step.
    std::vector<char> unfinished(8192, 0);
    {
        opened o = open_db(db_path(), nullptr, 8192);
        ASSERT_NE(o.h, nullptr);
        // Copied while the region is still mapped; after mavrek_uninit the header pointer would
        // lead nowhere.
        std::memcpy(unfinished.data(), o.h->header, unfinished.size());
        mavrek_uninit(o.h);
        std::filesystem::remove(db_path());
        reinterpret_cast<mavrek_header_s *>(unfinished.data())->initialized = 0;
    }
    std::vector<char> garbage(8192, 0);
    // The byte sits in the second page, so a check that looked at the header page alone would take
    // this file for an empty one and lay a database over someone's data.
    garbage[5000] = 1;
    const struct {
        const char *name;
        std::vector<char> bytes;
        bool laid_anew;
    } cases[] = {
        {"an empty file", {}, true},
        {"a file of zeros", std::vector<char>(4 << 20, 0), true},
        {"a header without its finished mark", unfinished, true},
        {"a file with a byte set", garbage, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(db_path(), c.bytes.data(), c.bytes.size());
        trace_.clear();
        // An open-only attempt comes first on the same file. It must refuse all four, and must
        // leave the file such that the creating open below still finds it as written.
        opened o = open_db(db_path(), nullptr, 0, MAVREK_MAP_SHARED | MAVREK_OPEN_ONLY);
        EXPECT_EQ(o.h, nullptr);
        EXPECT_EQ(o.err, EINVAL);
        o = open_db(db_path());
        if (c.laid_anew) {
            ASSERT_NE(o.h, nullptr) << trace_.all().back().text;
            EXPECT_EQ(o.created, 1);
            EXPECT_TRUE(trace_.has(121));
            EXPECT_NE(file_malloc(o.h, 100), nullptr);
            mavrek_uninit(o.h);
            // Opening in the mode that was refused above proves that the file now carries a
            // finished header. created is 0 because this open found the database the previous one
            // laid.
            o = open_db(db_path(), nullptr, 0, MAVREK_MAP_SHARED | MAVREK_OPEN_ONLY);
            ASSERT_NE(o.h, nullptr);
            EXPECT_EQ(o.created, 0);
            mavrek_uninit(o.h);
        } else {
            EXPECT_EQ(o.h, nullptr);
            EXPECT_EQ(o.err, EINVAL);
            EXPECT_EQ(std::filesystem::file_size(db_path()), c.bytes.size()) << "the file was changed";
        }
        std::filesystem::remove(db_path());
    }
}

// ---- a failed open says why ------------------------------------------------

// Whatever fails, the open ends with errno set and message 100 naming the
// file and the reason in plain words.
TEST_F(OpenTest, AFailedOpenSaysWhyAndSetsErrno) {
    struct why_case {
        const char *name;
        std::string path;
        int err;
        std::string why;
    } cases[] = {
        {"missing directory", dir_.file("no-such-dir") + "/db", ENOENT, std::strerror(ENOENT)},
        {"a directory", dir_.path(), EISDIR, std::strerror(EISDIR)},
    };
    for (const why_case &c : cases) {
        SCOPED_TRACE(c.name);
        trace_.clear();
        opened o = open_db(c.path);
        EXPECT_EQ(o.h, nullptr);
        EXPECT_EQ(o.err, c.err);
        ASSERT_FALSE(trace_.all().empty());
        EXPECT_EQ(trace_.all().back().index, 100);
        EXPECT_EQ(trace_.all().back().level, 3);
        EXPECT_EQ(trace_.all().back().text, c.path + " not opened: " + c.why);
    }
    expect_nothing_held();
}

// A creation whose creator still holds the file (here: a descriptor of
// this process locked as a creator locks it) is waited for, then refused.
TEST_F(OpenTest, ACreationStillInProgressIsRefusedAfterTheWait) {
    // A page of zeros would be laid anew if nobody held it, as the previous tests show. The lock
    // alone makes the difference between a dead creator and a live one.
    std::vector<char> page(4096, 0);
    write_file(db_path(), page.data(), page.size());
    const int creator = ::open(db_path().c_str(), O_RDWR);
    ASSERT_GE(creator, 0);
    // An flock lock belongs to the open file description and not to the process, so the descriptor
    // that open_db opens for itself conflicts with this one although both are in the same process.
    ASSERT_EQ(flock(creator, LOCK_EX), 0);
    opened o = open_db(db_path());
    EXPECT_EQ(o.h, nullptr);
    EXPECT_EQ(o.err, EAGAIN);
    EXPECT_EQ(trace_.text(100), db_path() + " not opened: creation in progress");
    close(creator);
    expect_nothing_held();
}

// A new database that the kernel placed elsewhere than asked says so: the
// address it got is recorded in the file for good.
TEST_F(OpenTest, ANewDatabasePlacedElsewhereThanAskedIsReported) {
    // Occupies the first page at the default address. The address passed to a creation is a wish,
    // so the kernel may put the new region elsewhere and the open still succeeds.
    void *taken = mmap(reinterpret_cast<void *>(default_base), 4096, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(taken, reinterpret_cast<void *>(default_base));
    opened o = open_db(db_path());
    ASSERT_NE(o.h, nullptr);
    void *got = o.h->header->base;
    EXPECT_NE(got, taken);
    const message *m = trace_.find(101);
    ASSERT_NE(m, nullptr);
    // Level 4, against 3 for a failed open: the database is usable, but its unusual address stays
    // with it.
    EXPECT_EQ(m->level, 4);
    char want[300];
    snprintf(want, sizeof want, "new database %s placed at %p, not at %p as asked: that address is recorded in the file",
             db_path().c_str(), got, taken);
    EXPECT_EQ(m->text, want);
    // Where it was asked for: nothing to say.
    mavrek_uninit(o.h);
    // Without removing the file the next open would reopen at the recorded address instead of
    // creating. The blocking page is unmapped as well, so that this creation can get what it asks
    // for.
    std::remove(db_path().c_str());
    munmap(taken, 4096);
    trace_.clear();
    o = open_db(db_path());
    ASSERT_NE(o.h, nullptr);
    EXPECT_FALSE(trace_.has(101));
    mavrek_uninit(o.h);
}

// ---- failures of the system: every path releases what it took ---------------

struct fault_case {
    const char *name;
    bool existing;  // the database exists before the failing open
    call which;
    // Counts calls of that kind from the moment the fault is set, starting at 1. The case "create"
    // fails the second open because the first is the look for an existing file.
    unsigned long nth;
    int err;
    // The number of the message logged just before the closing message 100.
    int message;  // expected last message
    friend void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }
};

class OpenFault : public OpenTest, public ::testing::WithParamInterface<fault_case> {};

// Lets one system call or allocation fail during an open and compares descriptors, tagged
// allocations and address ranges with their state before. A new step in the open that takes a
// resource needs a row of its own in the table below.
TEST_P(OpenFault, FailsCleanly) {
    const fault_case &c = GetParam();
    void *addr = nullptr;
    if (c.existing) {
        // Created elsewhere than the default so that the open must move it,
        // and longer than the open maps at first so that it must resize it.
        opened o = open_db(db_path(), reinterpret_cast<void *>(0x50000000));
        ASSERT_NE(o.h, nullptr);
        // Adds a page, so the file is 8192 bytes long while the failing open maps 4096 at first;
        // resize_at_base depends on that difference.
        ASSERT_NE(file_sbrk(o.h, 4096), MAVREK_SBRK_FAILED);
        ASSERT_EQ(mavrek_uninit(o.h), 0);
        trace_.clear();
    }
    int fds = open_fd_count();
    size_t tagged = platform::tagged_live_count();
    // Set after the preparation above, whose own calls would otherwise use up the count.
    inject_fault(c.which, c.nth, c.err);
    opened o = open_db(db_path(), addr);
    // Disarms a fault that did not fire, so that it cannot hit the checks below and confuse the
    // picture.
    platform::sys::clear_faults();
    EXPECT_EQ(o.h, nullptr);
    EXPECT_EQ(o.created, 0);
    // The step's own message, then why in plain words: the system's error.
    ASSERT_GE(trace_.all().size(), 2u);
    // The last but one message is that of the failing step, the last one the summary for the whole
    // open.
    EXPECT_EQ(trace_.all().end()[-2].index, c.message) << trace_.all().end()[-2].text;
    EXPECT_EQ(trace_.all().back().index, 100);
    EXPECT_EQ(trace_.all().back().text, db_path() + " not opened: " + std::strerror(c.err));
    EXPECT_EQ(o.err, c.err) << "the system's reason is the open's";
    // A creation leaves a database or nothing.
    if (!c.existing) {
        // A half-made file left here would be found by the next open, so a failed creation has to
        // remove what it created. For the rows that fail before the file exists this holds
        // trivially.
        EXPECT_FALSE(std::filesystem::exists(db_path())) << "the failed creation's file stays";
    }
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(platform::tagged_live_count(), tagged);
    EXPECT_TRUE(range_free(default_base, 4096));
    // Both places are checked because an existing database is mapped at the default address first
    // and at its recorded 0x50000000 after that.
    EXPECT_TRUE(range_free(0x50000000, 4096));
}

// The counts follow the order of the steps. For an existing database the first mmap is the trial
// at the default address, munmap gives that up, the second mmap goes to the recorded base and
// mremap stretches it to the full length. New databases run through two allocations, two opens,
// ftruncate, fallocate and mmap.
INSTANTIATE_TEST_SUITE_P(
    Calls, OpenFault,
    ::testing::Values(
        fault_case{"state_alloc", false, call::tagged_alloc, 1, ENOMEM, 16},
        fault_case{"handle_alloc", false, call::tagged_alloc, 2, ENOMEM, 17},
        fault_case{"create", false, call::open, 2, EACCES, 44},
        fault_case{"extend", false, call::ftruncate, 1, EFBIG, 45},
        fault_case{"reserve_full_disk", false, call::fallocate, 1, ENOSPC, 45},
        fault_case{"map_new", false, call::mmap, 1, ENOMEM, 46},
        fault_case{"map_existing", true, call::mmap, 1, ENOMEM, 48},
        fault_case{"stat_existing", true, call::fstat, 1, EIO, 49},
        fault_case{"unmap_before_move", true, call::munmap, 1, EINVAL, 52},
        fault_case{"map_at_base", true, call::mmap, 2, ENOMEM, 53},
        fault_case{"resize_at_base", true, call::mremap, 1, ENOMEM, 54}),
    [](const auto &info) { return std::string(info.param.name); });

// EOPNOTSUPP says that the file system cannot reserve blocks, not that there is no room, so
// creation goes on. The row reserve_full_disk above shows the other side: ENOSPC ends it.
TEST_F(OpenTest, FileSystemWithoutReservationStillCreates) {
    inject_fault(call::fallocate, 1, EOPNOTSUPP);
    opened o = open_db(db_path());
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(o.created, 1);
    mavrek_uninit(o.h);
}

TEST_F(OpenTest, MessagesCarryTheirArguments) {
    opened o = open_db(db_path(), nullptr, 8192);
    ASSERT_NE(o.h, nullptr);
    mavrek_uninit(o.h);
    // Not alone with the file (as another open holds it), the open maps
    // what it was asked for and then resizes the mapping to the region.
    const int other = ::open(db_path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(other, LOCK_SH), 0);
    inject_fault(call::mremap, 1, ENOMEM);
    // Asks for 4096 bytes of an 8192-byte database, so a resize from 4096 to 8192 is due, and the
    // fault set above makes it fail with both numbers in the message.
    EXPECT_EQ(open_db(db_path(), nullptr, 4096).h, nullptr);
    close(other);
    char want[300];
    snprintf(want, sizeof want, "Mavrek %s exist base %p, addr %p size %zu", db_path().c_str(),
             reinterpret_cast<void *>(default_base), reinterpret_cast<void *>(default_base),
             size_t{4096});
    EXPECT_EQ(trace_.text(47), want);
    EXPECT_EQ(trace_.text(54), "mremap of file " + db_path() + " from 4096 to 8192 failed: " +
                                   std::strerror(ENOMEM));
    EXPECT_EQ(trace_.find(54)->level, 3);
    EXPECT_EQ(trace_.find(47)->level, 6);
}

// ---- closing, writing back, catching up -----------------------------------

TEST_F(OpenTest, UninitReportsAFailedUnmapAndStillReleasesTheHandle) {
    opened o = open_db(db_path());
    ASSERT_NE(o.h, nullptr);
    // Saved before the close, because the handle may not be used afterwards.
    void *base = o.h->header->base;
    inject_fault(call::munmap, 1, EINVAL);
    // The error number itself is returned, not -1 with errno set as mavrek_sync does.
    EXPECT_EQ(mavrek_uninit(o.h), EINVAL);
    EXPECT_TRUE(trace_.has(56));
    // The injected failure kept the library's unmap from happening, so the test has to release the
    // page for the check below to find nothing left.
    munmap(base, 4096);
    expect_nothing_held();
}

TEST_F(OpenTest, MsyncWritesTheRegionAndLogsItsFailure) {
    opened o = open_db(db_path(), nullptr, 8192);
    ASSERT_NE(o.h, nullptr);
    char *data = static_cast<char *>(o.h->header->data_start);
    std::memcpy(data + 100, "persisted", 9);
    mavrek_msync(o.h);
    char buf[9];
    int fd = ::open(db_path().c_str(), O_RDONLY);
    // The data area starts one page into the file, so byte 100 behind data_start is at file offset
    // 4196.
    ASSERT_EQ(pread(fd, buf, 9, 4096 + 100), 9);
    close(fd);
    EXPECT_EQ(std::memcmp(buf, "persisted", 9), 0);
    EXPECT_FALSE(trace_.has(57));
    inject_fault(call::msync, 1, EIO);
    // The caller learns of the failure through the log, where message 57 carries the system's
    // reason.
    mavrek_msync(o.h);
    EXPECT_EQ(trace_.text(57), std::string("msync failed ") + std::strerror(EIO));
    mavrek_uninit(o.h);
}

// The durability call writes back the whole file, whichever process's
// mapping made its pages dirty, and says when that failed; an open whose
// writes never reach a file has nothing to write back.
TEST_F(OpenTest, SyncWritesTheWholeFileBackAndReportsAFailure) {
    // Another process grows the database, while this one has it open, and
    // writes into the part this one has not mapped.
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    // Forked before the parent opens, so that the child's open is one of its own. The pipes then
    // fix the order: the parent opens at the small size, the child grows the database and closes
    // it, the parent syncs.
    const pid_t pid = fork();
    if (pid == 0) {
        char c;
        if (read(go[0], &c, 1) != 1) _exit(2);
        opened other = open_db(db_path());
        if (other.h == nullptr) _exit(3);
        // One MiB does not fit the 8192-byte database, so this allocation has to grow the file
        // beyond what the parent has mapped.
        char *b = static_cast<char *>(file_malloc(other.h, 1 << 20));
        if (b == nullptr) _exit(4);
        std::memcpy(b, "grown elsewhere", 15);
        mavrek_uninit(other.h);
        _exit(write(done[1], "x", 1) == 1 ? 0 : 5);
    }
    close(go[0]);
    close(done[1]);
    opened o = open_db(db_path(), nullptr, 8192);
    ASSERT_NE(o.h, nullptr);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    char c;
    ASSERT_EQ(read(done[0], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(go[1]);
    close(done[0]);
    const unsigned long before = platform::sys::calls_made(call::fsync);
    errno = 0;
    EXPECT_EQ(mavrek_sync(o.h), 0);
    // Counting fsync calls tells writing back the file from writing back a mapping: msync on the
    // parent's 8192 bytes would miss the pages the child added.
    EXPECT_EQ(platform::sys::calls_made(call::fsync), before + 1) << "the file itself is written back";
    inject_fault(call::fsync, 1, EIO);
    errno = 0;
    EXPECT_EQ(mavrek_sync(o.h), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(trace_.text(127), std::string("mavrek_sync: writing the database file back failed: ") + std::strerror(EIO));
    mavrek_uninit(o.h);
    for (uint32_t flags : {MAVREK_MAP_PRIVATE, MAVREK_MAP_READ_ONLY}) {
        o = open_db(db_path(), nullptr, 0, flags);
        ASSERT_NE(o.h, nullptr) << flags;
        // The fault serves as a tripwire here: if mavrek_sync called fsync for a private or
        // read-only open, it would return -1. It is cleared afterwards because it is expected not
        // to have fired.
        inject_fault(call::fsync, 1, EIO);
        EXPECT_EQ(mavrek_sync(o.h), 0) << flags;
        platform::sys::clear_faults();
        mavrek_uninit(o.h);
    }
}

// Another program (a backup script) holds a finished database's lock
// exclusively: the open waits for it as for a creator, then says who holds
// it instead of calling the file uninitialised.
TEST_F(OpenTest, AnExclusiveLockOfAnotherProgramIsNamed) {
    opened o = open_db(db_path(), nullptr, 8192);
    ASSERT_NE(o.h, nullptr);
    mavrek_uninit(o.h);
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // A read-only descriptor is enough for flock, so a program without write access can hold
        // the lock as well.
        const int fd = ::open(db_path().c_str(), O_RDONLY);
        // The byte is sent once the lock is held, so the parent cannot get in before it.
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1) _exit(2);
        char c;
        _exit(read(go[0], &c, 1) == 1 ? 0 : 3);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    trace_.clear();
    o = open_db(db_path());
    EXPECT_EQ(o.h, nullptr);
    EXPECT_EQ(o.err, EAGAIN);
    // Stops at the opening bracket: what follows the process number is left unchecked.
    const std::string holder = "process " + std::to_string(pid) + " (";
    EXPECT_NE(trace_.text(125).find(holder), std::string::npos) << trace_.text(125);
    EXPECT_FALSE(trace_.has(49)) << "taken for an uninitialised file";
    // rfind with a start position of 0 can match only at the very beginning, so this checks that
    // the message starts with the text, whatever comes after the holder's number.
    EXPECT_EQ(trace_.text(100).rfind(db_path() + " not opened: the file is locked exclusively by another program: " + holder, 0), 0u)
        << trace_.text(100);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    o = open_db(db_path());
    ASSERT_NE(o.h, nullptr) << "the lock gone, the database opens";
    mavrek_uninit(o.h);
}

// Two databases that separate runs created at the default address cannot
// be open together; the refusal names the database of this process that
// holds the address.
TEST_F(OpenTest, ABaseTakenByAnotherOpenDatabaseNamesIt) {
    const std::string first = db_path() + "-first";
    const std::string second = db_path() + "-second";
    for (const std::string &p : {first, second}) {
        // Each database is created in a process of its own, because in a single one the second
        // creation would find the default address occupied and be placed elsewhere. The child
        // exits with 2 if it did not get the default address.
        const pid_t pid = fork();
        if (pid == 0) {
            opened o = open_db(p, nullptr, 8192);
            _exit(o.h != nullptr && o.h->header->base == reinterpret_cast<void *>(default_base) ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    opened a = open_db(first);
    ASSERT_NE(a.h, nullptr);
    trace_.clear();
    // The second file is sound and not in use; it fails just because its recorded base coincides
    // with that of the first.
    opened b = open_db(second);
    EXPECT_EQ(b.h, nullptr);
    EXPECT_EQ(b.err, EEXIST);
    EXPECT_EQ(trace_.text(124), second + ": its recorded base 0x40000000 is taken by database " + first +
                                    ", which this process has open");
    EXPECT_EQ(trace_.text(100), second + " not opened: its recorded base 0x40000000 is taken by database " + first +
                                    ", open in this process");
    mavrek_uninit(a.h);
    std::remove(first.c_str());
    std::remove(second.c_str());
}

// The slot table: the first slot not taken over the size asked for, none
// when every one is; databases created at two slots open together.  Its
// slots lie where ASan, TSan and MSan leave the address space to the
// program (the asan preset runs this test; the tsan preset, which runs the
// tests named Threads, the one after it).
void two_databases_at_their_slots(const std::string &dir) {
    // The answer describes the address space at the time of the call. The second slot is therefore
    // asked for after the first database is mapped; asked for earlier, it could be the same
    // address again.
    void *a_at = mavrek_free_slot(1 << 20);
    ASSERT_NE(a_at, nullptr);
    int created = 0;
    mavrek_handle_s *a =
        mavrek_init2((dir + "/a").c_str(), &created, a_at, MAVREK_MAP_SHARED | MAVREK_CREATE_ONLY, 1 << 20);
    ASSERT_NE(a, nullptr) << mavrek_last_error();
    void *b_at = mavrek_free_slot(1 << 20);
    ASSERT_NE(b_at, nullptr);
    EXPECT_NE(b_at, a_at);
    mavrek_handle_s *b =
        mavrek_init2((dir + "/b").c_str(), &created, b_at, MAVREK_MAP_SHARED | MAVREK_CREATE_ONLY, 1 << 20);
    ASSERT_NE(b, nullptr) << mavrek_last_error();
    EXPECT_EQ(mavrek_get_base_address(a), a_at);
    EXPECT_EQ(mavrek_get_base_address(b), b_at);
    EXPECT_NE(file_malloc(a, 1000), nullptr);
    EXPECT_NE(file_malloc(b, 1000), nullptr);
    mavrek_uninit(a);
    mavrek_uninit(b);
}

TEST_F(OpenTest, FreeSlotsSkipWhatIsTakenAndRunOut) {
    two_databases_at_their_slots(dir_.path().string());
    // Runs in a child, so the pages that fill up the slots disappear with it and leave the test
    // process's address space as it was.
    EXPECT_EQ(run_in_child([] {
                  // The slots in the order in which they are handed out. A change to the library's
                  // table has to be repeated here.
                  const uintptr_t slots[] = {0x40000000,     0x550000000000, 0x551000000000, 0x552000000000,
                                             0x553000000000, 0x554000000000, 0x7e8000000000, 0x7e9000000000,
                                             0x7ea000000000, 0x7eb000000000};
                  std::vector<void *> taken;
                  for (uintptr_t s : slots) {
                      // All slots before this one are occupied by earlier rounds, so the next in
                      // order has to come back. A single mapped page is enough to rule a slot out.
                      EXPECT_EQ(mavrek_free_slot(4096), reinterpret_cast<void *>(s));
                      void *p = mmap(reinterpret_cast<void *>(s), 4096, PROT_NONE,
                                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
                      ASSERT_EQ(p, reinterpret_cast<void *>(s));
                      taken.push_back(p);
                  }
                  errno = 0;
                  EXPECT_EQ(mavrek_free_slot(4096), nullptr);
                  EXPECT_EQ(errno, ENOMEM);
                  // Opens a gap at the fourth entry, 0x552000000000, which the search has to find
                  // behind three slots that are still taken.
                  munmap(taken[3], 4096);
                  EXPECT_EQ(mavrek_free_slot(1 << 20), taken[3]);
                  // Larger than a slot's room: none.
                  EXPECT_EQ(mavrek_free_slot(uint64_t{1} << 40), nullptr);
              }),
              0);
}

TEST_F(OpenTest, TwoDatabasesOpenAtTheirSlotsAlsoUnderTheThreadsSanitizer) {
    two_databases_at_their_slots(dir_.path().string());
}

// ---- open modes ------------------------------------------------------------

// Each mode on a missing and on an existing database: what it opens, what
// it creates, what it refuses (and then leaves no file, or the file as it
// was).
TEST_F(OpenTest, OpenModesOpenCreateOrRefuseAsNamed) {
    // Read-only implies opening only, so it refuses a missing file even without MAVREK_OPEN_ONLY.
    // A copy-on-write open may create: the file then gets a finished database, although the later
    // writes of that open stay private.
    const struct {
        const char *name;
        uint32_t flags;
        int missing_err;   // 0: creates
        int existing_err;  // 0: opens
    } cases[] = {
        {"open or create", MAVREK_MAP_SHARED | MAVREK_OPEN_OR_CREATE, 0, 0},
        {"open only", MAVREK_MAP_SHARED | MAVREK_OPEN_ONLY, ENOENT, 0},
        {"create only", MAVREK_MAP_SHARED | MAVREK_CREATE_ONLY, 0, EEXIST},
        {"copy on write, open only", MAVREK_MAP_COPY_ON_WRITE | MAVREK_OPEN_ONLY, ENOENT, 0},
        {"copy on write, create only", MAVREK_MAP_COPY_ON_WRITE | MAVREK_CREATE_ONLY, 0, EEXIST},
        {"read only", MAVREK_MAP_READ_ONLY, ENOENT, 0},
        {"read only, open only", MAVREK_MAP_READ_ONLY | MAVREK_OPEN_ONLY, ENOENT, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(db_path());
        opened o = open_db(db_path(), nullptr, 8192, c.flags);
        if (c.missing_err != 0) {
            EXPECT_EQ(o.h, nullptr);
            EXPECT_EQ(o.err, c.missing_err);
            EXPECT_EQ(o.created, 0);
            EXPECT_FALSE(std::filesystem::exists(db_path())) << "a refused open created the file";
            // The refused mode left nothing, so a default open creates the database for the second
            // half of the case.
            o = open_db(db_path(), nullptr, 8192);
        } else {
            EXPECT_EQ(o.created, 1);
        }
        ASSERT_NE(o.h, nullptr);
        ASSERT_NE(file_malloc(o.h, 100), nullptr);
        mavrek_uninit(o.h);
        // Whoever created it, the file holds a finished database.
        const std::string bytes = [&] {
            std::string b(std::filesystem::file_size(db_path()), '\0');
            const int fd = ::open(db_path().c_str(), O_RDONLY);
            EXPECT_EQ(pread(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
            close(fd);
            return b;
        }();
        // Read from the file and not from a mapping. For the copy-on-write creator this shows that
        // the header was put into the file itself and not just into private pages.
        EXPECT_EQ(reinterpret_cast<const mavrek_header_s *>(bytes.data())->initialized, 1u);
        o = open_db(db_path(), nullptr, 8192, c.flags);
        if (c.existing_err != 0) {
            EXPECT_EQ(o.h, nullptr);
            EXPECT_EQ(o.err, c.existing_err);
            EXPECT_EQ(o.created, 0);
        } else {
            ASSERT_NE(o.h, nullptr);
            EXPECT_EQ(o.created, 0);
            mavrek_uninit(o.h);
        }
    }
}

// A read-only open reads a database it may not write, never changes the
// file, and never grows.
TEST_F(OpenTest, AReadOnlyOpenNeverWritesNorGrows) {
    opened o = open_db(db_path(), nullptr, 1 << 16);
    ASSERT_NE(o.h, nullptr);
    char *kept = static_cast<char *>(file_malloc(o.h, 100));
    ASSERT_NE(kept, nullptr);
    std::memcpy(kept, "kept", 5);
    // Kept as a distance from the start of the region, so the check does not depend on where the
    // next open maps it.
    const uintptr_t offset = reinterpret_cast<uintptr_t>(kept) - reinterpret_cast<uintptr_t>(o.h->header);
    mavrek_uninit(o.h);
    // Takes the write permission away, so for an ordinary user the open has to manage with a
    // read-only descriptor.
    ASSERT_EQ(chmod(db_path().c_str(), 0444), 0);
    const auto read_all = [&] {
        std::string b(std::filesystem::file_size(db_path()), '\0');
        const int fd = ::open(db_path().c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
        close(fd);
        return b;
    };
    const std::string before = read_all();
    o = open_db(db_path(), nullptr, 0, MAVREK_MAP_READ_ONLY);
    ASSERT_NE(o.h, nullptr);
    EXPECT_STREQ(reinterpret_cast<char *>(o.h->header) + offset, "kept");
    // Allocating changes the heap's state in memory, so the pages have to be writable for this
    // process; the comparison at the end shows that none of it reaches the file.
    void *small = file_malloc(o.h, 100);  // from the room the heap has
    EXPECT_NE(small, nullptr);
    trace_.clear();
    errno = 0;
    EXPECT_EQ(file_sbrk(o.h, 1 << 20), MAVREK_SBRK_FAILED);
    EXPECT_EQ(errno, EROFS);
    EXPECT_TRUE(trace_.has(126));
    // Four MiB exceed the 64 KiB region, so the heap would have to grow; it reports failure
    // instead of extending the file.
    EXPECT_EQ(file_malloc(o.h, 4 << 20), nullptr) << "grew";
    mavrek_uninit(o.h);
    EXPECT_EQ(read_all(), before) << "a read-only open changed the file";
    chmod(db_path().c_str(), 0644);
}

TEST_F(OpenTest, RemapCatchesUpWithAnotherProcessGrowth) {
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The child grows the database by 64 KiB: file first, then `end`.
        char c;
        if (read(go[0], &c, 1) != 1) _exit(2);
        opened o = open_db(db_path());
        if (o.h == nullptr) _exit(3);
        auto *hdr = o.h->header;
        uint64_t len = static_cast<uint64_t>(static_cast<char *>(hdr->end) - static_cast<char *>(hdr->base));
        // The file is lengthened before end is moved. Another process that saw the new end first
        // could map pages beyond the end of the file, and touching those raises SIGBUS.
        if (ftruncate(o.h->state->fd, static_cast<off_t>(len + 0x10000)) != 0) _exit(4);
        hdr->end = static_cast<char *>(hdr->end) + 0x10000;
        mavrek_uninit(o.h);
        if (write(done[1], "x", 1) != 1) _exit(5);
        _exit(0);
    }
    close(go[0]);  // a child that dies early ends the parent's reads
    close(done[1]);
    opened o = open_db(db_path(), nullptr, 8192);
    ASSERT_NE(o.h, nullptr);
    void **base_ref, **end_ref;
    // Hands out pointers to the base and end fields in the shared header, not copies, so a later
    // read through them sees what another process has stored.
    mavrek_get_range(o.h, &base_ref, &end_ref);
    char *old_end = static_cast<char *>(*end_ref);
    unsigned long remaps = platform::sys::calls_made(call::mremap);
    // With end unchanged the recorded length matches the mapped one, and the call returns without
    // touching the mapping; that keeps it cheap enough to call often.
    mavrek_remap(o.h);  // nothing changed yet: no system call at all
    EXPECT_EQ(platform::sys::calls_made(call::mremap), remaps);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    char c;
    ASSERT_EQ(read(done[0], &c, 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(static_cast<char *>(*end_ref), old_end + 0x10000);  // seen through the range refs
    EXPECT_EQ(*base_ref, o.h->header->base);
    // The range check goes by the length this process has mapped and not by the shared end, which
    // has already moved. An address counted as in range could otherwise fault.
    EXPECT_EQ(mavrek_in_range(o.h, old_end + 10), 0);  // not mapped here yet
    mavrek_remap(o.h);
    // Two pages at first, one of them the header, give 4096; the child's 65536 bytes bring it to
    // 69632.
    EXPECT_EQ(o.h->state->heap_len, 4096u + 0x10000);
    EXPECT_EQ(mavrek_in_range(o.h, old_end + 10), 1);
    old_end[0x10000 - 1] = 1;  // the new part is reachable
    EXPECT_EQ(trace_.main_indexes(), std::vector<int>{43});
    EXPECT_EQ(mavrek_uninit(o.h), 0);
    // Covers the header page, the 64 KiB of growth and the original data page, so a close that
    // unmapped just the original length would be caught.
    EXPECT_TRUE(range_free(default_base, 4096 + 0x10000 + 4096));
    for (int fd : {go[1], done[0]}) close(fd);
}

// A failed resize ends the process, so the statement runs in the child that EXPECT_DEATH starts.
// Moving end by a page makes the 4096-byte anonymous region look grown, and the injected mremap
// failure then reports the new length of 8192.
TEST(RemapDeathTest, FailedResizeAbortsWithMessage58) {
    EXPECT_DEATH(
        {
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(nullptr, &created, nullptr, 1, 4096);
            h->header->end = static_cast<char *>(h->header->end) + 4096;
            platform::sys::inject_fault(call::mremap, 1, ENOMEM);
            mavrek_remap(h);
        },
        "remapping segment of length 8192 at base\\(0x[0-9a-f]+\\) failed: ");
}

// ---- reading a file's base -------------------------------------------------

TEST_F(OpenTest, BasePtrGet) {
    EXPECT_EQ(mavrek_base_ptr_get(db_path("missing").c_str()), nullptr);
    EXPECT_EQ(trace_.main_indexes(), std::vector<int>{0});
    EXPECT_EQ(trace_.text(0), "couldn't open db filename " + db_path("missing"));
    trace_.clear();
    // A directory can be opened for reading but not read, so this gets past message 0 and fails at
    // message 1, like the ten-byte file below that is too short for a header.
    EXPECT_EQ(mavrek_base_ptr_get(dir_.path().c_str()), nullptr);
    EXPECT_EQ(trace_.main_indexes(), std::vector<int>{1});
    trace_.clear();
    write_file(db_path("short"), "0123456789", 10);
    EXPECT_EQ(mavrek_base_ptr_get(db_path("short").c_str()), nullptr);
    EXPECT_EQ(trace_.main_indexes(), std::vector<int>{1});

    opened o = open_db(db_path(), reinterpret_cast<void *>(0x50000000));
    ASSERT_NE(o.h, nullptr);
    mavrek_uninit(o.h);
    // The database is closed by now, so the address can come only from the file.
    EXPECT_EQ(mavrek_base_ptr_get(db_path().c_str()), reinterpret_cast<void *>(0x50000000));
    expect_nothing_held();
}

// ---- accessors -------------------------------------------------------------

TEST_F(OpenTest, InRangeBoundaries) {
    opened o = open_db(db_path(), nullptr, 3 * 4096);
    ASSERT_NE(o.h, nullptr);
    const auto base = reinterpret_cast<uintptr_t>(o.h->header->base);
    const uint64_t len = o.h->state->heap_len;
    struct {
        uintptr_t addr;
        // The range leaves out the base itself and the end. With three pages heap_len is 8192, so
        // base + 12287 is the last address inside and base + 12288 the first one outside.
        int in;
    } cases[] = {{base - 1, 0}, {base, 0}, {base + 1, 1}, {base + len + 4095, 1}, {base + len + 4096, 0}};
    for (auto c : cases) {
        EXPECT_EQ(mavrek_in_range(o.h, reinterpret_cast<void *>(c.addr)), c.in) << std::hex << c.addr - base;
    }
    mavrek_uninit(o.h);
}

TEST_F(OpenTest, AccessorsReadTheHeader) {
    opened o = open_db(db_path());
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(mavrek_get_db_max_version(), 4u);
    // Agrees with the byte layout checked earlier, where the base is at offset 8 behind the
    // version and its padding.
    EXPECT_EQ(mavrek_get_base_pointer_offset(), 8);
    EXPECT_EQ(mavrek_get_base_address(o.h), reinterpret_cast<void *>(default_base));
    EXPECT_EQ(get_fstate(o.h), o.h->header);
    EXPECT_EQ(mavrek_is_snapshot_on(o.h), 0);
    // An arbitrary value that is stored and read back but not dereferenced. It has to come back
    // unchanged.
    auto *log = reinterpret_cast<micro_vista_log_s *>(0x1000);
    mavrek_set_micro_vista(o.h, log);
    EXPECT_EQ(mavrek_get_micro_vista(o.h), log);
    mavrek_uninit(o.h);

    // A zeroed handle has a null header. The accessors below must answer with null or 0 instead of
    // following it.
    mavrek_handle_s empty{};
    EXPECT_EQ(get_base_handle(&empty), nullptr);
    set_base_handle(&empty, reinterpret_cast<void *>(1));  // no header: nothing happens
    EXPECT_EQ(mavrek_is_snapshot_on(&empty), 0);
}

}  // namespace
}  // namespace mavrek::test

namespace mavrek::test {
namespace {

// ---- the database's descriptor ------------------------------------------------

// A program closes the database's descriptor behind the library's back and
// its number comes to name a file of the program's: growth, which would
// resize that file, is refused instead (ENOMEM, message 98) and the file
// stays as it was.
TEST_F(OpenTest, GrowthRefusesADescriptorThatNoLongerNamesTheDatabase) {
    struct {
        const char *name;
        // Leaves the program's file open, the database's descriptor gone.
        int (*take)(int db_fd, const char *other);
    } cases[] = {
        {"its number reused",
         [](int db_fd, const char *other) {
             const int fd = ::open(other, O_RDWR | O_CLOEXEC);
             // dup2 closes the database's descriptor and puts the other file under the same number
             // in one step. The number stays valid, so just checking that it is open would not
             // reveal the change.
             return dup2(fd, db_fd) == db_fd && close(fd) == 0 ? db_fd : -1;
         }},
        {"every descriptor above 2 closed",
         [](int, const char *other) {
             // Closes the database's descriptor along with everything else, so its number names
             // nothing, or whatever is opened there later. The standard streams 0 to 2 stay, so
             // the child can still report.
             for (int fd = 3; fd < 4096; ++fd) close(fd);
             return ::open(other, O_RDWR | O_CLOEXEC);
         }},
    };
    const std::string other = db_path("other");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so the length of 10 checked below does not depend on the
        // case before.
        write_file(other, "0123456789", 10);
        std::remove(db_path().c_str());
        // Closing descriptors wholesale would ruin the test process itself, so each case runs in a
        // child, with a message capture of its own.
        const int status = run_in_child([&] {
            trace_capture trace;
            opened o = open_db(db_path(), nullptr, 65536);
            ASSERT_NE(o.h, nullptr);
            EXPECT_GE(o.h->state->fd, 512) << "kept out of the way of the program's own files";
            ASSERT_GE(c.take(o.h->state->fd, other.c_str()), 0);
            errno = 0;
            // One MiB does not fit the 64 KiB region, so the heap must try to grow and comes to
            // the check of the descriptor.
            EXPECT_EQ(file_malloc(o.h, 1 << 20), nullptr);
            EXPECT_EQ(errno, ENOMEM);
            EXPECT_TRUE(trace.has(98)) << "no message 98";
            struct stat st {};
            ASSERT_EQ(stat(other.c_str(), &st), 0);
            // Still 10 bytes: had growth gone ahead with the reused number, ftruncate would have
            // stretched this file.
            EXPECT_EQ(st.st_size, 10);
            EXPECT_NE(file_malloc(o.h, 100), nullptr) << "the heap goes on serving what it has";
        });
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
}  // namespace mavrek::test
