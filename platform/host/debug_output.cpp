// Debugger output. On the host each message goes to a sink exactly as sent:
// by default to standard error as UTF-8, or to whatever a test installed.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "platform/host.h"
#include "platform/platform.h"

namespace plat {
namespace {

struct SinkSlot {
    std::mutex lock;  // a leaf lock; never held while a sink runs
    std::shared_ptr<const host::DebugSink> sink;
};

SinkSlot& Slot() {
    static SinkSlot* slot = new SinkSlot;  // outlives detached threads
    return *slot;
}

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const uint32_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00u));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

void WriteToStandardError(const std::u16string& text) {
    const std::string utf8 = ToUtf8(text);
    std::fwrite(utf8.data(), 1, utf8.size(), stderr);  // one write per message
    std::fflush(stderr);
}

}  // namespace

void OutputDebugString(const WChar* text) {
    if (text == nullptr) return;
    const std::u16string message(text);
    std::shared_ptr<const host::DebugSink> sink;
    {
        SinkSlot& slot = Slot();
        std::lock_guard<std::mutex> guard(slot.lock);
        sink = slot.sink;
    }
    if (sink) {
        (*sink)(message);
    } else {
        WriteToStandardError(message);
    }
}

namespace host {

void SetDebugSink(DebugSink sink) {
    std::shared_ptr<const DebugSink> installed;
    if (sink) installed = std::make_shared<const DebugSink>(std::move(sink));
    SinkSlot& slot = Slot();
    std::lock_guard<std::mutex> guard(slot.lock);
    slot.sink.swap(installed);  // the old sink dies after the lock
}

}  // namespace host
}  // namespace plat
