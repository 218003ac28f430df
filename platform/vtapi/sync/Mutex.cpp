/*
 * Forwards to pthreads; lock and unlock return its error number, try_lock turns success into 1.
 */
#include "sync/Mutex.h"

Mutex::Mutex() { pthread_mutex_init(&_m, nullptr); }
Mutex::~Mutex() { pthread_mutex_destroy(&_m); }
int Mutex::lock() { return pthread_mutex_lock(&_m); }
int Mutex::unlock() { return pthread_mutex_unlock(&_m); }
int Mutex::try_lock() { return pthread_mutex_trylock(&_m) == 0 ? 1 : 0; }
