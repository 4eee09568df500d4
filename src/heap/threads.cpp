// The per-thread caches of small chunks of a thread-safe handle.
#include "heap/threads.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "heap/heap.h"
#include "platform/sys.h"

namespace mavrek::heap {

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
    // In the child of a fork, where the thread that held it does not exist.
    void reset() { flag_.store(false, std::memory_order_relaxed); }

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
    uint32_t key = 0;             // sync's key (cache_mark)
    thread_cache *next = nullptr;
    uint64_t bytes = 0;
    chain bins[CACHE_BINS] = {};
};

namespace {

// Orders a thread's end against a close: both take it before the handle's
// lock (a close after the key mutex, when it takes that).
std::mutex binding_lock;

// The floor above's locked paths (set_locked_paths).
locked_malloc_fn locked_malloc = nullptr;
locked_free_fn locked_free = nullptr;

// The process's thread-safe handles, for fork; taken after binding_lock,
// never while a handle's lock is held.
std::mutex syncs_lock;
thread_sync *all_syncs = nullptr;

// A key for the marks of the caches' chunks: random, never 0 (the formula
// of older builds).  Without random bytes from the kernel, the time and
// addresses of this process, mixed.
uint32_t new_cache_key(const void *where) {
    uint32_t k = 0;
    if (platform::sys::getrandom(&k, sizeof k, 0) != static_cast<ssize_t>(sizeof k)) {
        uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     reinterpret_cast<uintptr_t>(where) ^ (reinterpret_cast<uintptr_t>(&k) << 17);
        x = (x ^ (x >> 31)) * 0xBF58476D1CE4E5B9ull;
        k = static_cast<uint32_t>(x ^ (x >> 29) ^ (x >> 32));
    }
    return k != 0 ? k : 0x6D617672;
}

// From its first cache on, an open's caches may hold blocks: it counts
// itself in the header's call mark (under the lock, and the key mutex that
// the caller holds when others share the database).  The first to count
// when nothing is cached anywhere draws the key of the marks; every other
// uses the key it finds.  The key is in the file before the flag.
void count_in(mavrek_handle_s *h, thread_sync *s) {
    mavrek_header_s *hdr = h->header;
    mstate m = heap_state(h);
    const uint32_t word = call_mark(hdr);
    uint32_t opens = word >> CACHE_OPENS_SHIFT;
    if ((word & CACHES_HELD) == 0) {
        m->cache_key = new_cache_key(hdr);
        opens = 0;
    }
    if (opens < CACHE_OPENS_MAX) ++opens;
    set_call_mark(hdr, (word & CALL_PHASE_MASK) | CACHES_HELD | opens << CACHE_OPENS_SHIFT);
    s->key = m->cache_key;
    s->counted = true;
}

// A close (or the switch back) whose caches gave every block back counts
// its open out.  The last one clears the flag, then the key.  A database
// whose caches an older build marked (key 0) keeps the flag for the next
// open that is alone, which may find blocks of theirs; so does a count that
// reached its largest value.
void count_out(mavrek_handle_s *h, thread_sync *s) {
    if (!s->counted) return;
    s->counted = false;
    mavrek_header_s *hdr = h->header;
    mstate m = heap_state(h);
    const uint32_t word = call_mark(hdr);
    uint32_t opens = word >> CACHE_OPENS_SHIFT;
    if (opens == 0 || opens == CACHE_OPENS_MAX) return;
    --opens;
    if (opens == 0 && m->cache_key != 0) {
        set_call_mark(hdr, word & CALL_PHASE_MASK);
        m->cache_key = 0;
        return;
    }
    set_call_mark(hdr, (word & (CALL_PHASE_MASK | CACHES_HELD)) | opens << CACHE_OPENS_SHIFT);
}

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
    const region::serialised g(s->lock);  // this thread may hold it already (a callback's call)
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

}  // namespace

// Reads the older segments anew (under the lock) once the newest one's
// base moved.  A chain that does not follow the heap's rules, or is longer
// than the list, leaves out what it cannot vouch for: those blocks take
// the locked release.
void refresh_older_segments(mavrek_handle_s *h, thread_sync *s) {
    const mstate m = heap_state(h);
    const uintptr_t newest = load_newest_base(m->seg);
    older_segments &o = s->older;
    if (o.newest_base.load(std::memory_order_relaxed) == newest) return;
    const region::open_state *st = region::state_of(h);
    const read_bounds b{st->heap_lo, st->heap_hi};
    if (!b.readable(m, sizeof *m)) return;
    o.version.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    unsigned n = 0;
    uintptr_t ceiling = newest;
    segment_chain chain(b, m);
    while (n < older_segments::MAX && chain.advance() == segment_chain::moved) {
        // Below the newer segment, its record chunk inside its own end.
        if (judge_segment(chain, b.lo, ceiling) != segment_fault::none) break;
        const auto base = reinterpret_cast<uintptr_t>(chain.record()->base);
        const uintptr_t record_chunk = chain.where() - MEM_OFFSET;
        o.first[n].store(first_chunk(base), std::memory_order_relaxed);
        o.record[n].store(record_chunk, std::memory_order_relaxed);
        ++n;
        ceiling = base;
    }
    o.count.store(n, std::memory_order_relaxed);
    o.newest_base.store(newest, std::memory_order_relaxed);
    o.version.fetch_add(1, std::memory_order_release);
}

