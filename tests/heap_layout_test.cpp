// The empty heap a new database holds, read byte for byte, and the shared
// heap computations.
#include <cstring>
#include <vector>

#include "heap/state.h"
#include "support.h"

namespace mavrek::test {
namespace {

using namespace mavrek::heap;

// Copies the word out with memcpy, so the offset needs no alignment and the region is not read
// through a pointer of a foreign type. The offset counts bytes whatever T is, and T sets how many
// bytes are compared.
template <class T>
T word_at(const void *base, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const char *>(base) + offset, sizeof v);
    return v;
}

class HeapLayout : public db_test {};

TEST_F(HeapLayout, NewSmallestDatabase) {
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, 1, 4096);
    ASSERT_NE(h, nullptr);
    const char *r = reinterpret_cast<const char *>(h->header);
    const auto base = reinterpret_cast<uint64_t>(r);
    // The state is the payload of the chunk that starts at offset 96, and a payload begins 16
    // bytes into its chunk, hence 112.
    const uint64_t state = base + 112;
    EXPECT_EQ(word_at<uint64_t>(r, 88), state);  // header's mspace
    EXPECT_EQ(word_at<uint64_t>(r, 96), 0u);     // state chunk's prev_foot
    // A head is the chunk's size plus its flag bits: 912 with both in-use bits set gives 915.
    EXPECT_EQ(word_at<uint64_t>(r, 104), 915u);  // state chunk's head
    // The state record, at region offset 112.
    EXPECT_EQ(word_at<uint32_t>(r, 112 + 0), 0u);       // smallmap
    EXPECT_EQ(word_at<uint32_t>(r, 112 + 4), 0u);       // treemap
    EXPECT_EQ(word_at<uint64_t>(r, 112 + 8), 0u);       // dvsize
    // The top gets what the header, the state chunk and the foot leave over: 4096 - 96 - 912 - 72
    // = 3016.
    EXPECT_EQ(word_at<uint64_t>(r, 112 + 16), 3016u);   // topsize
    EXPECT_EQ(word_at<uint64_t>(r, 112 + 24), base + 96);  // least_addr
    EXPECT_EQ(word_at<uint64_t>(r, 112 + 32), 0u);      // dv
    EXPECT_EQ(word_at<uint64_t>(r, 112 + 40), base + 1008);  // top
    EXPECT_EQ(word_at<uint64_t>(r, 112 + 48), 0x200000u);  // trim_check
    EXPECT_EQ(word_at<uint64_t>(r, 112 + 56), 0x58585858u);  // magic
    for (unsigned i = 0; i < 32; ++i) {
        // An empty small bin is a circular list that points at itself. A bin is addressed as if it
        // were a chunk, with fd and bk 16 and 24 bytes in, so bin 0 at state + 64 keeps its links
        // at state + 80 and state + 88.
        EXPECT_EQ(word_at<uint64_t>(r, 112 + 80 + 16 * i), state + 64 + 16 * i) << "fd of bin " << i;
        EXPECT_EQ(word_at<uint64_t>(r, 112 + 88 + 16 * i), state + 64 + 16 * i) << "bk of bin " << i;
    }
    for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(word_at<uint64_t>(r, 112 + 592 + 8 * i), 0u);
    EXPECT_EQ(word_at<uint64_t>(r, 112 + 848), 4000u);  // footprint
    EXPECT_EQ(word_at<uint64_t>(r, 112 + 856), 4000u);  // max_footprint
    EXPECT_EQ(word_at<uint32_t>(r, 112 + 864), 4u);     // mflags
    EXPECT_EQ(word_at<uint32_t>(r, 112 + 868), 0u);
    EXPECT_EQ(word_at<uint64_t>(r, 112 + 872), base + 96);  // seg.base
    EXPECT_EQ(word_at<uint64_t>(r, 112 + 880), 4000u);  // seg.size
    EXPECT_EQ(word_at<uint64_t>(r, 112 + 888), 0u);     // seg.next
    // Region offset 1008 is also where the top chunk starts. The state's last 8 bytes lie in the
    // top's prev_foot word, which belongs to the chunk before it while that one is in use, so
    // setting up the top must leave this word alone.
    EXPECT_EQ(word_at<uint32_t>(r, 112 + 896), 8u);     // seg.sflags
    EXPECT_EQ(word_at<uint32_t>(r, 112 + 900), 0u);
    // The top chunk and the 72 bytes after it.
    EXPECT_EQ(word_at<uint64_t>(r, 1016), 3016u | 1);
    EXPECT_EQ(word_at<uint64_t>(r, 4024), 0u);
    // The foot starts where the top ends, at 1008 + 3016 = 4024; its head is the plain size 72
    // with no in-use bit.
    EXPECT_EQ(word_at<uint64_t>(r, 4032), 72u);
    for (size_t off = 4040; off < 4096; off += 8) EXPECT_EQ(word_at<uint64_t>(r, off), 0u) << off;
    // Nothing else of the top was written.
    for (size_t off = 1024; off < 4024; off += 8) ASSERT_EQ(word_at<uint64_t>(r, off), 0u) << off;
    mavrek_uninit(h);
}

