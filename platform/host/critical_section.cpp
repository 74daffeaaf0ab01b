// Critical sections: re-entrant for their owner, as on the platform. The lock
// lives inside the caller's CriticalSection record, so initialising one needs
// no allocation and cannot fail.
//
// As on the platform, a thread waiting for a critical section lends its
// priority to the owner (PTHREAD_PRIO_INHERIT): the interrupt service at a
// real-time priority waiting for a lock that an ordinary client thread holds
// does not wait for every busy thread of the machine to run first.
#include <pthread.h>

#include <new>

#include "platform/platform.h"

namespace plat {
namespace {

using Lock = pthread_mutex_t;
static_assert(sizeof(Lock) <= sizeof(CriticalSection::opaque), "the lock fits the record");
static_assert(alignof(Lock) <= alignof(CriticalSection), "the record is aligned for the lock");

Lock* LockOf(CriticalSection* cs) { return std::launder(reinterpret_cast<Lock*>(cs->opaque)); }

}  // namespace

void InitializeCriticalSection(CriticalSection* cs) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(new (cs->opaque) Lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void DeleteCriticalSection(CriticalSection* cs) { pthread_mutex_destroy(LockOf(cs)); }

void EnterCriticalSection(CriticalSection* cs) { pthread_mutex_lock(LockOf(cs)); }

void LeaveCriticalSection(CriticalSection* cs) { pthread_mutex_unlock(LockOf(cs)); }

}  // namespace plat
