// A circular queue of raw bytes whose storage grows instead of refusing data.
//
// The device owns two: the receive queue filled by the interrupt service and
// drained by readers, and the send queue filled by writers and drained in
// place (through c_ptr) by the transmit engine. The ring knows nothing of
// packets or locks and is not safe for concurrent use: every caller keeps the
// other threads out itself.
#pragma once

#include <cstdint>

#include "platform/types.h"

class RingBuffer {
public:
    // Storage for `requestedSize` bytes plus the two spare slots. When the
    // storage cannot be obtained the ring starts as one of size 0 (no storage,
    // free_space 0) and every put tries to grow it.
    explicit RingBuffer(uint32_t requestedSize);
    virtual ~RingBuffer();

    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    // Queued bytes.
    uint32_t count() const;
    // Bytes that can be put without growing the storage.
    uint32_t free_space() const;

    // Appends `length` bytes, growing the storage first by the whole length
    // when they do not fit. True when the bytes are queued. False only when
    // growth was needed and no storage could be obtained (or the source is
    // missing): then nothing is put, the queued bytes are untouched, and the
    // bytes are added to dropped_bytes().
    bool put(const uint8_t* source, uint32_t length);
    // Moves up to `length` of the oldest bytes to `destination`; returns how many.
    uint32_t get(uint8_t* destination, uint32_t length);
    // Copies up to `length` of the oldest bytes to `destination` and leaves
    // them queued, wherever they lie in the storage; returns how many.
    uint32_t peek(uint8_t* destination, uint32_t length) const;
    // Discards up to `length` of the oldest bytes.
    void skip(uint32_t length);
    // Empties the queue; the storage keeps its size.
    void clear();
    // Address of the queued byte at `offset` (0 = oldest), with the queued
    // bytes first moved to the start of the storage when offset + length
    // would run past its end. A later growing put or moving c_ptr makes the
    // pointer stale. Null, with nothing moved, when offset + length runs past
    // the queued bytes, and for a ring that never obtained storage.
    uint8_t* c_ptr(uint32_t offset, uint32_t length);

    // Bytes refused by put because the storage could not grow, over the life
    // of the ring.
    uint32_t dropped_bytes() const;

private:
    bool grow(uint32_t extra);
    void make_contiguous();
    // Index `position` moved on by `n` slots, wrapping only when it passes the end.
    uint32_t advance(uint32_t position, uint32_t n) const;

    uint8_t* storage;     // `capacity` bytes, owned
    uint32_t capacity;    // requested size + 2; only ever grows
    uint32_t writeIndex;  // where the next byte put goes; 0 to capacity
    uint32_t readIndex;   // oldest queued byte; 0 to capacity
    uint32_t droppedBytes;
};
static_assert(alignof(RingBuffer) <= plat::kHeapRecordAlignment, "a ring asks for no more than a pointer's alignment");
