// mavrek_address_range_free: whether an address range is free in this
// process, asked with the seam's exact mapping, which never replaces one.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "mavrek_inspect.h"
#include "platform/sys.h"

extern "C" MAVREK_API int mavrek_address_range_free(uint64_t addr, uint64_t len, int *err) {
    namespace sys = mavrek::platform::sys;
    const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    int e = EINVAL;
    if (len != 0 && len <= UINT64_MAX - (page - 1)) {
        const uint64_t whole = (len + page - 1) & ~(page - 1);
        void *p = sys::map_exact(reinterpret_cast<void *>(addr), whole, PROT_NONE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) {
            sys::munmap(p, whole);
            return 1;
        }
        e = errno;
    }
    if (err != nullptr) *err = e;
    return 0;
}
