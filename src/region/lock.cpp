// Handle locks: made, dropped and held across a fork.
#include "region/lock.h"

#include <mutex>
#include <new>

namespace mavrek::region {

__attribute__((tls_model("initial-exec"))) constinit thread_local handle_lock *held_lock = nullptr;

namespace {

// The process's handle locks, for fork; never taken while a handle's lock
// is held.
std::mutex locks_lock;
handle_lock *all_locks = nullptr;

// locks_lock stays held from here until after_fork, so no handle lock can join, leave or be
// deleted while the fork is under way.
void before_fork() {
    locks_lock.lock();
    for (handle_lock *l = all_locks; l != nullptr; l = l->next) {
        // Relaxed order is enough: this thread alone stores its own id, so another thread's racing
        // store can't look like ours.
        l->taken_for_fork = l->holder.load(std::memory_order_relaxed) != pthread_self();
        if (l->taken_for_fork) l->mutex.lock();
    }
}

void after_fork() {
    // The flag decides, since before_fork takes these mutexes without setting holder.
    for (handle_lock *l = all_locks; l != nullptr; l = l->next) {
        if (l->taken_for_fork) l->mutex.unlock();
    }
    locks_lock.unlock();
}

pthread_once_t fork_watch_once = PTHREAD_ONCE_INIT;

}  // namespace

bool make_thread_safe(mavrek_handle_s *h) {
    open_state *s = state_of(h);
    if (s->lock != nullptr) return true;
    auto *l = new (std::nothrow) handle_lock;
    if (l == nullptr) return false;
    // Registered once per process, before the first lock is listed; parent and child share one
    // release handler.
    pthread_once(&fork_watch_once, [] { pthread_atfork(before_fork, after_fork, after_fork); });
    {
        const std::lock_guard<std::mutex> g(locks_lock);
        l->next = all_locks;
        all_locks = l;
    }
    s->lock = l;
    return true;
}

void drop_lock(mavrek_handle_s *h) {
    open_state *s = state_of(h);
    handle_lock *l = s->lock;
    if (l == nullptr) return;
    {
        const std::lock_guard<std::mutex> g(locks_lock);
        // p points at the link itself, so removing the head needs no special case.
        for (handle_lock **p = &all_locks; *p != nullptr; p = &(*p)->next) {
            if (*p == l) {
                *p = l->next;
                break;
            }
        }
    }
    s->lock = nullptr;
    // Freed only once unlinked, as the fork handlers walk the list.
    delete l;
}

}  // namespace mavrek::region
