// The heap checker: every invariant of a heap, read without trusting any
// pointer found in it.  Every address is checked against the region's
// bounds before it is read, and chunks are only reached by walking the
// segments; links found in bins are followed only to chunks that walk found.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "heap/heap.h"

namespace mavrek::heap {
namespace {

// A free chunk of tree size keeps its links and counts in these bytes, so they can never count as
// released: a 4096-byte chunk may have at most 4024 bytes released.
constexpr uint64_t BOOKKEEPING = sizeof(malloc_tree_chunk);  // 72

uintptr_t addr_of(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// A segment that passed judge_segment, copied out of its record. The end is stored as base plus
// size, and the record's address serves both for reports and to find the record chunk at the
// segment's tail.
struct segment_view {
    uintptr_t base;
    uintptr_t end;
    uint32_t sflags;
    uintptr_t record;  // where this segment's record is stored
};

struct free_chunk {
    uintptr_t addr;
    uint64_t size;
    // Set by bin_member when a bin link reaches the chunk. Found already set, it means a second
    // link; still unset after the bins are done, the chunk is lost unless it is the dv.
    bool in_bin;
};

// One object serves one check. The segment chain gives the walk its bounds, the walk collects the
// free chunks, and the dv and bin checks then look up each link among those chunks instead of
// trusting it. The order in run is therefore fixed: each stage reads members that an earlier one
// filled.
class checker {
public:
    checker(uintptr_t lo, uintptr_t hi, violation_fn fn, void *arg)
        : b_{lo, hi}, fn_(fn), arg_(arg) {}

    // Returns the number of violations reported. A bad state address, segment chain or top
    // position ends the run at once, because the later stages take their bounds from them; other
    // findings are counted and the check goes on.
    std::size_t run(uintptr_t msp) {
        msp_ = msp;
        if (msp % 8 != 0 || !load(msp, st_)) {
            report(msp, "heap state outside the region");
            return count_;
        }
        check_state();
        if (!collect_segments()) return count_;
        if (!check_top()) return count_;
        for (std::size_t i = 0; i < segs_.size() && !stopped_; ++i) walk_segment(i);
        if (stopped_) return count_;
        // The walk finds them in address order within a segment: a heap of
        // one segment needs no sort.
        const auto by_address = [](const free_chunk &a, const free_chunk &b) { return a.addr < b.addr; };
        if (!std::is_sorted(frees_.begin(), frees_.end(), by_address)) {
            std::sort(frees_.begin(), frees_.end(), by_address);
        }
        // Needs the sorted list, and must come before check_dv and the bins, which look chunks up
        // through find.
        index_frees();
        // Sets dv_, which bin_member and the last loop compare against, so it runs before the
        // bins.
        check_dv();
        for (unsigned i = 0; i < NSMALLBINS && !stopped_; ++i) check_small_bin(i);
        for (unsigned i = 0; i < NTREEBINS && !stopped_; ++i) check_tree_bin(i);
        // With the bins followed, a free chunk must have been marked by one of them or be the dv.
        // When a damaged link cut a list or subtree short, the chunks behind it are reported here
        // as well.
        for (const free_chunk &f : frees_) {
            if (stopped_) break;
            if (!f.in_bin && f.addr != dv_) report(f.addr, "free chunk in no bin");
        }
        return count_;
    }

private:
    bool readable(uintptr_t a, uint64_t len) const { return b_.readable(a, len); }
    template <class T>
    bool load(uintptr_t a, T &out) const {
        return b_.load(a, out);
    }
    // Hands a finding to the callback, which returns false to end the check. After that further
    // findings are neither counted nor passed on, so the count matches the calls made. Without a
    // callback every finding is only counted.
    void report(uintptr_t a, const char *what) {
        if (stopped_) return;
        ++count_;
        if (fn_ != nullptr && !fn_(arg_, heap_violation{reinterpret_cast<const void *>(a), what})) {
            stopped_ = true;
        }
    }
    // Turns an offset in the state into its address in the heap, so that reports name the real
    // field and not the copy in st_.
    uintptr_t field(std::size_t offset) const { return msp_ + offset; }

    void check_state() {
        if (st_.magic != HEAP_MAGIC) report(field(offsetof(malloc_state, magic)), "bad magic");
        // TOP_OVER_HOLES may be set or clear; apart from it the flags must be exactly
        // USE_NONCONTIGUOUS.
        if ((st_.mflags & ~TOP_OVER_HOLES) != USE_NONCONTIGUOUS) report(field(offsetof(malloc_state, mflags)), "bad mflags");
        if ((st_.dv == nullptr) != (st_.dvsize == 0)) {
            report(field(offsetof(malloc_state, dv)), "dv and dvsize disagree");
        }
        if (st_.max_footprint < st_.footprint) {
            report(field(offsetof(malloc_state, max_footprint)), "max_footprint below footprint");
        }
    }

    // The chain of segment records, newest first, each judged by the rule
    // for segment records: the newest inside the region, each older one
    // below the newer one's base (growth only ever adds memory at the
    // region's end, so the chain cannot loop or overlap, and following it
    // takes at most one step per segment) with its record chunk at its end.
    bool collect_segments() {
        // Follows the chain from the state in the heap itself; run has already loaded a whole
        // state from this address, so reading there stays inside the bounds.
        segment_chain chain(b_, reinterpret_cast<const malloc_state *>(msp_));
        uint64_t total = 0;
        uintptr_t least = ~uintptr_t{0};
        for (uintptr_t ceiling = b_.hi;;) {
            const uintptr_t record = chain.where();
            const malloc_segment &s = *chain.record();
            const uintptr_t base = addr_of(s.base);
            // The base and size just read are used only after this judgement. A record that fails
            // it ends the check, since neither its segment nor the link to older ones can be
            // relied on.
            if (const segment_fault f = judge_segment(chain, b_.lo + HEAP_AREA_OFFSET, ceiling);
                f != segment_fault::none) {
                report(record, segment_fault_text(f));
                return false;
            }
            const segment_view v{base, base + s.size, s.sflags, record};
            ceiling = base;
            segs_.push_back(v);
            total += s.size;
            least = std::min(least, base);
            const segment_chain::step next = chain.advance();
            if (next == segment_chain::at_end) break;
            if (next == segment_chain::broken) {
                report(record, "segment link outside the region");
                return false;
            }
        }
        // The list is newest first, so its last element is the oldest segment, the only one that
        // carries EXTERN_SEGMENT. In a heap of one segment that element is also the newest.
        for (std::size_t i = 0; i < segs_.size(); ++i) {
            const bool oldest = i + 1 == segs_.size();
            const uint32_t want = oldest ? EXTERN_SEGMENT : 0;
            if (segs_[i].sflags != want) report(segs_[i].record, "bad segment flags");
        }
        if (total != st_.footprint) {
            report(field(offsetof(malloc_state, footprint)), "footprint is not the sum of the segment sizes");
        }
        if (least != addr_of(st_.least_addr)) {
            report(field(offsetof(malloc_state, least_addr)), "least_addr is not the lowest segment base");
        }
        return true;
    }

    // The top must lie in the newest segment and leave exactly TOP_FOOT_SIZE bytes after it: with
    // the top 4096 bytes before the segment's end, topsize must be 4024. The comparisons run in
    // this order so that neither subtraction can wrap.
    bool check_top() {
        const uintptr_t top = addr_of(st_.top);
        const segment_view &s = segs_.front();
        top_ = top;
        if (top % 8 != 0 || top < s.base || top >= s.end || s.end - top < st_.topsize ||
            s.end - top - st_.topsize != TOP_FOOT_SIZE || st_.topsize == 0) {
            report(top, "top does not end 72 bytes before its segment's end");
            return false;
        }
        // Both words lie inside the segment now that the top's position is proved. A wrong value
        // is reported without ending the check, because the walk needs only the top's address.
        uint64_t head = 0;
        uint64_t foot = 0;
        load(top + 8, head);
        load(top + st_.topsize + 8, foot);
        if (head != (st_.topsize | PINUSE)) report(top, "top's head is not topsize | PINUSE");
        if (foot != TOP_FOOT_SIZE) report(top, "the word after the top is not 72");
        return true;
    }

    // Steps from chunk to chunk by the sizes in their heads and collects the free ones. A wrong
    // flag or footer is reported and the walk continues; a size that cannot be followed ends it
    // for this segment, as the next chunk's address is then unknown.
    void walk_segment(std::size_t index) {
        const segment_view &s = segs_[index];
        const bool newest = index == 0;
        const bool oldest = index + 1 == segs_.size();
        uintptr_t q = first_chunk(s.base);
        // The state lives in the payload of the oldest segment's first chunk, so that chunk's
        // payload address must be the state's own.
        if (oldest) {
            uint64_t head = 0;
            if (q + MEM_OFFSET != msp_ || !load(q + 8, head) || !state_chunk_head_ok(head)) {
                report(q, "the first chunk is not the state chunk");
            }
        }
        bool first = true;
        bool prev_free = false;
        uintptr_t prev = 0;
        uint64_t prev_size = 0;
        uintptr_t ahead = q;  // the walk's read-ahead (chunk_at)
        for (;;) {
            if (stopped_) return;
            // The segment lies inside the bounds: what chunk_at reads does.
            const chunk_view c = chunk_at(q, s.end, top_, &ahead);
            switch (c.kind) {
            case chunk_kind::top:
                if (!newest) {
                    report(q, "top outside the newest segment");
                } else if (prev_free) {
                    report(prev, "free chunk before the top");
                }
                return;
            case chunk_kind::no_room: report(q, "chunks run past their segment's end"); return;
            case chunk_kind::fencepost: check_segment_tail(s, newest, q, prev, prev_size); return;
            case chunk_kind::bad_size: report(q, "bad chunk size"); return;
            case chunk_kind::too_long: report(q, "chunk runs past its segment's end"); return;
            case chunk_kind::chunk: break;
            }
            const uint64_t head = c.head;
            const uint64_t size = c.size;
            // The successor's head lies inside the segment too.
            if (s.end - q - size < 16) {
                report(q, "chunk runs past its segment's end");
                return;
            }
            // Such a chunk would carry the walk past the top without ever landing on it.
            if (newest && q < top_ && top_ < q + size) {
                report(q, "chunk overlaps the top");
                return;
            }
            const bool p_in = (head & PINUSE) != 0;
            // Nothing precedes a segment's first chunk, so its PINUSE must be set. For later
            // chunks PINUSE must be the opposite of prev_free, and equality is the error.
            if (first && !p_in) {
                report(q, "first chunk of a segment without PINUSE");
            } else if (!first && p_in == prev_free) {
                report(q, "PINUSE disagrees with the preceding chunk");
            }
            const bool is_free = (head & CINUSE) == 0;
            if (is_free) {
                if (prev_free) report(q, "two adjacent free chunks");
                // The footer is the first word after the chunk, where the next chunk keeps its
                // prev_foot.
                uint64_t foot = 0;
                load(q + size, foot);
                if (foot != size) report(q, "free chunk's footer differs from its size");
                // Only chunks of tree size have the released_bytes field; in a smaller one this
                // offset may lie beyond the chunk.
                if (size >= MIN_LARGE_SIZE) {
                    uint64_t released = 0;
                    load(q + offsetof(malloc_tree_chunk, released_bytes), released);
                    if (released_count(released) > size - BOOKKEEPING) report(q, "released_bytes above the chunk's interior");
                }
                // Recorded even when something above was reported, so that a bin link to this
                // chunk is still recognised and does not cause a second, misleading finding.
                frees_.push_back({q, size, false});
            }
            prev_free = is_free;
            prev = q;
            prev_size = size;
            first = false;
            q += size;
        }
    }

    // An older segment ends with its record chunk, then fenceposts.
    void check_segment_tail(const segment_view &s, bool newest, uintptr_t q, uintptr_t prev,
                            uint64_t prev_size) {
        // The newest segment ends with the top, so the walk should have stopped there before
        // meeting a fencepost.
        if (newest) {
            report(q, "fencepost in the newest segment");
            return;
        }
        // prev is 0 when the fencepost is the first thing in the segment, which leaves no room for
        // a record chunk. Otherwise the chunk just walked must hold this segment's record in its
        // payload.
        if (prev == 0 || prev + MEM_OFFSET != s.record || prev_size != RECORD_CHUNK_SIZE ||
            q != prev + RECORD_CHUNK_SIZE) {
            report(q, "fenceposts do not follow the segment's record chunk");
        } else {
            uint64_t head = 0;
            load(prev + 8, head);
            if ((head & CINUSE) == 0) report(prev, "segment record chunk not in use");
        }
        // From the first fencepost's head to the segment's end each 8-byte word must be
        // FENCEPOST_HEAD. If q is 40 bytes before the end, that is the four words at q + 8 to q +
        // 32; a remainder shorter than 8 bytes is reported too.
        for (uintptr_t w = q + 8; w < s.end; w += 8) {
            uint64_t word = 0;
            if (s.end - w < 8 || !load(w, word) || word != FENCEPOST_HEAD) {
                report(w, "bad fencepost");
                return;
            }
        }
    }

    // The bins' members are looked up in random order: a search through
    // all the free chunks would miss the cache at most of its steps.  The
    // sorted chunks are cut into about as many address buckets as there
    // are chunks (a power of two bytes wide), each bucket's first index
    // kept: a lookup searches one bucket.
    void index_frees() {
        // With chunks at offsets 0, 64, 256 and 1024 the span is 1024 and the shift becomes 8, the
        // first that brings it down to the 4 chunks. The first indexes are then 0, 2, 3, 3, 3, 4,
        // so bucket 0 holds the first two chunks.
        if (frees_.empty()) return;
        frees_lo_ = frees_.front().addr;
        const uint64_t span = frees_.back().addr - frees_lo_;
        bucket_shift_ = 0;
        while ((span >> bucket_shift_) > frees_.size()) ++bucket_shift_;
        // One entry more than there are buckets: find reads the entry after its bucket as the end
        // of the search, even for the last bucket.
        buckets_.assign((span >> bucket_shift_) + 2, 0);
        std::size_t i = 0;
        for (std::size_t b = 0; b < buckets_.size(); ++b) {
            while (i < frees_.size() && ((frees_[i].addr - frees_lo_) >> bucket_shift_) < b) ++i;
            buckets_[b] = i;
        }
    }

    // Returns the free chunk that starts exactly at a, or null. The range test keeps the bucket
    // number inside the table. The result points into frees_, so that vector must not grow or be
    // reordered while the bins are checked.
    free_chunk *find(uintptr_t a) {
        if (frees_.empty() || a < frees_lo_ || a > frees_.back().addr) return nullptr;
        const uint64_t b = (a - frees_lo_) >> bucket_shift_;
        const auto first = frees_.begin() + buckets_[b], last = frees_.begin() + buckets_[b + 1];
        auto it = std::lower_bound(first, last, a, [](const free_chunk &f, uintptr_t x) { return f.addr < x; });
        return it != last && it->addr == a ? &*it : nullptr;
    }

    void check_dv() {
        dv_ = addr_of(st_.dv);
        // Without a dv, dv_ stays 0 and matches no free chunk later.
        if (dv_ == 0) return;
        const free_chunk *f = find(dv_);
        if (f == nullptr) {
            report(dv_, "dv is not a free chunk");
        } else if (f->size != st_.dvsize) {
            report(dv_, "dvsize differs from the dv's size");
        }
    }

    // A chunk named by a bin link: one the walk found free, in no other bin.
    free_chunk *bin_member(uintptr_t p) {
        // The walk does not put the top among the free chunks, so without this test it would get
        // the less exact message below.
        if (p == top_) {
            report(p, "top in a bin");
            return nullptr;
        }
        free_chunk *f = find(p);
        if (f == nullptr) {
            report(p, "bin link to something that is not a free chunk");
            return nullptr;
        }
        if (f->in_bin) {
            report(p, "chunk in a bin twice");
            return nullptr;
        }
        // Reported, but the chunk is still marked and returned, so that the rest of its list gets
        // checked.
        if (p == dv_) report(p, "dv in a bin");
        f->in_bin = true;
        return f;
    }

    void check_small_bin(unsigned i) {
        // The bin acts as a chunk that heads its own circular list: its address is 16 * i bytes
        // into smallbins, and its two links follow 16 bytes later. For bin 4 that is byte 64 and
        // elements 10 and 11. The list is closed when a link leads back to this address.
        const uintptr_t bin = field(offsetof(malloc_state, smallbins) + 16 * i);
        // An emptied bin keeps stale links: only its bit counts.
        if ((st_.smallmap >> i & 1) == 0) return;
        // Bin i holds chunks of 8 * i bytes, so the bins below the smallest chunk size must stay
        // unused.
        if (i < MIN_CHUNK_SIZE / 8) report(bin, "smallmap marks a bin no chunk size names");
        const auto *links = reinterpret_cast<const uint64_t *>(&st_.smallbins[2 * i + 2]);
        uintptr_t p = links[0];
        if (p == bin) {
            report(bin, "smallmap marks an empty small bin");
            return;
        }
        uintptr_t back = bin;
        std::size_t n = 0;
        while (p != bin) {
            if (stopped_) return;
            if (++n > frees_.size()) {
                report(bin, "small bin list does not close");
                return;
            }
            free_chunk *f = bin_member(p);
            if (f == nullptr) return;
            malloc_chunk c{};
            load(p, c);
            // Each chunk's back link must name the one the list just came from, which is the bin
            // itself for the first chunk.
            if (addr_of(c.bk) != back) report(p, "small bin back link does not match");
            if (f->size != uint64_t{i} * 8) report(p, "chunk in the wrong small bin");
            back = p;
            p = addr_of(c.fd);
        }
        if (links[1] != back) report(bin, "small bin's last link does not match");
    }

    void check_tree_bin(unsigned i) {
        // The address of the bin's slot stands in for the root's parent, and the root's own parent
        // link must hold it.
        const uintptr_t slot = field(offsetof(malloc_state, treebins) + 8 * i);
        const uintptr_t root = addr_of(st_.treebins[i]);
        if (((st_.treemap >> i & 1) != 0) != (root != 0)) {
            report(slot, "treemap disagrees with its tree bin");
        }
        if (root == 0) return;
        // A node still to be visited, with what its place in the trie demands of it. An explicit
        // stack replaces recursion, and a link back to an earlier node cannot keep it going, since
        // bin_member accepts each free chunk once.
        struct pending {
            uintptr_t node;
            uintptr_t parent;
            unsigned depth;
            uint64_t path;  // the child indexes that lead here, first at the top
        };
        std::vector<pending> stack{{root, slot, 0, 0}};
        std::vector<uint64_t> sizes;
        while (!stack.empty() && !stopped_) {
            const pending at = stack.back();
            stack.pop_back();
            free_chunk *f = bin_member(at.node);
            if (f == nullptr) continue;
            if (f->size < MIN_LARGE_SIZE) {
                report(at.node, "small chunk in a tree bin");
                continue;
            }
            malloc_tree_chunk t{};
            load(at.node, t);
            check_tree_chunk(at.node, t, f->size, i);
            if (addr_of(t.parent) != at.parent) report(at.node, "trie parent link does not match");
            // Shifted this way, the size has the bits that choose the children at its top.
            // Reaching a node by child 1 and then child 0 gives depth 2 and path 2, so the key
            // shifted right by 62 must be 2. The root is left out because a shift by 64 is
            // undefined, and a size of another bin because the shift would not suit it.
            if (compute_tree_index(f->size) == i && at.depth > 0) {
                const uint64_t key = f->size << leftshift_for_tree_index(i);
                if (key >> (64 - at.depth) != at.path) {
                    report(at.node, "trie node's size disagrees with the bits leading to it");
                }
            }
            sizes.push_back(f->size);
            check_ring(at.node, t, f->size, i);
            for (unsigned k = 0; k < 2; ++k) {
                if (t.child[k] == nullptr) continue;
                // Keeps the depth at 63 or less, so that the shift in the path test stays between
                // 1 and 63.
                if (at.depth >= 63) {
                    report(at.node, "trie deeper than the size has bits");
                    continue;
                }
                stack.push_back({addr_of(t.child[k]), at.node, at.depth + 1, (at.path << 1) | k});
            }
        }
        std::sort(sizes.begin(), sizes.end());
        // Chunks of equal size belong in one node's ring, so a size that occurs twice among the
        // nodes is an error even if both paths agree with it.
        if (std::adjacent_find(sizes.begin(), sizes.end()) != sizes.end()) {
            report(slot, "two trie nodes of the same size");
        }
    }

    void check_tree_chunk(uintptr_t p, const malloc_tree_chunk &t, uint64_t size, unsigned i) {
        if (t.index != i) report(p, "tree chunk's index names another bin");
        if (compute_tree_index(size) != i) report(p, "chunk in the wrong tree bin");
    }

    // The ring of further chunks of the node's size.
    void check_ring(uintptr_t node, const malloc_tree_chunk &t, uint64_t size, unsigned i) {
        // Starts at the node and follows fd until it comes back. A node without equals links to
        // itself: the loop is skipped and only its bk is tested.
        uintptr_t back = node;
        uintptr_t p = addr_of(t.fd);
        std::size_t n = 0;
        while (p != node) {
            if (stopped_) return;
            if (++n > frees_.size()) {
                report(node, "ring of equal sizes does not close");
                return;
            }
            free_chunk *f = bin_member(p);
            if (f == nullptr) return;
            if (f->size != size) {
                report(p, "ring member of another size");
                return;
            }
            malloc_tree_chunk r{};
            load(p, r);
            check_tree_chunk(p, r, size, i);
            if (addr_of(r.bk) != back) report(p, "ring back link does not match");
            // Only the node itself is linked into the trie; the other members of its ring have
            // neither parent nor children.
            if (r.parent != nullptr) report(p, "ring member with a parent");
            if (r.child[0] != nullptr || r.child[1] != nullptr) report(p, "ring member with children");
            back = p;
            p = addr_of(r.fd);
        }
        if (addr_of(t.bk) != back) report(node, "ring's last link does not match");
    }

    const read_bounds b_;
    const violation_fn fn_;
    void *const arg_;
    std::size_t count_ = 0;
    bool stopped_ = false;

    uintptr_t msp_ = 0;
    // The copy that run takes at the start; the tests of single state fields and bin heads read it
    // rather than the heap.
    malloc_state st_{};
    uintptr_t top_ = 0;
    uintptr_t dv_ = 0;
    std::vector<segment_view> segs_;
    std::vector<free_chunk> frees_;
    std::vector<std::size_t> buckets_;  // index_frees
    uintptr_t frees_lo_ = 0;
    unsigned bucket_shift_ = 0;
};

// The callback behind check_heap: arg points to the caller's heap_violation, and returning false
// ends the check after the first finding.
bool keep_first(void *arg, const heap_violation &v) {
    *static_cast<heap_violation *>(arg) = v;
    return false;
}

uintptr_t region_end(const mavrek_handle_s *handle) {
    return addr_of(handle->header) + handle->state->heap_len + REGION_HEADER_PAGE;
}

}  // namespace

// Works on a bare state address and needs no handle; lo and hi bound what may be read. Returns the
// number of violations passed to fn.
std::size_t check_heap_each(const void *msp, const void *lo, const void *hi, violation_fn fn,
                            void *arg) {
    checker c(addr_of(lo), addr_of(hi), fn, arg);
    return c.run(addr_of(msp));
}

std::size_t check_heap_each(const mavrek_handle_s *handle, violation_fn fn, void *arg) {
    return check_heap_each(handle->header->mspace, handle->header,
                           reinterpret_cast<const void *>(region_end(handle)), fn, arg);
}

heap_violation check_heap(const void *msp, const void *lo, const void *hi) {
    heap_violation first;
    check_heap_each(msp, lo, hi, &keep_first, &first);
    return first;
}

// Returns the first violation found, or a default-constructed one when there is none.
heap_violation check_heap(const mavrek_handle_s *handle) {
    heap_violation first;
    check_heap_each(handle, &keep_first, &first);
    return first;
}

#ifdef MAVREK_EXPENSIVE_CHECKS
namespace {
// An operation left a chunk broken: the heap's own fault, or damage that
// the checks on the way did not need to see (a footer, a neighbour's flag).
[[noreturn, gnu::cold]] void assertion_failed(const void *chunk) {
    corruption_abort("chunk left broken after an operation", chunk);
}
}  // namespace

// Tests one chunk and its successor in constant time. Unlike the checker it reads through the
// pointers without bounds checks, so the chunk must be one the heap itself has just handled.
void assert_chunk_sound(const malloc_state *m, const void *chunk) {
    const auto *p = static_cast<const malloc_chunk *>(chunk);
    // The top's size comes from the state, and a foot word follows it instead of another chunk, so
    // the neighbour tests below do not apply.
    if (p == m->top) {
        uint64_t foot = 0;
        std::memcpy(&foot, reinterpret_cast<const char *>(p) + m->topsize + 8, sizeof foot);
        if (p->head != (m->topsize | PINUSE) || foot != TOP_FOOT_SIZE) assertion_failed(chunk);
        return;
    }
    const uint64_t size = chunksize(p);
    if (size < MIN_CHUNK_SIZE || size % 8 != 0) assertion_failed(chunk);
    const malloc_chunk *next = chunk_plus_offset(p, size);
    // For a chunk in use only the successor's PINUSE has to agree; its own PINUSE may be set or
    // clear, as the chunk before it may be free.
    if (cinuse(p)) {
        if (!pinuse(next)) assertion_failed(chunk);
        return;
    }
    // Free: its predecessor and successor are in use (the top counts as
    // free), its footer holds its size.
    if (!pinuse(p) || pinuse(next) || !cinuse(next) || next == m->top || next->prev_foot != size) {
        assertion_failed(chunk);
    }
    if (size >= MIN_LARGE_SIZE && released_count(as_tree(const_cast<malloc_chunk *>(p))->released_bytes) > size - BOOKKEEPING) {
        assertion_failed(chunk);
    }
}
#endif

}  // namespace mavrek::heap
