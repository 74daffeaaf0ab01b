// Collects the driver's debugger output while it lives: every message as
// sent, narrowed to bytes (the driver's messages are plain ASCII).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/host.h"

namespace test_support {

class DebugCapture {
public:
    DebugCapture() {
        plat::host::SetDebugSink([this](const std::u16string& text) {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.emplace_back(text.begin(), text.end());
        });
    }
    ~DebugCapture() { plat::host::SetDebugSink({}); }
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::vector<std::string> Messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

}  // namespace test_support
