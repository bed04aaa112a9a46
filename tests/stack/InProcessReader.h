#pragma once
// A reader host inside the test program: serves the reader pipe like a
// driver host does, with the signing card behind it. It lets winscard.dll
// and the smart card CSP be tested where the reader's own behaviour is not
// the point.

#include <ReaderPipe.h>
#include <SigningCard.h>

#include <mutex>

namespace stacktest {

class InProcessReader {
public:
    explicit InProcessReader(card::SigningCard& card, DWORD unit = 0);
    ~InProcessReader() { Stop(); }

    bool Start(unsigned instance = 0);
    void Stop();
    void Insert();
    void Remove();
    // Another card in the reader, at once (no removal seen between).
    void Swap(card::SigningCard& card);

private:
    readerpipe::Answer Handle(DWORD code, const readerpipe::Bytes& input, DWORD capacity,
                              HANDLE clientGone);
    readerpipe::Answer Attribute(DWORD tag);

    card::SigningCard* card_;
    const DWORD unit_;
    std::mutex lock_;
    bool present_ = true;
    DWORD state_ = 3;  // swallowed: inserted, not yet reset
    DWORD protocol_ = 0;
    seldorn::UniqueKernelHandle changed_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    readerpipe::Server server_;
};

}  // namespace stacktest
