/*
 * Answers the smart card I/O controls for the reader. EvtIoDeviceControl picks a handler by
 * control code and then finishes the request through CompleteRequest, which also keeps the last
 * failure; only a missing channel and a parked presence request bypass that step. Handlers put
 * their answer in the request's own buffer, mostly through ReturnBytes, and report the byte count.
 * Card access goes through context->channel. The state, protocol and last error in the device
 * context are shared between requests, so the code here touches those fields only under the wait
 * lock.
 */
#include "ReaderIoctl.h"

#include <cstring>

#include "CardChannel.h"

namespace {

// A transmit's I/O request header, as the smart card service sends it.
constexpr size_t kIoHeaderLength = sizeof(SCARD_IO_REQUEST);
// Bounds both the command that HandleTransmit accepts and the response capacity it offers to the
// channel.
constexpr ULONG kLargestCommand = 65551;
constexpr ULONG kLargestAtr = 33;

// Spelled as single characters so that there is no closing NUL: sizeof is exactly the 6 bytes sent
// to the caller, where a string literal would send 7.
constexpr char kVendorName[] = {'T', 'a', 'v', 'l', 'i', 'n'};
constexpr char kVendorIfdType[] = {'V', 'i', 'r', 't', 'u', 'a', 'l', ' ', 'S', 'm', 'a', 'r', 't',
                                   ' ', 'C', 'a', 'r', 'd', ' ', 'R', 'e', 'a', 'd', 'e', 'r'};
constexpr ULONG kVendorIfdVersion = 0x00010000;
// SelectProtocol has a branch for each protocol offered here; keep the two in step.
constexpr ULONG kProtocolTypes = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
constexpr ULONG kClockKhz = 3580;
constexpr ULONG kDataRate = 9600;
constexpr ULONG kMaxIfsd = 254;
constexpr BYTE kIccPresent = 2;  // a card is present and swallowed

// Ties the lock to a scope, so an early return such as the one in ParkUntilChange releases it too.
// Copying is deleted because a second object would release the same lock again.
class WaitLockHeld {
public:
    // A null timeout waits without limit, so the acquire cannot time out and its result is not
    // looked at.
    explicit WaitLockHeld(WDFWAITLOCK lock) : lock_(lock) { WdfWaitLockAcquire(lock_, nullptr); }
    ~WaitLockHeld() { WdfWaitLockRelease(lock_); }
    WaitLockHeld(const WaitLockHeld&) = delete;
    WaitLockHeld& operator=(const WaitLockHeld&) = delete;

private:
    WDFWAITLOCK lock_;
};

// Writes `size` bytes when the output buffer holds them all.
NTSTATUS ReturnBytes(WDFREQUEST request, const void* data, size_t size, ULONG_PTR* information) {
    *information = 0;
    PVOID buffer = nullptr;
    // The framework refuses a buffer shorter than `size`, so an answer is written whole or not at
    // all. Asking for the 25-byte reader type with room for 10 gives STATUS_BUFFER_TOO_SMALL and
    // an information of 25.
    if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, size, &buffer, nullptr))) {
        *information = size;
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, data, size);
    *information = size;
    return STATUS_SUCCESS;
}

// Needs at least 4 input bytes and ignores those after them. On failure *value is left untouched,
// so callers test the status before using it.
NTSTATUS ReadInputUlong(WDFREQUEST request, ULONG* value) {
    PVOID buffer = nullptr;
    const NTSTATUS status = WdfRequestRetrieveInputBuffer(request, sizeof(ULONG), &buffer, nullptr);
    if (NT_SUCCESS(status)) std::memcpy(value, buffer, sizeof(ULONG));
    return status;
}

// Both fields change under one hold of the lock, so another holder cannot see a new state paired
// with the old protocol.
void SetStateAndProtocol(MVN_DEVICE_CONTEXT* context, ULONG state, ULONG protocol) {
    WaitLockHeld held(context->lock);
    context->state = state;
    context->protocol = protocol;
}

ULONG CurrentProtocol(MVN_DEVICE_CONTEXT* context) {
    WaitLockHeld held(context->lock);
    return context->protocol;
}

