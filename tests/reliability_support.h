// What the reliability tests share: patterned blocks that prove their
// contents survived, children whose end (exit code or signal) is examined,
// a trace sink that survives an abort, and the state a failed operation
// must leave as it found it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "heap/heap.h"
#include "mavrek.h"
#include "platform/sys.h"
#include "platform/tagged_alloc.h"
#include "random_pattern.h"
#include "support.h"

namespace mavrek::test::rel {

inline uint64_t env_u64(const char *name, uint64_t fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

// ---- patterned blocks ----------------------------------------------------------

// Patterns (fill, first_difference) and the generator (rng) are in
// random_pattern.h.
struct block {
    void *mem;
    uint64_t size;
    uint64_t seed;
};

// Blocks of a caller, each with its pattern.
struct block_set {
    std::vector<block> blocks;

    void *add(mavrek_handle_s *h, uint64_t size, uint64_t seed) {
        void *mem = file_malloc(h, size);
        if (mem != nullptr) {
            fill(mem, size, seed);
            blocks.push_back({mem, size, seed});
        }
        return mem;
    }
    // "" when every block holds its pattern, else which one does not.
    std::string damage() const {
        for (const block &b : blocks) {
            const uint64_t d = first_difference(b.mem, b.size, b.seed);
            if (d != b.size) {
                std::ostringstream o;
                o << "block " << b.mem << " of " << b.size << " bytes (seed " << b.seed << ") differs at byte "
                  << d;
                return o.str();
            }
        }
        return "";
    }
};

// ---- heap and region state --------------------------------------------------

inline std::string heap_problem(const mavrek_handle_s *h) {
    const heap::heap_violation v = heap::check_heap(h);
    if (v.ok()) return "";
    std::ostringstream o;
    o << v.what << " at region offset "
      << (static_cast<const char *>(v.address) - static_cast<const char *>(h->header->base));
    return o.str();
}

// Copies a file leaving every page of zeros a hole, as sparse copies do.
inline bool sparse_copy(const std::string &from, const std::string &to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    static char page[4096];
    static const char zero[4096] = {};
    off_t at = 0;
    for (ssize_t n; ok && (n = ::read(in, page, sizeof page)) > 0; at += n) {
        if (n == sizeof page && std::memcmp(page, zero, sizeof page) == 0) continue;
        ok = ::pwrite(out, page, static_cast<size_t>(n), at) == n;
    }
    ok = ok && ::ftruncate(out, at) == 0;
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return ok;
}

inline uint64_t file_size_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The region's bookkeeping agrees with itself: this process has mapped what
// the header says, and a shared file-backed region's file holds every
// mapped page (a shorter file would turn a touch of the last pages into
// SIGBUS).
inline std::string region_problem(const mavrek_handle_s *h) {
    const mavrek_header_s *hdr = h->header;
    const file_process_state_s *st = h->state;
    const auto len = static_cast<uint64_t>(static_cast<char *>(hdr->end) - static_cast<char *>(hdr->base));
    if (st->heap_len + 4096 != len) return "heap_len does not match the header's end";
    if (!mapped(hdr->base, len)) return "part of the region is not mapped";
    // A private open and a snapshot grow into anonymous memory past the file.
    if (st->fd >= 0 && st->hugetlb == 0 && st->snapshot_on == 0 && (st->map_flags & MAVREK_MAP_SHARED) != 0) {
        const uint64_t pages = (len + 4095) & ~uint64_t{4095};
        if (file_size_of(st->fd) < pages) return "the file is shorter than the mapping";
    }
    // A huge-page region's overflow area follows the huge-page part, and
    // its file holds every page of it.
    if (st->hugetlb != 0 && st->overflow_fd >= 0) {
        if (st->hugetlb_size + st->overflow_len != len) return "the overflow area does not end at the header's end";
        if ((st->map_flags & MAVREK_MAP_SHARED) != 0 && file_size_of(st->overflow_fd) < st->overflow_len) {
            return "the overflow file is shorter than the overflow area";
        }
    }
    return "";
}

// FNV-1a over the region as this process maps it.
inline uint64_t region_digest(const mavrek_handle_s *h) {
    const auto *p = static_cast<const unsigned char *>(h->header->base);
    const uint64_t len = h->state->heap_len + 4096;
    uint64_t x = 0xcbf29ce484222325ull;
    for (uint64_t i = 0; i < len; ++i) x = (x ^ p[i]) * 0x100000001b3ull;
    return x;
}

// What an operation may take and must give back when it fails.
struct held {
    int fds = open_fd_count();
    std::size_t tagged = platform::tagged_live_count();
    bool operator==(const held &o) const { return fds == o.fds && tagged == o.tagged; }
};

// ---- children ------------------------------------------------------------------

struct child_end {
    bool exited = false;
    int code = -1;    // exit status when exited
    int signal = 0;   // terminating signal otherwise

    bool ok() const { return exited && code == 0; }
    std::string describe() const {
        return exited ? "exit " + std::to_string(code) : std::string("signal ") + strsignal(signal);
    }
};

// Runs the traced child `pid`, stopped, on to the first instruction at
// `entry` (a breakpoint put there and taken away again) and leaves it
// stopped there.  False, with a failure named after `who` and the child
// killed and reaped, when it never got there.
inline bool run_to_entry(pid_t pid, uintptr_t entry, const char *who) {
    int status = 0;
    const long word = ptrace(PTRACE_PEEKTEXT, pid, reinterpret_cast<void *>(entry), nullptr);
    ptrace(PTRACE_POKETEXT, pid, reinterpret_cast<void *>(entry), reinterpret_cast<void *>((word & ~0xFFL) | 0xCC));
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    waitpid(pid, &status, 0);
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) {
        ADD_FAILURE() << "the " << who << " did not reach the call";
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
    ptrace(PTRACE_POKETEXT, pid, reinterpret_cast<void *>(entry), reinterpret_cast<void *>(word));
    user_regs_struct regs{};
    ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
    regs.rip = entry;
    ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
    return true;
}

inline child_end wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child_end e;
    if (WIFEXITED(status)) {
        e.exited = true;
        e.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        e.signal = WTERMSIG(status);
    }
    return e;
}

// Failures recorded so far by the running test (a child inherits its
// parent's, so it compares counts instead of asking HasFailure()).
inline int failures_so_far() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return 0;
    const ::testing::TestResult *r = info->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); ++i) n += r->GetTestPartResult(i).failed() ? 1 : 0;
    return n;
}

