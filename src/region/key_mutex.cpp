// The key mutex in the header: robust and process-shared, so every process
// that maps the database sees one lock.  Its setting up, the question of
// who holds it, and the lock and unlock themselves; the takeover of a dead
// holder's database by the next locker is the floor above's (db/).
//
// The mutex's first word is the futex word: the holder's thread id in its
// low 30 bits (FUTEX_TID_MASK), FUTEX_OWNER_DIED when the kernel found the
// holder dead, FUTEX_WAITERS when someone waits.  Its kind word is 0 until
// the mutex is first initialised.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/proc.h"
#include "platform/sys.h"
#include "region/region.h"

namespace mavrek::region {
namespace {

constexpr uint32_t tid_mask = 0x3FFFFFFF, owner_died = 0x40000000;

// The words of glibc's mutex that an initialisation writes besides the
// lock word: from the count to the kind, and from the spin count to the end.
constexpr std::size_t kind_at = offsetof(pthread_mutex_t, __data.__kind);
static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0 && kind_at == 16 && sizeof(pthread_mutex_t) == 40);

std::atomic_ref<int> lock_word_of(pthread_mutex_t *m) { return std::atomic_ref<int>(m->__data.__lock); }
uint32_t lock_word(const mavrek_handle_s *h) {
    return static_cast<uint32_t>(lock_word_of(&h->header->key_mutex).load(std::memory_order_acquire));
}
bool initialised(pthread_mutex_t *m) {
    return std::atomic_ref<int>(m->__data.__kind).load(std::memory_order_acquire) != 0;
}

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

// Sets the mutex up anew over a lock word that holds `expected`.  The word
// is claimed first (this thread's id in it, as a holder's), so that a
// locker that comes in meanwhile waits, as for any holder; the other words
// are written from a mutex initialised in this process's memory, the kind
// last; then the word is released and its waiters woken, to find the new
// mutex.  False, with the word found in `expected`, when it held anything
// else.
bool set_up_anew(pthread_mutex_t *m, uint32_t &expected) {
    pthread_mutex_t fresh;
    init_mutex(&fresh);
    int found = static_cast<int>(expected);
    const int mine = static_cast<int>(static_cast<uint32_t>(::gettid()) & tid_mask);
    if (!lock_word_of(m).compare_exchange_strong(found, mine, std::memory_order_acquire)) {
        expected = static_cast<uint32_t>(found);
        return false;
    }
    auto *to = reinterpret_cast<char *>(m);
    const auto *from = reinterpret_cast<const char *>(&fresh);
    std::memcpy(to + sizeof(int), from + sizeof(int), kind_at - sizeof(int));
    std::memcpy(to + kind_at + sizeof(int), from + kind_at + sizeof(int), sizeof fresh - kind_at - sizeof(int));
    std::atomic_ref<int>(m->__data.__kind).store(fresh.__data.__kind, std::memory_order_release);
    lock_word_of(m).exchange(0, std::memory_order_release);
    // Waiters of a shared mutex, and any that waited on it as on a mutex
    // of this process (it was never initialised).
    platform::sys::futex_wake(&m->__data.__lock, INT_MAX, false);
    platform::sys::futex_wake(&m->__data.__lock, INT_MAX, true);
    return true;
}

}  // namespace

// An id with no FUTEX_OWNER_DIED mark, at an open that has the file's lock
// to itself, belongs to a thread that either cannot unlock (a copy of the
// file taken while the lock was held, a machine that crashed, a lock taken
// without the robust list) or uses the database without the file's lock.
// The process table tells which: a thread that is gone, or whose process
// does not map this file, cannot unlock.  This process's own mapping must
// show there before the table's word about another is taken.
key_owner key_mutex_owner(const mavrek_handle_s *h, int32_t &tid) {
    const uint32_t word = lock_word(h);
    tid = static_cast<int32_t>(word & tid_mask);
    if (tid == 0 || (word & owner_died) != 0) return key_owner::none;
    if (platform::sys::kill(tid, 0) != 0 && errno == ESRCH) return key_owner::gone;
    // A thread of this process took no lock through this open, the only
    // one of this database in the process (a copy of a file it holds the
    // lock of, say); it would seem to map the file through this open.
    if (platform::sys::tgkill(::getpid(), tid, 0) == 0) return key_owner::gone;
    const open_state *s = state_of(h);
    const platform::proc::file_id file{s->file_dev, s->file_ino};
    using platform::proc::answer;
    if (platform::proc::maps_file(static_cast<int>(::gettid()), file) != answer::yes) return key_owner::unknown;
    switch (platform::proc::maps_file(tid, file)) {
    case answer::no: return key_owner::gone;
    case answer::yes: return key_owner::alive;
    case answer::unknown: break;
    }
    return key_owner::unknown;
}

