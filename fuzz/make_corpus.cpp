// Writes the fuzz corpus's seed files: real databases of a few KiB in the
// states the heap can be in (new, with blocks in every kind of bin, grown
// into several segments, holding a pending undo log, with a call-site
// tracker), and one damaged copy for each kind of damage the library must
// survive (a link into program memory, at itself or into unmapped pages
// around the region, sizes of 0, wrapping or past the end, loops, tracker
// and undo records that point outside).  Usage: fuzz_make_corpus
// DIRECTORY.  The files in fuzz/corpus were made with it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "diag/tracker.h"
#include "fuzz_target.h"
#include "heap/heap.h"
#include "mavrek.h"


namespace {

// Builds small databases by running one build function over each new file, then writes damaged
// copies of some of them. The copies are made last: dissect() reopens a finished seed and turns
// heap pointers into region offsets, and write_damaged() patches words at those same offsets in a
// copy of the file. Seeds and copies therefore have to be made in one run, in that order. The
// first failure ends the work and becomes exit status 1. This empty sink drops the library's trace
// messages.
void quiet(void *, int, int, int, const char *) {}

using build_fn = void (*)(mavrek_handle_s *);

// Any old file is removed first, so that the seed is laid out anew at `size`. The length is
// printed after the handle is closed, so it includes growth caused by `build`. False means that
// the open or the close failed.
bool make(const std::filesystem::path &dir, const char *name, uint64_t size, build_fn build) {
    const std::string path = (dir / name).string();
    std::filesystem::remove(path);
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, size);
    if (h == nullptr) return false;
    build(h);
    mavrek_msync(h);
    const bool ok = mavrek_uninit(h) == 0;
    std::printf("%s: %llu bytes\n", path.c_str(),
                static_cast<unsigned long long>(std::filesystem::file_size(path)));
    return ok;
}

// Blocks of many sizes, every third released: small bins, tree bins, a
// designated victim.
void blocks(mavrek_handle_s *h) {
    std::vector<void *> live;
    for (uint64_t i = 0; i < 60; ++i) {
        // Every fifth size is raised by 900 to get large blocks among the small ones: i = 1 asks
        // for 37 bytes, i = 20 for 740 % 700 + 900 = 940.
        const uint64_t n = (i * 37) % 700 + (i % 5 == 0 ? 900 : 0);
        void *b = file_malloc(h, n);
        if (b == nullptr) break;
        std::memset(b, static_cast<int>(i), n);
        live.push_back(b);
    }
    for (size_t i = 0; i < live.size(); i += 3) file_free(h, live[i]);
    // Small requests until one splits a larger chunk: its rest is the dv.
    auto *m = static_cast<const mavrek::heap::malloc_state *>(h->header->mspace);
    // These blocks are never freed, since a release could merge the pieces again. The limit of 100
    // ends the search if no split happens; damaged() refuses a seed that is left without a dv.
    for (int i = 0; i < 100 && m->dv == nullptr; ++i) file_malloc(h, 8);
    void *first = file_malloc(h, 40);
    void *second = file_malloc(h, 16);
    // The first word of `first` holds the address of `second`, so both can be reached from the
    // base handle.
    if (first != nullptr && second != nullptr) std::memcpy(first, &second, sizeof second);
    set_base_handle(h, first);
}

// Growth in units of one page: the heap spans several segments.
void grown(mavrek_handle_s *h) {
    mavrek_growth_pad(h, 4096);
    std::vector<void *> live;
    for (int i = 0; i < 6; ++i) {
        // The requests run from 2500 to 7000 bytes, 28500 in all, which cannot fit in the 8192
        // bytes main() creates the file with, so the heap has to grow.
        void *b = file_malloc(h, 2500 + 900 * static_cast<uint64_t>(i));
        if (b == nullptr) break;
        std::memset(b, 0x5a, 16);
        live.push_back(b);
    }
    file_free(h, live[1]);
    file_free(h, live[4]);
}

