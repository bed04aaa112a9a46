#pragma once
// Log lines as the tests compare them: level and message, the header's time
// and ids dropped.

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace logtest {

struct LogLine {
    std::string level;
    std::string message;
    bool operator==(const LogLine& other) const {
        return level == other.level && message == other.message;
    }
};
inline std::ostream& operator<<(std::ostream& os, const LogLine& line) {
    return os << line.level << " " << line.message;
}

// Level and message of each line of the text; lines without a header are skipped.
inline std::vector<LogLine> ParseLogLines(const std::string& text) {
    std::vector<LogLine> lines;
    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        const size_t tid = raw.find(" tid=");
        if (tid == std::string::npos) continue;
        const size_t levelStart = raw.find_first_not_of(' ', raw.find(' ', tid + 5));
        if (levelStart == std::string::npos) continue;
        const size_t levelEnd = raw.find(' ', levelStart);
        if (levelEnd == std::string::npos) continue;
        const size_t messageStart = raw.find_first_not_of(' ', levelEnd);
        if (messageStart == std::string::npos) continue;
        lines.push_back({raw.substr(levelStart, levelEnd - levelStart), raw.substr(messageStart)});
    }
    return lines;
}

}  // namespace logtest
