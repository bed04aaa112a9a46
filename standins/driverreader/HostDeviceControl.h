#pragma once
// A reader device of the framework host as the smart card service reaches
// it: each Send is one I/O control on the device's default queue.

// The host first: it brings the NTSTATUS values along with Win32.
#include "WdfHost.h"

#include "DriverReader.h"

namespace driver_reader {

class HostDeviceControl : public DeviceControl {
public:
    // The host must outlive this object; the device must stay added.
    HostDeviceControl(wdfhost::Host& host, WDFDEVICE device) : host_(host), device_(device) {}

    IoResult Send(ULONG code, const std::vector<BYTE>& input, size_t outputLength,
                  DWORD timeoutMs) override;

private:
    wdfhost::Host& host_;
    const WDFDEVICE device_;
};

// A DriverReader over a device of the host, added to the WinSCard stand-in.
std::shared_ptr<DriverReader> AddDriverReader(wdfhost::Host& host, WDFDEVICE device);

}  // namespace driver_reader
