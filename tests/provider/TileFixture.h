#pragma once
// A tile as the provider builds it, advised to a recording LogonUI sink, with
// the stand-ins of the key library, the domain functions, task memory and
// thread creation reset around every test, and the log in a folder of this
// program's own.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <shlwapi.h>

#include "Credential.h"
#include "DomainStandin.h"
#include "LogLines.h"
#include "LogTurn.h"
#include "LogonUiStandin.h"
#include "Module.h"
#include "PlixoraStandin.h"
#include "TaskMemStandin.h"
#include "ThreadStandin.h"
#include "TileOwnership.h"
#include "UniqueHandle.h"

namespace tiletest {

using logonui_standin::EventCall;
using logonui_standin::EventMethod;
using logonui_standin::RecordingCredentialEvents;

inline constexpr wchar_t kUser[] = L"CORP\\alice.longname";
inline constexpr wchar_t kSid[] = L"S-1-5-21-1004336348-1177238915-682003330-1105";

inline constexpr wchar_t kPromptPin[] =
    L"Enter your security key PIN, then click Sign In and touch your key when it flashes.";
inline constexpr wchar_t kPromptInsert[] =
    L"Insert your security key or tap it on an NFC reader to continue.";
inline constexpr wchar_t kPromptNfc[] =
    L"NFC key detected — enter your PIN, click Sign In, then hold the key on the reader.";
inline constexpr wchar_t kPromptChoose[] = L"Choose which account to sign in as, then click Sign In.";

// Polls pred every 10 ms for up to timeoutMs; true once it held. The bound
// only tells a hang from a slow run.
inline bool WaitUntil(const std::function<bool()>& pred, DWORD timeoutMs = 30000) {
    const DWORD start = GetTickCount();
    while (!pred()) {
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(10);
    }
    return true;
}

inline std::wstring Dup(const wchar_t* text) { return text ? text : L"(null)"; }

using logtest::LogLine;

class TileTest : public ::testing::Test {
protected:
    void SetUp() override {
        UsePrivateLogFolder();
        PlixoraStandinReset();
        domain_standin::Reset();
        // No domain here: each lookup fails at once unless a test scripts one.
        domain_standin::DefaultDc({ERROR_NO_SUCH_DOMAIN, 0});
        taskmem_standin::Reset();
        thread_standin::Reset();
        g_moduleInstance = GetModuleHandleW(nullptr);
        logStart_ = LogText().size();
    }

    void TearDown() override {
        if (tile_) {
            tile_->UnAdvise();
            tile_->Release();
            tile_ = nullptr;
        }
        if (events_) {
            events_->Release();
            events_ = nullptr;
        }
        domain_standin::ReleaseHeld();
        // Probe threads end on their own; let them go before the next test
        // resets the domain script under them.
        WaitUntil([] { return domain_standin::CallsHeld() == 0; });
        PlixoraStandinReset();
    }

    // A listed user's tile (user and SID set) or the "Other user" tile.
    CCredential* MakeTile(const wchar_t* user = kUser, const wchar_t* sid = kSid) {
        CCredential* tile = new CCredential();
        EXPECT_EQ(tile->Initialize(), S_OK);
        if (user) {
            tile->otherUser = 0;
            SHStrDupW(user, &tile->qualifiedUserName);
            SHStrDupW(sid, &tile->sid);
        } else {
            tile->otherUser = 1;
        }
        return tile;
    }

    // The fixture's tile, advised to the fixture's sink on this thread.
    CCredential* AdvisedTile(const wchar_t* user = kUser) {
        tile_ = MakeTile(user);
        events_ = new RecordingCredentialEvents();
        EXPECT_EQ(tile_->Advise(events_), S_OK);
        return tile_;
    }

    std::wstring StatusText() {
        StateLockGuard lock(tile_->stateLock);
        return Dup(tile_->fieldStrings[SFI_STATUS_TEXT]);
    }

    // The status strings LogonUI was sent, in order.
    std::vector<std::wstring> StatusPushes() const {
        std::vector<std::wstring> texts;
        for (const EventCall& call : events_->CallsOf(EventMethod::SetFieldString))
            if (call.fieldId == SFI_STATUS_TEXT) texts.push_back(call.text);
        return texts;
    }

    static void UsePrivateLogFolder() {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        wchar_t exe[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, exe, MAX_PATH);
        std::wstring name = exe;
        name = name.substr(name.find_last_of(L"\\/") + 1);
        // CTest runs each test as a process of its own, in parallel: one
        // folder per test, so no other process's lines or rotation mix in.
        if (const ::testing::TestInfo* test =
                ::testing::UnitTest::GetInstance()->current_test_info()) {
            for (const char* part : {test->test_suite_name(), test->name()}) {
                name += L'-';
                for (const char* c = part; *c; ++c)
                    name += (*c == '/' || *c == '\\') ? L'_' : static_cast<wchar_t>(*c);
            }
        }
        const std::wstring folder = std::wstring(temp) + L"seldorn-" + name;
        CreateDirectoryW(folder.c_str(), nullptr);
        SetEnvironmentVariableW(L"ProgramData", folder.c_str());
    }
    static std::string LogText() {
        wchar_t folder[MAX_PATH] = {};
        GetEnvironmentVariableW(L"ProgramData", folder, MAX_PATH);
        return logtest::ReadLogInItsTurn(std::wstring(folder) + L"\\Seldorn\\Logs\\Kinterra.log");
    }
    // The lines this test wrote, as level and message.
    std::vector<LogLine> NewLogLines() const {
        const std::string all = LogText();
        return logtest::ParseLogLines(all.size() > logStart_ ? all.substr(logStart_) : std::string());
    }
    bool Logged(const std::string& level, const std::string& message) const {
        for (const LogLine& line : NewLogLines())
            if (line.level == level && line.message == message) return true;
        return false;
    }
    unsigned LoggedCount(const std::string& level, const std::string& message) const {
        unsigned n = 0;
        for (const LogLine& line : NewLogLines())
            if (line.level == level && line.message == message) ++n;
        return n;
    }

    CCredential* tile_ = nullptr;
    RecordingCredentialEvents* events_ = nullptr;
    size_t logStart_ = 0;
};

// UTF-8 of a wide text, for comparing with log lines.
inline std::string Utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], size,
                        nullptr, nullptr);
    return out;
}

}  // namespace tiletest
