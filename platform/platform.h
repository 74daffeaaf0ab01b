// The only door from the driver to the operating system.
//
// Each function has the semantics of the platform call of the same name
// (Windows CE 3.0, a subset of Win32 with the same behaviour for everything
// the driver uses). The constants live in platform/constants.h, the serial
// records in platform/serial_records.h, the Card Services boundary in
// platform/cardservices.h. The host backend's test hooks are in
// platform/host.h and are not part of this interface.
//
// Nothing here allocates on behalf of the caller unless it says so.
#pragma once

#ifdef BTCARD_TEST_SEAMS
#include <atomic>
#endif

#include "platform/types.h"

namespace plat {

// ---- Critical sections: re-entrant for their owner. ----
void InitializeCriticalSection(CriticalSection* cs);
void DeleteCriticalSection(CriticalSection* cs);
void EnterCriticalSection(CriticalSection* cs);
void LeaveCriticalSection(CriticalSection* cs);

// ---- Events and waits. ----
// A pulse releases the threads waiting at that moment (one of them for an
// auto-reset event) and leaves the event non-signalled; with no waiter it is
// lost. A satisfied wait on an auto-reset event resets it.
Handle CreateEvent(BOOL manualReset, BOOL initialState, const WChar* name);
BOOL SetEvent(Handle event);
BOOL ResetEvent(Handle event);
BOOL PulseEvent(Handle event);
// Closes an event, a thread handle or a module handle from CreateThread.
BOOL CloseHandle(Handle object);
// WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED. INFINITE waits without limit.
// Waits on an event or a thread handle (signalled when the thread ended).
uint32_t WaitForSingleObject(Handle object, uint32_t milliseconds);
// Waits for one of `count` handles or for input in the calling thread's
// message queue: WAIT_OBJECT_0 + i for handle i, WAIT_OBJECT_0 + count for
// queue input matching wakeMask (input that arrived since the queue was last
// looked at), WAIT_TIMEOUT or WAIT_FAILED.
uint32_t MsgWaitForMultipleObjectsEx(uint32_t count, const Handle* handles, uint32_t milliseconds, uint32_t wakeMask,
                                     uint32_t flags);

// ---- Threads. ----
// Creates a running thread; its id goes to *threadId when that is non-null.
Handle CreateThread(ThreadProc start, void* argument, uint32_t* threadId);
[[noreturn]] void ExitThread(uint32_t exitCode);
// Ends a thread from outside. See the backend for what the host can do.
BOOL TerminateThread(Handle thread, uint32_t exitCode);
BOOL GetExitCodeThread(Handle thread, uint32_t* exitCode);
// A pseudo-handle meaning "the calling thread"; it need not be closed.
Handle GetCurrentThread();
uint32_t GetCurrentThreadId();
int GetThreadPriority(Handle thread);
BOOL SetThreadPriority(Handle thread, int priority);

// ---- Thread message queue. ----
// A thread has no queue until it first peeks (or waits for input); posting
// to a thread without a queue fails. wMsgFilterMin and Max 0 mean any
// message. removeFlags: PM_NOREMOVE or PM_REMOVE.
BOOL PeekMessage(Msg* msg, Handle hwnd, uint32_t msgFilterMin, uint32_t msgFilterMax, uint32_t removeFlags);
BOOL PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam);
BOOL TranslateMessage(const Msg* msg);
intptr_t DispatchMessage(const Msg* msg);

// ---- Time. ----
void Sleep(uint32_t milliseconds);
// Milliseconds since start, unsigned 32-bit, wrapping after 49.7 days.
uint32_t GetTickCount();

// ---- Last error, per thread. ----
uint32_t GetLastError();
void SetLastError(uint32_t error);

// ---- Registry. Results are ERROR_SUCCESS or an error code. ----
long RegOpenKeyEx(HKey key, const WChar* subKey, uint32_t options, uint32_t samDesired, HKey* result);
// Fails with ERROR_FILE_NOT_FOUND when the value is missing and with
// ERROR_MORE_DATA (storing the needed length in *dataLength) when the value
// is longer than the buffer; then the buffer's contents are undefined. On
// success *dataLength holds the value's length. data may be null to ask the
// length only.
long RegQueryValueEx(HKey key, const WChar* valueName, uint32_t* reserved, uint32_t* type, uint8_t* data,
                     uint32_t* dataLength);
long RegCloseKey(HKey key);
// Used by the device manager and by tools; the driver only reads.
long RegCreateKeyEx(HKey key, const WChar* subKey, HKey* result);
long RegSetValueEx(HKey key, const WChar* valueName, uint32_t type, const uint8_t* data, uint32_t dataLength);
long RegDeleteKey(HKey key, const WChar* subKey);

// ---- Libraries. ----
// Loads a module by name (case-insensitive) and runs its attach entry for a
// first load; null when it is missing or its attach refused.
Handle LoadLibrary(const WChar* fileName);
// Binds a function by its name, given as wide text: the platform's loader
// takes no narrow name.
void* GetProcAddress(Handle module, const WChar* procName);
BOOL FreeLibrary(Handle module);

