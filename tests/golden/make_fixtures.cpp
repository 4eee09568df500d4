// Writes the golden-format test's own databases (beside the fuzz corpus's
// seeds, which that test also opens), each made by a fixed sequence of
// calls.  Usage: golden_make_fixtures DIRECTORY.  The .db files in
// tests/golden were made with it and are kept as they are: run it again
// only on purpose, when the file format changes (see tests/golden/README.md).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mavrek.h"

namespace {

void quiet(void *, int, int, int, const char *) {}

using build_fn = void (*)(mavrek_handle_s *);

bool make(const std::filesystem::path &dir, const char *name, uint64_t size, build_fn build) {
    const std::string path = (dir / name).string();
    std::filesystem::remove(path);
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, size);
    if (h == nullptr || created != 1) return false;
    build(h);
    mavrek_msync(h);
    const bool ok = mavrek_uninit(h) == 0;
    std::printf("%s: %llu bytes\n", path.c_str(),
                static_cast<unsigned long long>(std::filesystem::file_size(path)));
    return ok;
}

// Small and tree-bin blocks, resized in place and moved, half released,
// then the top's excess given back to the file system.
void resized_and_trimmed(mavrek_handle_s *h) {
    std::vector<void *> live;
    for (uint64_t i = 0; i < 40; ++i) {
        const uint64_t n = i % 7 == 0 ? 4000 + 500 * i : 24 + (i * 53) % 400;
        void *b = file_malloc(h, n);
        if (b == nullptr) break;
        std::memset(b, static_cast<int>(0x40 + i), n);
        live.push_back(b);
    }
    for (size_t i = 0; i < live.size(); i += 5) {
        void *r = file_realloc(h, live[i], 3 * (i + 1) * 40);
        if (r != nullptr) live[i] = r;
    }
    for (size_t i = 1; i < live.size(); i += 2) file_free(h, live[i]);
    set_base_handle(h, live[0]);
    mavrek_consolidate(h);
}

// Calls through the handle's lock and this thread's cache, some blocks
// released, then the handle closed (the cache gives its blocks back).
void thread_safe(mavrek_handle_s *h) {
    if (mavrek_set_thread_safe(h, 1) != 0) return;
    std::vector<void *> live;
    for (uint64_t i = 0; i < 48; ++i) live.push_back(file_malloc(h, 16 + 16 * (i % 12)));
    for (size_t i = 0; i < live.size(); i += 3) file_free(h, live[i]);
    set_base_handle(h, live[1]);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    mavrek_trace_set_sink(quiet, nullptr);
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    const bool ok = make(dir, "resized-trimmed-64k.db", 65536, resized_and_trimmed) &&
                    make(dir, "thread-safe-16k.db", 16384, thread_safe);
    return ok ? 0 : 1;
}
