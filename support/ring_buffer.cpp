#include "support/ring_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace {

// Two slots stay free, so a ring of requested size N holds N bytes.
constexpr uint32_t kSpareSlots = 2;

}  // namespace

RingBuffer::RingBuffer(uint32_t requestedSize)
    : storage(nullptr), capacity(kSpareSlots), writeIndex(0), readIndex(0), droppedBytes(0) {
    if (requestedSize <= std::numeric_limits<uint32_t>::max() - kSpareSlots) {
        storage = new (std::nothrow) uint8_t[requestedSize + kSpareSlots];
        if (storage != nullptr) {
            capacity = requestedSize + kSpareSlots;
        }
    }
    clear();
}

RingBuffer::~RingBuffer() { delete[] storage; }

uint32_t RingBuffer::count() const {
    if (writeIndex >= readIndex) {
        return writeIndex - readIndex;
    }
    return writeIndex - readIndex + capacity;
}

uint32_t RingBuffer::free_space() const { return capacity - count() - kSpareSlots; }

uint32_t RingBuffer::advance(uint32_t position, uint32_t n) const {
    // An index equal to capacity names slot 0; only passing the end wraps.
    if (static_cast<uint64_t>(position) + n > capacity) {
        return static_cast<uint32_t>(static_cast<uint64_t>(position) + n - capacity);
    }
    return position + n;
}

bool RingBuffer::put(const uint8_t* source, uint32_t length) {
    if (length == 0) {
        return true;
    }
    if (source == nullptr) {
        return false;
    }
    // Grow by the whole put, not the shortfall, so free_space afterwards is
    // what it was before.
    if (length > free_space() && !grow(length)) {
        droppedBytes = droppedBytes > std::numeric_limits<uint32_t>::max() - length
                           ? std::numeric_limits<uint32_t>::max()
                           : droppedBytes + length;
        return false;
    }
    if (static_cast<uint64_t>(writeIndex) + length > capacity) {
        const uint32_t atEnd = capacity - writeIndex;
        if (atEnd > 0) {
            std::memcpy(storage + writeIndex, source, atEnd);
        }
        std::memcpy(storage, source + atEnd, length - atEnd);
        writeIndex = length - atEnd;
    } else {
        std::memcpy(storage + writeIndex, source, length);
        writeIndex += length;
    }
    return true;
}

uint32_t RingBuffer::get(uint8_t* destination, uint32_t length) {
    const uint32_t n = peek(destination, length);
    readIndex = advance(readIndex, n);
    return n;
}

uint32_t RingBuffer::peek(uint8_t* destination, uint32_t length) const {
    const uint32_t n = std::min(length, count());
    if (n == 0 || destination == nullptr) {
        return 0;
    }
    if (static_cast<uint64_t>(readIndex) + n > capacity) {
        const uint32_t atEnd = capacity - readIndex;
        std::memcpy(destination, storage + readIndex, atEnd);
        std::memcpy(destination + atEnd, storage, n - atEnd);
    } else {
        std::memcpy(destination, storage + readIndex, n);
    }
    return n;
}

void RingBuffer::skip(uint32_t length) { readIndex = advance(readIndex, std::min(length, count())); }

void RingBuffer::clear() {
    writeIndex = 0;
    readIndex = 0;
}

uint8_t* RingBuffer::c_ptr(uint32_t offset, uint32_t length) {
    if (storage == nullptr || static_cast<uint64_t>(offset) + length > count()) {
        return nullptr;
    }
    if (static_cast<uint64_t>(readIndex) + offset + length > capacity) {
        make_contiguous();
    }
    return storage + readIndex + offset;
}

uint32_t RingBuffer::dropped_bytes() const { return droppedBytes; }

bool RingBuffer::grow(uint32_t extra) {
    if (extra > std::numeric_limits<uint32_t>::max() - capacity) {
        return false;
    }
    const uint32_t grownCapacity = capacity + extra;
    uint8_t* grown = new (std::nothrow) uint8_t[grownCapacity];
    if (grown == nullptr) {
        // The old storage and every queued byte stay as they were.
        return false;
    }
    const uint32_t queued = count();
    if (queued > 0) {
        if (writeIndex >= readIndex) {
            std::memcpy(grown, storage + readIndex, queued);
        } else {
            const uint32_t atEnd = capacity - readIndex;
            std::memcpy(grown, storage + readIndex, atEnd);
            std::memcpy(grown + atEnd, storage, writeIndex);
        }
    }
    delete[] storage;
    storage = grown;
    capacity = grownCapacity;
    writeIndex = queued;
    readIndex = 0;
    return true;
}

void RingBuffer::make_contiguous() {
    // Moved in place rather than through a temporary copy, so that handing
    // the transmit engine its bytes never needs memory.
    const uint32_t queued = count();
    if (writeIndex >= readIndex) {
        std::memmove(storage, storage + readIndex, queued);
    } else {
        // Oldest piece [readIndex, capacity) first, then the newer piece
        // [0, writeIndex); the free gap between them ends up behind both.
        std::rotate(storage, storage + readIndex, storage + capacity);
    }
    writeIndex = queued;
    readIndex = 0;
}
