// The values the tool's number options take.  Every number option goes
// through one of these parsers, so that each refuses a sign, a fraction
// where none belongs, an unknown unit and a value out of its range with one
// kind of message.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

namespace mavrek::tool {

// Each parser stores the value of `text` in `out` and returns "", or returns
// why `text` is refused, worded to follow "--option: ".

// A byte count: decimal with an optional binary unit (K, M, G, T, each
// also as KB or KiB, any case, or B), or 0x-prefixed hexadecimal.
std::string parse_size(const std::string &text, uint64_t &out);
// A whole number: decimal or 0x-prefixed hexadecimal.
std::string parse_count(const std::string &text, uint64_t &out);
// A decimal number of seconds, fractions allowed.
std::string parse_seconds(const std::string &text, double &out);

// The validators the command line uses: each parses with the parser above,
// checks the range [min, max] and stores the value in `out`.
CLI::Validator size_value(uint64_t &out, uint64_t min, uint64_t max);
CLI::Validator count_value(uint64_t &out);
CLI::Validator count_value(uint64_t &out, uint64_t min, uint64_t max);
// An address in the user address space, a multiple of `align`, not 0.
CLI::Validator address_value(uint64_t &out, uint64_t align);
CLI::Validator seconds_value(double &out, double min, double max);

// "4K", "128T": a byte count in the largest binary unit that divides it.
std::string size_text(uint64_t bytes);

}  // namespace mavrek::tool
