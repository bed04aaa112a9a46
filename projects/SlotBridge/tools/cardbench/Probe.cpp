/*
 * Sends one echo command to the card in the matching reader and prints each stage: reader,
 * protocol, ATR, bytes sent and bytes received. Each stage relies on the connection made before
 * it, and a failure ends the command with kExitFailed, except an unreadable ATR, which is only
 * reported. The context, reader list and card connection are held by local owners, which are
 * destroyed in reverse order.
 */
#include <windows.h>
#include <winscard.h>

#include <cstring>

#include "Commands.h"
#include "Output.h"
#include "PcscReaders.h"

namespace {

constexpr DWORD kAtrBytes = 64;
// Room for 256 data bytes and the two status bytes of a short response.
constexpr DWORD kAnswerBytes = 258;
// The stub card's echo command: class 0x80, instruction 0xEE, Lc 4 and its payload.
constexpr BYTE kEchoCommand[] = {0x80, 0xEE, 0x00, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF};
constexpr BYTE kEchoPayload[] = {0xDE, 0xAD, 0xBE, 0xEF};

bool IsStubEcho(const BYTE* answer, DWORD length) {
    // The length is tested first, so the later reads stay within the received bytes: four payload
    // bytes and the status 90 00 make six.
    return length == sizeof(kEchoPayload) + 2 &&
           std::memcmp(answer, kEchoPayload, sizeof(kEchoPayload)) == 0 && answer[4] == 0x90 &&
           answer[5] == 0x00;
}

// The ATR line; a status that cannot be read is reported and the probe goes on.
void PrintAtr(SCARDHANDLE card) {
    BYTE atr[kAtrBytes];
    // Goes in as the buffer's capacity and comes back as the ATR's length.
    DWORD atrLength = kAtrBytes;
    DWORD state = 0;
    DWORD protocol = 0;
    const LONG result = SCardStatusW(card, nullptr, nullptr, &state, &protocol, atr, &atrLength);
    if (result != SCARD_S_SUCCESS) {
        Err(L"SCardStatus failed: 0x%08X\n", static_cast<unsigned>(result));
        return;
    }
    Out(L"ATR:      ");
    PrintHex(atr, atrLength < kAtrBytes ? atrLength : kAtrBytes);
    Out(L"\n");
}

}  // namespace

int CmdProbe() {
    seldorn::UniqueSCardContext context;
    if (!EstablishSystemContext(context)) return kExitFailed;
    seldorn::SCardAutoList readers(context.get());
    // The result points into the reader list, so that list must outlive every use of the name.
    const wchar_t* reader =
        ListAllReaders(context.get(), readers) ? FindTavlinReader(readers.text()) : nullptr;
    if (reader == nullptr) {
        Err(L"Tavlin reader not found.\n");
        return kExitFailed;
    }
    Out(L"Reader:  %s\n", reader);

    SCARDHANDLE connected = 0;
    DWORD activeProtocol = 0;
    const LONG connect = SCardConnectW(context.get(), reader, SCARD_SHARE_SHARED,
                                       SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &connected,
                                       &activeProtocol);
    if (connect != SCARD_S_SUCCESS) {
        Err(L"SCardConnect failed: 0x%08X %s\n", static_cast<unsigned>(connect),
            connect == SCARD_E_NO_SMARTCARD ? L"(no card in the reader)" : L"");
        return kExitFailed;
    }
    // Left as it is on every path: no reset, no power-down.
    const seldorn::UniqueSCardConnection card(connected);
    // The protocol agreed at connect also picks the header for SCardTransmit; the two must match.
    const bool t1 = activeProtocol == SCARD_PROTOCOL_T1;
    Out(L"Protocol: T=%lu\n", t1 ? 1UL : 0UL);
    PrintAtr(card.get());

    Out(L"Send:     ");
    PrintHex(kEchoCommand, sizeof(kEchoCommand));
    Out(L"\n");
    BYTE answer[kAnswerBytes];
    DWORD answerLength = kAnswerBytes;
    const LONG sent = SCardTransmit(card.get(), t1 ? SCARD_PCI_T1 : SCARD_PCI_T0, kEchoCommand,
                                    sizeof(kEchoCommand), nullptr, answer, &answerLength);
    if (sent != SCARD_S_SUCCESS) {
        Err(L"SCardTransmit failed: 0x%08X\n", static_cast<unsigned>(sent));
        return kExitFailed;
    }
    if (answerLength > kAnswerBytes) answerLength = kAnswerBytes;
    Out(L"Recv:     ");
    PrintHex(answer, answerLength);
    Out(L"\n");
    // Any completed exchange counts as success; the echo test only chooses the wording.
    Out(L"\n%s\n", IsStubEcho(answer, answerLength)
                      ? L"PASS: the stub card echoed the payload and answered 9000."
                      : L"Round trip completed. (Payload echo is the stub card signature; a real "
                        L"card answers differently.)");
    return kExitSuccess;
}