namespace {

// Whether the chunk [p, p + size) lies whole in an older segment, before
// its record chunk, as far as the list tells without the lock (false when
// the list is being rewritten or was read under another newest segment).
bool in_older_segment(const thread_sync *s, uintptr_t newest, uintptr_t p, uint64_t size) {
    const older_segments &o = s->older;
    const uint64_t v = o.version.load(std::memory_order_acquire);
    if ((v & 1) != 0 || o.newest_base.load(std::memory_order_relaxed) != newest) return false;
    bool found = false;
    const unsigned n = std::min(o.count.load(std::memory_order_relaxed), older_segments::MAX);
    for (unsigned i = 0; i < n && !found; ++i) {
        const uintptr_t first = o.first[i].load(std::memory_order_relaxed);
        const uintptr_t record = o.record[i].load(std::memory_order_relaxed);
        found = p >= first && p < record && size <= record - p;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return found && o.version.load(std::memory_order_relaxed) == v;
}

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
        const region::serialised g(s->lock);
        c->sync = s;
        c->next = s->caches;
        s->caches = c;
        if (!s->counted) count_in(h, s);
        refresh_older_segments(h, s);
        c->key = s->key;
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
[[gnu::always_inline]] inline void mark_cached(void *mem, uint64_t size, uint32_t key) {
    static_cast<uint64_t *>(mem)[1] = cache_mark(mem, key);
    write_trailer(mem, size);
}
// A marked chunk into its bin (the caller holds the cache, or the lock).
[[gnu::always_inline]] inline void link(thread_cache *c, void *mem, uint64_t size) {
    chain &b = c->bins[size >> 3];
    static_cast<uint64_t *>(mem)[0] = reinterpret_cast<uint64_t>(b.head);
    b.head = mem;
    ++b.count;
    c->bytes += size;
}
[[gnu::always_inline]] inline void push(thread_cache *c, void *mem, uint64_t size) {
    mark_cached(mem, size, c->key);
    link(c, mem, size);
}

[[gnu::always_inline]] inline void *pop(thread_cache *c, uint64_t size) {
    chain &b = c->bins[size >> 3];
    void *mem = b.head;
    if (mem == nullptr) return nullptr;
    auto *w = static_cast<uint64_t *>(mem);
    if (w[1] != cache_mark(mem, c->key)) corruption_abort("cached block written after its release", mem);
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
    const region::serialised g(s->lock);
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
        mark_cached(chunk2mem(chunk_plus_offset(sp, i * size)), size, c->key);
    }
    if (rest != 0) {
        put_head(mem2chunk(last), rest | INUSE_BITS);
        if (keep) mark_cached(last, rest, c->key);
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
    const region::serialised g(s->lock);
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

void set_locked_paths(locked_malloc_fn m, locked_free_fn f) {
    locked_malloc = m;
    locked_free = f;
}

void *cached_malloc(mavrek_handle_s *h, thread_sync *s, uint64_t length) {
    if (length > CACHED_CHUNK_MAX - 16 || tracker_attached(h)) return locked_malloc(h, s, length);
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
    // What the cache takes, checked without the lock: an 8-aligned block
    // inside this process's mapping (with room for its successor's head),
    // not the heap's state, its chunk in use and small.  Its successor is a
    // real chunk (not a segment's fencepost) that knows it in use.  And
    // the locked release of it would check nothing more: it lies in the
    // newest segment, or before the record chunk of an older one that the
    // lock's holder read (older_segments), and
    // neither its predecessor nor its successor is free (no neighbour whose
    // footer, head and links the merge would check).  The heads are loaded
    // once; anything else takes the locked release, which frees it or says
    // what is wrong.
    const region::open_state *st = region::state_of(h);
    const uintptr_t lo = std::atomic_ref<uintptr_t>(const_cast<uintptr_t &>(st->heap_lo)).load(std::memory_order_relaxed);
    const uintptr_t hi = std::atomic_ref<uintptr_t>(const_cast<uintptr_t &>(st->heap_hi)).load(std::memory_order_relaxed);
    const auto a = reinterpret_cast<uintptr_t>(block);
    const mchunkptr p = mem2chunk(block);
    const auto pa = reinterpret_cast<uintptr_t>(p);
    if ((a & 7) != 0 || pa < lo || pa >= hi || hi - pa < CACHED_CHUNK_MAX + TOP_FOOT_SIZE ||
        block == h->header->mspace) {
        return locked_free(h, s, block);
    }
    const uint64_t head = load_head(p);
    const uint64_t size = head & ~INUSE_BITS;
    if ((head & CINUSE) == 0 || size < MIN_CHUNK_SIZE || size > CACHED_CHUNK_MAX || (size & 7) != 0) {
        return locked_free(h, s, block);
    }
    thread_cache *c = cache_of(h, s);
    if (c == nullptr) return locked_free(h, s, block);
    if (static_cast<const uint64_t *>(block)[1] == cache_mark(block, c->key)) {
        // Cached now, or a mark left by a process that died with the
        // block in its cache (the block leaked, and is released now).
        const region::serialised g(s->lock);
        const std::vector<uintptr_t> cached = cached_chunks(s);
        if (std::binary_search(cached.begin(), cached.end(), pa)) corruption_abort("block released twice", block);
        static_cast<uint64_t *>(block)[1] = 0;
    }
    const uint64_t next = load_head(chunk_plus_offset(p, size));
    const uintptr_t newest = load_newest_base(static_cast<const malloc_state *>(h->header->mspace)->seg);
    if ((head & PINUSE) == 0 || (next & INUSE_BITS) != INUSE_BITS || (next & ~INUSE_BITS) < MIN_CHUNK_SIZE ||
        newest < lo || (pa < newest && !in_older_segment(s, newest, pa, size))) {
        return locked_free(h, s, block);
    }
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
    return;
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
                if (static_cast<uint64_t *>(mem)[1] != cache_mark(mem, s->key)) {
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

namespace {

// fork.  Before it, the forking thread takes the caches' locks in the order
// the rest of the library nests them (a close's binding_lock, the list of
// handles); the handles' locks (region/lock.h) and the registry of opens
// (region/registry.cpp) are taken after these, as the caches' work takes
// them, by handlers registered before these.  The parent then lets them
// go.  The child lets them go too, after it forgot its copies of the caches
// and depots: their
// chunks are the parent's, which the child neither hands out nor returns.
// Its first cache counts it as an open of its own, and its close counts
// out only that.  The guards of the caches need no taking: the child
// drops every cache another thread used, and resets the depots' guards.
void before_fork() {
    binding_lock.lock();
    syncs_lock.lock();
}

void after_fork_in_parent() {
    syncs_lock.unlock();
    binding_lock.unlock();
}

void after_fork_in_child() {
    for (cache_slot &sl : slots) {
        if (sl.cache != nullptr && sl.cache->sync != nullptr) sl = {};  // deleted below
    }
    for (thread_sync *s = all_syncs; s != nullptr; s = s->next_sync) {
        for (thread_cache *list : {s->caches, s->orphans}) {
            while (thread_cache *c = list) {
                list = c->next;
                delete c;
            }
        }
        s->caches = s->orphans = nullptr;
        cache_depot *d = s->depot;
        d->guard.reset();
        d->bytes = 0;
        for (cache_depot::shelf &sh : d->shelves) sh.n = 0;
        s->counted = false;
        s->key = 0;
    }
    syncs_lock.unlock();
    binding_lock.unlock();
}

pthread_once_t fork_watch_once = PTHREAD_ONCE_INIT;

void watch_forks() {
    pthread_once(&fork_watch_once, [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

}  // namespace

bool make_caches(mavrek_handle_s *h) {
    open_heap *r = heap_record(h);
    if (r->caches != nullptr) return true;
    auto *sync = new (std::nothrow) thread_sync;
    auto *depot = new (std::nothrow) cache_depot;
    if (sync == nullptr || depot == nullptr) {
        delete sync;
        delete depot;
        return false;
    }
    sync->lock = region::lock_of(h);
    sync->depot = depot;
    watch_forks();
    {
        const std::lock_guard<std::mutex> g(syncs_lock);
        sync->next_sync = all_syncs;
        all_syncs = sync;
    }
    r->caches = sync;
    return true;
}

bool caches_counted(const mavrek_handle_s *h) {
    thread_sync *s = sync_of(h);
    if (s == nullptr) return false;
    const region::serialised g(s->lock);
    return s->counted;
}

void drop_caches(mavrek_handle_s *h) {
    thread_sync *s = sync_of(h);
    if (s == nullptr) return;
    {
        std::lock_guard<std::mutex> b(binding_lock);
        {
            const region::serialised g(s->lock);
            if (h->header != nullptr && (s->counted || s->caches != nullptr || s->orphans != nullptr ||
                                         s->depot->bytes != 0)) {
                {
                    const heap_call call(h);
                    return_cached(h, s);
                }
                count_out(h, s);
            }
            for (thread_cache *c = s->caches; c != nullptr; c = c->next) c->sync = nullptr;
            s->caches = nullptr;
        }
        const std::lock_guard<std::mutex> g(syncs_lock);
        for (thread_sync **p = &all_syncs; *p != nullptr; p = &(*p)->next_sync) {
            if (*p == s) {
                *p = s->next_sync;
                break;
            }
        }
    }
    heap_record(h)->caches = nullptr;
    delete s->depot;
    delete s;
}

}  // namespace mavrek::heap
