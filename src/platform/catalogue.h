// Message catalogues: one table per unit, the array position being the
// message number.  A message's level is given where it is emitted; `level`
// records it for messages that always use one level (-1 otherwise).
#pragma once

#include <cstddef>
#include <iterator>

namespace mavrek::platform {

struct message_def {
    int level;
    const char *text;  // null for a number that no message uses
};

extern const message_def main_catalogue[];
extern const std::size_t main_catalogue_size;
extern const message_def tracker_catalogue[];
extern const std::size_t tracker_catalogue_size;
extern const message_def undo_catalogue[];
extern const std::size_t undo_catalogue_size;

}  // namespace mavrek::platform
