#pragma once
// Watches what the calling thread hands back to operator delete: a test names
// the texts that must never sit in released memory (a secret, a request
// piece), runs the code under test, and asks which of them were seen. The
// test program's global operator new/delete are replaced for this
// (FreedMemoryWatch.cpp); other threads are not watched.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// The next allocation of exactly `bytes` that the calling thread makes fails
// with std::bad_alloc, as when memory runs out at that point; 0 cancels.
void RefuseNextAllocationOf(size_t bytes);

class FreedMemoryWatch {
public:
    // Both forms copy the needles before the watch starts, so no copy of a
    // needle made for the call itself is released while watching. A needle
    // built as a temporary in the argument is released only after the watch
    // has started, and is then found: name it first.
    FreedMemoryWatch(std::initializer_list<std::string_view> needles);
    explicit FreedMemoryWatch(const std::vector<std::string>& needles);
    ~FreedMemoryWatch();
    FreedMemoryWatch(const FreedMemoryWatch&) = delete;
    FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

    // Ends the watch and gives the needles found in any released block.
    std::vector<std::string> Stop();

    // Called from operator delete; allocates nothing.
    void Scan(const void* block, size_t size) noexcept;

private:
    void Begin();

    std::vector<std::string> needles_;
    std::vector<char> seen_;
    bool watching_ = false;
};
