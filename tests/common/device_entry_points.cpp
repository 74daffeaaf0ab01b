#include "tests/common/device_entry_points.h"

#include "btcard/vendor_codes.h"
#include "platform/constants.h"
#include "tools/stack_priority.h"

namespace test_common {

Bytes Sequence(size_t count, uint8_t first) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

bool SwitchesTheRate(uint32_t code) { return code == plat::IOCTL_SERIAL_SET_DCB || code == IOCTL_OSKRA_SET_BAUDRATE; }

uint32_t DeviceEntryPoints::Read(void* buffer, uint32_t count) { return device_->Read(open_, buffer, count); }

uint32_t DeviceEntryPoints::Write(const void* buffer, uint32_t count) { return device_->Write(open_, buffer, count); }

plat::BOOL DeviceEntryPoints::Ioctl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                                    uint32_t* bytesReturned) {
    if (SwitchesTheRate(code)) {
        tools::AsStackThread asStack;
        return device_->IOControl(open_, code, in, inLength, out, outLength, bytesReturned);
    }
    return device_->IOControl(open_, code, in, inLength, out, outLength, bytesReturned);
}

}  // namespace test_common