// Runs `body` in a forked child, which exits with body's result (gtest
// failures in the child turn a 0 into 1).
inline child_end in_child(const std::function<int()> &body) {
    std::fflush(nullptr);
    const int before = failures_so_far();
    const pid_t pid = fork();
    if (pid == 0) {
        int rc = body();
        if (rc == 0 && failures_so_far() != before) rc = 1;
        std::fflush(nullptr);
        _exit(rc);
    }
    return wait_child(pid);
}

// ---- an environment a test cannot always arrange -------------------------------

// Tests that need root's mounts or another user skip where they cannot have
// them (a user without root, a chroot, a container without the right to
// mount), saying why; MAVREK_REQUIRE_ROOT_MOUNTS=1 (as CI sets it) makes
// that a failure instead.
inline bool root_mounts_required() { return env_u64("MAVREK_REQUIRE_ROOT_MOUNTS", 0) == 1; }

// Gives this process a mount namespace of its own whose mounts propagate
// nowhere, so that what it mounts next reaches no other process and goes
// away with it.  "" when done, else why not, for a skip message.
inline std::string own_mount_namespace() {
    if (geteuid() != 0) return "not root";
    auto failed = [](const char *what) {
        const int err = errno;
        std::string why = std::string(what) + ": " + std::strerror(err);
        if (err == EPERM) why += " (no right to mount here: a container without CAP_SYS_ADMIN?)";
        if (err == EINVAL) why += " (/ is not a mount point: a chroot?)";
        return why;
    };
    if (unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("making the mounts under / private");
    return {};
}

// Runs `arrange` and then `body` in a child.  An arrangement that fails
// returns why (the child then ends with skipped_code), and the parent gets
// that text in `why`.
constexpr int skipped_code = 77;
inline child_end in_arranged_child(const std::function<std::string()> &arrange, const std::function<int()> &body,
                                   std::string &why) {
    int p[2];
    if (pipe(p) != 0) {
        why = "no pipe";
        return {};
    }
    const child_end e = in_child([&] {
        close(p[0]);
        const std::string reason = arrange();
        if (!reason.empty()) {
            (void)!write(p[1], reason.data(), reason.size());
            return skipped_code;
        }
        close(p[1]);
        return body();
    });
    close(p[1]);
    why.clear();
    char buf[256];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) why.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    return e;
}

// ---- a trace log that outlives its process --------------------------------------

// Every message goes to a file as it is emitted, one line each:
// "unit index level text".  A child that aborts leaves its last words there.
class trace_file {
public:
    explicit trace_file(std::string path) : path_(std::move(path)) {}
    // In the process whose messages are wanted.
    void install() {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        mavrek_trace_set_sink(&sink, this);
    }
    struct line {
        int unit, index, level;
        std::string text;
    };
    std::vector<line> read() const {
        std::vector<line> out;
        FILE *f = std::fopen(path_.c_str(), "r");
        if (f == nullptr) return out;
        char buf[8192];
        while (std::fgets(buf, sizeof buf, f) != nullptr) {
            line l{};
            int n = 0;
            if (std::sscanf(buf, "%d %d %d %n", &l.unit, &l.index, &l.level, &n) == 3) {
                l.text = buf + n;
                if (!l.text.empty() && l.text.back() == '\n') l.text.pop_back();
                out.push_back(l);
            }
        }
        std::fclose(f);
        return out;
    }

private:
    static void sink(void *arg, int unit, int index, int level, const char *text) {
        auto *self = static_cast<trace_file *>(arg);
        char buf[8192];
        const int n = std::snprintf(buf, sizeof buf, "%d %d %d %s\n", unit, index, level, text);
        if (n > 0 && self->fd_ >= 0) {
            ssize_t w = ::write(self->fd_, buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
            (void)w;
        }
    }
    std::string path_;
    int fd_ = -1;
};

}  // namespace mavrek::test::rel
