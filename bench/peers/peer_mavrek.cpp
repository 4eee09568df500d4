// mavrek through its public allocation calls (file_malloc, file_free,
// file_realloc), on a database file (mode=file, the default address) or on
// an anonymous region (mode=anon, at an address with room above it, since
// a region grows only in place).  Both are opened shared and start at
// 1 MiB, growing as the heap asks.
//
// Besides the common workloads this peer runs the diagnostics: the heap
// walk, the statistics, the leak scan and allocation with the call-site
// tracker counting; and a sweep of the heap's size (sweep).
#include <cinttypes>

#include "mavrek.h"
#include "workloads.hpp"

namespace {

constexpr uint64_t init_size = 1 << 20;
void *const anon_address = reinterpret_cast<void *>(0x200000000000ull);

class mavrek_heap {
public:
    using ref = void *;

    mavrek_heap(const std::string &path, bool file, uint64_t init, bool thread_safe = false)
        : path_(path), file_(file), init_(init), thread_safe_(thread_safe) {
        if (file_) unlink(path_.c_str());
        open();
    }
    ~mavrek_heap() {
        if (h_ != nullptr) mavrek_uninit(h_);
        if (file_) unlink(path_.c_str());
    }
    mavrek_heap(const mavrek_heap &) = delete;
    mavrek_heap &operator=(const mavrek_heap &) = delete;

    void *alloc(size_t n) {
        void *p = file_malloc(h_, n);
        if (p == nullptr) peers::die("file_malloc failed");
        return p;
    }
    void release(void *p) { file_free(h_, p); }
    void *resize(void *p, size_t, size_t n) {
        void *q = file_realloc(h_, p, n);
        if (q == nullptr) peers::die("file_realloc failed");
        return q;
    }
    void *addr(void *p) { return p; }
    // The file maps at its recorded base: a block's address is its name.
    uint64_t keep(void *p) const { return reinterpret_cast<uint64_t>(p); }
    void *found(uint64_t k) const { return reinterpret_cast<void *>(k); }

    void close() {
        mavrek_uninit(h_);
        h_ = nullptr;
    }
    void reopen() { open(); }
    peers::file_size file() const { return peers::size_of(path_); }
    mavrek_handle_s *handle() const { return h_; }

private:
    void open() {
        int created = 0;
        h_ = mavrek_init2(file_ ? path_.c_str() : nullptr, &created, file_ ? nullptr : anon_address,
                          MAVREK_MAP_SHARED, init_);
        if (h_ == nullptr) peers::die("mavrek_init2 failed");
        if (thread_safe_ && mavrek_set_thread_safe(h_, 1) != 0) peers::die("mavrek_set_thread_safe failed");
    }

    std::string path_;
    bool file_;
    uint64_t init_;
    bool thread_safe_;
    mavrek_handle_s *h_ = nullptr;
};

// The threaded workloads get a thread-safe handle, unless plain=1 asks for
// the default one (a single thread only); cached=1 gives every workload one.
bool thread_safe_for(const peers::args &a) {
    auto plain = a.kv.find("plain"), cached = a.kv.find("cached");
    if (cached != a.kv.end() && cached->second == "1") return true;
    return a.kv.count("threads") != 0 && (plain == a.kv.end() || plain->second != "1");
}

struct file_heap : mavrek_heap {
    static constexpr bool persistent = true;
    explicit file_heap(const peers::args &a, uint64_t init = init_size)
        : mavrek_heap(a.str("path"), true, init, thread_safe_for(a)) {}
};

struct anon_heap : mavrek_heap {
    static constexpr bool persistent = false;
    explicit anon_heap(const peers::args &a, uint64_t init = init_size)
        : mavrek_heap({}, false, init, thread_safe_for(a)) {}
};

// ---- 6. diagnostics -----------------------------------------------------------------

// The leak scan's heap: n 64-byte blocks, each holding one pointer to another
// block in its first word and a mark in its second.  Block 2k points to
// block 2k+1 and block 2k+1 to block 2k+3 (the last odd one to block 1), so
// every odd block is referenced and no even one is: a full scan reports
// exactly the n/2 even blocks (and, besides them, the heap's own records,
// which carry neither mark).  The database is created large enough for all
// the blocks: a heap that grew while they were allocated keeps a stale
// small-bin link in its state record to a chunk at the old end, and that
// value shields the block before it from the scan.
uint64_t linked_size(uint64_t n) { return n * 80 + (uint64_t{1} << 20); }
constexpr uint64_t mark_even = 0x4556454e2d6d6b72ull;
constexpr uint64_t mark_odd = 0x4f44442d2d6d6b72ull;

void build_linked(mavrek_heap &h, peers::mapped_array<void *> &blocks, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) blocks[i] = h.alloc(64);
    for (uint64_t i = 0; i < n; ++i) {
        void *target = (i % 2 == 0) ? blocks[i + 1] : blocks[(i + 2) % n];
        auto *w = static_cast<uint64_t *>(blocks[i]);
        std::memset(w, 0, 64);
        w[0] = reinterpret_cast<uint64_t>(target);
        w[1] = i % 2 == 0 ? mark_even : mark_odd;
    }
}

