// What every peer program shares: its command line, the clock, the fixed
// random draws, bookkeeping arrays that stay out of the heap under test, and
// the result lines the driver reads.
//
// A peer program runs one workload on one heap and exits:
//
//   peer-NAME WORKLOAD key=value ...
//
// and prints one line per figure, "@ metric=NAME ns=VALUE key=value ...".
// Anything else it prints is passed through by the driver as a note.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace peers {

[[noreturn]] inline void die(const char *what) {
    std::fprintf(stderr, "peer: %s (errno %d: %s)\n", what, errno, std::strerror(errno));
    std::exit(2);
}

// ---- command line ------------------------------------------------------------

struct args {
    std::string workload;
    std::map<std::string, std::string> kv;

    static args parse(int argc, char **argv) {
        args a;
        if (argc < 2) die("usage: peer WORKLOAD key=value ...");
        a.workload = argv[1];
        for (int i = 2; i < argc; ++i) {
            const char *eq = std::strchr(argv[i], '=');
            if (eq == nullptr) die("argument without '='");
            a.kv[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
        }
        return a;
    }
    uint64_t num(const char *key) const {
        auto it = kv.find(key);
        if (it == kv.end()) {
            std::fprintf(stderr, "peer: missing %s=\n", key);
            std::exit(2);
        }
        return std::strtoull(it->second.c_str(), nullptr, 0);
    }
    std::string str(const char *key) const {
        auto it = kv.find(key);
        if (it == kv.end()) {
            std::fprintf(stderr, "peer: missing %s=\n", key);
            std::exit(2);
        }
        return it->second;
    }
};

// ---- clock ---------------------------------------------------------------------

inline int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

inline int64_t cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    if (n == 0) return 0;
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- fixed random draws ----------------------------------------------------------

constexpr uint64_t fixed_seed = 0x6d6176726b2d7065ull;  // every run draws the same sequence

struct rng {
    uint64_t x;
    explicit rng(uint64_t seed) : x(seed) {}
    uint64_t next() {
        uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    uint64_t below(uint64_t n) { return next() % n; }
    // Log-uniform in [lo, hi]: every doubling of size is equally likely.
    uint32_t log_uniform(uint32_t lo, uint32_t hi) {
        const double l = std::log2(static_cast<double>(lo));
        const double h = std::log2(static_cast<double>(hi) + 1);
        auto v = static_cast<uint32_t>(std::exp2(l + (h - l) * unit()));
        return std::clamp(v, lo, hi);
    }
};

// ---- bookkeeping outside the heap under test ---------------------------------------

// A fixed-length array in its own private mapping, populated up front, so
// that the benchmark's own bookkeeping neither goes through nor disturbs
// the allocator being measured (jemalloc and mimalloc replace malloc).
template <class T>
class mapped_array {
public:
    explicit mapped_array(size_t n) : n_(n == 0 ? 1 : n) {
        void *p = mmap(nullptr, n_ * sizeof(T), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (p == MAP_FAILED) die("mmap of a bookkeeping array");
        p_ = static_cast<T *>(p);
    }
    ~mapped_array() { munmap(p_, n_ * sizeof(T)); }
    mapped_array(const mapped_array &) = delete;
    mapped_array &operator=(const mapped_array &) = delete;
    T &operator[](size_t i) { return p_[i]; }
    size_t size() const { return n_; }

private:
    size_t n_;
    T *p_;
};

// ---- the caller's use of a block -----------------------------------------------

// Writes the first word of a new block, as a caller storing into it would,
// so that an allocator that never touches its blocks gets no free ride on
// page faults; the compiler may not drop the allocation either.
inline void touch(void *p, uint64_t v) {
    std::memcpy(p, &v, sizeof v);
    asm volatile("" : : "r"(p) : "memory");
}

// ---- files -----------------------------------------------------------------------

struct file_size {
    uint64_t bytes = 0;  // st_size
    uint64_t disk = 0;   // blocks the file system holds for it
};

inline file_size size_of(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    return {static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_blocks) * 512};
}

// ---- output ------------------------------------------------------------------------

// One result line: the metric, its time per operation in nanoseconds and
// any further key=value pairs (already formatted by the caller).
inline void report(const char *metric, double ns, const std::string &extra = {}) {
    std::printf("@ metric=%s ns=%.3f%s%s\n", metric, ns, extra.empty() ? "" : " ", extra.c_str());
    std::fflush(stdout);
}

inline std::string kv(const char *key, uint64_t v) {
    return std::string(key) + "=" + std::to_string(v);
}

inline std::string kv(const char *key, const std::string &v) { return std::string(key) + "=" + v; }

inline std::string files_kv(const file_size &f) {
    return kv("file_bytes", f.bytes) + " " + kv("disk_bytes", f.disk);
}

}  // namespace peers
