// The mavrek tool end to end: a database built through the library in the
// test process is closed, then the tool runs in a child process on the file
// (and on damaged copies of it) and its output, text and JSON, and exit
// status are compared with what the test knows of the heap.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

#ifndef MAVREK_TOOL

TEST(ToolBuild, Skipped) { GTEST_SKIP() << "built without the mavrek tool (CLI11 or nlohmann-json missing)"; }

#else

#include <nlohmann/json.hpp>

#include "diag/tracker.h"
#include "heap/heap.h"
#include "tool_support.h"

namespace mavrek::test {
namespace {

using json = nlohmann::json;
using namespace mavrek::heap;

std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}
uint64_t u(const void *p) { return reinterpret_cast<uint64_t>(p); }
uint64_t from_hex(const json &j) { return std::stoull(j.get<std::string>(), nullptr, 16); }

// What the test knows of the database it built.
struct sample {
    std::string path;
    uint64_t base = 0;
    uint64_t msp = 0;
    uint64_t root = 0;           // the base handle's block
    uint64_t tracker = 0;        // the tracker record
    uint64_t leaked = 0;         // the one block nothing points to
    uint64_t undo_log = 0;       // a pending undo log inside a block
    uint64_t logged_word = 0;    // the word it logged, now 42
    uint64_t a_block = 0;        // one of tag A's blocks
    uint64_t small_free = 0;     // chunk of a free chunk in small bin 6
    uint64_t large_free = 0;     // chunk of the released 8 MiB block
    uint64_t released = 0;       // released_bytes of every free chunk of 256 bytes or more
    uint64_t largest_free = 0;
    size_t free_chunks = 0;
    std::map<uint64_t, std::pair<uint64_t, uint32_t>> blocks;  // mem -> chunk size, trailer
    std::map<uint64_t, std::pair<uint32_t, uint32_t>> entries;  // callsite -> allocs, bytes
    mavrek_mallinfo_s stats{};
};

constexpr uint64_t TAG_A = 0xA0A0A0A0A0A00001;
constexpr uint64_t TAG_B = 0xB0B0B0B0B0B00002;

int collect_block(void *arg, void *mem, size_t size) {
    auto &blocks = *static_cast<std::map<uint64_t, std::pair<uint64_t, uint32_t>> *>(arg);
    uint32_t trailer = 0;
    std::memcpy(&trailer, static_cast<char *>(mem) + size - 12, sizeof trailer);
    blocks[u(mem)] = {size, trailer};
    return 1;
}

class ToolTest : public db_test {
protected:
    run_result tool(const std::vector<std::string> &args, bool no_aslr = false) const {
        return run_tool(dir_, args, no_aslr);
    }

    // A database with a root, two call sites counted by a tracker, a leaked
    // block, free chunks in a small bin and a tree bin (the large one with
    // its interior given back to the file system), a second segment and a
    // pending undo log.
    sample build(const std::string &name = "db") {
        sample s;
        s.path = db_path(name);
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(s.path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
        EXPECT_NE(h, nullptr);
        if (h == nullptr) return s;
        s.base = u(h->header->base);
        s.msp = u(h->header->mspace);
        auto m = static_cast<mstate>(h->header->mspace);

        auto **root = static_cast<void **>(file_malloc(h, 32 * sizeof(void *)));
        std::memset(root, 0, 32 * sizeof(void *));
        set_base_handle(h, root);
        s.root = u(root);
        mavrek_set_callsite_tree(h, reinterpret_cast<memory_tracker_s **>(&root[0]));
        mavrek_memory_tracker(h, MT_OP_START, 0);
        s.tracker = u(root[0]);

        int k = 1;
        callsite_tag_set(TAG_A);
        for (int i = 0; i < 3; ++i) root[k++] = file_malloc(h, 100);
        s.a_block = u(root[1]);
        callsite_tag_set(TAG_B);
        root[k++] = file_malloc(h, 3000);
        // The leaked block is followed by an in-use one: a pointer to a
        // free chunk right after it (the heap state holds those) would
        // protect it.
        s.leaked = u(file_malloc(h, 3000));
        root[k++] = file_malloc(h, 3000);
        // Small chunks of 48 bytes between guards; two of them released.
        void *small[4];
        for (void *&p : small) {
            p = file_malloc(h, 36);
            root[k++] = file_malloc(h, 36);  // guard
        }
        file_free(h, small[0]);
        file_free(h, small[2]);
        root[k++] = small[1];
        root[k++] = small[3];
        s.small_free = u(mem2chunk(small[2]));
        // An 8 MiB block, a guard after it (too large for the old segment's
        // rest), and the block released: its interior goes back to the file
        // system.
        void *big = file_malloc(h, 8 << 20);
        root[k++] = file_malloc(h, 2 << 20);
        file_free(h, big);
        s.large_free = u(mem2chunk(big));
        // A pending undo log inside a block.
        char *log_block = static_cast<char *>(file_malloc(h, sizeof(micro_vista_log_s) + 16));
        root[k++] = log_block;
        auto *log = reinterpret_cast<micro_vista_log_s *>(log_block + 16);
        mavrek_set_micro_vista(h, log);
        micro_vista_init(h);
        micro_vista_begin_transaction(h);
        auto *word = reinterpret_cast<uint64_t *>(&root[31]);
        micro_vista_log_store(h, word);
        *word = 42;
        s.undo_log = u(log);
        s.logged_word = u(word);
        callsite_tag_set(0);

        // What the heap holds now, read through the library.
        EXPECT_EQ(smallbin_at(m, small_index(48))->fd, mem2chunk(small[2]));
        EXPECT_FALSE(cinuse(mem2chunk(big)));
        const heap_violation v = check_heap(h);
        EXPECT_TRUE(v.ok()) << v.what;
        mspace_walk_with_callback(m, collect_block, &s.blocks);
        mavrek_stats(h, &s.stats);
        const auto *t = h->tracker;
        for (uint32_t i = 0; i < t->entry_count; ++i) {
            if (t->entries[i].callsite != 0) s.entries[t->entries[i].callsite] = {t->entries[i].allocs, t->entries[i].bytes};
        }
        for (malloc_segment *sg = &m->seg; sg != nullptr; sg = sg->next) {
            auto *q = reinterpret_cast<mchunkptr>(align_as_chunk(sg->base));
            while (reinterpret_cast<char *>(q) < sg->base + sg->size && q != m->top && q->head != FENCEPOST_HEAD) {
                if (!cinuse(q)) {
                    ++s.free_chunks;
                    s.largest_free = std::max(s.largest_free, chunksize(q));
                    if (chunksize(q) >= MIN_LARGE_SIZE) s.released += released_count(as_tree(q)->released_bytes);
                }
                q = chunk_plus_offset(q, chunksize(q));
            }
        }
        EXPECT_NE(m->seg.next, nullptr) << "the 8 MiB block should have started a second segment";
        mavrek_msync(h);
        EXPECT_EQ(mavrek_uninit(h), 0);
        return s;
    }

    // A copy of the sample's file for damaging.
    std::string copy_of(const sample &s, const std::string &name) const {
        const std::string p = dir_.file(name);
        std::filesystem::copy_file(s.path, p, std::filesystem::copy_options::overwrite_existing);
        return p;
    }
};

template <class T>
void patch(const std::string &path, uint64_t offset, T value) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &value, sizeof value, static_cast<off_t>(offset)), static_cast<ssize_t>(sizeof value));
    ::close(fd);
}
template <class T>
T peek(const std::string &path, uint64_t offset) {
    T v{};
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, &v, sizeof v, static_cast<off_t>(offset)), static_cast<ssize_t>(sizeof v));
    ::close(fd);
    return v;
}

bool contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

const std::vector<std::string> inspecting = {"info", "check", "walk", "leaks", "tracker", "stats"};

// ---- a sound database ----------------------------------------------------

TEST_F(ToolTest, CheckPassesOnASoundDatabase) {
    const sample s = build();
    const run_result text = tool({"check", s.path});
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_TRUE(contains(text.out, "heap sound")) << text.out;
    const run_result r = tool({"check", "--json", s.path});
    ASSERT_TRUE(r.parsed) << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.doc["ok"].get<bool>());
    EXPECT_TRUE(r.doc["violations"].empty());
    EXPECT_EQ(r.doc["segments"], 2);
    EXPECT_EQ(r.doc["chunks"].get<size_t>(), s.blocks.size() + s.free_chunks);
    EXPECT_GE(s.free_chunks, 3u);
}

// copy: a copy that checks sound with every block of the database, the
// file unchanged; never over an existing file.
TEST_F(ToolTest, CopyMakesASoundCopyAndNeverWritesOverAFile) {
    const sample s = build();
    const std::string before = slurp(s.path);
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "compacted" : "plain");
        const std::string out = dir_.file(compact ? "compacted" : "plain");
        std::vector<std::string> args = {"copy", "--json", s.path, out};
        if (compact) args.insert(args.begin() + 1, "--compact");
        const run_result r = tool(args);
        ASSERT_TRUE(r.parsed) << r.out << r.err;
        EXPECT_EQ(r.status, 0) << r.doc.dump(1);
        EXPECT_EQ(r.doc["copy"]["moment"], "file lock");
        EXPECT_EQ(slurp(s.path), before) << "the database itself changed";
        EXPECT_EQ(tool({"check", out}).status, 0);
        const run_result walk = tool({"walk", "--json", out});
        ASSERT_TRUE(walk.parsed);
        EXPECT_EQ(walk.doc["matched"].get<size_t>(), s.blocks.size());
        const run_result again = tool({"copy", s.path, out});
        EXPECT_EQ(again.status, 1);
        EXPECT_TRUE(contains(again.err, "the copy failed: File exists")) << again.err;
    }
}

