// The conservative leak detector: every 8-byte word of every in-use block
// that points into the region is recorded (pass 1), then every in-use block
// at none of whose 8-byte positions a recorded value points is reported
// (pass 2).  The recorded values live in process memory, spread over 8196
// small trees by a CRC of the value, and are all released before returning.
#include <cstring>
#include <ctime>

#include "diag/leak.h"
#include "heap/heap.h"
#include "heap/threads.h"
#include "platform/ptree.h"
#include "platform/tagged_alloc.h"
#include "region/region.h"

namespace mavrek::diag {
namespace {

namespace lvl = platform;
using platform::ptree_s;

constexpr uint64_t LEAK_BUCKETS_TAG = 0xA87A314857DB0002;
constexpr uint64_t LEAK_NODE_TAG = 0xA87A314857DB0003;

struct leak_scan_s {
    mavrek_handle_s *handle;
    void *ignore;
    ptree_s **buckets;
    file_leak_callback callback;
    void *user_data;
    clock_t start_clock;
    uintptr_t low, high;  // the region test: low < v < high
    std::size_t work_since_clock;  // words scanned since clock() was last read
    uint64_t *filter;  // a bit per hash of every recorded value, or null
};

// Most values looked up were never recorded (every 8-byte position of every
// block is looked up in the report pass).  A bit array of the recorded
// values, indexed by a multiplicative hash, answers most of those without
// the CRC and a tree search; a set bit only sends the lookup on to the tree.
constexpr unsigned filter_bits = 23;  // 8 Mi bits, 1 MiB
constexpr std::size_t filter_words = (std::size_t{1} << filter_bits) / 64;

inline uint64_t filter_index(uint64_t v) { return (v * 0x9E3779B97F4A7C15ull) >> (64 - filter_bits); }

// Reading the process's processor time is a system call that costs more
// than scanning a small block, so clock() is read again only once a block
// begins after 4096 words (32 KiB) of scanning since the last reading: a
// run stops at most that much work after its budget is spent.  The first
// block of each pass always reads it.
constexpr std::size_t clock_interval_words = 4096;

// crc_tables[0] is the usual byte table; crc_tables[k] carries a byte's
// contribution through k more bytes, so that four bytes cost four
// independent lookups (the hash runs several times for every scanned block).
constexpr auto crc_tables = [] {
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[0][i] = c;
    }
    for (int k = 1; k < 4; ++k) {
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    }
    return t;
}();

// Four more bytes b0..b3, in that order, into a running CRC.
inline uint32_t crc_word(uint32_t crc, uint32_t b0, uint32_t b1, uint32_t b2, uint32_t b3) {
    const uint32_t x = crc ^ (b0 << 24 | b1 << 16 | b2 << 8 | b3);
    return crc_tables[3][x >> 24] ^ crc_tables[2][(x >> 16) & 0xFF] ^ crc_tables[1][(x >> 8) & 0xFF] ^
           crc_tables[0][x & 0xFF];
}

bool in_region(const leak_scan_s &s, uint64_t v) { return s.low < v && v < s.high; }

uint64_t word_at(const char *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool skipped(const void *block) {
    uint32_t first;
    std::memcpy(&first, block, sizeof first);
    return first == LEAK_SKIP_MARKER;
}

bool over_budget(leak_scan_s &s, std::size_t block_words) {
    const bool read = s.work_since_clock >= clock_interval_words;
    s.work_since_clock = read ? block_words : s.work_since_clock + block_words;
    return read && std::clock() - s.start_clock > LEAK_TIME_BUDGET;
}

bool lookup(const leak_scan_s &s, uint64_t v) {
    if (s.filter != nullptr) {
        const uint64_t i = filter_index(v);
        if (((s.filter[i >> 6] >> (i & 63)) & 1) == 0) return false;
    }
    ptree_s *tree = s.buckets[leak_hash(v) % LEAK_BUCKETS];
    if (tree == nullptr) return false;
    void *found = nullptr;
    uint32_t scratch;
    return platform::ptree_search(tree, platform::ptree_find_equal, &v, &found, &scratch) == 0 &&
           found != nullptr;
}

// False when the rest of the block must be left unscanned.
bool record(leak_scan_s &s, uint64_t v) {
    ptree_s *&tree = s.buckets[leak_hash(v) % LEAK_BUCKETS];
    if (tree == nullptr) {
        if (platform::ptree_init(platform::leak_value_compare, 0, &tree) != 0) {
            tree = nullptr;
            region::msg(73, lvl::error);
            return false;
        }
        if (tree == nullptr) {
            region::msg(74, lvl::error);
            return false;
        }
    }
    callsite_tag_set(LEAK_NODE_TAG);
    void *node = nullptr;
    if (platform::ptree_alloc_node(tree, &node, sizeof v) != 0 || node == nullptr) {
        region::msg(75, lvl::error);
        return false;
    }
    std::memcpy(node, &v, sizeof v);
    if (platform::ptree_insert(tree, node, 0) != 0) {
        region::msg(76, lvl::error);
    } else if (s.filter != nullptr) {
        const uint64_t i = filter_index(v);
        s.filter[i >> 6] |= uint64_t{1} << (i & 63);
    }
    return true;
}

int leak_mark_block(void *arg, void *block, size_t size) {
    auto &s = *static_cast<leak_scan_s *>(arg);
    if (skipped(block)) return 1;
    if (over_budget(s, size / 8)) return 0;
    const char *p = static_cast<const char *>(block);
    for (size_t off = 0; off + 8 < size; off += 8) {
        const uint64_t v = word_at(p + off) & LEAK_POINTER_MASK;
        if (in_region(s, v) && !lookup(s, v) && !record(s, v)) return 1;
    }
    return 1;
}

int leak_report_block(void *arg, void *block, size_t size) {
    auto &s = *static_cast<leak_scan_s *>(arg);
    if (skipped(block)) return 1;
    if (over_budget(s, size / 8)) return 0;
    if (block == s.ignore) return 1;
    const auto addr = reinterpret_cast<uint64_t>(block);
    for (size_t off = 0; off + 8 < size; off += 8) {
        if (lookup(s, addr + off)) return 1;
    }
    const int points = in_region(s, word_at(static_cast<const char *>(block)) & LEAK_POINTER_MASK) ? 1 : 0;
    return s.callback(s.user_data, block, size, points) == 0 ? 0 : 1;
}

}  // namespace

uint32_t leak_crc(const void *data, size_t n) {
    uint32_t crc = 0xFFFFFFFF;
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ crc_tables[0][((crc >> 24) ^ p[i]) & 0xFF];
    return crc;
}

uint32_t leak_hash(uint64_t v) {
    auto byte = [v](int i) { return static_cast<uint32_t>(v >> (8 * i)) & 0xFF; };
    const uint32_t low = crc_word(0xFFFFFFFF, byte(0), byte(1), byte(2), byte(3));
    return crc_word(low, byte(4), byte(5), byte(6), byte(7));
}

}  // namespace mavrek::diag

