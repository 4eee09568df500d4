// bench-peers: mavrek side by side with glibc's malloc, jemalloc, mimalloc,
// Boost.Interprocess' managed_mapped_file and PMDK's libpmemobj.
//
// The workloads and the peers are fixed below.  Every repetition runs every
// workload on every peer in turn (A B C ... A B C ...), each run in a new
// process: the peer program next to this one (peer-NAME) runs one workload
// and prints its figures; this program measures the process's peak resident
// memory, takes the median and the spread over the repetitions, and writes
// the table to standard output and, as Markdown and CSV, to PREFIX.md and
// PREFIX.csv.
//
//   bench-peers [--quick] [--reps N] [--out PREFIX] [--dir DIR] [--pmem-force 0|1]
//               [--cpu N|none] [--note TEXT] [--only CASE[,CASE...]]
//
// --quick    smaller counts for a smoke run (and 3 repetitions unless --reps)
// --reps     repetitions (default 5)
// --out      results prefix (default bench-peers-results in the current directory)
// --dir      where the database and pool files go (default PREFIX's directory,
//            in bench-peers-work); every file-backed peer uses the same one
// --pmem-force  PMEM_IS_PMEM_FORCE for libpmemobj (default 1: the pool file is
//            treated as persistent memory, flushed by cache-line instructions;
//            0: every persist is an msync of a regular file)
// --cpu      the processor every peer runs on (default: the last one this
//            program may use; none: wherever the scheduler puts them)
// --note     a line for the results' header (the script gives the revision)
// --only     run only the named cases (pair16, random, growth, ..., diag,
//            tracker, sweep4 ... sweep7, larson, larson1, xmalloc, prodcons,
//            scale1 ... scale8, bigloop)
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. run_peer copies the list to build each child's
// environment.
extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr uint64_t KiB = 1024, MiB = KiB * KiB, GiB = MiB * KiB;

// ---- the peers -------------------------------------------------------------------

enum class kind { volatile_heap, persistent, mavrek_file, mavrek_anon, mavrek_plain, floor, mavrek_cached };

// One row of the comparison. The same program may appear in several rows, told apart by its extra
// arguments and its file, as the mavrek rows do.
struct peer_def {
    std::string name;
    // Joined to this program's own directory. An absolute path, as a baseline has, replaces that
    // directory in the join and is used as it stands.
    std::string program;
    std::string file;  // its file in the work directory, empty for a volatile heap
    std::vector<std::string> args;
    // Decides through mask_of which cases the peer takes part in.
    kind k;
};

// Not const, because main appends the two baseline rows. Results are keyed by position in this
// list, so new rows belong at the end: one put in the middle would shift the index constants below
// onto the wrong peers.
std::vector<peer_def> all_peers = {
    {"glibc malloc", "peer-glibc", "", {}, kind::volatile_heap},
    {"jemalloc", "peer-jemalloc", "", {}, kind::volatile_heap},
    {"mimalloc", "peer-mimalloc", "", {}, kind::volatile_heap},
    {"Boost.Interprocess", "peer-boost", "boost.mmf", {}, kind::persistent},
    {"libpmemobj", "peer-pmemobj", "pmemobj.pool", {}, kind::persistent},
    {"mavrek file", "peer-mavrek", "mavrek.db", {"mode=file"}, kind::mavrek_file},
    {"mavrek anon", "peer-mavrek", "", {"mode=anon"}, kind::mavrek_anon},
    // The threaded workloads give mavrek a thread-safe handle; this one is
    // the default handle, for the one-thread case.
    {"mavrek file, not thread-safe", "peer-mavrek", "mavrek-plain.db", {"mode=file", "plain=1"}, kind::mavrek_plain},
    // Growth's floor: no heap, the first touches of a file reserved up front.
    {"floor: touching a reserved file", "peer-floor", "floor.file", {}, kind::floor},
    // The cached heap (a thread-safe handle) on the one-thread workloads too.
    {"mavrek file, cached", "peer-mavrek", "mavrek-cached.db", {"mode=file", "cached=1"}, kind::mavrek_cached},
};

// Positions in all_peers, which the ratios and targets use to find their reference. They stay
// valid when a peer's program is absent, since main keeps the original positions and leaves that
// one out of its list.
constexpr size_t mavrek_file_index = 5, mavrek_anon_index = 6, glibc_index = 0, boost_index = 3,
                 pmemobj_index = 4, mavrek_plain_index = 7, floor_index = 8, mavrek_cached_index = 9,
                 jemalloc_index = 1, mimalloc_index = 2;

// ---- the workloads ------------------------------------------------------------------

enum : unsigned {
    // One bit for each value of kind, so that a case can name its peers by or-ing them and main
    // can test a peer with a single and.
    on_volatile = 1,
    on_persistent = 2,
    on_mavrek_file = 4,
    on_mavrek_anon = 8,
    on_mavrek_plain = 16,
    on_floor = 32,
    on_mavrek_cached = 64
};
// Despite the name this is 1+2+4+8 = 15: the not thread-safe handle, the floor and the cached
// handle stay out, and a case that wants them adds their bits itself.
constexpr unsigned on_all = on_volatile | on_persistent | on_mavrek_file | on_mavrek_anon;
constexpr unsigned on_reopenable = on_persistent | on_mavrek_file;
constexpr unsigned on_mavrek = on_mavrek_file | on_mavrek_anon;
constexpr unsigned on_threaded = on_volatile | on_mavrek;

// Translates a peer's kind to its bit in case_def::on. A new kind needs a line here, or the 0 at
// the end keeps its peers out of every case.
unsigned mask_of(kind k) {
    switch (k) {
    case kind::volatile_heap: return on_volatile;
    case kind::persistent: return on_persistent;
    case kind::mavrek_file: return on_mavrek_file;
    case kind::mavrek_anon: return on_mavrek_anon;
    case kind::mavrek_plain: return on_mavrek_plain;
    case kind::floor: return on_floor;
    case kind::mavrek_cached: return on_mavrek_cached;
    }
    return 0;
}

struct metric_def {
    // Has to equal the value after "metric=" in the peer's output, as main looks the sample up by
    // it. A metric that a successful run does not print leaves its table row with dashes.
    std::string id;     // as the peer prints it
    std::string label;  // the table's workload column
    std::string per;    // what one operation is
};

// One workload with its parameters, the peers it runs on and the metrics it yields. A run may
// yield several metrics, and each gets its own block of rows.
struct case_def {
    std::string id;
    std::string workload;  // the peer's first argument
    // Parameters as key=value words separated by spaces. main splits them at white space and
    // passes each as its own argument, so a value can't hold a space.
    std::string full, quick;
    // In bytes. Passed as pool= to each peer that has a file; 0 shows as a dash in the table of
    // cases.
    uint64_t pool_full, pool_quick;  // the pre-sized file of Boost.Interprocess and libpmemobj
    unsigned on;
    // Must not be empty: the table of cases and the targets take their label from the first entry.
    std::vector<metric_def> metrics;
    // 0 leaves the run on the pinned processor. 1 is not the same: it goes through the choice of
    // processors for threaded cases, which takes the lowest allowed one other than the pinned one.
    unsigned threads = 0;  // threaded: the peer runs on this many processors instead of one
};