// A standby kept current by deltas: a copy, changes, the delta since that
// copy, applied: byte for byte the full copy made at the same point.  A
// damaged delta, or one applied to another copy, is refused and leaves
// nothing behind.
TEST_F(ToolTest, DeltasBringAnEarlierCopyToTheLatestAndAreRefusedWhenDamaged) {
    const sample s = build();
    const std::string base = dir_.file("base"), delta = dir_.file("delta"), full = dir_.file("full"),
                      next = dir_.file("next");
    ASSERT_EQ(tool({"copy", s.path, base}).status, 0);
    // Changes in a child, which maps the database at its base.
    ASSERT_EQ(run_in_child([&] {
                  int created = 0;
                  mavrek_handle_s *h = mavrek_init2(s.path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
                  ASSERT_NE(h, nullptr);
                  for (int i = 0; i < 5; ++i) std::memset(file_malloc(h, 5000), 0x33 + i, 5000);
                  file_free(h, reinterpret_cast<void *>(s.a_block));
                  EXPECT_EQ(mavrek_uninit(h), 0);
              }),
              0);
    const run_result d = tool({"copy", "--json", "--since", base, s.path, delta});
    ASSERT_TRUE(d.parsed) << d.out << d.err;
    ASSERT_EQ(d.status, 0) << d.doc.dump(1);
    ASSERT_EQ(tool({"copy", s.path, full}).status, 0);
    const uint64_t pages = d.doc["delta"]["pages"].get<uint64_t>();
    EXPECT_GT(pages, 0u);
    EXPECT_LT(pages * 4096, static_cast<uint64_t>(std::filesystem::file_size(full)) / 4) << "not only the changes";
    ASSERT_EQ(tool({"apply", base, delta, next}).status, 0);
    EXPECT_TRUE(slurp(next) == slurp(full)) << "the applied delta differs from the full copy";
    EXPECT_EQ(tool({"check", next}).status, 0);

    const std::string damaged = dir_.file("damaged"), cut = dir_.file("cut");
    std::filesystem::copy_file(delta, damaged);
    patch<uint8_t>(damaged, 64 + 8 + 100, peek<uint8_t>(damaged, 64 + 8 + 100) ^ 0x40);
    std::filesystem::copy_file(delta, cut);
    std::filesystem::resize_file(cut, std::filesystem::file_size(delta) - 9);
    const struct {
        std::string base, delta, why;
    } refused[] = {{base, damaged, "its pages are damaged"},
                   {base, cut, "cut short"},
                   {full, delta, "not the copy this delta was made against"}};
    for (const auto &r : refused) {
        SCOPED_TRACE(r.why);
        const std::string out = dir_.file("refused");
        const run_result a = tool({"apply", r.base, r.delta, out});
        EXPECT_EQ(a.status, 1);
        EXPECT_TRUE(contains(a.err, r.why)) << a.err;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(out + ".partial"));
    }
}

// A database the inspecting user may only read: every inspecting command
// works on it, and it stays unchanged.
TEST_F(ToolTest, InspectsADatabaseItMayNotWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    const sample s = build();
    ASSERT_EQ(chmod(s.path.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const std::string before = slurp(s.path);
    for (const std::string &command : inspecting) {
        SCOPED_TRACE(command);
        const run_result r = run_tool(dir_, {command, s.path}, false, 65534);
        if (r.status == 125) GTEST_SKIP() << "cannot become user 65534 here (setresuid refused)";
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.signal, 0);
    }
    EXPECT_EQ(slurp(s.path), before);
}

TEST_F(ToolTest, InfoShowsHeaderHeapTrackerAndUndoLog) {
    const sample s = build();
    struct stat st {};
    ASSERT_EQ(stat(s.path.c_str(), &st), 0);
    const run_result r = tool({"--json", "info", s.path});
    ASSERT_TRUE(r.parsed) << r.out << r.err;
    EXPECT_EQ(r.status, 0);
    const json &d = r.doc;
    EXPECT_EQ(from_hex(d["header"]["base"]), s.base);
    EXPECT_EQ(from_hex(d["header"]["mspace"]), s.msp);
    EXPECT_EQ(from_hex(d["header"]["base_handle"]), s.root);
    EXPECT_EQ(d["header"]["initialized"], 1);
    EXPECT_EQ(d["file"]["size"].get<uint64_t>(), static_cast<uint64_t>(st.st_size));
    EXPECT_EQ(d["header"]["region_size"].get<uint64_t>(), static_cast<uint64_t>(st.st_size));
    EXPECT_EQ(d["file"]["disk_bytes"].get<uint64_t>(), static_cast<uint64_t>(st.st_blocks) * 512);

    const json &h = d["heap"];
    ASSERT_EQ(h["segments"].size(), 2u);
    EXPECT_TRUE(h["segments"][0]["newest"].get<bool>());
    EXPECT_EQ(h["segments"][1]["flags"], EXTERN_SEGMENT);
    EXPECT_EQ(h["top"]["size"].get<uint64_t>(), static_cast<uint64_t>(s.stats.keepcost));
    // Bin occupancy: the two 48-byte chunks in small bin 6, the large one in its tree bin.
    bool small_seen = false;
    for (const json &b : h["small_bins"]) {
        if (b["bin"] == 6) {
            small_seen = true;
            EXPECT_EQ(b["chunks"], 2);
            EXPECT_EQ(b["bytes"], 96);
        }
    }
    EXPECT_TRUE(small_seen) << h["small_bins"].dump();
    EXPECT_EQ(from_hex(h["smallmap"]) & (1u << 6), 1u << 6);
    EXPECT_FALSE(h["tree_bins"].empty());

    EXPECT_EQ(d["statistics"]["uordblks"], s.stats.uordblks);
    EXPECT_EQ(d["statistics"]["arena"], s.stats.arena);
    ASSERT_FALSE(d["tracker"].is_null());
    EXPECT_EQ(from_hex(d["tracker"]["address"]), s.tracker);
    EXPECT_EQ(d["tracker"]["flag_names"], "CREATED|TRACKING");
    ASSERT_EQ(d["undo_logs"].size(), 1u);
    const json &log = d["undo_logs"][0];
    EXPECT_EQ(from_hex(log["address"]), s.undo_log);
    EXPECT_EQ(log["offset"].get<uint64_t>(), s.undo_log - s.base);
    EXPECT_EQ(log["count"], 1);
    EXPECT_TRUE(log["pending"].get<bool>());
    ASSERT_EQ(log["entries"].size(), 1u);
    EXPECT_EQ(from_hex(log["entries"][0]["address"]), s.logged_word);
    EXPECT_EQ(from_hex(log["entries"][0]["logged_value"]), 0u);
    EXPECT_EQ(from_hex(log["entries"][0]["current_value"]), 42u);

    const run_result t = tool({"info", s.path});
    EXPECT_EQ(t.status, 0);
    EXPECT_TRUE(contains(t.out, "heap sound")) << t.out;
    EXPECT_TRUE(contains(t.out, hex(s.tracker))) << t.out;
    EXPECT_TRUE(contains(t.out, "undo log " + hex(s.undo_log))) << t.out;
    EXPECT_TRUE(contains(t.out, "pending")) << t.out;
}

TEST_F(ToolTest, WalkListsEveryInUseBlockWithTrailerAndCallSite) {
    const sample s = build();
    const run_result r = tool({"walk", "--json", s.path});
    ASSERT_TRUE(r.parsed) << r.out << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(from_hex(r.doc["tracker"]), s.tracker);
    std::map<uint64_t, std::pair<uint64_t, uint32_t>> seen;
    for (const json &b : r.doc["blocks"]) {
        const uint64_t a = from_hex(b["address"]);
        seen[a] = {b["chunk_size"].get<uint64_t>(), b["trailer"].get<uint32_t>()};
        EXPECT_EQ(b["offset"].get<uint64_t>(), a - s.base);
        if (a == s.a_block) {
            EXPECT_EQ(b["kind"], "block");
            EXPECT_EQ(from_hex(b["callsite"]), TAG_A);
        }
        if (a == s.leaked) {
            EXPECT_EQ(from_hex(b["callsite"]), TAG_B);
        }
        if (a == s.msp) {
            EXPECT_EQ(b["kind"], "heap state");
        }
        if (a == s.tracker) {
            EXPECT_EQ(b["kind"], "tracker record");
        }
    }
    EXPECT_EQ(seen, s.blocks);
    EXPECT_EQ(r.doc["matched"].get<size_t>(), s.blocks.size());

    // The filters: a minimum chunk size and a row limit.
    const run_result big = tool({"walk", "--json", "--min-size", "3000", s.path});
    ASSERT_TRUE(big.parsed);
    size_t want = 0;
    for (const auto &[a, v] : s.blocks) want += v.first >= 3000;
    EXPECT_EQ(big.doc["blocks"].size(), want);
    for (const json &b : big.doc["blocks"]) EXPECT_GE(b["chunk_size"].get<uint64_t>(), 3000u);
    const run_result two = tool({"walk", "--json", "--limit", "2", s.path});
    ASSERT_TRUE(two.parsed);
    EXPECT_EQ(two.doc["blocks"].size(), 2u);
    EXPECT_EQ(two.doc["matched"].get<size_t>(), s.blocks.size());

    const run_result t = tool({"walk", s.path});
    EXPECT_EQ(t.status, 0);
    for (const auto &[a, v] : s.blocks) EXPECT_TRUE(contains(t.out, hex(a))) << hex(a);
    EXPECT_TRUE(contains(t.out, hex(TAG_A)));
}

TEST_F(ToolTest, LeaksReportsOnlyTheUnreferencedBlock) {
    const sample s = build();
    const run_result r = tool({"leaks", "--json", s.path});
    ASSERT_TRUE(r.parsed) << r.out << r.err;
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.doc["leaks"].size(), 1u) << r.doc["leaks"].dump(1);
    const json &l = r.doc["leaks"][0];
    EXPECT_EQ(from_hex(l["address"]), s.leaked);
    EXPECT_EQ(l["chunk_size"].get<uint64_t>(), s.blocks.at(s.leaked).first);
    EXPECT_EQ(from_hex(l["callsite"]), TAG_B);
    EXPECT_EQ(r.doc["count"], 1);
    EXPECT_EQ(r.doc["bytes"].get<uint64_t>(), s.blocks.at(s.leaked).first);
    EXPECT_TRUE(r.doc["complete"].get<bool>());

    const run_result t = tool({"leaks", s.path});
    EXPECT_EQ(t.status, 0);
    EXPECT_TRUE(contains(t.out, hex(s.leaked))) << t.out;
    EXPECT_TRUE(contains(t.out, "1 unreferenced blocks")) << t.out;
}

