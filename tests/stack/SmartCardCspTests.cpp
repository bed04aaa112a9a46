// The smart card CSP as a client process sees it through CryptAcquireContextW
// (Wine's advapi32 loading our DLL), our winscard.dll and a reader host with
// the signing card; signatures are checked with Wine's own RSA provider.

#include "ChildProcess.h"
#include "InProcessReader.h"
#include "StackFixture.h"

#include <SigningCard.h>
#include <StackRegistration.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace stacktest;

constexpr DWORD kChildTimeoutMs = 120000;  // tells a hang from a loaded machine
// Must stay equal to the text written out in the client's command lines below, because the
// signature is verified against this copy.
const std::string kChallenge = "fresh challenge 6f1d";

// One command-line argument in quotes; backslashes before the closing quote
// are doubled so that they stay backslashes.
std::wstring Quoted(const std::wstring& argument) {
    std::wstring text = L"\"" + argument;
    // An undoubled final backslash would escape the closing quote, and the arguments after it
    // would run into this one. A container ending in "0\" is therefore written as "0\\" before the
    // quote. The argument itself must not contain quotes, since these are not escaped.
    for (auto it = argument.rbegin(); it != argument.rend() && *it == L'\\'; ++it) text += L'\\';
    return text + L"\"";
}

// Uses EXPECT because GoogleTest's ASSERT macros need a function that returns void. A missing card
// marks the test as failed, and an unfilled identity is returned.
card::CardIdentity Jdoe() {
    card::CardIdentity identity;
    EXPECT_TRUE(card::FindCard("jdoe", identity));
    return identity;
}

class SmartCardCsp : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(reader_.Start(0)); }

    std::string RunClient(const std::wstring& arguments, DWORD expectedExit) {
        std::string output;
        EXPECT_TRUE(RunToEnd(L"csp-client.exe", arguments, true, kChildTimeoutMs, expectedExit,
                             output));
        return output;
    }

    Registrations registrations_;
    card::SigningCard card_{Jdoe(), 600000};
    InProcessReader reader_{card_};
};

// The name given to the client and the ALG_ID used for verifying must mean the same hash, or a
// good signature would not verify.
struct SignCase {
    const char* name;
    const wchar_t* container;
    const wchar_t* algorithmName;
    ALG_ID algorithm;
};

class SmartCardCspSigns : public SmartCardCsp, public ::testing::WithParamInterface<SignCase> {};

TEST_P(SmartCardCspSigns, ReadsTheCardsCertificateAndSignsAHashThatItsPublicKeyVerifies) {
    // Opens the card's gate; without it the signing step is refused, as the gate test below shows.
    ASSERT_TRUE(card_.Arm());
    const std::string output = RunClient(L"sign " + Quoted(GetParam().container) + L" " +
                                             GetParam().algorithmName + L" \"fresh challenge 6f1d\"",
                                         0);
    const std::vector<BYTE> cert = FromHex(Field(output, "cert"));
    EXPECT_EQ(Hex(card_.Identity().certificate), Hex(cert));
    const std::vector<BYTE> signature = FromHex(Field(output, "sig"));
    // 256 bytes is the signature length of a 2048-bit RSA key. The assertion stops the test here,
    // with the client's output, before verification is tried.
    ASSERT_EQ(256u, signature.size()) << output;
    EXPECT_TRUE(VerifiesWithCertificate(cert, GetParam().algorithm, kChallenge, signature));
    // The same signature does not verify another text: the card signed this hash.
    EXPECT_FALSE(VerifiesWithCertificate(cert, GetParam().algorithm, kChallenge + "!", signature));
}

// The first four cases name one container in different ways: with its reader, alone, by reader
// only and not at all. Each must reach the same card and key. ReaderOnly ends in a backslash and
// so depends on Quoted. The last case changes only the hash. The names become part of the test
// names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    ContainerForms, SmartCardCspSigns,
    ::testing::Values(
        SignCase{"ReaderAndContainer", L"\\\\.\\Tavlin Virtual Smart Card Reader 0\\SeldornLogon-jdoe",
                 L"sha256", CALG_SHA_256},
        SignCase{"BareContainer", L"SeldornLogon-jdoe", L"sha256", CALG_SHA_256},
        SignCase{"ReaderOnly", L"\\\\.\\Tavlin Virtual Smart Card Reader 0\\", L"sha256",
                 CALG_SHA_256},
        SignCase{"DefaultContainer", L"-", L"sha256", CALG_SHA_256},
        SignCase{"Sha1", L"SeldornLogon-jdoe", L"sha1", CALG_SHA1}),
    [](const ::testing::TestParamInfo<SignCase>& info) { return info.param.name; });

