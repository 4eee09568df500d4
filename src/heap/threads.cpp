// The per-thread caches of small chunks of a thread-safe handle.
#include "heap/threads.h"

#include <linux/membarrier.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "heap/heap.h"
#include "platform/sys.h"
#include "platform/trace.h"

namespace mavrek::heap {

namespace {

// Bins: chunks of exactly 8 i bytes in bin i up to 1 KiB; above that eight
// sizes per doubling (1152, 1280, ... 2048, 2304, ...), up to
// CACHED_CHUNK_MAX.  A request above 1 KiB is served with its bin's chunk
// size (a little more room than asked), and a release above 1 KiB is
// cached only when its chunk has a bin's exact size: every cached chunk has
// its bin's size, so that neither path reads a cached chunk's head.
constexpr uint64_t EXACT_MAX = 1024;
constexpr unsigned EXACT_BINS = EXACT_MAX / 8 + 1;
constexpr unsigned log2_of(uint64_t x) { return 63u - static_cast<unsigned>(__builtin_clzll(x)); }
constexpr unsigned CACHE_BINS = EXACT_BINS + 8 * (log2_of(CACHED_CHUNK_MAX) - log2_of(EXACT_MAX));
constexpr uint64_t CACHE_BUDGET = 1 << 20;  // bytes one thread's cache holds at most

// The bin that serves a chunk of nb bytes (nb <= CACHED_CHUNK_MAX, a
// multiple of 8), and the chunk size of bin i.
[[gnu::always_inline]] inline unsigned bin_for(uint64_t nb) {
    if (nb <= EXACT_MAX) return static_cast<unsigned>(nb >> 3);
    const unsigned e = log2_of(nb - 1);
    return EXACT_BINS + 8 * (e - log2_of(EXACT_MAX)) + static_cast<unsigned>((nb - 1 - (uint64_t{1} << e)) >> (e - 3));
}
constexpr uint64_t bin_size(unsigned i) {
    if (i < EXACT_BINS) return uint64_t{i} << 3;
    const unsigned k = i - EXACT_BINS, e = log2_of(EXACT_MAX) + k / 8;
    return (uint64_t{1} << e) + (uint64_t{k % 8 + 1} << (e - 3));
}
static_assert(bin_size(CACHE_BINS - 1) == CACHED_CHUNK_MAX && bin_size(EXACT_BINS) == 1152);

// Chunks per bin: about 16 KiB of each size, at least 16 and at most 128.
inline uint32_t cap_of(uint64_t size) { return static_cast<uint32_t>(std::clamp<uint64_t>(16384 / size, 16, 128)); }
// Chunks taken from the heap, or given back to it, under one lock.
inline uint32_t batch_of(uint64_t size) { return std::max<uint32_t>(cap_of(size) / 2, 2); }

inline void write_trailer(void *mem, uint64_t size) {
    const uint32_t untracked = TRAILER_UNTRACKED;
    std::memcpy(heap::trailer_of(mem, size), &untracked, sizeof untracked);
}

// A run of cached chunks, each linked to the next by its first word; in a
// thread's bin, with the most it may hold (cap_of its size).
struct chain {
    void *head;
    uint32_t count;
    uint32_t cap;
};
inline void *next_in_chain(void *mem) { return reinterpret_cast<void *>(static_cast<uint64_t *>(mem)[0]); }
template <class F>
void for_each_in_chain(void *head, F f) {
    for (void *mem = head; mem != nullptr; mem = next_in_chain(mem)) f(mem);
}

// Guards the depot; short and rarely contended.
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

// ---- the owner's cache and the lock's holder -------------------------------------
//
// A thread's cache is changed by its own thread without any lock and
// without an atomic read-modify-write: the thread raises `busy` for the few
// instructions it works on its bins and reads `wanted`.  The lock's holder
// that must read or empty another thread's cache (the walk, the statistics,
// the leak scan, a trim, a double release's check) raises `wanted`, makes
// every running thread of the process pass a memory barrier (membarrier),
// and waits until `busy` is down: from then on the owner sees `wanted` and
// takes the lock instead, which the holder has.  The barrier is what lets
// the owner's side be plain stores and loads: without it (a kernel that
// refuses membarrier) each side fences its own steps.
std::atomic<bool> asymmetric{false};  // membarrier registered: the owners need no fence

#if defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;  // the sanitizer knows no membarrier: both sides fence
#else
constexpr bool sanitized = false;
#endif

void register_barrier() {
    if (sanitized) return;
    asymmetric.store(platform::sys::membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0,
                     std::memory_order_relaxed);
}

// The holder's side, between raising `wanted` and reading `busy`.
void heavy_barrier() {
    if (!asymmetric.load(std::memory_order_relaxed)) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (platform::sys::membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
    }
    fatal(msg::main::caches_barrier_failed, static_cast<const char *>(std::strerror(errno)));
}

}  // namespace

struct thread_cache {
    // The owner's words, on a line of their own with the bins' heads.
    std::atomic<uint32_t> busy{0};    // the owner is working on its bins
    std::atomic<uint32_t> wanted{0};  // a lock's holder works on them
    uint64_t key_mix = 0;             // cache_mark's key part for sync's key
    uint64_t bytes = 0;
    thread_sync *sync = nullptr;  // null once the handle closed
    thread_cache *next = nullptr;
    uint32_t key = 0;  // sync's key (cache_mark)
    chain bins[CACHE_BINS] = {};

