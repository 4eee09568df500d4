// The heap as this process reaches it: the range its chunks may occupy,
// the segment chain followed with every record checked, and the end of the
// process when a path that changes the heap finds it damaged.
#include <cstdint>

#include "heap/heap.h"
#include "platform/sys.h"
#include "region/region.h"

namespace mavrek::heap {

void corruption_abort(const char *what, const void *where) {
    region::msg(region::msg_heap_damaged, platform::fatal, what, where);
    platform::sys::abort_process();
}

void check_new_state(const mavrek_handle_s *handle, heap_ref &h) {
    if (!try_heap_of(handle, h.m, h)) corruption_abort("heap state outside the heap area", h.m);
    region::open_state *s = region::state_of(handle);
    s->checked_state = h.m;
    s->older_record = nullptr;
    s->older_lo = s->older_hi = 0;
}

namespace {

// The next older segment of s, checked; null at the chain's end.
const malloc_segment *older(const heap_ref &h, const malloc_segment *s) {
    const malloc_segment *n = s->next;
    if (n != nullptr && !segment_link_ok(h, n)) [[unlikely]] corruption_abort("segment link outside the heap", s);
    return n;
}

template <class Match>
malloc_segment *find_segment(mstate m, uintptr_t lo, uintptr_t hi, Match match) {
    heap_ref h{m, lo, hi, (hi - lo - TOP_FOOT_SIZE) >> 3};
    // A process whose mapping lags behind another's growth still finds the
    // segment of an address it maps: the newest segment may reach past
    // the mapping, since only its record is read here.
    uintptr_t ceiling = ~uintptr_t{0};
    for (const malloc_segment *s = &h.m->seg; s != nullptr; s = older(h, s)) {
        if (damage d = segment_fits(h, s, ceiling)) [[unlikely]] corruption_abort(d.what, d.where);
        const auto b = reinterpret_cast<uintptr_t>(s->base);
        if (match(b, b + s->size)) return const_cast<malloc_segment *>(s);
        ceiling = b;
    }
    return nullptr;
}

}  // namespace

malloc_segment *segment_holding_slow(mstate m, uintptr_t lo, uintptr_t hi, const void *a) {
    const auto x = reinterpret_cast<uintptr_t>(a);
    return find_segment(m, lo, hi, [x](uintptr_t b, uintptr_t e) { return b <= x && x < e; });
}

malloc_segment *segment_ending_at(mstate m, uintptr_t lo, uintptr_t hi, const void *end) {
    const auto x = reinterpret_cast<uintptr_t>(end);
    return find_segment(m, lo, hi, [x](uintptr_t, uintptr_t e) { return e == x; });
}

}  // namespace mavrek::heap
