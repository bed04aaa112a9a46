/*
 * Serves PC/SC style reader calls by sending smart card I/O controls through a DeviceControl and
 * judging each answer by its status and, where data is expected, its byte count. Connect holds the
 * sharing lock while it checks presence, checks sharing and negotiates a protocol. Status,
 * transmits and the power step of a disconnect send their controls without that lock, so they can
 * overlap with one another. The reader name is read at construction and kept.
 */
#include "DriverReader.h"

#include <winsmcrd.h>

#include <cstring>

namespace driver_reader {

namespace {

// Driver statuses this service tells apart.
constexpr NtStatus kSuccess = 0;
// NtStatus is a signed LONG, so these error values turn negative in the cast, which is what
// Succeeded tests.
constexpr NtStatus kCancelled = static_cast<NtStatus>(0xC0000120);
constexpr NtStatus kNoMedia = static_cast<NtStatus>(0xC0000013);
constexpr NtStatus kBufferTooSmall = static_cast<NtStatus>(0xC0000023);
constexpr NtStatus kInvalidParameter = static_cast<NtStatus>(0xC000000D);
constexpr NtStatus kInvalidDeviceState = static_cast<NtStatus>(0xC0000184);
constexpr NtStatus kNotSupported = static_cast<NtStatus>(0xC00000BB);
constexpr NtStatus kDeviceNotReady = static_cast<NtStatus>(0xC00000A3);
constexpr NtStatus kDeviceNotConnected = static_cast<NtStatus>(0xC000009D);

constexpr size_t kHeader = sizeof(SCARD_IO_REQUEST);
constexpr size_t kLargestAtr = 33;
constexpr size_t kAttributeText = 64;

std::vector<BYTE> UlongBytes(ULONG value) {
    std::vector<BYTE> bytes(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

bool Succeeded(NtStatus status) { return status >= 0; }

}  // namespace

LONG PcscCodeOf(NtStatus status) {
    switch (status) {
        case kSuccess: return SCARD_S_SUCCESS;
        case kNoMedia: return SCARD_W_REMOVED_CARD;
        case kBufferTooSmall: return SCARD_E_INSUFFICIENT_BUFFER;
        case kInvalidParameter: return SCARD_E_INVALID_PARAMETER;
        case kInvalidDeviceState: return SCARD_E_PROTO_MISMATCH;
        case kNotSupported: return SCARD_E_UNSUPPORTED_FEATURE;
        case kCancelled: return SCARD_E_CANCELLED;
        case kDeviceNotReady:
        case kDeviceNotConnected: return SCARD_E_READER_UNAVAILABLE;
        // Other non-negative statuses, such as informational ones, count as success; an error
        // without a case of its own becomes a communication error.
        default: return Succeeded(status) ? SCARD_S_SUCCESS : SCARD_F_COMM_ERROR;
    }
}

std::wstring ReaderNameOf(DeviceControl& device) {
    const auto text = [&device](ULONG tag, std::wstring& out) {
        const IoResult result = device.Send(IOCTL_SMARTCARD_GET_ATTRIBUTE, UlongBytes(tag), kAttributeText, INFINITE);
        if (!Succeeded(result.status)) return false;
        out.assign(result.output.begin(), result.output.begin() + result.information);  // ASCII
        return true;
    };
    std::wstring vendor;
    std::wstring type;
    if (!text(SCARD_ATTR_VENDOR_NAME, vendor) || !text(SCARD_ATTR_VENDOR_IFD_TYPE, type)) return L"";
    const IoResult unit = device.Send(IOCTL_SMARTCARD_GET_ATTRIBUTE, UlongBytes(SCARD_ATTR_DEVICE_UNIT),
                                      sizeof(ULONG), INFINITE);
    if (!Succeeded(unit.status) || unit.information != sizeof(ULONG)) return L"";
    ULONG number = 0;
    std::memcpy(&number, unit.output.data(), sizeof(number));
    return vendor + L" " + type + L" " + std::to_wstring(number);
}

// device_ is declared before name_ in the class, so it is initialised first and can be
// dereferenced here; swapping the two members would break this. The device must not be null.
DriverReader::DriverReader(std::shared_ptr<DeviceControl> device)
    : device_(std::move(device)), name_(ReaderNameOf(*device_)) {}

IoResult DriverReader::Send(ULONG code, const std::vector<BYTE>& input, size_t outputLength,
                            DWORD timeoutMs) {
    return device_->Send(code, input, outputLength, timeoutMs);
}

// Sends a control whose answer is one ULONG. An answer of another size is a communication error
// even with a good status, and value is written only on success.
LONG DriverReader::ReadUlong(ULONG code, const std::vector<BYTE>& input, DWORD& value) {
    const IoResult result = Send(code, input, sizeof(ULONG));
    if (!Succeeded(result.status)) return PcscCodeOf(result.status);
    if (result.information != sizeof(ULONG)) return SCARD_F_COMM_ERROR;
    std::memcpy(&value, result.output.data(), sizeof(ULONG));
    return SCARD_S_SUCCESS;
}

LONG DriverReader::ReadAttributeUlong(ULONG tag, DWORD& value) {
    return ReadUlong(IOCTL_SMARTCARD_GET_ATTRIBUTE, UlongBytes(tag), value);
}

LONG DriverReader::Power(ULONG action) {
    return PcscCodeOf(Send(IOCTL_SMARTCARD_POWER, UlongBytes(action), kLargestAtr).status);
}

// A failed read, or an answer that is not exactly one byte, counts as no card.
bool DriverReader::CardPresent() {
    const IoResult result = Send(IOCTL_SMARTCARD_GET_ATTRIBUTE, UlongBytes(SCARD_ATTR_ICC_PRESENCE), 1);
    return Succeeded(result.status) && result.information == 1 && result.output[0] != 0;
}

bool DriverReader::WaitForPresence(bool present, DWORD timeoutMs) {
    const ULONG code = present ? IOCTL_SMARTCARD_IS_PRESENT : IOCTL_SMARTCARD_IS_ABSENT;
    // A request cancelled at the time-out ends with an error status and gives false. The test is
    // for plain success, so an informational status gives false as well.
    return Send(code, {}, 0, timeoutMs).status == kSuccess;
}

// Brings a card to a selected protocol: a cold reset for a card not reset
// yet, then the selection; a card with a protocol keeps it.
LONG DriverReader::Negotiate(DWORD preferredProtocols, DWORD& protocol) {
    DWORD state = 0;
    LONG code = ReadUlong(IOCTL_SMARTCARD_GET_STATE, {}, state);
    if (code != SCARD_S_SUCCESS) return code;
    // In the specific state the protocol is already fixed, so the caller's mask is only tested
    // against it. With T1 (2) selected, a mask of 3 gives 3 & 2 = 2 and succeeds; T0 alone gives 1
    // & 2 = 0 and a mismatch.
    if (state == SCARD_SPECIFIC) {
        code = ReadAttributeUlong(SCARD_ATTR_CURRENT_PROTOCOL_TYPE, protocol);
        if (code != SCARD_S_SUCCESS) return code;
        return (preferredProtocols & protocol) != 0 ? SCARD_S_SUCCESS : SCARD_E_PROTO_MISMATCH;
    }
    // The state values are ordered, so this covers the states below negotiable, powered included.
    // A negotiable card has already answered a reset and goes straight to the selection.
    if (state < SCARD_NEGOTIABLE) {
        code = Power(SCARD_COLD_RESET);
        if (code != SCARD_S_SUCCESS) return code;
    }
    return ReadUlong(IOCTL_SMARTCARD_SET_PROTOCOL, UlongBytes(preferredProtocols), protocol);
}

LONG DriverReader::Connect(DWORD shareMode, DWORD preferredProtocols, DWORD& activeProtocol) {
    if (shareMode != SCARD_SHARE_SHARED && shareMode != SCARD_SHARE_EXCLUSIVE) return SCARD_E_INVALID_VALUE;
    if ((preferredProtocols & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) == 0) return SCARD_E_INVALID_VALUE;
    std::lock_guard<std::mutex> guard(lock_);
    if (!CardPresent()) return SCARD_E_NO_SMARTCARD;
    // An exclusive holder blocks everyone else, and exclusive use needs zero open connections.
    // Presence was tested first, so an empty reader reports a missing card rather than a sharing
    // violation.
    if (exclusive_ || (shareMode == SCARD_SHARE_EXCLUSIVE && connections_ > 0)) {
        return SCARD_E_SHARING_VIOLATION;
    }
    DWORD protocol = 0;
    const LONG negotiated = Negotiate(preferredProtocols & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), protocol);
    if (negotiated != SCARD_S_SUCCESS) return negotiated;
    // Counted only after the negotiation succeeded, so a failed attempt leaves the sharing state
    // and activeProtocol as they were.
    ++connections_;
    exclusive_ = shareMode == SCARD_SHARE_EXCLUSIVE;
    activeProtocol = protocol;
    return SCARD_S_SUCCESS;
}

LONG DriverReader::Disconnect(DWORD disposition) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Stops at zero: a negative count would let an exclusive request pass the check in Connect
        // while another connection is open.
        if (connections_ > 0) --connections_;
        if (connections_ == 0) exclusive_ = false;
    }
    switch (disposition) {
        case SCARD_LEAVE_CARD: return SCARD_S_SUCCESS;
        // The result of the power step is dropped, as the connection has already been given up.
        case SCARD_RESET_CARD: Power(SCARD_WARM_RESET); return SCARD_S_SUCCESS;
        case SCARD_UNPOWER_CARD:
        case SCARD_EJECT_CARD: Power(SCARD_POWER_DOWN); return SCARD_S_SUCCESS;
        default: return SCARD_E_INVALID_VALUE;
    }
}

