// One control request as the handlers of the standard and the vendor codes
// see it, and how each handler ends it.
#pragma once

#include <cstdint>

struct DeviceContext;

struct ControlRequest {
    DeviceContext* ctx;
    uint32_t code;
    const uint8_t* inBuffer;  // caller memory: only through serial/caller_buffer.h
    uint32_t inLength;
    uint8_t* outBuffer;  // caller memory: only through serial/caller_buffer.h
    uint32_t outLength;
    uint32_t* bytesReturned;  // caller memory; may be null
};

enum class RequestResult {
    Done,     // TRUE
    Refused,  // FALSE; the standard codes set ERROR_INVALID_PARAMETER
    Failed,   // FALSE with the last-error code untouched (break, a failed
              // wait, a fault on a caller buffer)
};

using RequestHandler = RequestResult (*)(const ControlRequest& request);