TEST_F(SmartCardCsp, RefusesToSignWhileTheGateIsClosedButStillReadsTheCertificate) {
    const std::wstring args = L"sign SeldornLogon-jdoe sha256 \"fresh challenge 6f1d\"";
    std::string output = RunClient(args, 1);  // never armed
    EXPECT_EQ(Hex(card_.Identity().certificate), Field(output, "cert"));
    // The failing step is sign, so acquiring the container, reading the certificate and hashing
    // all succeeded with the gate closed.
    EXPECT_EQ("sign 0x8010006F", Field(output, "fail"));

    ASSERT_TRUE(card_.Arm());
    // Disarming has to close the gate again at once, so the second run must fail just as the run
    // that was never armed did.
    EXPECT_TRUE(card_.Disarm());
    output = RunClient(args, 1);  // armed, then disarmed
    EXPECT_EQ("sign 0x8010006F", Field(output, "fail"));
}

TEST_F(SmartCardCsp, RefusesToSignWithACardSwappedInForAnotherAccount) {
    card::CardIdentity asmith;
    ASSERT_TRUE(card::FindCard("asmith", asmith));
    card::SigningCard other(asmith, 600000);
    ASSERT_TRUE(card_.Arm());
    ASSERT_TRUE(other.Arm());
    ChildProcess client;
    ASSERT_TRUE(client.Start(L"csp-client.exe", L"sign SeldornLogon-jdoe sha256 x --wait", true));
    ASSERT_TRUE(client.WaitForLine("cert", kChildTimeoutMs)) << client.Output();
    reader_.Swap(other);
    ASSERT_TRUE(client.Stop(kChildTimeoutMs, 1));
    EXPECT_EQ("sign 0x80090016", Field(client.Output(), "fail")) << client.Output();
}

// One way to fail and the result it must give. The expected text is the step and the code
// together, as Field returns them from the fail line.
struct AcquireFailure {
    const char* name;
    const wchar_t* container;
    bool removeCard;
    bool stopReader;
    const char* expected;
};

class SmartCardCspAcquire : public SmartCardCsp,
                            public ::testing::WithParamInterface<AcquireFailure> {};

TEST_P(SmartCardCspAcquire, FailsWithTheCodeThatSaysWhy) {
    // The reader is changed before the client starts, so the client meets the failure while
    // acquiring the container.
    if (GetParam().removeCard) reader_.Remove();
    if (GetParam().stopReader) reader_.Stop();
    const std::string output =
        RunClient(L"sign " + Quoted(GetParam().container) + L" sha256 x", 1);
    EXPECT_EQ(GetParam().expected, Field(output, "fail"));
    EXPECT_EQ("", Field(output, "acquired"));
}

// Each cause has its own code. UnknownReader asks for reader 7 while reader 0 is running with a
// card, whereas NoReader stops the only host and names no reader. NoCard keeps the host running
// but empties the reader.
INSTANTIATE_TEST_SUITE_P(
    Failures, SmartCardCspAcquire,
    ::testing::Values(
        AcquireFailure{"OtherContainer", L"\\\\.\\Tavlin Virtual Smart Card Reader 0\\Other", false,
                       false, "acquire 0x80090016"},
        AcquireFailure{"UnknownReader", L"\\\\.\\Tavlin Virtual Smart Card Reader 7\\SeldornLogon-jdoe",
                       false, false, "acquire 0x80100009"},
        AcquireFailure{"NoCard", L"SeldornLogon-jdoe", true, false, "acquire 0x8010000C"},
        AcquireFailure{"NoReader", L"SeldornLogon-jdoe", false, true, "acquire 0x8010002E"}),
    [](const ::testing::TestParamInfo<AcquireFailure>& info) { return info.param.name; });

TEST_F(SmartCardCsp, UserCertificateStoreNamesTheCardsContainerAndThisProvider) {
    const std::string output = RunClient(L"store", 0);
    EXPECT_EQ(Hex(card_.Identity().certificate), Field(output, "store-cert"));
    EXPECT_EQ("SeldornLogon-jdoe", Field(output, "store-container"));
    EXPECT_EQ("Microsoft Base Smart Card Crypto Provider", Field(output, "store-provider"));
    // 1 is AT_KEYEXCHANGE, the key the client's sign command also uses.
    EXPECT_EQ("1", Field(output, "store-keyspec"));
}

// The client passes the engine only the reader's base name; the full name with its trailing 0, the
// card name and the container have to be discovered.
TEST_F(SmartCardCsp, SignInEngineFindsReaderCardNameAndLogonContainer) {
    const std::string output = RunClient(L"engine", 0);
    EXPECT_EQ("Tavlin Virtual Smart Card Reader 0", Field(output, "engine-reader"));
    EXPECT_EQ("Seldorn Virtual Logon Card", Field(output, "engine-card"));
    EXPECT_EQ("SeldornLogon-jdoe", Field(output, "engine-container"));
}

}  // namespace
