// A database shared by several processes, and a workload on it: a table of
// live blocks kept in the database itself, each block holding the pattern
// of its seed.  Every change runs under the key mutex; the table changes
// through undo-log transactions, so a process killed at any point leaves a
// table that recovery restores to its last finished state.  Used by the
// crash tests (one process, killed) and the load test (several at once).
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "diag/tracker.h"
#include "reliability_support.h"

namespace mavrek::test::rel {

struct table_slot {
    uint64_t mem;  // block address
    uint64_t size;
    uint64_t seed;
};

constexpr uint64_t table_capacity = 256;

// The application's root, stored in the database (its address is the
// header's base_handle).
struct app_root {
    micro_vista_log_s log;
    memory_tracker_s *tracker;  // the record every open attaches
    uint64_t count;             // slots in use
    uint64_t next_seed;         // seeds are never reused
    uint64_t ops_done;          // finished steps, all processes together
    uint64_t corruptions;       // damaged blocks a process found before freeing them
    table_slot slots[table_capacity];
};

inline app_root *root_of(mavrek_handle_s *h) { return static_cast<app_root *>(get_base_handle(h)); }

// Creates the database with its root, key mutex and (when `counting`) a
// counting tracker.
inline bool create_shared_db(const std::string &path, uint64_t size = 1 << 20, bool counting = true) {
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, size);
    if (h == nullptr || created != 1) return false;
    mavrek_init_key_mutex(h);
    auto *root = static_cast<app_root *>(file_malloc(h, sizeof(app_root)));
    if (root == nullptr) return false;
    std::memset(root, 0, sizeof *root);
    set_base_handle(h, root);
    mavrek_set_micro_vista(h, &root->log);
    micro_vista_init(h);
    if (counting) {
        mavrek_set_callsite_tree(h, &root->tracker);
        mavrek_memory_tracker(h, MT_OP_START, 0);
    }
    const bool ok = !counting || root->tracker != nullptr;
    mavrek_msync(h);
    return mavrek_uninit(h) == 0 && ok;
}

// One process's open of the shared database, attached to its root (and
// to its tracker, when it has one).
inline mavrek_handle_s *attach_shared_db(const std::string &path) {
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
    if (h == nullptr) return nullptr;
    mavrek_set_micro_vista(h, &root_of(h)->log);
    if (root_of(h)->tracker != nullptr) mavrek_set_callsite_tree(h, &root_of(h)->tracker);
    return h;
}

// What a test may do at the workload's places: `step` runs between every
// two stores of a transaction and around the heap calls; `enter` and
// `leave` bracket each heap call.  `undo_at_lock`: a transaction found
// pending when the key mutex is taken was cut short by a holder that died
// (every transaction runs inside one holding), and is rolled back first, as
// a process sharing the database with others does.
struct workload_hooks {
    void (*step)() = nullptr;
    void (*enter)() = nullptr;
    void (*leave)() = nullptr;
    bool undo_at_lock = false;
};

// The workload.
class workload {
public:
    workload(mavrek_handle_s *h, uint64_t seed, workload_hooks hooks = {}) : h_(h), rng_(seed), hooks_(hooks) {}

    // Sizes from a few bytes to a few MiB: the large ones make the region
    // grow, trim and give pages back.
    uint64_t request_size() {
        const uint64_t r = rng_.below(1000);
        if (r < 500) return rng_.below(240);
        if (r < 900) return 240 + rng_.below(16 << 10);
        if (r < 985) return (16 << 10) + rng_.below(256 << 10);
        return (1 << 20) + rng_.below(5 << 20);
    }

    // One step under the key mutex.  False when a block was found damaged.
    bool one_step() {
        mavrek_lock_key_mutex(h_);
        mavrek_remap(h_);  // another process may have grown or shrunk the region
        app_root *root = root_of(h_);
        if (hooks_.undo_at_lock && micro_vista_is_transaction_pending(&root->log) != 0) {
            micro_vista_check_log(&root->log);
        }
        bool ok = true;
        if (root->count == 0 || (root->count < table_capacity && rng_.below(100) < 55)) {
            allocate(root);
        } else {
            ok = release(root, rng_.below(root->count));
        }
        ++root->ops_done;
        mavrek_unlock_key_mutex(h_);
        return ok;
    }

private:
    void step() {
        if (hooks_.step != nullptr) hooks_.step();
    }
    void *heap_malloc(uint64_t size) {
        if (hooks_.enter != nullptr) hooks_.enter();
        void *mem = file_malloc(h_, size);
        if (hooks_.leave != nullptr) hooks_.leave();
        return mem;
    }
    void heap_free(void *mem) {
        if (hooks_.enter != nullptr) hooks_.enter();
        file_free(h_, mem);
        if (hooks_.leave != nullptr) hooks_.leave();
    }
    void logged_store(uint64_t *word, uint64_t value) {
        micro_vista_log_store(h_, word);
        step();
        *word = value;
        step();
    }

    void allocate(app_root *root) {
        const uint64_t size = request_size();
        callsite_tag_set(0xC0FFEE00 + (size > 65536 ? 1 : 0));
        step();
        void *mem = heap_malloc(size);
        step();
        if (mem == nullptr) return;
        const uint64_t seed = root->next_seed + 1;
        fill(mem, size, seed);
        step();
        // The block joins the table in one transaction; killed before its
        // end, the block is merely leaked.
        micro_vista_begin_transaction(h_);
        table_slot &s = root->slots[root->count];
        logged_store(&s.mem, reinterpret_cast<uint64_t>(mem));
        logged_store(&s.size, size);
        logged_store(&s.seed, seed);
        logged_store(&root->next_seed, seed);
        logged_store(&root->count, root->count + 1);
        micro_vista_end_transaction(h_);
        step();
    }

