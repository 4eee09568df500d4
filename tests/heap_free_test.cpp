// Release, page release, resize and trim: merging, the released-bytes
// bookkeeping, the system calls each case makes, and the damage that ends
// the process.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "heap_support.h"
#include "random_pattern.h"

namespace mavrek::test {
namespace {

class HeapFree : public heap_test {
protected:
    // A block's pattern is that of the address it was first filled at.
    static void fill_as_placed(void *p, uint64_t n) { fill(p, n, address_seed(p)); }
    // Compares with the pattern of the address the block was first filled at, which the caller
    // passes separately once the block has moved. first_difference returns n when all n bytes
    // match.
    static bool filled(const void *p, uint64_t n, const void *as = nullptr) {
        return first_difference(p, n, address_seed(as != nullptr ? as : p)) == n;
    }
};

// ---- release and merging ----------------------------------------------------

TEST_F(HeapFree, NullDoesNothing) {
    open(4096);
    const auto before = state_bytes();
    release(nullptr);
    EXPECT_EQ(state_bytes(), before);
}

TEST_F(HeapFree, BlockBetweenInUseBlocksGoesToItsTreeBin) {
    open(1 << 20);
    ASSERT_NE(alloc(16), nullptr);
    void *b = alloc(300);  // chunk 312
    void *c = alloc(16);
    const syscalls before;
    release(b);
    tchunkptr t = tree_of(chunk_of(b));
    // 312 lies in 256 to 383, the range of tree bin 0, so the treemap becomes exactly bit 0. As
    // the only chunk there it is the root: its ring links point to itself and its parent is the
    // address of the bin slot.
    EXPECT_EQ(m_->treemap, 1u);
    EXPECT_EQ(m_->treebins[0], t);
    EXPECT_EQ(t->head, 312u | PINUSE);
    EXPECT_EQ(t->released_bytes, 0u);
    EXPECT_EQ(t->index, 0u);
    EXPECT_EQ(t->parent, reinterpret_cast<tchunkptr>(&m_->treebins[0]));
    EXPECT_EQ(t->fd, t);
    // The chunk after a free one holds its size in prev_foot and has PINUSE clear, which is how a
    // later release of c finds the chunk to merge with.
    EXPECT_EQ(chunk_of(c)->prev_foot, 312u);
    EXPECT_EQ(chunk_of(c)->head & PINUSE, 0u);
    EXPECT_EQ(before.since().madvise, 0u);
}

enum class lands { bin, dv, top };

struct step {
    char op;     // 'a': allocate a chunk of v bytes (blocks are numbered in order); 'f': free block v
    uint64_t v;
};

// The steps run in order on a fresh region; block, offset and size then say where the merged chunk
// must lie. offset is 32 where the first 32 bytes of a freed block have been handed out again and
// the rest is the dv.
struct merge_case {
    const char *name;
    std::vector<step> steps;
    int block;        // where the merged free chunk starts: this block's chunk
    uint64_t offset;  // plus this
    uint64_t size;    // its size (not checked for the top)
    lands where;
};

void PrintTo(const merge_case &c, std::ostream *os) { *os << c.name; }

class HeapMerge : public heap_test, public ::testing::WithParamInterface<merge_case> {};

TEST_P(HeapMerge, ReleaseMergesWithFreeNeighbours) {
    const merge_case &c = GetParam();
    open(1 << 20);
    std::vector<void *> blocks;
    for (const step &s : c.steps) {
        if (s.op == 'a') {
            blocks.push_back(alloc_chunk(s.v));
            ASSERT_NE(blocks.back(), nullptr);
        } else {
            release(blocks[s.v]);
        }
    }
    // Released blocks stay in the vector because their addresses are still needed to compute
    // start; nothing is read through them as user memory.
    char *start = reinterpret_cast<char *>(chunk_of(blocks[static_cast<size_t>(c.block)])) + c.offset;
    switch (c.where) {
    // Merging into the top must take the dv with it, so both dv fields are zero. The head and
    // footer tests at the end do not fit the top, hence the return.
    case lands::top:
        EXPECT_EQ(top(), start);
        EXPECT_EQ(m_->dv, nullptr);
        EXPECT_EQ(m_->dvsize, 0u);
        return;
    case lands::dv:
        EXPECT_EQ(reinterpret_cast<char *>(m_->dv), start);
        EXPECT_EQ(m_->dvsize, c.size);
        break;
    case lands::bin:
        // Below 256 bytes the bin number is the size divided by 8. Comparing the entire map shows
        // that the bins the parts came from were emptied: 64 and 64 become 128, so bit 16 alone is
        // set.
        if (c.size < 256) {
            EXPECT_EQ(m_->smallmap, 1u << (c.size / 8));
            EXPECT_EQ(reinterpret_cast<char *>(smallbin_at(m_, small_index(c.size))->fd), start);
        } else {
            EXPECT_EQ(m_->treebins[compute_tree_index(c.size)], tree_of(start));
        }
        break;
    }
    // CINUSE is clear and PINUSE set: a free chunk has no free one before it, since the two would
    // have merged.
    EXPECT_EQ(reinterpret_cast<mchunkptr>(start)->head, c.size | PINUSE);
    EXPECT_EQ(reinterpret_cast<mchunkptr>(start + c.size)->prev_foot, c.size);
}

// In the dv cases a 32-byte request splits a freed 304-byte chunk and leaves a dv of 272 at offset
// 32. PrevIsTheDv then frees the 64 after it, 272 + 64 = 336. BinChunkAndDvAroundIt frees the 32
// between a binned 64 and that dv, 64 + 32 + 272 = 368. Where the top is not the aim, a last
// 32-byte block left in use keeps the chunk away from it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeapMerge,
    ::testing::Values(
        merge_case{"Backward", {{'a', 64}, {'a', 64}, {'a', 32}, {'f', 0}, {'f', 1}}, 0, 0, 128, lands::bin},
        merge_case{"Forward", {{'a', 64}, {'a', 64}, {'a', 32}, {'f', 1}, {'f', 0}}, 0, 0, 128, lands::bin},
        merge_case{"BothWays",
                   {{'a', 64}, {'a', 64}, {'a', 64}, {'a', 32}, {'f', 0}, {'f', 2}, {'f', 1}},
                   0, 0, 192, lands::bin},
        merge_case{"IntoATreeChunk", {{'a', 200}, {'a', 200}, {'a', 32}, {'f', 0}, {'f', 1}}, 0, 0, 400, lands::bin},
        merge_case{"IntoTheTop", {{'a', 64}, {'a', 64}, {'f', 1}, {'f', 0}}, 0, 0, 0, lands::top},
        // block 2 is a small request from the freed 304: the rest is the dv
        merge_case{"NextIsTheDv", {{'a', 304}, {'a', 32}, {'f', 0}, {'a', 32}, {'f', 2}}, 0, 0, 304, lands::dv},
        merge_case{"PrevIsTheDv",
                   {{'a', 304}, {'a', 64}, {'a', 32}, {'f', 0}, {'a', 32}, {'f', 1}}, 0, 32, 336, lands::dv},
        merge_case{"PrevIsTheDvNextIsTheTop",
                   {{'a', 304}, {'a', 64}, {'f', 0}, {'a', 32}, {'f', 1}}, 0, 32, 0, lands::top},
        merge_case{"BinChunkAndDvAroundIt",
                   {{'a', 64}, {'a', 304}, {'a', 32}, {'f', 1}, {'a', 32}, {'f', 0}, {'f', 3}},
                   0, 0, 368, lands::dv}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- page release -------------------------------------------------------------

// Whether this file system frees a file's pages on MADV_REMOVE.
bool punches_holes(const std::string &dir) {
    const std::string path = dir + "/probe";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) return false;
    // The file needs its length before the pages are used, as touching a mapped page past the end
    // of a file raises SIGBUS.
    bool ok = ftruncate(fd, 2 * 4096) == 0;
    void *p = ok ? mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    ok = p != MAP_FAILED;
    if (ok) {
        static_cast<char *>(p)[0] = 1;
        // The byte written before reads back as zero only when the page really went; on a file
        // system without support madvise fails.
        ok = madvise(p, 4096, MADV_REMOVE) == 0 && static_cast<char *>(p)[0] == 0;
        munmap(p, 2 * 4096);
    }
    ::close(fd);
    unlink(path.c_str());
    return ok;
}

TEST_F(HeapFree, FiveMiBReleaseGivesItsInteriorBackAndANeighbourAddsNothing) {
    open(16 << 20);
    ASSERT_NE(alloc(16), nullptr);
    // A page-aligned chunk makes the numbers below exact: its first 72 bytes are bookkeeping, so
    // the whole pages start at offset 4096, and the end at 5 MiB + 8 rounds down to 5 MiB.
    place_next_chunk_at(page_after_top(64));
    char *a = static_cast<char *>(alloc(5 << 20));  // chunk 5 MiB + 8, page-aligned
    char *b = static_cast<char *>(alloc(64 << 10));  // chunk 64 KiB + 8
    ASSERT_NE(alloc(16), nullptr);
    char *ca = reinterpret_cast<char *>(chunk_of(a));
    std::memset(a, 0x5A, 5 << 20);  // every usable byte
    const syscalls before;
    release(a);
    EXPECT_EQ(before.since().madvise, 1u);
    EXPECT_EQ(tree_of(ca)->released_bytes, (5u << 20) - 4096);
    if (punches_holes(dir_.path().string())) {
        // Exactly the whole pages after the bookkeeping went.
        EXPECT_EQ(ca[4095], 0x5A);
        EXPECT_TRUE(reads_zero(ca + 4096, (5 << 20) - 4096));
        // The last 8 usable bytes now hold the chunk's footer, but this byte lies just before
        // them, in the partial page at the end that stays.
        EXPECT_EQ(ca[5 << 20], 0x5A);
    }
    // b adds 64 KiB + 8 bytes that still have their pages, far less than the 4 MiB step, so the
    // merge makes no system call and keeps the count of a.
    release(b);
    EXPECT_EQ(before.since().madvise, 1u);
    const uint64_t merged = (5u << 20) + 8 + (64u << 10) + 8;
    EXPECT_EQ(chunksize(reinterpret_cast<mchunkptr>(ca)), merged);
    EXPECT_EQ(m_->treebins[compute_tree_index(merged)], tree_of(ca));
    EXPECT_EQ(tree_of(ca)->released_bytes, (5u << 20) - 4096);
}

// start is the first page boundary more than 72 bytes into the chunk and end the last one within
// it; skip and span fix both. Only a span of at least 4 MiB is given back.
struct release_case {
    const char *name;
    uint64_t page_offset;  // of the chunk
    uint64_t skip;         // start - chunk
    uint64_t span;         // end - start
    bool releases;
};

void PrintTo(const release_case &c, std::ostream *os) { *os << c.name; }

class HeapPageRelease : public heap_test, public ::testing::WithParamInterface<release_case> {};

TEST_P(HeapPageRelease, GoesInStepsOfFourMiB) {
    const release_case &c = GetParam();
    open(16 << 20);
    place_next_chunk_at(page_after_top(64, 4096 - c.page_offset));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(top()) % 4096, c.page_offset);
    // page_offset + skip + span is a page boundary, and the 8 bytes more put the chunk's end just
    // past it, so that it rounds down to end. For BoundaryAtTheBookkeeping 4024 + 4168 = 8192, one
    // page beyond the boundary at 4096 that coincides with chunk + 72.
    char *p = reinterpret_cast<char *>(chunk_of(alloc_chunk(c.skip + c.span + 8)));
    ASSERT_NE(alloc(16), nullptr);
    const syscalls before;
    release(p + 16);
    EXPECT_EQ(before.since().madvise, c.releases ? 1u : 0u);
    EXPECT_EQ(tree_of(p)->released_bytes, c.releases ? c.span : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeapPageRelease,
    ::testing::Values(release_case{"Exactly4MiB", 0, 4096, 4 << 20, true},
                      release_case{"OnePageShort", 0, 4096, (4 << 20) - 4096, false},
                      // a boundary exactly at chunk + 72 is skipped
                      release_case{"BoundaryAtTheBookkeeping", 4096 - 72, 72 + 4096, 4 << 20, true},
                      release_case{"BoundaryAtTheBookkeepingShort", 4096 - 72, 72 + 4096, (4 << 20) - 4096, false},
                      release_case{"BoundaryJustAfter", 8, 4088, 4 << 20, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A shared file's large free chunks give their pages back at once (its
// holes are its free space); a private or anonymous region keeps them up to
// KEEP_RESIDENT, counting every chunk it kept since it last gave back.
struct keep_case {
    const char *name;
    bool file;
    uint32_t flags;
    bool keeps;
};

void PrintTo(const keep_case &c, std::ostream *os) { *os << c.name; }

class HeapKeepResident : public heap_test, public ::testing::WithParamInterface<keep_case> {};

TEST_P(HeapKeepResident, ABlockFreedAndTakenAgainInALoopKeepsItsPages) {
    const keep_case &c = GetParam();
    open(16 << 20, c.file, c.flags);
    place_next_chunk_at(page_after_top(64));
    void *a = alloc(8 << 20);
    ASSERT_NE(alloc(16), nullptr);
    const syscalls before;
    // The same size comes back at the same address, so each round frees and takes one 8 MiB block.
    // With a shared file each release costs a madvise, 20 in all; the other regions make none.
    for (int i = 0; i < 20; ++i) {
        release(a);
        void *again = alloc(8 << 20);
        ASSERT_EQ(again, a);
    }
    EXPECT_EQ(before.since().madvise, c.keeps ? 0u : 20u);
}

TEST_P(HeapKeepResident, ManyFreedBlocksKeepNoMoreThanTheAllowance) {
    const keep_case &c = GetParam();
    constexpr int blocks = 40;
    constexpr uint64_t size = 5 << 20;
    open(256 << 20, c.file, c.flags);
    std::vector<void *> v;
    for (int i = 0; i < blocks; ++i) {
        v.push_back(alloc(size));
        ASSERT_NE(v.back(), nullptr);
        ASSERT_NE(alloc(16), nullptr);  // keeps them apart
    }
    for (void *p : v) release(p);
    // What a chunk still keeps is its size less what was given back. released_count is used
    // because the field can carry a mark besides the count.
    uint64_t kept = 0;
    for (void *p : v) {
        const tchunkptr t = tree_of(chunk_of(p));
        ASSERT_EQ(chunksize(reinterpret_cast<mchunkptr>(t)), size + 8);
        kept += size - released_count(t->released_bytes);
    }
    // Each chunk keeps its bookkeeping and partial pages whatever happens.
    const uint64_t unreleasable = blocks * 2 * 4096;
    if (c.keeps) {
        EXPECT_LE(kept, KEEP_RESIDENT + unreleasable);
        // Without this bound a region that gave everything back would pass as well.
        EXPECT_GT(kept, unreleasable);
    } else {
        EXPECT_LE(kept, unreleasable);
    }
}

INSTANTIATE_TEST_SUITE_P(Backings, HeapKeepResident,
                         ::testing::Values(keep_case{"SharedFile", true, MAVREK_MAP_SHARED, false},
                                           keep_case{"SharedAnonymous", false, MAVREK_MAP_SHARED, true},
                                           keep_case{"PrivateAnonymous", false, MAVREK_MAP_PRIVATE, true}),
                         [](const auto &info) { return std::string(info.param.name); });

struct carry_case {
    const char *name;
    uint64_t middle;  // chunk between two released 5 MiB chunks
    bool releases;    // the merged chunk gives its pages back again
};

void PrintTo(const carry_case &c, std::ostream *os) { *os << c.name; }

class HeapReleasedCarry : public heap_test, public ::testing::WithParamInterface<carry_case> {};

TEST_P(HeapReleasedCarry, MergedChunkCarriesItsNeighboursReleasedBytes) {
    const carry_case &c = GetParam();
    open(32 << 20);
    place_next_chunk_at(page_after_top(64));
    char *a = static_cast<char *>(alloc(5 << 20));
    char *mid = static_cast<char *>(alloc_chunk(c.middle));
    char *b = static_cast<char *>(alloc(5 << 20));
    ASSERT_NE(alloc(16), nullptr);
    char *ca = reinterpret_cast<char *>(chunk_of(a));
    release(a);
    release(b);
    // Read before the middle is released, since the merge takes both chunks out of their bins and
    // leaves a single header.
    const uint64_t carried = tree_of(ca)->released_bytes + tree_of(chunk_of(b))->released_bytes;
    const syscalls before;
    // The merged interior less what is already counted as released decides. With the small gap 64
    // KiB + 4096 bytes are left, below 4 MiB, and the two counts are added; with the larger gap 4
    // MiB + 12288 are left and the whole interior is given back.
    release(mid);
    const uint64_t size = chunksize(reinterpret_cast<mchunkptr>(ca));
    ASSERT_EQ(size, 2 * ((5u << 20) + 8) + c.middle);
    EXPECT_EQ(before.since().madvise, c.releases ? 1u : 0u);
    const uint64_t start = reinterpret_cast<uint64_t>(ca) + 4096;
    const uint64_t end = (reinterpret_cast<uint64_t>(ca) + size) & ~uint64_t{4095};
    EXPECT_EQ(tree_of(ca)->released_bytes, c.releases ? end - start : carried);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeapReleasedCarry,
                         ::testing::Values(carry_case{"SmallGap", 64 << 10, false},
                                           carry_case{"FourMiBGap", (4 << 20) + 8192, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The dv cut from a released chunk keeps what is left of its released
// bytes, and a release next to it carries them into the merged chunk, so
// that the pages are not given back a second time.
TEST_F(HeapFree, MergeWithTheDvCarriesItsReleasedBytes) {
    for (bool dv_before : {false, true}) {
        SCOPED_TRACE(dv_before ? "the dv precedes the released block" : "the dv follows it");
        open(16 << 20);
        place_next_chunk_at(page_after_top(64));
        char *a = static_cast<char *>(alloc(5 << 20));
        char *b = static_cast<char *>(alloc(64 << 10));
        ASSERT_NE(alloc(16), nullptr);
        char *ca = reinterpret_cast<char *>(chunk_of(a));
        release(a);
        const uint64_t released = tree_of(ca)->released_bytes;
        void *x = alloc(16);  // from the trees: the rest of a becomes the dv
        ASSERT_EQ(x, a);
        ASSERT_EQ(reinterpret_cast<char *>(m_->dv), ca + 32);
        // The 32 bytes cut off are taken from the count, although the first released page starts
        // at offset 4096, beyond them.
        ASSERT_EQ(released_count(tree_of(ca + 32)->released_bytes), released - 32);
        const syscalls before;
        // Releasing b merges it after the dv, whose start stays at ca + 32; releasing x merges it
        // before the dv, which then starts at ca. Neither block adds to the count.
        release(dv_before ? static_cast<void *>(b) : x);
        EXPECT_EQ(before.since().madvise, 0u);
        char *dv = reinterpret_cast<char *>(m_->dv);
        EXPECT_EQ(dv, dv_before ? ca + 32 : ca);
        EXPECT_EQ(released_count(tree_of(dv)->released_bytes), released - 32);
        expect_sound();
        close();
        std::remove(db_path().c_str());
    }
}

// ---- reuse of released pages ------------------------------------------------------

// Memory whose pages went back to the file system gets file space again
// before any of it is handed out: a request that cannot have it fails with
// ENOMEM and changes nothing, the next one is served, and a chunk whose
// space was taken again is not reserved twice.
struct reuse_case {
    const char *name;
    size_t request;
    bool from_dv;  // a dv whose pages went back, rather than a tree chunk
};

void PrintTo(const reuse_case &c, std::ostream *os) { *os << c.name; }

class HeapReuseReleased : public heap_test, public ::testing::WithParamInterface<reuse_case> {};

TEST_P(HeapReuseReleased, ReservesTheFileSpaceBeforeHandingItOut) {
    const reuse_case &c = GetParam();
    open(16 << 20);
    place_next_chunk_at(page_after_top(64));
    char *a = static_cast<char *>(alloc(5 << 20));
    ASSERT_NE(alloc(16), nullptr);
    char *ca = reinterpret_cast<char *>(chunk_of(a));
    release(a);
    ASSERT_TRUE(has_holes(tree_of(ca)->released_bytes));
    if (c.from_dv) {
        ASSERT_EQ(alloc(16), a);
        tchunkptr dv = tree_of(m_->dv);
        // Cutting the 32 bytes from the tree chunk reserved its space again, and a mark beside the
        // count records that. Storing the bare count turns the dv into one whose pages have gone
        // back, without a second madvise.
        ASSERT_FALSE(has_holes(dv->released_bytes));
        dv->released_bytes = released_count(dv->released_bytes);  // its pages went back again
    }
    const std::vector<unsigned char> state = state_bytes();
    const syscalls before;
    // The refused request has to leave the state byte for byte as it was, so the file space must
    // be had before the chunk is taken from its bin.
    inject_fault(call::fallocate, 1, ENOSPC);
    errno = 0;
    EXPECT_EQ(alloc(c.request), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(state_bytes(), state);
    expect_sound();

    auto *got = static_cast<unsigned char *>(alloc(c.request));
    ASSERT_NE(got, nullptr);
    std::memset(got, 0xa5, c.request);
    // One refused call and one that succeeded. The next request takes from the remainder, whose
    // space was reserved together with the first, so the count stays at 2.
    EXPECT_EQ(before.since().fallocate, 2u);
    EXPECT_NE(alloc(c.request), nullptr);  // from the rest: reserved already
    EXPECT_EQ(before.since().fallocate, 2u);
    EXPECT_EQ(before.since().madvise, 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, HeapReuseReleased,
                         ::testing::Values(reuse_case{"LargeRequestFromTheTree", 1 << 20, false},
                                           reuse_case{"SmallRequestFromTheTree", 16, false},
                                           reuse_case{"SmallRequestFromTheDv", 16, true},
                                           reuse_case{"LargeRequestFromTheDv", 4096, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The top keeps no count of holes: a released chunk that merges into it is
// reserved again first.  On a full disk the release still completes.
TEST_F(HeapFree, ReleasedChunkMergingIntoTheTopIsReservedFirst) {
    for (const bool disk_full : {false, true}) {
        SCOPED_TRACE(disk_full ? "disk full" : "room on disk");
        open(16 << 20);
        char *a = static_cast<char *>(alloc(5 << 20));
        void *b = alloc(16);  // borders the top
        release(a);
        ASSERT_TRUE(has_holes(tree_of(chunk_of(a))->released_bytes));
        const syscalls before;
        if (disk_full) inject_fault(call::fallocate, 1, ENOSPC, true);
        // b lies between the released a and the top, so this release joins all three and the top
        // then starts at a's chunk.
        release(b);
        EXPECT_EQ(top(), reinterpret_cast<char *>(chunk_of(a)));
        expect_sound();
        if (!disk_full) {
            EXPECT_EQ(before.since().fallocate, 1u);
            EXPECT_EQ(m_->mflags & TOP_OVER_HOLES, 0u);
        } else {
            // The holes went into the top, marked; the trim that would
            // write the top's new foot into them did not happen, and the
            // top serves nothing until the disk has room.
            EXPECT_NE(m_->mflags & TOP_OVER_HOLES, 0u);
            EXPECT_EQ(before.since().ftruncate, 0u);
            errno = 0;
            // The top is large enough for the megabyte, but while it is marked its space has to be
            // reserved first, and fallocate still fails.
            EXPECT_EQ(alloc(1 << 20), nullptr);
            EXPECT_EQ(errno, ENOMEM);
            platform::sys::clear_faults();
            // With room on the disk again the request reserves the space, clears the mark and is
            // served.
            char *c = static_cast<char *>(alloc(1 << 20));
            ASSERT_NE(c, nullptr);
            std::memset(c, 1, 1 << 20);
            EXPECT_EQ(m_->mflags & TOP_OVER_HOLES, 0u);
            expect_sound();
        }
        close();
        std::remove(db_path().c_str());
    }
}

// ---- trim --------------------------------------------------------------------------

class HeapTrim : public heap_test {
protected:
    // A grown 4096-byte database whose top is 3 MiB once block b_ is freed:
    // a first growth of 2 units holds a 65464-byte block and leaves a top of
    // one unit, a second of 47 units appends and holds b_.
    void grow_to_three_mib_top() {
        open(4096);
        ASSERT_NE(alloc_chunk(65464), nullptr);
        ASSERT_EQ(m_->topsize, 65536u);
        b_ = alloc_chunk(46 * 65536);
        ASSERT_NE(b_, nullptr);
        ASSERT_EQ(m_->seg.size, 49u * 65536);
        // The one unit left over plus the 47 new ones less the 46 of b_ leave two. With b_
        // released that makes 48 units, 3 MiB.
        ASSERT_EQ(m_->topsize, 2u * 65536);
    }
    void *b_ = nullptr;
};

TEST_F(HeapTrim, ReleaseThatLeavesAThreeMiBTopGivesBack47Units) {
    grow_to_three_mib_top();
    const uint64_t max_footprint = m_->max_footprint;
    const syscalls before;
    // The release takes the top to 3 MiB, above the 2 MiB in trim_check, and so trims by itself.
    // Of the 48 units one stays and 47 are given back.
    release(b_);
    EXPECT_EQ(before.since().ftruncate, 1u);
    EXPECT_EQ(before.since().mremap, 1u);
    EXPECT_EQ(before.since().madvise, 0u);
    EXPECT_EQ(m_->topsize, 65536u);
    EXPECT_EQ(m_->seg.size, 2u * 65536);
    EXPECT_EQ(m_->footprint, 4000u + 2 * 65536);
    // The maximum is a high-water mark and does not go down with the footprint.
    EXPECT_EQ(m_->max_footprint, max_footprint);
    EXPECT_EQ(end(), at(4096 + 2 * 65536));
    EXPECT_EQ(file_length(h_->state->fd), 4096u + 2 * 65536);
    EXPECT_EQ(word(off(end()) - 64), 72u);
    EXPECT_EQ(m_->trim_check, 0x200000u);
}

TEST_F(HeapTrim, NeverGrownDatabaseSwitchesTrimsOffUntilItGrows) {
    open(8 << 20);
    void *a = alloc(3 << 20);
    const syscalls before;
    // The top passes 2 MiB here, but the region has only its first segment, which is not given
    // back. The attempt sets trim_check to NEVER_TRIM, which spares later releases the same try.
    release(a);
    EXPECT_EQ(m_->trim_check, NEVER_TRIM);
    EXPECT_EQ(before.since().ftruncate, 0u);
    EXPECT_EQ(before.since().mremap, 0u);
    EXPECT_EQ(m_->topsize, (8u << 20) - 1080);
    // More than the 8 MiB region holds; the growth puts the threshold back to 2 MiB.
    ASSERT_NE(alloc(9 << 20), nullptr);  // grows
    EXPECT_EQ(m_->trim_check, 0x200000u);
}

TEST_F(HeapTrim, TopOfAtMostOneUnitGivesNothingBack) {
    open(4096);
    ASSERT_NE(alloc(10000), nullptr);
    ASSERT_LE(m_->topsize, 72u + 65536);
    const syscalls before;
    char *old_end = end();
    // An explicit trim that finds nothing to give back returns 0 and switches trimming off too, so
    // that later releases do not repeat it.
    EXPECT_EQ(mspace_trim(h_, m_, 0), 0);
    EXPECT_EQ(m_->trim_check, NEVER_TRIM);
    EXPECT_EQ(before.since().mremap, 0u);
    EXPECT_EQ(before.since().ftruncate, 0u);
    EXPECT_EQ(end(), old_end);
}

struct trim_case {
    const char *name;
    uint64_t pad;
    bool foreign_growth;  // the region grew past the segment
    bool shrink_fails;
    int result;
    uint64_t topsize;  // afterwards
    bool trims_off;    // trim_check afterwards: never, else unchanged or reset
};

void PrintTo(const trim_case &c, std::ostream *os) { *os << c.name; }

class HeapTrimCall : public HeapTrim, public ::testing::WithParamInterface<trim_case> {};

TEST_P(HeapTrimCall, GivesBackWholeUnitsAbovePad) {
    const trim_case &c = GetParam();
    grow_to_three_mib_top();
    m_->trim_check = NEVER_TRIM;  // keep the release from trimming by itself
    release(b_);
    ASSERT_EQ(m_->topsize, 3u << 20);
    // Neither NEVER_TRIM nor 0x200000, so an untouched trim_check can be told from a reset one.
    const uint64_t marker = 0x777;
    m_->trim_check = marker;
    if (c.foreign_growth) {
        // The region's end moves 4096 bytes past the segment's, so the top no longer borders the
        // end and cannot be cut there.
        ASSERT_NE(file_sbrk(h_, 4096), MAVREK_SBRK_FAILED);
    }
    if (c.shrink_fails) inject_fault(call::ftruncate, 1, EIO);
    // Read after the foreign growth, as is the old end, so that the differences below come from
    // the trim alone.
    const uint64_t footprint = m_->footprint;
    char *old_end = end();
    EXPECT_EQ(mspace_trim(h_, m_, c.pad), c.result);
    EXPECT_EQ(m_->topsize, c.topsize);
    const uint64_t released = (3u << 20) - c.topsize;
    EXPECT_EQ(m_->footprint, footprint - released);
    EXPECT_EQ(end(), old_end - released);
    // A trim that gave something back resets the threshold, one that found nothing or was refused
    // sets NEVER_TRIM, and a pad too large to compute with leaves the marker.
    EXPECT_EQ(m_->trim_check, c.trims_off ? NEVER_TRIM : c.result == 1 ? 0x200000u : marker);
}

// What goes is the number of whole units in topsize - pad - 73. With pad 0, 3145728 - 73 holds 47
// units, so one stays. PadLeavesLessThanAUnit asks for 3145728 - 72 - 65536, which leaves 65535,
// one byte short of a unit, and nothing goes.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeapTrimCall,
    ::testing::Values(
        trim_case{"PadZero", 0, false, false, 1, 65536, false},
        // 31 units go; pad + 73 bytes and less than a unit more stay
        trim_case{"PadOneMiB", 1 << 20, false, false, 1, (3u << 20) - 31 * 65536, false},
        trim_case{"PadLeavesLessThanAUnit", (3u << 20) - 72 - 65536, false, false, 0, 3u << 20, true},
        trim_case{"PadCoversTheTop", (3u << 20) - 72, false, false, 0, 3u << 20, true},
        trim_case{"PadTooLarge", ~uint64_t{0} - 127, false, false, 0, 3u << 20, false},
        trim_case{"RegionEndsElsewhere", 0, true, false, 0, 3u << 20, true},
        trim_case{"ShrinkRefused", 0, false, true, 0, 3u << 20, true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- resize --------------------------------------------------------------------

struct shrink_case {
    const char *name;
    uint64_t bytes;
    uint64_t chunk;      // the block's chunk afterwards
    uint64_t free_size;  // the free chunk after it: the remainder merged with the 208 after it
};

void PrintTo(const shrink_case &c, std::ostream *os) { *os << c.name; }

class HeapShrink : public HeapFree, public ::testing::WithParamInterface<shrink_case> {};

TEST_P(HeapShrink, StaysInPlaceAndReleasesARemainderOf32OrMore) {
    const shrink_case &c = GetParam();
    open(1 << 20);
    char *a = static_cast<char *>(alloc(1000));  // chunk 1008
    void *b = alloc_chunk(208);
    ASSERT_NE(alloc(16), nullptr);
    release(b);
    fill_as_placed(a, 1000);
    char *ca = reinterpret_cast<char *>(chunk_of(a));
    const auto heap_before = bytes_of(ca, 1008 + 208 + 64);
    const auto state_before = state_bytes();
    EXPECT_EQ(resize(a, c.bytes), a);
    EXPECT_EQ(size_of(a), c.chunk);
    EXPECT_TRUE(filled(a, std::min<uint64_t>(c.bytes, 1000)));
    // 984 bytes need a chunk of 992, and the 16 left over could not form a chunk of at least 32,
    // so the block keeps its 1008 and nothing is written.
    if (c.chunk == 1008) {
        EXPECT_EQ(bytes_of(ca, 1008 + 208 + 64), heap_before);
        EXPECT_EQ(state_bytes(), state_before);
        return;
    }
    // For 100 bytes the chunk shrinks to 112. The 896 cut off merge with the free 208 into 1104,
    // so no two free chunks stand side by side.
    auto *rest = reinterpret_cast<mchunkptr>(ca + c.chunk);
    EXPECT_EQ(rest->head, c.free_size | PINUSE);
    EXPECT_EQ(m_->smallmap, 0u);  // the 208 was merged
    EXPECT_EQ(m_->treebins[compute_tree_index(c.free_size)], tree_of(rest));
}

INSTANTIATE_TEST_SUITE_P(Cases, HeapShrink,
                         ::testing::Values(shrink_case{"Same", 1000, 1008, 0},
                                           shrink_case{"BySixteen", 984, 1008, 0},
                                           shrink_case{"To100", 100, 112, 896 + 208},
                                           shrink_case{"ToZero", 0, 32, 976 + 208}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HeapFree, GrowingIntoTheTopStaysInPlaceEvenByMegabytes) {
    open(16 << 20);
    char *a = static_cast<char *>(alloc(100));
    fill_as_placed(a, 100);
    const uint64_t topsize = m_->topsize;
    m_->trim_check = 0x777;
    const syscalls before;
    EXPECT_EQ(resize(a, 8 << 20), a);
    EXPECT_EQ(size_of(a), (8u << 20) + 8);
    EXPECT_EQ(top(), reinterpret_cast<char *>(chunk_of(a)) + (8 << 20) + 8);
    EXPECT_EQ(m_->topsize, topsize + 112 - ((8u << 20) + 8));
    EXPECT_EQ(m_->trim_check, 0x777u);
    EXPECT_EQ(before.since().mremap, 0u);
    EXPECT_TRUE(filled(a, 100));
}

TEST_F(HeapFree, GrowingIntoTheTopNeedsMoreThanTheWholeTop) {
    struct {
        // nb is the chunk size wanted, 8 more than the bytes passed to resize. 112 + 2904 would
        // use the top up completely, so the block moves; 8 bytes less leave a top of 8, and the
        // block stays in place.
        uint64_t nb;
        bool in_place;
    } cases[] = {{112 + 2904, false}, {112 + 2904 - 8, true}};
    for (auto c : cases) {
        SCOPED_TRACE(c.nb);
        open(4096);
        char *a = static_cast<char *>(alloc(100));
        ASSERT_EQ(m_->topsize, 2904u);
        fill_as_placed(a, 100);
        char *got = static_cast<char *>(resize(a, c.nb - 8));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got == a, c.in_place);
        EXPECT_TRUE(filled(got, 100, a));
        if (c.in_place) {
            EXPECT_EQ(m_->topsize, 8u);
        }
        expect_sound();
        close();
        std::remove(db_path().c_str());
    }
}

TEST_F(HeapFree, GrowingBeforeAFreeChunkMoves) {
    open(1 << 20);
    char *a = static_cast<char *>(alloc(100));
    void *b = alloc(200);
    ASSERT_NE(alloc(16), nullptr);
    release(b);
    fill_as_placed(a, 100);
    // 150 bytes need a chunk of 160, and the block's 112 with the free 208 after it would hold
    // that. A free chunk that is not the top is not grown into, though: the contents are copied
    // and the old chunk is released.
    char *got = static_cast<char *>(resize(a, 150));
    ASSERT_NE(got, nullptr);
    EXPECT_NE(got, a);
    EXPECT_TRUE(filled(got, 100, a));
    EXPECT_EQ(chunk_of(a)->head & CINUSE, 0u);
}

TEST_F(HeapFree, ResizeOfNullAllocates) {
    open(4096);
    void *p = resize(nullptr, 100);
    EXPECT_EQ(off(p), 1008u + 16);
    EXPECT_EQ(size_of(p), 112u);
}

TEST_F(HeapFree, FailedResizeLeavesTheBlock) {
    struct {
        const char *name;
        uint64_t bytes;
        bool fail_growth;
    } cases[] = {{"TooLarge", ~uint64_t{0} - 127, false}, {"NoRoomToMove", 10000, true}};
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        open(4096);
        char *a = static_cast<char *>(alloc(100));
        ASSERT_NE(alloc(16), nullptr);
        fill_as_placed(a, 104);
        const auto heap_before = bytes_of(at(96), 4000);
        // 10000 bytes do not fit in the 4096-byte region, so the move needs growth, and the
        // refused mremap makes that fail.
        if (c.fail_growth) inject_fault(call::mremap, 1, ENOMEM);
        errno = 0;
        EXPECT_EQ(resize(a, c.bytes), nullptr);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(bytes_of(at(96), 4000), heap_before);
        expect_sound();
        close();
        std::remove(db_path().c_str());
    }
}

// ---- damage ------------------------------------------------------------------------

struct damage_case {
    const char *name;
    void (*run)(mavrek_handle_s *h, mstate m, char *base);
};

void PrintTo(const damage_case &c, std::ostream *os) { *os << c.name; }

class HeapDamage : public heap_test, public ::testing::WithParamInterface<damage_case> {};

// In a private anonymous database: the damage stays in the dying child,
// whose last words (the default sink, standard error) name the damage.
TEST_P(HeapDamage, EndsTheProcessWithAMessage) {
    open(1 << 20, false, MAVREK_MAP_PRIVATE);
    // EXPECT_EXIT runs its statement in a child process and matches the text against the child's
    // standard error, so the heap of the parent goes on undamaged.
    EXPECT_EXIT(
        {
            mavrek_trace_set_sink(nullptr, nullptr);
            GetParam().run(h_, m_, base_);
        },
        ::testing::KilledBySignal(SIGABRT), "\\[0\\] mavrek: heap corruption: .* at 0x");
}

// The public calls' own fast paths name their thread as every outer call
// does: a call that another thread begins meanwhile finds that name, not
// its own, and counts as an overlap.
TEST_F(heap_test, EveryOuterCallNamesItsThread) {
    open(1 << 20, false, MAVREK_MAP_PRIVATE);
    const heap::open_heap *r = heap::heap_record(h_);
    for (const char *call : {"file_malloc", "file_free"}) {
        SCOPED_TRACE(call);
        void *b = file_malloc(h_, 40);  // named by this thread
        const void *named = nullptr;
        const void *self = nullptr;
        std::thread t([&] {
            self = heap::this_thread();
            if (std::string(call) == "file_free") {
                file_free(h_, b);
            } else {
                b = file_malloc(h_, 24);
            }
            // Read after the call has returned: the name stays in the record beyond the call that
            // set it.
            named = r->in_call;
        });
        t.join();
        EXPECT_EQ(named, self);
        EXPECT_NE(named, heap::this_thread());
        if (std::string(call) == "file_malloc") file_free(h_, b);
    }
    EXPECT_EQ(mavrek_check(h_, MAVREK_CHECK_ALL, nullptr, nullptr), 0u);
}

// Damage found on a handle that is not thread-safe while another thread of
// the process is inside a call on it, or after two calls overlapped, is
// named as what unserialised threads leave, with the switch that prevents
// it; damage without overlapping calls keeps the plain message.
TEST_F(heap_test, DamageBesideAnotherThreadsCallNamesTheMissingThreadSafety) {
    open(1 << 20, false, MAVREK_MAP_PRIVATE);
    // The 16-byte block keeps a away from the top, so the first release puts it in a bin and the
    // second finds it already free.
    const auto double_free = [](mavrek_handle_s *h, mstate m) {
        void *a = mspace_malloc(h, m, 100);
        mspace_malloc(h, m, 16);
        mspace_free(h, m, a);
        mspace_free(h, m, a);
    };
    // Holds another thread inside a call by means of stage: 1 means it is inside, 2 lets it leave.
    // With leave_first this thread makes an overlapping call, lets the other end and joins it, and
    // only then damages the heap; otherwise the damage occurs while the other is still inside.
    const auto with_other_thread_inside = [&](bool leave_first) {
        std::mutex mx;
        std::condition_variable cv;
        int stage = 0;
        std::thread t([&] {
            const heap::heap_call inside(h_);  // another thread's call, in progress
            std::unique_lock<std::mutex> g(mx);
            stage = 1;
            cv.notify_all();
            cv.wait(g, [&] { return stage == 2; });
        });
        std::unique_lock<std::mutex> g(mx);
        cv.wait(g, [&] { return stage == 1; });
        if (leave_first) {
            void *b = mspace_malloc(h_, m_, 10);  // overlaps the other call
            stage = 2;
            cv.notify_all();
            // The other thread needs the mutex to return from its wait, so a join with the mutex
            // held would not end.
            g.unlock();
            t.join();
            mspace_free(h_, m_, b);
            double_free(h_, m_);
        } else {
            // Does not return: the abort ends the child, so the waiting thread is neither released
            // nor joined.
            double_free(h_, m_);
        }
    };
    const char *named = "the handle is not thread-safe and another thread of this process %s a call on it: "
                        "make it thread-safe with mavrek_set_thread_safe\\(handle, 1\\)";
    char now[256], then[256];
    std::snprintf(now, sizeof now, named, "is inside");
    std::snprintf(then, sizeof then, named, "was inside");
    EXPECT_EXIT(
        {
            mavrek_trace_set_sink(nullptr, nullptr);
            with_other_thread_inside(false);
        },
        ::testing::KilledBySignal(SIGABRT), std::string("\\[0\\] mavrek: heap corruption: .* at 0x[0-9a-f]+; ") + now);
    EXPECT_EXIT(
        {
            mavrek_trace_set_sink(nullptr, nullptr);
            with_other_thread_inside(true);
        },
        ::testing::KilledBySignal(SIGABRT), std::string("\\[0\\] mavrek: heap corruption: .* at 0x[0-9a-f]+; ") + then);
    // No other thread has made a call here. The [^;]* and the newline right after the address shut
    // out the added advice, which starts with a semicolon.
    EXPECT_EXIT(
        {
            mavrek_trace_set_sink(nullptr, nullptr);
            double_free(h_, m_);
        },
        ::testing::KilledBySignal(SIGABRT), "\\[0\\] mavrek: heap corruption: [^;]* at 0x[0-9a-f]+\n");
}

// Where a 16-byte block is allocated last, it keeps the block before it from bordering the top.
// Each run ends in the call that has to detect the damage.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeapDamage,
    ::testing::Values(
        damage_case{"DoubleFree",
                    [](mavrek_handle_s *h, mstate m, char *) {
                        void *a = mspace_malloc(h, m, 100);
                        mspace_malloc(h, m, 16);
                        mspace_free(h, m, a);
                        mspace_free(h, m, a);
                    }},
        damage_case{"FreeBelowLeastAddr",
                    [](mavrek_handle_s *h, mstate m, char *base) { mspace_free(h, m, base + 64); }},
        damage_case{"FreeBeforeAChunkWithoutPinuse",
                    [](mavrek_handle_s *h, mstate m, char *) {
                        void *a = mspace_malloc(h, m, 100);
                        void *g = mspace_malloc(h, m, 16);
                        mem2chunk(g)->head &= ~PINUSE;
                        mspace_free(h, m, a);
                    }},
        damage_case{"FreeMergingWithABadlyLinkedNeighbour",
                    [](mavrek_handle_s *h, mstate m, char *base) {
                        void *a = mspace_malloc(h, m, 100);
                        void *b = mspace_malloc(h, m, 100);
                        mspace_malloc(h, m, 16);
                        mspace_free(h, m, a);
                        // a waits in its small bin with a forward link to an address below the
                        // first segment. Releasing b merges backwards and has to unlink a, which
                        // uses that link.
                        mem2chunk(a)->fd = reinterpret_cast<mchunkptr>(base + 8);
                        mspace_free(h, m, b);
                    }},
        damage_case{"AllocFromABadlyLinkedSmallBin",
                    [](mavrek_handle_s *h, mstate m, char *base) {
                        void *a = mspace_malloc(h, m, 100);
                        mspace_malloc(h, m, 16);
                        mspace_free(h, m, a);
                        mem2chunk(a)->fd = reinterpret_cast<mchunkptr>(base + 8);
                        // The same size as a, so the request goes to a's bin and has to unlink it.
                        mspace_malloc(h, m, 100);
                    }},
        damage_case{"AllocFromATrieNodeWithABadParent",
                    [](mavrek_handle_s *h, mstate m, char *base) {
                        // 1024 and 1100 bytes make chunks of 1032 and 1112, both in tree bin 4. a
                        // is freed first and becomes the root, b its child.
                        void *a = mspace_malloc(h, m, 1024);
                        mspace_malloc(h, m, 16);
                        void *b = mspace_malloc(h, m, 1100);
                        mspace_malloc(h, m, 16);
                        mspace_free(h, m, a);
                        mspace_free(h, m, b);  // a child of a in tree bin 4
                        as_tree(mem2chunk(b))->parent = reinterpret_cast<tchunkptr>(base + 8);
                        // An exact fit for b, so taking it goes through the damaged parent link.
                        mspace_malloc(h, m, 1100);
                    }},
        damage_case{"ResizeWithoutCinuse",
                    [](mavrek_handle_s *h, mstate m, char *) {
                        void *a = mspace_malloc(h, m, 100);
                        mspace_malloc(h, m, 16);
                        mem2chunk(a)->head &= ~CINUSE;
                        mspace_realloc(h, m, a, 200);
                    }},
        damage_case{"ResizeBeforeAChunkWithoutPinuse",
                    [](mavrek_handle_s *h, mstate m, char *) {
                        void *a = mspace_malloc(h, m, 100);
                        void *g = mspace_malloc(h, m, 16);
                        mem2chunk(g)->head &= ~PINUSE;
                        mspace_realloc(h, m, a, 50);
                    }},
        damage_case{"ResizeOfANegativeSize",
                    [](mavrek_handle_s *h, mstate m, char *) {
                        void *a = mspace_malloc(h, m, 100);
                        // With the top bit set the size is negative as a signed number. Compared
                        // as unsigned it would be ample for 50 bytes, while the end of the chunk
                        // would lie outside the region.
                        mem2chunk(a)->head = (uint64_t{1} << 63) | INUSE_BITS;
                        mspace_realloc(h, m, a, 50);
                    }},
        damage_case{"ResizeBelowLeastAddr",
                    [](mavrek_handle_s *h, mstate m, char *base) { mspace_realloc(h, m, base + 64, 50); }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mavrek::test