// An undo-log record in the heap with a transaction left pending.
void undo(mavrek_handle_s *h) {
    auto *log = static_cast<micro_vista_log_s *>(file_malloc(h, sizeof(micro_vista_log_s)));
    auto *words = static_cast<uint64_t *>(file_malloc(h, 8 * sizeof(uint64_t)));
    if (log == nullptr || words == nullptr) return;
    mavrek_set_micro_vista(h, log);
    micro_vista_init(h);
    micro_vista_begin_transaction(h);
    for (int i = 0; i < 4; ++i) {
        // The word is logged before it is changed, because an undo log needs the old value. No
        // call ends the transaction, so it is still pending when make() closes the file.
        micro_vista_log_store(h, &words[i]);
        words[i] = 0x1000 + static_cast<uint64_t>(i);
    }
    // dissect() finds the record through this handle and knows it by the magic in its first word.
    set_base_handle(h, log);
}

// Leaves the database just as its creation made it.
void empty(mavrek_handle_s *) {}

// A tracker whose record the header's base handle holds (the fuzz target
// attaches it through that slot), counting blocks of two call sites.
void tracker(mavrek_handle_s *h) {
    mavrek_set_callsite_tree(h, reinterpret_cast<memory_tracker_s **>(&h->header->base_handle));
    // Tracking starts before the first allocation, so that the blocks below are counted.
    mavrek_memory_tracker(h, MT_OP_START, 0);
    std::vector<void *> live;
    for (uint64_t i = 0; i < 24; ++i) {
        // The tags alternate between 0x1000 and 0x1001, 12 blocks each. The loop below frees
        // indexes 0, 4, ... 20, all even, so 0x1000 keeps 6 live blocks and 0x1001 keeps its 12.
        callsite_tag_set(0x1000 + i % 2);
        live.push_back(file_malloc(h, 40 + 30 * i));
    }
    for (size_t i = 0; i < live.size(); i += 4) file_free(h, live[i]);
}

// ---- damaged copies ----------------------------------------------------------

using namespace mavrek::heap;

constexpr uint64_t canary = mavrek::fuzz::canary_address;

// One patch: a word (or `width` bytes) at a region offset.
struct patch {
    uint64_t offset;
    uint64_t value;
    // The bytes are taken from the start of `value` in memory, which on a little-endian machine
    // are its low ones; a narrow width leaves neighbouring fields as they were.
    unsigned width = 8;
};

// Where a seed's structures lie, read from the database opened privately.
struct anatomy {
    // `base` is an absolute address and `len` a length; the other fields are offsets from `base`,
    // which serve as file offsets too. 0 means not found, as the header itself lies at offset 0.
    uint64_t base = 0, len = 0, state = 0;
    uint64_t small_free = 0, tree_root = 0, tree_child = 0, dv = 0, top = 0, in_use = 0;
    uint64_t tracker = 0, undo = 0;
};

// Needs a.base to be set already and `p` to lie inside the region: with base 0x10000000, the
// address 0x10000400 gives 0x400.
uint64_t off_of(const anatomy &a, const void *p) { return reinterpret_cast<uint64_t>(p) - a.base; }

