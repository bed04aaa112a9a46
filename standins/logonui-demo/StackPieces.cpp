/*
 * Builds the command lines of the driver host and the card service, registers the CSP and the card
 * type, and reads back what the card service was told. A record file in the temp folder ties these
 * together: CardServiceCommand deletes any old one and passes its path on, CardServiceWasDisarmed
 * searches it, and ~StackRegistration deletes it. So ask about the disarm after the service has
 * run and while the StackRegistration still lives.
 */
#include "StackPieces.h"

#include <StackRegistration.h>

#include "RoadOutput.h"
#include "UniqueHandle.h"

namespace road {

namespace {

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// Where the card service writes the command word of every request it gets.
std::wstring RecordPath() {
    // Worked out once per process; the process id keeps two roads running at the same time from
    // sharing a record.
    static const std::wstring path = [] {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        return std::wstring(temp) + L"seldorn-road-card-service-" + std::to_wstring(GetCurrentProcessId()) +
               L".txt";
    }();
    return path;
}

std::string ReadRecord() {
    // Sharing write access lets this open succeed while the card service still holds the file open
    // for writing. A file that cannot be opened reads as an empty record.
    seldorn::UniqueFile file(CreateFileW(RecordPath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
    std::string text;
    if (!file) return text;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
    return text;
}

std::function<bool(const std::string&)> SaysReady() {
    return [](const std::string& line) { return line == "ready"; };
}

// A --reply argument: the command word and the JSON reply, quoted as one argument.
std::wstring Reply(const std::string& command, const std::string& json) {
    std::wstring escaped;
    for (wchar_t c : Wide(command + "=" + json)) {
        // Keeps the JSON's quotes inside the one argument: status={"ok":true} is passed as
        // "status={\"ok\":true}". Backslashes in the reply are not doubled.
        if (c == L'"') escaped += L'\\';
        escaped += c;
    }
    return L" --reply \"" + escaped + L"\"";
}

}  // namespace

StackRegistration::StackRegistration(const std::wstring& folder) {
    // The card type is tried only once the CSP is registered; the destructor unregisters both
    // either way.
    ok_ = stackreg::RegisterCsp(folder + L"scardcsp.dll") == ERROR_SUCCESS &&
          stackreg::RegisterCardType() == ERROR_SUCCESS;
}

StackRegistration::~StackRegistration() {
    stackreg::UnregisterCsp();
    stackreg::UnregisterCardType();
    DeleteFileW(RecordPath().c_str());
}

std::wstring DriverHostCommand(const std::wstring& folder) { return Quoted(folder + L"driverhost.exe"); }

std::function<bool(const std::string&)> DriverHostReady() { return SaysReady(); }

std::wstring CardServiceCommand(const std::wstring& folder, const Scenario& s) {
    // A record left under the same process id could otherwise report an old disarm.
    DeleteFileW(RecordPath().c_str());
    std::wstring line = Quoted(folder + L"cardservice.exe") + L" --card " + Wide(s.cardAccount) + L" --record " +
                        Quoted(RecordPath());
    // The armed window closes on the card service's own idle time-out.
    if (s.disarmBeforeKerberos) line += L" --idle-ms 3000";
    if (!s.provisioned) line += Reply("status", R"({"ok":true,"provisioned":false,"cardHidden":false})");
    if (s.service == CardService::RefusesToArm)
        line += Reply("armorprovision", R"({"ok":false,"error":")" + s.armRefusal + R"("})");
    // The key resolves to the domain user while another account's card sits in the reader.
    if (s.cardAccount != "jdoe")
        line += Reply("armorprovision", std::string(R"({"ok":true,"upn":")") + kDomainUpn +
                                            R"(","cardSwapped":false,"didProvision":false})");
    return line;
}

std::function<bool(const std::string&)> CardServiceReady() { return SaysReady(); }

bool CardServiceWasDisarmed() {
    // The added newline lets "disarm" match on the first line too. Only a whole, newline-ended
    // line counts: "armorprovision\ndisarm\n" matches.
    const std::string record = "\n" + ReadRecord();
    return record.find("\ndisarm\n") != std::string::npos;
}

}  // namespace road
