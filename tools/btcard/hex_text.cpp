#include "tools/btcard/hex_text.h"

#include <cstdio>

namespace btcard {

std::string HexByte(uint8_t value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", value);
    return text;
}

std::string HexWord(uint16_t value) {
    char text[5];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

std::string HexBytes(const uint8_t* bytes, size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) text += ' ';
        text += HexByte(bytes[i]);
    }
    return text;
}

std::string BdAddrText(const sim::BdAddr& address) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", address[5], address[4], address[3], address[2],
                  address[1], address[0]);
    return text;
}

}  // namespace btcard