TEST_F(ToolTest, TrackerListsEntriesByBytes) {
    const sample s = build();
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"tracker", "--json", s.path},
          std::vector<std::string>{"tracker", "--json", "--record", hex(s.tracker), s.path}}) {
        const run_result r = tool(args);
        ASSERT_TRUE(r.parsed) << r.out << r.err;
        EXPECT_EQ(r.status, 0);
        const json &rec = r.doc["record"];
        ASSERT_FALSE(rec.is_null());
        EXPECT_EQ(from_hex(rec["address"]), s.tracker);
        EXPECT_EQ(rec["flags"], diag::MT_CREATED | diag::MT_TRACKING);
        std::map<uint64_t, std::pair<uint32_t, uint32_t>> seen;
        uint64_t last = ~uint64_t{0};
        for (const json &e : rec["entries"]) {
            seen[from_hex(e["callsite"])] = {e["allocs"].get<uint32_t>(), e["bytes"].get<uint32_t>()};
            EXPECT_LE(e["bytes"].get<uint64_t>(), last) << "sorted by bytes";
            last = e["bytes"].get<uint64_t>();
        }
        EXPECT_EQ(seen, s.entries);
        EXPECT_EQ(seen.at(TAG_A).first, 3u);
    }
    // An address that holds no tracker record is refused.
    const run_result bad = tool({"tracker", "--json", "--record", hex(s.root), s.path});
    ASSERT_TRUE(bad.parsed);
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(contains(bad.doc["error"].get<std::string>(), "no tracker record at " + hex(s.root)));

    const run_result t = tool({"tracker", s.path});
    EXPECT_EQ(t.status, 0);
    EXPECT_TRUE(contains(t.out, hex(TAG_A))) << t.out;
    EXPECT_TRUE(contains(t.out, "TRACKING")) << t.out;
}

TEST_F(ToolTest, StatsShowFragmentationAndBytesGivenBack) {
    const sample s = build();
    struct stat st {};
    ASSERT_EQ(stat(s.path.c_str(), &st), 0);
    const run_result r = tool({"stats", "--json", s.path});
    ASSERT_TRUE(r.parsed) << r.out << r.err;
    EXPECT_EQ(r.status, 0);
    const json &mi = r.doc["statistics"];
    EXPECT_EQ(mi["arena"], s.stats.arena);
    EXPECT_EQ(mi["ordblks"], s.stats.ordblks);
    EXPECT_EQ(mi["hblkhd"], s.stats.hblkhd);
    EXPECT_EQ(mi["uordblks"], s.stats.uordblks);
    EXPECT_EQ(mi["fordblks"], s.stats.fordblks);
    EXPECT_EQ(mi["keepcost"], s.stats.keepcost);
    const json &f = r.doc["free"];
    EXPECT_EQ(f["released_bytes"].get<uint64_t>(), s.released);
    EXPECT_GT(s.released, uint64_t{4} << 20) << "the 8 MiB block's interior is given back";
    // The largest free chunk counts the top; the largest of the others too.
    EXPECT_EQ(f["largest_free_chunk"].get<uint64_t>(), std::max<uint64_t>(s.largest_free, s.stats.keepcost));
    EXPECT_EQ(f["largest_free_chunk_below_top"].get<uint64_t>(), s.largest_free);
    EXPECT_EQ(f["largest_free_chunk_is_top"].get<bool>(), static_cast<uint64_t>(s.stats.keepcost) >= s.largest_free);
    EXPECT_EQ(f["free_chunks"].get<int>(), s.stats.ordblks - 1);
    EXPECT_EQ(f["total_free_bytes"].get<uint64_t>() + TOP_FOOT_SIZE, static_cast<uint64_t>(s.stats.fordblks));
    EXPECT_GT(f["fragmentation"].get<double>(), 0.0);
    EXPECT_LT(f["fragmentation"].get<double>(), 1.0);
    // The punched hole shows in the file's allocated blocks.
    EXPECT_EQ(r.doc["file"]["disk_bytes"].get<uint64_t>(), static_cast<uint64_t>(st.st_blocks) * 512);
    EXPECT_LT(r.doc["file"]["disk_bytes"].get<uint64_t>(), static_cast<uint64_t>(st.st_size));

    const run_result t = tool({"stats", s.path});
    EXPECT_EQ(t.status, 0);
    EXPECT_TRUE(contains(t.out, "given back         " + std::to_string(s.released))) << t.out;

    // A new database: all its free space is the top, which is the largest
    // free chunk (once said to be 0 bytes).
    const std::string fresh = db_path("fresh");
    ASSERT_EQ(tool({"create", fresh}).status, 0);
    const run_result n = tool({"stats", "--json", fresh});
    ASSERT_TRUE(n.parsed) << n.out << n.err;
    const json &nf = n.doc["free"];
    EXPECT_EQ(nf["largest_free_chunk"], nf["top_size"]);
    EXPECT_GT(nf["largest_free_chunk"].get<uint64_t>(), uint64_t{1000000});
    EXPECT_EQ(nf["total_free_bytes"], nf["top_size"]);
    EXPECT_TRUE(contains(tool({"stats", fresh}).out, "largest free chunk " + std::to_string(nf["top_size"].get<uint64_t>()) +
                                                          " bytes (the top)"));
}

// ---- pictures --------------------------------------------------------------

// The shapes of a picture: every rectangle's attributes, those that stand
// for heap bytes (with data-kind) apart.
struct picture {
    std::string text;
    std::vector<std::map<std::string, std::string>> rects;  // with data-kind
    size_t all_rects = 0;

    uint64_t num(const std::map<std::string, std::string> &r, const std::string &k) const {
        return r.count(k) ? std::stoull(r.at(k), nullptr, 0) : 0;
    }
};

picture read_picture(const std::string &path) {
    picture p;
    p.text = slurp(path);
    for (std::size_t at = p.text.find("<rect "); at != std::string::npos; at = p.text.find("<rect ", at + 1)) {
        const std::string tag = p.text.substr(at, p.text.find('>', at) - at);
        ++p.all_rects;
        std::map<std::string, std::string> a;
        for (std::size_t q = tag.find("=\""); q != std::string::npos; q = tag.find("=\"", q + 1)) {
            const std::size_t name = tag.rfind(' ', q) + 1;
            const std::size_t close = tag.find('"', q + 2);
            a[tag.substr(name, q - name)] = tag.substr(q + 2, close - q - 2);
            q = close;
        }
        if (a.count("data-kind")) p.rects.push_back(a);
    }
    return p;
}

bool walked(const std::string &kind) {
    return kind == "block" || kind == "heap state" || kind == "segment record" || kind == "tracker record" ||
           kind == "tracker area";
}

// What a map shows, added up: what the heap walk reports, the free chunks
// and the top, and whether the shapes tile the region.
struct map_totals {
    uint64_t used_chunks = 0, used_bytes = 0, free_chunks = 0, free_bytes = 0, segments = 0, shapes = 0;
    bool tiled = true;
    uint64_t end = 0;
};

map_totals add_up(const picture &p, uint64_t base) {
    map_totals t;
    t.end = base;
    for (const auto &r : p.rects) {
        const std::string &k = r.at("data-kind");
        if (k == "segment") {
            ++t.segments;
            continue;
        }
        ++t.shapes;
        const uint64_t addr = p.num(r, "data-addr"), size = p.num(r, "data-size"), chunks = p.num(r, "data-chunks");
        if (addr != t.end) t.tiled = false;
        t.end = addr + size;
        if (walked(k)) {
            t.used_chunks += chunks;
            t.used_bytes += size;
        } else if (k == "free" || k == "top") {
            t.free_chunks += chunks;
            t.free_bytes += size;
        } else if (k == "mixed") {
            t.used_chunks += p.num(r, "data-used-chunks");
            t.used_bytes += p.num(r, "data-used-bytes");
            t.free_chunks += p.num(r, "data-free-chunks");
            t.free_bytes += p.num(r, "data-free-bytes");
        }
    }
    return t;
}

TEST_F(ToolTest, MapShowsEveryChunkAsTheWalkAndTheStatisticsCountIt) {
    const sample s = build();
    uint64_t walk_bytes = 0;
    for (const auto &[a, v] : s.blocks) walk_bytes += v.first;
    const std::string out = dir_.file("heap.svg");
    const run_result r = tool({"map", "--json", s.path, "-o", out});
    ASSERT_TRUE(r.parsed) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    const picture p = read_picture(out);
    EXPECT_EQ(p.text.rfind("<?xml", 0), 0u);
    EXPECT_TRUE(p.text.ends_with("</svg>\n"));
    const map_totals t = add_up(p, s.base);
    EXPECT_TRUE(t.tiled) << "the shapes cover the region from its base, each starting where the last ended";
    EXPECT_EQ(t.end, s.base + from_hex(r.doc["header"]["end"]) - from_hex(r.doc["header"]["base"]));
    EXPECT_EQ(t.used_chunks, s.blocks.size());
    EXPECT_EQ(t.used_bytes, walk_bytes);
    // The statistics count the top with 72 bytes of its reserve, and the
    // top as a free chunk.
    EXPECT_EQ(t.free_chunks, s.stats.ordblks);
    EXPECT_EQ(t.free_bytes + 72, s.stats.fordblks);
    EXPECT_EQ(t.segments, 2u);
    EXPECT_EQ(r.doc["picture"]["shapes"].get<uint64_t>(), t.shapes);
    EXPECT_EQ(r.doc["picture"]["merged_within"], 0);
    // Every block where the walk has it, of its size and kind.
    std::map<std::string, uint64_t> kinds;
    for (const auto &x : p.rects) {
        if (!walked(x.at("data-kind"))) continue;
        ++kinds[x.at("data-kind")];
        const uint64_t mem = p.num(x, "data-addr") + 16;
        ASSERT_TRUE(s.blocks.count(mem)) << hex(mem);
        EXPECT_EQ(p.num(x, "data-size"), s.blocks.at(mem).first);
        if (mem == s.msp) {
            EXPECT_EQ(x.at("data-kind"), "heap state");
        }
        if (mem == s.tracker) {
            EXPECT_EQ(x.at("data-kind"), "tracker record");
        }
    }
    EXPECT_EQ(kinds["heap state"], 1u);
    EXPECT_EQ(kinds["segment record"], 1u);
    EXPECT_EQ(kinds["tracker record"], 1u);
    EXPECT_EQ(kinds["tracker area"], 1u);
    EXPECT_TRUE(contains(p.text, "in-use block, up to 256 B")) << "the legend names the size classes";

    // By call site: each counted site's blocks carry it, as many as the
    // tracker counts.
    const std::string sites = dir_.file("sites-map.svg");
    const run_result b = tool({"map", s.path, "--by", "site", "-o", sites});
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(contains(b.out, "wrote " + sites + ": ")) << b.out;
    std::map<uint64_t, uint32_t> per_site;
    for (const auto &x : read_picture(sites).rects) {
        if (x.count("data-site")) ++per_site[from_hex(json(x.at("data-site")))];
    }
    for (const auto &[site, counts] : s.entries) EXPECT_EQ(per_site[site], counts.first) << hex(site);
    EXPECT_TRUE(contains(slurp(sites), "call site " + hex(TAG_A)));
}

