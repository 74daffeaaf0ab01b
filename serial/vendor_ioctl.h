// The vendor control codes behind KVZ_IOControl.
#pragma once

#include <cstdint>

#include "platform/types.h"
#include "serial/control_request.h"

bool IsVendorControlCode(uint32_t code);

// With controlLock held. Refusals return FALSE and set no last-error code.
plat::BOOL VendorIOControl(const ControlRequest& request);
