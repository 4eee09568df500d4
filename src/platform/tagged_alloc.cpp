/*
 * Hands out zero-filled blocks, each preceded by a header with the caller's tag and type name, and
 * counts those still out. tagged_calloc returns the address just past the header and tagged_free
 * steps back over it, so a block from one must be released by the other and not by plain free. The
 * per-thread call-site tag is kept apart: the allocator stores the tag it is passed and does not
 * read the thread's own.
 */
#include "platform/tagged_alloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/sys.h"

extern "C" {
// Weak, so that a definition of the same name elsewhere in the link does not clash with this one.
MAVREK_API __attribute__((weak)) extern const char mavrek_type_name_file_process_state_s[] =
    "file_process_state_s";
MAVREK_API __attribute__((weak)) extern const char mavrek_type_name_mavrek_handle_s[] = "mavrek_handle_s";
MAVREK_API __attribute__((weak)) extern const char mavrek_type_name_BYTE[] = "BYTE";
MAVREK_API __attribute__((weak)) extern const char mavrek_module_name_mavrek[] = "mavrek";
MAVREK_API __attribute__((weak)) __thread void *mavrek_type_slot_file_process_state_s = nullptr;
MAVREK_API __attribute__((weak)) __thread void *mavrek_type_slot_mavrek_handle_s = nullptr;
MAVREK_API __attribute__((weak)) __thread void *mavrek_type_slot_BYTE = nullptr;
MAVREK_API __attribute__((weak)) __thread void *mavrek_module_slot_mavrek = nullptr;
}

namespace mavrek::platform {
namespace {

// Every allocation carries its label in front of the caller's bytes.
struct alignas(16) tag_header {
    uint64_t tag;
    const char *type_name;
};

// Relaxed: only tests read it, and threads of one process share it.
std::atomic<std::size_t> live{0};
// Read on every tracked allocation: the initial-exec model spares the
// lookup through __tls_get_addr.
__attribute__((tls_model("initial-exec"))) thread_local uint64_t current_tag = 0;

}  // namespace

void *tagged_calloc(uint64_t tag, void **, const char *type_name, void **, const char *,
                    std::size_t count, std::size_t size) {
    if (sys::fault_fires(sys::call::tagged_alloc)) return nullptr;
    // Dividing avoids a product that wraps: with size 8, count may be at most (SIZE_MAX - 16) / 8,
    // which leaves room for the header too. A size of 0 skips the division and yields a block
    // holding only the header, still non-null.
    if (size != 0 && count > (SIZE_MAX - sizeof(tag_header)) / size) return nullptr;
    auto *h = static_cast<tag_header *>(std::calloc(1, sizeof(tag_header) + count * size));
    if (h == nullptr) return nullptr;
    h->tag = tag;
    h->type_name = type_name;
    live.fetch_add(1, std::memory_order_relaxed);
    return h + 1;
}

void tagged_free(void *p) {
    if (p == nullptr) return;
    live.fetch_sub(1, std::memory_order_relaxed);
    std::free(static_cast<tag_header *>(p) - 1);
}

std::size_t tagged_live_count() { return live.load(std::memory_order_relaxed); }

}  // namespace mavrek::platform

extern "C" MAVREK_API uint64_t callsite_tag_get(void) { return mavrek::platform::current_tag; }
extern "C" MAVREK_API void callsite_tag_set(uint64_t tag) { mavrek::platform::current_tag = tag; }
