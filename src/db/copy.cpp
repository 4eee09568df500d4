// mavrek_copy: a copy of a live database as one moment of it had it, synced
// and checked before the call says so.
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "heap/heap.h"
#include "platform/proc.h"
#include "platform/sys.h"
#include "platform/trace.h"
#include "platform/write_track.h"
#include "region/lock.h"
#include "region/region.h"

namespace mavrek::db {
namespace {

namespace sys = platform::sys;

const char *refusal(const mavrek_handle_s *h, const char *path, unsigned flags) {
    if (h == nullptr || h->header == nullptr || h->state == nullptr) return "no open handle";
    if (path == nullptr || *path == '\0') return "no path";
    if ((flags & ~MAVREK_COPY_COMPACT) != 0) return "unknown flags";
    const file_process_state_s *st = h->state;
    if (st->fd < 0 || (st->map_flags & region::map_anonymous) != 0) return "an anonymous region has no file to copy";
    if (st->hugetlb != 0) return "a huge-page database is copied only while no program has it open";
    if (region::private_mapping(st)) return "a private mapping: the file is not what this open sees";
    if (st->snapshot_on != 0) return "a snapshot is on";
    return nullptr;
}

// Where a copy failed: the step and its errno.
struct failure {
    const char *step = nullptr;
    int err = 0;
    bool failed() const { return step != nullptr; }
};

failure fail(const char *step) { return {step, errno != 0 ? errno : EIO}; }

// The moment of the copy: no heap call runs in any process while it is
// held.  The key mutex where it is set up (the caller's hold counts), else
// the file's lock made exclusive, so that no other open exists; and the
// handle's lock for this process's own threads, taken last, as every
// thread that holds the key mutex takes it inside.
class moment {
public:
    moment(mavrek_handle_s *h, const char *path) : h_(h), path_(path) {}
    moment(const moment &) = delete;
    moment &operator=(const moment &) = delete;
    ~moment() { release(); }

    int take() {
        if (region::key_mutex_set_up(h_)) {
            key_mutex_ = true;
            if (!region::key_mutex_mine(h_)) {
                if (const int rc = mavrek_lock_key_mutex(h_); rc != 0) return rc;
                took_key_ = true;
            }
        } else {
            const int fd = h_->state->fd;
            if (sys::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                const int err = errno;
                // A refused conversion gave up the shared lock: taken again.
                if (sys::flock(fd, LOCK_SH) != 0) log(msg::main::lock_kept_exclusive, "mavrek_copy", region::error_text());
                if (err == EWOULDBLOCK) {
                    log(msg::main::copy_busy);
                    return EBUSY;
                }
                log(msg::main::copy_failed, path_, "flock", static_cast<const char *>(std::strerror(err)));
                return err;
            }
            exclusive_ = true;
        }
        lock_ = std::make_unique<region::serialised>(h_);
        since_ = std::chrono::steady_clock::now();
        mavrek_remap(h_);  // growth or trims of other processes
        return 0;
    }

    void release() {
        if (!lock_) return;
        held_ = std::chrono::steady_clock::now() - since_;
        lock_.reset();
        if (took_key_) mavrek_unlock_key_mutex(h_);
        took_key_ = false;
        if (exclusive_ && sys::flock(h_->state->fd, LOCK_SH) != 0 && sys::flock(h_->state->fd, LOCK_SH) != 0) {
            log(msg::main::lock_kept_exclusive, "mavrek_copy", region::error_text());
        }
        exclusive_ = false;
    }