// Fetches the ATR into a local buffer first, because its length must be known before the output
// buffer can be checked against it. A length of 0 is answered as a missing card.
NTSTATUS ReturnAtr(MVN_DEVICE_CONTEXT* context, WDFREQUEST request, ULONG_PTR* information) {
    *information = 0;
    BYTE atr[kLargestAtr];
    const ULONG length = context->channel->GetAtr(atr, sizeof(atr));
    if (length == 0) return STATUS_NO_MEDIA_IN_DEVICE;
    return ReturnBytes(request, atr, length, information);
}

NTSTATUS SelectProtocol(MVN_DEVICE_CONTEXT* context, WDFREQUEST request, ULONG_PTR* information) {
    *information = 0;
    ULONG requested = 0;
    const NTSTATUS read = ReadInputUlong(request, &requested);
    if (!NT_SUCCESS(read)) return read;
    if (!context->channel->present) return STATUS_NO_MEDIA_IN_DEVICE;

    ULONG selected = 0;
    // T=1 wins wherever it is allowed: a mask of 3 (both) or 0 (no preference) selects T=1, and a
    // mask of 1 selects T=0. A mask holding only other bits is refused before the stored state or
    // protocol changes.
    if (requested == 0 || (requested & SCARD_PROTOCOL_T1) != 0) {
        selected = SCARD_PROTOCOL_T1;
    } else if ((requested & SCARD_PROTOCOL_T0) != 0) {
        selected = SCARD_PROTOCOL_T0;
    } else {
        return STATUS_INVALID_DEVICE_STATE;
    }
    SetStateAndProtocol(context, SCARD_SPECIFIC, selected);
    if (g_verbose) {
        LogWrite(MVN_LOG_TAG, "TRACE", "SET_PROTOCOL: requested 0x%08X -> selected T=%lu",
                 static_cast<unsigned>(requested), selected == SCARD_PROTOCOL_T1 ? 1UL : 0UL);
    }
    // The selection stays made when the answer cannot be written.
    return ReturnUlong(request, selected, information);
}

// Reading does not clear the value and a later success does not reset it; it stands until
// CompleteRequest records another failure. The lock covers just the copy, not the work on the
// request.
NTSTATUS ReturnLastError(MVN_DEVICE_CONTEXT* context, WDFREQUEST request, ULONG_PTR* information) {
    NTSTATUS lastError = 0;
    {
        WaitLockHeld held(context->lock);
        lastError = context->lastError;
    }
    return ReturnUlong(request, static_cast<ULONG>(lastError), information);
}

// Answers a presence request at once or parks it until the awaited change.
// The test of the card and the parking happen under the wait lock, which
// OnCardChange takes after the channel's flag has changed and before it
// empties the queue: a change is therefore either seen by the test or
// empties the queue after the request has been parked, never lost between.
// Returns true when the request has been parked.
bool ParkUntilChange(MVN_DEVICE_CONTEXT* context, WDFREQUEST request, bool waitForPresent,
                     NTSTATUS* status) {
    const WDFQUEUE queue = waitForPresent ? context->presentQueue : context->absentQueue;
    NTSTATUS forwarded = STATUS_SUCCESS;
    {
        WaitLockHeld held(context->lock);
        // Reduced to a bool so that it compares correctly with waitForPresent. With a card in, an
        // is-present request is answered at once, while an is-absent request is parked in the
        // absent-queue.
        const bool present = context->channel->present != 0;
        if (present == waitForPresent) {
            *status = STATUS_SUCCESS;
            return false;
        }
        // After a successful forward the request belongs to the queue and may be completed as soon
        // as the lock is released, so nothing below may touch it in that case.
        forwarded = WdfRequestForwardToIoQueue(request, queue);
    }
    if (NT_SUCCESS(forwarded)) return true;
    LogWrite(MVN_LOG_TAG, "WARN", "card tracking: forward to queue failed 0x%08X",
             StatusCode(forwarded));
    *status = forwarded;
    // A failed forward leaves the request with this callback; returning false makes
    // EvtIoDeviceControl complete it with the failure.
    return false;
}

