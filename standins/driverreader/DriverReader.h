#pragma once
// The smart card service's side of the reader driver, for the WinSCard
// stand-in: a reader whose every operation is an I/O control sent to the
// driver's device, as Windows' smart card service sends them. Only the
// documented behaviour the system relies on is played:
// - the name: the vendor-name and device-type attributes and the device
//   unit, "<vendor> <type> <unit>";
// - SCardConnectW: the presence attribute, then a cold reset for a card not
//   yet reset and the protocol selection with the preferred protocols for a
//   card without one (a later connection must accept the selected protocol);
// - SCardStatusW: the reader state, the current protocol and the ATR
//   attribute;
// - SCardTransmit: IOCTL_SMARTCARD_TRANSMIT with the caller's protocol in the
//   SCARD_IO_REQUEST header and room for the caller's receive buffer;
// - SCardGetStatusChangeW: IOCTL_SMARTCARD_IS_PRESENT / IS_ABSENT, cancelled
//   when the caller's time-out passes;
// - SCardDisconnect: SCARD_RESET_CARD a warm reset, SCARD_UNPOWER_CARD and
//   SCARD_EJECT_CARD a power-down, SCARD_LEAVE_CARD nothing.
// Driver statuses become PC/SC codes by PcscCodeOf.

#include <windows.h>
#include <winscard.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "WinSCardStandin.h"

namespace driver_reader {

using NtStatus = LONG;

struct IoResult {
    NtStatus status = 0;
    ULONG_PTR information = 0;
    std::vector<BYTE> output;  // the output buffer as the driver left it
};

// One reader device of the driver: sends one I/O control and waits for its
// completion. Calls may come from several threads at once.
class DeviceControl {
public:
    virtual ~DeviceControl() = default;
    // An output buffer of outputLength bytes (none for 0). When timeoutMs
    // passes first, the request is cancelled and its completion awaited.
    virtual IoResult Send(ULONG code, const std::vector<BYTE>& input, size_t outputLength,
                          DWORD timeoutMs) = 0;
};

// The PC/SC code the smart card service reports for a driver status.
LONG PcscCodeOf(NtStatus status);

// "<vendor name> <device type> <unit>" from the device's attributes; empty
// when one of them cannot be read.
std::wstring ReaderNameOf(DeviceControl& device);

class DriverReader : public winscard_standin::Reader {
public:
    explicit DriverReader(std::shared_ptr<DeviceControl> device);

    std::wstring Name() const override { return name_; }
    LONG Connect(DWORD shareMode, DWORD preferredProtocols, DWORD& activeProtocol) override;
    LONG Disconnect(DWORD disposition) override;
    LONG Status(DWORD& state, DWORD& protocol, std::vector<BYTE>& atr) override;
    LONG Transmit(const std::vector<BYTE>& command, std::vector<BYTE>& response) override;
    LONG Transmit(DWORD protocol, const std::vector<BYTE>& command, DWORD capacity,
                  std::vector<BYTE>& response, DWORD& receivedProtocol) override;
    bool CardPresent() override;
    bool WaitForPresence(bool present, DWORD timeoutMs) override;

private:
    IoResult Send(ULONG code, const std::vector<BYTE>& input, size_t outputLength,
                  DWORD timeoutMs = INFINITE);
    LONG ReadUlong(ULONG code, const std::vector<BYTE>& input, DWORD& value);
    LONG ReadAttributeUlong(ULONG tag, DWORD& value);
    LONG Power(ULONG action);
    LONG Negotiate(DWORD preferredProtocols, DWORD& protocol);

    const std::shared_ptr<DeviceControl> device_;
    const std::wstring name_;
    std::mutex lock_;  // sharing of connections
    int connections_ = 0;
    bool exclusive_ = false;
};

}  // namespace driver_reader