// Beyond --max-shapes the picture merges neighbours, first of one kind and
// colour, then of any kind, and still adds up to the walk.
TEST_F(ToolTest, MapStaysWithinItsShapesAndStillAddsUp) {
    const std::string path = db_path("many");
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
    ASSERT_NE(h, nullptr);
    const uint64_t base = u(h->header->base);
    // Blocks of four sizes in one size class; every third released: free
    // chunks between pairs of in-use ones.
    std::vector<void *> blocks;
    for (int i = 0; i < 3000; ++i) blocks.push_back(file_malloc(h, 100 + 30 * (i % 4)));
    for (std::size_t i = 0; i < blocks.size(); i += 3) file_free(h, blocks[i]);
    std::map<uint64_t, std::pair<uint64_t, uint32_t>> walk;
    mspace_walk_with_callback(static_cast<mstate>(h->header->mspace), collect_block, &walk);
    uint64_t walk_bytes = 0;
    for (const auto &[a, v] : walk) walk_bytes += v.first;
    mavrek_mallinfo_s mi{};
    mavrek_stats(h, &mi);
    mavrek_msync(h);
    ASSERT_EQ(mavrek_uninit(h), 0);

    const struct {
        const char *max;
        bool merged, mixed;
    } cases[] = {{"100000", false, false}, {"2500", true, false}, {"100", true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("--max-shapes ") + c.max);
        const std::string out = dir_.file(std::string("many-") + c.max + ".svg");
        const run_result r = tool({"map", "--json", "--max-shapes", c.max, path, "-o", out});
        ASSERT_TRUE(r.parsed) << r.out << r.err;
        ASSERT_EQ(r.status, 0) << r.err;
        const picture p = read_picture(out);
        const map_totals t = add_up(p, base);
        EXPECT_LE(t.shapes, std::stoull(c.max));
        EXPECT_TRUE(t.tiled);
        EXPECT_EQ(t.used_chunks, walk.size());
        EXPECT_EQ(t.used_bytes, walk_bytes);
        EXPECT_EQ(t.free_chunks, mi.ordblks);
        EXPECT_EQ(t.free_bytes + 72, mi.fordblks);
        EXPECT_EQ(r.doc["picture"]["merged_within"].get<uint64_t>() != 0, c.merged);
        EXPECT_EQ(r.doc["picture"]["merged_kinds"].get<bool>(), c.mixed);
        EXPECT_EQ(contains(p.text, "are merged into one shape"), c.merged) << "the legend says so";
        if (!c.merged) {
            EXPECT_GT(t.shapes, 3000u);
        }
        // A shape across a row boundary takes one rectangle a row.
        const uint64_t rows = r.doc["header"]["region_size"].get<uint64_t>() / r.doc["picture"]["row_bytes"].get<uint64_t>() + 1;
        EXPECT_LE(r.doc["picture"]["rectangles"].get<uint64_t>(), t.shapes + rows);
    }
}

TEST_F(ToolTest, LeaksAndTrackerDrawWhatTheyList) {
    const sample s = build();
    const std::string leaks = dir_.file("leaks.svg");
    const run_result l = tool({"leaks", "--json", s.path, "-o", leaks});
    ASSERT_TRUE(l.parsed) << l.out << l.err;
    EXPECT_EQ(l.status, 0);
    const picture lp = read_picture(leaks);
    uint64_t leak_bytes = 0, leak_blocks = 0;
    for (const auto &x : lp.rects) {
        if (x.at("data-kind") != "leak") continue;
        leak_bytes += lp.num(x, "data-size");
        leak_blocks += lp.num(x, "data-chunks");
        EXPECT_EQ(lp.num(x, "data-addr") + 16, s.leaked);
    }
    EXPECT_EQ(leak_blocks, l.doc["count"].get<uint64_t>());
    EXPECT_EQ(leak_bytes, l.doc["bytes"].get<uint64_t>());
    EXPECT_EQ(leak_blocks, 1u);

    // More call sites than get a bar of their own: the rest share one.
    const std::string path = db_path("sites");
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
    ASSERT_NE(h, nullptr);
    auto **root = static_cast<void **>(file_malloc(h, 2048));
    set_base_handle(h, root);
    mavrek_set_callsite_tree(h, reinterpret_cast<memory_tracker_s **>(&root[0]));
    mavrek_memory_tracker(h, MT_OP_START, 0);
    int k = 1;
    for (uint64_t site = 1; site <= 25; ++site) {
        callsite_tag_set(0x5100 + site);
        root[k++] = file_malloc(h, 100 * site);
    }
    callsite_tag_set(0);
    std::map<uint64_t, uint64_t> bytes;
    for (uint32_t i = 0; i < h->tracker->entry_count; ++i) {
        if (h->tracker->entries[i].callsite != 0) bytes[h->tracker->entries[i].callsite] = h->tracker->entries[i].bytes;
    }
    mavrek_msync(h);
    ASSERT_EQ(mavrek_uninit(h), 0);
    uint64_t total = 0;
    for (const auto &[site, b] : bytes) total += b;

    const std::string chart = dir_.file("sites.svg");
    const run_result t = tool({"tracker", path, "--output", chart});
    EXPECT_EQ(t.status, 0) << t.err;
    const picture tp = read_picture(chart);
    uint64_t shown = 0, sum = 0, last = ~uint64_t{0}, others = 0;
    for (const auto &x : tp.rects) {
        const uint64_t b = tp.num(x, "data-size");
        sum += b;
        if (x.at("data-kind") == "other sites") {
            others = tp.num(x, "data-sites");
            continue;
        }
        ASSERT_EQ(x.at("data-kind"), "site");
        ++shown;
        EXPECT_EQ(b, bytes.at(from_hex(json(x.at("data-site")))));
        EXPECT_LE(b, last) << "the site holding the most first";
        last = b;
    }
    EXPECT_EQ(shown, 20u);
    EXPECT_EQ(others, bytes.size() - 20);
    EXPECT_EQ(sum, total);
    EXPECT_EQ(tp.num(tp.rects.front(), "data-site"), 0x5100u + 25) << "the largest site first";
}

TEST_F(ToolTest, InspectingLeavesTheFileAsItWas) {
    const sample s = build();
    struct stat before {};
    ASSERT_EQ(stat(s.path.c_str(), &before), 0);
    const std::string bytes = slurp(s.path);
    for (const std::string &cmd : inspecting) {
        for (bool as_json : {false, true}) {
            std::vector<std::string> args{cmd, s.path};
            if (as_json) args.push_back("--json");
            const run_result r = tool(args);
            EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
            if (as_json) {
                EXPECT_TRUE(r.parsed) << cmd << ": " << r.out;
            }
        }
    }
    struct stat after {};
    ASSERT_EQ(stat(s.path.c_str(), &after), 0);
    EXPECT_EQ(slurp(s.path), bytes);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_blocks, before.st_blocks);
}

// Library messages are collected: never on standard output, shown on
// standard error (every level with --verbose) or in the JSON.
TEST_F(ToolTest, LibraryMessagesGoToStandardErrorOrTheJson) {
    const sample s = build();
    const run_result quiet = tool({"check", s.path});
    EXPECT_FALSE(contains(quiet.out, "exist base")) << quiet.out;
    EXPECT_FALSE(contains(quiet.err, "exist base")) << "info-level messages only with --verbose";
    const run_result loud = tool({"check", "-v", s.path});
    EXPECT_FALSE(contains(loud.out, "exist base")) << loud.out;
    EXPECT_TRUE(contains(loud.err, "library main message 47")) << loud.err;
    const run_result j = tool({"check", "--json", s.path});
    ASSERT_TRUE(j.parsed) << j.out;
    bool found = false;
    for (const json &m : j.doc["trace"]) found = found || (m["unit"] == "main" && m["index"] == 47);
    EXPECT_TRUE(found) << j.doc["trace"].dump();
    EXPECT_TRUE(j.err.empty()) << j.err;
}

// ---- create ----------------------------------------------------------------

TEST_F(ToolTest, CreateMakesAnEmptyDatabaseTheLibraryOpens) {
    const std::string p = db_path("new");
    const run_result r = tool({"create", "--json", "--size", "2M", "--address", "0x50000000", p});
    ASSERT_TRUE(r.parsed) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.doc.dump();
    EXPECT_EQ(r.doc["base"], "0x50000000");
    EXPECT_EQ(r.doc["size"], 2 << 20);
    EXPECT_EQ(std::filesystem::file_size(p), uint64_t{2} << 20);

    const run_result info = tool({"info", "--json", p});
    ASSERT_TRUE(info.parsed);
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.doc["heap"]["chunks"]["in_use"], 1) << "only the heap state";
    EXPECT_EQ(info.doc["statistics"]["uordblks"], STATE_CHUNK_SIZE);

    int created = 1;
    mavrek_handle_s *h = mavrek_init2(p.c_str(), &created, reinterpret_cast<void *>(0x50000000), MAVREK_MAP_SHARED, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(u(h->header->base), 0x50000000u);
    EXPECT_NE(file_malloc(h, 1000), nullptr);
    EXPECT_TRUE(check_heap(h).ok());
    EXPECT_EQ(mavrek_uninit(h), 0);
}

TEST_F(ToolTest, CreateRefusesAnExistingFile) {
    const sample s = build();
    const std::string bytes = slurp(s.path);
    const run_result r = tool({"create", s.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "exists")) << r.err;
    EXPECT_EQ(slurp(s.path), bytes);
}

TEST_F(ToolTest, CreateLeavesNothingBehindWhenItFails) {
    const std::string p = db_path("too-big");
    const run_result r = tool({"create", "--json", "--size", "32T", p});
    ASSERT_TRUE(r.parsed) << r.out << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.doc["ok"].get<bool>());
    EXPECT_FALSE(std::filesystem::exists(p));
}

// ---- the command line ------------------------------------------------------

