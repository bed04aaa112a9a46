/*
 * Runs a background thread that connects to the emulator, inserts the card and lets the client's
 * script pass each request to the card. When the connection ends the thread starts over with a new
 * client, until Stop sets the event and joins the thread.
 */
#include "EmulatorLink.h"

#include <EmulatorClient.h>

namespace cardservice {
namespace {

constexpr DWORD kRetryMs = 500;

emulator::Reply Answer(card::SigningCard& card, const emulator::Received& request) {
    switch (request.type()) {
    case emulator::kTransmit: {
        // The body is binary and may hold zero bytes, so its size is passed on with it.
        const std::string command = request.body();
        const card::Bytes response =
            card.Process(reinterpret_cast<const BYTE*>(command.data()), command.size());
        return emulator::Data(std::string(response.begin(), response.end()));
    }
    case emulator::kColdReset:
    case emulator::kWarmReset:
    case emulator::kPowerDown:
        card.Reset();
        return emulator::Ok();
    default:
        return emulator::Error(1);  // not a request this card knows
    }
}

}  // namespace

void EmulatorLink::Start() {
    // Manual reset matters: Run tests the event in several places, and an auto-reset event would
    // be used up by the first wait that saw it.
    stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    thread_ = std::thread([this] { Run(); });
}

void EmulatorLink::Stop() {
    // Makes Stop harmless before Start and when repeated, as the destructor does after an explicit
    // Stop.
    if (!thread_.joinable()) return;
    SetEvent(stop_.get());
    thread_.join();
}

void EmulatorLink::Run() {
    const card::Bytes& atr = card::CardAtr();
    while (WaitForSingleObject(stop_.get(), 0) == WAIT_TIMEOUT) {
        // A client per connection: its frame record ends with the connection.
        emulator::EmulatorClient client;
        client.SetScript([this](const emulator::Received& request) { return Answer(card_, request); });
        if (!client.Connect(kRetryMs)) {
            // Waiting on the event instead of sleeping lets Stop cut the pause short.
            WaitForSingleObject(stop_.get(), kRetryMs);
            continue;
        }
        // Each connection starts with the application unselected, whatever the last one left
        // behind.
        card_.Reset();
        if (client.Insert(std::string(atr.begin(), atr.end()))) {
            while (!client.WaitForDisconnected(kRetryMs) &&
                   WaitForSingleObject(stop_.get(), 0) == WAIT_TIMEOUT) {
            }
        }
        client.Disconnect();
    }
}

}  // namespace cardservice
