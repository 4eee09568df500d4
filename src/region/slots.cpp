// Where a new database may go: a table of slots that every process can map,
// also one built with a sanitizer (ASan, TSan and MSan reserve most of the
// address space as shadow or leave it unmapped on purpose), away from where
// the system puts a program (from 0x555555554000 on, up to 1 TiB higher)
// and its libraries (below the stack, from 0x7effffff0000 on at the
// lowest).  The first slot is the address a path without one asks for.
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

#include "platform/sys.h"
#include "region/region.h"

namespace mavrek::region {
namespace {

struct slot {
    uintptr_t base;
    uint64_t room;  // how far it may grow before it meets the next
};

constexpr uint64_t gib = uint64_t{1} << 30;

// 0x40000000 up to ASan's shadow (0x7fff8000); then two windows that ASan,
// TSan (its middle and high application ranges) and MSan all leave to the
// program, in steps of 64 GiB.
constexpr slot slots[] = {
    {default_address, 0x7fff8000 - default_address},
    {0x550000000000, 64 * gib}, {0x551000000000, 64 * gib}, {0x552000000000, 64 * gib},
    {0x553000000000, 64 * gib}, {0x554000000000, 64 * gib},
    {0x7e8000000000, 64 * gib}, {0x7e9000000000, 64 * gib}, {0x7ea000000000, 64 * gib},
    {0x7eb000000000, 64 * gib},
};

// Nothing of this process is mapped over [addr, addr + len), and the
// process may map there (a sanitizer's runtime refuses its own ranges).
bool range_free(uintptr_t addr, uint64_t len) {
    void *want = reinterpret_cast<void *>(addr);
    void *p = platform::sys::map_exact(want, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    platform::sys::munmap(p, len);
    return true;
}

}  // namespace
}  // namespace mavrek::region

extern "C" MAVREK_API void *mavrek_free_slot(uint64_t size) {
    using namespace mavrek::region;
    const uint64_t len = page_round(size < header_page ? header_page : size);
    for (const slot &s : slots) {
        if (len <= s.room && range_free(s.base, len)) return reinterpret_cast<void *>(s.base);
    }
    errno = ENOMEM;
    return nullptr;
}
