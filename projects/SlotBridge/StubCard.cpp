#include "StubCard.h"

#include <cstring>

#include "CardChannel.h"

namespace {

constexpr BYTE kSelectCla = 0x00;
constexpr BYTE kSelectIns = 0xA4;
constexpr ULONG kHeaderLength = 4;  // CLA INS P1 P2
constexpr ULONG kStatusWordLength = 2;

ULONG PutStatusWord(BYTE* at, BYTE sw1, BYTE sw2) {
    at[0] = sw1;
    at[1] = sw2;
    return kStatusWordLength;
}

}  // namespace

NTSTATUS CardChannel::StartStubCard() {
    LogWrite(MVN_LOG_TAG, "INFO", "channel: STUB card backend - no emulator required.");
    SetCard(TRUE, StubAtr, sizeof(StubAtr));
    return STATUS_SUCCESS;
}

// Fails only with STATUS_BUFFER_TOO_SMALL (a command under 4 bytes, a
// capacity under 2, or an echo that does not fit); every other outcome is
// carried in the status word.
NTSTATUS CardChannel::StubAnswer(const BYTE* command, ULONG commandLength, BYTE* response,
                                 ULONG capacity, ULONG* responseLength) {
    *responseLength = 0;
    if (commandLength < kHeaderLength || capacity < kStatusWordLength) return STATUS_BUFFER_TOO_SMALL;

    const BYTE cla = command[0];
    const BYTE ins = command[1];
    if (cla == EchoApdu::Cla && ins == EchoApdu::Ins && commandLength > kHeaderLength) {
        // Lc larger than the data present echoes only the data present; bytes
        // after the first 5 + Lc are ignored.
        const ULONG lc = command[kHeaderLength];
        const ULONG present = commandLength - (kHeaderLength + 1);
        const ULONG echoed = lc < present ? lc : present;
        if (echoed + kStatusWordLength > capacity) return STATUS_BUFFER_TOO_SMALL;
        // The request's input and output may share one buffer.
        std::memmove(response, command + kHeaderLength + 1, echoed);
        *responseLength = echoed + PutStatusWord(response + echoed, 0x90, 0x00);
        return STATUS_SUCCESS;
    }
    if (cla == kSelectCla && ins == kSelectIns) {
        *responseLength = PutStatusWord(response, 0x90, 0x00);
        return STATUS_SUCCESS;
    }
    // Instruction not supported; also the echo command without its Lc byte.
    *responseLength = PutStatusWord(response, 0x6D, 0x00);
    return STATUS_SUCCESS;
}