// A case of the command-line table.  Its arguments and its expected text
// name files by placeholders: DB a sound database, NEW a file that no case
// may create, CREATED one that a case creates, MISSING a file that is not
// there, DIR a directory, TEXT a text file, EMPTY an empty file, ZEROS a
// file with a database's length and nothing written yet (a creation cut
// short before its first store).
struct usage_case {
    std::vector<std::string> args;
    int status;
    const char *expect;           // in standard error; in standard output when the status is 0
    const char *never = nullptr;  // nowhere in either
};

const usage_case usage_cases[] = {
    // Commands, options and arguments.
    {{}, 2, "mavrek: a command is required"},
    {{"frobnicate", "DB"}, 2, "mavrek: unknown command 'frobnicate'", "subcommand"},
    {{"--json", "frob"}, 2, "mavrek: unknown command 'frob'"},
    {{"-x", "info", "DB"}, 2, "mavrek: unknown option '-x'"},
    {{"info"}, 2, "mavrek: info: FILE is required"},
    {{"check", "--no-such-flag", "DB"}, 2, "mavrek: check: the following argument was not expected: --no-such-flag"},
    {{"check", "DB", "extra"}, 2, "mavrek: check: the following argument was not expected: extra"},
    {{"repair", "--in-place", "--output", "NEW", "DB"}, 2, "mavrek: repair: --output excludes --in-place"},
    {{"create", "NEW", "--size"}, 2, "mavrek: create: --size: a value is required"},
    // Every number option: no sign, no stray text, nothing out of range.
    {{"walk", "--limit", "many", "DB"}, 2, "mavrek: walk: --limit: 'many' is not a whole number"},
    {{"walk", "--limit", "-1", "DB"}, 2, "mavrek: walk: --limit: -1 is negative"},
    {{"walk", "--limit", "99999999999999999999", "DB"}, 2, "mavrek: walk: --limit: 99999999999999999999 is too large"},
    {{"walk", "--min-size", "12Q", "DB"}, 2, "mavrek: walk: --min-size: '12Q' is not a size"},
    {{"walk", "--min-size", "-1", "DB"}, 2, "mavrek: walk: --min-size: -1 is negative"},
    {{"walk", "--min-size", "1.5K", "DB"}, 2, "mavrek: walk: --min-size: '1.5K' is not a size"},
    {{"walk", "--min-size", "20000000T", "DB"}, 2, "mavrek: walk: --min-size: 20000000T is too large"},
    {{"leaks", "--budget", "0", "DB"}, 2, "mavrek: leaks: --budget: 0 is outside 0.001 to 86400 seconds"},
    {{"leaks", "--budget", "90000", "DB"}, 2, "mavrek: leaks: --budget: 90000 is outside 0.001 to 86400 seconds"},
    {{"leaks", "--budget", "-1", "DB"}, 2, "mavrek: leaks: --budget: -1 is negative"},
    {{"leaks", "--budget", "1e300", "DB"}, 2, "mavrek: leaks: --budget: '1e300' is not a number of seconds"},
    {{"leaks", "--budget", "nan", "DB"}, 2, "mavrek: leaks: --budget: 'nan' is not a number of seconds"},
    {{"leaks", "--budget", "1.2.3", "DB"}, 2, "mavrek: leaks: --budget: '1.2.3' is not a number of seconds"},
    {{"leaks", "--budget", "1..2", "DB"}, 2, "mavrek: leaks: --budget: '1..2' is not a number of seconds"},
    {{"leaks", "--budget", ".", "DB"}, 2, "mavrek: leaks: --budget: '.' is not a number of seconds"},
    {{"tracker", "--record", "zz", "DB"}, 2, "mavrek: tracker: --record: 'zz' is not an address"},
    {{"tracker", "--record", "-16", "DB"}, 2, "mavrek: tracker: --record: -16 is negative"},
    {{"tracker", "--record", "0x900000000000", "DB"}, 2, "--record: 0x900000000000 lies outside the user address space"},
    {{"create", "--size", "huge", "NEW"}, 2, "mavrek: create: --size: 'huge' is not a size"},
    {{"create", "--size", "-5", "NEW"}, 2, "mavrek: create: --size: -5 is negative"},
    {{"create", "--size=-5", "NEW"}, 2, "mavrek: create: --size: -5 is negative"},
    {{"create", "--size", "3K", "NEW"}, 2, "mavrek: create: --size: 3K is below the smallest allowed, 4K"},
    {{"create", "--size", "200T", "NEW"}, 2, "mavrek: create: --size: 200T is above the largest allowed, 128T"},
    {{"create", "--size", "128T", "NEW"}, 2, "mavrek: create: --size: 128T from 0x40000000 ends past the user address space"},
    {{"create", "--address", "0x50000010", "NEW"}, 2, "mavrek: create: --address: 0x50000010 is not a multiple of 4096"},
    {{"create", "--address", "0x900000000000", "NEW"}, 2, "--address: 0x900000000000 lies outside the user address space"},
    {{"create", "--address", "0", "NEW"}, 2, "--address: 0 lies outside the user address space"},
    {{"create", "--address", "-4096", "NEW"}, 2, "mavrek: create: --address: -4096 is negative"},
    // Files refused: the command ran and said why.
    {{"info", "MISSING"}, 1, "mavrek: MISSING: cannot open: No such file or directory"},
    {{"check", "DIR"}, 1, "mavrek: DIR: not a regular file"},
    {{"check", "TEXT"}, 1, "mavrek: TEXT: not a database file", "never finished"},
    {{"stats", "EMPTY"}, 1, "mavrek: EMPTY: not a database file: no header (0 bytes, shorter than a header)",
     "never finished"},
    {{"walk", "ZEROS"}, 1, "mavrek: ZEROS: not a database file: no header (its header is all zeros)", "never finished"},
    {{"repair", "TEXT"}, 1, "mavrek: TEXT: not a database file", "never finished"},
    // A repair's copy goes over no file unless told, and never over the
    // database itself or a directory.
    {{"repair", "--output", "OLD", "DB"}, 1, "mavrek: DB: the output OLD exists already (--force replaces it)"},
    {{"repair", "--force", "--output", "DB", "DB"}, 1, "mavrek: DB: the output DB is the database itself"},
    {{"repair", "--force", "--output", "DIR", "DB"}, 1, "mavrek: DB: the output DIR is a directory"},
    {{"repair", "--force", "--in-place", "DB"}, 2, "mavrek: repair: --force excludes --in-place"},
    // A picture goes over no file unless told, never over the database or
    // a directory, and only where a file can be made.
    {{"map", "DB"}, 2, "mavrek: map: --output is required"},
    {{"map", "-o", "OLD", "DB"}, 1, "mavrek: DB: the output OLD exists already (--force replaces it)"},
    {{"leaks", "-o", "OLD", "DB"}, 1, "mavrek: DB: the output OLD exists already (--force replaces it)"},
    {{"tracker", "--output", "OLD", "DB"}, 1, "mavrek: DB: the output OLD exists already (--force replaces it)"},
    {{"map", "--force", "-o", "DB", "DB"}, 1, "mavrek: DB: the output DB is the database itself"},
    {{"map", "--force", "-o", "DIR", "DB"}, 1, "mavrek: DB: the output DIR is a directory"},
    {{"map", "-o", "NOWHERE", "DB"}, 1, "mavrek: DB: cannot write NOWHERE: No such file or directory"},
    {{"map", "--by", "colour", "-o", "NEW", "DB"}, 2, "mavrek: map: --by: 'colour' is not size or site"},
    {{"map", "--max-shapes", "99", "-o", "NEW", "DB"}, 2, "mavrek: map: --max-shapes: 99 is below the smallest allowed, 100"},
    {{"map", "-o", "PICTURE", "DB"}, 0, "wrote PICTURE: "},
    {{"map", "-o", "PICTURE", "DB"}, 1, "mavrek: DB: the output PICTURE exists already (--force replaces it)"},
    {{"map", "--force", "-o", "PICTURE", "DB"}, 0, "wrote PICTURE: "},
    // Values in range, units and hexadecimal; an option given twice takes its last value.
    {{"walk", "--min-size", "3k", "--limit", "0x1", "DB"}, 0, "(1 shown)"},
    {{"walk", "--min-size", "1KiB", "--min-size", "1T", "DB"}, 0, "0 blocks, 0 bytes"},
    {{"leaks", "--budget", "0.5", "DB"}, 0, "1 unreferenced blocks"},
    {{"create", "--size", "64KiB", "--address", "0x60000000", "CREATED"}, 0, "base 0x60000000, 65536 bytes"},
    // check says which tracker and undo-log records it checked, or that it
    // found none.
    {{"check", "DB"}, 0, "checked the undo log at 0x"},
    {{"check", "DB"}, 0, "checked the tracker record at 0x"},
    {{"check", "CREATED"}, 0, "no undo log found in the heap's blocks"},
    {{"check", "CREATED"}, 0, "no tracker record found in the heap's blocks"},
    // A picture of what is not there is refused.
    {{"tracker", "-o", "NEW", "CREATED"}, 1, "mavrek: CREATED: no tracker record found: there is nothing to draw"},
    {{"map", "--by", "site", "-o", "NEW", "CREATED"}, 1, "--by site needs a tracker that counts, and the heap has no tracker record"},
    {{"repair", "--force", "--output", "OLD", "DB"}, 0, "repaired into OLD"},
    {{"--version"}, 0, "mavrek " MAVREK_TOOL_VERSION ", database format 4"},
    {{"--help"}, 0, "Exit status:"},
    {{"walk", "--help"}, 0, "--min-size"},
};

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST_F(ToolTest, CommandLineTable) {
    const sample s = build();
    const std::map<std::string, std::string> files = {
        {"DB", s.path},
        {"NEW", db_path("new")},
        {"CREATED", db_path("created")},
        {"MISSING", db_path("missing")},
        {"DIR", dir_.path().string()},
        {"TEXT", db_path("text")},
        {"EMPTY", db_path("empty")},
        {"ZEROS", db_path("zeros")},
        {"OLD", db_path("old")},
        {"NOWHERE", dir_.file("no-such-directory/heap.svg")},
        {"PICTURE", dir_.file("heap.svg")},
    };
    {
        std::ofstream text(files.at("TEXT"));
        for (int i = 0; i < 20; ++i) text << "not a database, only a line of text\n";
        std::ofstream empty(files.at("EMPTY"));
    }
    { std::ofstream zeros(files.at("ZEROS")); }
    { std::ofstream old(files.at("OLD")); old << "kept unless --force\n"; }
    ASSERT_EQ(truncate(files.at("ZEROS").c_str(), 1 << 20), 0);
    auto placed = [&](std::string text) {
        for (const auto &[name, path] : files) text = replace_all(text, name, path);
        return text;
    };
    for (const usage_case &c : usage_cases) {
        std::vector<std::string> args;
        std::string line = "mavrek";
        for (const std::string &a : c.args) {
            args.push_back(files.count(a) ? files.at(a) : a);
            line += " " + a;
        }
        SCOPED_TRACE(line);
        const run_result r = tool(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::string expect = placed(c.expect);
        if (c.status == 0) {
            EXPECT_TRUE(contains(r.out, expect)) << r.out;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(contains(r.err, expect)) << r.err;
            EXPECT_EQ(r.err.rfind("mavrek: ", 0), 0u) << r.err;
        }
        if (c.status == 2) {
            // One line that says what is wrong, one that says where to read more.
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
            EXPECT_TRUE(contains(r.err, "\nRun 'mavrek")) << r.err;
            EXPECT_TRUE(r.err.ends_with(" --help' for usage.\n")) << r.err;
        }
        if (c.never != nullptr) {
            EXPECT_FALSE(contains(r.out + r.err, c.never)) << r.out << r.err;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(files.at("NEW")));
    EXPECT_FALSE(std::filesystem::exists(files.at("MISSING")));
    EXPECT_EQ(tool({"check", files.at("CREATED")}).status, 0);
    EXPECT_EQ(tool({"check", files.at("OLD")}).status, 0) << "the forced repair's copy";

    // A refused file is a result like any other: with --json, a document.
    const run_result missing = tool({"info", "--json", files.at("MISSING")});
    ASSERT_TRUE(missing.parsed) << missing.out << missing.err;
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(missing.doc["ok"].get<bool>());
    EXPECT_TRUE(contains(missing.doc["error"].get<std::string>(), "No such file or directory"));
    const run_result text = tool({"check", "--json", files.at("TEXT")});
    ASSERT_TRUE(text.parsed) << text.out;
    EXPECT_FALSE(text.doc.contains("header")) << "a file that is no database has no header to show";
}

// A file the tool refuses is refused in the library's words: the reason of
// the library's own refusal (message 100, "PATH not opened: REASON") comes
// first, then what the tool found.
TEST_F(ToolTest, RefusalsUseTheLibrarysWords) {
    const sample s = build();
    struct {
        const char *name;
        // Makes the file at `p` (a copy of the sample) what the case is.
        std::function<void(const std::string &p, const sample &s)> make;
        const char *reason;
    } cases[] = {
        {"empty", [](const std::string &p, const sample &) { ASSERT_EQ(truncate(p.c_str(), 0), 0); },
         "not a database file: no header"},
        {"shorter than a header", [](const std::string &p, const sample &) { ASSERT_EQ(truncate(p.c_str(), 10), 0); },
         "not a database file: no header"},
        {"shorter than the header page",
         [](const std::string &p, const sample &) { ASSERT_EQ(truncate(p.c_str(), 2000), 0); },
         "not a database file: no header"},
        {"text",
         [](const std::string &p, const sample &) {
             std::ofstream text(p, std::ios::trunc);
             for (int i = 0; i < 200; ++i) text << "not a database, only a line of text\n";
         },
         "not a database file: no header"},
        {"zero-filled",
         [](const std::string &p, const sample &) {
             ASSERT_EQ(truncate(p.c_str(), 0), 0);
             ASSERT_EQ(truncate(p.c_str(), 1 << 20), 0);
         },
         "not a database file: no header"},
        {"garbage base", [](const std::string &p, const sample &) { patch<uint64_t>(p, 8, 0x123456789); },
         "not a database file: no header"},
        {"truncated", [](const std::string &p, const sample &) { ASSERT_EQ(truncate(p.c_str(), 512 * 1024), 0); },
         "file shorter than its header says"},
        {"creation never finished", [](const std::string &p, const sample &) { patch<uint32_t>(p, 72, 0); },
         "creation never finished"},
        {"heap state not inside", [](const std::string &p, const sample &s) { patch<uint64_t>(p, 88, s.a_block); },
         "not a database file: its heap state is not inside it"},
        // A file its creator still holds: the library waits for it (5 s),
        // the tool does not.
        {"creation in progress", [](const std::string &p, const sample &) { ASSERT_EQ(truncate(p.c_str(), 0), 0); },
         "creation in progress"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = copy_of(s, "refused");
        c.make(p, s);
        int creator = -1;
        if (std::string(c.reason) == "creation in progress") {
            creator = ::open(p.c_str(), O_RDWR);
            ASSERT_EQ(flock(creator, LOCK_EX), 0);
        }
        trace_.clear();
        int created = 0;
        // The tool only opens; an open that may create would lay a new
        // database in what a dead creator left.
        EXPECT_EQ(mavrek_init2(p.c_str(), &created, nullptr, MAVREK_MAP_PRIVATE | MAVREK_OPEN_ONLY, 0), nullptr);
        const std::string said = trace_.text(100);
        const std::string prefix = p + " not opened: ";
        ASSERT_EQ(said.rfind(prefix, 0), 0u) << said;
        const std::string library_reason = said.substr(prefix.size());
        EXPECT_EQ(library_reason, c.reason);
        for (const std::string &cmd : {std::string("check"), std::string("repair")}) {
            const run_result r = tool({cmd, p});
            EXPECT_EQ(r.status, 1) << cmd;
            EXPECT_EQ(r.err.rfind("mavrek: " + p + ": " + library_reason, 0), 0u) << cmd << ": " << r.err;
        }
        if (creator >= 0) ::close(creator);
        std::filesystem::remove(p);
        std::filesystem::remove(p + ".repaired");
    }
}

// ---- the manual page -------------------------------------------------------

// What a manual page or --help lists.
struct listing {
    std::set<std::string> commands;
    std::set<std::string> options;  // the tool's own
    std::map<std::string, std::set<std::string>> command_options;
    std::set<std::string> exit_statuses;
};

std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// A roff line's words, without its macro, font changes, escapes and quotes.
std::vector<std::string> roff_words(std::string line) {
    if (!line.empty() && line[0] == '.') line = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' '));
    line = replace_all(line, "\\-", "-");
    for (const char *font : {"\\fB", "\\fI", "\\fR", "\\fP"}) line = replace_all(line, font, " ");
    line = replace_all(line, "\"", " ");
    line = replace_all(line, ",", " ");
    return words(line);
}

listing manual_listing(const std::string &path) {
    listing l;
    std::ifstream in(path);
    std::string section, command, line;
    bool tag = false;  // the line after .TP
    while (std::getline(in, line)) {
        if (line.rfind(".SH ", 0) == 0) {
            section = line.substr(4);
            command.clear();
        } else if (line.rfind(".SS ", 0) == 0 && section == "COMMANDS") {
            command = roff_words(line).at(0);
            l.commands.insert(command);
            l.command_options[command];
        } else if (line == ".TP") {
            tag = true;
            continue;
        } else if (tag) {
            for (const std::string &w : roff_words(line)) {
                if (section == "EXIT STATUS") l.exit_statuses.insert(w);
                if (w[0] != '-') continue;
                if (section == "OPTIONS") l.options.insert(w);
                if (section == "COMMANDS" && !command.empty()) l.command_options[command].insert(w);
            }
        }
        tag = false;
    }
    return l;
}

// The names in a help text's section ("Options", "Commands", "Exit status"):
// the first word of each of its entries, options split at commas.
std::set<std::string> help_section(const std::string &help, const std::string &name) {
    std::set<std::string> out;
    std::istringstream in(help);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] != ' ') {
            inside = line == name + ":";
            continue;
        }
        // An entry is indented by two spaces; what continues it, by more.
        const std::vector<std::string> w = words(line);
        if (!inside || w.empty() || line.rfind("  ", 0) != 0 || line[2] == ' ') continue;
        std::istringstream names(w[0]);
        for (std::string n; std::getline(names, n, ',');) out.insert(n);
    }
    return out;
}

