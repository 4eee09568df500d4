// The leak detector's constants and test seam.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "mavrek.h"

namespace mavrek::diag {

constexpr uint64_t LEAK_POINTER_MASK = 0xBFFFFFFFFFFFFFFF;  // bit 62 is ignored

// clock() ticks both passes may take together (0.2 s); tests may shrink it.
inline clock_t LEAK_TIME_BUDGET = 200000;

}  // namespace mavrek::diag
