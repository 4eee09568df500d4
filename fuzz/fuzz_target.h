// What the fuzz target, its replay runner and the corpus generator share.
#pragma once

#include <cstdint>

namespace mavrek::fuzz {

// The target's canary page of program memory: the corpus and the mutator
// write this address into a file's words, so that a call that followed
// such a word into program memory changes the canary.
constexpr uint64_t canary_address = 0x30000000;

}  // namespace mavrek::fuzz
