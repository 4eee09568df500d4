// Repair after a crash inside a heap call.
//
// Every call orders its stores so that, at every instant, the chain of
// chunk heads of every segment tiles the segment and each head's CINUSE
// bit says whether a caller may hold the chunk: a change of a chunk's
// boundaries or state is always one 8-byte store of a head, and whatever a
// head will cover (a remainder's head, a new top's head) is written before
// the head that exposes it.  Everything else (footers, PINUSE bits, bins,
// maps, dv, top, topsize, footprint) is derived, and may be half changed
// when a process dies inside a call.  Growth and trims change the top's
// size and their segment's record in several stores: they run in phase
// CALL_RESIZING_TOP, in which the top's start (m->top) does not change and
// its end follows from its segment.  A new segment changes the state's
// segment record: it runs in phase CALL_NEW_SEGMENT, after the old
// segment's record chunk is complete and its address is in the state's
// magic word, so that the switch can be done again from there.
//
// The repair walks every segment's chunks from its base, coalesces runs of
// free chunks, rewrites their heads, footers and the PINUSE bits, and
// rebuilds the bins, the maps, the top and the footprint from the walk.
// The dv is dropped (its chunk goes to its bin).  A walk that does not
// close (a head whose size leaves its segment, a segment chain out of
// order) cannot be mended: the repair says so and changes nothing more.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "heap/heap.h"
#include "platform/sys.h"

namespace mavrek::heap {
namespace {

// The walk goes over its segments in stretches of this many bytes (aligned
// to them): a stretch whose previous one had most of its pages written is
// made writable in one call before the walk enters it.
constexpr uintptr_t STRETCH = uintptr_t{2} << 20;

struct segment_info {
    uintptr_t base;
    uintptr_t end;      // as far as it is mapped
    uintptr_t record;   // its record chunk (older segments), or 0
    bool newest;
};

class repairer {
public:
    repairer(const mavrek_handle_s *h, repair_report &r, bool reclaim) : h_(h), r_(r), reclaim_(reclaim) {}

    bool run() {
        if (!try_heap_of(h_, h_->header->mspace, hr_)) return fail("heap state outside the heap area", h_->header->mspace);
        m_ = hr_.m;
        key_ = m_->cache_key;
        top_over_holes_ = (m_->mflags & TOP_OVER_HOLES) != 0;
        const uint32_t phase = call_phase(h_->header);
        if (phase == CALL_NEW_SEGMENT && !redo_new_segment()) return false;
        if (!collect_segments()) return false;
        reset_bins();
        for (std::size_t i = segs_.size(); i-- > 0;) {
            if (!walk(segs_[i], phase == CALL_RESIZING_TOP, i + 1 == segs_.size())) return false;
        }
        finish();
        return true;
    }

private:
    bool fail(const char *what, const void *where) {
        r_.what = what;
        r_.where = where;
        return false;
    }
    uintptr_t a(const void *p) const { return reinterpret_cast<uintptr_t>(p); }
    mchunkptr c(uintptr_t x) const { return reinterpret_cast<mchunkptr>(x); }

    // A segment switch cut short: the old segment's record chunk is
    // complete (its address is in the state's magic word); the rest is done
    // again.  The new segment is the memory from the old segment's end to
    // the end of the mapping.
    bool redo_new_segment() {
        const uintptr_t csp = static_cast<uintptr_t>(m_->magic);
        if (csp % 8 != 0 || !hr_.range_ok(reinterpret_cast<void *>(csp), TOP_FOOT_SIZE)) {
            return fail("segment switch without its record chunk", reinterpret_cast<void *>(csp));
        }
        malloc_segment old{};
        std::memcpy(&old, reinterpret_cast<void *>(csp + MEM_OFFSET), sizeof old);
        const uintptr_t old_end = a(old.base) + old.size;
        const uint32_t gap = h_->header->pad0;
        const uintptr_t tbase = old_end + uint64_t{gap} * 8;
        // The old segment is an older one now, below the new memory.
        if (gap == UINT32_MAX ||
            judge_segment(a(old.base), old.size, hr_.lo, tbase, csp + MEM_OFFSET) != segment_fault::none ||
            tbase > hr_.hi || hr_.hi - tbase <= TOP_FOOT_SIZE + MIN_CHUNK_SIZE) {
            return fail("segment switch with a record that does not fit", reinterpret_cast<void *>(csp));
        }
        put_head(c(csp), RECORD_CHUNK_SIZE | INUSE_BITS);
        for (uintptr_t w = csp + RECORD_CHUNK_SIZE + 8; w < old_end; w += 8) *reinterpret_cast<uint64_t *>(w) = FENCEPOST_HEAD;
        set_newest_base(m_->seg, reinterpret_cast<char *>(tbase));
        m_->seg.size = hr_.hi - tbase;
        m_->seg.next = reinterpret_cast<malloc_segment *>(csp + MEM_OFFSET);
        m_->seg.sflags = 0;
        // The new memory is the top; the walk of the new segment finds it.
        init_top(m_, reinterpret_cast<char *>(tbase), hr_.hi - tbase - TOP_FOOT_SIZE);
        return true;
    }

