// A random sequence of malloc, free and realloc on a file-backed database,
// checked against a model of the live blocks: each block holds a pattern of
// its address and id, verified before it is freed or resized; the heap
// checker runs every few hundred operations; midway the database is closed
// and opened again and the same blocks go on.  Everything follows from the
// seed, so a failure replays exactly.  Shared by the test suite and the
// soak program, so it needs no test framework.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "heap/heap.h"
#include "mavrek.h"
#include "platform/sys.h"
#include "random_pattern.h"

namespace mavrek::test {

struct model_config {
    uint64_t seed = 1;
    uint64_t ops = 10000;
    uint64_t check_every = 300;
    uint64_t reopen_at = 0;  // 0: halfway
    uint64_t reopen_every = 0;  // also close and reopen every this many operations (0: never)
    uint64_t max_live_bytes = uint64_t{128} << 20;
    std::string path;  // the database file; it must not exist yet
    // Called every `progress_every` operations (0: never).
    uint64_t progress_every = 0;
    std::function<void(uint64_t op)> progress;
    // Asked at every progress point: false ends the run there (a soak with
    // a time limit).
    std::function<bool()> keep_going;
    // The blocks live at the end stay allocated (a heap to look at).
    bool keep_live = false;
};

struct model_report {
    bool ok = true;
    std::string failure;  // what went wrong and at which operation
    uint64_t mallocs = 0, frees = 0, reallocs = 0, moved = 0, in_place = 0;
    uint64_t checks = 0, trims = 0, page_releases = 0, growths = 0, reopens = 0, ops = 0;
    uint64_t max_live = 0, max_live_bytes = 0;
};

class heap_model {
public:
    explicit heap_model(model_config c) : c_(std::move(c)), rng_(c_.seed) {}

    model_report run() {
        const unsigned long madvise_before = platform::sys::calls_made(platform::sys::call::madvise);
        if (!open(true)) return r_;
        const uint64_t reopen_at = c_.reopen_at != 0 ? c_.reopen_at : c_.ops / 2;
        for (op_ = 0; op_ < c_.ops && r_.ok; ++op_) {
            const bool periodic = c_.reopen_every != 0 && op_ != 0 && op_ % c_.reopen_every == 0;
            if ((op_ == reopen_at || periodic) && !reopen()) break;
            step();
            r_.ops = op_ + 1;
            if (r_.ok && (op_ + 1) % c_.check_every == 0) check();
            if (c_.progress_every != 0 && (op_ + 1) % c_.progress_every == 0) {
                if (c_.progress) c_.progress(op_ + 1);
                if (c_.keep_going && !c_.keep_going()) break;
            }
        }
        if (r_.ok) check();
        while (r_.ok && !c_.keep_live && !live_.empty()) release(pick());
        if (r_.ok) check();
        r_.page_releases = platform::sys::calls_made(platform::sys::call::madvise) - madvise_before;
        if (h_ != nullptr) mavrek_uninit(h_);
        h_ = nullptr;
        return r_;
    }

private:
    struct block {
        char *mem;
        uint64_t size;
        uint64_t id;
    };

    uint64_t below(uint64_t n) { return rng_.below(n); }

    // Small, large and multi-megabyte requests.
    uint64_t request_size() {
        const uint64_t r = below(1000);
        if (r < 550) return below(241);
        if (r < 980) return 241 + below(64 << 10);
        return (1 << 20) + below(7 << 20);
    }

    void fail(const std::string &what) {
        if (!r_.ok) return;
        r_.ok = false;
        r_.failure = "operation " + std::to_string(op_) + ": " + what;
    }
    std::string where(const void *p) const {
        return "region offset " + std::to_string(static_cast<const char *>(p) - base_);
    }

