// The heap as this process reaches it: the range its chunks may occupy,
// the segment chain followed with every record checked, and the end of the
// process when a path that changes the heap finds it damaged.
#include <cstdint>
#include <cstring>

#include "heap/heap.h"
#include "region/lock.h"
#include "platform/trace.h"
#include "region/region.h"

namespace mavrek::heap {

void corruption_abort(const char *what, const void *where) {
    // On a handle that is not thread-safe, damage found while another
    // thread is inside a call on it, or after two calls overlapped, is what
    // unserialised threads leave.
    if (const mavrek_handle_s *h = region::handle_holding(where, 1);
        h != nullptr && h->state != nullptr && region::lock_of(h) == nullptr) {
        open_heap *r = heap_record(h);
        const void *inside = std::atomic_ref<const void *>(r->in_call).load(std::memory_order_relaxed);
        const bool now = call_phase(h->header) != 0 && inside != nullptr && inside != this_thread();
        if (now || std::atomic_ref<bool>(r->overlap_seen).load(std::memory_order_relaxed)) {
            fatal(msg::main::heap_damaged_unserialised, what, where, now ? "is inside" : "was inside");
        }
    }
    fatal(msg::main::heap_damaged, what, where);
}

void check_new_state(const mavrek_handle_s *handle, heap_ref &h) {
    if (!try_heap_of(handle, h.m, h)) corruption_abort("heap state outside the heap area", h.m);
    open_heap *r = heap_record(handle);
    r->checked_state = h.m;
    r->older_record = nullptr;
    r->older_lo = r->older_hi = 0;
}

void forget_mapping(const mavrek_handle_s *handle) {
    open_heap *r = heap_record(handle);
    r->checked_state = nullptr;
    r->older_record = nullptr;
    r->older_lo = r->older_hi = 0;
}

namespace {

template <class Match>
malloc_segment *find_segment(mstate m, uintptr_t lo, uintptr_t hi, Match match) {
    // A process whose mapping lags behind another's growth still finds the
    // segment of an address it maps: the newest segment may reach past
    // the mapping, since only its record is read here.
    const heap_ref h{m, lo, hi, (hi - lo - TOP_FOOT_SIZE) >> 3};
    uintptr_t ceiling = ~uintptr_t{0};
    for (segment_chain chain(h.bounds(), m);;) {
        const malloc_segment *s = chain.record();
        if (damage d = segment_fits(h, chain, ceiling)) [[unlikely]] corruption_abort(d.what, d.where);
        const auto b = reinterpret_cast<uintptr_t>(s->base);
        if (match(b, b + s->size)) return const_cast<malloc_segment *>(s);
        ceiling = b;
        const segment_chain::step next = chain.advance();
        if (next == segment_chain::at_end) return nullptr;
        if (next == segment_chain::broken) [[unlikely]] corruption_abort("segment link outside the heap", s);
    }
}

// Whether the 8-byte word at p lies in [from, to).
bool word_within(const void *p, uintptr_t from, uintptr_t to) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    return a >= from && a < to && to - a >= 8;
}

// A chunk the state names is judged when its head lies in [from, to).
bool judged(const heap_ref &h, const malloc_chunk *p, uintptr_t from, uintptr_t to) {
    return h.chunk_ok(p) && word_within(&p->head, from, to);
}

// The top's head and the word after it (at an unaligned address in a heap
// over a range of odd length).
damage top_within(const heap_ref &h, uintptr_t from, uintptr_t to) {
    const mchunkptr t = h.m->top;
    const uint64_t size = h.m->topsize;
    if (!h.chunk_ok(t) || size > h.hi - reinterpret_cast<uintptr_t>(t) - TOP_FOOT_SIZE) return {};
    if (judged(h, t, from, to) && t->head != (size | PINUSE)) return {"top's head is not topsize | PINUSE", t};
    const char *after = reinterpret_cast<const char *>(t) + size + 8;
    uint64_t word = 0;
    std::memcpy(&word, after, sizeof word);
    if (word_within(after, from, to) && word != TOP_FOOT_SIZE) return {"the word after the top is not 72", after};
    return {};
}

// The dv and the first chunk of each bin in use: free chunks of the size
// the state names, after an in-use chunk (two free chunks never touch).
damage free_chunks_within(const heap_ref &h, uintptr_t from, uintptr_t to) {
    const mstate m = h.m;
    if (m->dvsize != 0 && judged(h, m->dv, from, to) && m->dv->head != (m->dvsize | PINUSE)) {
        return {"dv is not a free chunk of dvsize bytes", m->dv};
    }
    for (unsigned i = 0; i < NSMALLBINS; ++i) {
        if ((m->smallmap & idx2bit(i)) == 0) continue;
        const mchunkptr b = smallbin_at(m, i);
        const mchunkptr f = b->fd;
        if (judged(h, f, from, to) && (f->head != (uint64_t{i} * 8 | PINUSE) || f->bk != b)) {
            return {"small bin's first chunk is not a free chunk of the bin", f};
        }
    }
    for (unsigned i = 0; i < NTREEBINS; ++i) {
        if ((m->treemap & idx2bit(i)) == 0) continue;
        const tchunkptr r = m->treebins[i];
        const auto *c = reinterpret_cast<const malloc_chunk *>(r);
        if (!judged(h, c, from, to)) continue;
        const uint64_t size = chunksize(c);
        if (c->head != (size | PINUSE) || size < MIN_LARGE_SIZE || compute_tree_index(size) != i || r->index != i ||
            r->parent != reinterpret_cast<tchunkptr>(treebin_at(m, i))) {
            return {"tree bin's root is not a free chunk of the bin", r};
        }
    }
    return {};
}

// The chain of segment records, newest first, followed as far as its
// records fit the heap; a record whose first word lies in [from, to) is
// judged by the rule for segment records, and its link must stay inside
// the heap.  A record outside [from, to) whose own record chunk is out of
// place still bounds the segments below it: the chain goes on past it.
damage segment_records_within(const heap_ref &h, uintptr_t from, uintptr_t to) {
    segment_chain chain(h.bounds(), h.m);
    for (uintptr_t ceiling = h.hi;;) {
        const malloc_segment *s = chain.record();
        const bool inside = word_within(s, from, to);
        if (const segment_fault f = judge_segment(chain, h.lo, ceiling); f != segment_fault::none) {
            if (inside) return {segment_fault_text(f), s};
            if (f != segment_fault::record_outside) return {};
        }
        const auto b = reinterpret_cast<uintptr_t>(s->base);
        const segment_chain::step next = chain.advance();
        if (next == segment_chain::at_end) return {};
        if (next == segment_chain::broken) return inside ? damage{"segment link outside the heap", s} : damage{};
        ceiling = b;
    }
}

}  // namespace

damage records_within(const heap_ref &h, uintptr_t from, uintptr_t to) {
    if (damage d = top_within(h, from, to)) return d;
    if (damage d = free_chunks_within(h, from, to)) return d;
    return segment_records_within(h, from, to);
}

malloc_segment *segment_holding_slow(mstate m, uintptr_t lo, uintptr_t hi, const void *a) {
    const auto x = reinterpret_cast<uintptr_t>(a);
    return find_segment(m, lo, hi, [x](uintptr_t b, uintptr_t e) { return b <= x && x < e; });
}

malloc_segment *segment_ending_at(mstate m, uintptr_t lo, uintptr_t hi, const void *end) {
    const auto x = reinterpret_cast<uintptr_t>(end);
    return find_segment(m, lo, hi, [x](uintptr_t, uintptr_t e) { return e == x; });
}

}  // namespace mavrek::heap