    // The chain newest first, each record judged by the rule for segment
    // records: each older segment below the newer one, its record in its
    // own record chunk at the end of that segment.  The newest segment's
    // record may reach past the mapping (a trim cut short leaves it
    // longer): the part this process maps is what the walk tiles.
    bool collect_segments() {
        segment_chain chain(hr_.bounds(), m_);
        for (uintptr_t ceiling = ~uintptr_t{0};;) {
            const malloc_segment *s = chain.record();
            const uintptr_t b = a(s->base);
            const bool newest = chain.newest();
            segment_fault f = judge_segment(chain, hr_.lo, ceiling);
            uint64_t size = s->size;
            if (f == segment_fault::none && newest) {
                if (b < hr_.hi && size > hr_.hi - b) size = hr_.hi - b;
                f = judge_segment(b, size, hr_.lo, hr_.hi, 0);
            }
            if (f != segment_fault::none) return fail(segment_fault_text(f), s);
            segs_.push_back({b, b + size, newest ? 0 : chain.where() - MEM_OFFSET, newest});
            const segment_chain::step next = chain.advance();
            if (next == segment_chain::at_end) return true;
            if (next == segment_chain::broken || segs_.size() > (hr_.hi - hr_.lo) / TOP_FOOT_SIZE) {
                return fail("segment link outside the heap", s);
            }
            ceiling = b;
        }
    }

    void reset_bins() {
        m_->smallmap = 0;
        m_->treemap = 0;
        for (unsigned i = 0; i < NSMALLBINS; ++i) {
            mchunkptr bin = smallbin_at(m_, i);
            bin->fd = bin;
            bin->bk = bin;
        }
        for (auto &t : m_->treebins) t = nullptr;
        m_->dv = nullptr;
        m_->dvsize = 0;
    }

    // An in-use chunk that a thread's cache held: small, and its second
    // word the cache's mark for it.
    bool cached(uintptr_t q, uint64_t size) const {
        return size <= CACHED_CHUNK_MAX &&
               reinterpret_cast<const uint64_t *>(q)[3] == cache_mark(reinterpret_cast<void *>(q + MEM_OFFSET), key_);
    }

    // What a free run's parts had given back, counted conservatively: a
    // part whose count does not fit it is taken to have holes throughout.
    static uint64_t released_of(mchunkptr p, uint64_t size) {
        if (size < MIN_LARGE_SIZE) return 0;
        const uint64_t w = as_tree(p)->released_bytes;
        if (released_count(w) <= size - sizeof(malloc_tree_chunk)) return w;
        const auto x = reinterpret_cast<uint64_t>(p);
        const uint64_t start = (x + sizeof(malloc_tree_chunk) + HEAP_PAGE) & ~(HEAP_PAGE - 1);
        const uint64_t end = (x + size) & ~(HEAP_PAGE - 1);
        return start < end ? end - start : 0;
    }

    // A write of the walk at x (counted once per page in a row).
    void wrote(uintptr_t x) {
        const uintptr_t page = x / HEAP_PAGE;
        if (page != last_written_) {
            last_written_ = page;
            ++written_pages_;
        }
    }

