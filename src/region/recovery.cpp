// Taking a database over after a crash: the heap repair after a call cut
// short, and the key mutex's takeover when its holder died.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/tracker.h"
#include "heap/heap.h"
#include "platform/sys.h"
#include "region/region.h"

namespace mavrek::region {

bool repair_after_crash(mavrek_handle_s *h, char *what, std::size_t len, bool alone) {
    heap::repair_report r;
    mapping_changed(h);  // what was learnt of the heap before the crash goes
    if (!heap::repair_heap(h, r, alone)) {
        std::snprintf(what, len, "%s at %p", r.what, r.where);
        return false;
    }
    std::snprintf(what, len,
                  "heap repaired: %llu chunks in %llu segments walked, %llu free chunks rebinned, %llu merged, "
                  "%llu cached blocks freed",
                  static_cast<unsigned long long>(r.chunks), static_cast<unsigned long long>(r.segments),
                  static_cast<unsigned long long>(r.free_chunks), static_cast<unsigned long long>(r.merged),
                  static_cast<unsigned long long>(r.reclaimed));
    return true;
}

}  // namespace mavrek::region
