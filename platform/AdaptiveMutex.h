#pragma once
// A mutex for critical sections of a few copies that many threads enter: a thread that finds
// it held spins a little before it sleeps (glibc's adaptive mutex), so that most waits end
// without the two system calls of a sleep and a wake-up.

#include <pthread.h>

namespace qv {

class AdaptiveMutex {
  public:
    AdaptiveMutex() = default;
    ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex_); }

  private:
    pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace qv