    bool by_key_mutex() const { return key_mutex_; }
    uint64_t held_ns() const { return static_cast<uint64_t>(std::chrono::nanoseconds(held_).count()); }

private:
    mavrek_handle_s *h_;
    const char *path_;
    bool key_mutex_ = false, took_key_ = false, exclusive_ = false;
    std::unique_ptr<region::serialised> lock_;
    std::chrono::steady_clock::time_point since_{};
    std::chrono::steady_clock::duration held_{};
};

// [from, to) of `in` into `out` at the same offsets: in the kernel where it
// can, through a buffer where it cannot (another file system, a kernel
// without the call).
failure copy_range(int in, int out, off_t from, off_t to, bool &in_kernel) {
    while (from < to && in_kernel) {
        off_t src = from, dst = from;
        const ssize_t n = sys::copy_file_range(in, &src, out, &dst, static_cast<std::size_t>(to - from));
        if (n > 0) {
            from += n;
            continue;
        }
        if (n == 0) return {"copy_file_range", EIO};  // the file ended before its region did
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS) return fail("copy_file_range");
        in_kernel = false;
    }
    std::vector<char> buf;
    if (from < to) buf.resize(std::min<off_t>(to - from, 1 << 20));
    while (from < to) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(to - from, static_cast<off_t>(buf.size())));
        const ssize_t n = sys::pread(in, buf.data(), want, from);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 ? failure{"pread", EIO} : fail("pread");
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = sys::pwrite(out, buf.data() + done, static_cast<std::size_t>(n - done), from + done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return w == 0 ? failure{"pwrite", EIO} : fail("pwrite");
            done += w;
        }
        from += n;
    }
    return {};
}

// [from, to) of `out` made a hole (zeros where the file system cannot
// punch one).
failure punch(int out, off_t from, off_t to) {
    if (from >= to) return {};
    if (sys::fallocate(out, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) == 0) return {};
    if (errno != EOPNOTSUPP) return fail("fallocate");
    alignas(4096) static const char zeros[64 * 1024] = {};
    while (from < to) {
        const auto n = static_cast<std::size_t>(std::min<off_t>(to - from, sizeof zeros));
        const ssize_t w = sys::pwrite(out, zeros, n, from);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w == 0 ? failure{"pwrite", EIO} : fail("pwrite");
        from += w;
    }
    return {};
}

// [from, to) of `in` made so in `out`: its data copied, its holes holes
// (punched, unless `out` has nothing but holes there yet).
failure mirror_range(int in, int out, off_t from, off_t to, bool &in_kernel, bool out_empty = false) {
    for (off_t at = from; at < to;) {
        off_t data = sys::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno != ENXIO) return fail("lseek");
        if (data < 0 || data > to) data = to;
        if (!out_empty) {
            if (failure f = punch(out, at, data); f.failed()) return f;
        }
        if (data >= to) break;
        off_t hole = sys::lseek(in, data, SEEK_HOLE);
        if (hole < 0) return fail("lseek");
        hole = std::min(hole, to);
        if (failure f = copy_range(in, out, data, hole, in_kernel); f.failed()) return f;
        at = hole;
    }
    return {};
}

// Every hole of `in` below `len` a hole of `out` too (a page the source
// gave back since it was copied).
failure mirror_holes(int in, int out, off_t len) {
    for (off_t at = 0; at < len;) {
        off_t hole = sys::lseek(in, at, SEEK_HOLE);
        if (hole < 0) return fail("lseek");
        if (hole >= len) break;
        off_t data = sys::lseek(in, hole, SEEK_DATA);
        if (data < 0 && errno != ENXIO) return fail("lseek");
        if (data < 0 || data > len) data = len;
        const off_t in_out = sys::lseek(out, hole, SEEK_DATA);
        if (in_out < 0 && errno != ENXIO) return fail("lseek");
        if (in_out >= 0 && in_out < data) {
            if (failure f = punch(out, hole, data); f.failed()) return f;
        }
        at = data;
    }
    return {};
}

// The region's bytes of `in` into the empty file `out`: a clone where the
// file system has one, else every data range of the file, its holes left
// holes.
failure copy_file(int in, int out, off_t len, bool &cloned) {
    if (sys::ioctl(out, FICLONE, reinterpret_cast<void *>(static_cast<intptr_t>(in))) == 0) {
        cloned = true;
        return {};
    }
    if (sys::ftruncate(out, len) != 0) return fail("ftruncate");
    bool in_kernel = true;
    // The header page goes last: a copy cut short by a crash has a header
    // of zeros, which every open refuses.
    const off_t header = std::min<off_t>(region::header_page, len);
    if (failure f = mirror_range(in, out, header, len, in_kernel, true); f.failed()) return f;
    return copy_range(in, out, 0, header, in_kernel);
}

