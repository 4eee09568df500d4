// The key mutex's takeover after a holder was killed inside a phase of
// growth, trim or a segment switch, while another process stays attached.
// The holder (the worker) makes one heap call under the key mutex, traced
// (ptrace) and killed at chosen instructions of the phase; the
// process that stayed attached (the survivor) then locks the key mutex: the
// lock takes the dead holder's work over (it catches up with the region the
// worker grew or shrank, repairs the heap, and says so), after which the
// heap checks sound, every committed block holds its pattern, nothing but
// the call's own block is in use beyond them, and the heap goes on serving.
// One case has the survivor grow the region before the worker's call (a
// growth whose heap never took the memory, as a process killed right after
// its file_sbrk leaves), so that the worker catches up first and its growth
// starts a new segment past a gap.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "heap/heap.h"
#include "reliability_support.h"

namespace mavrek::test {
namespace {

using namespace rel;

constexpr uint64_t max_slots = 32;

struct slot {
    void *mem;
    uint64_t size;
    uint64_t seed;
};

// The application's root: the committed blocks, and a block the call works
// on (never committed).
struct root {
    uint64_t count;
    slot slots[max_slots];
    void *target;
};

root *root_of(mavrek_handle_s *h) { return static_cast<root *>(get_base_handle(h)); }

void commit(mavrek_handle_s *h, uint64_t size) {
    root *r = root_of(h);
    void *mem = file_malloc(h, size);
    if (mem == nullptr || r->count == max_slots) std::abort();
    const uint64_t seed = 500 + r->count;
    fill(mem, size, seed);
    r->slots[r->count++] = {mem, size, seed};
}

// Small blocks, and one large enough to make the database grow once: its
// top is then in a growth segment that ends where the region ends.
void grown_once(mavrek_handle_s *h, root *) {
    commit(h, 100);
    commit(h, 40);
    commit(h, 128 << 10);
}

struct phase_case {
    const char *name;
    uint32_t phase;  // the call mark's phase the kills land in
    void (*prepare)(mavrek_handle_s *h, root *r);
    bool survivor_grows;  // the region grows, outside the heap, after the worker opened
    void (*call)(mavrek_handle_s *h, root *r);
};
void PrintTo(const phase_case &c, std::ostream *os) { *os << c.name; }

const phase_case cases[] = {
    {"GrowthOfTheTopsSegment", heap::CALL_RESIZING_TOP, grown_once, false,
     [](mavrek_handle_s *h, root *) { file_malloc(h, 1 << 20); }},
    {"TrimOfTheTop", heap::CALL_RESIZING_TOP,
     [](mavrek_handle_s *h, root *r) {
         grown_once(h, r);
         r->target = file_malloc(h, 3 << 20);  // borders the top
     },
     false, [](mavrek_handle_s *h, root *r) { file_free(h, r->target); }},
    {"FirstGrowthStartingASegment", heap::CALL_NEW_SEGMENT,
     [](mavrek_handle_s *h, root *) {
         commit(h, 100);
         commit(h, 3000);
     },
     false, [](mavrek_handle_s *h, root *) { file_malloc(h, 256 << 10); }},
    {"SegmentSwitchAfterAnotherProcessGrew", heap::CALL_NEW_SEGMENT, grown_once, true,
     [](mavrek_handle_s *h, root *) { file_malloc(h, 1 << 20); }},
};

class ReliabilityTakeover : public db_test, public ::testing::WithParamInterface<phase_case> {
protected:
    std::string template_path() const { return dir_.file("template"); }

    void make_template(const phase_case &c) {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(template_path().c_str(), &created, nullptr,
                                          MAVREK_MAP_SHARED | MAVREK_INIT_KEY_MUTEX, 64 << 10);
        ASSERT_NE(h, nullptr);
        auto *r = static_cast<root *>(file_malloc(h, sizeof(root)));
        ASSERT_NE(r, nullptr);
        std::memset(r, 0, sizeof *r);
        set_base_handle(h, r);
        c.prepare(h, r);
        ASSERT_EQ(heap_problem(h), "");
        mavrek_msync(h);
        ASSERT_EQ(mavrek_uninit(h), 0);
    }

