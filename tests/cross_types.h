// Root types whose fingerprints two compilers must agree on: built into
// the test binary and into a small program made by the other compiler
// (cross_fingerprints.cpp).
#pragma once

#include "mavrek.hpp"

namespace cross {

// root_writer.cpp is also built with MAVREK_SWAPPED_SETTINGS: the same
// struct as a later version of a program might declare it, its two fields
// swapped.
#ifdef MAVREK_SWAPPED_SETTINGS
struct settings {
    float ratio;
    int32_t count;
};
#else
struct settings {
    int32_t count;
    float ratio;
};
#endif

struct contact {
    mavrek::string name;
    mavrek::vector<mavrek::string> phones;
    settings prefs;
    std::optional<mavrek::string> nickname;
};

struct ledger {
    mavrek::map<mavrek::string, mavrek::vector<contact>> by_name;
    mavrek::unordered_map<mavrek::string, uint64_t> counts;
    std::array<settings, 3> recent;
    char code[8];
    double *rate;
};

using book = mavrek::map<mavrek::string, mavrek::string>;

}  // namespace cross

// Every type the two compilers are compared on.
#define MAVREK_CROSS_TYPES(X)                                                        \
    X(cross::settings)                                                               \
    X(cross::contact)                                                                \
    X(cross::ledger)                                                                 \
    X(mavrek::string)                                                                \
    X(mavrek::vector<int>)                                                           \
    X(cross::book)