// The last two numbers of a case size the files of Boost.Interprocess and
// libpmemobj, which do not grow while in use: the live bytes the workload
// reaches, with room for each library's block headers, size-class rounding
// and free space it has not yet reused.  The smallest sizes that hold:
// growth and reopen of 1 GiB in 1 KiB blocks, 1.25 GiB (pmemobj's
// 1 KiB class with its header); reopen of 1 GiB in 1 MiB blocks, 1.5 GiB
// (pmemobj rounds each to whole 256 KiB chunks); the realloc chain, 2 GiB
// (pmemobj_realloc moves the block on every step and 1 GiB runs out).
// One point of the scale sweep: 10^e live blocks (a quick run: a hundredth,
// at least 10^4).
case_def sweep_case(int e) {
    // The table starts at 10⁴ and is read at e - 4, so e has to be from 4 to 7.
    static const char *const power[] = {"10⁴", "10⁵", "10⁶", "10⁷"};
    uint64_t live = 1;
    for (int i = 0; i < e; ++i) live *= 10;
    const std::string id = "sweep" + std::to_string(e);
    const std::string at = std::string("8. sweep, ") + power[e - 4] + " live blocks: ";
    // For e = 5 the full run has 100000 live blocks. A hundredth of that is 1000, so the quick run
    // is raised to 10000; for e = 7 it is 100000. The two zeros are the pool sizes, as only
    // mavrek's file runs here.
    return {id, "sweep", "live=" + std::to_string(live) + " steps=1000000",
            "live=" + std::to_string(std::max<uint64_t>(10000, live / 100)) + " steps=100000", 0, 0, on_mavrek_file,
            {{"sweep_step", at + "random step", "free+malloc"},
             {"sweep_reopen", at + "reopen", "close+open+first malloc"},
             {"sweep_walk", at + "walk", "block"},
             {"sweep_check", at + "checker", "block"},
             {"sweep_leak", at + "leak scan", "block"}}};
}

// The order here is the order of running and of the tables. The ids are also written out in the
// targets at the end of main and accepted by --only, so renaming one means changing it there too.
// main keeps pointers to these elements.
const std::vector<case_def> all_cases = {
    {"pair16", "pair", "size=16 n=50000000 ms=250", "size=16 n=2000000 ms=20", 64 * MiB, 64 * MiB, on_all | on_mavrek_cached,
     {{"pair", "1. pairs, 16 B", "malloc+free"}}},
    {"pair64", "pair", "size=64 n=50000000 ms=250", "size=64 n=2000000 ms=20", 64 * MiB, 64 * MiB, on_all | on_mavrek_cached,
     {{"pair", "1. pairs, 64 B", "malloc+free"}}},
    {"pair256", "pair", "size=256 n=50000000 ms=250", "size=256 n=2000000 ms=20", 64 * MiB, 64 * MiB, on_all | on_mavrek_cached,
     {{"pair", "1. pairs, 256 B", "malloc+free"}}},
    {"pair4096", "pair", "size=4096 n=50000000 ms=250", "size=4096 n=2000000 ms=20", 64 * MiB, 64 * MiB, on_all | on_mavrek_cached,
     {{"pair", "1. pairs, 4096 B", "malloc+free"}}},
    {"random", "random", "live=100000 steps=10000000", "live=20000 steps=500000", 256 * MiB, 64 * MiB, on_all | on_mavrek_cached,
     {{"random", "2. random working set, 16–4096 B", "free+malloc"}}},
    {"growth", "growth", "bytes=1073741824 block=1024", "bytes=67108864 block=1024", 1280 * MiB, 128 * MiB,
     on_all | on_floor,
     {{"growth", "3. growth in 1 KiB blocks", "malloc"}}},
    {"realloc", "realloc", "max=1048576 step=16 other=64", "max=131072 step=16 other=64", 2 * GiB, 256 * MiB,
     on_all, {{"realloc", "4. realloc chain in 16 B steps", "realloc+malloc"}}},
    {"reopen", "reopen", "blocks=1048576 block=1024 cycles=11", "blocks=65536 block=1024 cycles=11", 1280 * MiB,
     128 * MiB, on_reopenable, {{"reopen", "5. reopen, 1 KiB live blocks", "open+first malloc"}}},
    {"reopen_few", "reopen", "blocks=1024 block=1048576 cycles=11", "blocks=64 block=1048576 cycles=11", 1536 * MiB,
     128 * MiB, on_reopenable, {{"reopen", "5. reopen, 1 MiB live blocks", "open+first malloc"}}},
    {"diag", "diag", "blocks=1000000", "blocks=65536", 0, 0, on_mavrek,
     {{"walk", "6. walk (mspace_walk_with_callback)", "block"},
      {"stats", "6. statistics (mavrek_stats)", "block"},
      {"leak", "6. leak scan (file_leak_detect)", "block given"},
      {"leak_rate", "6. leak scan, largest heap it finishes", "block"}}},
    {"tracker", "tracker", "pairs=2000000", "pairs=100000", 0, 0, on_mavrek,
     {{"tracker_off", "6. pairs of 64 B, tracker off", "pair"},
      {"tracker_1", "6. pairs of 64 B, tracker counting, 1 call site", "pair"},
      {"tracker_16", "6. pairs of 64 B, tracker counting, 16 call sites", "pair"},
      {"tracker_256", "6. pairs of 64 B, tracker counting, 256 call sites", "pair"},
      {"tracker_4096", "6. pairs of 64 B, tracker counting, 4 096 call sites", "pair"}}},
    // The scale sweep: mavrek on a file with 10^4 to 10^7 live blocks of
    // 16-256 bytes.
    sweep_case(4), sweep_case(5), sweep_case(6), sweep_case(7),
    // Threaded workloads (bench/peers/threaded.hpp): the volatile heaps and
    // mavrek through a thread-safe handle, each on as many processors as
    // threads.  Times are the wall time over all threads' operations.
    {"larson", "larson", "threads=8 chunks=5000 rounds=10 steps=200000 min=8 max=1000",
     "threads=8 chunks=1000 rounds=4 steps=20000 min=8 max=1000", 0, 0, on_threaded,
     {{"larson", "7. larson server, 8 threads", "free+malloc"}}, 8},
    // The same server loop on one thread: an allocation-heavy single-threaded
    // program (random sizes freed out of order).
    {"larson1", "larson", "threads=1 chunks=5000 rounds=10 steps=1600000 min=8 max=1000",
     "threads=1 chunks=1000 rounds=4 steps=160000 min=8 max=1000", 0, 0, on_threaded | on_mavrek_plain | on_mavrek_cached,
     {{"larson", "7. larson server, 1 thread", "free+malloc"}}, 1},
    {"xmalloc", "xmalloc", "threads=8 batches=20000 batch=256", "threads=8 batches=1000 batch=256", 0, 0, on_threaded,
     {{"xmalloc", "7. xmalloc: 4 threads allocate, 4 free", "block"}}, 8},
    {"prodcons", "prodcons", "threads=8 blocks=2000000", "threads=8 blocks=100000", 0, 0, on_threaded,
     {{"prodcons", "7. producer and consumer, 4 pairs", "block"}}, 8},
    {"scale1", "scale", "threads=1 live=10000 steps=2000000", "threads=1 live=10000 steps=100000", 0, 0,
     on_threaded | on_mavrek_plain | on_mavrek_cached, {{"scale", "7. scaling, 1 thread", "free+malloc"}}, 1},
    {"scale2", "scale", "threads=2 live=10000 steps=2000000", "threads=2 live=10000 steps=100000", 0, 0, on_threaded,
     {{"scale", "7. scaling, 2 threads", "free+malloc"}}, 2},
    {"scale4", "scale", "threads=4 live=10000 steps=2000000", "threads=4 live=10000 steps=100000", 0, 0, on_threaded,
     {{"scale", "7. scaling, 4 threads", "free+malloc"}}, 4},
    {"scale8", "scale", "threads=8 live=10000 steps=2000000", "threads=8 live=10000 steps=100000", 0, 0, on_threaded,
     {{"scale", "7. scaling, 8 threads", "free+malloc"}}, 8},
    // A large block allocated, written page by page and freed, in a loop.
    {"bigloop", "bigloop", "size=8388608 n=400", "size=8388608 n=40", 0, 0,
     on_volatile | on_mavrek | on_mavrek_cached, {{"bigloop", "9. 8 MiB block written and freed, in a loop", "block"}}},
};