// The copy's key mutex set up anew: the source's lock word names the
// copier, who holds it in the source, never in the copy.
failure fresh_key_mutex(int out) {
    mavrek_header_s fresh{};
    region::set_up_new_key_mutex(&fresh);
    const ssize_t n = sys::pwrite(out, &fresh.key_mutex, sizeof fresh.key_mutex, offsetof(mavrek_header_s, key_mutex));
    if (n != static_cast<ssize_t>(sizeof fresh.key_mutex)) return n < 0 ? fail("pwrite") : failure{"pwrite", EIO};
    return {};
}

// What the child that checks the copy says by its exit status.
enum check_end : int { copy_sound = 0, copy_not_opened = 2, copy_damaged = 3, copy_untrimmed = 4 };

// In a child: the source's mapping goes, the copy is opened at its base
// (privately, so the check writes nothing, or shared to compact it) and
// checked.  Never returns.
[[noreturn]] void check_in_child(mavrek_handle_s *h, const char *path, bool compact) {
    void *base = h->header->base;
    sys::munmap(h->header, h->state->heap_len + region::header_page);
    region::forget_open(h);
    int created = 0;
    mavrek_handle_s *c = mavrek_init2(path, &created, base, compact ? MAVREK_MAP_SHARED : MAVREK_MAP_PRIVATE, 0);
    if (c == nullptr || created != 0) ::_exit(copy_not_opened);
    if (compact) mspace_trim(c, c->header->mspace, 0);
    if (mavrek_check(c, MAVREK_CHECK_HEAP, nullptr, nullptr) != 0) ::_exit(copy_damaged);
    if (compact) {
        mavrek_msync(c);
        struct stat st {};
        const auto len = static_cast<off_t>(static_cast<char *>(c->header->end) - static_cast<char *>(base));
        if (sys::fstat(c->state->fd, &st) != 0 || st.st_size != len) ::_exit(copy_untrimmed);
    }
    ::_exit(copy_sound);
}

// "" when the copy checks sound, else what is wrong with it; `f` when the
// check could not be run.
std::string check_copy(mavrek_handle_s *h, const char *path, bool compact, failure &f) {
    const int pid = sys::fork();
    if (pid < 0) {
        f = fail("fork");
        return {};
    }
    if (pid == 0) check_in_child(h, path, compact);
    int status = 0;
    if (sys::waitpid(pid, &status) != pid) {
        f = fail("waitpid");
        return {};
    }
    if (WIFEXITED(status)) {
        switch (WEXITSTATUS(status)) {
        case copy_sound: return {};
        case copy_not_opened: return "it does not open";
        case copy_damaged: return "the checker finds damage";
        case copy_untrimmed: return "its file does not end with its region";
        default: break;
        }
    }
    return "its check ended abnormally";
}

// A copy made while the processes that write the file go on, where the
// file system cannot clone it.  The processes that map the file writable
// are found and every page of their mappings protected; the file is
// copied whole, then again and again only the pages they wrote meanwhile
// (platform/write_track.h); the moment is taken only for the last few of
// those, the region's new tail, the holes punched meanwhile and the header
// page.  The file's opens and closes are watched: a process that opens the
// file (or is forked by one that has it) may write without having been
// found, and one that closes it or ends takes the record of its last
// writes along, so either makes the copy start again.  What cannot be
// accounted for at all (a process whose mapping is not watched, one that
// maps the file privately, or one that cannot be looked into) makes it give
// up: then the copy is made whole at the moment.
class tracked_copy {
public:
    tracked_copy(mavrek_handle_s *h, int in, int out, const char *path) : h_(h), in_(in), out_(out), path_(path) {}
    tracked_copy(const tracked_copy &) = delete;
    tracked_copy &operator=(const tracked_copy &) = delete;
    ~tracked_copy() {
        for (holder &x : holders_) close_map(x);
        if (events_ >= 0) sys::close(events_);
        if (guard_ >= 0) sys::close(guard_);
    }