    // The walk enters the stretch of q.  A fresh mapping faults once per
    // page the walk writes (on a file mapping, the first write of a page
    // that is only mapped for reading faults again): where the stretch
    // before had most of its pages written, this one is faulted in for
    // writing in one call.  A sparse stretch is left to fault page by page,
    // so that the pages the repair does not change are not dirtied.  Only
    // advice: a refusal changes nothing, and a kernel without it is not
    // asked again.
    void enter_stretch(uintptr_t q, uintptr_t end) {
        const uintptr_t from = q & ~(STRETCH - 1);
        stretch_end_ = from + STRETCH;
        const bool dense = written_pages_ * 2 >= STRETCH / HEAP_PAGE;
        written_pages_ = 0;
        if (!dense || !populate_ok_) return;
        const uintptr_t to = std::min(stretch_end_, end & ~(HEAP_PAGE - 1));
        if (to > from && populate_fits(from, to) && platform::sys::madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE) != 0 &&
            errno == EINVAL) {
            populate_ok_ = false;
        }
    }

    // Faulting a stretch in for writing would give the holes in it disk
    // blocks again, and a private mapping private copies of pages the walk
    // only reads: only a stretch of a shared file without holes is.
    bool populate_fits(uintptr_t from, uintptr_t to) const {
        const file_process_state_s *st = h_->state;
        if (st->fd < 0 || st->hugetlb != 0 || region::private_mapping(st)) return false;
        const auto base = reinterpret_cast<uintptr_t>(h_->header);
        const off_t hole = platform::sys::lseek(st->fd, static_cast<off_t>(from - base), SEEK_HOLE);
        return hole >= static_cast<off_t>(to - base);
    }

    // A run of free chunks becomes one free chunk in its bin.
    void flush_run(uintptr_t next) {
        if (run_start_ == 0) return;
        wrote(run_start_);
        wrote(next);
        const uint64_t size = next - run_start_;
        mchunkptr p = c(run_start_);
        ++r_.free_chunks;
        if (run_parts_ > 1) r_.merged += run_parts_ - 1;
        put_head(p, size | PINUSE);
        c(next)->prev_foot = size;
        put_head(c(next), c(next)->head & ~PINUSE);
        if (size >= MIN_LARGE_SIZE) {
            const uint64_t interior = size - sizeof(malloc_tree_chunk);
            as_tree(p)->released_bytes = released_count(run_released_) <= interior ? run_released_ : interior & ~uint64_t{7};
        }
        insert_chunk(hr_, p, size);
        run_start_ = 0;
        run_parts_ = 0;
        run_released_ = 0;
    }

