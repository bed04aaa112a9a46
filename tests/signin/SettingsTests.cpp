// The sign-in settings readers against the real registry under Wine.

#include "Settings.h"
#include "SmartCardKeyFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>

namespace {

// Each test stores registry values through the fixture, calls a settings reader and compares the
// answer with one worked out by hand. The tables pair a stored value with its expected result, and
// their test bodies must store before they read, since the reader looks at the registry during the
// call. The readers treat the same bytes differently: some refuse a type or length, some fall back
// to a default, some trim. The single tests cover what one row cannot show, such as two readers on
// one value, outputs after a failed read and reads after a change.
const std::wstring kLongRpId(300, L'r');

// ---- switches read as REG_DWORD into 4 bytes --------------------------------

struct SwitchReader {
    // Goes into the generated test name, where googletest accepts only letters, digits and
    // underscores, and must be unique within its table.
    const char* label;
    const wchar_t* valueName;
    std::function<bool()> read;
};
// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type; without it a failure prints the raw bytes of the struct.
void PrintTo(const SwitchReader& c, std::ostream* os) { *os << c.label; }

// Narrows the three-field read to one bool so that it fits SwitchReader. The flag counts only
// after a successful read, because a failed one leaves the struct as it was; a missing key
// therefore gives false.
bool ReadInsecureTls() {
    FidoPinSettings settings;
    return ReadFidoPinSettings(settings) && settings.insecureTls;
}

const SwitchReader kSwitchReaders[] = {
    {"FidoGate", kFidoGateValue, IsFidoGateOn},
    {"Enabled", kEnabledValue, IsSignInEnabled},
    {"FidoDevInsecureTls", kFidoDevInsecureTlsValue, ReadInsecureTls},
};

struct SwitchCase {
    const char* label;
    StoredValue stored;
    bool on;
};
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.label; }

// The rows of another type carry nonzero data; REG_BINARY 01 00 00 00 even has the bytes of a
// REG_DWORD 1, so its type alone makes it false. 0x80000000 is negative as a signed number, so a
// check for greater than zero would fail that row.
const SwitchCase kSwitchCases[] = {
    {"Missing", StoredValue::Missing(), false},
    {"KeyMissing", StoredValue::KeyMissing(), false},
    {"DwordZero", StoredValue::Dword(0), false},
    {"DwordOne", StoredValue::Dword(1), true},
    {"DwordSeven", StoredValue::Dword(7), true},
    {"DwordHighBitOnly", StoredValue::Dword(0x80000000u), true},
    {"SzDigitOne", StoredValue::Sz(L"1"), false},
    {"QwordOne", StoredValue::Qword(1), false},
    {"BinaryFourBytesOfOne", StoredValue::LittleEndian(REG_BINARY, 1, 4), false},
    // A REG_DWORD with 8 bytes of data does not fit the 4-byte buffer.
    {"DwordTypedEightBytes", StoredValue::LittleEndian(REG_DWORD, 1, 8), false},
    // Shorter data lands on the buffer's preset zero.
    {"DwordTypedOneByteSeven", StoredValue::LittleEndian(REG_DWORD, 7, 1), true},
    {"DwordTypedTwoZeroBytes", StoredValue::LittleEndian(REG_DWORD, 0, 2), false},
    {"DwordTypedNoData", StoredValue::Raw(REG_DWORD, {}), false},
};

// Crosses the 3 readers with the 13 stored values into 39 tests, so a new switch needs one row and
// gets the whole set of cases.
class SwitchTest : public SmartCardKeyTest,
                   public ::testing::WithParamInterface<std::tuple<SwitchReader, SwitchCase>> {};

TEST_P(SwitchTest, ReadsOnlyANonZeroDword) {
    const auto& [reader, c] = GetParam();
    Store(reader.valueName, c.stored);
    EXPECT_EQ(c.on, reader.read());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SwitchTest, ::testing::Combine(::testing::ValuesIn(kSwitchReaders), ::testing::ValuesIn(kSwitchCases)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).label;
    });