    thread_cache() {
        for (unsigned i = 0; i < CACHE_BINS; ++i) bins[i].cap = i * 8 >= MIN_CHUNK_SIZE ? cap_of(bin_size(i)) : 0;
    }
};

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

namespace {

inline uint64_t key_mix_of(uint32_t key) { return 0x6D6176726B636163ull ^ (uint64_t{key} * 0xD6E8FEB86659FD93ull); }
inline uint64_t mark_of(const thread_cache *c, const void *mem) {
    return c->key_mix ^ (reinterpret_cast<uintptr_t>(mem) * 0x9E3779B97F4A7C15ull);
}

// The owner's side: true when it may work on its bins; false when a lock's
// holder has them (the owner then takes the lock).
[[gnu::always_inline]] inline bool enter(thread_cache *c) {
    if (sanitized) {
        c->busy.exchange(1, std::memory_order_seq_cst);
    } else {
        c->busy.store(1, std::memory_order_relaxed);
        if (asymmetric.load(std::memory_order_relaxed)) [[likely]] {
            std::atomic_signal_fence(std::memory_order_seq_cst);
        } else {
            std::atomic_thread_fence(std::memory_order_seq_cst);
        }
    }
    if (c->wanted.load(sanitized ? std::memory_order_seq_cst : std::memory_order_acquire) == 0) [[likely]] return true;
    c->busy.store(0, std::memory_order_release);
    return false;
}
[[gnu::always_inline]] inline void leave(thread_cache *c) { c->busy.store(0, std::memory_order_release); }

// The holder's side (under the lock, claim_all): the bins of a cache
// whose `wanted` it raised are its own until it lowers it again.
void release_claim(thread_cache *c) { c->wanted.store(0, std::memory_order_release); }

}  // namespace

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

// The calling thread's caches, one per thread-safe handle it used lately,
// named by the handle's serial number (a handle closed and another opened
// at the same address have different ones).  Initial-exec: the slots are
// reached at a fixed offset from the thread pointer, with no call.
constexpr unsigned CACHE_SLOTS = 4;
struct cache_slot {
    uint64_t serial;
    thread_cache *cache;
};
__attribute__((tls_model("initial-exec"))) constinit thread_local cache_slot slots[CACHE_SLOTS] = {};
std::atomic<uint64_t> next_serial{1};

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
[[gnu::noinline]] thread_cache *bind(mavrek_handle_s *h, thread_sync *s) {
    cache_slot *slot = nullptr;
    for (cache_slot &sl : slots) {
        if (sl.cache == nullptr || sl.cache->sync == nullptr || sl.cache->sync == s) {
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
    if (c != nullptr && c->sync == s) {  // this thread's cache of s, in a slot of an older serial
        slot->serial = s->serial;
        return c;
    }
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
        c->key_mix = key_mix_of(s->key);
    }
    *slot = {s->serial, c};
    return c;
}

[[gnu::always_inline]] inline thread_cache *cache_of(mavrek_handle_s *h, thread_sync *s) {
    const uint64_t serial = s->serial;
    for (const cache_slot &sl : slots) {
        if (sl.serial == serial) [[likely]] return sl.cache;
    }
    return bind(h, s);
}

inline bool tracker_attached(const mavrek_handle_s *h) {
    return std::atomic_ref<memory_tracker_s *>(const_cast<mavrek_handle_s *>(h)->tracker)
               .load(std::memory_order_relaxed) != nullptr;
}

// A marked chunk into bin i (the owner inside enter, or the lock's holder).
[[gnu::always_inline]] inline void link(thread_cache *c, void *mem, unsigned i, uint64_t size) {
    chain &b = c->bins[i];
    auto *w = static_cast<uint64_t *>(mem);
    w[0] = reinterpret_cast<uint64_t>(b.head);
    w[1] = mark_of(c, mem);
    b.head = mem;
    ++b.count;
    c->bytes += size;
}

// The first chunk of bin i, taken out of it; null when the bin is empty.
// A chunk whose words were written after its release ends the process.
[[gnu::always_inline]] inline void *unlink_first(thread_cache *c, unsigned i, uint64_t size) {
    chain &b = c->bins[i];
    void *mem = b.head;
    if (mem == nullptr) return nullptr;
    auto *w = static_cast<uint64_t *>(mem);
    if (w[1] != mark_of(c, mem)) [[unlikely]] corruption_abort("cached block written after its release", mem);
    b.head = reinterpret_cast<void *>(w[0]);
    --b.count;
    c->bytes -= size;
    w[1] = 0;
    return mem;
}

// Whether the chunk's successor still knows it in use: checked when the
// chunk leaves the cache rather than when it came in, so that a release
// reads only its own chunk's head.  A chunk whose successor is free (or
// was never a chunk) goes to the locked release, which merges it or ends
// the process; it is never handed out.
[[gnu::always_inline]] inline bool successor_holds(const void *mem, uint64_t size) {
    const uint64_t next = load_head(chunk_plus_offset(mem2chunk(mem), size));
    return (next & INUSE_BITS) == INUSE_BITS && next >= (MIN_CHUNK_SIZE | INUSE_BITS);
}

// Every chunk of c back into the heap (under the lock, inside a heap call,
// c claimed or ownerless).
void empty_into_heap(mavrek_handle_s *h, thread_cache *c) {
    for (unsigned i = 0; i < CACHE_BINS; ++i) {
        const uint64_t size = bin_size(i);
        while (void *mem = unlink_first(c, i, size)) internal_free(h, heap_state(h), mem);
    }
}

void drain_orphans(mavrek_handle_s *h, thread_sync *s) {
    while (thread_cache *c = s->orphans) {
        s->orphans = c->next;
        empty_into_heap(h, c);
        delete c;
    }
}

// A batch of bin i from the depot; an empty chain when it has none.
chain from_depot(thread_sync *s, unsigned i, uint64_t size) {
    cache_depot *d = s->depot;
    d->guard.lock();
    cache_depot::shelf &sh = d->shelves[i];
    chain b{nullptr, 0, 0};
    if (sh.n != 0) {
        b = sh.b[--sh.n];
        d->bytes -= b.count * size;
    }
    d->guard.unlock();
    return b;
}

// A batch into the depot; false when it has no room.
bool into_depot(thread_sync *s, unsigned i, uint64_t size, chain b) {
    cache_depot *d = s->depot;
    d->guard.lock();
    cache_depot::shelf &sh = d->shelves[i];
    const bool room = sh.n < cache_depot::SLOTS && d->bytes + b.count * size <= cache_depot::BUDGET;
    if (room) {
        sh.b[sh.n++] = b;
        d->bytes += b.count * size;
    }
    d->guard.unlock();
    return room;
}

// The first k chunks of bin i (which has at least k), as a chain of their own.
chain split_off(thread_cache *c, unsigned i, uint64_t size, uint32_t k) {
    chain &bin = c->bins[i];
    void *first = bin.head, *last = first;
    for (uint32_t n = 1; n < k; ++n) last = next_in_chain(last);
    bin.head = next_in_chain(last);
    static_cast<uint64_t *>(last)[0] = 0;
    bin.count -= k;
    c->bytes -= k * size;
    return {first, k, 0};
}

// A chain's chunks into bin i (their marks are the cache's).
void join(thread_cache *c, unsigned i, uint64_t size, chain b) {
    if (b.head == nullptr) return;
    chain &bin = c->bins[i];
    void *last = b.head;
    while (next_in_chain(last) != nullptr) last = next_in_chain(last);
    static_cast<uint64_t *>(last)[0] = reinterpret_cast<uint64_t>(bin.head);
    bin.head = b.head;
    bin.count += b.count;
    c->bytes += b.count * size;
}

// The cache's bin i ran dry: a batch from the heap, one of which is the
// caller's block.  The batch is one span from the heap cut into chunks of
// the bin's size (the last one takes what is left), so that a thread's
// chunks lie together and a release reads heads its own thread wrote.  The
// pieces' heads go in first, inside the span's bytes, and the span's own
// head last: killed in between, the span is still one chunk in use.
void *refill(mavrek_handle_s *h, thread_sync *s, thread_cache *c, unsigned i) {
    const uint64_t size = bin_size(i);
    const region::serialised g(s->lock);
    const heap_call call(h);
    drain_orphans(h, s);
    refresh_older_segments(h, s);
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
    const unsigned ri = rest != 0 && rest <= CACHED_CHUNK_MAX ? bin_for(rest) : 0;
    const bool keep = ri != 0 && bin_size(ri) == rest && c->bins[ri].count < cap_of(rest);
    for (uint64_t k = 1; k < n; ++k) {
        void *piece = chunk2mem(chunk_plus_offset(sp, k * size));
        put_head(mem2chunk(piece), size | INUSE_BITS);
        static_cast<uint64_t *>(piece)[1] = mark_of(c, piece);
        write_trailer(piece, size);
    }
    if (rest != 0) {
        put_head(mem2chunk(last), rest | INUSE_BITS);
        if (keep) {
            static_cast<uint64_t *>(last)[1] = mark_of(c, last);
            write_trailer(last, rest);
        }
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    put_head(sp, (sp->head & PINUSE) | CINUSE | size);
    write_trailer(span, size);
    // Under the lock the owner's bins are its own: no holder claims them.
    for (uint64_t k = n - 1; k >= 1; --k) link(c, chunk2mem(chunk_plus_offset(sp, k * size)), i, size);
    if (keep) link(c, last, ri, rest);
    if (rest != 0 && !keep) internal_free(h, m, last);
    return span;
}

// The cache's bin is full: the block and half the bin go back.
void overflow(mavrek_handle_s *h, thread_sync *s, thread_cache *c, void *block, unsigned i) {
    const uint64_t size = bin_size(i);
    const region::serialised g(s->lock);
    const heap_call call(h);
    drain_orphans(h, s);
    mstate m = heap_state(h);
    internal_free(h, m, block);
    for (uint32_t k = 0, n = batch_of(size); k < n; ++k) {
        void *mem = unlink_first(c, i, size);
        if (mem == nullptr) break;
        internal_free(h, m, mem);
    }
    refresh_older_segments(h, s);
}

// What the fast paths leave to the lock: a chunk that did not pass the
// check on its way out, handed to the locked release (which frees it or
// ends the process), and the owner's work while a holder has its bins.
[[gnu::noinline]] void refused_on_the_way_out(mavrek_handle_s *h, thread_sync *s, void *mem) {
    static_cast<uint64_t *>(mem)[0] = 0;  // no longer a cached chunk's link
    locked_free(h, s, mem);
}

[[gnu::noinline]] void *malloc_slow(mavrek_handle_s *h, thread_sync *s, thread_cache *c, unsigned i) {
    const uint64_t size = bin_size(i);
    for (;;) {
        void *mem = nullptr;
        bool refused = false;
        // A batch from the depot, without the handle's lock when no holder
        // has the bins (the depot's guard is never held while waiting for
        // a claim); with it otherwise, when the bins are this thread's too.
        if (enter(c)) {
            mem = unlink_first(c, i, size);
            if (mem == nullptr) {
                join(c, i, size, from_depot(s, i, size));
                mem = unlink_first(c, i, size);
            }
            if (mem != nullptr && !successor_holds(mem, size)) refused = true;
            leave(c);
        } else {
            const region::serialised g(s->lock);
            mem = unlink_first(c, i, size);
            if (mem == nullptr) {
                join(c, i, size, from_depot(s, i, size));
                mem = unlink_first(c, i, size);
            }
            if (mem != nullptr && !successor_holds(mem, size)) refused = true;
        }
        if (mem == nullptr) return refill(h, s, c, i);
        if (!refused) {
            write_trailer(mem, size);
            return mem;
        }
        refused_on_the_way_out(h, s, mem);
    }
}

// Room in bin i for block, or half the bin to the depot to make room;
// false when neither (the lock's overflow then takes them).
bool cache_or_shelve(thread_sync *s, thread_cache *c, void *block, unsigned i, uint64_t size) {
    chain &bin = c->bins[i];
    if (bin.count < bin.cap && c->bytes + size <= CACHE_BUDGET) {
        link(c, block, i, size);
        return true;
    }
    const uint32_t k = batch_of(size);
    if (bin.count < k) return false;  // over the cache's budget with few of this size: the heap takes them
    const chain b = split_off(c, i, size, k);
    if (into_depot(s, i, size, b)) {
        link(c, block, i, size);
        return true;
    }
    join(c, i, size, b);
    return false;
}

[[gnu::noinline]] void free_slow(mavrek_handle_s *h, thread_sync *s, thread_cache *c, void *block, unsigned i,
                                 uint64_t size) {
    if (enter(c)) {
        const bool done = cache_or_shelve(s, c, block, i, size);
        leave(c);
        if (done) return;
    } else {
        const region::serialised g(s->lock);
        if (cache_or_shelve(s, c, block, i, size)) return;
    }
    overflow(h, s, c, block, i);
}

// A block whose second word is the cache's mark: cached now (released
// twice), or a block a dead process's cache held, which leaked and is
// released now.
[[gnu::noinline]] void release_marked(thread_sync *s, void *block) {
    const region::serialised g(s->lock);
    const std::vector<uintptr_t> cached = cached_chunks(s);
    if (std::binary_search(cached.begin(), cached.end(), reinterpret_cast<uintptr_t>(mem2chunk(block)))) {
        corruption_abort("block released twice", block);
    }
    static_cast<uint64_t *>(block)[1] = 0;
}

}  // namespace

void set_locked_paths(locked_malloc_fn m, locked_free_fn f) {
    locked_malloc = m;
    locked_free = f;
}

namespace {

// The calling thread's cache of s when it has one already, else null.
[[gnu::always_inline]] inline thread_cache *bound_cache(const thread_sync *s) {
    const uint64_t serial = s->serial;
    for (const cache_slot &sl : slots) {
        if (sl.serial == serial) [[likely]] return sl.cache;
    }
    return nullptr;
}

// The common case of cached_malloc, with no call: a chunk of bin i from
// the calling thread's cache, or null for the general path to decide.
[[gnu::always_inline]] inline void *pop_fast(const mavrek_handle_s *h, const thread_sync *s, uint64_t length) {
    if (length > CACHED_CHUNK_MAX - 16 || tracker_attached(h)) return nullptr;
    const unsigned i = bin_for(request2size(length + TRAILER_SIZE));
    const uint64_t size = bin_size(i);
    thread_cache *c = bound_cache(s);
    if (c == nullptr || !enter(c)) return nullptr;
    chain &b = c->bins[i];
    void *mem = b.head;
    if (mem != nullptr) [[likely]] {
        auto *w = static_cast<uint64_t *>(mem);
        // A bad mark or successor is the general path's to judge.
        if (w[1] == mark_of(c, mem) && successor_holds(mem, size)) [[likely]] {
            b.head = reinterpret_cast<void *>(w[0]);
            --b.count;
            c->bytes -= size;
            w[1] = 0;
            leave(c);
            write_trailer(mem, size);
            return mem;
        }
    }
    leave(c);
    return nullptr;
}

[[gnu::noinline]] void *malloc_general(mavrek_handle_s *h, thread_sync *s, uint64_t length) {
    if (length > CACHED_CHUNK_MAX - 16 || tracker_attached(h)) return locked_malloc(h, s, length);
    const unsigned i = bin_for(request2size(length + TRAILER_SIZE));
    thread_cache *c = cache_of(h, s);
    if (c == nullptr) return locked_malloc(h, s, length);
    return malloc_slow(h, s, c, i);
}

// The common case of cached_free, with no call: true when the block went
// into the calling thread's cache.  The checks are the general path's
// (cached_free's comment); anything else is left to it.
[[gnu::always_inline]] inline bool push_fast(const mavrek_handle_s *h, const thread_sync *s, void *block) {
    if (tracker_attached(h)) return false;
    const region::open_state *st = region::state_of(h);
    const uintptr_t lo = std::atomic_ref<uintptr_t>(const_cast<uintptr_t &>(st->heap_lo)).load(std::memory_order_relaxed);
    const uintptr_t hi = std::atomic_ref<uintptr_t>(const_cast<uintptr_t &>(st->heap_hi)).load(std::memory_order_relaxed);
    const auto a = reinterpret_cast<uintptr_t>(block);
    const uintptr_t pa = a - MEM_OFFSET;
    if ((a & 7) != 0 || pa < lo || pa >= hi || hi - pa < CACHED_CHUNK_MAX + TOP_FOOT_SIZE) return false;
    thread_cache *c = bound_cache(s);
    if (c == nullptr) return false;
    const uint64_t head = load_head(mem2chunk(block));
    const uint64_t size = head & ~INUSE_BITS;
    const uintptr_t newest = load_newest_base(s->mspace->seg);
    // Only the newest segment here; the older ones are the general path's.
    if ((head & (INUSE_BITS | 4)) != INUSE_BITS || size - MIN_CHUNK_SIZE > EXACT_MAX - MIN_CHUNK_SIZE || pa < newest ||
        newest < lo || block == s->mspace) {
        return false;
    }
    auto *w = static_cast<uint64_t *>(block);
    const uint64_t mark = mark_of(c, block);
    if (w[1] == mark || !enter(c)) return false;
    chain &b = c->bins[size >> 3];
    if (b.count >= b.cap || c->bytes + size > CACHE_BUDGET) {
        leave(c);
        return false;
    }
    w[0] = reinterpret_cast<uint64_t>(b.head);
    w[1] = mark;
    b.head = block;
    ++b.count;
    c->bytes += size;
    leave(c);
    return true;
}

[[gnu::noinline]] void free_general(mavrek_handle_s *h, thread_sync *s, void *block) {
    if (tracker_attached(h)) return locked_free(h, s, block);
    // What the cache takes, checked without the lock: an 8-aligned block
    // inside this process's mapping (with room for its successor's head),
    // not the heap's state, its chunk in use with an in-use predecessor
    // (so that the release would merge with nothing before it) and of a
    // bin's size.  It lies in the newest segment, or before the record
    // chunk of an older one that the lock's holder read (older_segments).
    // Its successor is checked when the chunk leaves the cache.  Only the
    // chunk's own head is read; anything else takes the locked release,
    // which frees it or says what is wrong.
    const region::open_state *st = region::state_of(h);
    const uintptr_t lo = std::atomic_ref<uintptr_t>(const_cast<uintptr_t &>(st->heap_lo)).load(std::memory_order_relaxed);
    const uintptr_t hi = std::atomic_ref<uintptr_t>(const_cast<uintptr_t &>(st->heap_hi)).load(std::memory_order_relaxed);
    const auto a = reinterpret_cast<uintptr_t>(block);
    const mchunkptr p = mem2chunk(block);
    const auto pa = reinterpret_cast<uintptr_t>(p);
    if ((a & 7) != 0 || pa < lo || pa >= hi || hi - pa < CACHED_CHUNK_MAX + TOP_FOOT_SIZE || block == s->mspace) {
        return locked_free(h, s, block);
    }
    // The cache first: its first use reads the older segments.
    thread_cache *c = cache_of(h, s);
    if (c == nullptr) return locked_free(h, s, block);
    const uint64_t head = load_head(p);
    const uint64_t size = head & ~INUSE_BITS;
    const uintptr_t newest = load_newest_base(s->mspace->seg);
    if ((head & INUSE_BITS) != INUSE_BITS || size - MIN_CHUNK_SIZE > CACHED_CHUNK_MAX - MIN_CHUNK_SIZE ||
        (size & 7) != 0 || (pa < newest && !in_older_segment(s, newest, pa, size)) || newest < lo) {
        return locked_free(h, s, block);
    }
    const unsigned i = bin_for(size);
    if (size > EXACT_MAX && bin_size(i) != size) return locked_free(h, s, block);
    auto *w = static_cast<uint64_t *>(block);
    if (w[1] == mark_of(c, block)) release_marked(s, block);
    if (enter(c)) {
        chain &b = c->bins[i];
        if (b.count < b.cap && c->bytes + size <= CACHE_BUDGET) {
            link(c, block, i, size);
            leave(c);
            return;
        }
        leave(c);
    }
    free_slow(h, s, c, block, i, size);
}

}  // namespace

void *cached_malloc(mavrek_handle_s *h, thread_sync *s, uint64_t length) {
    if (void *mem = pop_fast(h, s, length)) [[likely]] return mem;
    return malloc_general(h, s, length);
}

void cached_free(mavrek_handle_s *h, thread_sync *s, void *block) {
    if (push_fast(h, s, block)) [[likely]] return;
    free_general(h, s, block);
}

// Claims every live thread's cache of s at once (one barrier for all).
void claim_all(thread_sync *s) {
    for (thread_cache *c = s->caches; c != nullptr; c = c->next) {
        c->wanted.store(1, sanitized ? std::memory_order_seq_cst : std::memory_order_relaxed);
    }
    if (s->caches != nullptr) heavy_barrier();
    for (thread_cache *c = s->caches; c != nullptr; c = c->next) {
        while (c->busy.load(sanitized ? std::memory_order_seq_cst : std::memory_order_acquire) != 0) {
            __builtin_ia32_pause();
        }
    }
}
void release_all(thread_sync *s) {
    for (thread_cache *c = s->caches; c != nullptr; c = c->next) release_claim(c);
}

void return_cached(mavrek_handle_s *h, thread_sync *s) {
    claim_all(s);
    for (thread_cache *c = s->caches; c != nullptr; c = c->next) empty_into_heap(h, c);
    release_all(s);
    drain_orphans(h, s);
    cache_depot *d = s->depot;
    d->guard.lock();
    for (unsigned i = 0; i < CACHE_BINS; ++i) {
        cache_depot::shelf &sh = d->shelves[i];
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
    refresh_older_segments(h, s);
}

std::vector<uintptr_t> cached_chunks(thread_sync *s) {
    std::vector<uintptr_t> out;
    auto add = [&](void *mem) { out.push_back(reinterpret_cast<uintptr_t>(mem2chunk(mem))); };
    auto collect = [&](thread_cache *c) {
        for (const chain &b : c->bins) for_each_in_chain(b.head, add);
    };
    claim_all(s);
    for (thread_cache *c = s->caches; c != nullptr; c = c->next) collect(c);
    release_all(s);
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
    register_barrier();  // the child is a process of its own, registered anew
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
    sync->serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    sync->mspace = heap_state(h);
    watch_forks();
    static pthread_once_t barrier_once = PTHREAD_ONCE_INIT;
    pthread_once(&barrier_once, register_barrier);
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
