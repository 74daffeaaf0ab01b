// Critical sections: re-entrant for their owner, as on the platform. The lock
// lives inside the caller's CriticalSection record, so initialising one needs
// no allocation and cannot fail.
#include <mutex>
#include <new>

#include "platform/platform.h"

namespace plat {
namespace {

using Lock = std::recursive_mutex;
static_assert(sizeof(Lock) <= sizeof(CriticalSection::opaque), "the lock fits the record");
static_assert(alignof(Lock) <= alignof(CriticalSection), "the record is aligned for the lock");

Lock& LockOf(CriticalSection* cs) { return *std::launder(reinterpret_cast<Lock*>(cs->opaque)); }

}  // namespace

void InitializeCriticalSection(CriticalSection* cs) { new (cs->opaque) Lock(); }

void DeleteCriticalSection(CriticalSection* cs) { LockOf(cs).~Lock(); }

void EnterCriticalSection(CriticalSection* cs) { LockOf(cs).lock(); }

void LeaveCriticalSection(CriticalSection* cs) { LockOf(cs).unlock(); }

}  // namespace plat