TEST_F(SmartCardKeyTest, SwitchesReadOnlyTheirOwnValue) {
    StoreDword(kEnabledValue, 1);
    EXPECT_TRUE(IsSignInEnabled());
    EXPECT_FALSE(IsFidoGateOn());
    StoreDword(kFidoGateValue, 1);
    StoreDword(kEnabledValue, 0);
    EXPECT_TRUE(IsFidoGateOn());
    EXPECT_FALSE(IsSignInEnabled());
}

// ---- REG_SZ readers with a fixed buffer -------------------------------------

constexpr wchar_t kCallerDefault[] = L"caller default";
constexpr wchar_t kProbeValue[] = L"Probe";

// ReadRegSz wants an open key, so this opens one for each read. The marker returned when that
// fails differs from the empty fallback, so a key that did not open cannot pass as a value that
// was refused.
std::wstring ReadRegSzFromOwnKey(const wchar_t* name) {
    seldorn::UniqueRegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSmartCardKeyPath, 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return L"<key did not open>";
    return ReadRegSz(key.get(), name);
}

// Fixes the second argument so that the reader fits TextCase::read. The default is a text that no
// row stores, which tells a fallback apart from an empty value that was really read.
std::wstring ReadSettingWithCallerDefault(const wchar_t* name) {
    return ReadSmartCardSetting(name, kCallerDefault);
}

struct TextCase {
    const char* label;
    std::function<std::wstring(const wchar_t*)> read;
    StoredValue stored;
    std::wstring expected;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

// The length of 5 is needed: without it the constructor would stop at the first NUL and keep just
// ab.
const std::wstring kEmbeddedNul(L"ab\0cd", 5);

// A value that is too long is dropped whole, not shortened: 1024 characters and a terminator make
// 2050 bytes, past the 2048-byte buffer, and give the fallback. REG_SZ with no data is a
// successful read of an empty text, so the Setting row gives an empty string there and not the
// default.
const TextCase kTextCases[] = {
    {"RegSzPlain", ReadRegSzFromOwnKey, StoredValue::Sz(L"https://srv.example/"), L"https://srv.example/"},
    {"RegSzMissing", ReadRegSzFromOwnKey, StoredValue::Missing(), L""},
    {"RegSzExpandSz", ReadRegSzFromOwnKey, StoredValue::Text(REG_EXPAND_SZ, L"x"), L""},
    {"RegSzDword", ReadRegSzFromOwnKey, StoredValue::Dword(1), L""},
    // 2048 bytes hold 1023 characters and the terminator.
    {"RegSzLargestThatFits", ReadRegSzFromOwnKey, StoredValue::Sz(std::wstring(1023, L'a')), std::wstring(1023, L'a')},
    {"RegSzOneCharacterTooLong", ReadRegSzFromOwnKey, StoredValue::Sz(std::wstring(1024, L'a')), L""},
    {"RegSzKeepsEmbeddedNulAndBlanks", ReadRegSzFromOwnKey, StoredValue::Sz(L" " + kEmbeddedNul + L" "), L" " + kEmbeddedNul + L" "},
    {"RegSzOnlyTerminator", ReadRegSzFromOwnKey, StoredValue::Sz(L""), L""},
    {"RegSzNoData", ReadRegSzFromOwnKey, StoredValue::Raw(REG_SZ, {}), L""},

    {"SettingPlain", ReadSettingWithCallerDefault, StoredValue::Sz(L"Some CSP"), L"Some CSP"},
    {"SettingMissing", ReadSettingWithCallerDefault, StoredValue::Missing(), kCallerDefault},
    {"SettingKeyMissing", ReadSettingWithCallerDefault, StoredValue::KeyMissing(), kCallerDefault},
    {"SettingEmptyIsNotDefault", ReadSettingWithCallerDefault, StoredValue::Sz(L""), L""},
    {"SettingNoDataIsNotDefault", ReadSettingWithCallerDefault, StoredValue::Raw(REG_SZ, {}), L""},
    {"SettingExpandSz", ReadSettingWithCallerDefault, StoredValue::Text(REG_EXPAND_SZ, L"%TEMP%"), kCallerDefault},
    {"SettingMultiSz", ReadSettingWithCallerDefault, StoredValue::Text(REG_MULTI_SZ, std::wstring(L"a\0", 2)), kCallerDefault},
    {"SettingDword", ReadSettingWithCallerDefault, StoredValue::Dword(1), kCallerDefault},
    // 1024 bytes hold 511 characters and the terminator.
    {"SettingLargestThatFits", ReadSettingWithCallerDefault, StoredValue::Sz(std::wstring(511, L'c')), std::wstring(511, L'c')},
    {"SettingOneCharacterTooLong", ReadSettingWithCallerDefault, StoredValue::Sz(std::wstring(512, L'c')), kCallerDefault},
    {"SettingKeepsEmbeddedNul", ReadSettingWithCallerDefault, StoredValue::Sz(kEmbeddedNul), kEmbeddedNul},
};

class TextTest : public SmartCardKeyTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextTest, ReadsTheValueOrItsFallback) {
    Store(kProbeValue, GetParam().stored);
    EXPECT_EQ(GetParam().expected, GetParam().read(kProbeValue));
}