// ---- one run of a peer ---------------------------------------------------------------

struct sample {
    // Counted from 1 and filled in by main. The peer doesn't know which repetition it is.
    int rep = 0;
    double ns = 0;
    double rss_mib = 0;
    // All key=value words of the metric's line as text, metric and ns included, so that a peer's
    // extra figures reach the notes without a field of their own.
    std::map<std::string, std::string> kv;
    bool has(const char *k) const { return kv.count(k) != 0; }
    // A missing key reads as 0, the same as a printed 0. Callers that must tell the two apart ask
    // has first, as med_kv does.
    double num(const char *k) const {
        auto it = kv.find(k);
        return it == kv.end() ? 0 : std::strtod(it->second.c_str(), nullptr);
    }
};

// What one process gave: its status, peak memory and time, and the metrics and remarks parsed from
// its output, keyed by metric id and by info key.
struct run_result {
    bool ok = false;
    std::string error;
    double rss_mib = 0;
    double seconds = 0;
    std::map<std::string, sample> metrics;
    std::map<std::string, std::string> info;
};

// Splits at white space and then at the first '=' of each word, so "metric=pair ns=3.1" gives two
// entries and "a=b=c" gives a with the value "b=c". Words without '=' are dropped, and of two
// equal keys the later one wins.
std::map<std::string, std::string> parse_kv(const std::string &line) {
    std::map<std::string, std::string> m;
    std::istringstream in(line);
    std::string tok;
    while (in >> tok) {
        auto eq = tok.find('=');
        if (eq != std::string::npos) m[tok.substr(0, eq)] = tok.substr(eq + 1);
    }
    return m;
}

