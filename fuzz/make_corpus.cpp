// Writes the fuzz corpus's seed files: real databases of a few KiB in the
// states the heap can be in (new, with blocks in every kind of bin, grown
// into several segments, holding a pending undo log).  Usage:
// fuzz_make_corpus DIRECTORY.  The files in fuzz/corpus were made with it.
#include <unistd.h>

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
    if (h == nullptr) return false;
    build(h);
    mavrek_msync(h);
    const bool ok = mavrek_uninit(h) == 0;
    std::printf("%s: %llu bytes\n", path.c_str(),
                static_cast<unsigned long long>(std::filesystem::file_size(path)));
    return ok;
}

// Blocks of many sizes, every third released: small bins, tree bins, a
// designated victim.
void blocks(mavrek_handle_s *h) {
    std::vector<void *> live;
    for (uint64_t i = 0; i < 60; ++i) {
        const uint64_t n = (i * 37) % 700 + (i % 5 == 0 ? 900 : 0);
        void *b = file_malloc(h, n);
        if (b == nullptr) break;
        std::memset(b, static_cast<int>(i), n);
        live.push_back(b);
    }
    for (size_t i = 0; i < live.size(); i += 3) file_free(h, live[i]);
    void *first = file_malloc(h, 40);
    void *second = file_malloc(h, 16);
    if (first != nullptr && second != nullptr) std::memcpy(first, &second, sizeof second);
    set_base_handle(h, first);
}

// Growth in units of one page: the heap spans several segments.
void grown(mavrek_handle_s *h) {
    mavrek_growth_pad(h, 4096);
    std::vector<void *> live;
    for (int i = 0; i < 6; ++i) {
        void *b = file_malloc(h, 2500 + 900 * static_cast<uint64_t>(i));
        if (b == nullptr) break;
        std::memset(b, 0x5a, 16);
        live.push_back(b);
    }
    file_free(h, live[1]);
    file_free(h, live[4]);
}

// An undo-log record in the heap with a transaction left pending.
void undo(mavrek_handle_s *h) {
    auto *log = static_cast<micro_vista_log_s *>(file_malloc(h, sizeof(micro_vista_log_s)));
    auto *words = static_cast<uint64_t *>(file_malloc(h, 8 * sizeof(uint64_t)));
    if (log == nullptr || words == nullptr) return;
    mavrek_set_micro_vista(h, log);
    micro_vista_init(h);
    micro_vista_begin_transaction(h);
    for (int i = 0; i < 4; ++i) {
        micro_vista_log_store(h, &words[i]);
        words[i] = 0x1000 + static_cast<uint64_t>(i);
    }
    set_base_handle(h, log);
}

void empty(mavrek_handle_s *) {}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    mavrek_trace_set_sink(quiet, nullptr);
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    bool ok = make(dir, "new-4k.db", 4096, empty) && make(dir, "new-16k.db", 16384, empty) &&
              make(dir, "blocks-32k.db", 32768, blocks) && make(dir, "grown.db", 8192, grown) &&
              make(dir, "undo-8k.db", 8192, undo);
    return ok ? 0 : 1;
}
