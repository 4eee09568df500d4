// The per-thread caches of a thread-safe handle (its lock is the region's,
// region/lock.h).
//
// Small blocks of a thread-safe handle go through per-thread caches, so that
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
// out nor returned by the child) and starts caches of its own, counted as
// its own open.  Before the fork the forking thread takes the caches' own
// locks, then (region/lock.h) the handles' locks.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "heap/heap.h"
#include "mavrek.h"
#include "region/lock.h"
#include "region/region.h"

namespace mavrek::heap {

struct thread_cache;
struct cache_depot;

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

// The caches of one thread-safe handle (in the heap's record of the open).
// Its first line is read by every cached call and written only when the
// handle becomes thread-safe: nothing the locked calls change lies there.
struct alignas(64) thread_sync {
    uint64_t serial = 0;     // this handle's number among the process's thread-safe handles, never reused
    mstate mspace = nullptr;  // the heap state (the header's mspace, read once: a locked call writes beside it)
    region::handle_lock *lock = nullptr;  // the handle's lock, which orders the caches' bookkeeping
    thread_cache *caches = nullptr;  // every thread's cache of this handle, under lock
    thread_cache *orphans = nullptr;  // caches whose threads ended, given back by the next locked call
    cache_depot *depot = nullptr;      // batches one thread's cache gave up and another's may take
    // Whether this open is counted among those whose caches may hold
    // blocks, and the key of their marks (read from the state when it was
    // counted); both under lock.
    bool counted = false;
    uint32_t key = 0;
    thread_sync *next_sync = nullptr;  // the process's thread-safe handles
    alignas(64) older_segments older;
};

// The caches of a thread-safe handle, null otherwise.
inline thread_sync *sync_of(const mavrek_handle_s *h) {
    return h != nullptr && h->state != nullptr ? heap_record(h)->caches : nullptr;
}

// Sets up the caches of a handle that has its lock already (nobody else
// using it); false when there is no memory for them.
bool make_caches(mavrek_handle_s *h);
// Whether the caches may hold blocks of the heap (the open is counted in
// the call mark): giving them back changes the heap, under the key mutex
// when other processes share it.
bool caches_counted(const mavrek_handle_s *h);
// At the close, or when the handle goes back to the default (nobody else
// using it): every cached chunk goes back to the heap, the open is counted
// out, and the caches go.  The handle keeps its lock.
void drop_caches(mavrek_handle_s *h);

// The cached paths of file_malloc and file_free: a block from the calling
// thread's cache (or a batch from the depot or the heap, under the lock),
// or null with errno ENOMEM when the heap has no room for a batch; a
// release cached, or given back to the heap here.  What the caches decline
// (a size past them, a tracker attached, no memory for a cache, a block
// the locked release must judge) goes to the locked paths that the floor
// above gives once (they run the tracker's hooks).
using locked_malloc_fn = void *(*)(mavrek_handle_s *h, thread_sync *s, uint64_t length);
using locked_free_fn = void (*)(mavrek_handle_s *h, thread_sync *s, void *block);
void set_locked_paths(locked_malloc_fn m, locked_free_fn f);
void *cached_malloc(mavrek_handle_s *h, thread_sync *s, uint64_t length);
void cached_free(mavrek_handle_s *h, thread_sync *s, void *block);
// After a locked release of a thread-safe handle (under the lock): the
// older segments read anew when the newest segment changed.
void refresh_older_segments(mavrek_handle_s *h, thread_sync *s);

// Every cached chunk back into the heap (under the handle's lock, inside a
// heap call).
void return_cached(mavrek_handle_s *h, thread_sync *s);
// The cached chunks' addresses, sorted (under the handle's lock).
std::vector<uintptr_t> cached_chunks(thread_sync *s);

}  // namespace mavrek::heap
