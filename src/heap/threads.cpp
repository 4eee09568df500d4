// Thread-safe handles: the lock, the per-thread caches of small chunks and
// mavrek_set_thread_safe.
#include "heap/threads.h"

#include <pthread.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "heap/heap.h"

namespace mavrek::heap {

__attribute__((tls_model("initial-exec"))) thread_local thread_sync *held_sync = nullptr;

namespace {

constexpr unsigned CACHE_BINS = CACHED_CHUNK_MAX / 8 + 1;  // bin i: chunks of exactly 8 i bytes
constexpr uint64_t CACHE_BUDGET = 1 << 20;                 // bytes one thread's cache holds at most

// A cached chunk's second word is its cache_mark(): it tells a block
// released twice, and a cached chunk that something wrote into, from the
// rest (and a repair after a crash the chunks that were cached).
// Chunks per bin: about 16 KiB of each size, at least 16 and at most 128.
inline uint32_t cap_of(uint64_t size) { return static_cast<uint32_t>(std::clamp<uint64_t>(16384 / size, 16, 128)); }
// Chunks taken from the heap, or given back to it, under one lock.
inline uint32_t batch_of(uint64_t size) { return std::max<uint32_t>(cap_of(size) / 2, 2); }

inline void write_trailer(void *mem, uint64_t size) {
    const uint32_t untracked = TRAILER_UNTRACKED;
    std::memcpy(heap::trailer_of(mem, size), &untracked, sizeof untracked);
}

// A run of cached chunks, each linked to the next by its first word.
struct chain {
    void *head;
    uint32_t count;
};
inline void *next_in_chain(void *mem) { return reinterpret_cast<void *>(static_cast<uint64_t *>(mem)[0]); }
template <class F>
void for_each_in_chain(void *head, F f) {
    for (void *mem = head; mem != nullptr; mem = next_in_chain(mem)) f(mem);
}

// Guards one thread's cache against the lock holder that empties or reads
// it; its own thread is the only other user, so it is almost never
// contended.
class spin {
public:
    void lock() {
        while (flag_.exchange(true, std::memory_order_acquire)) {
            while (flag_.load(std::memory_order_relaxed)) __builtin_ia32_pause();
        }
    }
    void unlock() { flag_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> flag_{false};
};

}  // namespace

// Batches of one size, each a chain of cached chunks linked as in a bin.
struct cache_depot {
    static constexpr unsigned SLOTS = 16;
    static constexpr uint64_t BUDGET = 16 << 20;  // bytes the depot holds at most
    spin guard;
    uint64_t bytes = 0;
    struct shelf {
        uint32_t n;
        chain b[SLOTS];
    } shelves[CACHE_BINS] = {};
};

struct thread_cache {
    spin guard;
    thread_sync *sync = nullptr;  // null once the handle closed
    thread_cache *next = nullptr;
    uint64_t bytes = 0;
    chain bins[CACHE_BINS] = {};
};

namespace {

// Orders a thread's end against a close: both take it first.
std::mutex binding_lock;

// The calling thread's caches, one per thread-safe handle it used lately.
constexpr unsigned CACHE_SLOTS = 4;
struct cache_slot {
    thread_sync *sync;
    thread_cache *cache;
};
thread_local cache_slot slots[CACHE_SLOTS];

pthread_key_t end_key;
pthread_once_t end_key_once = PTHREAD_ONCE_INIT;

// A cache whose thread is gone, or that gave up its slot: to the handle's
// orphans, whose chunks the next locked call returns; a cache whose handle
// closed is simply deleted.
void let_go(thread_cache *c) {
    std::lock_guard<std::mutex> b(binding_lock);
    thread_sync *s = c->sync;
    if (s == nullptr) {
        delete c;
        return;
    }
    const serialised g(s);  // this thread may hold it already (a callback's call)
    for (thread_cache **p = &s->caches; *p != nullptr; p = &(*p)->next) {
        if (*p == c) {
            *p = c->next;
            break;
        }
    }
    c->next = s->orphans;
    s->orphans = c;
}

void thread_ends(void *) {
    for (cache_slot &sl : slots) {
        if (sl.cache != nullptr) let_go(sl.cache);
        sl = {};
    }
}

void make_end_key() { pthread_key_create(&end_key, thread_ends); }

// The calling thread's cache of s, made and registered on first use; null
// when there is no memory for it.
thread_cache *bind(mavrek_handle_s *h, thread_sync *s) {
    cache_slot *slot = nullptr;
    for (cache_slot &sl : slots) {
        if (sl.sync == s || sl.cache == nullptr || sl.cache->sync == nullptr) {
            slot = &sl;
            break;
        }
    }
    if (slot == nullptr) {  // every slot busy with another open handle: the oldest goes
        let_go(slots[0].cache);
        std::move(slots + 1, slots + CACHE_SLOTS, slots);
        slot = &slots[CACHE_SLOTS - 1];
        *slot = {};
    }
    thread_cache *c = slot->cache;
    if (c == nullptr) {
        c = new (std::nothrow) thread_cache;
        if (c == nullptr) return nullptr;
        pthread_once(&end_key_once, make_end_key);
        pthread_setspecific(end_key, slots);
    }
    {
        const serialised g(s);
        c->sync = s;
        c->next = s->caches;
        s->caches = c;
        // From now on the file may hold cached blocks: a repair after a crash
        // must know (the caller holds the key mutex when others share it).
        const uint32_t mark = h->header->pad1;
        if ((mark & CACHES_HELD) == 0) set_call_mark(h->header, mark | CACHES_HELD);
    }
    *slot = {s, c};
    return c;
}

inline thread_cache *cache_of(mavrek_handle_s *h, thread_sync *s) {
    for (const cache_slot &sl : slots) {
        if (sl.sync == s && sl.cache->sync == s) return sl.cache;
    }
    return bind(h, s);
}

inline bool tracker_attached(const mavrek_handle_s *h) {
    return std::atomic_ref<memory_tracker_s *>(const_cast<mavrek_handle_s *>(h)->tracker)
               .load(std::memory_order_relaxed) != nullptr;
}

// A chunk about to be cached: its mark and an untracked trailer.
inline void mark_cached(void *mem, uint64_t size) {
    static_cast<uint64_t *>(mem)[1] = cache_mark(mem);
    write_trailer(mem, size);
}
// A marked chunk into its bin (the caller holds the cache, or the lock).
inline void link(thread_cache *c, void *mem, uint64_t size) {
    chain &b = c->bins[size >> 3];
    static_cast<uint64_t *>(mem)[0] = reinterpret_cast<uint64_t>(b.head);
    b.head = mem;
    ++b.count;
    c->bytes += size;
}
inline void push(thread_cache *c, void *mem, uint64_t size) {
    mark_cached(mem, size);
    link(c, mem, size);
}

inline void *pop(thread_cache *c, uint64_t size) {
    chain &b = c->bins[size >> 3];
    void *mem = b.head;
    if (mem == nullptr) return nullptr;
    auto *w = static_cast<uint64_t *>(mem);
    if (w[1] != cache_mark(mem)) corruption_abort("cached block written after its release", mem);
    b.head = next_in_chain(mem);
    --b.count;
    c->bytes -= size;
    w[1] = 0;
    return mem;
}

// Every chunk of c back into the heap (under the lock, inside a heap call).
void empty_into_heap(mavrek_handle_s *h, thread_cache *c) {
    c->guard.lock();
    for (uint64_t size = MIN_CHUNK_SIZE; size <= CACHED_CHUNK_MAX; size += 8) {
        while (void *mem = pop(c, size)) internal_free(h, heap_state(h), mem);
    }
    c->guard.unlock();
}

void drain_orphans(mavrek_handle_s *h, thread_sync *s) {
    while (thread_cache *c = s->orphans) {
        s->orphans = c->next;
        empty_into_heap(h, c);
        delete c;
    }
}

void *locked_malloc(mavrek_handle_s *h, thread_sync *s, uint64_t length) {
    const serialised g(s);
    return plain_file_malloc(h, length);
}

void locked_free(mavrek_handle_s *h, thread_sync *s, void *block) {
    const serialised g(s);
    plain_file_free(h, block);
}

// A batch of size from the depot into c's empty bin; false when it has none.
bool from_depot(thread_sync *s, thread_cache *c, uint64_t size) {
    cache_depot *d = s->depot;
    d->guard.lock();
    cache_depot::shelf &sh = d->shelves[size >> 3];
    if (sh.n == 0) {
        d->guard.unlock();
        return false;
    }
    const chain b = sh.b[--sh.n];
    d->bytes -= b.count * size;
    d->guard.unlock();
    c->guard.lock();
    chain &bin = c->bins[size >> 3];
    bin.head = b.head;
    bin.count = b.count;
    c->bytes += b.count * size;
    c->guard.unlock();
    return true;
}

// Half of c's full bin for size into the depot; false when it has no room.
bool to_depot(thread_sync *s, thread_cache *c, uint64_t size) {
    const uint32_t k = batch_of(size);
    c->guard.lock();
    chain &bin = c->bins[size >> 3];
    if (bin.count < k) {  // over the cache's budget with few of this size: the heap takes them
        c->guard.unlock();
        return false;
    }
    void *first = bin.head, *last = first;
    for (uint32_t i = 1; i < k; ++i) last = next_in_chain(last);
    void *rest = next_in_chain(last);
    static_cast<uint64_t *>(last)[0] = 0;
    bin.head = rest;
    bin.count -= k;
    c->bytes -= k * size;
    c->guard.unlock();
    cache_depot *d = s->depot;
    d->guard.lock();
    cache_depot::shelf &sh = d->shelves[size >> 3];
    const bool room = sh.n < cache_depot::SLOTS && d->bytes + k * size <= cache_depot::BUDGET;
    if (room) {
        sh.b[sh.n++] = {first, k};
        d->bytes += k * size;
    }
    d->guard.unlock();
    if (room) return true;
    c->guard.lock();  // no room: the chain goes back where it was
    static_cast<uint64_t *>(last)[0] = reinterpret_cast<uint64_t>(bin.head);
    bin.head = first;
    bin.count += k;
    c->bytes += k * size;
    c->guard.unlock();
    return false;
}

// The cache's bin for size ran dry: a batch from the heap, one of which
// is the caller's block.  The batch is one span from the heap cut into
// chunks of size (the last one takes what is left), so that a thread's
// chunks lie together and a release reads heads its own thread wrote.  The
// pieces' heads go in first, inside the span's bytes, and the span's own
// head last: killed in between, the span is still one chunk in use.
void *refill(mavrek_handle_s *h, thread_sync *s, thread_cache *c, uint64_t size) {
    const serialised g(s);
    const heap_call call(h);
    drain_orphans(h, s);
    mstate m = heap_state(h);
    const uint64_t want = std::min<uint64_t>(batch_of(size), (CACHE_BUDGET - std::min(c->bytes, CACHE_BUDGET)) / size);
    void *span = want >= 2 ? internal_malloc(h, m, want * size - CHUNK_OVERHEAD) : nullptr;
    if (span == nullptr) {
        void *one = internal_malloc(h, m, size - CHUNK_OVERHEAD);
        if (one != nullptr) write_trailer(one, chunksize(mem2chunk(one)));
        return one;
    }
    const mchunkptr sp = mem2chunk(span);
    const uint64_t total = chunksize(sp);
    uint64_t n = total / size, rest = total - n * size;
    if (rest != 0 && rest < MIN_CHUNK_SIZE) {  // too small to stand alone: the last piece takes it
        --n;
        rest += size;
    }
    // The pieces' heads and marks first: should the process die before the
    // bins know them, they are cached chunks a repair gives back.
    void *last = rest != 0 ? chunk2mem(chunk_plus_offset(sp, n * size)) : nullptr;
    const bool keep = rest != 0 && rest <= CACHED_CHUNK_MAX && c->bins[rest >> 3].count < cap_of(rest);
    for (uint64_t i = 1; i < n; ++i) {
        put_head(chunk_plus_offset(sp, i * size), size | INUSE_BITS);
        mark_cached(chunk2mem(chunk_plus_offset(sp, i * size)), size);
    }
    if (rest != 0) {
        put_head(mem2chunk(last), rest | INUSE_BITS);
        if (keep) mark_cached(last, rest);
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    put_head(sp, (sp->head & PINUSE) | CINUSE | size);
    write_trailer(span, size);
    c->guard.lock();
    for (uint64_t i = 1; i < n; ++i) link(c, chunk2mem(chunk_plus_offset(sp, i * size)), size);
    if (keep) link(c, last, rest);
    c->guard.unlock();
    if (rest != 0 && !keep) internal_free(h, m, last);
    return span;
}

// The cache's bin for size is full: the block and half the bin go back.
void overflow(mavrek_handle_s *h, thread_sync *s, thread_cache *c, void *block, uint64_t size) {
    const serialised g(s);
    const heap_call call(h);
    drain_orphans(h, s);
    mstate m = heap_state(h);
    internal_free(h, m, block);
    c->guard.lock();
    for (uint32_t i = 0, n = batch_of(size); i < n; ++i) {
        void *mem = pop(c, size);
        if (mem == nullptr) break;
        internal_free(h, m, mem);
    }
    c->guard.unlock();
}

}  // namespace

void *cached_malloc(mavrek_handle_s *h, thread_sync *s, uint64_t length) {
    if (length > CACHED_CHUNK_MAX - 16 || tracker_attached(h)) {
        return locked_malloc(h, s, length);
    }
    const uint64_t size = request2size(length + 4);
    thread_cache *c = cache_of(h, s);
    if (c == nullptr) return locked_malloc(h, s, length);
    c->guard.lock();
    void *mem = pop(c, size);
    c->guard.unlock();
    if (mem == nullptr) {
        if (!from_depot(s, c, size)) return refill(h, s, c, size);
        c->guard.lock();
        mem = pop(c, size);
        c->guard.unlock();
    }
    write_trailer(mem, size);
    return mem;
}

void cached_free(mavrek_handle_s *h, thread_sync *s, void *block) {
    if (tracker_attached(h)) return locked_free(h, s, block);
    // Without the lock: an 8-aligned block inside this process's mapping,
    // its chunk in use and small, its successor a real chunk (not a
    // segment's fencepost) that knows it is in use, not the heap's state.
    // Anything else takes the locked release, which says what is wrong.
    const region::open_state *st = region::state_of(h);
    const uintptr_t lo = std::atomic_ref<uintptr_t>(const_cast<uintptr_t &>(st->heap_lo)).load(std::memory_order_relaxed);
    const uintptr_t hi = std::atomic_ref<uintptr_t>(const_cast<uintptr_t &>(st->heap_hi)).load(std::memory_order_relaxed);
    const auto a = reinterpret_cast<uintptr_t>(block);
    const mchunkptr p = mem2chunk(block);
    const auto pa = reinterpret_cast<uintptr_t>(p);
    if ((a & 7) != 0 || pa < lo || pa >= hi || hi - pa < CACHED_CHUNK_MAX + 2 * MIN_CHUNK_SIZE ||
        block == h->header->mspace) {
        return locked_free(h, s, block);
    }
    const uint64_t head = load_head(p);
    const uint64_t size = head & ~INUSE_BITS;
    if ((head & CINUSE) == 0 || size < MIN_CHUNK_SIZE || size > CACHED_CHUNK_MAX || (size & 7) != 0) {
        return locked_free(h, s, block);
    }
    const uint64_t next = load_head(chunk_plus_offset(p, size));
    if ((next & PINUSE) == 0 || (next & ~INUSE_BITS) < MIN_CHUNK_SIZE) return locked_free(h, s, block);
    if (static_cast<const uint64_t *>(block)[1] == cache_mark(block)) {
        // Cached now, or a mark left by a process that died with the
        // block in its cache (the block leaked, and is released now).
        const serialised g(s);
        const std::vector<uintptr_t> cached = cached_chunks(s);
        if (std::binary_search(cached.begin(), cached.end(), pa)) corruption_abort("block released twice", block);
        static_cast<uint64_t *>(block)[1] = 0;
    }
    thread_cache *c = cache_of(h, s);
    if (c == nullptr) return locked_free(h, s, block);
    c->guard.lock();
    if (c->bins[size >> 3].count < cap_of(size) && c->bytes + size <= CACHE_BUDGET) {
        push(c, block, size);
        c->guard.unlock();
        return;
    }
    c->guard.unlock();
    if (to_depot(s, c, size)) {
        c->guard.lock();
        push(c, block, size);
        c->guard.unlock();
        return;
    }
    overflow(h, s, c, block, size);
}

void return_cached(mavrek_handle_s *h, thread_sync *s) {
    for (thread_cache *c = s->caches; c != nullptr; c = c->next) empty_into_heap(h, c);
    drain_orphans(h, s);
    cache_depot *d = s->depot;
    d->guard.lock();
    for (cache_depot::shelf &sh : d->shelves) {
        for (; sh.n > 0; --sh.n) {
            for (void *mem = sh.b[sh.n - 1].head; mem != nullptr;) {
                void *next = next_in_chain(mem);
                if (static_cast<uint64_t *>(mem)[1] != cache_mark(mem)) {
                    corruption_abort("cached block written after its release", mem);
                }
                internal_free(h, heap_state(h), mem);  // the release clears the mark
                mem = next;
            }
        }
    }
    d->bytes = 0;
    d->guard.unlock();
}

std::vector<uintptr_t> cached_chunks(thread_sync *s) {
    std::vector<uintptr_t> out;
    auto add = [&](void *mem) { out.push_back(reinterpret_cast<uintptr_t>(mem2chunk(mem))); };
    auto collect = [&](thread_cache *c) {
        c->guard.lock();
        for (const chain &b : c->bins) for_each_in_chain(b.head, add);
        c->guard.unlock();
    };
    for (thread_cache *c = s->caches; c != nullptr; c = c->next) collect(c);
    for (thread_cache *c = s->orphans; c != nullptr; c = c->next) collect(c);
    s->depot->guard.lock();
    for (const cache_depot::shelf &sh : s->depot->shelves) {
        for (unsigned i = 0; i < sh.n; ++i) for_each_in_chain(sh.b[i].head, add);
    }
    s->depot->guard.unlock();
    std::sort(out.begin(), out.end());
    return out;
}

void forget_sync(mavrek_handle_s *h, bool closing) {
    if (h->state == nullptr) return;
    region::open_state *st = region::state_of(h);
    thread_sync *s = st->sync;
    if (s == nullptr) return;
    {
        std::lock_guard<std::mutex> b(binding_lock);
        const serialised g(s);
        if (h->header != nullptr && (s->caches != nullptr || s->orphans != nullptr || s->depot->bytes != 0)) {
            // Other processes may share the heap: the chunks go back under
            // the key mutex, unless this thread holds it already.
            const bool lock_key = (st->pub.map_flags & MAVREK_MAP_SHARED) != 0 && st->pub.fd >= 0 &&
                                  region::key_mutex_set_up(h) && !region::key_mutex_mine(h);
            if (lock_key) mavrek_lock_key_mutex(h);
            {
                const heap_call call(h);
                return_cached(h, s);
            }
            if (lock_key) mavrek_unlock_key_mutex(h);
        }
        // The last user's close leaves no cached block behind: the mark goes.
        // (Trying the exclusive lock may drop the shared one: only at a close.)
        if (closing && h->header != nullptr && (h->header->pad1 & CACHES_HELD) != 0 && st->pub.fd >= 0 &&
            ::flock(st->pub.fd, LOCK_EX | LOCK_NB) == 0) {
            set_call_mark(h->header, h->header->pad1 & ~CACHES_HELD);
            ::flock(st->pub.fd, LOCK_SH);
        }
        for (thread_cache *c = s->caches; c != nullptr; c = c->next) c->sync = nullptr;
        s->caches = nullptr;
    }
    st->sync = nullptr;
    delete s->depot;
    delete s;
}

}  // namespace mavrek::heap

extern "C" MAVREK_API int mavrek_set_thread_safe(mavrek_handle_s *handle, int on) {
    using namespace mavrek;
    if (handle == nullptr || handle->header == nullptr || handle->state == nullptr) return EINVAL;
    region::open_state *s = region::state_of(handle);
    if (on == 0) {
        if (s->sync != nullptr && heap::held_sync == s->sync) return EBUSY;  // from inside a call
        heap::forget_sync(handle, false);
        return 0;
    }
    if (s->sync != nullptr) return 0;
    auto *sync = new (std::nothrow) heap::thread_sync;
    auto *depot = new (std::nothrow) heap::cache_depot;
    if (sync == nullptr || depot == nullptr) {
        delete sync;
        delete depot;
        return ENOMEM;
    }
    sync->depot = depot;
    s->sync = sync;
    return 0;
}