    // What the survivor finds once it holds the lock: "" when all is well.
    static std::string survivor_verdict(mavrek_handle_s *h, bool killed, const trace_capture &t) {
        std::ostringstream bad;
        if (killed) {
            if (!t.has(89)) {
                bad << "the lock did not take the dead holder's work over; ";
            } else if (t.text(89).find("inside a heap call; heap repaired") == std::string::npos) {
                bad << "the takeover did not repair: " << t.text(89) << "; ";
            }
        }
        if (heap::call_phase(h->header) != 0) bad << "the call mark's phase is still set; ";
        if (std::string p = region_problem(h); !p.empty()) bad << "region: " << p << "; ";
        if (std::string p = heap_problem(h); !p.empty()) return bad.str() + "heap: " + p;
        root *r = root_of(h);
        std::set<void *> known{r, h->header->mspace};
        for (uint64_t i = 0; i < r->count; ++i) {
            const slot &s = r->slots[i];
            known.insert(s.mem);
            if (first_difference(s.mem, s.size, s.seed) != s.size) bad << "committed block " << i << " changed; ";
        }
        for (const heap::malloc_segment *s = static_cast<heap::mstate>(h->header->mspace)->seg.next; s != nullptr;
             s = s->next) {
            known.insert(const_cast<heap::malloc_segment *>(s));
        }
        struct walk {
            std::set<void *> *known;
            uint64_t strays = 0;
        } w{&known};
        mspace_walk_with_callback(
            h->header->mspace,
            [](void *arg, void *mem, size_t) {
                auto &w = *static_cast<walk *>(arg);
                if (w.known->count(mem) == 0) ++w.strays;
                return 1;
            },
            &w);
        // The call's block, and the block it was given.
        if (w.strays > 2) bad << w.strays << " blocks in use beyond the committed ones; ";
        if (bad.str().empty()) {
            void *p = file_malloc(h, 5000);
            void *q = file_malloc(h, 2 << 20);
            if (p == nullptr || q == nullptr) bad << "no allocation after the takeover; ";
            file_free(h, p);
            file_free(h, q);
            if (std::string e = heap_problem(h); !e.empty()) bad << "after more calls: " << e;
        }
        return bad.str();
    }

    // Where the phase begins: the instruction after which the call mark
    // first shows it (counted from the call's first), and the mark's
    // address in the worker.
    struct phase_entry {
        long step = 0;
        uintptr_t mark = 0;
    };

