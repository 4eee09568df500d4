// Fuzz target: a database file of arbitrary bytes is opened privately (so
// that nothing reaches the file), the exported checker runs over it, and
// then, sound or not, a fixed sequence of calls: undo-log recovery, a
// tracker attached through the header's base handle, allocations, resizes
// and frees, statistics, a walk, a leak scan and a tracker report.
//
// The invariant, whatever the bytes say:
// - no signal but the heap's corruption end (a damaged heap found on a
//   path that changes it ends there, after its message): the target turns
//   that end into a return, through the test build's abort hook;
// - no hang (libFuzzer's -timeout, the replay's per-input alarm);
// - no byte outside the region changed: PROT_NONE pages lie right before
//   and after the region (a touch is a SIGSEGV), and a canary page of
//   program memory at a fixed address (which the corpus and the mutator
//   plant into the file's words) must keep its bytes.
#include <fcntl.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_target.h"
#include "mavrek.h"
#include "platform/sys.h"

namespace {

void quiet(void *, int, int, int, const char *) {}

const std::string &scratch_file() {
    static const std::string path = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mavrek-fuzz-XXXXXX").string();
        const int fd = mkstemp(tmpl.data());
        if (fd < 0) std::abort();
        ::close(fd);
        return tmpl;
    }();
    return path;
}

constexpr uint64_t page = 4096;
constexpr unsigned char canary_byte = 0xC5;

unsigned char *canary() {
    static unsigned char *c = [] {
        void *p = mmap(reinterpret_cast<void *>(mavrek::fuzz::canary_address), page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p != reinterpret_cast<void *>(mavrek::fuzz::canary_address)) std::abort();
        return static_cast<unsigned char *>(p);
    }();
    return c;
}

void fill_canary() { std::memset(canary(), canary_byte, page); }
void check_canary() {
    for (uint64_t i = 0; i < page; ++i) {
        if (canary()[i] != canary_byte) std::abort();  // a call wrote into program memory
    }
}

// A page of nothing at `at`, or null when the range is taken.
void *guard(uint64_t at) {
    if (at == 0 || at % page != 0 || at >= (uint64_t{1} << 47)) return nullptr;
    void *p = mmap(reinterpret_cast<void *>(at), page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                   -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (p != reinterpret_cast<void *>(at)) {
        munmap(p, page);
        return nullptr;
    }
    return p;
}

sigjmp_buf corruption_end;
bool in_sequence = false;

void on_abort() {
    if (in_sequence) siglongjmp(corruption_end, 1);
}

int walk_cb(void *arg, void *, size_t) {
    ++*static_cast<uint64_t *>(arg);
    return 1;
}
int leak_cb(void *arg, void *, size_t, int) {
    ++*static_cast<uint64_t *>(arg);
    return 1;
}
int count_cb(void *arg, unsigned, const void *, const char *) {
    ++*static_cast<uint64_t *>(arg);
    return 1;
}

// The first undo-log record among the region's 8-aligned words, or null.
micro_vista_log_s *find_undo_log(mavrek_handle_s *h) {
    auto *base = reinterpret_cast<unsigned char *>(h->header);
    const uint64_t len = h->state->heap_len + page;
    for (uint64_t off = 96; off + sizeof(micro_vista_log_s) <= len; off += 8) {
        uint64_t w;
        std::memcpy(&w, base + off, 8);
        if (w == MICRO_VISTA_MAGIC) return reinterpret_cast<micro_vista_log_s *>(base + off);
    }
    return nullptr;
}

// The fixed sequence of calls after a successful open.
void run_sequence(mavrek_handle_s *h) {
    uint64_t n = 0;
    (void)mavrek_check(h, MAVREK_CHECK_ALL, count_cb, &n);
    if (micro_vista_log_s *log = find_undo_log(h)) {
        micro_vista_check_log(log);
        mavrek_set_micro_vista(h, log);
    }
    mavrek_set_callsite_tree(h, reinterpret_cast<memory_tracker_s **>(&h->header->base_handle));
    mavrek_memory_tracker(h, MT_OP_START, 0);
    (void)mavrek_check(h, MAVREK_CHECK_ALL, count_cb, &n);
    void *blocks[12] = {};
    const uint64_t sizes[12] = {0, 20, 100, 240, 241, 600, 1000, 3000, 5000, 70000, 16, 300};
    for (int i = 0; i < 12; ++i) blocks[i] = file_malloc(h, sizes[i]);
    for (int i = 0; i < 12; i += 3) {
        void *r = file_realloc(h, blocks[i], sizes[i] * 2 + 50);
        if (r != nullptr) blocks[i] = r;
    }
    for (int i = 1; i < 12; i += 2) {
        file_free(h, blocks[i]);
        blocks[i] = nullptr;
    }
    for (int i = 0; i < 12; i += 4) {
        void *r = file_realloc(h, blocks[i], 8);
        if (r != nullptr) blocks[i] = r;
    }
    mavrek_mallinfo_s mi{};
    (void)mavrek_stats(h, &mi);
    (void)mspace_walk_with_callback(h->header->mspace, walk_cb, &n);
    (void)file_leak_detect(h, nullptr, leak_cb, &n);
    (void)print_mspace_block(h, 1);
    for (void *b : blocks) file_free(h, b);
    mavrek_consolidate(h);
    micro_vista_begin_transaction(h);
    if (h->micro_vista != nullptr && micro_vista_is_transaction_pending(h->micro_vista) == 0) {
        micro_vista_init(h);
        micro_vista_log_store(h, reinterpret_cast<uint64_t *>(&h->header->base_handle));
        micro_vista_end_transaction(h);
    }
}

// The sequence, returning here also when the heap's corruption end cut it
// short (its own frame, so that nothing else lives across the jump).
[[gnu::noinline]] void run_until_corruption_end(mavrek_handle_s *h) {
    in_sequence = true;
    if (sigsetjmp(corruption_end, 1) == 0) run_sequence(h);
    in_sequence = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    mavrek_trace_set_sink(quiet, nullptr);
    mavrek::platform::sys::set_abort_hook(on_abort);
    fill_canary();
    const std::string &path = scratch_file();
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) std::abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    ::close(fd);

    (void)mavrek_base_ptr_get(path.c_str());
    // Guards around where the header says the region lies.
    uint64_t base = 0, end = 0;
    if (size >= 32) {
        std::memcpy(&base, data + 8, 8);
        std::memcpy(&end, data + 24, 8);
    }
    void *below = base >= page ? guard(base - page) : nullptr;
    void *above = end > base ? guard((end + page - 1) & ~(page - 1)) : nullptr;

    int created = -1;
    // Open only: an open that may create lays a database anew in a file of
    // zeros, as a dead creator leaves it.
    mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_PRIVATE | MAVREK_OPEN_ONLY, 0);
    if (h != nullptr) {
        if (created != 0) std::abort();  // an existing file is never created anew
        run_until_corruption_end(h);
        if (mavrek_uninit(h) != 0) std::abort();
    }
    if (below != nullptr) munmap(below, page);
    if (above != nullptr) munmap(above, page);
    check_canary();
    mavrek::platform::sys::set_abort_hook(nullptr);
    return 0;
}