bool dissect(const std::string &path, anatomy &a) {
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_PRIVATE, 0);
    if (h == nullptr) return false;
    auto *m = static_cast<mstate>(h->header->mspace);
    a.base = reinterpret_cast<uint64_t>(h->header);
    a.len = h->state->heap_len + 4096;
    a.state = off_of(a, m);
    for (unsigned i = 0; i < NSMALLBINS; ++i) {
        // Bit i is set when small bin i has a free chunk; without this test `fd` could lead back
        // to the bin itself.
        if ((m->smallmap >> i & 1) != 0) {
            a.small_free = off_of(a, smallbin_at(m, i)->fd);
            break;
        }
    }
    for (unsigned i = 0; i < NTREEBINS; ++i) {
        malloc_tree_chunk *t = m->treebins[i];
        if (t == nullptr) continue;
        // The first tree is kept only until one with a child turns up, because the link damage
        // needs a child to patch. If there is none, tree_child stays 0 and damaged() refuses the
        // seed.
        if (a.tree_root == 0) a.tree_root = off_of(a, t);
        if (t->child[0] != nullptr || t->child[1] != nullptr) {
            a.tree_root = off_of(a, t);
            a.tree_child = off_of(a, t->child[0] != nullptr ? t->child[0] : t->child[1]);
            break;
        }
    }
    if (m->dv != nullptr) a.dv = off_of(a, m->dv);
    a.top = off_of(a, m->top);
    mspace_walk_with_callback(
        m,
        [](void *arg, void *mem, size_t) {
            auto &an = *static_cast<anatomy *>(arg);
            // Takes the first block that lies more than 1000 bytes past the start of the heap
            // state. The chunk begins 16 bytes before the memory handed out, so memory at offset
            // 0x800 gives 0x7F0, to which damaged() adds the offset of `head`.
            if (an.in_use == 0 && reinterpret_cast<uint64_t>(mem) - an.base > an.state + 1000) {
                an.in_use = reinterpret_cast<uint64_t>(mem) - 16 - an.base;
            }
            return 1;
        },
        &a);
    if (void *t = h->header->base_handle; t != nullptr) {
        const uint64_t o = off_of(a, t);
        uint64_t magic = 0;
        std::memcpy(&magic, t, 8);
        // Whatever lacks the undo magic is noted as a tracker, even the plain block the blocks
        // seed points to; damaged() uses this field from the tracker seed alone.
        if (magic == MICRO_VISTA_MAGIC) {
            a.undo = o;
        } else {
            a.tracker = o;
        }
    }
    mavrek_uninit(h);
    return true;
}

bool write_damaged(const std::filesystem::path &dir, const std::string &from, const char *name,
                   const std::vector<patch> &patches) {
    const std::string path = (dir / name).string();
    std::filesystem::copy_file(from, path, std::filesystem::copy_options::overwrite_existing);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    for (const patch &p : patches) {
        // A short write counts as a failure, and after one the remaining patches are skipped.
        ok = ok && ::pwrite(fd, &p.value, p.width, static_cast<off_t>(p.offset)) == static_cast<ssize_t>(p.width);
    }
    ::close(fd);
    std::printf("%s: damaged copy of %s\n", path.c_str(), from.c_str());
    return ok;
}

