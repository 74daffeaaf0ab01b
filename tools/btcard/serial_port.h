// What btcard needs of the device: the three stream entry points a serial
// client uses. DevicePort (modelled_device.h) backs it with the driver's
// KVZ_Read, KVZ_Write and KVZ_IOControl on the open handle.
#pragma once

#include <cstdint>

namespace btcard {

class SerialPort {
public:
    virtual ~SerialPort() = default;

    // The driver's read: blocks by the port's time-outs, returns the bytes
    // taken (0 to length).
    virtual uint32_t Read(void* buffer, uint32_t length) = 0;
    // The driver's write: length, or 0xFFFFFFFF when refused or timed out.
    virtual uint32_t Write(const void* buffer, uint32_t length) = 0;
    // A control request; true when the driver returned TRUE.
    virtual bool IoControl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                           uint32_t* bytesReturned) = 0;
};

}  // namespace btcard
