#include "platform/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/sys.h"

namespace mavrek::platform::proc {
namespace {

// The whole of a /proc file (they are made as they are read, so their
// length is known only at their end), taken in one read: a table such as
// /proc/locks is written afresh at each read, and one that changes between
// two reads comes out with lines twice or missing.  A file that does not
// fit the buffer is read again with one large enough.
bool read_all(const char *path, std::string &out) {
    for (std::size_t room = 16384;; room *= 4) {
        out.assign(room, '\0');
        const int fd = sys::open_proc(path);
        if (fd < 0) return false;
        std::size_t got = 0;
        int reads = 0;
        for (;;) {
            const ssize_t n = sys::read_proc(fd, out.data() + got, room - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int err = errno;
                sys::close(fd);
                errno = err;
                return false;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
            ++reads;
            if (got == room) break;
        }
        sys::close(fd);
        out.resize(got);
        if (reads <= 1 && got < room) return true;
        if (room >= (std::size_t{64} << 20)) return true;  // as read: no table is that large
    }
}

// The next line of `text` (without its newline), or false at the end.
bool next_line(std::string_view &text, std::string_view &line) {
    if (text.empty()) return false;
    const std::size_t nl = text.find('\n');
    line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    return true;
}

// The next word of `s` (words are separated by blanks); empty at the end.
std::string_view next_word(std::string_view &s) {
    std::size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
    std::size_t e = b;
    while (e < s.size() && s[e] != ' ' && s[e] != '\t') ++e;
    const std::string_view w = s.substr(b, e - b);
    s = s.substr(e);
    return w;
}

// `s` whole as a number in `base` (10 or 16).
bool to_number(std::string_view s, unsigned base, uint64_t &v) {
    if (s.empty() || s.size() > 20) return false;
    v = 0;
    for (const char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else return false;
        v = v * base + d;
    }
    return true;
}

// "MAJOR:MINOR" (hexadecimal) as /proc writes a device, against st_dev.
bool same_device(std::string_view major, std::string_view minor, uint64_t dev) {
    uint64_t ma = 0, mi = 0;
    return to_number(major, 16, ma) && to_number(minor, 16, mi) &&
           makedev(static_cast<unsigned>(ma), static_cast<unsigned>(mi)) == dev;
}

bool vanished(int pid) { return sys::kill(pid, 0) != 0 && errno == ESRCH; }

enum class thread_state { running, ending, unreadable };

// From a thread's stat line: its state (the word after the command, which
// is in parentheses and may hold anything) and its flags (the seventh word
// after the state).
thread_state state_of_thread(std::string_view stat) {
    constexpr uint64_t pf_exiting = 0x4;
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return thread_state::unreadable;
    std::string_view rest = stat.substr(close + 1);
    const std::string_view state = next_word(rest);
    for (int i = 0; i < 5; ++i) next_word(rest);
    uint64_t flags = 0;
    if (state.size() != 1 || !to_number(next_word(rest), 10, flags)) return thread_state::unreadable;
    if (state[0] == 'Z' || state[0] == 'X' || state[0] == 'x' || (flags & pf_exiting) != 0) {
        return thread_state::ending;
    }
    return thread_state::running;
}

}  // namespace

bool flock_holders(file_id file, std::vector<int> &out, bool exclusive_only) {
    out.clear();
    std::string text;
    if (!read_all("/proc/locks", text)) return false;
    std::string_view rest = text, line;
    // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF"; a waiter's line
    // has "->" after the number.
    while (next_line(rest, line)) {
        next_word(line);
        if (next_word(line) != "FLOCK") continue;
        next_word(line);
        const std::string_view kind = next_word(line);
        const std::string_view pid = next_word(line);
        if (exclusive_only && kind != "WRITE") continue;
        const std::string_view where = next_word(line);
        const std::size_t c1 = where.find(':');
        const std::size_t c2 = c1 == std::string_view::npos ? c1 : where.find(':', c1 + 1);
        uint64_t ino = 0, id = 0;
        if (c2 == std::string_view::npos || !to_number(where.substr(c2 + 1), 10, ino) || ino != file.ino ||
            !same_device(where.substr(0, c1), where.substr(c1 + 1, c2 - c1 - 1), file.dev)) {
            continue;
        }
        // An id this namespace cannot see is written as 0 (or negative).
        out.push_back(to_number(pid, 10, id) && id <= 0x7FFFFFFF ? static_cast<int>(id) : 0);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return true;
}

bool process_name(int pid, char *out, std::size_t len) {
    if (pid <= 0 || len == 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
    std::string text;
    if (!read_all(path, text)) return false;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    if (text.empty()) return false;
    std::snprintf(out, len, "%s", text.c_str());
    return true;
}

life process_life(int pid) {
    if (pid <= 0) return life::unknown;
    if (vanished(pid)) return life::gone;
    char path[320];
    std::snprintf(path, sizeof path, "/proc/%d/task", pid);
    const int dir = sys::open_proc(path, O_DIRECTORY);
    if (dir < 0) return vanished(pid) ? life::gone : life::unknown;
    bool seen = false, unreadable = false, running = false;
    alignas(dirent64) char buf[4096];
    std::string stat;
    while (!running) {
        const ssize_t n = sys::read_proc_dir(dir, buf, sizeof buf);
        if (n < 0) {
            unreadable = true;
            break;
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n && !running;) {
            const auto *d = reinterpret_cast<const dirent64 *>(buf + at);
            at += d->d_reclen;
            if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
            std::snprintf(path, sizeof path, "/proc/%d/task/%.20s/stat", pid, d->d_name);
            if (!read_all(path, stat)) {
                // A thread that ended meanwhile is no longer listed.
                if (errno != ENOENT && errno != ESRCH) unreadable = true;
                continue;
            }
            seen = true;
            switch (state_of_thread(stat)) {
            case thread_state::running: running = true; break;
            case thread_state::unreadable: unreadable = true; break;
            case thread_state::ending: break;
            }
        }
    }
    sys::close(dir);
    if (running) return life::alive;
    if (unreadable) return life::unknown;
    if (!seen && vanished(pid)) return life::gone;
    return life::ending;
}

answer maps_file(int tid, file_id file) {
    if (tid <= 0) return answer::unknown;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/maps", tid);
    std::string text;
    if (!read_all(path, text)) return vanished(tid) ? answer::no : answer::unknown;
    std::string_view rest = text, line;
    // "7f0000000000-7f0000100000 rw-s 00000000 fe:00 1234   /path"
    while (next_line(rest, line)) {
        next_word(line);
        next_word(line);
        next_word(line);
        const std::string_view dev = next_word(line);
        uint64_t ino = 0;
        const std::size_t colon = dev.find(':');
        if (colon != std::string_view::npos && to_number(next_word(line), 10, ino) && ino == file.ino &&
            same_device(dev.substr(0, colon), dev.substr(colon + 1), file.dev)) {
            return answer::yes;
        }
    }
    return answer::no;
}

namespace {

// The start time of process `pid` (the 22nd field of its stat line), or 0.
uint64_t start_time(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    std::string stat;
    if (!read_all(path, stat)) return 0;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::string_view rest = std::string_view(stat).substr(close + 1);
    for (int i = 0; i < 19; ++i) next_word(rest);
    uint64_t t = 0;
    return to_number(next_word(rest), 10, t) ? t : 0;
}

// The writable mappings of `file` in a maps text.
void writable_mappings(std::string_view text, file_id file, std::vector<mapping> &out) {
    std::string_view line;
    while (next_line(text, line)) {
        const std::string_view range = next_word(line);
        const std::string_view perms = next_word(line);
        const std::string_view offset = next_word(line);
        const std::string_view dev = next_word(line);
        uint64_t ino = 0, start = 0, end = 0, off = 0;
        const std::size_t colon = dev.find(':'), dash = range.find('-');
        if (perms.size() != 4 || perms[1] != 'w' || colon == std::string_view::npos ||
            dash == std::string_view::npos || !to_number(next_word(line), 10, ino) || ino != file.ino ||
            !same_device(dev.substr(0, colon), dev.substr(colon + 1), file.dev) ||
            !to_number(range.substr(0, dash), 16, start) || !to_number(range.substr(dash + 1), 16, end) ||
            !to_number(offset, 16, off)) {
            continue;
        }
        out.push_back({start, end, off, perms[3] == 's'});
    }
}

}  // namespace

bool writable_mappers(file_id file, std::vector<mapper> &out, std::vector<int> &hidden) {
    out.clear();
    hidden.clear();
    struct listing {
        file_id file;
        std::vector<mapper> &out;
        std::vector<int> &hidden;
    } l{file, out, hidden};
    const auto visit = [](void *arg, int pid, const char *text, std::size_t len, int err) {
        auto &l = *static_cast<listing *>(arg);
        if (text == nullptr) {
            if (err != ENOENT && err != ESRCH) l.hidden.push_back(pid);
            return;
        }
        mapper m{pid, 0, {}};
        writable_mappings(std::string_view(text, len), l.file, m.maps);
        if (m.maps.empty()) return;
        m.started = start_time(pid);
        l.out.push_back(std::move(m));
    };
    return sys::each_process_maps(visit, &l);
}

}  // namespace mavrek::platform::proc
