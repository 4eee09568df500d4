// Deltas between two copies of a database (the format is described in
// delta.cpp and in the manual page).
#pragma once

#include <cstdint>
#include <string>

namespace mavrek::tool {

struct delta_summary {
    uint64_t pages = 0;
    uint64_t base_size = 0;
    uint64_t new_size = 0;
};

// The pages of `copy` that differ from `base`, into the new file `delta`
// (written under DELTA.partial and linked to its name when complete).
// "" when done, else why not; nothing is left at `delta` then.
std::string write_delta(const std::string &base, const std::string &copy, const std::string &delta,
                        delta_summary &out);

// `base` with `delta` applied, into the new file `output` (built under
// OUTPUT.partial, checked against the checksum the delta records, then
// linked to its name).  A delta that is damaged or made against another
// base is refused, and nothing is left at `output`.
std::string apply_delta(const std::string &base, const std::string &delta, const std::string &output,
                        delta_summary &out);

}  // namespace mavrek::tool
