// The call-site tracker: creation and clearing of its record, and the block
// hooks that run on every allocation and release.  The hooks never
// allocate: a new call site's entry is the next free slot of the area, which
// serves as the search key in place.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "diag/diag.h"
#include "diag/tracker.h"
#include "heap/heap.h"
#include "region/lock.h"
#include "platform/otree.h"
#include "platform/trace.h"

namespace mavrek::diag {
namespace {

namespace lvl = platform;

void backtrace_at(int level) {
    platform::trace_backtrace(g_mavrek_trace_module_id, platform::level_word(level));
}

// The entries' tree is given the area's size with every call.
static_assert(TRACKER_AREA_SIZE <= platform::otree_max_area);

int callsite_entry_compare(const void *a, const void *b) {
    const uint64_t x = static_cast<const callsite_entry_s *>(a)->callsite;
    const uint64_t y = static_cast<const callsite_entry_s *>(b)->callsite;
    return x < y ? platform::otree_below : x == y ? platform::otree_equal : platform::otree_above;
}

callsite_entry_s &entry(memory_tracker_s *t, uint32_t offset) {
    return *reinterpret_cast<callsite_entry_s *>(t->area + offset);
}

uint64_t current_callsite(uint64_t fallback) {
    if (callsite_tag_get() == 0) {
        callsite_tag_set(fallback);
        memory_tracker_catch_all();
    }
    return callsite_tag_get();
}

// The entry counting `callsite`, made when there is room; 0 when the block
// stays uncounted.
uint32_t find_or_insert(memory_tracker_s *t, uint64_t callsite) {
    if (t->entry_count >= TRACKER_MAX_ENTRIES) {
        // No free slot to serve as the key: search with one outside the area.
        callsite_entry_s key{};
        key.callsite = callsite;
        return platform::otree_search(t->area, TRACKER_AREA_SIZE, &key, callsite_entry_compare);
    }
    const uint32_t slot_offset = entry_offset(t->entry_count);
    callsite_entry_s &slot = entry(t, slot_offset);
    slot.callsite = callsite;
    uint32_t found = platform::otree_search(t->area, TRACKER_AREA_SIZE, &slot, callsite_entry_compare);
    if (found != 0) {
        slot.callsite = 0;
        return found;
    }
    found = platform::otree_insert(t->area, TRACKER_AREA_SIZE, slot_offset, callsite_entry_compare);
    if (found == 0) {
        const uint32_t nodes = reinterpret_cast<const platform::otree_header_s *>(t->area)->count;
        log(msg::tracker::insert_failed, callsite, int32_t{0}, static_cast<int32_t>(nodes));
        return 0;
    }
    ++t->entry_count;
    slot.allocs = 0;
    slot.bytes = 0;
    return found;
}

// This open's table of call sites: open addressing with linear probing,
// keyed by the call site (0 marks a free slot: a tag is never 0 by the
// time it is counted).  A slot's offset is used only while the entry there,
// below the tracker's count, still names the call site; otherwise the tree
// answers and the slot takes its answer.  The table belongs to one tracker
// record and doubles when half full, up to twice the entries an area holds.
}  // namespace

struct callsite_table {
    const memory_tracker_s *tracker;
    uint32_t mask;
    uint32_t used;
    struct slot {
        uint64_t callsite;
        uint64_t offset;
    } slots[1];
};
namespace {

constexpr uint32_t table_first_slots = 1024;
constexpr uint32_t table_max_slots = 65536;
static_assert(table_max_slots >= 2 * TRACKER_MAX_ENTRIES);

inline uint32_t table_hash(uint64_t callsite) { return static_cast<uint32_t>((callsite * 0x9E3779B97F4A7C15ull) >> 32); }

callsite_table *new_table(const memory_tracker_s *t, uint32_t slots) {
    // A cache, not a record: plain process memory, and without it the
    // tree answers.
    auto *tb = static_cast<callsite_table *>(
        std::calloc(1, sizeof(callsite_table) + (slots - 1) * sizeof(callsite_table::slot)));
    if (tb != nullptr) {
        tb->tracker = t;
        tb->mask = slots - 1;
    }
    return tb;
}

callsite_table::slot *table_slot(callsite_table *tb, uint64_t callsite) {
    for (uint32_t i = table_hash(callsite) & tb->mask;; i = (i + 1) & tb->mask) {
        callsite_table::slot &s = tb->slots[i];
        if (s.callsite == callsite || s.callsite == 0) return &s;
    }
}

// Keeps callsite -> offset; a table that cannot grow keeps what it has.
void remember(mavrek_handle_s *h, const memory_tracker_s *t, uint64_t callsite, uint32_t offset) {
    callsite_table *&table = diag_record(h)->sites;
    callsite_table *tb = table;
    if (tb == nullptr || tb->tracker != t) return;
    if (2 * (tb->used + 1) > tb->mask + 1) {
        if (tb->mask + 1 >= table_max_slots) return;
        callsite_table *bigger = new_table(t, 2 * (tb->mask + 1));
        if (bigger == nullptr) return;
        for (uint32_t i = 0; i <= tb->mask; ++i) {
            if (tb->slots[i].callsite != 0) *table_slot(bigger, tb->slots[i].callsite) = tb->slots[i];
        }
        bigger->used = tb->used;
        std::free(tb);
        table = tb = bigger;
    }
    callsite_table::slot *s = table_slot(tb, callsite);
    if (s->callsite == 0) ++tb->used;
    *s = {callsite, offset};
}

// The entry for `callsite` through this open's table.
uint32_t entry_for(mavrek_handle_s *h, memory_tracker_s *t, uint64_t callsite) {
    if (callsite_table *tb = diag_record(h)->sites; tb != nullptr && tb->tracker == t) {
        const callsite_table::slot *s = table_slot(tb, callsite);
        if (s->callsite == callsite && s->offset < entry_offset(entries_in_use(t)) &&
            entry(t, static_cast<uint32_t>(s->offset)).callsite == callsite) {
            return static_cast<uint32_t>(s->offset);
        }
    }
    const uint32_t found = find_or_insert(t, callsite);
    if (found != 0) remember(h, t, callsite, found);
    return found;
}

}  // namespace

void prepare_callsite_table(mavrek_handle_s *h, const memory_tracker_s *t) {
    callsite_table *&table = diag_record(h)->sites;
    if (table != nullptr && table->tracker == t) return;
    std::free(table);
    table = new_table(t, table_first_slots);
}

void release_open(mavrek_handle_s *h) {
    std::free(diag_record(h)->sites);
    diag_record(h)->sites = nullptr;
}

const char *tracker_misfit(const mavrek_handle_s *h, const memory_tracker_s *t) {
    if (h->header == nullptr || h->state == nullptr) return "tracker of a handle without a database";
    const auto base = reinterpret_cast<uintptr_t>(h->header);
    const uintptr_t lo = base + heap::HEAP_AREA_OFFSET;
    const uintptr_t hi = base + heap::REGION_HEADER_PAGE + h->state->heap_len;
    auto inside = [lo, hi](uintptr_t a, uint64_t len) { return a % 8 == 0 && a >= lo && a <= hi && hi - a >= len; };
    if (!inside(reinterpret_cast<uintptr_t>(t), sizeof *t)) return "tracker record outside the heap";
    if (!inside(reinterpret_cast<uintptr_t>(t->area), TRACKER_AREA_SIZE)) return "tracker area outside the heap";
    if (reinterpret_cast<char *>(t->entries) != t->area + TRACKER_HEADER_SIZE) return "tracker entries are not its area's";
    return nullptr;
}

namespace {

// How many marked changes this thread has under way: a mark found while
// none is is a dead process's.
__attribute__((tls_model("initial-exec"))) thread_local unsigned updates_under_way = 0;

void mark_updating(memory_tracker_s *t, uint32_t v) {
    updates_under_way += v != 0 ? 1 : -1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    *static_cast<volatile uint32_t *>(&t->reserved1) = v;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Marks a change of the tree or the counts for its duration; inside a
// marked public call the call's mark stays.
class tracker_update {
public:
    explicit tracker_update(memory_tracker_s *t) : t_(t), outer_(t->reserved1) {
        if (outer_ == 0) mark_updating(t_, TRACKER_UPDATING);
    }
    ~tracker_update() {
        if (outer_ == 0) mark_updating(t_, 0);
    }
    tracker_update(const tracker_update &) = delete;
    tracker_update &operator=(const tracker_update &) = delete;

private:
    memory_tracker_s *t_;
    uint32_t outer_;
};

struct recount {
    memory_tracker_s *t;
    uint32_t entries;
    uint64_t blocks = 0;
    const void *skip[3];                 // the state, the tracker's record and area
    std::vector<const void *> records;   // the segment records, newest first
};

// The heap's own records and the tracker's record and area carry no
// trailer.
int recount_block(void *arg, void *block, size_t size) {
    auto &r = *static_cast<recount *>(arg);
    for (const void *s : r.skip) {
        if (block == s) return 1;
    }
    for (const void *s : r.records) {
        if (block == s) return 1;
    }
    uint32_t trailer;
    std::memcpy(&trailer, heap::trailer_of(block, size), sizeof trailer);
    if (trailer < r.entries && r.t->entries[trailer].callsite != 0) {
        callsite_entry_s &e = r.t->entries[trailer];
        ++e.allocs;
        e.bytes += static_cast<uint32_t>(size);
        ++r.blocks;
    }
    return 1;
}

// The tree again from the entries (a call site met twice keeps its first
// entry), and every entry's counts from the trailers of the live blocks.
void rebuild_tracker(const mavrek_handle_s *h, memory_tracker_s *t) {
    const uint32_t n = entries_in_use(t);
    platform::otree_init(t->area);
    for (uint32_t i = 0; i < n; ++i) {
        callsite_entry_s &e = t->entries[i];
        e.allocs = 0;
        e.bytes = 0;
        if (e.callsite != 0 &&
            platform::otree_insert(t->area, TRACKER_AREA_SIZE, entry_offset(i), callsite_entry_compare) == 0) {
            e.callsite = 0;
        }
    }
    ++updates_under_way;  // the marked state is being mended: the mark goes at the end
    recount r{t, n, 0, {t, t->area, h->header->mspace}, {}};
    heap::heap_ref hr{};
    if (heap::try_heap_of(h, h->header->mspace, hr)) {
        for (const heap::malloc_segment *s = hr.m->seg.next; s != nullptr && heap::segment_link_ok(hr, s);
             s = s->next) {
            r.records.push_back(s);
            if (r.records.size() > 4096) break;  // a chain that long is damaged; the walk says so
        }
        heap::walk_blocks(hr, recount_block, &r);
    }
    log(msg::tracker::rebuilt, static_cast<int32_t>(n), r.blocks);
    mark_updating(t, 0);
}

}  // namespace

memory_tracker_s *tracked_call::begin(const mavrek_handle_s *h) {
    memory_tracker_s *t = checked_tracker(h);
    if (t != nullptr) mark_updating(t, TRACKER_UPDATING);
    return t;
}
void tracked_call::end(memory_tracker_s *t) { mark_updating(t, 0); }

void repair_tracker_if_cut_short(mavrek_handle_s *h) {
    memory_tracker_s *t = h->tracker;
    if (t == nullptr || tracker_misfit(h, t) != nullptr || t->reserved1 == 0 || updates_under_way != 0) return;
    rebuild_tracker(h, t);
}

memory_tracker_s *checked_tracker(const mavrek_handle_s *h) {
    memory_tracker_s *t = h->tracker;
    if (t != nullptr) {
        if (const char *why = tracker_misfit(h, t)) [[unlikely]] heap::corruption_abort(why, t);
        if (t->reserved1 != 0 && updates_under_way == 0) [[unlikely]] rebuild_tracker(h, t);
    }
    return t;
}

memory_tracker_s *memory_tracker_create(mavrek_handle_s *handle, mavrek_header_s *header) {
    log(msg::tracker::area_created);
    auto *t = static_cast<memory_tracker_s *>(mspace_malloc(handle, header->mspace, sizeof(memory_tracker_s)));
    if (t == nullptr) {
        log(msg::tracker::header_create_failed);
        return nullptr;
    }
    auto *area = static_cast<char *>(mspace_malloc(handle, header->mspace, TRACKER_AREA_SIZE));
    if (area == nullptr) {
        mspace_free(handle, header->mspace, t);
        log(msg::tracker::area_create_failed);
        return nullptr;
    }
    log(msg::tracker::prealloc, int64_t{TRACKER_AREA_SIZE}, int32_t{TRACKER_MAX_ENTRIES + 1});
    std::memset(t, 0, sizeof *t);
    t->area = area;
    t->entries = reinterpret_cast<callsite_entry_s *>(area + TRACKER_HEADER_SIZE);
    t->flags = MT_CREATED;
    t->start_time = static_cast<int64_t>(std::time(nullptr));
    platform::otree_init(area);
    log(msg::tracker::area_inited, t->entries);
    t->entries[0].callsite = 0;
    t->entries[0].allocs = 0;
    t->flags |= MT_WARMUP;
    return t;
}

void memory_tracker_clear(memory_tracker_s *t) {
    const tracker_update update(t);
    for (uint32_t i = 0; i < entries_in_use(t); ++i) {
        t->entries[i].callsite = 0;
        t->entries[i].allocs = 0;
    }
    t->entry_count = 0;
    platform::otree_init(t->area);
}

void block_removed(memory_tracker_s *t, void *block, uint64_t chunk_size, uint32_t trailer) {
    ++t->remove_calls;
    if ((t->flags & MT_TRACKING) == 0 || trailer == TRAILER_UNTRACKED) return;
    uint64_t found = 0;
    if (trailer < TRACKER_MAX_ENTRIES) {
        callsite_entry_s &e = t->entries[trailer];
        if (e.callsite != 0 && e.allocs != 0) {
            const tracker_update update(t);
            --e.allocs;
            e.bytes -= static_cast<uint32_t>(chunk_size);
            found = e.callsite;
        }
    } else {
        log(msg::tracker::free_index_error, trailer, int32_t{TRACKER_MAX_ENTRIES + 1});
    }
    if ((t->flags & MT_BACKTRACE) != 0 && t->backtrace_callsite == found) {
        log(msg::tracker::callsite_free, block, found);
        backtrace_at(lvl::error);
    }
}

namespace {

// A block resized in place from old_size to new_size bytes of chunk: the
// entry its trailer names keeps a true byte total.
void resize_counted(memory_tracker_s *t, uint32_t trailer, uint64_t old_size, uint64_t new_size) {
    if (t == nullptr || (t->flags & MT_TRACKING) == 0 || trailer >= TRACKER_MAX_ENTRIES) return;
    callsite_entry_s &e = t->entries[trailer];
    if (e.callsite == 0 || e.allocs == 0) return;
    const tracker_update update(t);
    e.bytes += static_cast<uint32_t>(new_size) - static_cast<uint32_t>(old_size);
}

}  // namespace

void block_resized(mavrek_handle_s *handle, memory_tracker_s *t, void *old_block, uint64_t old_size,
                   uint32_t old_trailer, void *block) {
    const uint64_t new_size = heap::chunksize(heap::mem2chunk(block));
    if (block == old_block) {
        // In place: the trailer moves with the chunk's end, so that the
        // remove hook later finds it instead of reading caller bytes.
        if (new_size != old_size) {
            std::memcpy(heap::trailer_of(block, new_size), &old_trailer, sizeof old_trailer);
            resize_counted(t, old_trailer, old_size, new_size);
        }
        return;
    }
    if (old_block != nullptr && t != nullptr) block_removed(t, old_block, old_size, old_trailer);
    block_added(handle, t, block, new_size);
}

}  // namespace mavrek::diag

using namespace mavrek::diag;

extern "C" {

MAVREK_API void memory_tracker_catch_all(void) { mavrek::log(mavrek::msg::tracker::catch_all); }

MAVREK_API uint64_t kesdb_fetch_TLS_caller_pc(void) { return current_callsite(CALLSITE_TAG_FETCH_FALLBACK); }

MAVREK_API void add_mspace_block(mavrek_handle_s *handle, void *block) {
    if (handle == nullptr || handle->header == nullptr || block == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("add_mspace_block", handle == nullptr ? "handle" : block == nullptr ? "block" : "the handle's header");
        return;
    }
    const mavrek::region::serialised serial(handle);
    block_added(handle, checked_tracker(handle), block, mavrek::heap::owned_block_size(handle, block));
}

MAVREK_API void remove_mspace_block(mavrek_handle_s *handle, void *block) {
    if (handle == nullptr || handle->header == nullptr || block == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("remove_mspace_block", handle == nullptr ? "handle" : block == nullptr ? "block" : "the handle's header");
        return;
    }
    const mavrek::region::serialised serial(handle);
    if (handle->tracker == nullptr) return;
    // The trailer is read at the end the block's head gives: only once the
    // block is known to be one of the heap's.
    const uint64_t size = mavrek::heap::owned_block_size(handle, block);
    uint32_t trailer;
    std::memcpy(&trailer, mavrek::heap::trailer_of(block, size), sizeof trailer);
    if (memory_tracker_s *t = checked_tracker(handle); t != nullptr) block_removed(t, block, size, trailer);
}

}  // extern "C"

namespace mavrek::diag {

void block_added(mavrek_handle_s *handle, memory_tracker_s *t, void *block, uint64_t size) {
    uint32_t trailer = TRAILER_UNTRACKED;
    if (t == nullptr || (t->flags & MT_TRACKING) == 0) {
        if (t != nullptr) {
            ++t->add_calls;
            if ((t->flags & MT_WARMUP) != 0) {
                if (std::difftime(std::time(nullptr), static_cast<time_t>(t->start_time)) < TRACKER_WARMUP_SECONDS) {
                    ++t->untracked_count;
                } else {
                    log(msg::tracker::untracked_tracking, t->untracked_count);
                    t->flags = static_cast<uint8_t>((t->flags & ~MT_WARMUP) | MT_TRACKING);
                }
            }
        }
        std::memcpy(heap::trailer_of(block, size), &trailer, sizeof trailer);
        return;
    }
    // Until the trailer is written: a hook cut short in between is repaired
    // from the trailers.
    const tracker_update update(t);
    ++t->add_calls;
    const uint64_t callsite = current_callsite(CALLSITE_TAG_ALLOC_FALLBACK);
    if (const uint32_t offset = entry_for(handle, t, callsite); offset != 0) {
        callsite_entry_s &e = *reinterpret_cast<callsite_entry_s *>(t->area + offset);
        ++e.allocs;
        e.bytes += static_cast<uint32_t>(size);
        trailer = entry_index(offset);
    }
    if ((t->flags & MT_BACKTRACE) != 0 && t->backtrace_callsite == callsite) {
        log(msg::tracker::callsite_alloc, block, callsite);
        backtrace_at(mavrek::platform::error);
    }
    std::memcpy(heap::trailer_of(block, size), &trailer, sizeof trailer);
}

}  // namespace mavrek::diag