INSTANTIATE_TEST_SUITE_P(Settings, TextTest, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.label); });

// 600 characters and the terminator take 1202 bytes, more than the 1024 of the setting buffer. The
// expected name is spelled out, so a changed kDefaultReaderName fails here too.
TEST_F(SmartCardKeyTest, LongReaderNameFallsBackToTheDefaultReader) {
    StoreSz(kReaderValue, std::wstring(600, L'R'));
    EXPECT_EQ(L"Tavlin Virtual Smart Card Reader", ReadSmartCardSetting(kReaderValue, kDefaultReaderName));
}

TEST_F(SmartCardKeyTest, MissingCspFallsBackToTheBaseSmartCardProvider) {
    EXPECT_EQ(L"Microsoft Base Smart Card Crypto Provider", ReadSmartCardSetting(kCspValue, kDefaultCspName));
    Store(kCspValue, StoredValue::Text(REG_EXPAND_SZ, L"Other"));
    EXPECT_EQ(L"Microsoft Base Smart Card Crypto Provider", ReadSmartCardSetting(kCspValue, kDefaultCspName));
}

TEST_F(SmartCardKeyTest, ValueNamesAreNotCaseSensitive) {
    StoreSz(L"cONTAINERupn", L"user@corp.example");
    EXPECT_EQ(L"user@corp.example", ReadSmartCardSetting(kContainerUpnValue, L""));
}

// ---- texts whose byte count is not that of a terminated text -------------

// The fixture stores these bytes exactly (no terminator added), and the
// registry reports the stored length.
TEST_F(SmartCardKeyTest, UnterminatedTextIsStoredAsGiven) {
    Store(kProbeValue, StoredValue::TextBytes(REG_SZ, L"abc", 6));
    DWORD type = 0;
    DWORD bytes = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key_.get(), kProbeValue, nullptr, &type, nullptr, &bytes));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_EQ(6u, bytes);
}

// The fixed-buffer readers take the last two bytes for the terminator whatever they hold: 6 / 2 -
// 1 leaves 2 characters. The read counts as successful, so the default does not appear.
TEST_F(SmartCardKeyTest, TextWithoutTerminatorLosesItsLastCharacter) {
    Store(kProbeValue, StoredValue::TextBytes(REG_SZ, L"abc", 6));
    EXPECT_EQ(L"ab", ReadRegSzFromOwnKey(kProbeValue));
    EXPECT_EQ(L"ab", ReadSmartCardSetting(kProbeValue, L"default"));
}