// The last max bytes of a file, marked with "..." when something was cut. A file that can't be
// opened gives an empty string, which the caller takes as nothing to report.
std::string tail_of(const std::string &path, size_t max) {
    std::ifstream in(path);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (s.size() > max) s = "..." + s.substr(s.size() - max);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Limit for one process, not for a whole case, counted from just before it is started.
constexpr int child_timeout_s = 600;

// Starts one peer, collects its standard output until it closes, reaps the process and only then
// parses the text. Failures come back in error with ok left false, so that main can record them
// and go on with the next peer.
run_result run_peer(const std::string &program, const std::vector<std::string> &args,
                    const std::vector<std::string> &extra_env, const std::string &stderr_path) {
    run_result r;
    int out[2];
    // Close-on-exec on both ends leaves the child with only the copy made on its standard output,
    // so the end of file comes when that copy closes.
    if (pipe2(out, O_CLOEXEC) != 0) {
        r.error = "pipe failed";
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    // Goes to a file, since a second pipe that nobody drained could fill and block the child. It
    // is truncated for each run, so a failure quotes this run's messages only.
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // Pointers are taken only after the strings are all in place, because growth of the vector may
    // move them. Both arrays passed to posix_spawn must end in a null pointer.
    for (auto &s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string v = *e;
        bool replaced = false;
        for (const auto &x : extra_env) {
            // Compares the names up to and including '='. An inherited PMEM_IS_PMEM_FORCE=0 is
            // left out when the extra list has PMEM_IS_PMEM_FORCE=1, so the child finds the name
            // once and not twice with two values.
            if (v.substr(0, v.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
        }
        if (!replaced) env_s.push_back(v);
    }
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    std::vector<char *> envp;
    for (auto &s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);

    // Taken before the start, so the seconds in the progress line include process start-up and
    // set-up. The figures in the tables are the peer's own.
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end has to go, or the read below would never see the end of
    // file after the child exits.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        r.error = std::string("cannot start: ") + std::strerror(rc);
        return r;
    }
    std::string text;
    char buf[4096];
    bool killed = false;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        // Wakes at least once a second, so that the time limit is checked even when the peer
        // prints nothing. When the child closes its end poll reports that too, and read then
        // returns 0 and ends the loop.
        const int n = poll(&p, 1, 1000);
        if (n > 0) {
            const ssize_t got = read(out[0], buf, sizeof buf);
            if (got <= 0) break;
            text.append(buf, static_cast<size_t>(got));
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The signal is sent once. The loop then goes on reading until the pipe closes, and the
        // reaping below stays the same for both cases.
        if (s > child_timeout_s && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    close(out[0]);
    int status = 0;
    rusage ru{};
    // wait4 gives the usage of this one child. RUSAGE_CHILDREN would give the largest peak of all
    // children reaped so far, so one big peer would hide the smaller ones after it.
    wait4(pid, &status, 0, &ru);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Linux reports ru_maxrss in KiB, so dividing by 1024 gives MiB.
    r.rss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;

    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The peers' protocol: "@ info " lines carry remarks about the peer, "@ metric=" lines a
        // measurement each, and other lines are ignored. The second case cuts off only "@ ", so
        // that metric=ID is parsed as a pair like the rest.
        if (line.rfind("@ info ", 0) == 0) {
            for (auto &[k, v] : parse_kv(line.substr(7))) r.info[k] = v;
        } else if (line.rfind("@ metric=", 0) == 0) {
            auto kv = parse_kv(line.substr(2));
            sample s;
            s.ns = std::strtod(kv["ns"].c_str(), nullptr);
            s.rss_mib = r.rss_mib;
            s.kv = kv;
            r.metrics[kv["metric"]] = s;
        }
    }
    // Tested before the exit status, as a timed-out child has also died by a signal and would be
    // reported as that instead.
    if (killed) {
        r.error = "killed after " + std::to_string(child_timeout_s) + " s";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        r.error = WIFSIGNALED(status) ? std::string("killed by signal ") + strsignal(WTERMSIG(status))
                                      : "exit status " + std::to_string(WEXITSTATUS(status));
    } else {
        r.ok = true;
    }
    if (!r.ok) {
        const std::string t = tail_of(stderr_path, 400);
        if (!t.empty()) r.error += ": " + t;
    }
    return r;
}

// ---- statistics and formatting --------------------------------------------------------

double median(std::vector<double> v) {
    // v is the function's own copy, so sorting leaves the caller's order alone. {4, 1, 2, 3} gives
    // 2.5. No samples give NAN, which carries on through ratios and is shown as a dash or an empty
    // CSV field.
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    if (n == 0) return NAN;
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A time in nanoseconds with three significant digits and a unit picked
// for `scale` (so that a median and its spread share a unit).
std::string fmt_time(double ns, double scale) {
    if (std::isnan(ns)) return "–";
    const char *unit = "ns";
    double v = ns;
    // The unit follows scale and not the value itself: 900 ns beside a median of 1500 ns prints as
    // 0.90 µs, so the two can be compared at sight.
    if (scale >= 1e6) {
        unit = "ms";
        v = ns / 1e6;
    } else if (scale >= 1e3) {
        unit = "µs";
        v = ns / 1e3;
    }
    char b[64];
    const double a = std::fabs(v);
    // Decimals shrink as the value grows, which keeps three digits: 1.234 gives 1.23, 12.34 gives
    // 12.3 and 123.4 gives 123.
    std::snprintf(b, sizeof b, a >= 100 ? "%.0f %s" : a >= 10 ? "%.1f %s" : "%.2f %s", v, unit);
    return b;
}

std::string fmt_num(double v, int prec) {
    if (std::isnan(v)) return "–";
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", prec, v);
    return b;
}

std::string fmt_ratio(double v) {
    if (std::isnan(v)) return "–";
    char b[64];
    std::snprintf(b, sizeof b, v >= 100 ? "%.0f×" : v >= 10 ? "%.1f×" : "%.2f×", v);
    return b;
}

std::string fmt_mib(double bytes) {
    if (std::isnan(bytes)) return "–";
    char b[64];
    std::snprintf(b, sizeof b, "%.1f MiB", bytes / static_cast<double>(MiB));
    return b;
}

// Groups digits in threes from the right. In 1234567 a space goes in where 6 and 3 digits remain,
// giving 1 234 567; the test for i = 0 keeps 123456 from starting with one.
std::string fmt_int(uint64_t v) {
    std::string s = std::to_string(v), out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i != 0 && (s.size() - i) % 3 == 0) out += ' ';
        out += s[i];
    }
    return out;
}

// A CSV number: empty where nothing was measured.
std::string csv_num(double v, int prec) { return std::isnan(v) ? std::string() : fmt_num(v, prec); }

// Quotes a field only if it holds a comma, a quote or a line break, and doubles the quotes inside,
// as CSV readers expect: a"b becomes "a""b". The labels and notes need it, as they contain commas.
std::string csv_field(const std::string &s) {
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string o = "\"";
    for (char c : s) o += c == '"' ? std::string("\"\"") : std::string(1, c);
    return o + "\"";
}

// ---- the run ----------------------------------------------------------------------------

struct options {
    bool quick = false;
    // 0 stands for not given. parse_options turns it into 3 or 5 after the loop, so --quick and
    // --reps may come in either order.
    int reps = 0;
    std::string out = "bench-peers-results";
    std::string dir;
    int pmem_force = 1;
    int cpu = -2;  // -2: the last allowed one, -1: none
    std::string note;
    std::set<std::string> only;
    std::string baseline;       // a peer-mavrek program of another build
    std::string baseline_name;  // how the table names it
};

// Ends the program with status 2, for --help as well. Since it doesn't return, the parser calls it
// without handling what would follow.
[[noreturn]] void usage(const char *why) {
    std::fprintf(stderr,
                 "bench-peers: %s\n"
                 "usage: bench-peers [--quick] [--reps N] [--out PREFIX] [--dir DIR] [--pmem-force 0|1] "
                 "[--cpu N|none] [--note TEXT] [--only CASE,...] [--baseline PEER-MAVREK [--baseline-name TEXT]]\n",
                 why);
    std::exit(2);
}

options parse_options(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves the loop's own i past it, so the value is not read as
        // an option afterwards.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--quick") {
            o.quick = true;
        } else if (a == "--reps") {
            // Text that isn't a number becomes 0 in atoi and is refused by the same test as a real
            // 0.
            o.reps = std::atoi(value().c_str());
            if (o.reps < 1) usage("--reps must be at least 1");
        } else if (a == "--out") {
            o.out = value();
        } else if (a == "--dir") {
            o.dir = value();
        } else if (a == "--pmem-force") {
            o.pmem_force = std::atoi(value().c_str()) != 0 ? 1 : 0;
        } else if (a == "--cpu") {
            const std::string v = value();
            o.cpu = v == "none" ? -1 : std::atoi(v.c_str());
            // atoi would take 3x as 3, so the text itself is checked for anything but digits.
            if (v != "none" && (o.cpu < 0 || v.find_first_not_of("0123456789") != std::string::npos)) {
                usage("--cpu takes a processor number or none");
            }
        } else if (a == "--note") {
            o.note = value();
        } else if (a == "--only") {
            std::stringstream ss(value());
            std::string c;
            while (std::getline(ss, c, ',')) o.only.insert(c);
        } else if (a == "--baseline") {
            // Made absolute here because the path is later joined to this program's directory, and
            // only an absolute one survives that join unchanged.
            o.baseline = fs::absolute(value()).string();
        } else if (a == "--baseline-name") {
            o.baseline_name = value();
        } else if (a == "-h" || a == "--help") {
            usage("help");
        } else {
            usage(("unknown option " + a).c_str());
        }
    }
    if (o.reps == 0) o.reps = o.quick ? 3 : 5;
    // A misspelt case stops the program before the first run, where it would otherwise be left out
    // without a word.
    for (const auto &c : o.only) {
        if (std::none_of(all_cases.begin(), all_cases.end(), [&](const case_def &d) { return d.id == c; })) {
            usage(("unknown case " + c).c_str());
        }
    }
    return o;
}

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            auto c = line.find(':');
            // Skips the colon and the space after it. A cpuinfo without a "model name" line gives
            // "unknown".
            if (c != std::string::npos) return line.substr(c + 2);
        }
    }
    return "unknown";
}

// Names the file system from the magic number that statfs returns. One that isn't in the list is
// shown as that number in hexadecimal, so the results still identify it.
std::string fs_type(const std::string &dir) {
    struct statfs s {};
    if (statfs(dir.c_str(), &s) != 0) return "unknown";
    switch (static_cast<unsigned long>(s.f_type)) {
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x01021994: return "tmpfs";
    case 0x9123683E: return "btrfs";
    case 0x794c7630: return "overlayfs";
    default: {
        char b[32];
        std::snprintf(b, sizeof b, "0x%lx", static_cast<unsigned long>(s.f_type));
        return b;
    }
    }
}

struct cell {  // one peer on one metric, over the repetitions
    std::vector<sample> samples;
    std::vector<std::string> errors;
};

}  // namespace