TEST_F(HeapLayout, TopAndFootFollowTheRegionLength) {
    for (uint64_t len : {uint64_t{8192}, uint64_t{1} << 20}) {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(nullptr, &created, nullptr, 1, len);
        ASSERT_NE(h, nullptr);
        const char *r = reinterpret_cast<const char *>(h->header);
        // 1080 is the top's offset 1008 plus the 72-byte foot. A length of 8192 gives a top of
        // 7112 bytes, a head of 7113 and the foot's head at 8128.
        EXPECT_EQ(word_at<uint64_t>(r, 1016), (len - 1080) | 1);
        EXPECT_EQ(word_at<uint64_t>(r, len - 64), 72u);
        EXPECT_EQ(static_cast<mstate>(h->header->mspace)->seg.size, len - 96);
        mavrek_uninit(h);
    }
}

TEST(HeapCreate, CapacityLimits) {
    alignas(16) static char area[4096];
    // The state chunk and the foot need 912 + 72 = 984 bytes, and the capacity must exceed that:
    // 985 is the first one accepted and leaves a top of 1 byte.
    EXPECT_EQ(create_mspace_with_base(area, 984, 0), nullptr);
    mstate m = create_mspace_with_base(area, 985, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->topsize, 985u - 912 - 72);
    EXPECT_EQ(create_mspace_with_base(area, ~uint64_t{0} - 5079, 0), nullptr);  // 2^64 - 5080
}

TEST(HeapCreate, UnalignedBaseAlignsTheStateChunk) {
    alignas(16) static char area[4096 + 16];
    // The 16 spare bytes of the buffer keep the shifted heap inside it, as 4 + 4096 is less than
    // 4112.
    char *base = area + 4;
    mstate m = create_mspace_with_base(base, 4096, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 8, 0u);
    EXPECT_EQ(m->least_addr, base);
    // Padding in front of the state chunk comes out of the top, so the heap still ends exactly at
    // base + 4096.
    EXPECT_EQ(reinterpret_cast<char *>(m->top) + m->topsize + TOP_FOOT_SIZE, base + 4096);
}

TEST(HeapComputations, Alignment) {
    init_mparams();
    // The rounding adds a whole unit before it masks, so an exact multiple moves up to the next
    // one.
    EXPECT_EQ(granularity_align(0x10000), 0x20000u);
    EXPECT_EQ(granularity_align(1), 0x10000u);
    EXPECT_EQ(page_align(4096), 8192u);
    EXPECT_EQ(page_align(1), 4096u);
    EXPECT_EQ(align_offset(16), 0u);
    EXPECT_EQ(align_offset(13), 3u);
    // A chunk is the request plus 8, rounded up to a multiple of 8 and at least 32: 24 fits in 32,
    // while 25 needs 33 and gets 40.
    struct {
        uint64_t request, chunk;
    } sizes[] = {{0, 32}, {22, 32}, {23, 32}, {24, 32}, {25, 40}, {240, 248}, {241, 256}};
    for (auto c : sizes) EXPECT_EQ(request2size(c.request), c.chunk) << c.request;
}

TEST(HeapComputations, TreeBins) {
    // Each power of two from 256 on is split at its middle into two bins: 512 to 767 go to bin 2,
    // 768 to 1023 to bin 3. Bin 31 has no upper limit and takes all sizes from 12 MiB.
    struct {
        uint64_t size;
        unsigned bin;
    } cases[] = {{256, 0},         {383, 0},          {384, 1},           {512, 2},
                 {768, 3},         {1024, 4},         {(1u << 23), 30},   {(12u << 20) - 8, 30},
                 {12u << 20, 31},  {1u << 24, 31},    {uint64_t{1} << 40, 31}};
    for (auto c : cases) EXPECT_EQ(compute_tree_index(c.size), c.bin) << c.size;
    for (unsigned i = 0; i < NTREEBINS; ++i) {
        EXPECT_EQ(compute_tree_index(minsize_for_tree_index(i)), i);
        // Bin 0 has no bin below it, and i - 1 would wrap around.
        if (i > 0) {
            EXPECT_EQ(compute_tree_index(minsize_for_tree_index(i) - 8), i - 1);
        }
    }
    EXPECT_TRUE(is_small(248));
    EXPECT_FALSE(is_small(256));
    EXPECT_EQ(small_index(248), 31u);
}

}  // namespace
}  // namespace mavrek::test
