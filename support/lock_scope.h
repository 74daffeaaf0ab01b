// Holds one critical section for the life of a scope, so that every way out
// of a path gives the lock back.
#pragma once

#include "platform/platform.h"

class LockScope {
public:
    explicit LockScope(plat::CriticalSection* lock) : lock_(lock) { plat::EnterCriticalSection(lock_); }
    ~LockScope() { plat::LeaveCriticalSection(lock_); }
    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;

private:
    plat::CriticalSection* lock_;
};