    // 0 with the copy made, EAGAIN for a heap call caught running, another
    // errno from the moment; -1 with `why_not` when the copy must be made
    // whole at the moment instead, or with `f` for a step that failed.
    int run(mavrek_copy_report_s &out, failure &f) {
        if (const char *why = begin(); why != nullptr) return give_up(why);
        const char *why = nullptr;
        for (int start = 0; start < max_starts; ++start) {
            why = copy_whole(f);
            if (f.failed()) return -1;
            for (int round = 0; why == nullptr && round < max_rounds; ++round) {
                uint64_t changed = 0;
                why = follow(changed, f);
                if (f.failed()) return -1;
                if (why == nullptr && changed <= small_enough) break;
            }
            // The moment: only the writes since the last round remain.
            for (int tries = 0; why == nullptr && tries < max_rounds; ++tries) {
                bool again = false;
                const int rc = at_the_moment(out, f, again, why);
                if (rc != 0 || f.failed()) return f.failed() ? -1 : rc;
                if (!again && why == nullptr) {
                    log(msg::main::copy_followed_writes, static_cast<uint64_t>(holders_.size()), rounds_, recopied_,
                        recopied_at_moment_);
                    return 0;
                }
            }
            if (why == nullptr) why = too_much;
            if (why != opened_or_closed && why != too_much) break;
        }
        return give_up(why);
    }

    const char *why_not = nullptr;

private:
    struct holder {
        int pid;
        uint64_t started;
        std::vector<platform::proc::mapping> maps;
        int map = -1;  // its page map
    };
    using range = platform::write_track::range;

    static constexpr int max_starts = 3;
    static constexpr int max_rounds = 8;
    static constexpr uint64_t small_enough = 4u << 20;  // the last round before the moment
    static constexpr uint64_t short_moment = 16u << 20;  // copied again at the moment at most

    // The causes that another start may not meet.
    static constexpr const char *opened_or_closed = "another process opened or closed the file meanwhile";
    static constexpr const char *too_much = "the writers changed too much for a short moment";

    int give_up(const char *why) {
        why_not = why;
        return -1;
    }

    static void close_map(holder &x) {
        if (x.map >= 0) sys::close(x.map);
        x.map = -1;
    }

    // The guard that keeps the file's length, and the watch on its opens.
    const char *begin() {
        if (region::state_of(h_)->write_watch < 0) return "this process's mapping is not watched for writes";
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", in_);
        guard_ = sys::open(self, O_RDWR | O_CLOEXEC);
        if (guard_ < 0) return "the file could not be opened again";
        if (sys::ofd_lock(guard_, F_WRLCK, region::copy_guard_offset, true) != 0) return "the file's length cannot be held";
        events_ = sys::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (events_ < 0 || sys::inotify_add_watch(events_, self, IN_OPEN | IN_CLOSE) < 0) {
            return "the file's opens cannot be watched";
        }
        struct stat st {};
        if (sys::fstat(in_, &st) != 0) return "the file cannot be looked at";
        file_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        return nullptr;
    }