struct leak_count {
    uint64_t even = 0, odd = 0, other = 0;
};

int count_leak(void *arg, void *block, size_t, int) {
    auto &c = *static_cast<leak_count *>(arg);
    const uint64_t m = static_cast<uint64_t *>(block)[1];
    ++(m == mark_even ? c.even : m == mark_odd ? c.odd : c.other);
    return 1;
}

struct leak_run {
    double wall_ns = 0, cpu_ns = 0;
    leak_count count;
    bool finished = false;
};

leak_run scan(mavrek_heap &h, uint64_t n) {
    leak_run r;
    const int64_t t0 = peers::now_ns(), c0 = peers::cpu_ns();
    file_leak_detect(h.handle(), nullptr, count_leak, &r.count);
    r.wall_ns = static_cast<double>(peers::now_ns() - t0);
    r.cpu_ns = static_cast<double>(peers::cpu_ns() - c0);
    r.finished = r.count.even == n / 2;
    if (r.count.odd != 0) peers::die("the leak scan reported a referenced block");
    return r;
}

int count_walk(void *arg, void *, size_t) {
    ++*static_cast<uint64_t *>(arg);
    return 1;
}

template <class H>
int run_diag(const peers::args &a) {
    const uint64_t n = a.num("blocks") & ~uint64_t{1};
    constexpr int rounds = 5;
    leak_run full;
    {
        H h(a, linked_size(n));
        peers::mapped_array<void *> blocks(n);
        build_linked(h, blocks, n);

        std::vector<double> walk, stats;
        uint64_t visited = 0;
        for (int k = 0; k < rounds; ++k) {
            visited = 0;
            const int64_t t0 = peers::now_ns();
            mspace_walk_with_callback(h.handle()->header->mspace, count_walk, &visited);
            walk.push_back(static_cast<double>(peers::now_ns() - t0) / static_cast<double>(visited));
        }
        mavrek_mallinfo_s mi{};
        for (int k = 0; k < rounds; ++k) {
            const int64_t t0 = peers::now_ns();
            mavrek_stats(h.handle(), &mi);
            stats.push_back(static_cast<double>(peers::now_ns() - t0) / static_cast<double>(n));
        }
        peers::report("walk", peers::median(walk), peers::kv("blocks", visited));
        peers::report("stats", peers::median(stats),
                      peers::kv("blocks", n) + " " +
                          peers::kv("uordblks", static_cast<uint64_t>(static_cast<uint32_t>(mi.uordblks))));

        // The full-size scan, timed per block it was given; `finished` says
        // whether it covered them all within its budget.
        std::vector<double> per_block;
        for (int k = 0; k < 3; ++k) {
            full = scan(h, n);
            per_block.push_back(full.wall_ns / static_cast<double>(n));
        }
        peers::report("leak", peers::median(per_block),
                      peers::kv("blocks", n) + " " + peers::kv("finished", full.finished ? 1 : 0) + " " +
                          peers::kv("reported", full.count.even) + " " + peers::kv("expected", n / 2) + " " +
                          peers::kv("records", full.count.other) + " " +
                          peers::kv("cpu_us", static_cast<uint64_t>(full.cpu_ns / 1000)));
    }
    // The scan's rate on the largest heap of this layout that it covers
    // within its budget: the full one, or halves of it until a scan finishes.
    auto rate = [](const leak_run &r, uint64_t m) {
        peers::report("leak_rate", r.wall_ns / static_cast<double>(m),
                      peers::kv("blocks", m) + " " +
                          peers::kv("blocks_per_s", static_cast<uint64_t>(static_cast<double>(m) * 1e9 / r.wall_ns)));
    };
    if (full.finished) {
        rate(full, n);
    } else {
        for (uint64_t m = (n / 2) & ~uint64_t{1}; m >= 2; m = (m / 2) & ~uint64_t{1}) {
            H small(a, linked_size(m));
            peers::mapped_array<void *> b(m);
            build_linked(small, b, m);
            const leak_run r = scan(small, m);
            if (!r.finished) continue;
            rate(r, m);
            break;
        }
    }

    return 0;
}