    bool open(bool create) {
        int created = 0;
        h_ = mavrek_init2(c_.path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
        if (h_ == nullptr || created != (create ? 1 : 0)) {
            fail(h_ == nullptr ? "the database does not open" : "unexpected created flag");
            return false;
        }
        if (!create && h_->header->base != base_) {
            fail("the database reopened at another address");
            return false;
        }
        base_ = static_cast<char *>(h_->header->base);
        m_ = static_cast<heap::mstate>(h_->header->mspace);
        return true;
    }

    bool reopen() {
        ++r_.reopens;
        if (mavrek_uninit(h_) != 0) {
            h_ = nullptr;
            fail("closing the database failed");
            return false;
        }
        h_ = nullptr;
        if (!open(false)) return false;
        for (const block &b : live_) {
            if (!verify(b, "after reopening")) return false;
        }
        return true;
    }

    void check() {
        ++r_.checks;
        const heap::heap_violation v = heap::check_heap(h_);
        if (!v.ok()) fail(std::string("heap check: ") + v.what + " at " + where(v.address));
    }

    bool verify(const block &b, const char *when) {
        const uint64_t d = first_difference(b.mem, b.size, address_seed(b.mem, b.id));
        if (d == b.size) return true;
        fail("block " + std::to_string(b.id) + " at " + where(b.mem) + " of " + std::to_string(b.size) +
             " bytes differs at byte " + std::to_string(d) + " " + when);
        return false;
    }

    // A new block must be aligned, large enough and overlap no live block.
    bool admit(char *mem, uint64_t size) {
        if (reinterpret_cast<uintptr_t>(mem) % 8 != 0) {
            fail("unaligned block at " + where(mem));
            return false;
        }
        if (heap::chunksize(heap::mem2chunk(mem)) - heap::CHUNK_OVERHEAD < size) {
            fail("block at " + where(mem) + " too small for " + std::to_string(size));
            return false;
        }
        auto after = ranges_.lower_bound(mem);
        if (after != ranges_.end() && after->first < mem + std::max<uint64_t>(size, 1)) {
            fail("block at " + where(mem) + " overlaps a live one");
            return false;
        }
        if (after != ranges_.begin()) {
            auto before = std::prev(after);
            if (before->first + std::max<uint64_t>(before->second, 1) > mem) {
                fail("block at " + where(mem) + " overlaps a live one");
                return false;
            }
        }
        return true;
    }

    void add(char *mem, uint64_t size) {
        const block b{mem, size, next_id_++};
        fill(b.mem, b.size, address_seed(b.mem, b.id));
        live_.push_back(b);
        ranges_[mem] = size;
        live_bytes_ += size;
        r_.max_live = std::max<uint64_t>(r_.max_live, live_.size());
        r_.max_live_bytes = std::max(r_.max_live_bytes, live_bytes_);
    }
    size_t pick() { return static_cast<size_t>(below(live_.size())); }
    void forget(size_t i) {
        live_bytes_ -= live_[i].size;
        ranges_.erase(live_[i].mem);
        live_[i] = live_.back();
        live_.pop_back();
    }

    void allocate() {
        const uint64_t size = request_size();
        char *mem = static_cast<char *>(mspace_malloc(h_, m_, size));
        ++r_.mallocs;
        if (mem == nullptr) {
            fail("malloc of " + std::to_string(size) + " failed");
            return;
        }
        if (admit(mem, size)) add(mem, size);
    }

    void release(size_t i) {
        if (!verify(live_[i], "before free")) return;
        mspace_free(h_, m_, live_[i].mem);
        ++r_.frees;
        forget(i);
    }

    void resize(size_t i) {
        const block old = live_[i];
        if (!verify(old, "before realloc")) return;
        const uint64_t size = below(2) == 0 ? request_size() : old.size / 2 + below(old.size + 1);
        forget(i);
        char *mem = static_cast<char *>(mspace_realloc(h_, m_, old.mem, size));
        ++r_.reallocs;
        if (mem == nullptr) {
            fail("realloc to " + std::to_string(size) + " failed");
            return;
        }
        (mem == old.mem ? r_.in_place : r_.moved) += 1;
        const uint64_t kept = std::min(old.size, size);
        const uint64_t d = first_difference(mem, kept, address_seed(old.mem, old.id));
        if (d != kept) {
            fail("realloc of block " + std::to_string(old.id) + " lost byte " + std::to_string(d));
            return;
        }
        if (admit(mem, size)) add(mem, size);
    }

    void step() {
        const uint64_t footprint = m_->footprint;
        const uint64_t r = below(100);
        if (live_.empty() || (live_bytes_ < c_.max_live_bytes && r < 45)) {
            allocate();
        } else if (live_bytes_ >= c_.max_live_bytes || r < 80) {
            release(pick());
        } else {
            resize(pick());
        }
        if (m_->footprint < footprint) ++r_.trims;
        if (m_->footprint > footprint) ++r_.growths;
    }

    model_config c_;
    rng rng_;
    model_report r_;
    uint64_t op_ = 0;
    mavrek_handle_s *h_ = nullptr;
    heap::mstate m_ = nullptr;
    char *base_ = nullptr;
    std::vector<block> live_;
    std::map<char *, uint64_t> ranges_;
    uint64_t live_bytes_ = 0;
    uint64_t next_id_ = 0;
};

}  // namespace mavrek::test
