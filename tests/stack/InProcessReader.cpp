/*
 * Answers the reader pipe's requests from a few fields in memory: whether a card is present, the
 * reader state and the agreed protocol. The pipe server passes each request to Handle, which reads
 * or changes those fields and sends card commands on to the signing card. A test calls Insert,
 * Remove and Swap meanwhile, so one mutex guards the fields and an event wakes requests that wait
 * for a card to come or go.
 */
#include "InProcessReader.h"

#include <ReaderIoctls.h>

#include <string>

namespace stacktest {
namespace {

namespace io = readerpipe;

// Copies the bytes into the answer, so callers may pass the address of a local, or of a field
// whose lock is released on return.
io::Answer Value(const void* data, DWORD size) {
    io::Answer answer;
    const BYTE* bytes = static_cast<const BYTE*>(data);
    answer.output.assign(bytes, bytes + size);
    answer.information = size;
    return answer;
}

io::Answer Status(LONG status) {
    io::Answer answer;
    answer.status = status;
    return answer;
}

// Reads a little-endian number: 02 00 00 00 gives 2. Input shorter than four bytes gives
// 0xFFFFFFFF. The top byte is cast first because shifting it as an int could reach the sign bit.
DWORD InputUlong(const io::Bytes& input) {
    return input.size() < 4 ? 0xFFFFFFFF
                            : input[0] | (input[1] << 8) | (input[2] << 16) |
                                  (static_cast<DWORD>(input[3]) << 24);
}

}  // namespace

// The card is kept by pointer and must outlive the reader. The handler captures this, so server_
// is declared as the last member: it is built after the fields the handler uses and destroyed
// before them.
InProcessReader::InProcessReader(card::SigningCard& card, DWORD unit)
    : card_(&card), unit_(unit),
      server_([this](DWORD code, const io::Bytes& input, DWORD capacity, HANDLE gone) {
          return Handle(code, input, capacity, gone);
      }) {}

bool InProcessReader::Start(unsigned instance) { return server_.Start(instance); }
void InProcessReader::Stop() { server_.Stop(); }

void InProcessReader::Insert() {
    std::lock_guard<std::mutex> guard(lock_);
    present_ = true;
    state_ = 3;
    protocol_ = 0;
    // Wakes waiting presence requests, which then check present_ again under the lock.
    SetEvent(changed_.get());
}

// Leaves state, protocol and event as they were, so waiting requests are not woken. A transmit
// that has already picked up its card pointer finishes with the old card.
void InProcessReader::Swap(card::SigningCard& card) {
    std::lock_guard<std::mutex> guard(lock_);
    card_ = &card;
}

void InProcessReader::Remove() {
    std::lock_guard<std::mutex> guard(lock_);
    present_ = false;
    state_ = 1;
    protocol_ = 0;
    SetEvent(changed_.get());
}

io::Answer InProcessReader::Attribute(DWORD tag) {
    static const std::string vendor = "Tavlin", type = "Virtual Smart Card Reader";
    // The mutex is not recursive, so Handle must call this method without holding it.
    std::lock_guard<std::mutex> guard(lock_);
    switch (tag) {
    case io::kAttrVendorName: return Value(vendor.data(), static_cast<DWORD>(vendor.size()));
    case io::kAttrVendorIfdType: return Value(type.data(), static_cast<DWORD>(type.size()));
    case io::kAttrDeviceUnit: return Value(&unit_, 4);
    case io::kAttrCurrentProtocolType: return Value(&protocol_, 4);
    case io::kAttrIccPresence: {
        const BYTE presence = present_ ? 2 : 0;
        return Value(&presence, 1);
    }
    case io::kAttrAtrString:
        if (!present_) return Status(io::kStatusNoMedia);
        return Value(card::CardAtr().data(), static_cast<DWORD>(card::CardAtr().size()));
    default: return Status(io::kStatusNotSupported);
    }
}

io::Answer InProcessReader::Handle(DWORD code, const io::Bytes& input, DWORD capacity,
                                   HANDLE clientGone) {
    switch (code) {
    case io::kIoctlGetAttribute: return Attribute(InputUlong(input));
    case io::kIoctlGetState: {
        std::lock_guard<std::mutex> guard(lock_);
        return Value(&state_, 4);
    }
    case io::kIoctlIsPresent:
    case io::kIoctlIsAbsent: {
        const bool wantPresent = code == io::kIoctlIsPresent;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (present_ == wantPresent) return Status(io::kStatusSuccess);
                // Reset under the lock that Insert and Remove also take. A change made after the
                // check above sets the event later and is not erased by this reset.
                ResetEvent(changed_.get());
            }
            HANDLE handles[2] = {changed_.get(), clientGone};
            // The lock is free during the wait, or Insert and Remove could never run. A client
            // that has gone, or a failed wait, ends the request as cancelled.
            if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0)
                return Status(io::kStatusCancelled);
        }
    }
    case io::kIoctlPower: {
        std::lock_guard<std::mutex> guard(lock_);
        if (!present_) return Status(io::kStatusNoMedia);
        // Each power request resets the card, powering down included, and drops the agreed
        // protocol. Requests other than power down also return the ATR.
        card_->Reset();
        if (InputUlong(input) == io::kPowerDown) {
            state_ = 3;
            protocol_ = 0;
            return Status(io::kStatusSuccess);
        }
        state_ = 5;
        protocol_ = 0;
        return Value(card::CardAtr().data(), static_cast<DWORD>(card::CardAtr().size()));
    }
    case io::kIoctlSetProtocol: {
        std::lock_guard<std::mutex> guard(lock_);
        if (!present_) return Status(io::kStatusNoMedia);
        const DWORD mask = InputUlong(input);
        // Bit 2 is preferred over bit 1, and an empty mask counts as 2. So masks 0, 2 and 3 give
        // 2, mask 1 gives 1, and mask 4 gives 0, which is refused below.
        protocol_ = (mask == 0 || (mask & 2) != 0) ? 2 : (mask & 1) != 0 ? 1 : 0;
        if (protocol_ == 0) return Status(io::kStatusInvalidDeviceState);
        state_ = 6;
        return Value(&protocol_, 4);
    }
    case io::kIoctlTransmit: {
        DWORD protocol = 0;
        card::SigningCard* card = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!present_) return Status(io::kStatusNoMedia);
            protocol = protocol_;
            // Only the pointer is taken under the lock; the card works without it, so a long
            // command does not hold up the other requests.
            card = card_;
        }
        // Both sizes must exceed the 8-byte header: this keeps the subtractions below from
        // wrapping around and leaves at least one command byte.
        if (input.size() <= 8 || capacity <= 8) return Status(io::kStatusInvalidParameter);
        card::Bytes response = card->Process(input.data() + 8, input.size() - 8);
        if (response.size() > capacity - 8) return Status(io::kStatusBufferTooSmall);
        io::Answer answer;
        // The answer starts with the protocol and the header's own length. With protocol 2 and a
        // response of 90 00 the output is 02 00 00 00 08 00 00 00 90 00, and information is 10.
        const DWORD header[2] = {protocol, 8};
        answer.output.assign(reinterpret_cast<const BYTE*>(header),
                             reinterpret_cast<const BYTE*>(header) + 8);
        answer.output.insert(answer.output.end(), response.begin(), response.end());
        answer.information = static_cast<DWORD>(answer.output.size());
        return answer;
    }
    default: return Status(io::kStatusNotSupported);
    }
}

}  // namespace stacktest
