// mavrek_copy of a large database while another process writes to it under
// the key mutex: the writer's rate before and during the copy, its longest
// wait for one step during the copy, the copy's throughput, and cp of the
// same database stopped.
//
//   copy_bench [DIR [MIB]]   (default: a directory under /tmp, 1024 MiB)
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mavrek.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a run can't bend a rate.
double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// What the writer and the copier share.
struct shared {
    // Stored by the parent alone. The writer uses values 0 to 2 as an index into the arrays below,
    // so a new phase needs a wider array, and 3 must keep ending the loop before any indexing.
    std::atomic<int> phase;     // 0 warm-up, 1 measuring alone, 2 copying, 3 stop
    std::atomic<uint64_t> ops[3];
    std::atomic<uint64_t> max_gap_ns[3];
};

// Body of the forked child. It leaves through _exit on every path, so the parent's exit handlers
// and stdio buffers are not run a second time. Status 3 means the database did not open, 4 that
// closing it failed.
void writer(const char *path, shared *s) {
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(path, &created, nullptr, MAVREK_MAP_SHARED, 0);
    if (h == nullptr) _exit(3);
    std::vector<void *> mine;
    // State of a xorshift generator. It must not be zero, because shifts and xors of zero give
    // zero for ever.
    uint64_t x = 88172645463325252ull;
    auto last = clock_type::now();
    // The phase is read once per step, so a step that straddles a change counts under the phase it
    // began in.
    for (int p; (p = s->phase.load()) != 3;) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        mavrek_lock_key_mutex(h);
        mavrek_remap(h);
        // Allocates on 55 draws of 100, and on each draw while the list is empty, which also keeps
        // the modulo below from dividing by zero. At 1000 blocks it can only free. Sizes run from
        // 16 to 4015 bytes.
        if (mine.size() < 1000 && (mine.empty() || x % 100 < 55)) {
            const uint64_t size = 16 + x % 4000;
            if (void *b = file_malloc(h, size)) {
                std::memset(b, static_cast<int>(x), size);
                mine.push_back(b);
            }
        } else {
            const std::size_t i = x % mine.size();
            file_free(h, mine[i]);
            // The last block fills the hole, so removal costs the same at any position.
            mine[i] = mine.back();
            mine.pop_back();
        }
        mavrek_unlock_key_mutex(h);
        const auto now = clock_type::now();
        // Runs from the end of one step to the end of the next, so the wait for the mutex is part
        // of it.
        const auto gap = static_cast<uint64_t>(std::chrono::nanoseconds(now - last).count());
        last = now;
        s->ops[p].fetch_add(1, std::memory_order_relaxed);
        // A separate load and store are enough, as this process is the only one that writes the
        // maximum.
        if (gap > s->max_gap_ns[p].load(std::memory_order_relaxed)) s->max_gap_ns[p].store(gap);
    }
    _exit(mavrek_uninit(h) == 0 ? 0 : 4);
}

}  // namespace

int main(int argc, char **argv) {
    std::string dir = argc > 1 ? argv[1] : "";
    const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    bool own_dir = false;
    if (dir.empty()) {
        char tmpl[] = "/tmp/mavrek-copy-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return 1;
        dir = tmpl;
        own_dir = true;
    }
    const std::string db = dir + "/db", copy = dir + "/copy", cp_copy = dir + "/cp-copy";
    std::filesystem::remove(db);
    std::filesystem::remove(copy);
    std::filesystem::remove(cp_copy);

    // The database: `mib` MiB of written 64 KiB blocks.
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(db.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
    if (h == nullptr) return 1;
    mavrek_init_key_mutex(h);
    // Each turn counts 64 KiB but requests 32 bytes less. With 1024 MiB that makes 16384 blocks.
    for (uint64_t done = 0; done < (mib << 20); done += 65536) {
        void *b = file_malloc(h, 65536 - 32);
        if (b == nullptr) return 1;
        std::memset(b, 0x5a, 65536 - 32);
    }
    mavrek_msync(h);
    mavrek_uninit(h);
    struct stat st {};
    stat(db.c_str(), &st);

    // cp of the stopped database, from the page cache as the copy reads it.
    auto t0 = clock_type::now();
    const std::string cmd = "cp --sparse=always '" + db + "' '" + cp_copy + "'";
    if (std::system(cmd.c_str()) != 0) return 1;
    const double cp_seconds = seconds_since(t0);
    std::filesystem::remove(cp_copy);

    // Shared and anonymous, so parent and child see the same counters after the fork. With a
    // private mapping the parent would read only zeros.
    auto *s = static_cast<shared *>(mmap(nullptr, sizeof(shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (s) shared{};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) writer(db.c_str(), s);
    h = mavrek_init2(db.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
    if (h == nullptr) return 1;

    usleep(300000);  // warm-up
    s->phase = 1;
    t0 = clock_type::now();
    usleep(1000000);
    const double alone_seconds = seconds_since(t0);
    // Set before the copy starts and replaced only after its time is taken, so steps begun during
    // the copy land in slot 2.
    s->phase = 2;
    t0 = clock_type::now();
    mavrek_copy_report_s r{};
    const int rc = mavrek_copy(h, copy.c_str(), 0, &r);
    const double copy_seconds = seconds_since(t0);
    s->phase = 3;
    int status = 0;
    // Once the child is reaped its counters are final, so they are read only below this point.
    waitpid(pid, &status, 0);
    mavrek_uninit(h);
    if (rc != 0) {
        std::fprintf(stderr, "copy failed: %s\n", std::strerror(rc));
        return 1;
    }

    const double alone_rate = static_cast<double>(s->ops[1]) / alone_seconds;
    const double copy_rate = static_cast<double>(s->ops[2]) / copy_seconds;
    std::printf("database: %" PRIu64 " MiB (file %lld bytes)\n", mib, static_cast<long long>(st.st_size));
    std::printf("cp of the stopped database: %.3f s, %.0f MiB/s\n", cp_seconds,
                static_cast<double>(st.st_size) / cp_seconds / (1 << 20));
    std::printf("mavrek_copy while the writer runs: %.3f s, %.0f MiB/s, %s, heap calls held back %.3f ms\n",
                copy_seconds, static_cast<double>(r.bytes) / copy_seconds / (1 << 20),
                r.cloned ? "cloned" : "copied", static_cast<double>(r.held_ns) / 1e6);
    std::printf("writer alone: %.0f steps/s, longest step %.3f ms\n", alone_rate,
                static_cast<double>(s->max_gap_ns[1]) / 1e6);
    std::printf("writer during the copy: %.0f steps/s (%.1f %% of alone), longest wait %.3f ms\n", copy_rate,
                100.0 * copy_rate / alone_rate, static_cast<double>(s->max_gap_ns[2]) / 1e6);
    std::filesystem::remove(copy);
    std::filesystem::remove(db);
    if (own_dir) std::filesystem::remove(dir);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
