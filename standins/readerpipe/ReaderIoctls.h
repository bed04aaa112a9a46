/*
 * Gives both ends of the reader pipe one set of numbers, as compile-time constants without state
 * or functions. A request carries one of the control codes, attribute tags and reset actions are
 * values that go with such requests, and an answer carries one of the status values. The numbers
 * cross a process boundary, so a client and a host built with different values would misread each
 * other.
 */
#pragma once
// The smart card reader I/O controls, reader attributes and status values
// that travel over the reader pipe (published values; mingw-w64 has no
// header for them).

#include <windows.h>

namespace readerpipe {

// Built like CTL_CODE: device type in the high word, function number shifted left by two.
// 0x00310014 is device type 0x31, function 5.
inline constexpr DWORD kIoctlPower = 0x00310004;
inline constexpr DWORD kIoctlGetAttribute = 0x00310008;
inline constexpr DWORD kIoctlSetAttribute = 0x0031000C;
inline constexpr DWORD kIoctlTransmit = 0x00310014;
inline constexpr DWORD kIoctlIsPresent = 0x00310028;
inline constexpr DWORD kIoctlIsAbsent = 0x0031002C;
inline constexpr DWORD kIoctlSetProtocol = 0x00310030;
inline constexpr DWORD kIoctlGetState = 0x00310038;
inline constexpr DWORD kIoctlGetLastError = 0x0031003C;

// The high word is the attribute's class, the low word its tag within that class.
inline constexpr DWORD kAttrVendorName = 0x00010100;
inline constexpr DWORD kAttrVendorIfdType = 0x00010101;
inline constexpr DWORD kAttrCurrentProtocolType = 0x00080201;
inline constexpr DWORD kAttrIccPresence = 0x00090300;
inline constexpr DWORD kAttrAtrString = 0x00090303;
inline constexpr DWORD kAttrDeviceUnit = 0x7FFF0001;

inline constexpr DWORD kPowerDown = 0, kColdReset = 1, kWarmReset = 2;

// NTSTATUS values. The failures have the top bit set, so the cast makes them negative as LONG and
// a test for less than zero finds them.
inline constexpr LONG kStatusSuccess = 0;
inline constexpr LONG kStatusUnsuccessful = static_cast<LONG>(0xC0000001);
inline constexpr LONG kStatusInvalidParameter = static_cast<LONG>(0xC000000D);
inline constexpr LONG kStatusNoMedia = static_cast<LONG>(0xC0000013);
inline constexpr LONG kStatusBufferTooSmall = static_cast<LONG>(0xC0000023);
inline constexpr LONG kStatusDeviceNotConnected = static_cast<LONG>(0xC000009D);
inline constexpr LONG kStatusDeviceNotReady = static_cast<LONG>(0xC00000A3);
inline constexpr LONG kStatusIoTimeout = static_cast<LONG>(0xC00000B5);
inline constexpr LONG kStatusNotSupported = static_cast<LONG>(0xC00000BB);
inline constexpr LONG kStatusCancelled = static_cast<LONG>(0xC0000120);
inline constexpr LONG kStatusInvalidDeviceState = static_cast<LONG>(0xC0000184);

}  // namespace readerpipe
