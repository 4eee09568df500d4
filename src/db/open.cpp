// Opening and closing a database: the region's mapping, the heap laid in a
// new one or checked in an existing one, the takeover of what the last
// user left, the floors' records of the open.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "db/db.h"
#include "diag/tracker.h"
#include "heap/heap.h"
#include "heap/threads.h"
#include "region/lock.h"
#include "region/open.h"

namespace mavrek::db {
namespace {

using region::open_attempt;

// The records of the floors above the region, one after another.
constexpr std::size_t records_size = heap::heap_record_size + diag::diag_record_size;

// Once the whole region is mapped: the heap's first chunk is the state
// chunk, with the head a creation gives it.
bool heap_state_fits(const mavrek_header_s *hdr) {
    const auto *state_chunk =
        reinterpret_cast<const heap::malloc_chunk *>(static_cast<char *>(hdr->mspace) - heap::MEM_OFFSET);
    return heap::state_chunk_head_ok(state_chunk->head);
}

// An overflow file of the right length may still be another's: another
// database's of the same base name, or any file put in its place.  The few
// heap records that the state names inside the overflow area must agree
// with the state (no walk of the chunks).  A heap whose call mark is set is
// let through: a call cut short leaves those records half changed, and the
// repair that mends it walks the chunks themselves.  So is a database that
// another process has open (this open is not alone): its heap calls may be
// changing those records, and its trims shortening the file under this
// open's mapping, while they are read; it compared them when it was alone.
bool overflow_fits_heap(open_attempt &a) {
    if (!a.exclusive || a.state->hugetlb == 0 || a.state->overflow_fd < 0) return true;
    mavrek_handle_s *h = a.handle;
    heap::heap_ref hr{};
    if (heap::call_phase(h->header) != 0 || !heap::try_heap_of(h, h->header->mspace, hr)) return true;
    const auto from = reinterpret_cast<uintptr_t>(a.state->overflow_addr);
    if (const heap::damage d = heap::records_within(hr, from, from + a.state->overflow_len)) {
        log(msg::main::overflow_mismatch, static_cast<const char *>(a.overflow_path), d.what, d.where);
        errno = EINVAL;
        return false;
    }
    return true;
}

// What the open of an existing database checks and takes over once the
// region is mapped; false when it must fail (errno, message, a.why).
bool open_existing_heap(open_attempt &a, const char *path) {
    if (!overflow_fits_heap(a)) return false;
    if (!heap_state_fits(a.handle->header)) {
        if (a.state->hugetlb != 0) log(msg::main::huge_header_uninitialized, path);
        else log(msg::main::header_uninitialized, path);
        errno = EINVAL;
        a.why = "not a database file: its heap state is not inside it";
        return false;
    }
    if (a.exclusive && !take_over_alone(a, path)) return false;
    // Alone, since the heap is read: the first open of a copy is.
    return !a.exclusive || reserve_unbooked_holes(a.handle, path);
}

}  // namespace

const char *flags_refusal(uint32_t flags, const char *path, region::open_attempt &a) {
    constexpr uint32_t kinds = MAVREK_MAP_SHARED | MAVREK_MAP_PRIVATE | MAVREK_MAP_READ_ONLY;
    constexpr uint32_t modes = MAVREK_OPEN_ONLY | MAVREK_CREATE_ONLY;
    const uint32_t kind = flags & kinds;
    if ((flags & ~(kinds | modes | MAVREK_INIT_KEY_MUTEX)) != 0) return "bits that name nothing";
    if (kind == 0) return "no mapping kind (MAVREK_MAP_SHARED, MAVREK_MAP_PRIVATE or MAVREK_MAP_READ_ONLY)";
    if ((kind & (kind - 1)) != 0) return "more than one mapping kind";
    if ((flags & modes) == modes) return "both MAVREK_OPEN_ONLY and MAVREK_CREATE_ONLY";
    a.read_only = kind == MAVREK_MAP_READ_ONLY;
    a.mode = (flags & MAVREK_OPEN_ONLY) != 0     ? region::open_mode::open_only
             : (flags & MAVREK_CREATE_ONLY) != 0 ? region::open_mode::create_only
                                                 : region::open_mode::open_or_create;
    if (path == nullptr && a.read_only) return "an anonymous region cannot be read-only";
    if (path == nullptr && a.mode == region::open_mode::open_only) return "an anonymous region has nothing to open";
    if (a.read_only && a.mode == region::open_mode::create_only) return "a read-only open creates nothing";
    return nullptr;
}

}  // namespace mavrek::db

using namespace mavrek;

extern "C" {

MAVREK_API mavrek_handle_s *mavrek_init2(const char *path, int *created, void *addr, uint32_t flags,
                                         uint64_t init_size) {
    if (created == nullptr) [[unlikely]] {
        region::refuse_null("mavrek_init2", "created");
        log(msg::main::not_opened, path != nullptr ? path : "(anonymous region)", "the created flag's pointer is null");
        errno = EINVAL;
        return nullptr;
    }
    *created = 0;
    heap::init_mparams();
    region::on_mapping_change(&heap::forget_mapping);
    region::open_attempt a;
    if (const char *why = db::flags_refusal(flags, path, a); why != nullptr) {
        log(msg::main::flags_refused, flags, why);
        log(msg::main::not_opened, path != nullptr ? path : "(anonymous region)", "invalid flags");
        errno = EINVAL;
        return nullptr;
    }
    // The mapping's kind: a read-only open maps privately.
    const uint32_t map_flags = (flags & MAVREK_MAP_SHARED) != 0 ? MAVREK_MAP_SHARED : MAVREK_MAP_PRIVATE;
    if (!region::open_region(a, path, addr, map_flags, init_size, db::records_size)) return nullptr;
    mavrek_header_s *hdr = a.handle->header;
    if (a.created != 0) {
        // A new region: the heap takes all of it after the header.
        char *m = static_cast<char *>(a.map_addr);
        const uint64_t len = a.state->heap_len + region::header_page;
        hdr->mspace = heap::create_mspace_with_base(m + region::heap_offset, len - region::heap_offset, 0);
    } else if (!db::open_existing_heap(a, path)) {
        region::fail_open(a, path);
        return nullptr;
    }
    return region::finish_open(a, path, (flags & MAVREK_INIT_KEY_MUTEX) != 0, created);
}

MAVREK_API int mavrek_uninit(mavrek_handle_s *handle) {
    if (handle == nullptr) [[unlikely]] {
        region::refuse_null("mavrek_uninit", "handle");
        return EINVAL;
    }
    region::forget_open(handle);
    db::drop_thread_safety(handle);
    diag::release_open(handle);
    return region::close_region(handle);
}

}  // extern "C"
