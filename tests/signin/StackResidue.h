#pragma once
// Which texts a call left behind in the stack area it used: the area below
// the caller's frame is filled with a pattern first, the call runs on the
// calling thread, and once it has returned the area is searched. A secret
// found there sat in a frame (a string's inline buffer, a moved-from
// temporary) that was left without being zeroed.

#include <functional>
#include <string>
#include <vector>

struct StackResidue {
    std::vector<std::string> found;  // the needles seen in the area, in needle order
    bool stayedInArea = false;       // the call did not reach the bottom of the area
};

// Needles are searched as raw bytes; give the wide form of a text as its
// UTF-16LE bytes.
StackResidue StackResidueOf(const std::function<void()>& call,
                            const std::vector<std::string>& needles);
