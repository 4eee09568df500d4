// The call-site tracker's records, stored in the database heap: a 64-byte
// control record and an area holding an AVL tree of 32-byte entries, one per
// allocating call site.  The records, their flags and the area's sizes are
// declared with their layout checks in the installed
// include/mavrek_inspect.h (changing one changes the file format); what
// follows is the library's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "heap/heap.h"
#include "mavrek.h"
#include "mavrek_inspect.h"
#include "platform/trace.h"

namespace mavrek::diag {

struct callsite_table;  // tracker.cpp

// What the diagnostics keep of one open, in the record after the heap's:
// the tracker's call sites and their entries' offsets, so that an
// allocation finds its entry without searching the tree (a cache in
// process memory; null until the tracker counts).
struct open_diag {
    callsite_table *sites;
};
constexpr std::size_t diag_record_size = region::rounded_record(sizeof(open_diag));
inline open_diag *diag_record(const mavrek_handle_s *h) { return reinterpret_cast<open_diag *>(heap::records_above_heap(h)); }
// At the close: what the record holds goes.
void release_open(mavrek_handle_s *h);

constexpr double TRACKER_WARMUP_SECONDS = 180.0;
constexpr uint64_t CALLSITE_TAG_FETCH_FALLBACK = 0xB41E5E5305EFC000;
constexpr uint64_t CALLSITE_TAG_ALLOC_FALLBACK = 0xB41E5E5305EFC001;

// Entries actually in the area, whatever a damaged record says.
inline uint32_t entries_in_use(const memory_tracker_s *t) {
    return t->entry_count < TRACKER_MAX_ENTRIES ? t->entry_count : TRACKER_MAX_ENTRIES;
}

inline uint32_t entry_offset(uint32_t index) { return TRACKER_HEADER_SIZE + index * uint32_t{sizeof(callsite_entry_s)}; }
inline uint32_t entry_index(uint32_t offset) { return (offset - TRACKER_HEADER_SIZE) / uint32_t{sizeof(callsite_entry_s)}; }

// Why the record at t cannot be the tracker of h's database (it or its
// area does not lie whole and aligned inside the heap area this process
// maps, or its entries are not its area's), or null when it can.  The
// record's address usually comes from the file, so every use checks it.
const char *tracker_misfit(const mavrek_handle_s *h, const memory_tracker_s *t);
// The handle's tracker, checked: aborts (the heap's corruption end) when
// it does not fit.
memory_tracker_s *checked_tracker(const mavrek_handle_s *h);

// A hook changes the tree and the counts in several stores: while it runs
// the record's second reserved word holds TRACKER_UPDATING (it is 0 at
// rest).  Whoever finds it set (the next hook, or the takeover of a key
// mutex whose holder died) knows that a hook was cut short, and rebuilds the
// tree from the entries and every entry's counts from the trailers of the
// live blocks.
constexpr uint32_t TRACKER_UPDATING = 0x4B4F4F48;  // "HOOK"
void repair_tracker_if_cut_short(mavrek_handle_s *h);

// file_malloc, file_realloc and file_free keep the mark for their whole
// run when a tracker is attached: a block cut off between the heap's part
// and the hook's (allocated but not yet counted, uncounted but not yet
// freed) then has its counts rebuilt from its trailer too.
class tracked_call {
public:
    explicit tracked_call(const mavrek_handle_s *h) : t_(h->tracker != nullptr ? begin(h) : nullptr) {}
    // The handle's tracker as the call checked it at its start, or null.
    memory_tracker_s *tracker() const { return t_; }
    ~tracked_call() {
        if (t_ != nullptr) end(t_);
    }
    tracked_call(const tracked_call &) = delete;
    tracked_call &operator=(const tracked_call &) = delete;

private:
    static memory_tracker_s *begin(const mavrek_handle_s *h);
    static void end(memory_tracker_s *t);
    memory_tracker_s *t_;
};

// Makes this open's table of call sites for tracker t, so that the hooks
// need not allocate it (they still double it when it fills); without
// memory for it the hooks search the tree.
void prepare_callsite_table(mavrek_handle_s *h, const memory_tracker_s *t);

// Creates a record and its area in the heap of `header`'s database; null
// when the heap has no room (messages 21 and 22).
memory_tracker_s *memory_tracker_create(mavrek_handle_s *handle, mavrek_header_s *header);
// Empties every entry and the tree; flags and byte totals stay.
void memory_tracker_clear(memory_tracker_s *record);

}  // namespace mavrek::diag