bool key_mutex_mine(const mavrek_handle_s *h) { return (lock_word(h) & tid_mask) == static_cast<uint32_t>(::gettid()); }

bool key_mutex_set_up(const mavrek_handle_s *h) { return h->header->key_mutex.__data.__kind != 0; }

bool reset_key_mutex(mavrek_handle_s *h, int32_t holder) {
    // The word may gain FUTEX_WAITERS meanwhile (a locker without the
    // file's lock); the reset goes on while it names the same holder.
    uint32_t word = lock_word(h);
    for (int tries = 0; tries < 8 && (word & tid_mask) == static_cast<uint32_t>(holder) && (word & owner_died) == 0;
         ++tries) {
        if (set_up_anew(&h->header->key_mutex, word)) return true;
    }
    return false;
}

void set_up_new_key_mutex(mavrek_header_s *hdr) { init_mutex(&hdr->key_mutex); }

int lock_key_mutex(mavrek_handle_s *h, bool &holder_died) {
    pthread_mutex_t *m = &h->header->key_mutex;
    holder_died = false;
    // Locking 40 zero bytes would take a lock of this process alone, which
    // no other process sees and no death releases.
    if (!initialised(m)) {
        log(msg::main::key_mutex_never_initialised, "mavrek_lock_key_mutex");
        errno = EINVAL;
        return EINVAL;
    }
    const int rc = pthread_mutex_lock(m);
    if (rc == EOWNERDEAD) {
        holder_died = true;
        return 0;
    }
    check(msg::main::mutex_lock_failed, rc);
    return 0;
}

void key_mutex_consistent(mavrek_handle_s *h) {
    check(msg::main::mutex_consistent_failed, pthread_mutex_consistent(&h->header->key_mutex));
}

}  // namespace mavrek::region

using namespace mavrek::region;

extern "C" {

MAVREK_API int mavrek_init_key_mutex(mavrek_handle_s *handle) {
    if (handle == nullptr || handle->header == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("mavrek_init_key_mutex", handle == nullptr ? "handle" : "the handle's header");
        return EINVAL;
    }
    uint32_t word = 0;
    if (set_up_anew(&handle->header->key_mutex, word)) return 0;
    // A dead holder's lock is taken over by its next locker, which repairs
    // what the holder left: initialising it would skip that.
    if ((word & tid_mask) == 0 && (word & owner_died) != 0) {
        mavrek::log(mavrek::msg::main::key_mutex_init_dead_holder);
    } else {
        mavrek::log(mavrek::msg::main::key_mutex_init_busy, word);
    }
    errno = EBUSY;
    return EBUSY;
}

MAVREK_API int mavrek_unlock_key_mutex(mavrek_handle_s *handle) {
    if (handle == nullptr || handle->header == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("mavrek_unlock_key_mutex", handle == nullptr ? "handle" : "the handle's header");
        return EINVAL;
    }
    pthread_mutex_t *m = &handle->header->key_mutex;
    if (!initialised(m)) {
        mavrek::log(mavrek::msg::main::key_mutex_never_initialised, "mavrek_unlock_key_mutex");
        errno = EINVAL;
        return EINVAL;
    }
    check(mavrek::msg::main::mutex_unlock_failed, pthread_mutex_unlock(m));
    return 0;
}

}  // extern "C"
