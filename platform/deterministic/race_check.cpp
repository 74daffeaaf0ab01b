// The race check: two accesses of one byte from different tasks, at least
// one a write, that no synchronisation orders, fail the run, whether or not
// this interleaving gave a wrong result. On the device an interrupt can
// arrive at any instruction, so an unordered pair is a fault there even
// when the one schedule explored here let it pass.
//
// Happens-before by vector clocks (as in FastTrack: each access is kept as
// the epoch of its task, not as a whole clock). The orders are the
// platform's: a critical section's leave before its next enter, an event's
// set or pulse before the waits it ends, a message posted before the peek
// that takes it, a thread's creation before its first step and its end
// before the waits on its handle, and every interlocked operation on a word
// before the next one on that word (each is a full barrier). A time-out, a
// sleep or a register access orders nothing.
//
// The accesses are those the explored core's instrumentation reports
// (access_points/), kept per 8-byte cell with a mask of the bytes touched:
// for each task at most the last read and the last write of each byte, the
// ones a later access could be unordered with. Everything is forgotten when
// a run begins, so a report depends on the seed alone. The report names
// both accesses' functions and lines (resolved by addr2line when it is
// made), the memory by a range the scenario named (NameMemory) and the
// seed's replay command.
#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/deterministic/kernel.h"

