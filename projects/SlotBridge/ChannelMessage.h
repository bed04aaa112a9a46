#pragma once
// Frames on the emulator pipe, the same in both directions: a 4-byte
// little-endian length L (type and body), the type byte, then L - 1 body bytes.

#include <windows.h>

enum class ChannelMessageType : BYTE {
    ColdReset = 0x01,
    PowerDown = 0x02,
    WarmReset = 0x03,
    Transmit = 0x04,
    Insert = 0x10,
    Remove = 0x11,
    ResponseOk = 0x20,
    ResponseData = 0x21,
    ResponseError = 0x22,
};

#pragma pack(push, 1)
struct ChannelMessage {
    BYTE length[4];  // L, little-endian
    BYTE type;       // a ChannelMessageType
    // followed by L - 1 body bytes
};
#pragma pack(pop)

constexpr ULONG kChannelPrefixSize = 4;
constexpr ULONG kChannelMaxLength = 65552;                // largest L
constexpr ULONG kChannelMaxBody = kChannelMaxLength - 1;  // 65551
constexpr ULONG kChannelMaxFrame = kChannelPrefixSize + kChannelMaxLength;  // 65556
constexpr ULONG kMaxAtrLength = 33;

inline void StoreLittleEndian32(BYTE* out, ULONG value) {
    out[0] = static_cast<BYTE>(value);
    out[1] = static_cast<BYTE>(value >> 8);
    out[2] = static_cast<BYTE>(value >> 16);
    out[3] = static_cast<BYTE>(value >> 24);
}

inline ULONG LoadLittleEndian32(const BYTE* in) {
    return static_cast<ULONG>(in[0]) | (static_cast<ULONG>(in[1]) << 8) |
           (static_cast<ULONG>(in[2]) << 16) | (static_cast<ULONG>(in[3]) << 24);
}
