// What the heap tests share: a database with its heap, reading the region
// at offsets, counting the system calls behind growth and page release,
// and the checker after every test.
#pragma once

#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "heap/heap.h"
#include "support.h"

namespace mavrek::test {

using namespace mavrek::heap;
using platform::sys::call;
using platform::sys::calls_made;
using platform::sys::inject_fault;

// The system calls made since it was taken.
struct syscalls {
    unsigned long ftruncate = calls_made(call::ftruncate);
    unsigned long mremap = calls_made(call::mremap);
    unsigned long madvise = calls_made(call::madvise);
    unsigned long fallocate = calls_made(call::fallocate);

    syscalls since() const {
        syscalls now;
        return {now.ftruncate - ftruncate, now.mremap - mremap, now.madvise - madvise,
                now.fallocate - fallocate};
    }
};

inline std::vector<unsigned char> bytes_of(const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    return {b, b + n};
}

class heap_test : public db_test {
protected:
    // A new database of len bytes: a file mapped shared at the default
    // address, or an anonymous region (private ones keep a death test's
    // damage in the child).
    void open(uint64_t len = 4096, bool file = true, uint32_t flags = MAVREK_MAP_SHARED) {
        int created = 0;
        h_ = mavrek_init2(file ? db_path().c_str() : nullptr, &created,
                          file ? nullptr : reinterpret_cast<void *>(0x50000000), flags, len);
        ASSERT_NE(h_, nullptr);
        ASSERT_EQ(created, 1);
        attach();
    }
    void attach() {
        m_ = static_cast<mstate>(h_->header->mspace);
        base_ = static_cast<char *>(h_->header->base);
    }
    void close() {
        if (h_ == nullptr) return;
        EXPECT_EQ(mavrek_uninit(h_), 0);
        h_ = nullptr;
    }
    void TearDown() override {
        if (h_ != nullptr && check_at_end_) expect_sound();
        close();
        expect_nothing_held();
        db_test::TearDown();
    }

    void *alloc(size_t n) { return mspace_malloc(h_, m_, n); }
    void release(void *mem) { mspace_free(h_, m_, mem); }
    void *resize(void *mem, size_t n) { return mspace_realloc(h_, m_, mem, n); }
    // A block whose chunk has exactly `chunk` bytes (a multiple of 8, 32 or more).
    void *alloc_chunk(uint64_t chunk) { return alloc(chunk - CHUNK_OVERHEAD); }

    uint64_t off(const void *p) const { return static_cast<uint64_t>(static_cast<const char *>(p) - base_); }
    char *at(uint64_t offset) const { return base_ + offset; }
    template <class T = uint64_t>
    T word(uint64_t offset) const {
        T v;
        std::memcpy(&v, base_ + offset, sizeof v);
        return v;
    }
    uint64_t addr(uint64_t offset) const { return reinterpret_cast<uint64_t>(base_ + offset); }
    char *end() const { return static_cast<char *>(h_->header->end); }

    static mchunkptr chunk_of(void *mem) { return mem2chunk(mem); }
    static uint64_t size_of(void *mem) { return chunksize(mem2chunk(mem)); }
    static tchunkptr tree_of(void *chunk) { return static_cast<tchunkptr>(chunk); }
    char *top() const { return reinterpret_cast<char *>(m_->top); }
    char *state() const { return reinterpret_cast<char *>(m_); }
    std::vector<unsigned char> state_bytes() const { return bytes_of(m_, sizeof(malloc_state)); }

    // Allocates a filler so that the next chunk carved from the top starts
    // at `target`; the heap must serve it from the top.
    void place_next_chunk_at(char *target) {
        auto gap = static_cast<uint64_t>(target - top());
        ASSERT_GE(gap, MIN_CHUNK_SIZE);
        ASSERT_NE(alloc_chunk(gap), nullptr);
        ASSERT_EQ(top(), target);
    }
    // The next page boundary at least `room` bytes past the top, less `back`.
    char *page_after_top(uint64_t room, uint64_t back = 0) const {
        auto t = reinterpret_cast<uint64_t>(top()) + room + back;
        return reinterpret_cast<char *>(((t + 4095) & ~uint64_t{4095}) - back);
    }

    // Private and anonymous regions keep the pages of large free chunks up
    // to an allowance: with it spent, the next release gives its pages back.
    void spend_keep_allowance() const { heap_record(h_)->kept_bytes = KEEP_RESIDENT; }

    void expect_sound() const {
        const heap_violation v = check_heap(h_);
        EXPECT_TRUE(v.ok()) << v.what << " at region offset " << off(v.address);
    }

    mavrek_handle_s *h_ = nullptr;
    mstate m_ = nullptr;
    char *base_ = nullptr;
    bool check_at_end_ = true;
};

// A region of `len` bytes that reads back zeros, as punched holes do.
inline bool reads_zero(const char *p, uint64_t len) {
    for (uint64_t i = 0; i < len; i += 512) {
        if (p[i] != 0) return false;
    }
    return p[len - 1] == 0;
}

}  // namespace mavrek::test
