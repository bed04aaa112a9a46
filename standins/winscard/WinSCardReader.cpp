// The reader interface's default operations, apart from the service's
// functions, so that a module with SCard* functions of its own can use
// readers too.
#include "WinSCardStandin.h"

namespace winscard_standin {

LONG Reader::Transmit(DWORD protocol, const std::vector<BYTE>& command, DWORD,
                      std::vector<BYTE>& response, DWORD& receivedProtocol) {
    const LONG sent = Transmit(command, response);
    if (sent == SCARD_S_SUCCESS) receivedProtocol = protocol;
    return sent;
}

bool Reader::CardPresent() {
    DWORD state = 0;
    DWORD protocol = 0;
    std::vector<BYTE> atr;
    return Status(state, protocol, atr) == SCARD_S_SUCCESS;
}

bool Reader::WaitForPresence(bool present, DWORD timeoutMs) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        if (CardPresent() == present) return true;
        if (timeoutMs != INFINITE && GetTickCount64() - start >= timeoutMs) return false;
        Sleep(10);
    }
}

}  // namespace winscard_standin
