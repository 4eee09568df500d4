// Compiled, not run: every call of mavrek::log and mavrek::fatal is checked
// against its message when it is compiled.  CASE_accepted must build
// warning-free; every other case must stop the compiler with its reason.
#include <cstdint>

#include "platform/trace.h"

namespace mavrek {

[[maybe_unused]] void calls(void *p, const char *s, char *text, int32_t i, uint64_t w, bool end) {
#if defined(CASE_accepted)
    log(msg::main::db_exists, s, p, static_cast<const void *>(text), w);  // %s %p %p %zu
    log(msg::main::snapshot_extend_failed, i, p, w);                      // %d %p %zu
    log(msg::main::huge_page_size, 5);                                    // %d from an int
    log(msg::main::snapshot_status, end ? "ON" : "OFF", w);               // %s %lu
    log(msg::tracker::init);
    log(msg::undo::reverting, static_cast<uint64_t *>(p), w);
    const platform::message<msg::main, const char *> passed_on = msg::main::db_open_failed;
    log(passed_on, s);
    if (end) fatal(msg::main::invalid_flags, 3u);
    if (end) fatal(msg::undo::invalid_log);
#elif defined(CASE_too_few)
    log(msg::main::db_extend_failed, s);
#elif defined(CASE_too_many)
    log(msg::main::trim_failed, s);
#elif defined(CASE_integer_for_text)
    log(msg::main::db_open_failed, i);
#elif defined(CASE_address_for_text)
    log(msg::main::db_open_failed, text);  // a char * is an address in a region
#elif defined(CASE_address_for_integer)
    log(msg::main::db_extend_failed, s, p);
#elif defined(CASE_integer_for_address)
    log(msg::main::close_unmap_failed, w);
#elif defined(CASE_narrow_for_wide)
    log(msg::main::db_extend_failed, s, i);
#elif defined(CASE_wide_for_narrow)
    log(msg::main::huge_page_size, w);
#elif defined(CASE_out_of_order)
    log(msg::main::db_extend_failed, w, s);
#elif defined(CASE_fatal_message_logged)
    log(msg::main::invalid_flags, 3u);
#elif defined(CASE_logged_message_as_fatal)
    fatal(msg::main::trim_failed);
#elif defined(CASE_never_emitted)
    log(msg::tracker::no_blocks_left);
#elif defined(CASE_number_chosen_at_run_time)
    const msg::main m = end ? msg::main::db_open_failed : msg::main::db_map_failed;
    log(m, s);
#endif
    (void)p, (void)s, (void)text, (void)i, (void)w, (void)end;
}

}  // namespace mavrek
