// The trace facility (rendering, raw records, sinks), the tagged allocator
// and the process table.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/catalogue.h"
#include "platform/proc.h"
#include "platform/sys.h"
#include "platform/trace.h"
#include "support.h"

namespace mavrek::test {
namespace {

using platform::trace;
using platform::unit;
namespace msg = mavrek::msg;

// Exercises the layers under the library by calling them directly and comparing exact text, bytes,
// counts and process states. The Trace fixture listens at two points: trace_capture collects
// rendered messages, while observe() copies the raw record of a packed one into record_seen, so a
// test can tell which way a message went. Tests that must end the process or need a fresh one run
// their body in a child through EXPECT_EXIT or EXPECT_DEATH. Injected faults and the call-site tag
// outlive a single call, so the tests that set them also reset them.
struct record_seen {
    // Stays -1 until the observer runs, which is how a test proves that no raw record was made.
    int index = -1;
    std::vector<unsigned char> bytes;
};

// Keeps only the latest record, since assign() replaces the earlier bytes; a test must look at
// seen_ before it sends the next packed message.
void observe(void *arg, unit, int index, const void *bytes, size_t n) {
    auto *r = static_cast<record_seen *>(arg);
    r->index = index;
    r->bytes.assign(static_cast<const unsigned char *>(bytes),
                    static_cast<const unsigned char *>(bytes) + n);
}

class Trace : public ::testing::Test {
protected:
    void SetUp() override { platform::set_record_observer(&observe, &seen_); }
    // The observer holds a pointer to seen_, so it has to be unhooked before the fixture is
    // destroyed.
    void TearDown() override { platform::set_record_observer(nullptr, nullptr); }
    trace_capture capture_;
    record_seen seen_;
};

TEST_F(Trace, DirectShapesRenderTheirText) {
    // The braces fix the argument's type as a 64-bit word; the type, not the value, decides the
    // shape.
    trace(unit::main, 45, platform::error, "/db", uint64_t{8192});  // "sw"
    trace(unit::main, 15, platform::fatal, 3u);                       // "i"
    trace(unit::tracker, 9, platform::notice);                        // none
    ASSERT_EQ(capture_.all().size(), 3u);
    EXPECT_EQ(capture_.all()[0].text, "extending database /db to size 8192 failed");
    EXPECT_EQ(capture_.all()[0].level, 3);
    EXPECT_EQ(capture_.all()[1].text, "Invalid flags (3) specified.");
    EXPECT_EQ(capture_.all()[1].level, 0);
    EXPECT_EQ(capture_.all()[2].unit, MAVREK_UNIT_TRACKER);
    EXPECT_EQ(capture_.all()[2].text, "DB-Tracker: Init");
    EXPECT_EQ(seen_.index, -1);  // no raw record for direct shapes
}

TEST_F(Trace, OtherShapesArePackedAsRawRecords) {
    // "failed to extend anon mapping (%d). addr: %p, length: %zu": 4 + 8 + 8.
    trace(unit::main, 7, platform::error, int32_t{12}, reinterpret_cast<void *>(0x1000), uint64_t{4096});
    ASSERT_EQ(seen_.index, 7);
    // An ASSERT, because the memcmp below reads 20 bytes whatever the record's length.
    ASSERT_EQ(seen_.bytes.size(), 20u);
    // Little-endian and without padding: 12 fills bytes 0-3, the pointer 0x1000 starts right after
    // at byte 4 as 0, 0x10, and the length 4096, the same number, repeats those eight bytes from
    // byte 12.
    const unsigned char want[20] = {12, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(seen_.bytes.data(), want, 20), 0);
    EXPECT_EQ(capture_.all().back().text, "failed to extend anon mapping (12). addr: 0x1000, length: 4096");

    // "mremap at %p from %ld to %ld failed and returned %p - %s": 32 + 4 + text.
    trace(unit::main, 10, platform::error, reinterpret_cast<void *>(0x40000000), int64_t{4096},
          int64_t{-8192}, reinterpret_cast<void *>(-1), "No memory");
    // Two pointers and two 64-bit integers take 32 bytes, the text's length word 4, and the text 9
    // without a terminating zero: 45 in all.
    ASSERT_EQ(seen_.bytes.size(), 36u + 9);
    uint32_t len = 0;
    std::memcpy(&len, seen_.bytes.data() + 32, 4);
    EXPECT_EQ(len, 9u);
    EXPECT_EQ(std::memcmp(seen_.bytes.data() + 36, "No memory", 9), 0);
    EXPECT_EQ(capture_.all().back().text,
              "mremap at 0x40000000 from 4096 to -8192 failed and returned 0xffffffffffffffff - No memory");
}

TEST_F(Trace, NewlineEscapesAndTrailingBlanksAreKept) {
    trace(unit::main, 43, platform::debug, "/x");
    // The comparison is exact, so the rendered text must end in a real newline character, not a
    // backslash and an n.
    EXPECT_EQ(capture_.all().back().text, "/x not exist\n");
    trace(unit::tracker, 2, platform::notice, uint64_t{5});
    EXPECT_EQ(capture_.all().back().text, "DB-Tracker:Start Tracking untracked cs 5 ");
}

// log() sends each unit's message under its number at its catalogue level,
// directly or as a raw record as its arguments need.
TEST_F(Trace, LogSendsTheNumberAndLevelOfItsCatalogue) {
    // No level is passed here, unlike with trace(): the table below expects the one that belongs
    // to the message.
    mavrek::log(msg::main::db_extend_failed, "/db", uint64_t{8192});
    mavrek::log(msg::main::snapshot_extend_failed, int32_t{12}, reinterpret_cast<void *>(0x1000), uint64_t{4096});
    mavrek::log(msg::tracker::prealloc, int64_t{64}, int32_t{2});
    mavrek::log(msg::undo::reverting, reinterpret_cast<uint64_t *>(0x2000), uint64_t{0x2a});
    mavrek::log(msg::main::placed_elsewhere, "/x", reinterpret_cast<void *>(0x3000), reinterpret_cast<void *>(0x4000));
    // Rows are matched to the calls above by position, so a new log() call needs its row at the
    // same place.
    struct {
        int unit, index, level;
        const char *text;
    } want[] = {
        {MAVREK_UNIT_MAIN, 45, 3, "extending database /db to size 8192 failed"},
        {MAVREK_UNIT_MAIN, 7, 3, "failed to extend anon mapping (12). addr: 0x1000, length: 4096"},
        {MAVREK_UNIT_TRACKER, 23, 6, "DB-Tracker: Prealloc size 64, tracking max 2 entries"},
        {MAVREK_UNIT_UNDO, 5, 7, "Micro-Vista Recovery: reverting 0x2000 = 0x2a"},
        {MAVREK_UNIT_MAIN, 101, 4,
         "new database /x placed at 0x3000, not at 0x4000 as asked: that address is recorded in the file"},
    };
    // An ASSERT, so that the loop never indexes past the captured messages.
    ASSERT_EQ(capture_.all().size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(capture_.all()[i].unit, want[i].unit) << i;
        EXPECT_EQ(capture_.all()[i].index, want[i].index) << i;
        EXPECT_EQ(capture_.all()[i].level, want[i].level) << i;
        EXPECT_EQ(capture_.all()[i].text, want[i].text) << i;
    }
    EXPECT_EQ(seen_.index, 101);  // "%s %p %p" is packed
}

// fatal() sends a level-0 message and ends through the abort seam, whose
// hook runs first (here it exits instead of aborting).
TEST(TraceFatal, SendsTheMessageThenEndsThroughTheAbortSeam) {
    // The hook is set inside the child that EXPECT_EXIT runs, so it does not reach this process or
    // the next check. The closing $ demands that the message is the last thing written to standard
    // error.
    EXPECT_EXIT(
        {
            platform::sys::set_abort_hook([] { std::_Exit(42); });
            mavrek::fatal(msg::main::invalid_flags, 3u);
        },
        ::testing::ExitedWithCode(42), "\\[0\\] mavrek: Invalid flags \\(3\\) specified\\.\n$");
    // No hook is set for this child; any end other than a normal exit with 0 passes.
    EXPECT_DEATH(mavrek::fatal(msg::undo::invalid_log), "\\[0\\] mavrek: Invalid Micro Vista instance");
}

// The conversions of a text as the renderer reads them and the compile-time
// check of every message call expects them.
TEST(TraceCatalogue, ConversionsAreReadAsTheRendererReadsThem) {
    using platform::detail::text_takes;
    // One letter for each conversion, in order: s for text, p for a pointer, w for a 64-bit word
    // (%zu, %lX, %ld), i for an int (%d, %u, %x). A mismatch stops the build, not the test run.
    static_assert(text_takes("%s at %p: %zu %d %lX %u %ld %x", "spwiwiwi"));
    // %% takes no argument, and flags, widths and precisions do not change the letter: s, w, s,
    // then i for %hd.
    static_assert(text_takes("100%% sure, %-8s|%08lx|%.3s|%hd", "swsi"));
    static_assert(text_takes("a dangling %", ""));
    static_assert(!text_takes("%s", ""));
    static_assert(!text_takes("", "i"));
    // A pointer and a word both take 8 bytes in a record, yet one is not accepted for the other.
    static_assert(!text_takes("%p", "w"));
}

TEST(TraceCatalogue, EveryTextIsPresentAndTheTablesAreDense) {
    struct {
        const platform::message_def *cat;
        // Adding a message means raising its catalogue's expected size, and for the main one also
        // the out-of-range number 138 tested below.
        size_t size, expected;
    } cats[] = {{platform::main_catalogue, platform::main_catalogue_size, 138},
                {platform::tracker_catalogue, platform::tracker_catalogue_size, 35},
                {platform::undo_catalogue, platform::undo_catalogue_size, 8}};
    for (auto c : cats) {
        EXPECT_EQ(c.size, c.expected);
        for (size_t i = 0; i < c.size; ++i) EXPECT_NE(c.cat[i].text, nullptr) << i;
    }
    EXPECT_STREQ(platform::message_text(unit::main, 63), "malloc trim failed");
    // With 138 entries the last valid number is 137, so this is the first one past the end;
    // numbers outside the table give null.
    EXPECT_EQ(platform::message_text(unit::main, 138), nullptr);
    EXPECT_EQ(platform::message_text(unit::undo, -1), nullptr);
}

TEST(TraceModule, RegistrationStoresTheIdAndIsStable) {
    EXPECT_EQ(mavrek_init(), 0);
    uint16_t id = g_mavrek_trace_module_id;
    EXPECT_NE(id, 0);
    uint16_t again = 0;
    uint32_t word = 0;
    EXPECT_EQ(platform::trace_module_register("mavrek", &again, &word), 0);
    // Registering a known name again returns the id it already has, while a new name gets a
    // different one.
    EXPECT_EQ(again, id);
    uint16_t other = 0;
    EXPECT_EQ(platform::trace_module_register("someone-else", &other, &word), 0);
    EXPECT_NE(other, id);
}

// Level 6 is the threshold itself, so the info message must appear and the debug one must not; the
// closing $ would fail the match if "hidden" followed.
TEST(TraceDefaultSink, WritesLevelsUpToTheThresholdToStandardError) {
    // The threshold is read once per process: check it in a fresh child.
    EXPECT_EXIT(
        {
            setenv("MAVREK_TRACE_LEVEL", "6", 1);
            trace(unit::main, 42, platform::info, uint64_t{77});
            trace(unit::main, 43, platform::debug, "hidden");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[6\\] mavrek: KESDB_INIT_SIZE=77\n$");
}

TEST(TaggedAllocator, ZeroFilledCountedAndReleased) {
    // Counts are compared with this starting value, so blocks already live elsewhere do not
    // matter.
    size_t before = platform::tagged_live_count();
    auto *p = static_cast<unsigned char *>(platform::tagged_calloc(
        1, &mavrek_type_slot_BYTE, mavrek_type_name_BYTE, &mavrek_module_slot_mavrek,
        mavrek_module_name_mavrek, 100, 8));
    ASSERT_NE(p, nullptr);
    // 100 elements of 8 bytes make the 800 checked.
    for (int i = 0; i < 800; ++i) ASSERT_EQ(p[i], 0);
    EXPECT_EQ(platform::tagged_live_count(), before + 1);
    platform::tagged_free(p);
    // Freeing null must leave the count alone: the check below expects exactly one release.
    platform::tagged_free(nullptr);
    EXPECT_EQ(platform::tagged_live_count(), before);
    EXPECT_STREQ(mavrek_type_name_file_process_state_s, "file_process_state_s");
    EXPECT_STREQ(mavrek_module_name_mavrek, "mavrek");
}

// count * size, or that plus the label in front, beyond the address space:
// refused, never a short block.  Zero bytes are a block.
TEST(TaggedAllocator, SizesThatWrapAreRefused) {
    const size_t label = 16;
    // Here count * 8 alone still fits: (SIZE_MAX - 16) / 8 + 1 is 2^61 - 2, times 8 is 2^64 - 16,
    // and only adding the 16-byte label reaches 2^64, which wraps to 0.
    const size_t wraps_with_label = (SIZE_MAX - label) / 8 + 1;  // * 8 + label wraps to 0
    // Most pairs appear in both orders, so a check on just one factor would not pass. The rows
    // with a zero factor have a product of 0 and must succeed, however large the other factor is.
    const struct {
        size_t count, size;
        bool refused;
    } cases[] = {{SIZE_MAX / 2, 4, true},         {2, SIZE_MAX / 2 + 1, true},
                 {SIZE_MAX - label + 1, 1, true},  {1, SIZE_MAX - label + 1, true},
                 {wraps_with_label, 8, true},      {8, wraps_with_label, true},
                 {SIZE_MAX, 0, false},             {0, SIZE_MAX, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " x " << c.size);
        const size_t before = platform::tagged_live_count();
        void *p = platform::tagged_calloc(1, nullptr, "x", nullptr, "m", c.count, c.size);
        EXPECT_EQ(p == nullptr, c.refused);
        // A refused request must not be counted as a live block.
        EXPECT_EQ(platform::tagged_live_count(), before + (c.refused ? 0 : 1));
        platform::tagged_free(p);
    }
}

TEST(TaggedAllocator, CallSiteTagIsPerThread) {
    callsite_tag_set(0x1111);
    // Starts nonzero, so the 0 expected later can only come from the new thread's own tag.
    uint64_t seen_in_thread = 1;
    std::thread t([&] {
        seen_in_thread = callsite_tag_get();
        callsite_tag_set(0x2222);
    });
    // The join also orders the thread's write to seen_in_thread before the read below.
    t.join();
    EXPECT_EQ(seen_in_thread, 0u);
    EXPECT_EQ(callsite_tag_get(), 0x1111u);
    // The tag stays with this thread, so it is cleared for the tests that run after this one.
    callsite_tag_set(0);
}

TEST(SystemCallSeam, FaultsFireOnTheChosenCallOnceOrFromThenOn) {
    using platform::sys::call;
    // The number counts calls from the injection on, starting at 1: the first msync passes, the
    // second fails with EIO, the third passes again.
    platform::sys::inject_fault(call::msync, 2, EIO);
    char page[1];
    // A zero length leaves msync nothing to write back, so without a fault it returns 0.
    EXPECT_EQ(platform::sys::msync(nullptr, 0, 0), 0);
    EXPECT_EQ(platform::sys::msync(nullptr, 0, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(platform::sys::msync(nullptr, 0, 0), 0);
    // The last argument makes the fault stick: from the first call on every msync fails until
    // clear_faults().
    platform::sys::inject_fault(call::msync, 1, EBUSY, true);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(platform::sys::msync(nullptr, 0, 0), -1);
    platform::sys::clear_faults();
    EXPECT_EQ(platform::sys::msync(nullptr, 0, 0), 0);
    (void)page;
}


// The process table: the holders of a file's lock (a waiter is none), a
// process alive, ending (a zombie) and gone, whether a thread's process maps
// a file; and nothing known when the table cannot be read.
TEST(ProcessTable, HoldersLivesAndMappingsOfAFile) {
    namespace proc = platform::proc;
    temp_dir dir;
    const std::string path = dir.file("locked");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    // Device and inode identify the file, so the children's own opens of the path count as the
    // same file.
    const proc::file_id file{st.st_dev, st.st_ino};
    // A shared lock, so that the holder below can take one too while an exclusive request has to
    // wait.
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    std::vector<int> holders;
    ASSERT_TRUE(proc::flock_holders(file, holders));
    EXPECT_EQ(holders, std::vector<int>{getpid()});
    // Having the file open and locked is not mapping it.
    EXPECT_EQ(proc::maps_file(static_cast<int>(gettid()), file), proc::answer::no);

    // A holder that maps the file, and a waiter for the exclusive lock.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // Empties the stdio buffers so that the children do not inherit pending output.
    std::fflush(nullptr);
    const pid_t holder = fork();
    if (holder == 0) {
        // A fresh open is needed: the inherited descriptor shares the parent's open file
        // description, and with it the parent's lock.
        const int f = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        // The byte is written last, so once the parent reads it the lock and the mapping are both
        // in place.
        if (f < 0 || flock(f, LOCK_SH) != 0 || mmap(nullptr, 4096, PROT_READ, MAP_SHARED, f, 0) == MAP_FAILED ||
            write(ready[1], "h", 1) != 1) {
            _exit(3);
        }
        // Keeps the lock and the mapping until the parent kills this process.
        pause();
        _exit(0);
    }
    const pid_t waiter = fork();
    if (waiter == 0) {
        const int f = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        // Reports before asking for the lock, because flock() then blocks; the parent therefore
        // sleeps a little after reading this byte.
        if (f < 0 || write(ready[1], "w", 1) != 1) _exit(3);
        // Cannot be granted while the parent holds its shared lock, which lasts until fd is
        // closed, after this child has been reaped.
        flock(f, LOCK_EX);
        _exit(0);
    }
    char c[2];
    // The two children may report in either order, so only the arrival of two bytes counts.
    ASSERT_EQ(read(ready[0], &c[0], 1), 1);
    ASSERT_EQ(read(ready[0], &c[1], 1), 1);
    usleep(100 * 1000);  // the waiter asks for its lock
    ASSERT_TRUE(proc::flock_holders(file, holders));
    // The test assumes no order among the holders, so both lists are sorted before they are
    // compared.
    std::sort(holders.begin(), holders.end());
    std::vector<int> want{getpid(), holder};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(holders, want);
    EXPECT_EQ(proc::process_life(getpid()), proc::life::alive);
    EXPECT_EQ(proc::process_life(holder), proc::life::alive);
    EXPECT_EQ(proc::maps_file(holder, file), proc::answer::yes);
    EXPECT_EQ(proc::maps_file(waiter, file), proc::answer::no);
    // Mapped only after both forks; a child forked later would inherit the mapping, and the
    // waiter's answer would no longer be no.
    void *mine = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(mine, MAP_FAILED);
    EXPECT_EQ(proc::maps_file(static_cast<int>(gettid()), file), proc::answer::yes);

    // Without the table nothing is known; the seam counts its reads.
    platform::sys::inject_fault(platform::sys::call::proc, 1, ENOENT, true);
    EXPECT_FALSE(proc::flock_holders(file, holders));
    // The injected ENOENT must not be taken for a process that is gone: an unreadable table gives
    // unknown.
    EXPECT_EQ(proc::process_life(holder), proc::life::unknown);
    EXPECT_EQ(proc::maps_file(holder, file), proc::answer::unknown);
    platform::sys::clear_faults();

    // Killed: a zombie until it is reaped, then gone.
    kill(holder, SIGKILL);
    siginfo_t info{};
    // WNOWAIT waits for the end but leaves the zombie unreaped, so the next checks find it in that
    // state without a race.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(holder), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(proc::process_life(holder), proc::life::ending);
    // A zombie has already given up its memory, so the answer is a definite no.
    EXPECT_EQ(proc::maps_file(holder, file), proc::answer::no);
    ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
    EXPECT_EQ(proc::process_life(holder), proc::life::gone);
    // Still no, not unknown: the table can be read and the process is not in it.
    EXPECT_EQ(proc::maps_file(holder, file), proc::answer::no);
    kill(waiter, SIGKILL);
    // Reaps the waiter before fd is closed, so it never gets the lock.
    waitpid(waiter, nullptr, 0);
    munmap(mine, 4096);
    close(ready[0]);
    close(ready[1]);
    close(fd);
}

}  // namespace
}  // namespace mavrek::test
