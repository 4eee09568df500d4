// Runs the fuzz target without libFuzzer: every file named (a directory:
// every file in it, in name order), and with --mutate N also N variants of
// each, made by a fixed-seed mutator that aims at the header and the heap
// state.  Exits 0 when no input crashed the target (a crash ends the
// process).  Usage: fuzz_replay [--mutate N] [--seed S] PATH...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

struct rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
};

std::vector<uint8_t> read_all(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint64_t word_at(const std::vector<uint8_t> &d, size_t off) {
    uint64_t v = 0;
    if (off + 8 <= d.size()) std::memcpy(&v, d.data() + off, 8);
    return v;
}

// One variant: a few words or bytes changed, mostly in the header page and
// the heap's state, to values a damaged or hostile file might hold.
std::vector<uint8_t> mutate(std::vector<uint8_t> d, rng &r) {
    if (d.size() < 16) return d;
    const uint64_t base = word_at(d, 8);
    const uint64_t len = d.size();
    const int edits = 1 + static_cast<int>(r.below(4));
    for (int e = 0; e < edits; ++e) {
        const uint64_t pick = r.below(100);
        size_t off = pick < 40 ? r.below(std::min<uint64_t>(len, 120)) & ~size_t{7}      // the header
                     : pick < 80 ? (112 + r.below(904)) & ~size_t{7}                        // the heap state
                                 : r.below(len) & ~size_t{7};                                // anywhere
        if (off + 8 > len) continue;
        const uint64_t values[] = {0,
                                   ~uint64_t{0},
                                   base,
                                   base + len,
                                   base + len + 4096,
                                   base + r.below(len),
                                   base + (r.below(len) & ~uint64_t{7}),
                                   base - 4096,
                                   mavrek::fuzz::canary_address,
                                   mavrek::fuzz::canary_address + 8 * r.below(512),
                                   uint64_t{1} << (r.below(64)),
                                   word_at(d, off) + (r.below(64) - 32),
                                   word_at(d, off) ^ (uint64_t{1} << r.below(64)),
                                   r.next()};
        uint64_t v = values[r.below(sizeof values / sizeof values[0])];
        if (r.below(4) == 0) {
            d[off + r.below(8)] = static_cast<uint8_t>(r.next());
        } else {
            std::memcpy(d.data() + off, &v, 8);
        }
    }
    if (r.below(20) == 0) d.resize(r.below(d.size() + 1));  // a short file
    return d;
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t mutations = 0;
    uint64_t seed = 1;
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mutate" && i + 1 < argc) {
            mutations = std::strtoull(argv[++i], nullptr, 0);
        } else if (a == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 0);
        } else if (std::filesystem::is_directory(a)) {
            std::vector<std::filesystem::path> files;
            for (const auto &e : std::filesystem::directory_iterator(a)) {
                if (e.is_regular_file()) files.push_back(e.path());
            }
            std::sort(files.begin(), files.end());
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else {
            inputs.emplace_back(a);
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "usage: %s [--mutate N] [--seed S] PATH...\n", argv[0]);
        return 2;
    }
    // Each input is kept here while it runs: after a crash it is the one.
    const std::filesystem::path last = std::filesystem::temp_directory_path() / "mavrek-fuzz-last-input";
    // An input that takes longer than this hangs: the alarm ends the run.
    const unsigned timeout_s = 10;
    auto run = [&](const std::vector<uint8_t> &v) {
        std::ofstream(last, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(v.data()), static_cast<std::streamsize>(v.size()));
        alarm(timeout_s);
        LLVMFuzzerTestOneInput(v.data(), v.size());
        alarm(0);
    };
    std::printf("a crashing input stays in %s\n", last.c_str());
    uint64_t runs = 0;
    for (size_t k = 0; k < inputs.size(); ++k) {
        const std::vector<uint8_t> d = read_all(inputs[k]);
        std::printf("%s (%zu bytes)\n", inputs[k].c_str(), d.size());
        std::fflush(stdout);
        run(d);
        ++runs;
        rng r{seed * 0x100000001b3ull + k};
        for (uint64_t m = 0; m < mutations; ++m) {
            const std::vector<uint8_t> v = mutate(d, r);
            run(v);
            ++runs;
        }
    }
    std::filesystem::remove(last);
    std::printf("%llu inputs run, seed %llu: no crash\n", static_cast<unsigned long long>(runs),
                static_cast<unsigned long long>(seed));
    return 0;
}
