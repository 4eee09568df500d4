// The key mutex in the header: robust and process-shared, so every process
// that maps the database sees one lock, and a holder's death hands the lock
// to the next locker.  The library never takes it itself.
#include <pthread.h>

#include <cerrno>
#include <cstdlib>

#include "region/region.h"

namespace {

namespace lvl = mavrek::platform;

[[noreturn]] void fatal(int index, int rc) {
    mavrek::region::msg(index, lvl::fatal, static_cast<int32_t>(rc));
    std::abort();
}

void check(int index, int rc) {
    if (rc != 0) fatal(index, rc);
}

}  // namespace

extern "C" {

MAVREK_API int mavrek_init_key_mutex(mavrek_handle_s *handle) {
    pthread_mutexattr_t attr;
    check(64, pthread_mutexattr_init(&attr));
    check(65, pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST));
    check(66, pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED));
    check(67, pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP));
    check(68, pthread_mutex_init(&handle->header->key_mutex, &attr));
    pthread_mutexattr_destroy(&attr);
    return 0;
}

MAVREK_API int mavrek_lock_key_mutex(mavrek_handle_s *handle) {
    pthread_mutex_t *m = &handle->header->key_mutex;
    int rc = pthread_mutex_lock(m);
    if (rc == EOWNERDEAD) {
        check(69, pthread_mutex_consistent(m));
        return 0;
    }
    check(70, rc);
    return 0;
}

MAVREK_API int mavrek_unlock_key_mutex(mavrek_handle_s *handle) {
    check(71, pthread_mutex_unlock(&handle->header->key_mutex));
    return 0;
}

}  // extern "C"
