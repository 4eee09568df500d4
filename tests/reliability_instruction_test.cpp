// A process killed at every instruction of a heap call: the child prepares
// a heap (blocks committed to a table in the database, each holding its
// pattern), stops, and is then single-stepped by the parent (ptrace) through
// one call, N instructions for N = 1, 2, ... until the call returns, and
// killed after the Nth.  After every kill the database is opened the way
// the next process would (nobody else has it open, so a call cut short is
// repaired), and then: the heap checker passes, every committed block holds
// its pattern, at most the call's own block is in use beyond the table, the
// tracker's counts agree with the live blocks' trailers, and the heap goes
// on serving.  Every instruction of the heap's own part is a kill point, and
// every 13th of the rest (MAVREK_HEAP_STEP_STRIDE and MAVREK_STEP_STRIDE set
// the strides; 1 and 1 kill at every instruction of the call).  On a
// huge-page database a growth and a trim of the overflow area are killed
// after every instruction inside file_sbrk and while the heap resizes its
// top, and every 7th of the heap's other instructions.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <tuple>
#include <vector>

#include "diag/tracker.h"
#include "heap/heap.h"
#include "reliability_support.h"

namespace mavrek::test {
namespace {

using namespace rel;

constexpr uint64_t max_slots = 64;

struct slot {
    void *mem;
    uint64_t size;
    uint64_t seed;
};

// The application's root in the database: the committed blocks, and the
// blocks a call is about to work on (never committed).
struct root {
    memory_tracker_s *tracker;
    uint64_t count;
    slot slots[max_slots];
    void *target[4];
};

root *root_of(mavrek_handle_s *h) { return static_cast<root *>(get_base_handle(h)); }

void *commit(mavrek_handle_s *h, uint64_t size) {
    root *r = root_of(h);
    void *mem = file_malloc(h, size);
    if (mem == nullptr || r->count == max_slots) std::abort();
    const uint64_t seed = 1000 + r->count;
    fill(mem, size, seed);
    r->slots[r->count++] = {mem, size, seed};
    return mem;
}

// A block the call will use: allocated, not committed.
void *spare(mavrek_handle_s *h, uint64_t size) {
    void *mem = file_malloc(h, size);
    if (mem == nullptr) std::abort();
    std::memset(mem, 0x77, size);
    return mem;
}

struct call_case {
    const char *name;
    uint64_t db_size;                  // of the database the case starts from
    void (*prepare)(mavrek_handle_s *h, root *r);
    void (*call)(mavrek_handle_s *h, root *r);
};

void PrintTo(const call_case &c, std::ostream *os) { *os << c.name; }

// Free chunks of several kinds around committed blocks.
void scattered(mavrek_handle_s *h, root *r) {
    void *f[6];
    const uint64_t sizes[6] = {100, 30, 600, 1000, 780, 3000};
    for (int i = 0; i < 6; ++i) {
        f[i] = spare(h, sizes[i]);
        commit(h, 40 + 8 * static_cast<uint64_t>(i));
    }
    for (void *p : f) file_free(h, p);
    r->target[0] = spare(h, 200);
    commit(h, 24);
}

// Uses up the dv and the largest tree chunk, so that the next large request
// goes to the top.
void take_the_largest_free_chunk(mavrek_handle_s *h) {
    auto *m = static_cast<heap::mstate>(h->header->mspace);
    if (m->dvsize >= heap::MIN_LARGE_SIZE) spare(h, m->dvsize - 12);
    for (unsigned i = heap::NTREEBINS; i-- > 0;) {
        if (m->treebins[i] != nullptr) {
            spare(h, heap::chunksize(reinterpret_cast<heap::mchunkptr>(m->treebins[i])) - 12);
            return;
        }
    }
}

const call_case cases[] = {
    {"MallocFromASmallBin", 1 << 20, scattered, [](mavrek_handle_s *h, root *) { file_malloc(h, 100); }},
    {"MallocSplittingALargerSmallBinChunk", 1 << 20, scattered, [](mavrek_handle_s *h, root *) { file_malloc(h, 12); }},
    {"MallocFromATreeForASmallRequest", 1 << 20, scattered, [](mavrek_handle_s *h, root *) { file_malloc(h, 200); }},
    {"MallocFromATree", 1 << 20, scattered, [](mavrek_handle_s *h, root *) { file_malloc(h, 700); }},
    {"MallocFromTheTop", 1 << 20, scattered, [](mavrek_handle_s *h, root *) { file_malloc(h, 5000); }},
    // The tracker's area made the database grow into a second segment;
    // the call needs more than any free chunk holds.
    {"MallocGrowingTheSegment", 1 << 20,
     scattered, [](mavrek_handle_s *h, root *) { file_malloc(h, 2 << 20); }},
    // A database large enough for the tracker: the call's growth is the
    // first, and starts a segment.
    {"MallocStartingANewSegment", 4 << 20, scattered,
     [](mavrek_handle_s *h, root *) { file_malloc(h, 7 << 19); }},
    {"FreeBetweenBlocksInUse", 1 << 20, scattered,
     [](mavrek_handle_s *h, root *r) { file_free(h, r->target[0]); }},
    {"FreeMergingBothWays", 1 << 20,
     [](mavrek_handle_s *h, root *r) {
         commit(h, 64);
         void *a = spare(h, 500), *b = spare(h, 300), *c = spare(h, 700);
         commit(h, 64);
         file_free(h, a);
         file_free(h, c);
         r->target[0] = b;
     },
     [](mavrek_handle_s *h, root *r) { file_free(h, r->target[0]); }},
    {"FreeIntoTheTop", 1 << 20,
     [](mavrek_handle_s *h, root *r) {
         scattered(h, r);
         r->target[1] = spare(h, 4000);
     },
     [](mavrek_handle_s *h, root *r) { file_free(h, r->target[1]); }},
    {"FreeIntoTheTopWithATrim", 1 << 16,
     [](mavrek_handle_s *h, root *r) {
         commit(h, 100);
         commit(h, 128 << 10);  // the heap grows
         r->target[1] = spare(h, 3 << 20);
     },
     [](mavrek_handle_s *h, root *r) { file_free(h, r->target[1]); }},
    {"FreeGivingPagesBack", 1 << 20,
     [](mavrek_handle_s *h, root *r) {
         commit(h, 100);
         take_the_largest_free_chunk(h);
         r->target[0] = spare(h, 6 << 20);
         // Right after it, from the top (larger than any free chunk).
         commit(h, static_cast<heap::mstate>(h->header->mspace)->topsize - 200);
         if (heap::next_chunk(heap::mem2chunk(r->target[0])) == static_cast<heap::mstate>(h->header->mspace)->top) {
             std::abort();
         }
     },
     [](mavrek_handle_s *h, root *r) { file_free(h, r->target[0]); }},
    {"ReallocShrinking", 1 << 20, scattered,
     [](mavrek_handle_s *h, root *r) { file_realloc(h, r->target[0], 40); }},
    {"ReallocGrowingIntoTheTop", 1 << 20,
     [](mavrek_handle_s *h, root *r) {
         scattered(h, r);
         r->target[1] = spare(h, 100);
     },
     [](mavrek_handle_s *h, root *r) { file_realloc(h, r->target[1], 9000); }},
    {"ReallocMoving", 1 << 20, scattered,
     [](mavrek_handle_s *h, root *r) { file_realloc(h, r->target[0], 2000); }},
    {"Consolidate", 1 << 16,
     [](mavrek_handle_s *h, root *) {
         commit(h, 100);
         void *big = spare(h, 1 << 20);
         file_free(h, big);
     },
     [](mavrek_handle_s *h, root *) { mavrek_consolidate(h); }},
};

// Each call twice: without the tracker attached (every instruction of the
// heap's part is a kill point) and with it (the hooks' instructions too).
using call_param = std::tuple<call_case, bool>;

// The harness, over a regular database (Base db_test) or a huge-page one
// (hugetlb_test): where the template and the database live and how the one
// is copied to the other are the kind's.
template <class Base>
class every_instruction : public Base, public ::testing::WithParamInterface<call_param> {
protected:
    using ::testing::WithParamInterface<call_param>::GetParam;
    virtual std::string template_path() const = 0;
    virtual std::string database() const = 0;
    virtual void copy_template() = 0;
    // Reads the 32-bit word at `offset` of the database's region from its
    // files (the copy the traced child maps shared).
    virtual uint32_t region_word(uint64_t offset) = 0;
    virtual void close_files() = 0;
    // The heap's part outside growth and trims is killed at every
    // (heap stride x this)-th instruction.
    virtual unsigned long heap_stride_factor() const { return 1; }
    // Runs before the call is first traced.
    virtual void warm_up(const call_case &) {}

