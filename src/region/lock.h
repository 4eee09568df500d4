// The lock of a thread-safe handle (mavrek_set_thread_safe).  Such a
// handle owns a process-local lock; every public call on it runs under it,
// taken once per thread: a call made from inside another, or from a walk's
// or a leak report's callback on the same thread, does not take it again.
// A handle that was never made thread-safe has no lock and pays one test.
//
// The lock orders this process's threads only.  Processes that share a
// database still order their calls with the key mutex in the header.
//
// fork: before it, the forking thread takes every handle's lock except
// those it holds itself (for the call it is inside, which stay held in both
// processes), so that a child inherits no lock another thread held; both
// processes let them go after it.  The floors above take their own locks
// around that (they register their handlers after the region's).
#pragma once

#include <pthread.h>

#include <atomic>

#include "mavrek.h"
#include "region/region.h"

namespace mavrek::region {

// A process-private mutex that spins a little before it sleeps: the heap's
// work under it is short, and a sleeping waiter costs more than the work.
class adaptive_mutex {
public:
    adaptive_mutex() {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_, &a);
        pthread_mutexattr_destroy(&a);
    }
    ~adaptive_mutex() { pthread_mutex_destroy(&m_); }
    adaptive_mutex(const adaptive_mutex &) = delete;
    adaptive_mutex &operator=(const adaptive_mutex &) = delete;
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }

private:
    pthread_mutex_t m_;
};

struct handle_lock {
    adaptive_mutex mutex;
    std::atomic<pthread_t> holder{0};  // the thread that holds it, 0 when none
    handle_lock *next = nullptr;       // the process's handle locks
    bool taken_for_fork = false;       // taken before a fork by the forking thread
};

// The calling thread's innermost held handle lock, null when none
// (constinit: other files reach it directly, with no check for an
// initialiser of its own).
extern __attribute__((tls_model("initial-exec"))) constinit thread_local handle_lock *held_lock;

// The handle's lock, null for a handle that is not thread-safe.
inline handle_lock *lock_of(const mavrek_handle_s *h) {
    return h != nullptr && h->state != nullptr ? state_of(h)->lock : nullptr;
}

// Holds the handle's lock for a scope, unless the handle has none or this
// thread holds it already.
class serialised {
public:
    explicit serialised(const mavrek_handle_s *h) : serialised(lock_of(h)) {}
    explicit serialised(handle_lock *l) {
        if (l == nullptr) return;
        prev_ = held_lock;
        if (l == prev_) return;
        l->mutex.lock();
        l->holder.store(pthread_self(), std::memory_order_relaxed);
        held_lock = taken_ = l;
    }
    ~serialised() {
        if (taken_ == nullptr) return;
        held_lock = prev_;
        taken_->holder.store(0, std::memory_order_relaxed);
        taken_->mutex.unlock();
    }
    serialised(const serialised &) = delete;
    serialised &operator=(const serialised &) = delete;

private:
    handle_lock *prev_ = nullptr;
    handle_lock *taken_ = nullptr;
};

// Gives h a lock of its own (no other thread may be using h meanwhile);
// false when there is no memory for it.  h keeps a lock it has.
bool make_thread_safe(mavrek_handle_s *h);
// Takes h's lock away (at its close, or when it goes back to the default;
// no other thread may be using it).
void drop_lock(mavrek_handle_s *h);

}  // namespace mavrek::region