// file_malloc + file_free of 64 bytes, untracked and then with the tracker
// counting, the pairs' call-site tags taken in turn from 1, 16, 256 or
// 4 096 sites; rounds alternate, and the untracked pairs set their tags too.
template <class H>
int run_tracker(const peers::args &a) {
    const uint64_t pairs = a.num("pairs");
    constexpr int rounds = 5;
    constexpr uint32_t site_counts[] = {1, 16, 256, 4096};
    H h(a);
    std::vector<uint64_t> tags(4096);
    peers::rng g(peers::fixed_seed);
    for (auto &t : tags) t = g.next() | 1;
    auto pairs_ns = [&](uint32_t sites) {
        const int64_t t0 = peers::now_ns();
        for (uint64_t i = 0; i < pairs; ++i) {
            callsite_tag_set(tags[i & (sites - 1)]);
            void *p = h.alloc(64);
            peers::touch(p, i);
            h.release(p);
        }
        return static_cast<double>(peers::now_ns() - t0) / static_cast<double>(pairs);
    };
    pairs_ns(1);  // the first growth outside the clock
    std::vector<double> off;
    std::vector<std::vector<double>> on(std::size(site_counts));
    for (int k = 0; k < rounds; ++k) {
        off.push_back(pairs_ns(1));
        for (size_t c = 0; c < std::size(site_counts); ++c) {
            mavrek_memory_tracker(h.handle(), MT_OP_START, 0);
            on[c].push_back(pairs_ns(site_counts[c]));
            mavrek_memory_tracker(h.handle(), MT_OP_STOP, 0);
        }
    }
    // The tracker counts: one block per site kept live shows up in its report.
    mavrek_memory_tracker(h.handle(), MT_OP_START, 0);
    std::vector<void *> kept;
    for (uint32_t i = 0; i < 16; ++i) {
        callsite_tag_set(tags[i]);
        kept.push_back(h.alloc(64));
    }
    const uint32_t counted = print_mspace_block(h.handle(), 0);
    for (void *p : kept) h.release(p);
    if (counted != 16) peers::die("the tracker did not count the blocks kept live");
    peers::report("tracker_off", peers::median(off), peers::kv("ops", pairs));
    for (size_t c = 0; c < std::size(site_counts); ++c) {
        peers::report(("tracker_" + std::to_string(site_counts[c])).c_str(), peers::median(on[c]),
                      peers::kv("ops", pairs) + " " + peers::kv("sites", site_counts[c]) + " " +
                          peers::kv("counted", counted));
    }
    return 0;
}

