// Thread-safe handles.  A handle made thread-safe (mavrek_set_thread_safe)
// owns a process-local lock; every public call on it runs under that lock,
// taken once per thread (a call made from inside another, or from a walk's
// or a leak report's callback on the same thread, does not take it again).
// A handle that was never made thread-safe has no lock and pays one test.
//
// Small blocks of such a handle go through per-thread caches, so that
// threads do not queue on the lock for every call.  A cached chunk stays in
// use as far as the heap and the file are concerned (a reader of the file
// sees an allocated block); its first two words hold the cache's link and a
// mark (heap.h, cache_mark: keyed by a random key of the database, so that
// no block's contents pass for it).  file_free caches a block of up to
// CACHED_CHUNK_MAX bytes only when the locked release would check nothing
// more than its own path does, without the lock: an in-use chunk of this
// heap in its newest segment (or before the record chunk of an older one,
// as older_segments lists them), whose predecessor and successor are both in
// use (so that the release would merge with neither) and whose successor
// knows it is in use.  Everything else takes the locked release, which
// refuses it or frees it.  file_malloc takes a cached chunk of the size.
// A cache that overflows leaves a batch in the handle's depot, one that runs
// dry takes a batch from there (a short lock of its own), so that blocks
// one thread frees feed another's allocations; past the depot's room the
// batches go to and come from the heap under the handle's lock.  The walk,
// the statistics and the leak scan leave cached chunks out; a close, the
// switch back and a trim return them to the heap.
//
// The first cache of an open counts the open in the header's call mark
// (heap.h, CACHES_HELD), and its close counts it out: a process that dies
// leaves its count, and the next open that is alone takes the blocks its
// caches held back into the heap.
//
// fork: the child of a process with thread-safe handles forgets what its
// copies of the caches and depots hold (the parent's blocks: never handed
// out nor returned by the child), starts caches of its own, counted as its
// own open, and inherits no lock another thread held: before the fork the
// forking thread takes the locks, the handles' locks among them (those it
// holds itself stay held in both processes, for the call it is inside).
//
// The lock orders this process's threads only.  Processes that share a
// database still order their calls with the key mutex in the header.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "heap/heap.h"
#include "mavrek.h"
#include "region/region.h"

namespace mavrek::heap {

struct thread_cache;
struct cache_depot;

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

// The older segments of the heap as the lock's holder last read them, so
// that a release without the lock can tell whether a block lies in one.
// Older segments never change (only the newest grows, shrinks or gives way
// to a new one), so the list holds until the newest segment's base moves.
// A sequence lock: `version` is odd while the holder rewrites the list.
struct older_segments {
    static constexpr unsigned MAX = 8;
    std::atomic<uint64_t> version{0};
    std::atomic<uintptr_t> newest_base{0};  // the newest segment's base when read; 0: never read
    std::atomic<unsigned> count{0};
    // Each segment's first chunk and its record chunk, before which its
    // chunks end.
    std::atomic<uintptr_t> first[MAX] = {};
    std::atomic<uintptr_t> record[MAX] = {};
};

struct thread_sync {
    adaptive_mutex lock;
    std::atomic<pthread_t> holder{0};  // the thread that holds lock, 0 when none
    thread_cache *caches = nullptr;  // every thread's cache of this handle, under lock
    thread_cache *orphans = nullptr;  // caches whose threads ended, given back by the next locked call
    cache_depot *depot = nullptr;      // batches one thread's cache gave up and another's may take
    // Whether this open is counted among those whose caches may hold
    // blocks, and the key of their marks (read from the state when it was
    // counted); both under lock.
    bool counted = false;
    uint32_t key = 0;
    older_segments older;
    thread_sync *next_sync = nullptr;  // the process's thread-safe handles
    bool taken_for_fork = false;       // lock taken before a fork by the forking thread
};

// The calling thread's innermost held handle lock, null when none
// (constinit: other files reach it directly, with no check for an
// initialiser of its own).
extern __attribute__((tls_model("initial-exec"))) constinit thread_local thread_sync *held_sync;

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
        s->holder.store(pthread_self(), std::memory_order_relaxed);
        held_sync = taken_ = s;
    }
    ~serialised() {
        if (taken_ == nullptr) return;
        held_sync = prev_;
        taken_->holder.store(0, std::memory_order_relaxed);
        taken_->lock.unlock();
    }
    serialised(const serialised &) = delete;
    serialised &operator=(const serialised &) = delete;

private:
    thread_sync *prev_ = nullptr;
    thread_sync *taken_ = nullptr;
};

// file_malloc and file_free without the handle's lock or caches, for a
// handle with a header (and a block that is not null).
void *plain_file_malloc(mavrek_handle_s *h, uint64_t length);
void plain_file_free(mavrek_handle_s *h, void *block);

// file_malloc and file_free of a thread-safe handle.
void *cached_malloc(mavrek_handle_s *h, thread_sync *s, uint64_t length);
void cached_free(mavrek_handle_s *h, thread_sync *s, void *block);

// Every cached chunk back into the heap (under the handle's lock, inside a
// heap call).
void return_cached(mavrek_handle_s *h, thread_sync *s);
// The cached chunks' addresses, sorted (under the handle's lock).
std::vector<uintptr_t> cached_chunks(thread_sync *s);

// Ends a handle's lock, at its close or when the handle goes back to the
// default (no other thread may be using it): the cached chunks go back to
// the heap first, and the open is counted out.
void forget_sync(mavrek_handle_s *h);

}  // namespace mavrek::heap