    // Whether the file was opened or closed since the events were last
    // read (events that cannot be read count as such).
    bool opened_or_closed_since() {
        alignas(inotify_event) char buf[4096];
        bool any = false;
        for (;;) {
            const ssize_t n = sys::read_events(events_, buf, sizeof buf);
            if (n > 0) {
                any = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return any || n == 0 || errno != EAGAIN;
        }
    }

    // The processes that map the file writable, as they are now.
    const char *look_for_writers() {
        std::vector<platform::proc::mapper> now;
        std::vector<int> hidden;
        if (!platform::proc::writable_mappers(file_, now, hidden)) return "the processes that map the file cannot be listed";
        if (!hidden.empty()) {
            // A process this one may not look into matters only if it has
            // the file open.
            std::vector<int> lockers;
            if (!platform::proc::flock_holders(file_, lockers)) return "the file's lock holders cannot be listed";
            for (const int pid : hidden) {
                if (pid == 0 || std::find(lockers.begin(), lockers.end(), pid) != lockers.end()) {
                    return "a process that has the file open cannot be looked into";
                }
            }
        }
        std::vector<holder> next;
        for (platform::proc::mapper &m : now) {
            for (const platform::proc::mapping &x : m.maps) {
                if (!x.shared) return "a process maps the file privately (a snapshot or a private open)";
            }
            holder y{m.pid, m.started, std::move(m.maps), -1};
            for (holder &x : holders_) {
                if (x.pid == y.pid && x.started == y.started) std::swap(x.map, y.map);
            }
            if (y.map < 0 && (y.map = platform::write_track::open_page_map_of(y.pid)) < 0) {
                return "a process's page map cannot be read";
            }
            next.push_back(std::move(y));
        }
        for (holder &x : holders_) close_map(x);
        holders_ = std::move(next);
        return nullptr;
    }

    // Every writer's pages written since its last scan, as ranges of the
    // file, protected again (only protected without `out`).  A mapping is
    // scanned as far as the file is long: a process that catches up with
    // growth extends its mapping in place, still watched.
    const char *scan_writers(off_t len, std::vector<range> *out) {
        for (const holder &x : holders_) {
            for (const platform::proc::mapping &m : x.maps) {
                const uint64_t end = std::max<uint64_t>(m.end, m.start + std::max<uint64_t>(static_cast<uint64_t>(len), m.offset) - m.offset);
                std::vector<range> found;
                const auto s = platform::write_track::written(x.map, m.start, end, out != nullptr ? &found : nullptr);
                if (s == platform::write_track::scan::untracked) return "a process's mapping of the file is not watched for writes";
                if (s != platform::write_track::scan::ok) return opened_or_closed;  // it ended
                for (const range &r : found) out->push_back({r.start - m.start + m.offset, r.end - m.start + m.offset});
            }
        }
        if (out != nullptr) platform::write_track::merge(*out);
        return nullptr;
    }

    off_t file_length(failure &f) {
        struct stat st {};
        if (sys::fstat(in_, &st) != 0) f = fail("fstat");
        return st.st_size;
    }

    // `ranges` of [header_page, len) copied again into the copy, which gets
    // that length; the header page waits for the moment.
    failure copy_body(const std::vector<range> &ranges, off_t len) {
        if (sys::ftruncate(out_, len) != 0) return fail("ftruncate");
        const off_t header = std::min<off_t>(region::header_page, len);
        for (const range &r : ranges) {
            const off_t from = std::max<off_t>(static_cast<off_t>(r.start), header);
            const off_t to = std::min<off_t>(static_cast<off_t>(r.end), len);
            if (from >= to) continue;
            if (failure f = mirror_range(in_, out_, from, to, in_kernel_); f.failed()) return f;
        }
        return {};
    }

    // The pages written since the last scan, with the tail the region grew
    // by since the last copy.
    const char *changes(off_t len, std::vector<range> &ranges, uint64_t &changed) {
        if (opened_or_closed_since()) return opened_or_closed;
        if (const char *why = scan_writers(len, &ranges); why != nullptr) return why;
        if (len > copied_len_) ranges.push_back({static_cast<uint64_t>(copied_len_), static_cast<uint64_t>(len)});
        changed = 0;
        for (const range &r : ranges) {
            const uint64_t end = std::min<uint64_t>(r.end, static_cast<uint64_t>(len));
            if (end > r.start) changed += end - r.start;
        }
        ++rounds_;
        recopied_ += changed;
        return nullptr;
    }

    // A start: every writer found and protected, then the file copied
    // whole.  A process in the middle of its open may not watch its mapping
    // yet: looked at again shortly.
    const char *copy_whole(failure &f) {
        opened_or_closed_since();  // what happened before the writers are found is in the copy
        const char *why = nullptr;
        const off_t len = file_length(f);
        if (f.failed()) return nullptr;
        for (int tries = 0; tries < 20; ++tries) {
            if ((why = look_for_writers()) != nullptr) return why;
            if ((why = scan_writers(len, nullptr)) == nullptr) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (why != nullptr) return why;
        if (sys::ftruncate(out_, 0) != 0) {
            f = fail("ftruncate");
            return nullptr;
        }
        f = copy_body({{0, static_cast<uint64_t>(len)}}, len);
        copied_len_ = len;
        return nullptr;
    }

    // A round: the pages written since the last one copied again.
    const char *follow(uint64_t &changed, failure &f) {
        const off_t len = file_length(f);
        if (f.failed()) return nullptr;
        std::vector<range> ranges;
        if (const char *why = changes(len, ranges, changed); why != nullptr) return why;
        f = copy_body(ranges, len);
        if (!f.failed()) f = mirror_holes(in_, out_, len);
        copied_len_ = len;
        return nullptr;
    }

    // The moment: the last writes, the tail, the holes and the header page.
    // `again` when there was too much for a short moment.
    int at_the_moment(mavrek_copy_report_s &out, failure &f, bool &again, const char *&why) {
        again = false;
        moment at(h_, path_);
        if (const int rc = at.take(); rc != 0) return rc;
        int rc = 0;
        out.bytes = static_cast<uint64_t>(static_cast<char *>(h_->header->end) - static_cast<char *>(h_->header->base));
        const auto len = static_cast<off_t>(out.bytes);
        std::vector<range> ranges;
        uint64_t changed = 0;
        if (heap::call_phase(h_->header) != 0) {
            rc = EAGAIN;
        } else if ((why = changes(len, ranges, changed)) == nullptr) {
            again = changed > short_moment;
        }
        if (rc == 0 && why == nullptr && !again) {
            recopied_at_moment_ += changed;
            f = copy_body(ranges, len);
            if (!f.failed()) f = mirror_holes(in_, out_, len);
            if (!f.failed()) f = copy_range(in_, out_, 0, std::min<off_t>(region::header_page, len), in_kernel_);
            // A call that began meanwhile shows in the copy or here.
            if (!f.failed() && heap::call_phase(h_->header) != 0) rc = EAGAIN;
            copied_len_ = len;
        }
        at.release();
        out.held_ns = std::max(out.held_ns, at.held_ns());  // the longest hold
        out.key_mutex = at.by_key_mutex() ? 1 : 0;
        if (again) {
            // Too much for a short moment: copied after it, for another try.
            f = copy_body(ranges, len);
            copied_len_ = len;
        }
        return rc;
    }

    mavrek_handle_s *h_;
    int in_, out_;
    const char *path_;
    int guard_ = -1, events_ = -1;
    platform::proc::file_id file_{};
    std::vector<holder> holders_;
    off_t copied_len_ = 0;
    bool in_kernel_ = true;
    uint64_t rounds_ = 0, recopied_ = 0, recopied_at_moment_ = 0;
};

// Whether the file system clones `in` into `out` (tried on one page, the
// copy's first, which the clone or the copy writes again anyway).
bool clones(int in, int out) {
    file_clone_range r{};
    r.src_fd = in;
    r.src_offset = 0;
    r.src_length = static_cast<uint64_t>(region::header_page);
    r.dest_offset = 0;
    return sys::ioctl(out, FICLONERANGE, &r) == 0;
}

int copy_to(mavrek_handle_s *h, const char *path, unsigned flags, mavrek_copy_report_s &out) {
    const int in = h->state->fd;
    struct stat st {};
    if (sys::fstat(in, &st) != 0) {
        const int err = errno;
        log(msg::main::copy_failed, path, "fstat", static_cast<const char *>(std::strerror(err)));
        return err;
    }
    const int dst = sys::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
    if (dst < 0) {
        const int err = errno;
        if (err == EEXIST) {
            log(msg::main::copy_refused, "something is at the copy's path already");
        } else {
            log(msg::main::copy_failed, path, "open", static_cast<const char *>(std::strerror(err)));
        }
        return err;
    }
    failure f;
    int rc = 0;
    bool cloned = false;
    bool made = false;
    if (region::key_mutex_set_up(h) && !clones(in, dst)) {
        // No clone: the writers go on while the file is copied.
        tracked_copy t(h, in, dst, path);
        rc = t.run(out, f);
        made = rc >= 0 || f.failed();
        if (rc < 0 && !f.failed()) {
            log(msg::main::copy_held_whole, t.why_not);
            rc = 0;
            if (sys::ftruncate(dst, 0) != 0) f = fail("ftruncate");
        }
        if (rc < 0) rc = 0;
    }
    if (!made && !f.failed()) {
        moment at(h, path);
        if ((rc = at.take()) == 0) {
            out.key_mutex = at.by_key_mutex() ? 1 : 0;
            out.bytes = static_cast<uint64_t>(static_cast<char *>(h->header->end) - static_cast<char *>(h->header->base));
            if (heap::call_phase(h->header) != 0) {
                rc = EAGAIN;
            } else {
                f = copy_file(in, dst, static_cast<off_t>(out.bytes), cloned);
                // A call that began meanwhile shows in the copy or here.
                if (!f.failed() && heap::call_phase(h->header) != 0) rc = EAGAIN;
            }
            at.release();
            out.held_ns = at.held_ns();
        }
    }
    mavrek_header_s copied{};
    if (rc == 0 && !f.failed()) {
        if (sys::pread(dst, &copied, sizeof copied, 0) != static_cast<ssize_t>(sizeof copied)) {
            f = fail("pread");
        } else if (heap::call_phase(&copied) != 0) {
            rc = EAGAIN;
        }
    }
    if (rc == EAGAIN) log(msg::main::copy_call_running, path);
    if (rc == 0 && !f.failed() && out.key_mutex == 1) f = fresh_key_mutex(dst);
    if (rc == 0 && !f.failed() && sys::fsync(dst) != 0) f = fail("fsync");
    std::string damage;
    if (rc == 0 && !f.failed()) damage = check_copy(h, path, (flags & MAVREK_COPY_COMPACT) != 0, f);
    if (rc == 0 && !f.failed() && !damage.empty()) {
        log(msg::main::copy_unsound, path, damage.c_str());
        rc = EUCLEAN;
    }
    if (rc == 0 && !f.failed()) {
        struct stat cs {};
        if (sys::fstat(dst, &cs) != 0) {
            f = fail("fstat");
        } else {
            out.file_size = static_cast<uint64_t>(cs.st_size);
            out.cloned = cloned ? 1 : 0;
        }
    }
    if (f.failed()) {
        log(msg::main::copy_failed, path, f.step, static_cast<const char *>(std::strerror(f.err)));
        rc = f.err;
    }
    sys::close(dst);
    if (rc != 0) {
        sys::unlink(path);
        return rc;
    }
    log(msg::main::copied, out.bytes, path, cloned ? "cloned" : "copied",
        (flags & MAVREK_COPY_COMPACT) != 0 ? ", compacted" : "", out.held_ns / 1000);
    return 0;
}

}  // namespace
}  // namespace mavrek::db

extern "C" MAVREK_API int mavrek_copy(mavrek_handle_s *handle, const char *path, unsigned flags,
                                      mavrek_copy_report_s *report) {
    using namespace mavrek::db;
    mavrek_copy_report_s out{};
    int rc = 0;
    if (const char *why = refusal(handle, path, flags); why != nullptr) {
        mavrek::log(mavrek::msg::main::copy_refused, why);
        rc = EINVAL;
    } else {
        rc = copy_to(handle, path, flags, out);
    }
    if (report != nullptr) *report = out;
    if (rc != 0) errno = rc;
    return rc;
}