// ---- Structured exceptions. ----
// Raises an exception with `code`: the innermost GuardedCall of the thread
// ends with it. (Both backends carry it as plat::StructuredException.)
[[noreturn]] void RaiseException(uint32_t code, uint32_t flags, uint32_t argumentCount, const uintptr_t* arguments);
// Runs procedure(argument) under an exception guard, as the platform's
// __try/__except(EXCEPTION_EXECUTE_HANDLER) does. TRUE when it returned.
// FALSE when an exception ended it: its code goes to *exceptionCode (when
// that is non-null), CPP_EXCEPTION_CODE for an exception that RaiseException
// did not raise. The driver's frames between the raise and the guard are
// left as the platform leaves them, without running their destructors: the
// driver holds no lock scope or other cleanup across a call that may raise.
using GuardedProc = void (*)(void* argument);
BOOL GuardedCall(GuardedProc procedure, void* argument, uint32_t* exceptionCode);

// ---- Interlocked operations on a 32-bit word. ----
// Each is one indivisible step and a full barrier: ordered with every other
// interlocked operation and with the memory accesses around it. The word
// is 4-aligned. Increment and Decrement return the new value, the others the
// value before. The driver reaches them through support/interlocked_word.h.
int32_t InterlockedIncrement(int32_t volatile* addend);
int32_t InterlockedDecrement(int32_t volatile* addend);
int32_t InterlockedExchange(int32_t volatile* target, int32_t value);
int32_t InterlockedCompareExchange(int32_t volatile* destination, int32_t exchange, int32_t comparand);
int32_t InterlockedExchangeAdd(int32_t volatile* addend, int32_t value);

// ---- Local memory. ----
// LPTR gives zero-filled memory. Null on failure.
void* LocalAlloc(uint32_t flags, size_t bytes);
// Null on success, as on the platform.
void* LocalFree(void* memory);

// ---- Debugger output (wide text, sent exactly as given). ----
void OutputDebugString(const WChar* text);

// ---- Guarded access to a caller's buffer. ----
// Copies n bytes between a caller's buffer and the driver's own memory, once,
// allocating nothing. Returns FALSE, without a crash, when the caller's range
// is unmapped (or, for CopyToCaller, not writable). A refused CopyToCaller
// leaves the caller's buffer unchanged; a refused CopyFromCaller may have
// written part of the driver's memory, as the device's guarded copy (a copy
// inside an exception handler) does: the driver copies into memory it drops
// when the copy fails.
BOOL CopyFromCaller(void* destination, const void* callerSource, size_t n);
BOOL CopyToCaller(void* callerDestination, const void* source, size_t n);

// ---- The card's register window. ----
// Single-byte load and store through a mapped window pointer, as the
// platform's READ_REGISTER_UCHAR and WRITE_REGISTER_UCHAR: on the device a
// volatile access; on the host the access reaches the modelled card.
uint8_t ReadRegisterUchar(volatile uint8_t* address);
void WriteRegisterUchar(volatile uint8_t* address, uint8_t value);
// A run of `count` single-byte accesses at ascending addresses from
// `address`, made in order, as the platform's READ_REGISTER_BUFFER_UCHAR
// and WRITE_REGISTER_BUFFER_UCHAR: on the device plain volatile loads and
// stores; on the host the modelled card may take the run in one step (a
// send buffer in one access instead of sixteen).
void ReadRegisterBufferUchar(volatile uint8_t* address, uint8_t* destination, uint32_t count);
void WriteRegisterBufferUchar(volatile uint8_t* address, const uint8_t* source, uint32_t count);

// ---- Pause points. ----
// Places where two threads of the driver race. A test may hold the thread
// that reaches one (platform/test_seam.h, on either backend) while another
// thread acts, so that a race takes the same course every run. They exist
// only in the libraries the test programs link (built with
// BTCARD_TEST_SEAMS): there an unheld point costs its passer one relaxed
// load of a word; in the driver as it ships a pass is no code at all.
enum class PausePoint : uint32_t {
    EnteringInterruptExclusion,  // a client path, before it enters the exclusion
    InterruptServiceBegun,       // CardInterruptService, admitted, before its first pass
    CommEventWaiterRegistered,   // a wait on mask, registered, before it waits
    OpenAdmitted,                // KVZ_Open, the open claimed, before anything is obtained
    FarSideReleaseChecked,       // ResumeReceiveFlow, room and no RTS hold found, before RTS on
    RateCommandHandedOff,        // SetLineRate, the Ericsson command with the card, before the card follows
    ReadChunkCopied,             // KVZ_Read, a chunk copied to the caller, before it is taken out of the queue
    RateSettleSlept,             // SetLineRate, the settle time slept, before it looks again
    RateLatchHeld,               // SetLineRate, the Tervalo latch held its time, before it is let go
    kCount
};

#ifdef BTCARD_TEST_SEAMS
static_assert(static_cast<uint32_t>(PausePoint::kCount) <= 32, "a bit of heldPausePoints per point");
// A bit per point that a test holds (set and cleared in
// platform/common/pause_points.cpp).
extern std::atomic<uint32_t> heldPausePoints;
// Holds the caller while the test holds `point`.
void PassHeldPausePoint(PausePoint point);

inline void PassPausePoint(PausePoint point) {
    // Relaxed is enough: a test arms the point before it starts what makes a
    // thread pass, and that start orders the arming before the load.
    if ((heldPausePoints.load(std::memory_order_relaxed) & (1u << static_cast<uint32_t>(point))) != 0) {
        PassHeldPausePoint(point);
    }
}
#else
// Inlined even where nothing else is (an unoptimised build), so that no
// build of the shipped driver has a symbol of it.
[[gnu::always_inline]] inline void PassPausePoint(PausePoint) {}
#endif

}  // namespace plat
