// Database region: what the other folders may use of it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "mavrek.h"
#include "platform/trace.h"

namespace mavrek::region {

constexpr uintptr_t default_address = 0x40000000;  // asked for when a path comes without addr
constexpr uint64_t header_page = 4096;             // data_start - base, and the smallest region
constexpr uint64_t heap_offset = 96;               // the heap area's offset in the region
constexpr uint32_t db_version = 4;
constexpr uint32_t map_anonymous = 0x20;

// The system page size, recorded by every open.
extern int32_t page_size;

// x raised to a multiple of the system page size (unchanged when it is one).
inline uint64_t page_round(uint64_t x) {
    const auto p = static_cast<uint64_t>(static_cast<int64_t>(page_size));
    return (x + p - 1) & ~(p - 1);
}

// Emits message `index` of the main unit.
template <class... A>
void msg(int index, int level, A... args) {
    platform::trace(platform::unit::main, index, level, args...);
}

// The text of the current errno (text, not an address, for the trace).
inline const char *error_text() { return std::strerror(errno); }

inline char *base_of(const mavrek_handle_s *h) { return static_cast<char *>(h->header->base); }

// Giving file space back (a hole punched under part of the region) and
// taking it again before that memory is written.
enum class reserve_result {
    reserved,  // the file has blocks under the whole range again, or its
               // file system keeps no reservations
    skipped,   // writes do not reach a file now (anonymous, private or
               // snapshot mapping): ask again at the next reuse
    failed,    // the file system has no room (errno tells why)
};
// Reserves the file's blocks under [start, start + len) of the region.
reserve_result reserve_file_space(const mavrek_handle_s *h, const void *start, uint64_t len);

}  // namespace mavrek::region