// Stores the failure before completing, so a caller that sees it and then asks for the last error
// finds it in place. STATUS_BUFFER_TOO_SMALL is not stored; otherwise a last-error request with
// too small a buffer would overwrite the very value it asks for. The request must not be used
// after this call.
void CompleteRequest(MVN_DEVICE_CONTEXT* context, WDFREQUEST request, NTSTATUS status,
                     ULONG_PTR information) {
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) {
        WaitLockHeld held(context->lock);
        context->lastError = status;
    }
    WdfRequestCompleteWithInformation(request, status, information);
}

}  // namespace

NTSTATUS ReturnByte(WDFREQUEST request, BYTE value, ULONG_PTR* information) {
    return ReturnBytes(request, &value, sizeof(value), information);
}

NTSTATUS ReturnUlong(WDFREQUEST request, ULONG value, ULONG_PTR* information) {
    return ReturnBytes(request, &value, sizeof(value), information);
}

// Presence and interface status are answered as one byte, the other numbers as four, and the names
// and ATR at their own length. An unknown tag fails with STATUS_NOT_SUPPORTED, which
// CompleteRequest then records as the last error.
NTSTATUS HandleGetAttribute(MVN_DEVICE_CONTEXT* context, WDFREQUEST request, ULONG tag,
                            ULONG_PTR* information) {
    *information = 0;
    switch (tag) {
        case SCARD_ATTR_VENDOR_NAME:
            return ReturnBytes(request, kVendorName, sizeof(kVendorName), information);
        case SCARD_ATTR_VENDOR_IFD_TYPE:
            return ReturnBytes(request, kVendorIfdType, sizeof(kVendorIfdType), information);
        case SCARD_ATTR_VENDOR_IFD_VERSION:
            return ReturnUlong(request, kVendorIfdVersion, information);
        case SCARD_ATTR_PROTOCOL_TYPES:
            return ReturnUlong(request, kProtocolTypes, information);
        case SCARD_ATTR_DEFAULT_CLK:
        case SCARD_ATTR_MAX_CLK:
            return ReturnUlong(request, kClockKhz, information);
        case SCARD_ATTR_DEFAULT_DATA_RATE:
        case SCARD_ATTR_MAX_DATA_RATE:
            return ReturnUlong(request, kDataRate, information);
        case SCARD_ATTR_MAX_IFSD:
            return ReturnUlong(request, kMaxIfsd, information);
        case SCARD_ATTR_POWER_MGMT_SUPPORT:
        case SCARD_ATTR_CHARACTERISTICS:
            return ReturnUlong(request, 0, information);
        case SCARD_ATTR_CURRENT_PROTOCOL_TYPE:
            return ReturnUlong(request, CurrentProtocol(context), information);
        case SCARD_ATTR_ICC_PRESENCE:
            return ReturnByte(request, context->channel->present ? kIccPresent : 0, information);
        case SCARD_ATTR_ICC_INTERFACE_STATUS:
            // Relies on the numeric order of the card states: swallowed (3) gives 0, negotiable
            // (5) and specific (6) give 1.
            return ReturnByte(request, GetCardState(context) >= SCARD_NEGOTIABLE ? 1 : 0, information);
        case SCARD_ATTR_CURRENT_IO_STATE:
            return ReturnUlong(request, GetCardState(context), information);
        case SCARD_ATTR_ATR_STRING:
            return ReturnAtr(context, request, information);
        case SCARD_ATTR_DEVICE_UNIT:
            return ReturnUlong(request, context->unit, information);
        default:
            if (g_verbose) {
                LogWrite(MVN_LOG_TAG, "TRACE", "GET_ATTRIBUTE: unsupported tag 0x%08X",
                         static_cast<unsigned>(tag));
            }
            return STATUS_NOT_SUPPORTED;
    }
}

