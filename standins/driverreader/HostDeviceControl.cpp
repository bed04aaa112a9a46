#include "HostDeviceControl.h"

namespace driver_reader {

IoResult HostDeviceControl::Send(ULONG code, const std::vector<BYTE>& input, size_t outputLength,
                                 DWORD timeoutMs) {
    const std::shared_ptr<wdfhost::Request> request = host_.SendIoControl(
        device_, code, std::string(input.begin(), input.end()), outputLength);
    if (!request->WaitCompleted(timeoutMs)) {
        // The request may not be parked yet when the time runs out: cancel
        // until it has been completed one way or the other.
        while (!request->WaitCompleted(0)) {
            host_.CancelRequest(request);
            request->WaitCompleted(10);
        }
    }
    IoResult result;
    result.status = request->Status();
    result.information = request->Information();
    const std::string output = request->Output();
    result.output.assign(output.begin(), output.end());
    return result;
}

std::shared_ptr<DriverReader> AddDriverReader(wdfhost::Host& host, WDFDEVICE device) {
    auto reader = std::make_shared<DriverReader>(std::make_shared<HostDeviceControl>(host, device));
    winscard_standin::AddReader(reader);
    return reader;
}

}  // namespace driver_reader