    // The template: a database with its root, a counting tracker and what
    // the case prepares.
    void make_template(const call_case &c) {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(template_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, c.db_size);
        ASSERT_NE(h, nullptr);
        auto *r = static_cast<root *>(file_malloc(h, sizeof(root)));
        ASSERT_NE(r, nullptr);
        std::memset(r, 0, sizeof *r);
        set_base_handle(h, r);
        mavrek_set_callsite_tree(h, &r->tracker);
        mavrek_memory_tracker(h, MT_OP_START, 0);
        callsite_tag_set(0xAB01);
        c.prepare(h, r);
        ASSERT_EQ(heap_problem(h), "");
        template_counts_.clear();
        for (uint32_t i = 0; i < r->tracker->entry_count; ++i) template_counts_.push_back(r->tracker->entries[i].allocs);
        mavrek_msync(h);
        ASSERT_EQ(mavrek_uninit(h), 0);
    }
    std::vector<uint32_t> template_counts_;

    // Runs the call in a traced child, stepped `steps` instructions from
    // its first one and then killed (when `observe` is given it is called,
    // with the child's id,
    // after every instruction instead, and the call runs to its end); true
    // when the call finished before the kill.
    bool run_traced(const call_case &c, unsigned long steps, const std::function<void(pid_t)> &observe = nullptr) {
        const bool tracked = std::get<1>(GetParam());
        copy_template();
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            mavrek_trace_set_sink([](void *, int, int, int, const char *) {}, nullptr);
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(database().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
            if (h == nullptr) _exit(3);
            if (tracked) mavrek_set_callsite_tree(h, &root_of(h)->tracker);
            callsite_tag_set(0xAB02);
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            raise(SIGSTOP);
            c.call(h, root_of(h));
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFSTOPPED(status)) {
            ADD_FAILURE() << "the child did not stop";
            return true;
        }
        // Run to the call's first instruction (a breakpoint there), so that
        // the instructions counted are the call's own.
        const auto entry = reinterpret_cast<uintptr_t>(c.call);
        if (!run_to_entry(pid, entry, "child")) return true;
        for (unsigned long i = 0; observe != nullptr || i < steps; ++i) {
            ptrace(PTRACE_SINGLESTEP, pid, nullptr, nullptr);
            waitpid(pid, &status, 0);
            if (WIFEXITED(status)) {
                EXPECT_EQ(WEXITSTATUS(status), 0);
                return true;
            }
            if (!WIFSTOPPED(status)) {
                ADD_FAILURE() << "the child ended unexpectedly after " << i << " instructions";
                return true;
            }
            if (observe != nullptr) observe(pid);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }

    // Where each instruction of the call runs, read after each one from the
    // database file that the child shares and from its registers: in the
    // heap's own part (the heap's call mark set and the tracker's clear),
    // there while the region grows or shrinks (inside file_sbrk, or while
    // the heap resizes its top), or elsewhere.
    enum part : uint8_t { elsewhere, heap_part_, resizing };
    std::vector<part> scout(const call_case &c) {
        std::vector<part> parts;
        uint64_t tracker_offset = 0;
        {
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(template_path().c_str(), &created, nullptr, MAVREK_MAP_PRIVATE, 0);
            tracker_offset = reinterpret_cast<uint64_t>(root_of(h)->tracker) - reinterpret_cast<uint64_t>(h->header);
            mavrek_uninit(h);
        }
        uintptr_t sbrk_return = 0;  // while inside file_sbrk: where it returns to
        run_traced(c, 0, [&](pid_t pid) {
            user_regs_struct regs{};
            ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
            if (sbrk_return == 0 && regs.rip == reinterpret_cast<uintptr_t>(&file_sbrk)) {
                void *at = reinterpret_cast<void *>(regs.rsp);  // the return address
                sbrk_return = static_cast<uintptr_t>(ptrace(PTRACE_PEEKDATA, pid, at, nullptr));
            } else if (sbrk_return != 0 && regs.rip == sbrk_return) {
                sbrk_return = 0;
            }
            const uint32_t mark = region_word(offsetof(mavrek_header_s, pad1));
            const bool in_heap = mark != 0 && region_word(tracker_offset + offsetof(memory_tracker_s, reserved1)) == 0;
            const bool resizing_now = sbrk_return != 0 || (mark & heap::CALL_PHASE_MASK) == heap::CALL_RESIZING_TOP;
            parts.push_back(!in_heap ? elsewhere : resizing_now ? resizing : heap_part_);
        });
        close_files();
        return parts;
    }

    // What the next process finds.
    std::string verify() {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(database().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
        if (h == nullptr) {
            return "the database does not open: " + this->trace_.text(this->trace_.has(92) ? 92 : 100);
        }
        std::ostringstream bad;
        root *r = root_of(h);
        mavrek_set_callsite_tree(h, &r->tracker);
        // The tracker as a program reads it: a hook cut short is mended
        // before its counts are handed out.
        if (mavrek_get_callsite_tree(h) != r->tracker) bad << "the tracker is not attached; ";
        if (std::string p = heap_problem(h); !p.empty()) bad << "heap: " << p << "; ";
        std::set<void *> committed;
        for (uint64_t i = 0; i < r->count; ++i) {
            const slot &s = r->slots[i];
            committed.insert(s.mem);
            if (first_difference(s.mem, s.size, s.seed) != s.size) bad << "committed block " << i << " changed; ";
        }
        // In use beyond the table: the heap's records, the root, the
        // tracker's record and area, the prepared blocks and the call's.
        // The tracker counts, per entry, the live blocks whose trailer
        // names it.
        std::set<const void *> untrailed{h->header->mspace, r, r->tracker, r->tracker->area};
        for (const heap::malloc_segment *s = static_cast<heap::mstate>(h->header->mspace)->seg.next; s != nullptr;
             s = s->next) {
            untrailed.insert(s);
        }
        struct walk {
            std::set<void *> *committed;
            std::set<const void *> *untrailed;
            std::vector<uint32_t> per_entry;
            uint64_t strays = 0;
        } w{&committed, &untrailed, std::vector<uint32_t>(r->tracker->entry_count, 0)};
        mspace_walk_with_callback(
            h->header->mspace,
            [](void *arg, void *mem, size_t size) {
                auto &w = *static_cast<walk *>(arg);
                if (w.committed->count(mem) == 0) ++w.strays;
                if (w.untrailed->count(mem) == 0) {
                    uint32_t trailer;
                    std::memcpy(&trailer, static_cast<char *>(mem) + size - 12, 4);
                    if (trailer < w.per_entry.size()) ++w.per_entry[trailer];
                }
                return 1;
            },
            &w);
        if (w.strays > 24) bad << w.strays << " blocks in use beyond the table; ";
        // With the tracker attached the counts follow the trailers exactly
        // (a call cut short has them rebuilt); without it the call changes
        // no count (a block it leaves allocated may carry a stale trailer).
        const bool tracked = std::get<1>(GetParam());
        for (uint32_t i = 0; i < r->tracker->entry_count; ++i) {
            const uint32_t want = tracked ? w.per_entry[i] : i < template_counts_.size() ? template_counts_[i] : 0;
            if (r->tracker->entries[i].allocs != want) {
                bad << "tracker entry " << i << " counts " << r->tracker->entries[i].allocs << " blocks, not " << want
                    << "; ";
            }
        }
        if (bad.str().empty()) {
            // It goes on serving.
            void *p = file_malloc(h, 5000);
            if (p == nullptr) bad << "no allocation after the repair; ";
            file_free(h, p);
            if (std::string q = heap_problem(h); !q.empty()) bad << "after more calls: " << q;
        }
        mavrek_uninit(h);
        return bad.str();
    }

    // Kills the call after every instruction of its heap part, and of the
    // rest at the stride, verifying the database after each.
    void kill_everywhere() {
        const call_case &c = std::get<0>(GetParam());
        make_template(c);
        // Every instruction of the heap's own part; elsewhere (the tracker's
        // hooks, the way in and out) every stride-th.  The checked builds, slower
        // by far, take every few instructions of the heap's part too.
#ifdef MAVREK_EXPENSIVE_CHECKS
        constexpr unsigned long default_heap_stride = 17, default_stride = 211;
#else
        constexpr unsigned long default_heap_stride = 1, default_stride = 13;
#endif
        const unsigned long heap_stride = env_u64("MAVREK_HEAP_STEP_STRIDE", default_heap_stride);
        const unsigned long stride = env_u64("MAVREK_STEP_STRIDE", default_stride);
        const unsigned long strides[] = {stride, heap_stride * heap_stride_factor(), heap_stride};
        warm_up(c);
        const std::vector<part> parts = scout(c);
        unsigned long kills = 0, failures = 0, repairs = 0, tracker_repairs = 0, heap_kills = 0;
        for (unsigned long steps = 1; steps <= parts.size(); ++steps) {
            const bool in_heap = parts[steps - 1] != elsewhere;
            if (steps % strides[parts[steps - 1]] != 0) continue;
            if (run_traced(c, steps)) break;
            ++kills;
            heap_kills += in_heap ? 1 : 0;
            this->trace_.clear();
            const std::string bad = verify();
            if (this->trace_.has(90)) ++repairs;
            if (this->trace_.find(34, MAVREK_UNIT_TRACKER) != nullptr) ++tracker_repairs;
            if (!bad.empty()) {
                ++failures;
                ADD_FAILURE() << c.name << " killed after " << steps << " instructions: " << bad;
                if (failures > 5) break;
            }
        }
        std::printf("%s: %zu instructions, %lu kills (%lu in the heap's own part), %lu repairs of the heap, %lu of the "
                    "tracker, %lu failures\n",
                    c.name, parts.size(), kills, heap_kills, repairs, tracker_repairs, failures);
    }
};

class ReliabilityEveryInstruction : public every_instruction<db_test> {
protected:
    std::string template_path() const override { return dir_.file("template"); }
    std::string database() const override { return db_path(); }
    void copy_template() override {
        std::filesystem::copy_file(template_path(), db_path(), std::filesystem::copy_options::overwrite_existing);
    }
    uint32_t region_word(uint64_t offset) override {
        if (fd_ < 0) fd_ = ::open(db_path().c_str(), O_RDONLY | O_CLOEXEC);
        uint32_t word = 0;
        if (::pread(fd_, &word, sizeof word, static_cast<off_t>(offset)) != sizeof word) ADD_FAILURE() << "unreadable";
        return word;
    }
    void close_files() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

TEST_P(ReliabilityEveryInstruction, KilledAfterAnyInstructionTheHeapIsRepairedAndNothingCommittedChanges) {
    kill_everywhere();
}

INSTANTIATE_TEST_SUITE_P(Calls, ReliabilityEveryInstruction, ::testing::Combine(::testing::ValuesIn(cases), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "WithTheTracker" : "");
                         });

// The same on a huge-page database with an overflow file, for one call that
// grows the overflow area and one whose trim shrinks it: the file and its
// mapping are resized in turn, and a kill between any two instructions
// leaves a database that opens and checks sound.
class ReliabilityEveryInstructionHugetlb : public every_instruction<hugetlb_test> {
protected:
    static constexpr uint64_t S = 2 << 20;  // DB_HUGETLB=2 with 2 MiB pages

    void SetUp() override {
        every_instruction::SetUp();
        with_overflow();
    }
    // Every instruction while the region grows or shrinks; the rest of
    // the heap's part is the regular harness's.
    unsigned long heap_stride_factor() const override { return 7; }
    // The call made once by this process, so that what the dynamic linker
    // does at a first call (binding a symbol, setting up a thread's
    // storage) is done before the children are forked: otherwise most
    // kills inside file_sbrk land in the dynamic linker.
    void warm_up(const call_case &c) override {
        copy_template();
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(database().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
        ASSERT_NE(h, nullptr);
        c.call(h, root_of(h));
        mavrek_uninit(h);
    }
    std::string template_path() const override { return huge_db("template"); }
    std::string database() const override { return huge_db("db"); }
    void copy_template() override {
        // Files on hugetlbfs are written through mappings only.
        const int in = ::open(huge_db("template").c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(huge_db("db").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        void *from = mmap(nullptr, S, PROT_READ, MAP_SHARED, in, 0);
        void *to = mmap(nullptr, S, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0);
        ASSERT_NE(from, MAP_FAILED);
        ASSERT_NE(to, MAP_FAILED);
        std::memcpy(to, from, S);
        munmap(from, S);
        munmap(to, S);
        ::close(in);
        ::close(out);
        std::filesystem::copy_file(overflow_file("template"), overflow_file("db"),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    uint32_t region_word(uint64_t offset) override {
        if (huge_fd_ < 0) huge_fd_ = ::open(huge_db("db").c_str(), O_RDONLY | O_CLOEXEC);
        if (overflow_fd_ < 0) overflow_fd_ = ::open(overflow_file("db").c_str(), O_RDONLY | O_CLOEXEC);
        uint32_t word = 0;
        const bool huge = offset < S;
        const auto at = static_cast<off_t>(huge ? offset : offset - S);
        const int fd = huge ? huge_fd_ : overflow_fd_;
        if (::pread(fd, &word, sizeof word, at) != sizeof word) ADD_FAILURE() << "unreadable";
        return word;
    }
    void close_files() override {
        for (int *fd : {&huge_fd_, &overflow_fd_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }
    int huge_fd_ = -1, overflow_fd_ = -1;
};

TEST_P(ReliabilityEveryInstructionHugetlb, KilledAfterAnyInstructionOfAGrowthOrATrimTheDatabaseOpensSound) {
    kill_everywhere();
}

std::vector<call_case> growth_and_trim_cases() {
    std::vector<call_case> out;
    for (const call_case &c : cases) {
        const std::string name = c.name;
        if (name == "MallocGrowingTheSegment" || name == "FreeIntoTheTopWithATrim") out.push_back(c);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Calls, ReliabilityEveryInstructionHugetlb,
                         ::testing::Combine(::testing::ValuesIn(growth_and_trim_cases()), ::testing::Values(false)),
                         [](const auto &info) { return std::string(std::get<0>(info.param).name); });

}  // namespace
}  // namespace mavrek::test
