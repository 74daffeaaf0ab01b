// The handlers of the standard serial control codes, one family per file.
// Each is called by SerialIOControl (serial/serial_ioctl.cpp) after the
// request's buffers passed the size rule of its row, with controlLock held.
#pragma once

#include "serial/control_request.h"

// serial/modem_lines.cpp
RequestResult SetDtr(const ControlRequest& request);
RequestResult ClearDtr(const ControlRequest& request);
RequestResult SetRts(const ControlRequest& request);
RequestResult ClearRts(const ControlRequest& request);

// serial/wait_mask.cpp
RequestResult GetWaitMask(const ControlRequest& request);
RequestResult SetWaitMask(const ControlRequest& request);
RequestResult WaitOnMask(const ControlRequest& request);

// serial/comm_status.cpp
RequestResult GetCommStatus(const ControlRequest& request);
RequestResult GetModemStatus(const ControlRequest& request);

// serial/properties.cpp
RequestResult GetProperties(const ControlRequest& request);

// serial/timeouts.cpp
RequestResult SetTimeouts(const ControlRequest& request);
RequestResult GetTimeouts(const ControlRequest& request);

// serial/purge.cpp
RequestResult Purge(const ControlRequest& request);

// serial/dcb.cpp
RequestResult GetDcb(const ControlRequest& request);
RequestResult SetDcb(const ControlRequest& request);