// Power-down finishes inside the switch and returns no data; both resets leave the switch to share
// the failure check, the state change and the ATR answer below it.
NTSTATUS HandlePower(MVN_DEVICE_CONTEXT* context, WDFREQUEST request, ULONG action,
                     ULONG_PTR* information) {
    *information = 0;
    CardChannel* channel = context->channel;
    if (!channel->present) return STATUS_NO_MEDIA_IN_DEVICE;

    NTSTATUS status = STATUS_SUCCESS;
    switch (action) {
        case SCARD_POWER_DOWN:
            status = channel->PowerDown();
            // State and protocol are changed only once the channel has reported success.
            if (NT_SUCCESS(status)) SetStateAndProtocol(context, SCARD_SWALLOWED, 0);
            if (g_verbose) {
                LogWrite(MVN_LOG_TAG, "TRACE", "POWER: down -> 0x%08X", StatusCode(status));
            }
            return status;
        case SCARD_COLD_RESET:
            status = channel->PowerDown();
            // A cold reset is a power-down followed by a reset; when the power-down fails, the
            // reset is skipped and that status is returned.
            if (NT_SUCCESS(status)) status = channel->ColdReset();
            break;
        case SCARD_WARM_RESET:
            status = channel->WarmReset();
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        LogWrite(MVN_LOG_TAG, "WARN", "POWER: reset (action %lu) failed 0x%08X", action,
                 StatusCode(status));
        return status;
    }

    // A reset voids the earlier protocol choice, so the protocol goes back to 0 until
    // SelectProtocol stores a new one.
    SetStateAndProtocol(context, SCARD_NEGOTIABLE, 0);
    BYTE atr[kLargestAtr];
    const ULONG atrLength = channel->GetAtr(atr, sizeof(atr));
    if (atrLength == 0) return STATUS_NO_MEDIA_IN_DEVICE;
    if (g_verbose) {
        LogWrite(MVN_LOG_TAG, "TRACE", "POWER: %s reset -> ATR %lu bytes",
                 action == SCARD_COLD_RESET ? "cold" : "warm", atrLength);
    }
    // The reset stays done when the ATR cannot be returned.
    return ReturnBytes(request, atr, atrLength, information);
}

// Input and output have the same layout: an 8-byte SCARD_IO_REQUEST, then the command or the
// response. The protocol named in the caller's header is not examined; the answer carries the
// stored one.
NTSTATUS HandleTransmit(MVN_DEVICE_CONTEXT* context, WDFREQUEST request, ULONG_PTR* information) {
    *information = 0;
    CardChannel* channel = context->channel;
    if (!channel->present) return STATUS_NO_MEDIA_IN_DEVICE;

    PVOID input = nullptr;
    size_t inputLength = 0;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, kIoHeaderLength, &input, &inputLength);
    if (!NT_SUCCESS(status)) return status;
    SCARD_IO_REQUEST sent;
    std::memcpy(&sent, input, kIoHeaderLength);
    // Protocol information beyond the bare header is skipped; a header length
    // that is too small or runs past the input counts as the bare header.
    size_t headerLength = sent.cbPciLength;
    // With 13 input bytes, a cbPciLength of 8 gives a 5-byte command, and so does 0 or 200, since
    // both count as 8. The header length never exceeds the input, so the subtraction below cannot
    // wrap; a bare header leaves 0 and is refused.
    if (headerLength < kIoHeaderLength || headerLength > inputLength) headerLength = kIoHeaderLength;
    const size_t commandLength = inputLength - headerLength;
    if (commandLength < 1 || commandLength > kLargestCommand) return STATUS_INVALID_PARAMETER;
    const BYTE* command = static_cast<const BYTE*>(input) + headerLength;

    PVOID output = nullptr;
    size_t outputLength = 0;
    status = WdfRequestRetrieveOutputBuffer(request, kIoHeaderLength, &output, &outputLength);
    if (!NT_SUCCESS(status)) return status;
    // Tested before the channel is called, so a command whose response has no room at all never
    // reaches the card.
    if (outputLength == kIoHeaderLength) return STATUS_BUFFER_TOO_SMALL;
    const size_t room = outputLength - kIoHeaderLength;
    // An output of 266 bytes leaves 258 for the response; one of 70000 is capped at 65551. The cap
    // comes before the cast, so narrowing to ULONG loses nothing.
    const ULONG capacity = static_cast<ULONG>(room < kLargestCommand ? room : kLargestCommand);

    if (g_verbose) {
        // Only the length and the first two bytes are logged. A one-byte command has no INS and
        // shows 00.
        LogWrite(MVN_LOG_TAG, "TRACE", "TRANSMIT: -> %llu bytes, CLA=%02X INS=%02X",
                 static_cast<unsigned long long>(commandLength), static_cast<unsigned>(command[0]),
                 commandLength > 1 ? static_cast<unsigned>(command[1]) : 0U);
    }
    BYTE* response = static_cast<BYTE*>(output) + kIoHeaderLength;
    ULONG responseLength = 0;
    // The channel writes directly into the request's buffer, behind the space kept for the header.
    // Input and output may share that buffer, so `command` must not be read after this call.
    status = channel->Transmit(command, static_cast<ULONG>(commandLength), response, capacity,
                               &responseLength);
    if (!NT_SUCCESS(status)) {
        LogWrite(MVN_LOG_TAG, "WARN", "TRANSMIT: failed 0x%08X", StatusCode(status));
        return status;
    }

    // The header is written only after success, and its length is part of the byte count: a bare
    // 2-byte status word gives an information of 10.
    const SCARD_IO_REQUEST received = {CurrentProtocol(context), kIoHeaderLength};
    std::memcpy(output, &received, kIoHeaderLength);
    *information = responseLength + kIoHeaderLength;
    if (g_verbose) LogWrite(MVN_LOG_TAG, "TRACE", "TRANSMIT: <- %lu bytes", responseLength);
    return STATUS_SUCCESS;
}

