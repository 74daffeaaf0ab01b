// Guarded copies between a caller's buffer and the driver's own memory.
//
// The kernel does the access, so a caller buffer that is unmapped (or, when
// written, read-only) gives an error code instead of a fault: no signal
// handler and no jump is involved. The first choice is process_vm_readv and
// process_vm_writev on the own process. Where those are missing or not
// allowed (qemu-user, seccomp profiles of containers), the bytes go through a
// pipe of the calling thread instead: write(2) from an unreadable buffer and
// read(2) into an unwritable one fail with EFAULT just the same.
//
// In the test programs' platform library (BTCARD_TEST_SEAMS),
// BTCARD_CALLER_COPY=pipe in the environment makes the pipe the choice from
// the start, so that the fallback can be exercised on any machine.
//
// A copy from a caller goes straight into the driver's memory, once, with
// nothing allocated: a refused one may have written part of it, which the
// driver never keeps (the write drops its pending buffer, a control code
// reads into a copy of its record). A copy to a caller changes nothing when
// it fails: every page of the caller's destination after the first is proven
// writable (its own byte read and written back) before the record is
// written; the copy stops at the first page it cannot write, so the first
// needs no proof.
#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace plat {
namespace {

enum CopyMethod : int { kProcessVm, kPipe };

int InitialMethod() {
#ifdef BTCARD_TEST_SEAMS
    const char* setting = std::getenv("BTCARD_CALLER_COPY");
    if (setting != nullptr && std::strcmp(setting, "pipe") == 0) return kPipe;
#endif
    return kProcessVm;
}

std::atomic<int>& Method() {
    static std::atomic<int> method{InitialMethod()};
    return method;
}

enum class Copy { Done, Fault, Unsupported };

// The own process's id, asked of the kernel once (getpid is a system call
// of its own per copy otherwise) and again in a child after a fork.
std::atomic<pid_t>& CachedPid() {
    static std::atomic<pid_t> pid{0};
    return pid;
}

pid_t OwnPid() {
    pid_t pid = CachedPid().load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    static const int forgetInChild = pthread_atfork(nullptr, nullptr, [] { CachedPid().store(0); });
    (void)forgetInChild;
    pid = getpid();
    CachedPid().store(pid, std::memory_order_relaxed);
    return pid;
}

Copy CopyByProcessVm(void* destination, const void* source, size_t n, bool toCaller) {
    iovec local{};
    iovec remote{};
    ssize_t moved;
    const pid_t self = OwnPid();
    do {
        if (toCaller) {
            local = iovec{const_cast<void*>(source), n};
            remote = iovec{destination, n};
            moved = process_vm_writev(self, &local, 1, &remote, 1, 0);
        } else {
            local = iovec{destination, n};
            remote = iovec{const_cast<void*>(source), n};
            moved = process_vm_readv(self, &local, 1, &remote, 1, 0);
        }
    } while (moved < 0 && errno == EINTR);
    if (moved == static_cast<ssize_t>(n)) return Copy::Done;
    if (moved >= 0 || errno == EFAULT) return Copy::Fault;  // a short copy stops at a bad page
    return Copy::Unsupported;
}

// The calling thread's pipe for the fallback; closed when the thread ends.
struct CopyPipe {
    int readEnd = -1;
    int writeEnd = -1;
    ~CopyPipe() {
        if (readEnd >= 0) close(readEnd);
        if (writeEnd >= 0) close(writeEnd);
    }
};

bool OpenPipe(CopyPipe& p) {
    if (p.readEnd >= 0) return true;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    p.readEnd = ends[0];
    p.writeEnd = ends[1];
    return true;
}

// Reads `pending` bytes out of the pipe into a scratch buffer, so that the
// next copy starts on an empty pipe.
void Drain(const CopyPipe& p, size_t pending) {
    char scratch[512];
    while (pending > 0) {
        const ssize_t got = read(p.readEnd, scratch, pending < sizeof scratch ? pending : sizeof scratch);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        pending -= static_cast<size_t>(got);
    }
}

Copy CopyByPipe(void* destination, const void* source, size_t n) {
    thread_local CopyPipe copyPipe;
    if (!OpenPipe(copyPipe)) return Copy::Fault;
    constexpr size_t kChunk = 4096;  // well below the pipe's capacity
    auto* to = static_cast<char*>(destination);
    const auto* from = static_cast<const char*>(source);
    size_t done = 0;
    while (done < n) {
        const size_t chunk = n - done < kChunk ? n - done : kChunk;
        const ssize_t written = write(copyPipe.writeEnd, from + done, chunk);
        if (written < 0) {
            if (errno == EINTR) continue;
            return Copy::Fault;
        }
        size_t pending = static_cast<size_t>(written);
        while (pending > 0) {
            const ssize_t got = read(copyPipe.readEnd, to + done, pending);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                Drain(copyPipe, pending);
                return Copy::Fault;
            }
            pending -= static_cast<size_t>(got);
            done += static_cast<size_t>(got);
        }
    }
    return Copy::Done;
}

// Copies n bytes with the kernel checking both ranges. May leave part of
// the destination written when it fails.
bool KernelCopy(void* destination, const void* source, size_t n, bool toCaller) {
    if (Method().load(std::memory_order_relaxed) == kProcessVm) {
        switch (CopyByProcessVm(destination, source, n, toCaller)) {
            case Copy::Done:
                return true;
            case Copy::Fault:
                return false;
            case Copy::Unsupported:
                Method().store(kPipe, std::memory_order_relaxed);
                break;
        }
    }
    return CopyByPipe(destination, source, n) == Copy::Done;
}

// Proves every page of [start, start + n) after the first writable by
// reading one of its bytes and writing it back. The copy itself stops at the
// first page it cannot write, so only a later page could leave part of the
// destination written: a range within one page needs no proof.
bool LaterPagesWritable(void* start, size_t n) {
    const auto pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<uintptr_t>(start);
    const uintptr_t last = first + n - 1;
    for (uintptr_t address = (first / pageSize + 1) * pageSize; address > first && address <= last;) {
        auto* byte = reinterpret_cast<uint8_t*>(address);
        uint8_t value;
        if (!KernelCopy(&value, byte, 1, false) || !KernelCopy(byte, &value, 1, true)) return false;
        const uintptr_t nextPage = (address / pageSize + 1) * pageSize;
        if (nextPage <= address) break;  // the top of the address space
        address = nextPage;
    }
    return true;
}

bool RangeWraps(const void* start, size_t n) {
    return reinterpret_cast<uintptr_t>(start) + n < reinterpret_cast<uintptr_t>(start);
}

}  // namespace

BOOL CopyFromCaller(void* destination, const void* callerSource, size_t n) {
    if (n == 0) return 1;
    if (destination == nullptr || callerSource == nullptr || RangeWraps(callerSource, n)) return 0;
    return KernelCopy(destination, callerSource, n, false) ? 1 : 0;
}

BOOL CopyToCaller(void* callerDestination, const void* source, size_t n) {
    if (n == 0) return 1;
    if (callerDestination == nullptr || source == nullptr || RangeWraps(callerDestination, n)) return 0;
    if (!LaterPagesWritable(callerDestination, n)) return 0;
    return KernelCopy(callerDestination, source, n, true) ? 1 : 0;
}

}  // namespace plat
