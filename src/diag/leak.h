// The leak detector's constants, hash and test seam.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "mavrek.h"

namespace mavrek::diag {

constexpr std::size_t LEAK_BUCKETS = 8196;
constexpr uint64_t LEAK_POINTER_MASK = 0xBFFFFFFFFFFFFFFF;  // bit 62 is ignored

// clock() ticks both passes may take together (0.2 s); tests may shrink it.
inline clock_t LEAK_TIME_BUDGET = 200000;

// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial value all ones, most
// significant bit first, no reflection and no final XOR.
uint32_t leak_crc(const void *data, std::size_t n);
// The CRC of a value's eight bytes, least significant first.
uint32_t leak_hash(uint64_t v);

}  // namespace mavrek::diag