    bool release(app_root *root, uint64_t i) {
        const table_slot s = root->slots[i];
        bool ok = true;
        if (first_difference(reinterpret_cast<void *>(s.mem), s.size, s.seed) != s.size) {
            ++root->corruptions;
            ok = false;
        }
        // Out of the table first, then freed: killed in between, the block
        // is merely leaked.
        micro_vista_begin_transaction(h_);
        const table_slot last = root->slots[root->count - 1];
        logged_store(&root->slots[i].mem, last.mem);
        logged_store(&root->slots[i].size, last.size);
        logged_store(&root->slots[i].seed, last.seed);
        logged_store(&root->count, root->count - 1);
        micro_vista_end_transaction(h_);
        step();
        heap_free(reinterpret_cast<void *>(s.mem));
        step();
        return ok;
    }

    mavrek_handle_s *h_;
    rng rng_;
    workload_hooks hooks_;
};

// After every process is gone: the undo log rolled back, the heap sound,
// every block of the table intact and distinct, at most `in_flight` blocks
// in use beyond the table, and the tracker's counts matching the blocks.
// "" when all holds, else what did not.  Blocks that nothing records (taken
// by a process killed before it recorded them) are then released, as an
// application's recovery would.
inline std::string verify_shared_db(mavrek_handle_s *h, uint64_t in_flight, uint64_t *blocks_checked = nullptr) {
    app_root *root = root_of(h);
    micro_vista_check_log(&root->log);
    std::ostringstream bad;
    if (std::string p = heap_problem(h); !p.empty()) return "heap: " + p;
    if (std::string p = region_problem(h); !p.empty()) return "region: " + p;
    if (root->count > table_capacity) return "table count out of range";
    std::set<uint64_t> table;
    uint64_t counted = 0;
    for (uint64_t i = 0; i < root->count; ++i) {
        const table_slot &s = root->slots[i];
        if (!mavrek_in_range(h, reinterpret_cast<void *>(s.mem))) {
            bad << "slot " << i << " points outside the region; ";
            continue;
        }
        if (!table.insert(s.mem).second) bad << "slot " << i << " repeats a block; ";
        if (first_difference(reinterpret_cast<void *>(s.mem), s.size, s.seed) != s.size) {
            bad << "block of slot " << i << " (" << s.size << " bytes) is damaged; ";
        }
        const uint64_t chunk = heap::chunksize(heap::mem2chunk(reinterpret_cast<void *>(s.mem)));
        uint32_t trailer;
        std::memcpy(&trailer, reinterpret_cast<char *>(s.mem) + chunk - 12, 4);
        if (trailer != TRAILER_UNTRACKED) ++counted;
    }
    if (blocks_checked != nullptr) *blocks_checked = root->count;
    // In use and not in the table: the heap's own records, the root, the
    // tracker, and what a killed process had taken but not recorded.
    std::set<uint64_t> own{reinterpret_cast<uint64_t>(h->header->mspace), reinterpret_cast<uint64_t>(root)};
    if (root->tracker != nullptr) {
        own.insert(reinterpret_cast<uint64_t>(root->tracker));
        own.insert(reinterpret_cast<uint64_t>(root->tracker->area));
    }
    const auto *m = static_cast<const heap::malloc_state *>(h->header->mspace);
    for (const heap::malloc_segment *s = m->seg.next; s != nullptr; s = s->next) {
        own.insert(reinterpret_cast<uint64_t>(s));
    }
    struct walk {
        const std::set<uint64_t> *own, *table;
        std::vector<void *> strays;
        uint64_t found = 0;
    } w{&own, &table, {}};
    mspace_walk_with_callback(
        h->header->mspace,
        [](void *arg, void *mem, size_t) {
            auto *w = static_cast<walk *>(arg);
            const auto a = reinterpret_cast<uint64_t>(mem);
            if (w->table->count(a) != 0) {
                ++w->found;
            } else if (w->own->count(a) == 0) {
                w->strays.push_back(mem);
            }
            return 1;
        },
        &w);
    if (w.found != table.size()) bad << w.found << " of " << table.size() << " table blocks are in use; ";
    if (w.strays.size() > in_flight) bad << w.strays.size() << " blocks in use that nothing records; ";
    if (root->tracker != nullptr) {
        uint64_t live = 0;
        for (uint32_t i = 0; i < root->tracker->entry_count && i < diag::TRACKER_MAX_ENTRIES; ++i) {
            if (root->tracker->entries[i].callsite != 0) live += root->tracker->entries[i].allocs;
        }
        if (live < counted || live > counted + in_flight) {
            bad << "the tracker counts " << live << " blocks for " << counted << " counted ones; ";
        }
    }
    if (bad.str().empty()) {
        for (void *stray : w.strays) file_free(h, stray);
        if (std::string p = heap_problem(h); !p.empty()) bad << "after releasing leaked blocks: " << p;
    }
    return bad.str();
}

}  // namespace mavrek::test::rel
