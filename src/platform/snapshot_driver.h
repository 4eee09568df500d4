// Snapshot driver.
//
// Contract as the library relies on it: three requests on the database
// file's descriptor.
// - SNAPSHOT_ON: 0 when the snapshot has begun; -1 with errno: refused.
// - SNAPSHOT_OFF: 0 when the snapshot has ended; -1 with errno: refused.
// - SNAPSHOT_STATUS: fills a 24-byte record (pending count in bytes 0-7,
//   status in byte 16, non-zero meaning on) and returns 0; -1 with errno:
//   no status.
//
// snapshot_request sends the request to the kernel first.  When no kernel
// driver answers (ENOTTY), a driver of our own answers instead: it keeps,
// per file (device and inode), the status and the pending-snapshot count
// for this process, turns a snapshot on and off, and refuses an on while on
// (EBUSY) and an off while off (EINVAL).
#pragma once

#include <cstdint>

namespace mavrek::platform {

constexpr unsigned long SNAPSHOT_ON = 0x7201;          // no data, number 1, type 'r'
constexpr unsigned long SNAPSHOT_OFF = 0x7202;         // no data, number 2
constexpr unsigned long SNAPSHOT_STATUS = 0x80187203;  // reads 24 bytes, number 3

struct snapshot_status {
    uint64_t pending;
    uint64_t reserved;
    int8_t status;
    uint8_t reserved2[7];
};
static_assert(sizeof(snapshot_status) == 24);
static_assert(__builtin_offsetof(snapshot_status, status) == 16);

int snapshot_request(int fd, unsigned long request, void *arg);

// Test control of our own driver: its next answer (to any request) is a
// refusal with `err`.
void snapshot_driver_refuse_next(int err);

}  // namespace mavrek::platform
