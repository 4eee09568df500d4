// Holes in a database file at open.  A file copied sparsely (cp, rsync,
// a backup tool), or one whose free chunks gave pages back, may have no
// blocks under parts of the region; a store there on a full disk is a
// SIGBUS.  The heap accounts for the holes under its free chunks' interiors
// and fills those before reuse; every other hole gets its blocks here,
// before the heap writes anything.
#include <algorithm>
#include <cerrno>
#include <vector>

#include "db/db.h"
#include "heap/heap.h"
#include "region/open.h"

namespace mavrek::db {

bool reserve_unbooked_holes(mavrek_handle_s *h, const char *path) {
    using namespace mavrek::region;
    const file_process_state_s *st = h->state;
    if (st->fd < 0 || private_mapping(st) || st->hugetlb != 0) return true;
    const uint64_t length = page_round(st->heap_len + header_page);
    const std::vector<file_range> holes = file_holes(st->fd, header_page, length);
    if (holes.empty()) return true;
    // The holes the heap accounts for stay; a heap the walk finds damaged
    // has every hole filled.
    std::vector<heap::address_range> booked;
    if (!heap::booked_holes(h, booked)) booked.clear();
    std::sort(booked.begin(), booked.end(), [](auto &x, auto &y) { return x.start < y.start; });
    const auto base = reinterpret_cast<uintptr_t>(h->header);
    auto b = booked.begin();
    for (const file_range &hole : holes) {
        uintptr_t at = base + hole.start;
        const uintptr_t end = base + hole.end;
        while (at < end) {
            while (b != booked.end() && b->end <= at) ++b;
            // [at, stop) is not booked; then the booked part is skipped.
            const uintptr_t stop = b != booked.end() && b->start < end ? std::max(at, b->start) : end;
            if (stop > at &&
                reserve_file_space(h, reinterpret_cast<void *>(at), stop - at) == reserve_result::failed) {
                log(msg::main::db_extend_failed, path, static_cast<uint64_t>(stop - at));
                errno = ENOSPC;
                return false;
            }
            at = stop;
            if (b != booked.end() && b->start <= at) at = std::min(end, b->end);
        }
    }
    return true;
}

}  // namespace mavrek::db
