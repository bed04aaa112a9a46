/*
 * Ties each test to the real registry, the driver's real log file and a host that runs the driver
 * in the test process. DriverLog notes how many lines the file holds when it is built and later
 * shows only what follows, reading the file anew for every query. SetUp therefore creates it
 * before the driver loads. TearDown unloads the driver and fails the test if the host has recorded
 * any fault.
 */
#include "DriverFixture.h"

#include "LogTurn.h"

#include <atomic>
#include <cstdio>

namespace drivertest {

namespace {

std::wstring LogPath(const std::wstring& base) {
    return logtest::LogFileOf(base, L"SlotBridge");
}

std::vector<LogLine> ReadLines(const std::wstring& path) {
    std::vector<LogLine> lines;
    for (const std::string& text : logtest::SplitCrLfLines(logtest::ReadLogInItsTurn(path))) {
        const logtest::ParsedLine parsed = logtest::ParseLine(text);
        // A line that does not parse fails the test but is still added, so the line counts stay in
        // step with the file.
        EXPECT_TRUE(parsed.ok) << text;
        // Blanks that pad the level are cut off, so "INFO " compares equal to "INFO".
        std::string level = parsed.level;
        while (!level.empty() && level.back() == ' ') level.pop_back();
        lines.push_back({level, parsed.message});
    }
    return lines;
}

}  // namespace

HardwareKey::HardwareKey(std::wstring instance) : instance_(std::move(instance)) {
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, wdfhost::HardwareKeyPath(instance_).c_str(), 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    // Only the key's existence matters here. The setters go by path, so no handle stays open to
    // get in the way of the deletion.
    if (key != nullptr) RegCloseKey(key);
}

HardwareKey::~HardwareKey() {
    const std::wstring path = wdfhost::HardwareKeyPath(instance_);
    // RegDeleteKeyW refuses a key that has subkeys, so the hardware key goes first and then its
    // parent, whose path ends before the last backslash.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.substr(0, path.rfind(L'\\')).c_str());
}

void HardwareKey::SetDword(const wchar_t* name, DWORD value) const {
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_LOCAL_MACHINE,
                                             wdfhost::HardwareKeyPath(instance_).c_str(), name,
                                             REG_DWORD, &value, sizeof(value)));
}

void HardwareKey::SetString(const wchar_t* name, const wchar_t* value) const {
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetKeyValueW(HKEY_LOCAL_MACHINE, wdfhost::HardwareKeyPath(instance_).c_str(),
                              name, REG_SZ, value,
                              static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t))));
}

void HardwareKey::Delete(const wchar_t* name) const {
    // The result is not checked, so deleting a value that is not there passes quietly.
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, wdfhost::HardwareKeyPath(instance_).c_str(), name);
}

DriverLog::DriverLog() {
    wchar_t base[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"ProgramData", base, MAX_PATH);
    path_ = LogPath(std::wstring(base, length));
    skip_ = ReadLines(path_).size();
}

std::vector<LogLine> DriverLog::Lines() const {
    std::vector<LogLine> lines = ReadLines(path_);
    // The minimum keeps the erase in range if the file has become shorter: with 40 lines to skip
    // and 10 present, all 10 go and the result is empty.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(skip_, lines.size())));
    return lines;
}

std::vector<std::string> DriverLog::Messages(const std::string& level) const {
    std::vector<std::string> messages;
    for (const LogLine& line : Lines()) {
        if (line.level == level) messages.push_back(line.message);
    }
    return messages;
}

std::vector<LogLine> DriverLog::WithPrefix(const std::string& prefix) const {
    std::vector<LogLine> found;
    for (const LogLine& line : Lines()) {
        // On a message shorter than the prefix, compare uses what there is and finds it unequal.
        if (line.message.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    }
    return found;
}

bool DriverLog::Has(const std::string& level, const std::string& message) const {
    for (const LogLine& line : Lines()) {
        if (line.level == level && line.message == message) return true;
    }
    return false;
}

// Gives the first match, counted from the start of this test's lines, or -1.
int DriverLog::IndexOf(const std::string& message) const {
    const std::vector<LogLine> lines = Lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].message == message) return static_cast<int>(i);
    }
    return -1;
}

bool DriverLog::WaitFor(const std::string& message, DWORD timeoutMs) const {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        // Looked for before the deadline is checked, so even a time-out of 0 reads the log once.
        if (IndexOf(message) >= 0) return true;
        if (GetTickCount64() >= deadline) return false;
        Sleep(20);
    }
}

std::string DriverLog::Dump() const {
    std::string text;
    for (const LogLine& line : Lines()) text += "\n  " + line.level + "  " + line.message;
    return text;
}

std::wstring UniqueInstance() {
    static std::atomic<unsigned> counter{0};
    // The process id keeps test processes running side by side apart, the counter the instances
    // within one: T1234-1, then T1234-2.
    return L"T" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
}

void DriverTest::SetUp() {
    log_ = std::make_unique<DriverLog>();
    host_ = std::make_unique<wdfhost::Host>();
    ASSERT_EQ(STATUS_SUCCESS, host_->LoadLinked(FxDriverEntryUm));
}

void DriverTest::TearDown() {
    host_->Unload();
    // Checked after the unload, so faults during the teardown of the devices count too.
    EXPECT_TRUE(host_->Faults().empty()) << ::testing::PrintToString(host_->Faults());
    host_.reset();
}

WDFDEVICE DriverTest::AddDevice(const HardwareKey& key) {
    WDFDEVICE device = nullptr;
    // A failure is recorded but does not stop the test; callers check the returned handle for
    // null.
    EXPECT_EQ(STATUS_SUCCESS, host_->AddDevice(key.Instance(), &device));
    return device;
}

ULONG DriverTest::UnitOf(const std::string& message) {
    // Stays at this value if the text does not match, so a malformed line does not pass for unit
    // 0.
    unsigned long unit = ~0ul;
    std::sscanf(message.c_str(), "Device added: unit %lu,", &unit);
    return unit;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // Unsigned, because a byte such as 0x90 as a signed char would give a negative index. The
    // bytes 90 and 00 become "90 00".
    for (unsigned char c : bytes) {
        if (!text.empty()) text += ' ';
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

}  // namespace drivertest