listing help_listing(const temp_dir &dir) {
    listing l;
    const run_result help = run_tool(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    l.commands = help_section(help.out, "Commands");
    l.options = help_section(help.out, "Options");
    for (const std::string &s : help_section(help.out, "Exit status")) {
        if (std::isdigit(static_cast<unsigned char>(s[0]))) l.exit_statuses.insert(s);
    }
    for (const std::string &c : l.commands) {
        const run_result sub = run_tool(dir, {c, "--help"});
        EXPECT_EQ(sub.status, 0) << c;
        std::set<std::string> options = help_section(sub.out, "Options");
        options.erase("-h");
        options.erase("--help");
        l.command_options[c] = options;
    }
    return l;
}

TEST_F(ToolTest, ManualPageListsWhatHelpLists) {
    const listing man = manual_listing(MAVREK_TOOL_MAN_PAGE);
    const listing help = help_listing(dir_);
    EXPECT_EQ(man.commands, help.commands);
    EXPECT_EQ(man.options, help.options);
    EXPECT_EQ(man.command_options, help.command_options);
    EXPECT_EQ(man.exit_statuses, help.exit_statuses);
    // The parses found what is there.
    EXPECT_EQ(help.commands.size(), 11u);
    EXPECT_EQ(help.exit_statuses, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_TRUE(help.options.count("--version"));
    EXPECT_TRUE(help.command_options.at("create").count("--size"));
}

TEST_F(ToolTest, ManualPageRendersWithoutWarnings) {
    const run_result r = run_program(
        dir_, "/bin/sh",
        {"-c", "command -v groff >/dev/null || exit 77; exec groff -man -Tutf8 -ww -z \"$1\"", "sh", MAVREK_TOOL_MAN_PAGE});
    if (r.status == 77) GTEST_SKIP() << "groff is not installed";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// ---- an address that is taken in the tool's own process ------------------

// Without address randomisation a position-independent program is loaded
// at this address.
constexpr uint64_t PROGRAM_ADDRESS = 0x555555554000;

TEST_F(ToolTest, RefusesABaseTakenInItsOwnProcess) {
    const std::string p = db_path("taken");
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(p.c_str(), &created, reinterpret_cast<void *>(PROGRAM_ADDRESS),
                                      MAVREK_MAP_SHARED, 1 << 20);
    ASSERT_NE(h, nullptr);
    const bool placed = u(h->header->base) == PROGRAM_ADDRESS;
    EXPECT_EQ(mavrek_uninit(h), 0);
    if (!placed) GTEST_SKIP() << "the address is taken in the test process itself";
    const run_result probe = tool({"--help"}, true);
    if (probe.status == 126) GTEST_SKIP() << "address randomisation cannot be turned off here";

    for (const std::string &cmd : inspecting) {
        const run_result r = tool({cmd, "--json", p}, true);
        ASSERT_TRUE(r.parsed) << cmd << ": " << r.out << r.err;
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_TRUE(contains(r.doc["error"].get<std::string>(), "is taken in this process")) << r.doc["error"];
    }
    // With randomisation on, the same file opens.
    EXPECT_EQ(tool({"check", p}).status, 0);
    // And create refuses such an address rather than recording another base.
    const run_result c = tool({"create", "--address", hex(PROGRAM_ADDRESS), db_path("taken2")}, true);
    EXPECT_EQ(c.status, 1);
    EXPECT_TRUE(contains(c.err, "is taken in this process")) << c.err;
    EXPECT_FALSE(std::filesystem::exists(db_path("taken2")));
}

// ---- damaged files ---------------------------------------------------------

struct damage_case {
    const char *name;
    // Damages the copy at `path` of the sample `s`.
    std::function<void(const std::string &path, const sample &s)> apply;
    bool refused;           // the header is refused: no heap check runs
    const char *expect;     // in the error (refused) or in some violation's text
    // Some violation's address lies in this range [first, second) (heap damage only).
    std::function<std::pair<uint64_t, uint64_t>(const sample &)> at = nullptr;
};

constexpr uint64_t HEAD = 8;

uint64_t state_field(const sample &s, std::size_t offset) { return s.msp - s.base + offset; }
std::pair<uint64_t, uint64_t> exactly(uint64_t a) { return {a, a + 1}; }

const damage_case damage_cases[] = {
    {"SizeBitFlipped",
     [](const std::string &p, const sample &s) {
         const uint64_t o = s.a_block - 16 - s.base + HEAD;
         patch<uint64_t>(p, o, peek<uint64_t>(p, o) ^ 0x20);
     },
     // The checker cannot tell which chunk lies: it finds the next chunk,
     // somewhere inside the damaged one.
     false, "bad chunk size", [](const sample &s) { return std::pair{s.a_block - 16, s.a_block + 96}; }},
    {"SmallBinLinkBroken",
     [](const std::string &p, const sample &s) { patch<uint64_t>(p, s.small_free - s.base + 16, 0x10); }, false,
     "bin link", [](const sample &) { return exactly(0x10); }},
    {"SmallBinBackLinkIntoTheHeap",
     [](const std::string &p, const sample &s) { patch<uint64_t>(p, s.small_free - s.base + 24, s.a_block - 16); },
     false, "back link", [](const sample &s) { return exactly(s.small_free); }},
    {"TreeChildOutsideTheRegion",
     [](const std::string &p, const sample &s) {
         patch<uint64_t>(p, s.large_free - s.base + offsetof(malloc_tree_chunk, child), 0x7fff00000000);
     },
     false, "bin link", [](const sample &) { return exactly(0x7fff00000000); }},
    {"TreeIndexWrong",
     [](const std::string &p, const sample &s) {
         patch<uint32_t>(p, s.large_free - s.base + offsetof(malloc_tree_chunk, index), 3);
     },
     false, "index", [](const sample &s) { return exactly(s.large_free); }},
    {"ReleasedBytesTooLarge",
     [](const std::string &p, const sample &s) {
         patch<uint64_t>(p, s.large_free - s.base + offsetof(malloc_tree_chunk, released_bytes), uint64_t{1} << 40);
     },
     false, "released_bytes", [](const sample &s) { return exactly(s.large_free); }},
    {"TopSizeGarbage",
     [](const std::string &p, const sample &s) {
         patch<uint64_t>(p, state_field(s, offsetof(malloc_state, topsize)), 0x123456789abc);
     },
     false, "top", nullptr},
    {"SegmentLinkOutsideTheRegion",
     [](const std::string &p, const sample &s) {
         patch<uint64_t>(p, state_field(s, offsetof(malloc_state, seg) + offsetof(malloc_segment, next)),
                         0xdead0000);
     },
     false, "segment link", nullptr},
    {"SmallmapNamesAnEmptyBin",
     [](const std::string &p, const sample &s) {
         const uint64_t o = state_field(s, offsetof(malloc_state, smallmap));
         patch<uint32_t>(p, o, peek<uint32_t>(p, o) | (1u << 9));
     },
     false, "small bin", nullptr},
    {"MspaceInsideTheHeapButNotAState",
     [](const std::string &p, const sample &s) { patch<uint64_t>(p, 88, s.a_block); }, true, "heap state"},
    {"Truncated", [](const std::string &p, const sample &) { ASSERT_EQ(truncate(p.c_str(), 512 * 1024), 0); }, true,
     "file shorter than its header says"},
    {"ShorterThanAHeader", [](const std::string &p, const sample &) { ASSERT_EQ(truncate(p.c_str(), 10), 0); }, true,
     "shorter than a header"},
    {"Empty", [](const std::string &p, const sample &) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }, true,
     "shorter than a header"},
    {"GarbageBase", [](const std::string &p, const sample &) { patch<uint64_t>(p, 8, 0x123456789); }, true,
     "not page-aligned"},
    {"BaseInKernelSpace",
     [](const std::string &p, const sample &) { patch<uint64_t>(p, 8, 0xffff888000000000); }, true,
     "outside the user address space"},
    {"BaseMovedWithoutItsPointers",
     [](const std::string &p, const sample &s) { patch<uint64_t>(p, 8, s.base + 0x10000000); }, true,
     "data_start"},
    {"CreationNeverFinished", [](const std::string &p, const sample &) { patch<uint32_t>(p, 72, 0); }, true,
     "never finished"},
    // A creation cut short before it wrote anything: its file has its length
    // and nothing else.
    {"CreationCutShortBeforeItsFirstStore",
     [](const std::string &p, const sample &) {
         for (uint64_t o = 0; o < 4096; o += 8) patch<uint64_t>(p, o, 0);
     },
     true, "not a database file: no header"},
    // Any other bytes where the header belongs: no creation wrote them.
    {"NotADatabase",
     [](const std::string &p, const sample &) {
         for (uint64_t o = 0; o < 96; o += 8) patch<uint64_t>(p, o, 0x2065736162617461);  // "atabase "
     },
     true, "not a database file"},
    {"InitializedNeitherZeroNorOne", [](const std::string &p, const sample &) { patch<uint32_t>(p, 72, 7); }, true,
     "not a database file"},
    {"MspaceOutsideTheRegion", [](const std::string &p, const sample &) { patch<uint64_t>(p, 88, 0x10); }, true,
     "mspace"},
    {"EndBelowDataStart", [](const std::string &p, const sample &s) { patch<uint64_t>(p, 24, s.base + 100); },
     true, "end"},
};

void PrintTo(const damage_case &c, std::ostream *os) { *os << c.name; }

class ToolDamage : public ToolTest, public ::testing::WithParamInterface<damage_case> {};

TEST_P(ToolDamage, EveryCommandReportsItWithoutCrashing) {
    const damage_case &c = GetParam();
    const sample s = build();
    const std::string p = copy_of(s, "damaged");
    c.apply(p, s);
    const std::string bytes = slurp(p);

    // check: every violation, with addresses and offsets.
    const run_result r = tool({"check", "--json", p});
    ASSERT_EQ(r.signal, 0) << "ended by signal " << r.signal << "\n" << r.err;
    ASSERT_TRUE(r.parsed) << r.out << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.doc["ok"].get<bool>());
    if (c.refused) {
        EXPECT_TRUE(contains(r.doc["error"].get<std::string>(), c.expect)) << r.doc["error"];
        EXPECT_FALSE(r.doc.contains("violations"));
    } else {
        const json &v = r.doc["violations"];
        ASSERT_FALSE(v.empty()) << r.doc.dump(1);
        EXPECT_EQ(r.doc["check"]["violation_count"].get<size_t>(), v.size());
        bool text_seen = false, address_seen = c.at == nullptr;
        uint64_t at_fault = 0;
        for (const json &x : v) {
            const uint64_t a = from_hex(x["address"]);
            if (a >= s.base && a < s.base + bytes.size()) {
                EXPECT_EQ(x["offset"].get<uint64_t>(), a - s.base);
            } else {
                EXPECT_TRUE(x["offset"].is_null());
            }
            text_seen = text_seen || contains(x["what"].get<std::string>(), c.expect);
            if (c.at != nullptr && a >= c.at(s).first && a < c.at(s).second) {
                address_seen = true;
                at_fault = a;
            }
        }
        EXPECT_TRUE(text_seen) << c.expect << " in " << v.dump(1);
        EXPECT_TRUE(address_seen) << hex(c.at ? c.at(s).first : 0) << " in " << v.dump(1);
        if (address_seen && c.at != nullptr) {
            const run_result text = tool({"check", p});
            EXPECT_TRUE(contains(text.out, hex(at_fault))) << text.out;
        }
    }
    const run_result text = tool({"check", p});
    EXPECT_EQ(text.status, 1);
    if (!c.refused) {
        EXPECT_TRUE(contains(text.out, "heap damaged")) << text.out;
    } else {
        EXPECT_TRUE(contains(text.err, c.expect)) << text.err;
    }

    // Every other command refuses the file in text and in JSON, never crashes.
    for (const std::string &cmd : inspecting) {
        if (cmd == "check") continue;
        for (bool as_json : {false, true}) {
            std::vector<std::string> args{cmd, p};
            if (as_json) args.push_back("--json");
            const run_result o = tool(args);
            ASSERT_EQ(o.signal, 0) << cmd << " ended by signal " << o.signal << "\n" << o.err;
            EXPECT_EQ(o.status, 1) << cmd << "\n" << o.out << o.err;
            if (as_json) {
                ASSERT_TRUE(o.parsed) << cmd << ": " << o.out;
                EXPECT_FALSE(o.doc["ok"].get<bool>());
                EXPECT_FALSE(o.doc["error"].get<std::string>().empty());
            } else {
                EXPECT_TRUE(contains(o.err, "mavrek: " + p + ": ")) << cmd << ": " << o.err;
            }
        }
    }
    // The commands that draw refuse it too, and leave no picture behind.
    const std::string picture_path = dir_.file("damaged.svg");
    for (const std::string &cmd : {std::string("map"), std::string("leaks"), std::string("tracker")}) {
        const run_result o = tool({cmd, p, "-o", picture_path});
        ASSERT_EQ(o.signal, 0) << cmd << " ended by signal " << o.signal << "\n" << o.err;
        EXPECT_EQ(o.status, 1) << cmd << "\n" << o.out << o.err;
        EXPECT_TRUE(contains(o.err, "mavrek: " + p + ": ")) << cmd << ": " << o.err;
        EXPECT_FALSE(std::filesystem::exists(picture_path)) << cmd;
    }
    EXPECT_EQ(slurp(p), bytes) << "inspection changed the file";
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolDamage, ::testing::ValuesIn(damage_cases),
                         [](const ::testing::TestParamInfo<damage_case> &i) { return i.param.name; });

// Two kinds of damage at once: both are reported, not only the first.
// Repair: damage that leaves the chunks walkable (a broken bin link, a dv
// and top out of step, a call mark as a crash leaves it) is mended on a copy
// (the file itself stays as it was) or in place; damage that breaks the walk
// is refused, and the copy says it is unrepaired.
TEST_F(ToolTest, RepairMendsWhatTheChunksStillTellAndRefusesTheRest) {
    const sample s = build();
    struct {
        const char *name;
        void (*apply)(const std::string &p, const sample &s);
        bool mendable;
    } cases[] = {
        {"broken small bin link",
         [](const std::string &p, const sample &s) { patch<uint64_t>(p, s.small_free - s.base + 16, 0x10); }, true},
        {"a call cut short",
         [](const std::string &p, const sample &s) {
             patch<uint32_t>(p, offsetof(mavrek_header_s, pad1), 1);
             patch<uint64_t>(p, s.small_free - s.base + 8, 48 | INUSE_BITS);  // taken, not yet unlinked
         },
         true},
        {"chunk size past its segment",
         [](const std::string &p, const sample &s) {
             patch<uint64_t>(p, s.a_block - 16 - s.base + 8, (uint64_t{1} << 40) | INUSE_BITS);
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = copy_of(s, std::string("repair-") + std::to_string(&c - cases));
        c.apply(p, s);
        const std::string damaged = slurp(p);
        const bool cut_short = std::string(c.name) == "a call cut short";
        // A call cut short is repaired by any open that finds the file to
        // itself, the check's (private) open too: the check says so.
        const run_result check = tool({"check", "--json", p});
        EXPECT_EQ(check.status, cut_short ? 0 : 1);
        if (cut_short) {
            EXPECT_TRUE(contains(check.doc.dump(), "the last user died inside a heap call"));
        }
        const run_result r = tool({"repair", "--json", p});
        ASSERT_TRUE(r.parsed) << r.out << r.err;
        EXPECT_EQ(slurp(p), damaged) << "the file itself changed";
        const std::string out = p + ".repaired";
        if (c.mendable) {
            EXPECT_EQ(r.status, 0) << r.doc.dump(1);
            EXPECT_EQ(r.doc["output"].get<std::string>(), out);
            EXPECT_EQ(tool({"check", out}).status, 0);
            // The blocks the heap held are there still, with their contents.
            const run_result walk = tool({"walk", "--json", out});
            ASSERT_TRUE(walk.parsed);
            EXPECT_EQ(walk.doc["matched"].get<size_t>(), s.blocks.size() + (cut_short ? 1 : 0));
            EXPECT_EQ(tool({"repair", p}).status, 1) << "an existing output is never overwritten";
            EXPECT_EQ(tool({"repair", "--in-place", p}).status, 0);
            EXPECT_EQ(tool({"check", p}).status, 0);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(contains(r.doc["error"].get<std::string>(), "cannot be mended")) << r.doc["error"];
        }
    }
}

// A process that has the database open while `repair --in-place` runs:
// the repair would take back what that process holds without a finished
// call (a thread-safe handle's cached blocks), so it is refused and the
// file stays as it was; once the process is gone (killed, its caches
// left marked in the file) the repair runs.
TEST_F(ToolTest, RepairInPlaceRefusesADatabaseOpenInAnotherProcess) {
    const sample s = build();
    struct {
        const char *name;
        bool thread_safe;  // its freed small blocks stay in the thread's cache
    } holders[] = {{"shared handle", false}, {"thread-safe handle with cached blocks", true}};
    for (const auto &c : holders) {
        SCOPED_TRACE(c.name);
        const std::string p = copy_of(s, std::string("in-use-") + (c.thread_safe ? "ts" : "plain"));
        int ready[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        const pid_t holder = fork();
        if (holder == 0) {
            close(ready[0]);
            close(go[1]);
            // Answers 'r' once its blocks are made, then after a byte on
            // `go` 'k' when every block and cached chunk is as it left it.
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(p.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
            if (h == nullptr || (c.thread_safe && mavrek_set_thread_safe(h, 1) != 0)) _exit(2);
            std::vector<unsigned char *> kept, cached;
            for (int i = 0; i < 40; ++i) {
                auto *b = static_cast<unsigned char *>(file_malloc(h, 64));
                if (b == nullptr) _exit(3);
                std::memset(b, 0x40 + i, 64);
                (i % 2 == 0 ? kept : cached).push_back(b);
            }
            for (unsigned char *b : cached) file_free(h, b);
            // A cached block is allocated in the file until its thread hands
            // it out again or gives it back (a block next to a free chunk or
            // the top goes back to the heap at once).
            std::vector<unsigned char *> in_cache;
            for (unsigned char *b : cached)
                if (cinuse(mem2chunk(b))) in_cache.push_back(b);
            if (c.thread_safe == in_cache.empty()) _exit(7);
            auto sound = [&] {
                for (std::size_t i = 0; i < kept.size(); ++i) {
                    for (int k = 0; k < 64; ++k)
                        if (kept[i][k] != 0x40 + 2 * i) return false;
                }
                for (unsigned char *b : in_cache)
                    if (!cinuse(mem2chunk(b))) return false;
                return mavrek_check(h, MAVREK_CHECK_HEAP, nullptr, nullptr) == 0;
            };
            char answer = sound() ? 'r' : 'x';
            if (write(ready[1], &answer, 1) != 1) _exit(4);
            char cmd = 0;
            if (read(go[0], &cmd, 1) != 1) _exit(5);
            answer = sound() ? 'k' : 'x';
            if (write(ready[1], &answer, 1) != 1) _exit(6);
            // Killed with its caches full; gone with the test should that
            // end first.
            read(go[0], &cmd, 1);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        struct ender {
            pid_t pid;
            int ready, go;
            ~ender() {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                close(ready);
                close(go);
            }
        } end_holder{holder, ready[0], go[1]};
        char answer = 0;
        ASSERT_EQ(read(ready[0], &answer, 1), 1);
        EXPECT_EQ(answer, 'r') << "the holder's blocks were not as made";
        const std::string before = slurp(p);
        const run_result r = tool({"repair", "--json", "--in-place", p});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        ASSERT_TRUE(r.parsed) << r.out;
        EXPECT_TRUE(contains(r.doc.value("error", ""), "another process has the database open")) << r.out;
        EXPECT_TRUE(contains(r.doc.value("error", ""), "held by " + std::to_string(holder))) << r.out;
        EXPECT_TRUE(slurp(p) == before) << "the refused repair changed the file";
        ASSERT_EQ(write(go[1], "c", 1), 1);
        ASSERT_EQ(read(ready[0], &answer, 1), 1);
        EXPECT_EQ(answer, 'k') << "the holder's blocks or cached chunks changed";
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        const run_result after = tool({"repair", "--json", "--in-place", p});
        EXPECT_EQ(after.status, 0) << after.out << after.err;
        EXPECT_EQ(tool({"check", p}).status, 0);
    }
}

TEST_F(ToolTest, CheckReportsEveryViolationNotOnlyTheFirst) {
    const sample s = build();
    const std::string p = copy_of(s, "twice");
    patch<uint32_t>(p, s.large_free - s.base + offsetof(malloc_tree_chunk, index), 3);
    patch<uint64_t>(p, s.msp - s.base + offsetof(malloc_state, magic), 0);
    const run_result r = tool({"check", "--json", p});
    ASSERT_TRUE(r.parsed);
    EXPECT_EQ(r.status, 1);
    std::set<std::string> what;
    for (const json &v : r.doc["violations"]) what.insert(v["what"].get<std::string>());
    EXPECT_TRUE(what.count("bad magic")) << r.doc["violations"].dump(1);
    EXPECT_TRUE(what.count("tree chunk's index names another bin")) << r.doc["violations"].dump(1);
}

// Random byte damage anywhere past the header: the tool may find the heap
// sound (the bytes hit user data) or damaged, but it always ends normally
// and its JSON always parses.
TEST_F(ToolTest, RandomDamageNeverCrashesIt) {
    const sample s = build();
    std::mt19937_64 rng(20240601);
    const uint64_t len = std::filesystem::file_size(s.path);
    for (int round = 0; round < 12; ++round) {
        const std::string p = copy_of(s, "random");
        const std::string original = slurp(p);
        // Damage near the heap's own records, where it matters most: the
        // state, the first chunks and the second segment's start.
        const uint64_t zones[] = {s.msp - s.base, s.a_block - s.base - 64, s.small_free - s.base,
                                  s.large_free - s.base};
        for (int k = 0; k < 4 + round; ++k) {
            const uint64_t zone = zones[rng() % std::size(zones)];
            const uint64_t o = std::min(len - 8, zone + rng() % 1024);
            patch<uint8_t>(p, o, static_cast<uint8_t>(rng()));
        }
        const int damaged_status = slurp(p) == original ? 0 : -1;
        for (const std::string &cmd : inspecting) {
            const run_result r = tool({cmd, "--json", p});
            ASSERT_EQ(r.signal, 0) << "round " << round << " " << cmd << "\n" << r.err;
            ASSERT_TRUE(r.parsed) << "round " << round << " " << cmd << ": " << r.out;
            EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
            if (damaged_status == 0) {
                EXPECT_EQ(r.status, 0);
            }
        }
    }
}

}  // namespace
}  // namespace mavrek::test

#endif  // MAVREK_TOOL
