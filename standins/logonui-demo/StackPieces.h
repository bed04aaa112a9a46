#pragma once
// The smart card stack's processes and registrations as the road uses them:
// the driver host that loads Morvane.dll, the card service with its card,
// and what a Windows installation would have registered (the smart card CSP
// and the card's type).

#include <functional>
#include <string>

#include "ChildProcess.h"
#include "Scenarios.h"

namespace road {

// Registers the smart card CSP found in folder and the card's type for the
// life of the object.
class StackRegistration {
public:
    explicit StackRegistration(const std::wstring& folder);
    ~StackRegistration();
    StackRegistration(const StackRegistration&) = delete;
    StackRegistration& operator=(const StackRegistration&) = delete;
    bool Ok() const { return ok_; }

private:
    bool ok_ = false;
};

std::wstring DriverHostCommand(const std::wstring& folder);
std::function<bool(const std::string&)> DriverHostReady();

std::wstring CardServiceCommand(const std::wstring& folder, const Scenario& scenario);
std::function<bool(const std::string&)> CardServiceReady();
// Whether the card service received a "disarm" (from its own record of
// command words).
bool CardServiceWasDisarmed();

}  // namespace road