// Both texts have 12 characters in 24 bytes, so 24 / 2 - 1 keeps 11. The address loses its slash
// to that count and not to trimming, which this reader does not do.
TEST_F(SmartCardKeyTest, KeyTouchReadsDropTheLastCharacterOfUnterminatedTexts) {
    Store(kFidoRpIdValue, StoredValue::TextBytes(REG_SZ, L"corp.example", 24));
    Store(kFidoServerUrlValue, StoredValue::TextBytes(REG_SZ, L"https://srv/", 24));
    FidoPinSettings settings;
    ASSERT_TRUE(ReadFidoPinSettings(settings));
    EXPECT_EQ(L"corp.exampl", settings.rpId);
    EXPECT_EQ(L"https://srv", settings.serverUrl);
}

TEST_F(SmartCardKeyTest, ServerAddressSizedToTheValueKeepsAnUnterminatedText) {
    Store(kFidoServerUrlValue, StoredValue::TextBytes(REG_SZ, L"https://srv/", 24));
    EXPECT_EQ(L"https://srv", ReadFidoServerUrl());
    // The first address cannot tell a lost character from a trimmed slash, as both would end at
    // srv. Here there is no slash, so the full abc shows that nothing was lost.
    Store(kFidoServerUrlValue, StoredValue::TextBytes(REG_SZ, L"abc", 6));
    EXPECT_EQ(L"abc", ReadFidoServerUrl());
}

struct OddLengthCase {
    const char* label;
    size_t bytes;
    std::wstring regSz;
    // Half a character counts as no text, so one byte gives the default server here.
    std::wstring serverUrl;
};
void PrintTo(const OddLengthCase& c, std::ostream* os) { *os << c.label; }

// (b / 2) - 1 characters for the fixed-buffer readers, b / 2 for the sized
// server read; a lone last byte never becomes a character.
const OddLengthCase kOddLengthCases[] = {
    {"OneByte", 1, L"", kDefaultSignInServer},
    {"ThreeBytes", 3, L"", L"a"},
    {"FiveBytes", 5, L"a", L"ab"},
    {"SevenBytes", 7, L"ab", L"abc"},
};

class OddLengthTest : public SmartCardKeyTest, public ::testing::WithParamInterface<OddLengthCase> {};

TEST_P(OddLengthTest, KeepsOnlyWholeCharacters) {
    // The source text has 8 bytes, so each case cuts it short. With 7 bytes, 7 / 2 gives 3 whole
    // characters: the fixed-buffer readers keep ab, the server read abc.
    Store(kProbeValue, StoredValue::TextBytes(REG_SZ, L"abcd", GetParam().bytes));
    Store(kFidoServerUrlValue, StoredValue::TextBytes(REG_SZ, L"abcd", GetParam().bytes));
    EXPECT_EQ(GetParam().regSz, ReadRegSzFromOwnKey(kProbeValue));
    EXPECT_EQ(GetParam().regSz, ReadSmartCardSetting(kProbeValue, L"default"));
    EXPECT_EQ(GetParam().serverUrl, ReadFidoServerUrl());
}

