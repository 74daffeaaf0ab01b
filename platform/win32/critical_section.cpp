// Critical sections: the platform's own, kept in the storage the layer's
// record reserves (re-entrant for their owner, as the driver relies on).
#include <new>

#include "platform/win32/win32_api.h"

namespace plat {
namespace {

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(CriticalSection::opaque), "the record holds the platform's");
static_assert(alignof(CRITICAL_SECTION) <= alignof(CriticalSection), "the record is aligned for the platform's");

CRITICAL_SECTION* Native(CriticalSection* cs) { return reinterpret_cast<CRITICAL_SECTION*>(cs->opaque); }

}  // namespace

void InitializeCriticalSection(CriticalSection* cs) { ::InitializeCriticalSection(new (cs->opaque) CRITICAL_SECTION); }

void DeleteCriticalSection(CriticalSection* cs) { ::DeleteCriticalSection(Native(cs)); }

void EnterCriticalSection(CriticalSection* cs) { ::EnterCriticalSection(Native(cs)); }

void LeaveCriticalSection(CriticalSection* cs) { ::LeaveCriticalSection(Native(cs)); }

}  // namespace plat
