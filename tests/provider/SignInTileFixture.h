#pragma once
// Fixture of the sign-in tests of the credential provider: everything of the
// certificate logon fixture (settings in the real registry, the card-service
// stand-in on the real control pipe, the FIDO library, smart card service and
// CSP stand-ins, a private log folder) with the sign-in switched on, plus
// tiles made the way the provider makes them and LogonUI's events sinks.

#include <windows.h>
#include <shlwapi.h>

#include <string>
#include <vector>

#include "Credential.h"
#include "DomainStandin.h"
#include "LogonFixture.h"
#include "LogonUiStandin.h"
#include "TileOwnership.h"

namespace tiletest {

inline const wchar_t kCsp[] = L"Microsoft Base Smart Card Crypto Provider";
inline const wchar_t kSid[] = L"S-1-5-21-1004336348-1177238915-682003330-1001";
inline const wchar_t kPin[] = L"1234";

// The serialization RunSignIn or GetSerialization filled; frees its buffer.
struct Serialization {
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response =
        static_cast<CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE>(77);
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cpcs = {
        0xFFFF, {0xFFFFFFFF, 0, 0, {}}, 0xFFFF, reinterpret_cast<byte*>(1)};
    PWSTR optionalText = reinterpret_cast<PWSTR>(1);
    CREDENTIAL_PROVIDER_STATUS_ICON optionalIcon = static_cast<CREDENTIAL_PROVIDER_STATUS_ICON>(9);
    HRESULT hr = E_UNEXPECTED;

    Serialization() = default;
    Serialization(const Serialization&) = delete;
    Serialization& operator=(const Serialization&) = delete;
    ~Serialization() {
        if (response == CPGSR_RETURN_CREDENTIAL_FINISHED) CoTaskMemFree(cpcs.rgbSerialization);
        if (optionalText != reinterpret_cast<PWSTR>(1)) CoTaskMemFree(optionalText);
    }
    logontest::PackedLogon Credential() const {
        if (!cpcs.rgbSerialization || cpcs.cbSerialization == 0 ||
            cpcs.rgbSerialization == reinterpret_cast<byte*>(1))
            return logontest::PackedLogon();
        return logontest::PackedLogon(std::vector<std::uint8_t>(
            cpcs.rgbSerialization, cpcs.rgbSerialization + cpcs.cbSerialization));
    }
    bool Zeroed() const {
        static const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION zero = {};
        return memcmp(&cpcs, &zero, sizeof zero) == 0;
    }
};

}  // namespace tiletest

class SignInTileTest : public LogonTest {
protected:
    void SetUp() override {
        LogonTest::SetUp();
        StoreDword(kEnabledValue, 1);
        domain_standin::Reset();
        PlixoraStandinSetKeyPresent(true);
        events_ = new logonui_standin::RecordingCredentialEvents();
    }
    void TearDown() override {
        for (CCredential* tile : tiles_) {
            tile->UnAdvise();
            tile->Release();
        }
        tiles_.clear();
        events_->Release();
        domain_standin::Reset();
        LogonTest::TearDown();
    }

    // A listed user's tile, advised with events_, holding kPin.
    CCredential* ListedTile(const wchar_t* qualifiedName, const wchar_t* pin = tiletest::kPin) {
        CCredential* tile = NewTile(0);
        EXPECT_EQ(S_OK, SHStrDupW(qualifiedName, &tile->qualifiedUserName));
        EXPECT_EQ(S_OK, SHStrDupW(tiletest::kSid, &tile->sid));
        if (pin) EXPECT_EQ(S_OK, tile->SetStringValue(SFI_PIN, pin));
        return tile;
    }
    CCredential* OtherUserTile(const wchar_t* pin = tiletest::kPin) {
        CCredential* tile = NewTile(1);
        if (pin) EXPECT_EQ(S_OK, tile->SetStringValue(SFI_PIN, pin));
        return tile;
    }

    // A finished domain probe in the tile, as the probe thread leaves it.
    static void GiveFinishedProbe(CCredential* tile, bool dcFound, const std::wstring& tileUpn,
                                  const std::wstring& failureReason = L"",
                                  DWORD elapsedMs = 40) {
        DomainProbe* probe = CreateDomainProbe(tile->qualifiedUserName);
        ASSERT_NE(nullptr, probe);
        probe->dcFound = dcFound ? 1 : 0;
        probe->tileUpn = tileUpn;
        probe->failureReason = failureReason;
        probe->elapsedMs = elapsedMs;
        probe->done.store(1, std::memory_order_release);
        StateLockGuard lock(tile->stateLock);
        tile->domainProbe = probe;
    }
    // A probe whose thread has not answered yet.
    static void GiveUnfinishedProbe(CCredential* tile) {
        DomainProbe* probe = CreateDomainProbe(tile->qualifiedUserName);
        ASSERT_NE(nullptr, probe);
        StateLockGuard lock(tile->stateLock);
        tile->domainProbe = probe;
    }

    static std::wstring StatusText(CCredential* tile) {
        StateLockGuard lock(tile->stateLock);
        const wchar_t* text = tile->fieldStrings[SFI_STATUS_TEXT];
        return text ? text : L"";
    }
    static CREDENTIAL_PROVIDER_STATUS_ICON StatusIcon(CCredential* tile) {
        StateLockGuard lock(tile->stateLock);
        return tile->statusIcon;
    }
    static bool HoldsPin(CCredential* tile) {
        StateLockGuard lock(tile->stateLock);
        return tile->pin != nullptr;
    }
    // Status lines LogonUI was sent, in order.
    std::vector<std::wstring> StatusPushes() const {
        std::vector<std::wstring> texts;
        for (const logonui_standin::EventCall& call :
             events_->CallsOf(logonui_standin::EventMethod::SetFieldString))
            if (call.fieldId == SFI_STATUS_TEXT) texts.push_back(call.text);
        return texts;
    }
    // The listed tile's gate-on road, scripted to succeed for jdoe.
    void ScriptListedRoad(const std::string& armUpn = "jdoe@corp.example.com") {
        GateOn();
        ScriptFreshTouch({fidotest::CredA(), fidotest::CredB("jdoe@corp.example.com")},
                         fidotest::ArmReply(armUpn));
    }
    std::vector<std::string> Commands() const {
        std::vector<std::string> commands;
        for (const std::string& request : ambrel_.Requests())
            commands.push_back(fidotest::CommandOf(request));
        return commands;
    }
    bool LoggedStart(const std::string& level, const std::string& start) const {
        for (const fidotest::LogLine& line : NewLogLines())
            if (line.level == level && line.message.rfind(start, 0) == 0) return true;
        return false;
    }

    logonui_standin::RecordingCredentialEvents* events_ = nullptr;
    std::vector<CCredential*> tiles_;

private:
    CCredential* NewTile(std::uint8_t otherUser) {
        CCredential* tile = new CCredential();
        tile->otherUser = otherUser;
        EXPECT_EQ(S_OK, tile->Initialize());
        EXPECT_EQ(S_OK, tile->Advise(events_));
        tiles_.push_back(tile);
        return tile;
    }
};