bool damaged(const std::filesystem::path &dir) {
    const std::string blocks = (dir / "blocks-32k.db").string();
    const std::string grown_db = (dir / "grown.db").string();
    const std::string undo_db = (dir / "undo-8k.db").string();
    const std::string tracker_db = (dir / "tracker.db").string();
    anatomy b, g, u, t;
    if (!dissect(blocks, b) || !dissect(grown_db, g) || !dissect(undo_db, u) || !dissect(tracker_db, t)) return false;
    // The grown seed needs no test here, since its patches go to fields of the heap state, which
    // are always present.
    if (b.small_free == 0 || b.tree_root == 0 || b.tree_child == 0 || b.dv == 0 || b.in_use == 0 || u.undo == 0 ||
        t.tracker == 0) {
        // The digits follow the order of the test above, 0 marking what is missing: 1111101 means
        // that the undo record was not found.
        std::fprintf(stderr, "fuzz_make_corpus: a seed lacks a structure to damage (%d%d%d%d%d%d%d)\n", b.small_free != 0,
                     b.tree_root != 0, b.tree_child != 0, b.dv != 0, b.in_use != 0, u.undo != 0, t.tracker != 0);
        return false;
    }
    const uint64_t fd = offsetof(malloc_chunk, fd), head = offsetof(malloc_chunk, head);
    const uint64_t child = offsetof(malloc_tree_chunk, child), seg = offsetof(malloc_state, seg);
    auto st = [](const anatomy &a, uint64_t field) { return a.state + field; };
    struct seed {
        const char *name;
        // Both references name locals of damaged(), which outlive the table.
        const anatomy &a;
        const std::string &from;
        std::vector<patch> patches;
    };
    // Links are absolute addresses, so in-region targets are written as base plus offset. In
    // damaged-size-wraps.db the size becomes 2^64 - 8, and chunk + size lands 8 bytes below the
    // chunk; in damaged-size-zero.db only the flag bits remain, so a step by size stays in place.
    // damaged-segment-loop.db makes the first segment its own successor.
    const std::vector<seed> seeds = {
        {"damaged-head-byte.db", b, blocks, {{b.in_use + head, 0x5a, 1}}},
        {"damaged-size-zero.db", b, blocks, {{b.in_use + head, INUSE_BITS}}},
        {"damaged-size-wraps.db", b, blocks, {{b.in_use + head, ~uint64_t{7} | INUSE_BITS}}},
        {"damaged-size-past-end.db", b, blocks, {{b.in_use + head, (uint64_t{1} << 40) | INUSE_BITS}}},
        {"damaged-small-link-self.db", b, blocks, {{b.small_free + fd, b.base + b.small_free}}},
        {"damaged-small-link-program.db", b, blocks, {{b.small_free + fd, canary}}},
        {"damaged-small-bin-below.db", b, blocks, {{st(b, offsetof(malloc_state, smallbins) + 16), b.base - 8}}},
        {"damaged-tree-link-program.db", b, blocks, {{b.tree_root + child, canary}, {b.tree_root + child + 8, canary}}},
        {"damaged-tree-link-self.db", b, blocks, {{b.tree_child + child, b.base + b.tree_child}}},
        {"damaged-tree-parent-above.db", b, blocks, {{b.tree_child + offsetof(malloc_tree_chunk, parent), b.base + b.len}}},
        {"damaged-dv-program.db", b, blocks, {{st(b, offsetof(malloc_state, dv)), canary}}},
        {"damaged-top-below.db", b, blocks, {{st(b, offsetof(malloc_state, top)), b.base - 4096}}},
        {"damaged-topsize-wraps.db", b, blocks, {{st(b, offsetof(malloc_state, topsize)), ~uint64_t{7}}}},
        {"damaged-dv-size.db", b, blocks, {{b.dv + 8, (uint64_t{1} << 30) | PINUSE}}},
        {"damaged-segment-loop.db", g, grown_db,
         {{st(g, seg + offsetof(malloc_segment, next)), g.base + st(g, seg)}}},
        {"damaged-segment-program.db", g, grown_db, {{st(g, seg + offsetof(malloc_segment, next)), canary}}},
        {"damaged-segment-size-wraps.db", g, grown_db, {{st(g, seg + offsetof(malloc_segment, size)), ~uint64_t{0}}}},
        {"damaged-mspace-program.db", b, blocks, {{offsetof(mavrek_header_s, mspace), canary}}},
        {"damaged-tracker-area-program.db", t, tracker_db, {{t.tracker + offsetof(memory_tracker_s, area), canary}}},
        {"damaged-tracker-record-program.db", t, tracker_db, {{offsetof(mavrek_header_s, base_handle), canary}}},
        {"damaged-tracker-count.db", t, tracker_db, {{t.tracker + offsetof(memory_tracker_s, entry_count), 0xFFFF, 2}}},
        {"damaged-undo-entry-program.db", u, undo_db,
         {{u.undo + offsetof(micro_vista_log_s, entry), canary}}},
        {"damaged-undo-count.db", u, undo_db, {{u.undo + offsetof(micro_vista_log_s, count), 1000, 4}}},
    };
    for (const seed &s : seeds) {
        if (!write_damaged(dir, s.from, s.name, s.patches)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    // Set before the first database is opened, so that messages from creation are dropped too.
    mavrek_trace_set_sink(quiet, nullptr);
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    // damaged() opens the blocks, grown, undo and tracker seeds by these file names, so a name
    // changed here has to change there as well.
    bool ok = make(dir, "new-4k.db", 4096, empty) && make(dir, "new-16k.db", 16384, empty) &&
              make(dir, "blocks-32k.db", 32768, blocks) && make(dir, "grown.db", 8192, grown) &&
              make(dir, "undo-8k.db", 8192, undo) && make(dir, "tracker.db", 4096, tracker) && damaged(dir);
    return ok ? 0 : 1;
}