// One point of the scale sweep: `live` blocks of 16-256 bytes (log-uniform)
// on a file, then `steps` random frees and allocations; per operation the
// time of a step, of a reopen (close, open, first allocation), of the walk,
// of the checker and of the leak scan (which may be cut short by its
// budget), and the file's size over the live bytes requested.  Every block
// holds its index; the walk, the checker and the reopen are checked.
int check_quiet(void *arg, unsigned, const void *, const char *) {
    ++*static_cast<uint64_t *>(arg);
    return 1;
}

int run_sweep(const peers::args &a) {
    const uint64_t live = a.num("live");
    const uint64_t steps = a.num("steps");
    file_heap h(a);
    peers::working_set<file_heap> ws(h, live, 16, 256);
    const int64_t step_ns = ws.run(steps);
    ws.check();
    // What earlier blocks left in the reused memory would look like
    // references to the leak scan: no block refers to another, so a scan
    // that finishes reports every one of them.
    for (uint64_t i = 0; i < live; ++i) std::memset(static_cast<char *>(ws.slot[i]) + 8, 0, ws.size[i] - 8);

    uint64_t visited = 0;
    int64_t t0 = peers::now_ns();
    mspace_walk_with_callback(h.handle()->header->mspace, count_walk, &visited);
    const double walk_ns = static_cast<double>(peers::now_ns() - t0);
    // The walk visits the caller's blocks and the heap's own few records.
    if (visited < live || visited > live + 16) peers::die("the walk did not visit every live block");

    uint64_t violations = 0;
    t0 = peers::now_ns();
    mavrek_check(h.handle(), MAVREK_CHECK_ALL, check_quiet, &violations);
    const double check_ns = static_cast<double>(peers::now_ns() - t0);
    if (violations != 0) peers::die("the checker found the heap damaged");

    leak_count c;
    t0 = peers::now_ns();
    const int64_t c0 = peers::cpu_ns();
    file_leak_detect(h.handle(), nullptr, count_leak, &c);
    const double leak_ns = static_cast<double>(peers::now_ns() - t0);
    // The scan stops once 0.2 s of processor time have passed: one that
    // took less finished.  (Nearly every block is reported: the heap's
    // state refers to the free chunks' heads, which count as positions of
    // the blocks before them.)
    const bool leak_finished = peers::cpu_ns() - c0 < 200000000;
    const uint64_t leaks = c.even + c.odd + c.other;
    if (leak_finished && leaks < live - live / 20) peers::die("the leak scan missed unreferenced blocks");

    const uint64_t file_bytes = h.file().bytes;
    h.close();
    t0 = peers::now_ns();
    h.reopen();
    void *first = h.alloc(64);
    const double reopen_ns = static_cast<double>(peers::now_ns() - t0);
    h.release(first);
    ws.check();

    const std::string common = peers::kv("live", live) + " " + peers::kv("live_bytes", ws.live_bytes);
    peers::report("sweep_step", static_cast<double>(step_ns) / static_cast<double>(steps),
                  common + " " + peers::kv("file_bytes", file_bytes) + " " + peers::kv("ops", steps));
    peers::report("sweep_reopen", reopen_ns, common);
    peers::report("sweep_walk", walk_ns / static_cast<double>(visited), common);
    peers::report("sweep_check", check_ns / static_cast<double>(visited), common);
    peers::report("sweep_leak", leak_ns / static_cast<double>(visited),
                  common + " " + peers::kv("finished", leak_finished ? 1 : 0) + " " + peers::kv("reported", leaks));
    return 0;
}

template <class H>
int run(const peers::args &a) {
    if (a.workload == "diag") return run_diag<H>(a);
    if (a.workload == "tracker") return run_tracker<H>(a);
    if constexpr (std::is_same_v<H, file_heap>) {
        if (a.workload == "sweep") return run_sweep(a);
    }
    return peers::run_common<H>(a);
}

}  // namespace

int main(int argc, char **argv) {
    const auto a = peers::args::parse(argc, argv);
    auto mode = a.kv.find("mode");
    if (mode != a.kv.end() && mode->second == "anon") return run<anon_heap>(a);
    return run<file_heap>(a);
}
