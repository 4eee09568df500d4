// mavrek_copy: a copy of a live database as one moment of it had it, synced
// and checked before the call says so.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "heap/heap.h"
#include "platform/sys.h"
#include "platform/trace.h"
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
        lock_.emplace(h_);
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
    std::optional<region::serialised> lock_;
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
    for (off_t at = header; at < len;) {
        const off_t data = sys::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // nothing but a hole up to the end
        if (data < 0) return fail("lseek");
        if (data >= len) break;
        off_t hole = sys::lseek(in, data, SEEK_HOLE);
        if (hole < 0) return fail("lseek");
        hole = std::min(hole, len);
        if (failure f = copy_range(in, out, data, hole, in_kernel); f.failed()) return f;
        at = hole;
    }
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
    {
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
