// The undo log: what the other folders may use of it.
#pragma once

#include "mavrek.h"

namespace mavrek::undo {

// Checks the undo-log record `log` of h's database without writing it: the
// magic, a count within 0..64 and every logged address inside the region
// this process maps.  Each violation goes to report(arg, address, text),
// which returns false to end the check; returns how many it reported.
std::size_t check_log(const mavrek_handle_s *h, const micro_vista_log_s *log,
                      bool (*report)(void *arg, const void *address, const char *text), void *arg);

}  // namespace mavrek::undo
