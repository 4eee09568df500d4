// The key mutex in the header: robust and process-shared, so every process
// that maps the database sees one lock.  When a holder dies, the next
// locker takes the database over: it catches up with the region, repairs
// the heap when the dead holder was inside a heap call, rebuilds the
// attached tracker when a hook was cut short, and only then makes the lock
// consistent and returns.  The library never takes the lock itself.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/tracker.h"
#include "heap/heap.h"
#include "platform/sys.h"
#include "region/region.h"

namespace mavrek::region {
namespace {

// A pthread call's result: anything but 0 ends the process with `m`.
void check(platform::fatal_message<msg::main, int32_t> m, int rc) {
    if (rc != 0) fatal(m, static_cast<int32_t>(rc));
}

void init_mutex(pthread_mutex_t *m) {
    pthread_mutexattr_t attr;
    check(msg::main::mutexattr_init_failed, pthread_mutexattr_init(&attr));
    check(msg::main::mutexattr_setrobust_failed, pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST));
    check(msg::main::mutexattr_setpshared_failed, pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED));
    check(msg::main::mutexattr_settype_failed, pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP));
    check(msg::main::mutex_init_failed, pthread_mutex_init(m, &attr));
    pthread_mutexattr_destroy(&attr);
}

// The dead holder's work, taken over by the new holder of the lock.
void take_over(mavrek_handle_s *h) {
    char what[240] = "outside any heap call; nothing to repair";
    // The dead holder may have grown or shrunk the region.
    mavrek_remap(h);
    if (heap::call_phase(h->header) != 0) {  // caches of live processes stay theirs
        char repaired[200];
        if (!repair_after_crash(h, repaired, sizeof repaired, false)) {
            fatal(msg::main::unrepairable_at_lock, static_cast<const char *>(repaired));
        }
        std::snprintf(what, sizeof what, "inside a heap call; %s", repaired);
    }
    if (h->tracker != nullptr) diag::repair_tracker_if_cut_short(h);
    log(msg::main::holder_died, static_cast<const char *>(what));
}

}  // namespace

// The mutex's first word is the futex word: the holder's thread id in its
// low 30 bits.  When a holder dies, the kernel clears the id and sets
// FUTEX_OWNER_DIED, so that the next locker takes the lock over (and the
// database with it).  An id with no such mark in a database nobody has open
// belongs to a process that cannot unlock: a copy of the file taken while
// the lock was held, or a machine that crashed.
bool key_mutex_held(const mavrek_handle_s *h) {
    uint32_t lock_word;
    std::memcpy(&lock_word, &h->header->key_mutex, sizeof lock_word);
    constexpr uint32_t tid_mask = 0x3FFFFFFF, owner_died = 0x40000000;
    return (lock_word & tid_mask) != 0 && (lock_word & owner_died) == 0;
}

bool key_mutex_mine(const mavrek_handle_s *h) {
    uint32_t lock_word;
    std::memcpy(&lock_word, &h->header->key_mutex, sizeof lock_word);
    return (lock_word & 0x3FFFFFFF) == static_cast<uint32_t>(::gettid());
}

bool key_mutex_set_up(const mavrek_handle_s *h) { return h->header->key_mutex.__data.__kind != 0; }

void reset_key_mutex(mavrek_handle_s *h) { init_mutex(&h->header->key_mutex); }

}  // namespace mavrek::region

using namespace mavrek::region;

extern "C" {

MAVREK_API int mavrek_init_key_mutex(mavrek_handle_s *handle) {
    init_mutex(&handle->header->key_mutex);
    return 0;
}

MAVREK_API int mavrek_lock_key_mutex(mavrek_handle_s *handle) {
    pthread_mutex_t *m = &handle->header->key_mutex;
    int rc = pthread_mutex_lock(m);
    if (rc == EOWNERDEAD) {
        take_over(handle);
        check(mavrek::msg::main::mutex_consistent_failed, pthread_mutex_consistent(m));
        return 0;
    }
    check(mavrek::msg::main::mutex_lock_failed, rc);
    return 0;
}

MAVREK_API int mavrek_unlock_key_mutex(mavrek_handle_s *handle) {
    check(mavrek::msg::main::mutex_unlock_failed, pthread_mutex_unlock(&handle->header->key_mutex));
    return 0;
}

}  // extern "C"
