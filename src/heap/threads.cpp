// mavrek_set_thread_safe and the end of a handle's lock.
#include "heap/threads.h"

#include <cerrno>
#include <new>

namespace mavrek::heap {

thread_local thread_sync *held_sync = nullptr;

void forget_sync(mavrek_handle_s *h) {
    if (h->state == nullptr) return;
    region::open_state *s = region::state_of(h);
    delete s->sync;
    s->sync = nullptr;
}

}  // namespace mavrek::heap

extern "C" MAVREK_API int mavrek_set_thread_safe(mavrek_handle_s *handle, int on) {
    using namespace mavrek;
    if (handle == nullptr || handle->header == nullptr || handle->state == nullptr) return EINVAL;
    region::open_state *s = region::state_of(handle);
    if (on == 0) {
        if (heap::held_sync == s->sync && s->sync != nullptr) return EBUSY;  // from inside a call
        heap::forget_sync(handle);
        return 0;
    }
    if (s->sync != nullptr) return 0;
    s->sync = new (std::nothrow) heap::thread_sync;
    return s->sync == nullptr ? ENOMEM : 0;
}