    // One segment, oldest first.  An older one ends with its record chunk
    // and fenceposts; the newest with the top, the chunk (with the free run
    // before it) that reaches the 72 bytes kept at its end.
    bool walk(const segment_info &s, bool top_known, bool oldest) {
        uintptr_t q = first_chunk(s.base);
        const uintptr_t stop = s.newest ? (top_known ? a(m_->top) : s.end - TOP_FOOT_SIZE) : s.record;
        if (stop < q || stop % 8 != 0 || (s.newest && stop > s.end - TOP_FOOT_SIZE)) {
            return fail(top_known ? "top outside its segment during a growth or trim" : "segment too small",
                        c(stop));
        }
        if (oldest && (q + MEM_OFFSET != a(m_) || !state_chunk_head_ok(c(q)->head))) {
            return fail("the heap's state chunk is damaged", c(q));
        }
        bool prev_in_use = true;
        stretch_end_ = 0;
        written_pages_ = 0;
        while (q != stop) {
            if (q >= stretch_end_) enter_stretch(q, s.end);
            __builtin_prefetch(reinterpret_cast<const void *>(q + 2048));
            const uint64_t head = c(q)->head;
            const uint64_t size = head & ~INUSE_BITS;
            // The top may be smaller than any other chunk (an allocation
            // may leave it 8 bytes): a free chunk that ends where the top does.
            const bool small_top = s.newest && !top_known && size == stop - q && size >= 8 && (head & CINUSE) == 0;
            if ((size < MIN_CHUNK_SIZE && !small_top) || size % 8 != 0 || size > stop - q) {
                return fail("chunk whose size leaves its segment", c(q));
            }
            ++r_.chunks;
            if ((head & CINUSE) != 0 && reclaim_ && cached(q, size)) {
                // Held by a cache of a process that is gone: free.
                reinterpret_cast<uint64_t *>(q)[3] = 0;
                wrote(q);
                ++r_.reclaimed;
                if (run_start_ == 0) run_start_ = q;
                ++run_parts_;
                prev_in_use = false;
            } else if ((head & CINUSE) != 0) {
                flush_run(q);
                // Written only when it changes: a page the repair need not
                // change is only read (no write fault, nothing dirtied).
                const uint64_t want = prev_in_use ? (head | PINUSE) : (head & ~PINUSE);
                if (want != head) {
                    put_head(c(q), want);
                    wrote(q);
                }
                prev_in_use = true;
            } else {
                if (run_start_ == 0) run_start_ = q;
                ++run_parts_;
                run_released_ = merge_released(run_released_, released_of(c(q), size));
                prev_in_use = false;
            }
            q += size;
        }
        if (!s.newest) {
            const bool free_before = run_start_ != 0;
            flush_run(q);
            put_head(c(q), RECORD_CHUNK_SIZE | CINUSE | (free_before ? 0 : PINUSE));
            for (uintptr_t w = q + RECORD_CHUNK_SIZE + 8; w < s.end; w += 8) *reinterpret_cast<uint64_t *>(w) = FENCEPOST_HEAD;
            return true;
        }
        // A free run right before the top's end is the top; in a growth or
        // trim the top starts at m->top and reaches the segment's end.
        uintptr_t top = q;
        if (run_start_ != 0) {
            // Holes of the run go into the top, which keeps no count.
            if (has_holes(run_released_)) top_over_holes_ = true;
            top = run_start_;
            run_start_ = 0;
            run_parts_ = 0;
            run_released_ = 0;
        }
        const uint64_t topsize = s.end - TOP_FOOT_SIZE - top;
        if (topsize == 0) return fail("no room for the top", c(top));
        init_top(m_, reinterpret_cast<char *>(top), topsize);
        return true;
    }

    void finish() {
        uint64_t footprint = 0;
        uintptr_t least = ~uintptr_t{0};
        for (const segment_info &s : segs_) {
            footprint += s.end - s.base;
            least = s.base < least ? s.base : least;
        }
        // The newest segment's record says how far it reaches.
        m_->seg.size = segs_.front().end - segs_.front().base;
        m_->footprint = footprint;
        if (m_->max_footprint < footprint) m_->max_footprint = footprint;
        m_->least_addr = reinterpret_cast<char *>(least);
        m_->magic = mparams.magic;
        m_->mflags = USE_NONCONTIGUOUS | (top_over_holes_ ? TOP_OVER_HOLES : 0);
        r_.segments = segs_.size();
    }

    const mavrek_handle_s *h_;
    repair_report &r_;
    bool reclaim_;
    uint32_t key_ = 0;  // the caches' key (cache_mark)
    heap_ref hr_{};
    mstate m_ = nullptr;
    bool top_over_holes_ = false;  // the top may lie over holes
    std::vector<segment_info> segs_;
    uintptr_t run_start_ = 0;
    uint64_t run_parts_ = 0;
    uint64_t run_released_ = 0;
    uintptr_t stretch_end_ = 0;    // the end of the stretch the walk is in
    uint64_t written_pages_ = 0;   // pages written in it so far
    uintptr_t last_written_ = 0;   // the page written last
    bool populate_ok_ = true;      // the kernel takes MADV_POPULATE_WRITE
};

}  // namespace

bool repair_heap(const mavrek_handle_s *h, repair_report &report, bool alone) {
    init_mparams();
    repairer r(h, report, alone && (call_mark(h->header) & CACHES_HELD) != 0);
    if (!r.run()) return false;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    h->header->pad0 = 0;
    if (alone) {
        // No cache anywhere holds a block now: the mark goes, then the key
        // (never a mark that says caches hold blocks with a key it does
        // not have).
        set_call_mark(h->header, 0);
        static_cast<mstate>(h->header->mspace)->cache_key = 0;
    } else {
        set_call_phase(h->header, 0);
    }
    return true;
}

}  // namespace mavrek::heap