    // One run on a fresh copy of the template: the survivor attaches (and,
    // for the case that says so, grows the region), the worker locks the
    // key mutex, catches up and makes the call.  With `kill_at` the worker
    // runs to the phase's entry (a watchpoint on the call mark) and is then
    // single-stepped to its kill_at-th instruction and killed; without it
    // `observe` sees every instruction and the call runs to its end.  The
    // survivor's verdict ("" when sound).
    std::string run(const phase_case &c, long kill_at, const phase_entry &entry,
                    const std::function<void()> &observe, bool &finished) {
        std::filesystem::copy_file(template_path(), db_path(), std::filesystem::copy_options::overwrite_existing);
        int w_ready[2], w_go[2], s_ready[2], s_go[2], s_out[2];
        if (pipe(w_ready) || pipe(w_go) || pipe(s_ready) || pipe(s_go) || pipe(s_out)) return "no pipes";
        const int all[] = {w_ready[0], w_ready[1], w_go[0], w_go[1], s_ready[0], s_ready[1],
                           s_go[0],    s_go[1],    s_out[0], s_out[1]};
        auto keep_only = [&](std::initializer_list<int> keep) {
            for (int fd : all) {
                if (std::find(keep.begin(), keep.end(), fd) == keep.end()) close(fd);
            }
        };
        std::fflush(nullptr);
        const pid_t worker = fork();
        if (worker == 0) {
            keep_only({w_ready[1], w_go[0]});
            mavrek_trace_set_sink([](void *, int, int, int, const char *) {}, nullptr);
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
            char x;
            if (h == nullptr || write(w_ready[1], "r", 1) != 1 || read(w_go[0], &x, 1) != 1) _exit(3);
            if (mavrek_lock_key_mutex(h) != 0) _exit(4);
            mavrek_remap(h);  // the survivor may have grown the region
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            raise(SIGSTOP);
            c.call(h, root_of(h));
            mavrek_unlock_key_mutex(h);
            _exit(0);
        }
        char x;
        if (read(w_ready[0], &x, 1) != 1) return "the worker did not open the database";
        const pid_t survivor = fork();
        if (survivor == 0) {
            keep_only({s_ready[1], s_go[0], s_out[1]});
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
            if (h == nullptr) _exit(3);
            if (c.survivor_grows) {
                mavrek_lock_key_mutex(h);
                if (file_sbrk(h, 64 << 10) == MAVREK_SBRK_FAILED) _exit(4);
                mavrek_unlock_key_mutex(h);
            }
            char how;
            if (write(s_ready[1], "r", 1) != 1 || read(s_go[0], &how, 1) != 1) _exit(5);
            std::string verdict;
            {
                trace_capture t;
                if (mavrek_lock_key_mutex(h) != 0) {
                    verdict = "the lock was refused";
                } else {
                    mavrek_remap(h);  // as every locker does (the takeover did it already)
                    verdict = survivor_verdict(h, how == 'k', t);
                    mavrek_unlock_key_mutex(h);
                }
            }
            mavrek_uninit(h);
            if (write(s_out[1], verdict.data(), verdict.size()) != static_cast<ssize_t>(verdict.size())) _exit(6);
            _exit(0);
        }
        keep_only({s_ready[0], w_go[1], s_go[1], s_out[0]});
        std::string verdict;
        if (read(s_ready[0], &x, 1) != 1 || write(w_go[1], "g", 1) != 1) verdict = "the survivor did not attach; ";
        close(s_ready[0]);
        close(w_go[1]);
        finished = step_worker(c, worker, kill_at, entry, observe);
        const char how = finished ? 'f' : 'k';
        if (write(s_go[1], &how, 1) != 1) verdict += "the survivor went away; ";
        close(s_go[1]);
        char buf[512];
        for (ssize_t n; (n = read(s_out[0], buf, sizeof buf)) > 0;) verdict.append(buf, static_cast<size_t>(n));
        close(s_out[0]);
        const child_end e = wait_child(survivor);
        if (!e.ok()) verdict += "the survivor ended with " + e.describe();
        return verdict;
    }

