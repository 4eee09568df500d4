// Recovery after a crash inside a heap call: the repair that the next user
// runs (a walk of every chunk that rebuilds bins, top and footprint), over
// heaps of 1 000 to 10 000 000 blocks, and the whole open of a database
// whose last user died inside a call, with 1 GiB in 1 Mi blocks of 1 KiB:
// in this process, and in a new process for each open (that process has
// never mapped the file, as after a real crash; the file's pages are in
// the page cache).  Every third block is free, so that the bins have
// something to rebuild.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "heap/heap.h"
#include "mavrek.h"

extern char **environ;

namespace {

void quiet(void *, int, int, int, const char *) {}

std::string db_file(const char *name) {
    const char *dir = std::getenv("MAVREK_BENCH_DIR");
    return (std::filesystem::path(dir != nullptr ? dir : "/tmp") / name).string();
}

mavrek_handle_s *build(const std::string &path, int64_t blocks, uint64_t size) {
    std::filesystem::remove(path);
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, reinterpret_cast<void *>(0x100000000000ull),
                                      MAVREK_MAP_SHARED, static_cast<uint64_t>(blocks) * (size + 16) + (64u << 20));
    if (h == nullptr) return nullptr;
    std::vector<void *> all(static_cast<std::size_t>(blocks));
    for (void *&b : all) {
        b = file_malloc(h, size);
        std::memset(b, 0, 16);
    }
    for (std::size_t i = 1; i < all.size(); i += 3) file_free(h, all[i]);
    return h;
}

void repair(benchmark::State &state, uint64_t size) {
    mavrek_trace_set_sink(quiet, nullptr);
    const std::string path = db_file("mavrek-recovery-bench.db");
    mavrek_handle_s *h = build(path, state.range(0), size);
    if (h == nullptr) {
        state.SkipWithError("cannot build the database");
        return;
    }
    mavrek::heap::repair_report r;
    for (auto _ : state) {
        h->header->pad1 = mavrek::heap::CALL_BUSY;  // as a process that died inside a call leaves it
        if (!mavrek::heap::repair_heap(h, r)) state.SkipWithError(r.what);
    }
    state.counters["chunks"] = static_cast<double>(r.chunks) / static_cast<double>(state.iterations());
    state.counters["free"] = static_cast<double>(r.free_chunks) / static_cast<double>(state.iterations());
    state.counters["heap_MiB"] = static_cast<double>(h->state->heap_len) / (1 << 20);
    mavrek_uninit(h);
    std::filesystem::remove(path);
}

void open_after_a_crash(benchmark::State &state) {
    mavrek_trace_set_sink(quiet, nullptr);
    const std::string path = db_file("mavrek-recovery-open-bench.db");
    mavrek_handle_s *h = build(path, state.range(0), 1024 - 4);
    if (h == nullptr) {
        state.SkipWithError("cannot build the database");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        h->header->pad1 = mavrek::heap::CALL_BUSY;
        mavrek_uninit(h);
        state.ResumeTiming();
        int created = 0;
        h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
        if (h == nullptr || h->header->pad1 != 0) {
            state.SkipWithError("the open did not repair");
            return;
        }
    }
    state.counters["heap_MiB"] = static_cast<double>(h->state->heap_len) / (1 << 20);
    mavrek_uninit(h);
    std::filesystem::remove(path);
}

// The child's side of open_in_a_new_process: one open, timed, the time in
// nanoseconds on standard output, the crash mark set again for the next.
int open_child(const char *path) {
    mavrek_trace_set_sink(quiet, nullptr);
    int created = 0;
    const auto t0 = std::chrono::steady_clock::now();
    mavrek_handle_s *h = mavrek_init2(path, &created, nullptr, MAVREK_MAP_SHARED, 0);
    const auto t1 = std::chrono::steady_clock::now();
    if (h == nullptr || h->header->pad1 != 0) return 1;
    h->header->pad1 = mavrek::heap::CALL_BUSY;
    mavrek_uninit(h);
    std::printf("%lld\n", static_cast<long long>(std::chrono::nanoseconds(t1 - t0).count()));
    return 0;
}

// One open in a new process (this program again, with --open-child): its
// time, or a negative value when it failed.
double open_in_child(const std::string &path) {
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string self = "/proc/self/exe", flag = "--open-child";
    char *argv[] = {self.data(), flag.data(), const_cast<char *>(path.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    char buf[64] = {};
    std::size_t got = 0;
    for (ssize_t n; got + 1 < sizeof buf && (n = read(out[0], buf + got, sizeof buf - 1 - got)) > 0;) {
        got += static_cast<std::size_t>(n);
    }
    close(out[0]);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::strtod(buf, nullptr) * 1e-9;
}

void open_in_a_new_process(benchmark::State &state, uint64_t size) {
    mavrek_trace_set_sink(quiet, nullptr);
    const std::string path = db_file("mavrek-recovery-new-process-bench.db");
    mavrek_handle_s *h = build(path, state.range(0), size);
    if (h == nullptr) {
        state.SkipWithError("cannot build the database");
        return;
    }
    const double heap_mib = static_cast<double>(h->state->heap_len) / (1 << 20);
    h->header->pad1 = mavrek::heap::CALL_BUSY;
    mavrek_uninit(h);
    for (auto _ : state) {
        const double s = open_in_child(path);
        if (s < 0) {
            state.SkipWithError("the open in a new process did not repair");
            break;
        }
        state.SetIterationTime(s);
    }
    state.counters["heap_MiB"] = heap_mib;
    std::filesystem::remove(path);
}

}  // namespace

BENCHMARK_CAPTURE(repair, blocks_of_80_bytes, 80 - 12)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(repair, blocks_of_1_KiB, 1024 - 12)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(open_after_a_crash)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(open_in_a_new_process, blocks_of_1_KiB, 1024 - 4)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(open_in_a_new_process, blocks_of_80_bytes, 80 - 4)
    ->Arg(10000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--open-child") == 0) return open_child(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