using namespace mavrek::diag;

extern "C" MAVREK_API int file_leak_detect(mavrek_handle_s *handle, void *ignore, file_leak_callback callback,
                                           void *user_data) {
    const mavrek::heap::serialised serial(handle);
    if (handle->header == nullptr) return 0;
    mavrek::heap::heap_ref heap{};
    if (!mavrek::heap::try_heap_of(handle, handle->header->mspace, heap)) {
        return mavrek::heap::refuse_read("leak scan", {"heap state outside the heap area", handle->header->mspace});
    }
    auto **buckets = static_cast<mavrek::platform::ptree_s **>(mavrek::platform::tagged_calloc(
        LEAK_BUCKETS_TAG, &mavrek_type_slot_BYTE, mavrek_type_name_BYTE, &mavrek_module_slot_mavrek,
        mavrek_module_name_mavrek, LEAK_BUCKETS, sizeof(void *)));
    if (buckets == nullptr) {
        mavrek::region::msg(72, mavrek::platform::notice);
        return 0;
    }
    const auto base = reinterpret_cast<uintptr_t>(handle->header);
    leak_scan_s s{handle, ignore, buckets, callback, user_data, 0, base,
                  base + handle->state->heap_len + mavrek::region::header_page, clock_interval_words, nullptr};
    // Without the filter every lookup goes to the trees: slower, same result.
    s.filter = static_cast<uint64_t *>(mavrek::platform::tagged_calloc(
        LEAK_BUCKETS_TAG, &mavrek_type_slot_BYTE, mavrek_type_name_BYTE, &mavrek_module_slot_mavrek,
        mavrek_module_name_mavrek, filter_words, sizeof(uint64_t)));
    s.start_clock = std::clock();
    // A damaged heap stops the marking walk: its references are then
    // incomplete, and reporting would name blocks that are referenced.
    // Chunks in threads' caches are free blocks to the caller: neither
    // references nor leaks.
    std::vector<uintptr_t> cached;
    if (mavrek::heap::thread_sync *t = mavrek::heap::sync_of(handle); t != nullptr) {
        cached = mavrek::heap::cached_chunks(t);
    }
    int rc = mavrek::heap::walk_blocks(heap, leak_mark_block, &s, &cached);
    if (rc == 0) {
        s.work_since_clock = clock_interval_words;
        rc = mavrek::heap::walk_blocks(heap, leak_report_block, &s, &cached);
    }
    for (size_t i = 0; i < LEAK_BUCKETS; ++i) {
        if (buckets[i] == nullptr) continue;
        mavrek::platform::ptree_shutdown(&buckets[i], 0);
        mavrek::platform::tagged_free(buckets[i]);
    }
    mavrek::platform::tagged_free(s.filter);
    mavrek::platform::tagged_free(buckets);
    return rc;
}
