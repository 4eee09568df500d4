// The conservative leak detector: every 8-byte word of every in-use block
// that points into the region is recorded (pass 1), then every in-use block
// at none of whose 8-byte positions a recorded value points is reported
// (pass 2).  A value can only ever be found at an 8-byte position when it is
// itself a multiple of 8 (the region starts on a page), so the recorded
// values are kept as one bit per 8-byte word of the region, in process
// memory, released before returning: recording is a bit set, and a block's
// test reads the few bitmap words that cover its positions.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "diag/leak.h"
#include "heap/heap.h"
#include "heap/threads.h"
#include "mavrek_inspect.h"
#include "platform/tagged_alloc.h"
#include "platform/trace.h"
#include "region/region.h"

namespace mavrek::diag {
namespace {

constexpr uint64_t LEAK_MARKS_TAG = 0xA87A314857DB0002;

struct leak_scan_s {
    void *ignore;
    file_leak_callback callback;
    void *user_data;
    clock_t budget;  // clock() ticks both passes may take together
    clock_t start_clock;
    uintptr_t low, high;  // the region test: low < v < high
    std::size_t work_since_clock;  // words scanned since clock() was last read
    uint64_t *marks;  // bit i: a recorded value is low + 8 i
};

// Reading the process's processor time is a system call that costs more
// than scanning a small block, so clock() is read again only once a block
// begins after 4096 words (32 KiB) of scanning since the last reading: a
// run stops at most that much work after its budget is spent.  The first
// block of each pass always reads it.
constexpr std::size_t clock_interval_words = 4096;

bool in_region(const leak_scan_s &s, uint64_t v) { return s.low < v && v < s.high; }

uint64_t word_at(const char *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool skipped(const void *block) {
    uint32_t first;
    std::memcpy(&first, block, sizeof first);
    return first == LEAK_SKIP_MARKER;
}

bool over_budget(leak_scan_s &s, std::size_t block_words) {
    const bool read = s.work_since_clock >= clock_interval_words;
    s.work_since_clock = read ? block_words : s.work_since_clock + block_words;
    return read && std::clock() - s.start_clock > s.budget;
}

// Whether a recorded value is one of the `count` positions from bit `first`.
bool any_marked(const uint64_t *marks, uint64_t first, uint64_t count) {
    uint64_t w = first >> 6;
    const uint64_t last = first + count - 1;
    const uint64_t last_w = last >> 6;
    uint64_t bits = marks[w] & (~uint64_t{0} << (first & 63));
    while (w != last_w) {
        if (bits != 0) return true;
        bits = marks[++w];
    }
    return (bits & (~uint64_t{0} >> (63 - (last & 63)))) != 0;
}

int leak_mark_block(void *arg, void *block, size_t size) {
    auto &s = *static_cast<leak_scan_s *>(arg);
    if (skipped(block)) return 1;
    if (over_budget(s, size / 8)) return 0;
    const char *p = static_cast<const char *>(block);
    const uint64_t span = s.high - s.low - 1;
    for (size_t off = 0; off + 8 < size; off += 8) {
        const uint64_t d = (word_at(p + off) & LEAK_POINTER_MASK) - s.low;
        if (d - 1 < span && d % 8 == 0) s.marks[d >> 9] |= uint64_t{1} << ((d >> 3) & 63);
    }
    return 1;
}

int leak_report_block(void *arg, void *block, size_t size) {
    auto &s = *static_cast<leak_scan_s *>(arg);
    if (skipped(block)) return 1;
    if (over_budget(s, size / 8)) return 0;
    if (block == s.ignore) return 1;
    // The positions off = 0, 8, ... with off + 8 < size.
    if (size > 8 && any_marked(s.marks, (reinterpret_cast<uintptr_t>(block) - s.low) >> 3, (size - 9) / 8 + 1)) {
        return 1;
    }
    const int points = in_region(s, word_at(static_cast<const char *>(block)) & LEAK_POINTER_MASK) ? 1 : 0;
    return s.callback(s.user_data, block, size, points) == 0 ? 0 : 1;
}

int leak_detect(mavrek_handle_s *handle, void *ignore, file_leak_callback callback, void *user_data,
                clock_t budget) {
    if (handle == nullptr || callback == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("file_leak_detect", handle == nullptr ? "handle" : "callback");
        return -1;
    }
    const mavrek::region::serialised serial(handle);
    if (handle->header == nullptr) return 0;
    if (!mavrek::region::files_cover_mapping(handle, "leak scan")) return -1;
    mavrek::heap::heap_ref heap{};
    if (!mavrek::heap::try_heap_of(handle, handle->header->mspace, heap)) {
        return mavrek::heap::refuse_read("leak scan", {"heap state outside the heap area", handle->header->mspace});
    }
    const auto base = reinterpret_cast<uintptr_t>(handle->header);
    const uintptr_t high = base + handle->state->heap_len + mavrek::region::header_page;
    const std::size_t mark_words = (high - base) / 512 + 1;
    auto *marks = static_cast<uint64_t *>(mavrek::platform::tagged_calloc(
        LEAK_MARKS_TAG, &mavrek_type_slot_BYTE, mavrek_type_name_BYTE, &mavrek_module_slot_mavrek,
        mavrek_module_name_mavrek, mark_words, sizeof(uint64_t)));
    if (marks == nullptr) {
        mavrek::log(mavrek::msg::main::leak_table_alloc_failed);
        return 0;
    }
    leak_scan_s s{ignore, callback, user_data, budget, 0, base, high, clock_interval_words, marks};
    s.start_clock = std::clock();
    // A damaged heap stops the marking walk: its references are then
    // incomplete, and reporting would name blocks that are referenced.
    // Chunks in threads' caches are free blocks to the caller: neither
    // references nor leaks.
    std::vector<uintptr_t> cached;
    if (mavrek::heap::thread_sync *t = mavrek::heap::sync_of(handle); t != nullptr) {
        cached = mavrek::heap::cached_chunks(t);
    }
    int rc = mavrek::heap::walk_blocks(heap, leak_mark_block, &s, &cached);
    if (rc == 0) {
        s.work_since_clock = clock_interval_words;
        rc = mavrek::heap::walk_blocks(heap, leak_report_block, &s, &cached);
    }
    mavrek::platform::tagged_free(marks);
    return rc;
}

}  // namespace

}  // namespace mavrek::diag

using namespace mavrek::diag;

extern "C" MAVREK_API int file_leak_detect(mavrek_handle_s *handle, void *ignore, file_leak_callback callback,
                                           void *user_data) {
    return leak_detect(handle, ignore, callback, user_data, LEAK_TIME_BUDGET);
}

extern "C" MAVREK_API int mavrek_leak_detect(mavrek_handle_s *handle, void *ignore, double budget_seconds,
                                             file_leak_callback callback, void *user_data) {
    // Whole ticks, at least one; a day at most, so that the ticks fit.
    if (!(budget_seconds > 0 && budget_seconds <= 86400)) {
        mavrek::log(mavrek::msg::main::leak_budget_refused);
        errno = EINVAL;
        return -1;
    }
    const auto ticks = static_cast<clock_t>(budget_seconds * CLOCKS_PER_SEC);
    return leak_detect(handle, ignore, callback, user_data, ticks > 0 ? ticks : 1);
}