namespace plat {
namespace det {
namespace {

constexpr uintptr_t kCellBytes = 8;

struct Record {
    uint32_t slot;
    uint32_t tick;  // the task's own entry of its clock at the access
    uintptr_t pc;
    uintptr_t caller;  // where the function that made it was called
    uint8_t mask;      // the bytes of the cell it touched
    bool write;
};

// A cell is kept from run to run (its records emptied when a run first
// touches it), so that a run costs no allocation for the memory the last one
// touched too.
struct Cell {
    uint64_t run = 0;
    std::vector<Record> records;
};
constexpr size_t kCellsKept = size_t{1} << 20;

struct NamedRange {
    uintptr_t base;
    size_t size;
    std::string name;
};

// A range held to a lock (`lock`) or, without one, to a rule (`held`).
struct Guard {
    uintptr_t base;
    size_t size;
    std::string name;
    CriticalSection* lock;
    std::function<bool()> held;
    std::string lockName;
};

struct RaceState {
    std::unordered_map<uintptr_t, Cell> cells;
    std::unordered_map<const void*, VectorClock> sections;
    std::unordered_map<uintptr_t, VectorClock> words;
    std::vector<uint32_t> slotIds;  // the thread id of each slot
    std::vector<NamedRange> names;
    std::vector<Guard> guards;
};

RaceState& State() {
    static RaceState* state = new RaceState;  // lives for the process, as the kernel does
    return *state;
}

// The calls in progress on this thread (instrumented code only).
constexpr size_t kCallsKept = 256;
thread_local uintptr_t calls[kCallsKept];
thread_local size_t callDepth = 0;

uint32_t OwnTick(const Task* task) { return task->clock.Of(task->slot); }

void Tick(Task* task) {
    if (task->clock.ticks.size() <= task->slot) task->clock.ticks.resize(task->slot + 1, 0);
    ++task->clock.ticks[task->slot];
}

// Function and line of `pc`, through addr2line on the object it lies in
// (the innermost function where calls were inlined there).
std::string Site(uintptr_t pc) {
    Dl_info info{};
    if (pc == 0 || dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_fname == nullptr) {
        char raw[32];
        std::snprintf(raw, sizeof raw, "0x%" PRIxPTR, pc);
        return raw;
    }
    // A position-independent object is looked up by its offset, a fixed one
    // by the address itself; the return address is one past the call.
    const auto* header = static_cast<const Elf64_Ehdr*>(info.dli_fbase);
    const uintptr_t base = header->e_type == ET_DYN ? reinterpret_cast<uintptr_t>(info.dli_fbase) : 0;
    char command[512];
    std::snprintf(command, sizeof command, "addr2line -f -C -i -e '%s' 0x%" PRIxPTR " 2>/dev/null", info.dli_fname,
                  pc - base - 1);
    std::string lines;
    if (FILE* pipe = popen(command, "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, pipe) != nullptr) lines += line;
        pclose(pipe);
    }
    // Pairs of lines, function then file and line, from the innermost of
    // the calls inlined there out.
    std::string site;
    size_t at = 0;
    while (at < lines.size()) {
        const size_t functionEnd = lines.find('\n', at);
        if (functionEnd == std::string::npos) break;
        const size_t whereEnd = std::min(lines.find('\n', functionEnd + 1), lines.size());
        const std::string function = lines.substr(at, functionEnd - at);
        std::string where = lines.substr(functionEnd + 1, whereEnd - functionEnd - 1);
        const size_t discriminator = where.find(" (discriminator");
        if (discriminator != std::string::npos) where.erase(discriminator);
        if (function.compare(0, 2, "??") == 0) break;
        site += (site.empty() ? "" : ", inlined in ") + function + " (" + where + ")";
        at = whereEnd + 1;
    }
    if (!site.empty()) return site;
    return info.dli_sname != nullptr ? info.dli_sname : std::string(info.dli_fname);
}

// The callers of the running task's innermost call, from the call down.
std::string Callers(size_t skip) {
    constexpr size_t kShown = 6;
    std::string text;
    const size_t depth = std::min(callDepth, kCallsKept);
    for (size_t i = skip; i < depth && i < skip + kShown; ++i) {
        text += "\n      called from " + Site(calls[depth - 1 - i]);
    }
    return text;
}

std::string Memory(uintptr_t address) {
    char text[160];
    for (const NamedRange& range : State().names) {
        if (address >= range.base && address - range.base < range.size) {
            std::snprintf(text, sizeof text, "%s+0x%" PRIxPTR, range.name.c_str(), address - range.base);
            return text;
        }
    }
    std::snprintf(text, sizeof text, "0x%" PRIxPTR " (in no named range)", address);
    return text;
}

[[noreturn]] void Report(Lock& lock, uintptr_t cell, const Record& earlier, const Record& later) {
    const RaceState& state = State();
    const uint8_t both = earlier.mask & later.mask;
    uint32_t first = 0;
    while ((both & (1u << first)) == 0) ++first;
    const auto id = [&](uint32_t slot) { return slot < state.slotIds.size() ? state.slotIds[slot] : 0; };
    std::string what = "a data race on " + Memory(cell + first) + ":\n";
    // The earlier access with its caller, the later (this task's) with the
    // calls it is in.
    for (const Record* record : {&earlier, &later}) {
        char line[96];
        std::snprintf(line, sizeof line, "    %s by task %u in ", record->write ? "write" : "read", id(record->slot));
        what += line + Site(record->pc);
        if (record == &later) {
            what += Callers(0);
        } else if (record->caller != 0) {
            what += "\n      called from " + Site(record->caller);
        }
        what += "\n";
    }
    what += "  and no lock, event, message, thread start or end, or interlocked operation orders the two";
    Fail(lock, what);
}

void CheckCell(Lock& lock, Task* self, uintptr_t cell, uint8_t mask, bool write, uintptr_t pc, uintptr_t caller) {
    Cell& kept = State().cells[cell];
    if (kept.run != K().runNumber) {
        kept.run = K().runNumber;
        kept.records.clear();
    }
    std::vector<Record>& records = kept.records;
    const uint32_t tick = OwnTick(self);
    // The same step of the same task touched these bytes so already: what
    // was checked then still holds (no other task can be ordered after a
    // step that has not ended).
    for (const Record& record : records) {
        if (record.slot == self->slot && record.tick == tick && (record.write || !write) &&
            (record.mask & mask) == mask) {
            return;
        }
    }
    const Record access{self->slot, tick, pc, caller, mask, write};
    for (const Record& record : records) {
        if (record.slot == self->slot || (record.mask & mask) == 0) continue;
        if (!write && !record.write) continue;
        if (record.tick <= self->clock.Of(record.slot)) continue;
        Report(lock, cell, record, access);
    }
    // What this access supersedes: after a write, every earlier access of
    // these bytes (all ordered before it, or reported); after a read, the
    // task's own earlier reads of them.
    for (Record& record : records) {
        if (write || (record.slot == self->slot && !record.write)) record.mask &= static_cast<uint8_t>(~mask);
    }
    records.erase(std::remove_if(records.begin(), records.end(), [](const Record& r) { return r.mask == 0; }),
                  records.end());
    records.push_back(access);
}

}  // namespace

void EnterFunction(uintptr_t returnAddress) {
    if (callDepth < kCallsKept) calls[callDepth] = returnAddress;
    ++callDepth;
}

void ExitFunction() {
    if (callDepth > 0) --callDepth;
}

uintptr_t CurrentCaller() { return callDepth > 0 && callDepth <= kCallsKept ? calls[callDepth - 1] : 0; }

void VectorClock::Join(const VectorClock& other) {
    if (ticks.size() < other.ticks.size()) ticks.resize(other.ticks.size(), 0);
    for (size_t i = 0; i < other.ticks.size(); ++i) ticks[i] = std::max(ticks[i], other.ticks[i]);
}

void BeginRaceCheck() {
    RaceState& state = State();
    if (state.cells.size() > kCellsKept) state.cells.clear();
    state.sections.clear();
    state.words.clear();
    state.slotIds.clear();
    state.names.clear();
    state.guards.clear();
}

void StartClock(Task* task, Task* creator) {
    Kernel& k = K();
    task->slot = k.nextSlot++;
    State().slotIds.push_back(task->id);
    task->clock = creator != nullptr ? creator->clock : VectorClock{};
    Tick(task);
    if (creator != nullptr) Tick(creator);
}

void Release(Task* self, VectorClock& clock) {
    if (self == nullptr) return;
    clock.Join(self->clock);
    Tick(self);
}

void Acquire(Task* self, const VectorClock& clock) {
    if (self != nullptr) self->clock.Join(clock);
}

VectorClock& ClockOf(Object& object) {
    if (object.clockRun != K().runNumber) {
        object.clock.ticks.clear();
        object.clockRun = K().runNumber;
    }
    return object.clock;
}

VectorClock& SectionClock(const SectionObject* section) { return State().sections[section]; }

void ForgetSection(const SectionObject* section) { State().sections.erase(section); }

void InterlockedSync(Task* self, uintptr_t address) {
    VectorClock& word = State().words[address];
    Acquire(self, word);
    Release(self, word);
}

void AtomicSync(uintptr_t address) {
    Task* self = Self();
    if (self == nullptr) return;
    Lock lock(K().lock);
    InterlockedSync(self, address);
}

void CheckGuards(Lock& lock, Task* self, uintptr_t address, size_t size, uintptr_t pc) {
    if (!K().options.checkRaces) return;
    for (const Guard& guard : State().guards) {
        if (address + size <= guard.base || address >= guard.base + guard.size) continue;
        if (guard.lock != nullptr ? OwnsSection(guard.lock, self) : guard.held()) continue;
        char line[96];
        std::snprintf(line, sizeof line, "\n    by task %u in ", self->id);
        std::string what = "a write to " + guard.name + " without " + guard.lockName + " held:" + line + Site(pc);
        what += Callers(0);
        Fail(lock, what);
    }
}

void CheckAccess(Lock& lock, Task* self, uintptr_t address, size_t size, bool write, uintptr_t pc, uintptr_t caller) {
    if (!K().options.checkRaces) return;
    if (write && !State().guards.empty()) CheckGuards(lock, self, address, size, pc);
    const uintptr_t end = address + size;
    for (uintptr_t at = address; at < end;) {
        const uintptr_t cell = at & ~(kCellBytes - 1);
        const uintptr_t stop = std::min(end, cell + kCellBytes);
        const auto bits = static_cast<uint8_t>(((1u << (stop - at)) - 1) << (at - cell));
        CheckCell(lock, self, cell, bits, write, pc, caller);
        at = stop;
    }
}

void GuardMemory(const void* base, size_t size, const std::string& name, CriticalSection* lock,
                 const std::string& lockName) {
    Lock held(K().lock);
    State().guards.push_back(Guard{reinterpret_cast<uintptr_t>(base), size, name, lock, nullptr, lockName});
}

void GuardMemoryByRule(const void* base, size_t size, const std::string& name, std::function<bool()> held,
                       const std::string& ruleName) {
    Lock lock(K().lock);
    State().guards.push_back(Guard{reinterpret_cast<uintptr_t>(base), size, name, nullptr, std::move(held), ruleName});
}

void NameMemory(const void* base, size_t size, const std::string& name) {
    Lock lock(K().lock);
    State().names.push_back(NamedRange{reinterpret_cast<uintptr_t>(base), size, name});
}

}  // namespace det
}  // namespace plat
