#include "StackResidue.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "SecureWipe.h"

namespace {

// Deeper than any call the tests make; the main thread's stack has 2 MiB.
constexpr std::size_t kAreaBytes = 512 * 1024;
// The deepest part of the area must still hold the pattern afterwards.
constexpr std::size_t kUntouchedBytes = 4096;
constexpr unsigned char kPattern = 0xA5;

// Fills kAreaBytes just below its own frame, which is where the next call
// of the same caller places its frames, and gives the area's lowest address.
__attribute__((noinline)) std::uintptr_t FillAreaBelowCaller() {
    auto* area = static_cast<volatile unsigned char*>(__builtin_alloca(kAreaBytes));
    for (std::size_t i = 0; i < kAreaBytes; ++i) area[i] = kPattern;
    return reinterpret_cast<std::uintptr_t>(area);
}

}  // namespace

__attribute__((noinline)) StackResidue StackResidueOf(const std::function<void()>& call,
                                                      const std::vector<std::string>& needles) {
    // Allocated before the call, so that nothing below is touched once it has
    // returned but by the copy loop, which calls nothing.
    std::vector<unsigned char> copy(kAreaBytes);

    const std::uintptr_t bottom = FillAreaBelowCaller();
    call();
    const auto* area = reinterpret_cast<const volatile unsigned char*>(bottom);
    unsigned char* out = copy.data();
    for (std::size_t i = 0; i < kAreaBytes; ++i) out[i] = area[i];

    StackResidue residue;
    residue.stayedInArea =
        std::all_of(copy.begin(), copy.begin() + kUntouchedBytes,
                    [](unsigned char byte) { return byte == kPattern; });
    for (const std::string& needle : needles)
        if (!needle.empty() &&
            std::search(copy.begin(), copy.end(), needle.begin(), needle.end()) != copy.end())
            residue.found.push_back(needle);
    // The copy may hold the very secrets searched for.
    seldorn::SecureWipe(copy.data(), copy.size());
    return residue;
}
