#pragma once
// The card service stand-in: answers the control pipe's commands for one
// signing card and moves the card's sign gate with them ("armorprovision" and
// "provision" open it, "disarm" closes it). Replies can be replaced per
// command to play a refusing or failing service; request lines are recorded
// by command word only, as they can carry a PIN or an hmac-secret output.

#include <SigningCard.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace cardservice {

class CardService {
public:
    explicit CardService(card::SigningCard& card) : card_(card) {}

    // Replaces the reply to one command word (a JSON object, no line feed).
    // For "armorprovision" and "provision" the gate opens only when the
    // reply's "ok" is true.
    void SetReply(const std::string& command, const std::string& json);
    // The reply line (with its line feed) to one request line.
    std::string Answer(const std::string& request);
    // Command words received so far, in order.
    std::vector<std::string> Commands() const;

private:
    std::string DefaultReply(const std::string& command, const std::string& request);

    card::SigningCard& card_;
    mutable std::mutex lock_;
    std::map<std::string, std::string> replies_;
    std::vector<std::string> commands_;
};

// The "cmd" of a request line; empty when it has none.
std::string CommandWord(const std::string& request);

}  // namespace cardservice
