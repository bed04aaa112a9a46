// The built-in stub card: a mode of the card channel.

#include "StubCard.h"

#include "CardChannel.h"

const BYTE StubAtr[5] = {0x3B, 0x80, 0x80, 0x01, 0x01};

NTSTATUS CardChannel::StartStubCard() {
    LogWrite(MVN_LOG_TAG, "INFO", "channel: STUB card backend - no emulator required.");
    SetCard(TRUE, StubAtr, sizeof(StubAtr));
    return STATUS_SUCCESS;
}

NTSTATUS CardChannel::StubAnswer(const BYTE* command, ULONG commandLength, BYTE* response,
                                 ULONG capacity, ULONG* responseLength) {
    (void)command;
    (void)commandLength;
    (void)response;
    (void)capacity;
    if (responseLength != nullptr) *responseLength = 0;
    return STATUS_NOT_IMPLEMENTED;
}