INSTANTIATE_TEST_SUITE_P(Settings, OddLengthTest, ::testing::ValuesIn(kOddLengthCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- the sign-in server address ---------------------------------------------

struct ServerUrlCase {
    const char* label;
    StoredValue stored;
    std::wstring expected;
};
void PrintTo(const ServerUrlCase& c, std::ostream* os) { *os << c.label; }

// REG_EXPAND_SZ is accepted here, unlike in the text readers above, but its variables stay as
// written. In the NUL row the explicit length of 16 keeps junk in the stored data, and the slash
// before the NUL is trimmed as well. The last row needs 6018 bytes with its terminator, far over
// the 2048 and 1024 bytes of the text readers.
const ServerUrlCase kServerUrlCases[] = {
    {"Missing", StoredValue::Missing(), kDefaultSignInServer},
    {"KeyMissing", StoredValue::KeyMissing(), kDefaultSignInServer},
    {"Empty", StoredValue::Sz(L""), kDefaultSignInServer},
    {"NoData", StoredValue::Raw(REG_SZ, {}), kDefaultSignInServer},
    {"Dword", StoredValue::Dword(1), kDefaultSignInServer},
    {"Plain", StoredValue::Sz(L"https://srv.example:8443/base"), L"https://srv.example:8443/base"},
    {"TwoTrailingSlashes", StoredValue::Sz(L"https://srv.example//"), L"https://srv.example"},
    {"InnerSlashesStay", StoredValue::Sz(L"https://srv.example/a/b/"), L"https://srv.example/a/b"},
    // The default is applied before the slashes are removed.
    {"SingleSlash", StoredValue::Sz(L"/"), L""},
    {"OnlySlashes", StoredValue::Sz(L"///"), L""},
    {"ExpandSzUnexpanded", StoredValue::Text(REG_EXPAND_SZ, L"https://%COMPUTERNAME%/"), L"https://%COMPUTERNAME%"},
    {"CutAtFirstNul", StoredValue::Sz(std::wstring(L"https://a/\0junk/", 16)), L"https://a"},
    {"SizedToTheValue", StoredValue::Sz(L"https://" + std::wstring(3000, L's')), L"https://" + std::wstring(3000, L's')},
};

class ServerUrlTest : public SmartCardKeyTest, public ::testing::WithParamInterface<ServerUrlCase> {};

TEST_P(ServerUrlTest, ReadsTheAddressWithoutTrailingSlashes) {
    Store(kFidoServerUrlValue, GetParam().stored);
    EXPECT_EQ(GetParam().expected, ReadFidoServerUrl());
}

INSTANTIATE_TEST_SUITE_P(Settings, ServerUrlTest, ::testing::ValuesIn(kServerUrlCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- the key touch's one-opening read ---------------------------------------

TEST_F(SmartCardKeyTest, KeyTouchSettingsAreTakenRaw) {
    StoreSz(kFidoRpIdValue, kLongRpId);
    StoreSz(kFidoServerUrlValue, L"https://srv.example//");
    StoreDword(kFidoDevInsecureTlsValue, 1);
    FidoPinSettings settings;
    ASSERT_TRUE(ReadFidoPinSettings(settings));
    EXPECT_EQ(kLongRpId, settings.rpId);
    // Both slashes stay, while ReadFidoServerUrl removes them from the same text, so a caller that
    // joins paths has to know which reader it used.
    EXPECT_EQ(L"https://srv.example//", settings.serverUrl);
    EXPECT_TRUE(settings.insecureTls);
}

TEST_F(SmartCardKeyTest, KeyTouchSettingsHaveNoDefaults) {
    // The fields start out filled so that a success which skipped an absent value would show. The
    // key exists without these values, and that is enough for success.
    FidoPinSettings settings{L"stale rp", L"stale server", true};
    ASSERT_TRUE(ReadFidoPinSettings(settings));
    EXPECT_EQ(L"", settings.rpId);
    EXPECT_EQ(L"", settings.serverUrl);
    EXPECT_FALSE(settings.insecureTls);
}

// A false return leaves the fields as the caller set them, here including true for insecureTls, so
// a caller must check the result before it uses them.
TEST_F(SmartCardKeyTest, KeyTouchSettingsFailWhenTheKeyDoesNotOpen) {
    RemoveKey();
    FidoPinSettings settings{L"rp", L"server", true};
    EXPECT_FALSE(ReadFidoPinSettings(settings));
    EXPECT_EQ(L"rp", settings.rpId);
    EXPECT_EQ(L"server", settings.serverUrl);
    EXPECT_TRUE(settings.insecureTls);
}

// ---- the just-in-time relying-party id --------------------------------------

struct JustInTimeCase {
    const char* label;
    StoredValue stored;
    std::wstring expected;
};
void PrintTo(const JustInTimeCase& c, std::ostream* os) { *os << c.label; }

// Over-long ids give nothing, not their first 255 characters: 256 and the terminator take 514
// bytes, two more than the buffer. An embedded NUL ends the id, while ReadSmartCardSetting keeps
// the text behind it. There is no default, so refused and absent look alike to the caller.
const JustInTimeCase kJustInTimeCases[] = {
    {"Plain", StoredValue::Sz(L"corp.example"), L"corp.example"},
    {"Missing", StoredValue::Missing(), L""},
    {"KeyMissing", StoredValue::KeyMissing(), L""},
    {"Empty", StoredValue::Sz(L""), L""},
    {"Dword", StoredValue::Dword(1), L""},
    // 512 bytes hold 255 characters and the terminator.
    {"LargestThatFits", StoredValue::Sz(std::wstring(255, L'j')), std::wstring(255, L'j')},
    {"OneCharacterTooLong", StoredValue::Sz(std::wstring(256, L'j')), L""},
    {"ThreeHundredCharacters", StoredValue::Sz(kLongRpId), L""},
    {"UpToTheTerminator", StoredValue::Sz(kEmbeddedNul), L"ab"},
};

class JustInTimeRpIdTest : public SmartCardKeyTest, public ::testing::WithParamInterface<JustInTimeCase> {};

TEST_P(JustInTimeRpIdTest, ReadsAtMost255Characters) {
    Store(kFidoRpIdValue, GetParam().stored);
    EXPECT_EQ(GetParam().expected, ReadJustInTimeRpId());
}

INSTANTIATE_TEST_SUITE_P(Settings, JustInTimeRpIdTest, ::testing::ValuesIn(kJustInTimeCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(SmartCardKeyTest, LongRpIdIsWholeForTheKeyTouchAndRefusedOnTheJustInTimeRoad) {
    StoreSz(kFidoRpIdValue, kLongRpId);
    FidoPinSettings settings;
    ASSERT_TRUE(ReadFidoPinSettings(settings));
    EXPECT_EQ(kLongRpId, settings.rpId);
    EXPECT_EQ(L"", ReadJustInTimeRpId());
}

// ---- nothing is cached -------------------------------------------------------

TEST_F(SmartCardKeyTest, EveryReadSeesTheCurrentValue) {
    StoreDword(kFidoGateValue, 1);
    StoreSz(kReaderValue, L"First Reader");
    StoreSz(kFidoServerUrlValue, L"https://one.example");
    ASSERT_TRUE(IsFidoGateOn());
    ASSERT_EQ(L"First Reader", ReadSmartCardSetting(kReaderValue, kDefaultReaderName));
    ASSERT_EQ(L"https://one.example", ReadFidoServerUrl());

    // The same values are overwritten with no step between that could make a reader start afresh,
    // so a kept value would come back as the old one.
    StoreDword(kFidoGateValue, 0);
    StoreSz(kReaderValue, L"Second Reader");
    StoreSz(kFidoServerUrlValue, L"https://two.example");
    EXPECT_FALSE(IsFidoGateOn());
    EXPECT_EQ(L"Second Reader", ReadSmartCardSetting(kReaderValue, kDefaultReaderName));
    EXPECT_EQ(L"https://two.example", ReadFidoServerUrl());

    // With the key gone each reader falls back in its own way: false, the caller's default, the
    // default server.
    RemoveKey();
    EXPECT_FALSE(IsFidoGateOn());
    EXPECT_EQ(kDefaultReaderName, ReadSmartCardSetting(kReaderValue, kDefaultReaderName));
    EXPECT_EQ(kDefaultSignInServer, ReadFidoServerUrl());
}

}  // namespace
