// The tests' one random generator and one block pattern.  No test
// framework: the soak program uses them too.
//
// - rng: splitmix64, so every run of a seed is the same run;
// - fill / first_difference: a pattern that depends on a seed only, not on
//   where the block lies, so that one process can write it and another, or
//   the same one after a move, check it; address_seed makes a seed of a
//   block's address (and an id) for tests that have nothing else to hand.
#pragma once

#include <cstdint>
#include <cstring>

namespace mavrek::test {

struct rng {
    uint64_t s;
    explicit rng(uint64_t seed) : s(seed) {}
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform enough below n; 0 when n is 0.
    uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
};

inline uint64_t address_seed(const void *as, uint64_t id = 0) {
    return reinterpret_cast<uint64_t>(as) * 0xD6E8FEB86659FD93ull ^ (id + 1) * 0x9E3779B97F4A7C15ull;
}

inline uint64_t pattern_word(uint64_t seed, uint64_t i) {
    uint64_t z = seed * 0xD6E8FEB86659FD93ull + i * 0x9E3779B97F4A7C15ull;
    z ^= z >> 29;
    return z * 0xBF58476D1CE4E5B9ull;
}

inline void fill(void *mem, uint64_t size, uint64_t seed) {
    auto *p = static_cast<unsigned char *>(mem);
    uint64_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const uint64_t w = pattern_word(seed, i);
        std::memcpy(p + i, &w, 8);
    }
    if (i < size) {
        const uint64_t w = pattern_word(seed, i);
        std::memcpy(p + i, &w, size - i);
    }
}

// Offset of the first 8-byte word (or the tail) that differs from the
// pattern, or size when none does.
inline uint64_t first_difference(const void *mem, uint64_t size, uint64_t seed) {
    const auto *p = static_cast<const unsigned char *>(mem);
    uint64_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const uint64_t w = pattern_word(seed, i);
        if (std::memcmp(p + i, &w, 8) != 0) return i;
    }
    if (i < size) {
        const uint64_t w = pattern_word(seed, i);
        if (std::memcmp(p + i, &w, size - i) != 0) return i;
    }
    return size;
}

}  // namespace mavrek::test
