#pragma once
// The card service's side of the emulator pipe: keeps connecting to the
// driver's pipe, announces the signing card with its ATR on every
// connection, and answers every request of the driver from the card.

#include <SigningCard.h>

#include <windows.h>

#include <UniqueHandle.h>

#include <thread>

namespace cardservice {

class EmulatorLink {
public:
    explicit EmulatorLink(card::SigningCard& card) : card_(card) {}
    ~EmulatorLink() { Stop(); }
    EmulatorLink(const EmulatorLink&) = delete;
    EmulatorLink& operator=(const EmulatorLink&) = delete;

    void Start();
    void Stop();

private:
    void Run();

    card::SigningCard& card_;
    seldorn::UniqueKernelHandle stop_;
    std::thread thread_;
};

}  // namespace cardservice
