// The databases this process has open, so that a call given only an
// address (the heap walk, undo-log recovery) learns from this process's
// own mapping which region it may read and write, never from a file; and
// the hook through which a floor above hears that a mapping changed.
#include <pthread.h>

#include <cstdio>
#include <mutex>

#include "region/region.h"

namespace mavrek::region {
namespace {

std::mutex registry_lock;
open_state *newest_open = nullptr;

// A child forked while another thread holds the lock would wait for it for
// ever: the forking thread takes it before the fork and both processes let
// it go.  Installed by the first open, before any thread-safe handle
// installs its own (heap/threads.cpp), so that it is taken after those
// (the last installed is taken first), as a handle's lock nests it.
void lock_for_fork() { registry_lock.lock(); }
void unlock_after_fork() { registry_lock.unlock(); }
void unlock_in_child() {
    // Alone in the child: the opens it inherited need a watch of its own.
    for (open_state *s = newest_open; s != nullptr; s = s->next_open) watch_writes_in_child(s->handle);
    registry_lock.unlock();
}
pthread_once_t fork_watch_once = PTHREAD_ONCE_INIT;

}  // namespace

mapping_hook mapping_changed_hook = nullptr;

void on_mapping_change(mapping_hook hook) { mapping_changed_hook = hook; }

void register_open(const mavrek_handle_s *h) {
    pthread_once(&fork_watch_once, [] { pthread_atfork(lock_for_fork, unlock_after_fork, unlock_in_child); });
    open_state *s = state_of(h);
    std::lock_guard<std::mutex> g(registry_lock);
    s->handle = h;
    s->registered_len = s->pub.heap_len + header_page;
    s->prev_open = nullptr;
    s->next_open = newest_open;
    if (newest_open != nullptr) newest_open->prev_open = s;
    newest_open = s;
}

void forget_open(const mavrek_handle_s *h) {
    open_state *s = state_of(h);
    std::lock_guard<std::mutex> g(registry_lock);
    if (s->handle != h) return;  // never registered
    if (s->prev_open != nullptr) {
        s->prev_open->next_open = s->next_open;
    } else {
        newest_open = s->next_open;
    }
    if (s->next_open != nullptr) s->next_open->prev_open = s->prev_open;
    s->handle = nullptr;
}

void registry_mapping_changed(const mavrek_handle_s *h) {
    open_state *s = state_of(h);
    std::lock_guard<std::mutex> g(registry_lock);
    s->registered_len = s->pub.heap_len + header_page;
}

const mavrek_handle_s *handle_holding(const void *p, std::size_t len) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    std::lock_guard<std::mutex> g(registry_lock);
    for (const open_state *s = newest_open; s != nullptr; s = s->next_open) {
        const auto base = reinterpret_cast<uintptr_t>(s->handle->header);
        const uint64_t mapped = s->registered_len;
        if (a >= base && a - base <= mapped && mapped - (a - base) >= len) return s->handle;
    }
    return nullptr;
}

bool open_overlapping(const void *p, std::size_t len, char *out, std::size_t out_len) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    std::lock_guard<std::mutex> g(registry_lock);
    for (const open_state *s = newest_open; s != nullptr; s = s->next_open) {
        const auto base = reinterpret_cast<uintptr_t>(s->handle->header);
        if (a < base + s->registered_len && base < a + len) {
            std::snprintf(out, out_len, "%s", s->path != nullptr ? s->path : "(anonymous region)");
            return true;
        }
    }
    return false;
}

}  // namespace mavrek::region