    // Runs the stopped worker to the call's first instruction (a breakpoint
    // there), then, to kill it, on to the phase's entry; from there one
    // instruction at a time.  True when the call finished.
    static bool step_worker(const phase_case &c, pid_t pid, long kill_at, const phase_entry &at_phase,
                            const std::function<void()> &observe) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFSTOPPED(status)) {
            ADD_FAILURE() << "the worker did not stop";
            return true;
        }
        const auto entry = reinterpret_cast<uintptr_t>(c.call);
        if (!run_to_entry(pid, entry, "worker")) return true;
        long i = 0;
        if (kill_at >= 0) {
            // A write watchpoint on the 4-byte call mark (DR0, enabled in DR7).
            const auto dr = [](std::size_t n) {
                return reinterpret_cast<void *>(offsetof(struct user, u_debugreg) + n * sizeof(long));
            };
            ptrace(PTRACE_POKEUSER, pid, dr(0), reinterpret_cast<void *>(at_phase.mark));
            ptrace(PTRACE_POKEUSER, pid, dr(7), reinterpret_cast<void *>(1L | (1L << 16) | (3L << 18)));
            for (;;) {
                ptrace(PTRACE_CONT, pid, nullptr, nullptr);
                waitpid(pid, &status, 0);
                if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) {
                    ADD_FAILURE() << "the worker ended before the phase";
                    return true;
                }
                const long mark = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void *>(at_phase.mark), nullptr);
                if ((static_cast<uint32_t>(mark) & heap::CALL_PHASE_MASK) == c.phase) break;
            }
            ptrace(PTRACE_POKEUSER, pid, dr(7), nullptr);
            i = at_phase.step;
        }
        for (; kill_at < 0 || i < kill_at; ++i) {
            ptrace(PTRACE_SINGLESTEP, pid, nullptr, nullptr);
            waitpid(pid, &status, 0);
            if (WIFEXITED(status)) {
                EXPECT_EQ(WEXITSTATUS(status), 0);
                return true;
            }
            if (!WIFSTOPPED(status)) {
                ADD_FAILURE() << "the worker ended unexpectedly after " << i << " instructions";
                return true;
            }
            if (observe != nullptr) observe();
        }
        const long mark = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void *>(at_phase.mark), nullptr);
        EXPECT_EQ(static_cast<uint32_t>(mark) & heap::CALL_PHASE_MASK, c.phase) << "killed outside the phase";
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
};

TEST_P(ReliabilityTakeover, HolderKilledInsideThePhaseIsTakenOverByTheNextLocker) {
    const phase_case &c = GetParam();
    make_template(c);
    // Which instructions run in the phase, from the call mark in the file.
    std::vector<long> in_phase;
    long steps = 0;
    {
        int fd = -1;
        const char *file = nullptr;
        long &step = steps;
        bool finished = false;
        const std::string verdict = run(
            c, -1, {},
            [&] {
                ++step;
                if (fd < 0) {
                    fd = ::open(db_path().c_str(), O_RDONLY | O_CLOEXEC);
                    file = static_cast<const char *>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
                }
                uint32_t mark;
                std::memcpy(&mark, file + offsetof(mavrek_header_s, pad1), sizeof mark);
                if ((mark & heap::CALL_PHASE_MASK) == c.phase) in_phase.push_back(step);
            },
            finished);
        if (fd >= 0) {
            munmap(const_cast<char *>(file), 4096);
            ::close(fd);
        }
        ASSERT_TRUE(finished);
        ASSERT_EQ(verdict, "") << "the call run to its end";
        ASSERT_FALSE(in_phase.empty()) << "the call never entered the phase";
        ASSERT_EQ(in_phase.back() - in_phase.front() + 1, static_cast<long>(in_phase.size()))
            << "the call entered the phase more than once";
    }
    const phase_entry entry{in_phase.front(),
                            reinterpret_cast<uintptr_t>(mavrek_base_ptr_get(template_path().c_str())) +
                                offsetof(mavrek_header_s, pad1)};
    // Every instruction of a short phase, some 32 of a long one (its first
    // and last among them).
    std::vector<long> kills;
    const std::size_t n = in_phase.size(), want = std::min<std::size_t>(n, 32);
    for (std::size_t i = 0; i < want; ++i) kills.push_back(in_phase[want == 1 ? 0 : i * (n - 1) / (want - 1)]);
    unsigned failures = 0;
    for (const long at : kills) {
        bool finished = false;
        const std::string verdict = run(c, at, entry, nullptr, finished);
        EXPECT_FALSE(finished) << "killed after " << at << " instructions";
        if (!verdict.empty()) {
            ++failures;
            ADD_FAILURE() << c.name << ": killed after " << at << " instructions: " << verdict;
            if (failures > 3) break;
        }
    }
    std::printf("%s: %ld instructions, %zu in the phase, %zu kills, %u failures\n", c.name, steps, n, kills.size(),
                failures);
}

INSTANTIATE_TEST_SUITE_P(Phases, ReliabilityTakeover, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mavrek::test
