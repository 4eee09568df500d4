// The calls that only read a heap, each run the same way, for tests that
// hand them a file they cannot fully read: each must refuse (the checker
// with a violation, the others with -1 and errno EINVAL) and return.
#pragma once

#include <cerrno>
#include <string>

#include "mavrek.h"

namespace mavrek::test {

struct read_only_call {
    const char *name;
    // Runs the call; true when it refused as documented, with the
    // checker's first violation in `violation`.
    bool (*refused)(mavrek_handle_s *h, std::string &violation);
    const char *logged_as;  // the call's name in its refusal's message; null: the checker, which only reports
};

inline int first_violation(void *arg, unsigned, const void *, const char *text) {
    auto *s = static_cast<std::string *>(arg);
    if (s->empty()) *s = text;
    return 1;
}
inline int walk_on(void *, void *, size_t) { return 1; }
inline int leak_on(void *, void *, size_t, int) { return 1; }

inline const read_only_call read_only_calls[] = {
    {"check",
     [](mavrek_handle_s *h, std::string &v) { return mavrek_check(h, MAVREK_CHECK_ALL, first_violation, &v) != 0; },
     nullptr},
    {"stats",
     [](mavrek_handle_s *h, std::string &) {
         mavrek_mallinfo_s mi{};
         errno = 0;
         return mavrek_stats(h, &mi) == -1 && errno == EINVAL && mi.arena == 0;
     },
     "statistics"},
    {"walk",
     [](mavrek_handle_s *h, std::string &) {
         errno = 0;
         return mspace_walk_with_callback(h->header->mspace, walk_on, nullptr) == -1 && errno == EINVAL;
     },
     "heap walk"},
    {"leak scan",
     [](mavrek_handle_s *h, std::string &) {
         errno = 0;
         return file_leak_detect(h, nullptr, leak_on, nullptr) == -1 && errno == EINVAL;
     },
     "leak scan"},
};

}  // namespace mavrek::test