LONG DriverReader::Status(DWORD& state, DWORD& protocol, std::vector<BYTE>& atr) {
    if (!CardPresent()) return SCARD_W_REMOVED_CARD;
    DWORD readerState = 0;
    DWORD readerProtocol = 0;
    LONG code = ReadUlong(IOCTL_SMARTCARD_GET_STATE, {}, readerState);
    if (code == SCARD_S_SUCCESS) code = ReadAttributeUlong(SCARD_ATTR_CURRENT_PROTOCOL_TYPE, readerProtocol);
    if (code != SCARD_S_SUCCESS) return code;
    const IoResult read = Send(IOCTL_SMARTCARD_GET_ATTRIBUTE, UlongBytes(SCARD_ATTR_ATR_STRING), kLargestAtr);
    if (!Succeeded(read.status)) return PcscCodeOf(read.status);
    // The outputs are assigned only after the reads above have succeeded, so a failing call leaves
    // the caller's values alone.
    state = readerState;
    protocol = readerProtocol;
    atr.assign(read.output.begin(), read.output.begin() + read.information);
    return SCARD_S_SUCCESS;
}

LONG DriverReader::Transmit(const std::vector<BYTE>& command, std::vector<BYTE>& response) {
    DWORD received = 0;
    return Transmit(SCARD_PROTOCOL_T1, command, 65536, response, received);
}

LONG DriverReader::Transmit(DWORD protocol, const std::vector<BYTE>& command, DWORD capacity,
                            std::vector<BYTE>& response, DWORD& receivedProtocol) {
    const SCARD_IO_REQUEST header = {protocol, static_cast<DWORD>(kHeader)};
    std::vector<BYTE> input(kHeader + command.size());
    std::memcpy(input.data(), &header, kHeader);
    if (!command.empty()) std::memcpy(input.data() + kHeader, command.data(), command.size());
    const IoResult sent = Send(IOCTL_SMARTCARD_TRANSMIT, input, kHeader + capacity);
    if (!Succeeded(sent.status)) return PcscCodeOf(sent.status);
    // The answer must hold its 8-byte header and fit the buffer: 10 reported bytes leave a 2-byte
    // response, and 8 leave an empty one.
    if (sent.information < kHeader || sent.information > sent.output.size()) return SCARD_F_COMM_ERROR;
    SCARD_IO_REQUEST answered;
    std::memcpy(&answered, sent.output.data(), kHeader);
    receivedProtocol = answered.dwProtocol;
    response.assign(sent.output.begin() + kHeader, sent.output.begin() + sent.information);
    return SCARD_S_SUCCESS;
}

}  // namespace driver_reader
