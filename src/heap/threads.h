// Thread-safe handles.  A handle made thread-safe (mavrek_set_thread_safe)
// owns a process-local lock; every public call on it runs under that lock,
// taken once per thread (a call made from inside another, or from a walk's
// or a leak report's callback on the same thread, does not take it again).
// A handle that was never made thread-safe has no lock and pays one test.
//
// The lock orders this process's threads only.  Processes that share a
// database still order their calls with the key mutex in the header.
#pragma once

#include <mutex>

#include "mavrek.h"
#include "region/region.h"

namespace mavrek::heap {

struct thread_sync {
    std::mutex lock;
};

// The calling thread's innermost held handle lock, null when none.
extern thread_local thread_sync *held_sync;

inline thread_sync *sync_of(const mavrek_handle_s *h) {
    return h != nullptr && h->state != nullptr ? region::state_of(h)->sync : nullptr;
}

// Holds the handle's lock for a scope, unless the handle has none or this
// thread holds it already.
class serialised {
public:
    explicit serialised(const mavrek_handle_s *h) : serialised(sync_of(h)) {}
    explicit serialised(thread_sync *s) {
        if (s == nullptr) return;
        prev_ = held_sync;
        if (s == prev_) return;
        s->lock.lock();
        held_sync = taken_ = s;
    }
    ~serialised() {
        if (taken_ == nullptr) return;
        held_sync = prev_;
        taken_->lock.unlock();
    }
    serialised(const serialised &) = delete;
    serialised &operator=(const serialised &) = delete;

private:
    thread_sync *prev_ = nullptr;
    thread_sync *taken_ = nullptr;
};

// Drops a handle's lock at its close (no other thread may be using it).
void forget_sync(mavrek_handle_s *h);

}  // namespace mavrek::heap