int main(int argc, char **argv) {
    const options opt = parse_options(argc, argv);
    // Resolved from the running executable, so the peers are found from any current directory and
    // through a symbolic link.
    const fs::path self_dir = fs::canonical("/proc/self/exe").parent_path();
    const fs::path out_prefix = fs::absolute(opt.out);
    fs::create_directories(out_prefix.parent_path());
    const fs::path work = opt.dir.empty() ? out_prefix.parent_path() / "bench-peers-work" : fs::absolute(opt.dir);
    // True only if the directory was made now. The end of main uses it to leave a directory that
    // was there before in place.
    const bool made_work = fs::create_directories(work);
    const std::string stderr_path = (work / "peer.stderr").string();

    // Every peer on one processor: the children inherit this affinity.  A
    // threaded case runs on as many processors as it has threads: the
    // lowest ones allowed, the pinned one last.
    int pinned = -1;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Read before the pinning below, because afterwards the call would return the one pinned
    // processor. Threaded cases choose from this set, and unpinned runs are put back to it.
    const bool know_allowed = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    if (opt.cpu != -1) {
        if (know_allowed) {
            int want = opt.cpu;
            if (want == -2) {
                // Searches downwards, so the first hit is the highest processor this program may
                // use.
                for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
                    if (CPU_ISSET(c, &allowed)) {
                        want = c;
                        break;
                    }
                }
            }
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(want, &one);
            // Moves this program itself, and each peer started later inherits the mask. If it
            // fails the run goes on unpinned, and the results' header then says any processor.
            if (want >= 0 && sched_setaffinity(0, sizeof one, &one) == 0) {
                pinned = want;
            } else {
                std::fprintf(stderr, "bench-peers: cannot run on processor %d; not pinned\n", want);
            }
        }
    }

    // With a baseline, mavrek of another build runs beside this one, both
    // ways, as two more peers (their ratios are baseline ÷ this build).
    if (!opt.baseline.empty()) {
        const std::string tag = opt.baseline_name.empty() ? "baseline" : opt.baseline_name;
        // Added at the end, so the fixed indexes still mean this build. They have the same kinds
        // as this build's two rows and so run in the same cases.
        all_peers.push_back({"mavrek file, " + tag, opt.baseline, "mavrek-baseline.db", {"mode=file"}, kind::mavrek_file});
        all_peers.push_back({"mavrek anon, " + tag, opt.baseline, "", {"mode=anon"}, kind::mavrek_anon});
    }
    // The peers this build has; a missing program is a package that was
    // missing when CMake ran.
    std::vector<size_t> peers;
    std::vector<std::string> missing;
    for (size_t i = 0; i < all_peers.size(); ++i) {
        // Positions are kept, not copies, so a peer left out does not renumber the others.
        if (access((self_dir / all_peers[i].program).c_str(), X_OK) == 0) {
            peers.push_back(i);
        } else {
            missing.push_back(all_peers[i].name + " (" + all_peers[i].program + " was not built: its package was "
                              "missing when CMake ran)");
            std::fprintf(stderr, "bench-peers: %s\n", missing.back().c_str());
        }
    }
    // Keeps the order of all_cases, whatever the order of the names after --only.
    std::vector<const case_def *> cases;
    for (const auto &c : all_cases) {
        if (opt.only.empty() || opt.only.count(c.id) != 0) cases.push_back(&c);
    }

    // results[case][metric][peer]
    std::map<std::string, std::map<std::string, std::map<size_t, cell>>> results;
    // Remarks of each peer. A later run's value replaces an earlier one under the same key.
    std::map<size_t, std::map<std::string, std::string>> infos;
    const std::string pmem_env = "PMEM_IS_PMEM_FORCE=" + std::to_string(opt.pmem_force);

    const auto started = std::chrono::steady_clock::now();
    // Repetitions are the outer loop, so that a slow drift of the machine, such as heat or
    // background load, spreads over all peers and does not fall on the one that happened to run
    // then.
    for (int rep = 1; rep <= opt.reps; ++rep) {
        for (const case_def *c : cases) {
            for (size_t pi : peers) {
                const peer_def &p = all_peers[pi];
                if ((c->on & mask_of(p.k)) == 0) continue;
                // The argument order is workload, parameters, the peer's own arguments, then path
                // and pool. For pair16 on mavrek file that is: pair size=16 n=50000000 ms=250
                // mode=file path=… pool=67108864.
                std::vector<std::string> args = {c->workload};
                std::stringstream ss(opt.quick ? c->quick : c->full);
                for (std::string t; ss >> t;) args.push_back(t);
                args.insert(args.end(), p.args.begin(), p.args.end());
                std::string file;
                if (!p.file.empty()) {
                    file = (work / p.file).string();
                    args.push_back("path=" + file);
                    args.push_back("pool=" + std::to_string(opt.quick ? c->pool_quick : c->pool_full));
                }
                std::vector<std::string> env;
                if (pi == pmemobj_index) env.push_back(pmem_env);
                // The mask is put on this program for the length of one run, since the child takes
                // its affinity from its parent, and is set back right after.
                if (c->threads > 0 && know_allowed) {
                    cpu_set_t some;
                    CPU_ZERO(&some);
                    unsigned n = 0;
                    // With processors 0 to 7 allowed and 7 pinned, 4 threads get 0 to 3. 8 threads
                    // get 0 to 6 here and 7 from the line after the loop. With fewer processors
                    // than threads, all allowed ones are used.
                    for (int cpu = 0; cpu < CPU_SETSIZE && n < c->threads; ++cpu) {
                        if (CPU_ISSET(cpu, &allowed) && cpu != pinned) {
                            CPU_SET(cpu, &some);
                            ++n;
                        }
                    }
                    if (n < c->threads && pinned >= 0) CPU_SET(pinned, &some);
                    sched_setaffinity(0, sizeof some, &some);
                }
                run_result r = run_peer((self_dir / p.program).string(), args, env, stderr_path);
                // Back to the pinned processor, or to the whole allowed set when nothing was
                // pinned, so the next case without threads is not left on this one's processors.
                if (c->threads > 0 && pinned >= 0) {
                    cpu_set_t one;
                    CPU_ZERO(&one);
                    CPU_SET(pinned, &one);
                    sched_setaffinity(0, sizeof one, &one);
                } else if (c->threads > 0 && know_allowed) {
                    sched_setaffinity(0, sizeof allowed, &allowed);
                }
                if (!file.empty()) unlink(file.c_str());  // should the peer have left it behind
                for (auto &[k, v] : r.info) infos[pi][k] = v;
                // Progress goes to standard error, which leaves standard output to the finished
                // table.
                std::fprintf(stderr, "[%d/%d] %-10s %-18s %6.1f s", rep, opt.reps, c->id.c_str(), p.name.c_str(),
                             r.seconds);
                for (const auto &m : c->metrics) {
                    // Creates the cell even if nothing is added to it below.
                    cell &cl = results[c->id][m.id][pi];
                    auto it = r.metrics.find(m.id);
                    if (it != r.metrics.end()) {
                        cl.samples.push_back(it->second);
                        cl.samples.back().rep = rep;
                        std::fprintf(stderr, "  %s %s", m.id.c_str(), fmt_time(it->second.ns, it->second.ns).c_str());
                    } else if (!r.ok) {
                        cl.errors.push_back(r.error);
                    }
                }
                if (!r.ok) std::fprintf(stderr, "  FAILED: %s", r.error.c_str());
                std::fprintf(stderr, "\n");
            }
        }
    }
    const double total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // ---- the table ----
    auto med_of = [&](const std::string &cid, const std::string &mid, size_t pi) -> double {
        // Median time of one peer on one metric, or NAN if it has no samples. Callers may thus ask
        // for a peer that was not built or a case that was not chosen, and the ratio built on it
        // shows as not measured.
        auto &m = results[cid][mid];
        auto it = m.find(pi);
        if (it == m.end() || it->second.samples.empty()) return NAN;
        std::vector<double> v;
        for (auto &s : it->second.samples) v.push_back(s.ns);
        return median(v);
    };
    // As med_of, but for any figure the peer printed. Samples without the key are left out, since
    // num would count them as 0 and pull the median down.
    auto med_kv = [&](const std::string &cid, const std::string &mid, size_t pi, const char *key) -> double {
        auto &m = results[cid][mid];
        auto it = m.find(pi);
        if (it == m.end()) return NAN;
        std::vector<double> v;
        for (auto &s : it->second.samples)
            if (s.has(key)) v.push_back(s.num(key));
        return median(v);
    };

    // Both texts are built in memory and written at the end, so the Markdown file and standard
    // output get the same content.
    std::ostringstream md, csv;
    utsname un{};
    uname(&un);
    char date[64];
    const std::time_t tnow = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&tnow));
    md << "# mavrek against other allocators\n\n";
    md << "- Run: " << date << ", " << (opt.quick ? "quick (smaller counts, a smoke run)" : "full") << ", "
       << opt.reps << " repetitions, interleaved (every peer once per workload per repetition), "
       << fmt_num(total_s / 60, 1) << " min in all\n";
    md << "- Machine: " << cpu_model() << ", " << sysconf(_SC_NPROCESSORS_ONLN) << " CPUs, "
       << fmt_num(static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
                      static_cast<double>(GiB),
                  1)
       << " GiB, Linux " << un.release << "; every peer ran on "
       << (pinned >= 0 ? "processor " + std::to_string(pinned) : std::string("any processor")) << "\n";
    if (!opt.note.empty()) md << "- " << opt.note << "\n";
    if (!opt.baseline.empty()) md << "- Baseline: " << opt.baseline << "\n";
    md << "- Files: " << work.string() << " (" << fs_type(work.string())
       << "), the same directory for every file-backed heap\n";
    md << "- libpmemobj ran with PMEM_IS_PMEM_FORCE=" << opt.pmem_force
       << (opt.pmem_force != 0 ? " (the pool file is treated as persistent memory: flushes by cache-line "
                                 "instructions, no msync)"
                               : " (the pool file is a regular file: every persist calls msync)")
       << "; Boost.Interprocess and libpmemobj files are sized up front (the pool column of the cases), "
          "mavrek's grows from 1 MiB\n";
    for (size_t pi : peers) {
        auto it = infos.find(pi);
        if (it != infos.end() && it->second.count("malloc_from") != 0) {
            md << "- " << all_peers[pi].name << ": malloc from " << it->second.at("malloc_from") << "\n";
        }
    }
    for (const auto &m : missing) md << "- Not run: " << m << "\n";
    md << "\n| case | workload | this run's parameters | Boost.Interprocess and libpmemobj file |\n"
          "|---|---|---|---:|\n";
    for (const case_def *c : cases) {
        const uint64_t pool = opt.quick ? c->pool_quick : c->pool_full;
        md << "| " << c->id << " | " << c->metrics[0].label << " | " << (opt.quick ? c->quick : c->full) << " | "
           << (pool == 0 ? std::string("–") : fmt_mib(static_cast<double>(pool))) << " |\n";
    }
    md << "\nTimes are the median over the repetitions of each run's time per operation; the spread is the "
          "fastest and slowest repetition. ×mavrek is the peer's median divided by mavrek's (file-backed and "
          "anonymous): above 1 mavrek is faster. Peak RSS is the process's high-water resident memory for the "
          "whole run, file is the file's size at the end of the workload.\n\n";
    md << "| workload | per | allocator | median | ×mavrek file | ×mavrek anon | min–max | peak RSS | file | notes |\n";
    md << "|---|---|---|---:|---:|---:|---|---:|---:|---|\n";
    csv << "case,metric,workload,per,allocator,median_ns,min_ns,max_ns,ratio_to_mavrek_file,ratio_to_mavrek_anon,"
           "peak_rss_mib,file_mib,disk_mib,reps,notes\n";

    for (const case_def *c : cases) {
        for (const auto &m : c->metrics) {
            // The references for the two ratio columns, taken once per metric. Where a mavrek peer
            // doesn't run the case they are NAN and the column shows dashes.
            const double ref_file = med_of(c->id, m.id, mavrek_file_index);
            const double ref_anon = med_of(c->id, m.id, mavrek_anon_index);
            for (size_t pi : peers) {
                if ((c->on & mask_of(all_peers[pi].k)) == 0) continue;
                cell &cl = results[c->id][m.id][pi];
                std::vector<double> ns, rss;
                for (auto &s : cl.samples) {
                    ns.push_back(s.ns);
                    rss.push_back(s.rss_mib);
                }
                const double med = median(ns);
                // On an empty range min_element returns the end, which must not be read, hence the
                // test.
                const double lo = ns.empty() ? NAN : *std::min_element(ns.begin(), ns.end());
                const double hi = ns.empty() ? NAN : *std::max_element(ns.begin(), ns.end());
                const double file_b = med_kv(c->id, m.id, pi, "file_bytes");
                const double disk_b = med_kv(c->id, m.id, pi, "disk_bytes");
                std::string notes;
                auto add = [&](const std::string &n) { notes += (notes.empty() ? "" : "; ") + n; };
                if (!cl.errors.empty()) add("FAILED " + std::to_string(cl.errors.size()) + "×: " + cl.errors.front());
                // Names the space on disk only if it differs from the file's size by more than 5
                // %: a 100 MiB file with 90 MiB on disk gets the note, one with 97 MiB does not.
                if (!std::isnan(disk_b) && !std::isnan(file_b) && std::fabs(disk_b - file_b) > 0.05 * file_b) {
                    add("on disk " + fmt_mib(disk_b));
                }
                if (m.id == "random" || m.id == "growth") {
                    const double live = med_kv(c->id, m.id, pi, "live_bytes");
                    add("live " + fmt_mib(live));
                    if (!std::isnan(file_b)) add("file/live " + fmt_num(file_b / live, 2));
                }
                if (m.id == "growth" && all_peers[pi].k != kind::volatile_heap) {
                    // The peer gives microseconds and fmt_time wants nanoseconds. The fixed scale
                    // of 1e6 shows milliseconds for each peer.
                    add("creating the heap " + fmt_time(med_kv(c->id, m.id, pi, "create_us") * 1000, 1e6) +
                        " (not timed)");
                }
                if (m.id == "leak") {
                    // Counts the repetitions whose scan ran to its end. A scan cut short covers
                    // only part of the heap, so its figures need the remark beside them.
                    int fin = 0;
                    for (auto &s : cl.samples) fin += s.num("finished") != 0 ? 1 : 0;
                    add(fin == static_cast<int>(cl.samples.size())
                            ? "finished " + std::to_string(fin) + "/" + std::to_string(cl.samples.size())
                            : "cut short by its 0.2 s budget in " + std::to_string(cl.samples.size() - fin) + "/" +
                                  std::to_string(cl.samples.size()));
                    add("reported " + fmt_int(static_cast<uint64_t>(med_kv(c->id, m.id, pi, "reported"))) + " of " +
                        fmt_int(static_cast<uint64_t>(med_kv(c->id, m.id, pi, "expected"))) +
                        " unreferenced blocks");
                    add("processor time " + fmt_time(med_kv(c->id, m.id, pi, "cpu_us") * 1000, 1e6));
                }
                if (m.id == "sweep_step") {
                    const double live = med_kv(c->id, m.id, pi, "live_bytes");
                    add("file/live " + fmt_num(file_b / live, 2) + " (" + fmt_mib(file_b) + " for " + fmt_mib(live) +
                        ")");
                }
                if (m.id == "sweep_leak") {
                    int fin = 0;
                    for (auto &s : cl.samples) fin += s.num("finished") != 0 ? 1 : 0;
                    add(fin == static_cast<int>(cl.samples.size()) ? "finished"
                                                                    : "cut short by its 0.2 s budget");
                }
                if (m.id == "leak_rate") {
                    add(fmt_num(med_kv(c->id, m.id, pi, "blocks_per_s") / 1e6, 2) + " M blocks/s on " +
                        fmt_int(static_cast<uint64_t>(med_kv(c->id, m.id, pi, "blocks"))) + " blocks");
                }
                if (m.id.rfind("tracker_", 0) == 0 && m.id != "tracker_off") {
                    add("tracker counted " + fmt_int(static_cast<uint64_t>(med_kv(c->id, m.id, pi, "counted"))) +
                        " live block(s) after the loops");
                    const double off = med_of(c->id, "tracker_off", pi);
                    // A median of 130 ns against 100 ns with the tracker off gives +30%. The base
                    // is the same peer's own figure, not another peer's.
                    add("+" + fmt_num((med / off - 1) * 100, 0) + "% over tracker off");
                }
                if (m.id == "scale" && c->id != "scale1") {
                    // Times here are wall time over the operations of all threads, so they fall as
                    // threads add throughput: 80 ns on one thread and 20 ns on four give 4.00×.
                    // Without scale1 in the run there is no base and no note.
                    const double one = med_of("scale1", "scale", pi);
                    if (!std::isnan(one)) add(fmt_num(one / med, 2) + "× the throughput of 1 thread");
                }
                if (m.id == "reopen") {
                    add("cycles within a run " + fmt_time(med_kv(c->id, m.id, pi, "cycle_min_ns"), med) + "–" +
                        fmt_time(med_kv(c->id, m.id, pi, "cycle_max_ns"), med));
                }
                // The peer's time over mavrek's, so mavrek file has 1.00× in its own column, and a
                // peer at 30 ns against mavrek's 10 ns has 3.00×.
                const double r_file = med / ref_file, r_anon = med / ref_anon;
                const std::string file_s = std::isnan(file_b) ? "–" : fmt_mib(file_b);
                // The samples hold MiB but fmt_mib takes bytes, so the median is scaled up first.
                const std::string rss_s = rss.empty() ? "–" : fmt_mib(median(rss) * static_cast<double>(MiB));
                md << "| " << m.label << " | " << m.per << " | " << all_peers[pi].name << " | "
                   << fmt_time(med, med) << " | " << fmt_ratio(r_file) << " | " << fmt_ratio(r_anon) << " | "
                   << fmt_time(lo, med) << "–" << fmt_time(hi, med) << " | " << rss_s << " | " << file_s << " | "
                   << notes << " |\n";
                // The same figures as the Markdown row, but times stay in nanoseconds without a
                // unit, and what was not measured is an empty field, so that a program can read
                // the columns.
                csv << c->id << "," << m.id << "," << csv_field(m.label) << "," << csv_field(m.per) << ","
                    << csv_field(all_peers[pi].name) << "," << csv_num(med, 3) << "," << csv_num(lo, 3) << ","
                    << csv_num(hi, 3) << "," << csv_num(r_file, 4) << "," << csv_num(r_anon, 4) << ","
                    << csv_num(rss.empty() ? NAN : median(rss), 1) << ","
                    << csv_num(file_b / static_cast<double>(MiB), 1) << ","
                    << csv_num(disk_b / static_cast<double>(MiB), 1) << "," << cl.samples.size() << ","
                    << csv_field(notes) << "\n";
            }
        }
    }

    // ---- the targets ----
    md << "\n## Targets\n\n| target | measured | |\n|---|---|---|\n";
    // NAN is asked about first: each comparison with it is false, so a target that was never
    // measured would otherwise read as MISSED.
    auto verdict = [](bool ok, double v) { return std::isnan(v) ? std::string("not measured") : ok ? "met" : "MISSED"; };
    // v serves only to tell whether there was a measurement. The caller passes the text to show
    // and the outcome, as some targets are upper and some lower bounds.
    auto target = [&](const std::string &what, double v, const std::string &shown, bool ok) {
        md << "| " << what << " | " << (std::isnan(v) ? std::string("–") : shown) << " | " << verdict(ok, v)
           << " |\n";
    };
    // Targets of cases that --only left out are skipped altogether, where they would otherwise
    // fill the table with rows that say not measured.
    auto has_case = [&](const char *id) {
        return std::any_of(cases.begin(), cases.end(), [&](const case_def *c) { return c->id == id; });
    };
    const std::vector<std::pair<size_t, std::string>> mavreks = {{mavrek_file_index, "mavrek file"},
                                                                 {mavrek_anon_index, "mavrek anon"}};
    for (const char *cid : {"pair16", "pair64", "pair256", "pair4096", "random"}) {
        if (!has_case(cid)) continue;
        // The search can't come back empty, since has_case has just found the id. The list holds
        // pointers, hence the two stars.
        const case_def &c = **std::find_if(cases.begin(), cases.end(), [&](const case_def *d) { return d->id == cid; });
        const std::string mid = c.metrics[0].id, label = c.metrics[0].label;
        for (auto &[mi, mname] : mavreks) {
            const double mv = med_of(cid, mid, mi);
            // glibc's time is the divisor here, but mavrek's is in the two targets below, so the
            // bounds point opposite ways. With mavrek at 10 ns, glibc at 12 and Boost at 60, this
            // gives 0.83 and the next 6.0, and both are met.
            const double g = mv / med_of(cid, mid, glibc_index);
            target(label + ": " + mname + " ÷ glibc malloc ≤ 1.0", g, fmt_num(g, 2), g <= 1.0);
            const double b = med_of(cid, mid, boost_index) / mv;
            target(label + ": Boost.Interprocess ÷ " + mname + " ≥ 5", b, fmt_num(b, 1), b >= 5);
            const double p = med_of(cid, mid, pmemobj_index) / mv;
            target(label + ": libpmemobj ÷ " + mname + " ≥ 5", p, fmt_num(p, 1), p >= 5);
        }
    }
    if (has_case("random")) {
        const double f = med_kv("random", "random", mavrek_file_index, "file_bytes");
        const double l = med_kv("random", "random", mavrek_file_index, "live_bytes");
        target("2. random working set: mavrek file's size ÷ live bytes requested ≤ 1.15", f / l,
               fmt_num(f / l, 3) + " (" + fmt_mib(f) + " for " + fmt_mib(l) + ")", f / l <= 1.15);
    }
    if (has_case("growth")) {
        const double mv = med_of("growth", "growth", mavrek_file_index);
        // Without the floor peer the divisor is NAN and the target reads as not measured. The
        // floor runs in this case only, through its on_floor bit.
        const double f = mv / med_of("growth", "growth", floor_index);
        target("3. growth: mavrek file ÷ the floor (touching a reserved file) ≤ 1.2", f, fmt_num(f, 2), f <= 1.2);
        const double p = med_of("growth", "growth", pmemobj_index) / mv;
        target("3. growth: libpmemobj ÷ mavrek file ≥ 1.0", p, fmt_num(p, 2), p >= 1.0);
    }
    if (has_case("reopen")) {
        // Medians are in nanoseconds, so the limit of 1e6 below is 1 ms.
        const double many = med_of("reopen", "reopen", mavrek_file_index);
        target("5. reopen, 1 Mi live blocks: mavrek open + first allocation < 1 ms", many, fmt_time(many, many),
               many < 1e6);
        if (has_case("reopen_few")) {
            const double few = med_of("reopen_few", "reopen", mavrek_file_index);
            target("5. reopen, 1 Ki live blocks: mavrek open + first allocation < 1 ms", few, fmt_time(few, few),
                   few < 1e6);
            // Both cases hold the same number of bytes, so only the number of blocks differs. That
            // is also true of a quick run: 65536 blocks of 1 KiB and 64 blocks of 1 MiB are 64 MiB
            // each.
            const double g = many / few;
            target("5. reopen: not growing with the live blocks (1 Mi ÷ 1 Ki blocks, same 1 GiB, ≤ 2)", g,
                   fmt_num(g, 2), g <= 2);
        }
    }
    for (const char *cid : {"larson", "xmalloc", "prodcons"}) {
        if (!has_case(cid)) continue;
        const case_def &c = **std::find_if(cases.begin(), cases.end(), [&](const case_def *d) { return d->id == cid; });
        const std::string mid = c.metrics[0].id;
        // Time per operation over all threads, so a ratio of 2 means half the throughput.
        const double g = med_of(cid, mid, mavrek_file_index) / med_of(cid, mid, glibc_index);
        target(c.metrics[0].label + ": mavrek file ÷ glibc malloc ≤ 2 (at least half glibc's throughput)", g,
               fmt_num(g, 2), g <= 2);
    }
    if (has_case("tracker")) {
        // Joined to "tracker_" these have to give the metric ids of the tracker case. Each is
        // divided by the same peer's time with the tracker off.
        for (const char *sites : {"1", "16", "256", "4096"}) {
            for (auto &[mi, mname] : mavreks) {
                const double r = med_of("tracker", std::string("tracker_") + sites, mi) /
                                 med_of("tracker", "tracker_off", mi);
                target(std::string("6. tracker at ") + sites + " call site(s) ÷ tracker off, " + mname + " ≤ 1.3", r,
                       fmt_num(r, 2), r <= 1.3);
            }
        }
    }
    if (has_case("larson1")) {
        // Uses the peer with the default handle, because the mavrek file peer runs this workload
        // through a thread-safe one.
        const double r = med_of("larson1", "larson", mavrek_plain_index) / med_of("larson1", "larson", glibc_index);
        target("7. larson server, 1 thread: mavrek (default handle) ÷ glibc malloc ≤ 1.1", r, fmt_num(r, 2), r <= 1.1);
    }
    if (has_case("scale1")) {
        // Both sides are mavrek on a file in the same one-thread workload, so the ratio is the
        // price of the thread-safe handle alone.
        const double r = med_of("scale1", "scale", mavrek_file_index) / med_of("scale1", "scale", mavrek_plain_index);
        target("7. one thread: thread-safe handle ÷ default handle ≤ 1.1", r, fmt_num(r, 2), r <= 1.1);
    }
    // A run that failed (a check of its results, a crash, a timeout) fails
    // the whole benchmark: its figures would describe a heap that is wrong.
    size_t failed_runs = 0;
    for (auto &[cid, by_metric] : results) {
        for (auto &[mid, by_peer] : by_metric) {
            for (auto &[pi, cl] : by_peer) failed_runs += cl.errors.size();
        }
    }
    if (failed_runs != 0) md << "\n**" << failed_runs << " run(s) FAILED**: see the notes column.\n";
    md << "\nCSV: " << out_prefix.string() << ".csv\n";

    // Every repetition's figure, so that a report can pair the peers'
    // times repetition by repetition (scripts/bench-report).
    std::ostringstream reps_csv;
    reps_csv << "case,metric,workload,per,allocator,rep,ns,file_bytes,live_bytes,finished\n";
    for (const case_def *c : cases) {
        for (const auto &m : c->metrics) {
            for (size_t pi : peers) {
                // Looked up with find, so that a peer which doesn't run the case gets no empty
                // cell.
                auto it = results[c->id][m.id].find(pi);
                if (it == results[c->id][m.id].end()) continue;
                for (const sample &smp : it->second.samples) {
                    // One row for each sample, with its repetition number, where the main CSV has
                    // one for each peer and metric. Byte counts and finished are passed on as the
                    // peer printed them, and are empty if it didn't.
                    reps_csv << c->id << "," << m.id << "," << csv_field(m.label) << "," << csv_field(m.per) << ","
                             << csv_field(all_peers[pi].name) << "," << smp.rep << "," << csv_num(smp.ns, 3) << ","
                             << (smp.has("file_bytes") ? smp.kv.at("file_bytes") : "") << ","
                             << (smp.has("live_bytes") ? smp.kv.at("live_bytes") : "") << ","
                             << (smp.has("finished") ? smp.kv.at("finished") : "") << "\n";
                }
            }
        }
    }
    // The stream is a temporary, so the file is flushed and closed at the end of the statement.
    std::ofstream(out_prefix.string() + "-reps.csv") << reps_csv.str();
    const std::string md_path = out_prefix.string() + ".md", csv_path = out_prefix.string() + ".csv";
    std::ofstream(md_path) << md.str();
    std::ofstream(csv_path) << csv.str();
    std::fputs(md.str().c_str(), stdout);
    std::printf("\nWritten: %s and %s\n", md_path.c_str(), csv_path.c_str());
    // Has to go before the directory, which can be removed only when nothing is left in it.
    unlink(stderr_path.c_str());
    if (made_work) {
        std::error_code ec;
        // The overload with an error code doesn't throw, so a directory that still holds something
        // stays and the program ends normally.
        fs::remove(work, ec);  // only when empty
    }
    return failed_runs == 0 ? 0 : 1;
}