VOID EvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG ioControlCode) {
    MVN_DEVICE_CONTEXT* context = GetDeviceContext(WdfIoQueueGetDevice(queue));
    // The handlers use the channel pointer without testing it, so this check must stay ahead of
    // the switch.
    if (context->channel == nullptr) {
        WdfRequestComplete(request, STATUS_DEVICE_NOT_READY);
        return;
    }

    // Stays 0 for the branches that return no data, such as the presence requests.
    ULONG_PTR information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG argument = 0;
    switch (ioControlCode) {
        case IOCTL_SMARTCARD_POWER:
            status = ReadInputUlong(request, &argument);
            if (NT_SUCCESS(status)) status = HandlePower(context, request, argument, &information);
            break;
        case IOCTL_SMARTCARD_GET_ATTRIBUTE:
            status = ReadInputUlong(request, &argument);
            if (NT_SUCCESS(status)) status = HandleGetAttribute(context, request, argument, &information);
            break;
        case IOCTL_SMARTCARD_SET_ATTRIBUTE:
            break;  // accepted; nothing is stored
        case IOCTL_SMARTCARD_TRANSMIT:
            status = HandleTransmit(context, request, &information);
            break;
        case IOCTL_SMARTCARD_IS_PRESENT:
        case IOCTL_SMARTCARD_IS_ABSENT:
            if (ParkUntilChange(context, request, ioControlCode == IOCTL_SMARTCARD_IS_PRESENT, &status)) {
                // The request is parked and no longer owned here; going on to CompleteRequest
                // would complete it a second time.
                return;
            }
            break;
        case IOCTL_SMARTCARD_SET_PROTOCOL:
            status = SelectProtocol(context, request, &information);
            break;
        case IOCTL_SMARTCARD_GET_STATE:
            status = ReturnUlong(request, GetCardState(context), &information);
            break;
        case IOCTL_SMARTCARD_GET_LAST_ERROR:
            status = ReturnLastError(context, request, &information);
            break;
        default:
            if (g_verbose) {
                LogWrite(MVN_LOG_TAG, "TRACE", "unsupported IOCTL 0x%08X", static_cast<unsigned>(ioControlCode));
            }
            status = STATUS_NOT_SUPPORTED;
            break;
    }
    CompleteRequest(context, request, status, information);
}
