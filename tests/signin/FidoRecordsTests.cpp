// FIDO records, encodings and messages, against Wine's real crypt32 and
// bcrypt. The program replaces the global operator delete so that a test can
// see what a block held at the moment it was released.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "FidoRecords.h"
#include "PlixoraStandin.h"

using Bytes = std::vector<std::uint8_t>;

// Test names carry the status code; they are plain ASCII.
std::string WideToNarrowForName(const wchar_t* text) {
    // The loop runs up to the terminating zero, so the text must not be null. Each character keeps
    // only its low byte.
    std::string narrow;
    for (; *text; ++text) narrow.push_back(static_cast<char>(*text));
    return narrow;
}

// ---- release seam: watched blocks are inspected when they are freed ----

namespace {

// The table is a fixed array, so recording a release allocates nothing while operator delete is
// running. A test must register no more than 16 blocks; the largest one here registers seven.
constexpr int kMaxWatched = 16;

// One registered block and what was seen when it was released. The address is only compared, never
// owned. A size of 0 means that just the release and its place in the order matter.
struct Watch {
    const void* block = nullptr;
    std::size_t size = 0;
    bool freed = false;
    bool zeroAtFree = false;
    int order = 0;  // 1 for the first watched block freed, 2 for the next...
};

Watch g_watches[kMaxWatched];
int g_watchCount = 0;
int g_freeOrder = 0;

// An empty range counts as zero, so a watch registered with size 0 gets zeroAtFree = true without
// any byte being read.
bool AllZero(const void* data, std::size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

// Called from both operator delete forms before the memory goes back, because the bytes may only
// be read while the block is still allocated.
void NoteRelease(void* block) {
    for (int i = 0; i < g_watchCount; ++i) {
        Watch& w = g_watches[i];
        // The first release is the one that counts. The allocator may hand the same address out
        // again, and without the freed test a later, unrelated release would overwrite the
        // recorded result.
        if (w.block == block && !w.freed) {
            w.freed = true;
            w.zeroAtFree = AllZero(block, w.size);
            w.order = ++g_freeOrder;
        }
    }
}

// Old entries stay in the array but lie beyond g_watchCount, where NoteRelease does not look.
// WatchRelease overwrites a slot completely before using it again.
void ClearWatches() {
    g_watchCount = 0;
    g_freeOrder = 0;
}

// The block must be alive and start exactly at the given address, since NoteRelease compares whole
// pointers. The returned reference points into the static table, so it stays readable after the
// block is gone and shows the outcome without another lookup.
const Watch& WatchRelease(const void* block, std::size_t size) {
    Watch& w = g_watches[g_watchCount++];
    w = Watch{block, size, false, false, 0};
    return w;
}

}  // namespace

// Replaces the global operator for the whole program, including the standard containers' default
// allocator. The block goes to std::free, so it has to come from an operator new built on malloc.
void operator delete(void* block) noexcept {
    NoteRelease(block);
    std::free(block);
}
// Compilers may choose this sized form for the same kind of delete, so it has to report too or
// some releases would go unseen. The size is ignored because NoteRelease uses the one given at
// registration.
void operator delete(void* block, std::size_t) noexcept {
    NoteRelease(block);
    std::free(block);
}

namespace {

// Clears the table on both sides of a test. Clearing afterwards matters because the recorded
// addresses can be reused by tests that do not use this fixture.
class ReleaseSeam : public ::testing::Test {
protected:
    void SetUp() override { ClearWatches(); }
    void TearDown() override { ClearWatches(); }
};

// Base64 text of 32 bytes, long enough to live on the heap.
const std::string kNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kCdh = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";

// Each byte field gets its own length and fill, so swapped fields show up. Seed 0x11 gives a
// credential id of 0x11, authenticator data of 0x12, a signature of 0x13 and an output of 0x91.
// The 0x80 bit keeps the output nonzero even for seed 0, so an untouched output can never pass for
// a wiped one.
FidoStatement MakeStatement(std::uint8_t seed) {
    FidoStatement s;
    s.userName = L"alice@corp.example";
    s.displayName = L"Alice Example";
    s.credentialId = Bytes(64, seed);
    s.authenticatorData = Bytes(37, static_cast<std::uint8_t>(seed + 1));
    s.signature = Bytes(71, static_cast<std::uint8_t>(seed + 2));
    s.hmacSecret = Bytes(32, static_cast<std::uint8_t>(seed | 0x80));
    return s;
}

// Gives every field a value that differs from a new record's, so a wipe that misses one is
// noticed. The statements are appended, so the record passed in should be new. The texts are long
// enough to have heap blocks that can be watched.
void FillTap(FidoTapState& tap) {
    tap.serverUrl = L"https://signin.corp.example/fido";
    tap.rpId = L"corp.example.relying-party";
    tap.insecureTls = true;
    tap.nonce = kNonce;
    tap.cdh = kCdh;
    tap.statements.push_back(MakeStatement(0x11));
    tap.statements.push_back(MakeStatement(0x22));
    tap.index = 1;
    tap.valid = true;
}

// A wiped buffer is either still owned (and then must read zero now) or
// already released (and then must have read zero at that moment).
void ExpectZeroOwnedOrReleasedZero(const Watch& w) {
    // The branch also avoids reading memory that has already been given back.
    if (w.freed) EXPECT_TRUE(w.zeroAtFree);
    else EXPECT_TRUE(AllZero(w.block, w.size));
}

}  // namespace

// Checks the seam itself: if it reported zero for every block, the wiping tests below would pass
// without proving anything.
TEST_F(ReleaseSeam, SeesBytesThatWereNotZeroed) {
    auto bytes = std::make_unique<Bytes>(32, std::uint8_t{0x5A});
    const Watch& w = WatchRelease(bytes->data(), bytes->size());
    // Destroying the vector releases its buffer and then the vector object; only the buffer is
    // watched.
    bytes.reset();
    EXPECT_TRUE(w.freed);
    EXPECT_FALSE(w.zeroAtFree);
}

// ---- FidoStatement ----

static_assert(!std::is_copy_constructible_v<FidoStatement>);
// With copying ruled out, an hmac-secret output can change owner only by a move, and an accidental
// duplicate that nobody wipes does not compile.
static_assert(!std::is_copy_assignable_v<FidoStatement>);
// A move that cannot throw lets a growing std::vector relocate its statements without the risk of
// stopping halfway.
static_assert(std::is_nothrow_move_constructible_v<FidoStatement>);
static_assert(std::is_nothrow_move_assignable_v<FidoStatement>);
static_assert(!std::is_copy_constructible_v<FidoTapState>);

// Used on moved-from statements. The standard leaves a moved-from string valid but with
// unspecified contents, so emptiness is a promise FidoStatement has to keep by itself.
void ExpectEmpty(const FidoStatement& s) {
    EXPECT_TRUE(s.userName.empty());
    EXPECT_TRUE(s.displayName.empty());
    EXPECT_TRUE(s.credentialId.empty());
    EXPECT_TRUE(s.authenticatorData.empty());
    EXPECT_TRUE(s.signature.empty());
    EXPECT_TRUE(s.hmacSecret.empty());
}

// Rebuilds the expected statement from the seed, so it fits only statements whose fields were not
// changed after MakeStatement.
void ExpectSameAs(const FidoStatement& s, std::uint8_t seed) {
    FidoStatement expected = MakeStatement(seed);
    EXPECT_EQ(s.userName, expected.userName);
    EXPECT_EQ(s.displayName, expected.displayName);
    EXPECT_EQ(s.credentialId, expected.credentialId);
    EXPECT_EQ(s.authenticatorData, expected.authenticatorData);
    EXPECT_EQ(s.signature, expected.signature);
    EXPECT_EQ(s.hmacSecret, expected.hmacSecret);
}

TEST(FidoStatementMove, ConstructionTakesEverythingAndEmptiesTheSource) {
    FidoStatement source = MakeStatement(0x31);
    // Short names stay in the strings' own storage, where a move copies.
    source.userName = L"bob";
    source.displayName = L"B";
    FidoStatement target(std::move(source));
    ExpectEmpty(source);
    EXPECT_EQ(target.userName, L"bob");
    EXPECT_EQ(target.displayName, L"B");
    // Seed 0x31 with the 0x80 bit set gives 0xB1.
    EXPECT_EQ(target.hmacSecret, Bytes(32, 0xB1));
}

TEST_F(ReleaseSeam, MoveAssignmentZeroesTheOutputItReplaces) {
    FidoStatement target = MakeStatement(0x41);
    FidoStatement source = MakeStatement(0x52);
    // The watch has to be taken before the assignment, because afterwards data() may name a
    // different block. The old output holds 0xC1 bytes (0x41 with the 0x80 bit), so finding zeros
    // later proves a wipe.
    const Watch& old = WatchRelease(target.hmacSecret.data(), target.hmacSecret.size());
    target = std::move(source);
    ExpectZeroOwnedOrReleasedZero(old);
    ExpectEmpty(source);
    ExpectSameAs(target, 0x52);
}

// No capacity is reserved, so the vector reallocates several times and moves the statements
// already in it. Distinct seeds reveal a statement that was lost, mixed up or emptied on the way.
TEST(FidoStatementMove, StatementsSurviveGrowthOfTheirVector) {
    std::vector<FidoStatement> statements;
    for (int i = 0; i < 20; ++i) statements.push_back(MakeStatement(static_cast<std::uint8_t>(i)));
    for (int i = 0; i < 20; ++i) ExpectSameAs(statements[i], static_cast<std::uint8_t>(i));
}

// ---- FidoTapState ----

TEST(FidoTapState, NewRecordIsEmptyAndAWipeLeavesItSo) {
    FidoTapState tap;
    // The first pass checks the new record and the second checks it after a wipe. The last call
    // wipes a record that is already empty, which must work as well.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_TRUE(tap.serverUrl.empty());
        EXPECT_TRUE(tap.rpId.empty());
        EXPECT_FALSE(tap.insecureTls);
        EXPECT_TRUE(tap.nonce.empty());
        EXPECT_TRUE(tap.cdh.empty());
        EXPECT_TRUE(tap.statements.empty());
        EXPECT_EQ(tap.index, 0u);
        EXPECT_FALSE(tap.valid);
        WipeTapState(tap);
    }
}

// The wipe covers what belongs to one touch. The server, the relying party and the TLS choice have
// to survive it, and FillTap gives all three non-default values so that a reset would show.
TEST(FidoTapState, WipeEmptiesTheTouchAndKeepsServerRpAndTls) {
    FidoTapState tap;
    FillTap(tap);
    WipeTapState(tap);
    EXPECT_TRUE(tap.statements.empty());
    EXPECT_TRUE(tap.nonce.empty());
    EXPECT_TRUE(tap.cdh.empty());
    EXPECT_EQ(tap.index, 0u);
    EXPECT_FALSE(tap.valid);
    EXPECT_EQ(tap.serverUrl, L"https://signin.corp.example/fido");
    EXPECT_EQ(tap.rpId, L"corp.example.relying-party");
    EXPECT_TRUE(tap.insecureTls);
}

TEST_F(ReleaseSeam, WipeZeroesOutputsNonceAndHashBeforeTheirStorageGoes) {
    auto tap = std::make_unique<FidoTapState>();
    FillTap(*tap);
    // The watches are set while the record is still full, since the wipe removes the statements
    // and with them the way to reach these buffers.
    const Watch& hmac0 = WatchRelease(tap->statements[0].hmacSecret.data(), 32);
    const Watch& hmac1 = WatchRelease(tap->statements[1].hmacSecret.data(), 32);
    const Watch& nonce = WatchRelease(tap->nonce.data(), tap->nonce.size());
    const Watch& cdh = WatchRelease(tap->cdh.data(), tap->cdh.size());

    WipeTapState(*tap);
    // Emptying the statement list destroys the statements, so their output buffers must be gone
    // already. A string may keep its buffer when cleared, which is why the nonce and the hash are
    // allowed either outcome here.
    EXPECT_TRUE(hmac0.freed);
    EXPECT_TRUE(hmac0.zeroAtFree);
    EXPECT_TRUE(hmac1.freed);
    EXPECT_TRUE(hmac1.zeroAtFree);
    ExpectZeroOwnedOrReleasedZero(nonce);
    ExpectZeroOwnedOrReleasedZero(cdh);

    // Destroying the record ends the choice: both string buffers must now have been released, and
    // must have read zero at that moment, whether that happened here or during the wipe.
    tap.reset();
    EXPECT_TRUE(nonce.freed);
    EXPECT_TRUE(nonce.zeroAtFree);
    EXPECT_TRUE(cdh.freed);
    EXPECT_TRUE(cdh.zeroAtFree);
}

// C++ destroys members in reverse order of declaration, so moving a field within FidoTapState can
// change the order checked here even if the destructor body stays the same.
TEST_F(ReleaseSeam, DestructorWipesThenReleasesInItsOrder) {
    auto tap = std::make_unique<FidoTapState>();
    FillTap(*tap);
    const Watch& hmac0 = WatchRelease(tap->statements[0].hmacSecret.data(), 32);
    const Watch& hmac1 = WatchRelease(tap->statements[1].hmacSecret.data(), 32);
    const Watch& statements =
        WatchRelease(tap->statements.data(), 0);  // contents are not secret
    const Watch& cdh = WatchRelease(tap->cdh.data(), tap->cdh.size());
    const Watch& nonce = WatchRelease(tap->nonce.data(), tap->nonce.size());
    const Watch& rpId = WatchRelease(tap->rpId.data(), 0);
    const Watch& serverUrl = WatchRelease(tap->serverUrl.data(), 0);

    tap.reset();
    // Only the four secret blocks are checked for zeros. The other three were registered with size
    // 0, so their zeroAtFree says nothing about their contents.
    for (const Watch* secret : {&hmac0, &hmac1, &cdh, &nonce}) {
        EXPECT_TRUE(secret->freed);
        EXPECT_TRUE(secret->zeroAtFree);
    }
    // A vector destroys its elements before releasing their array. With both outputs released
    // first, the array gets 3, the hash 4, the nonce 5, rpId 6 and serverUrl 7. A block that was
    // never released keeps order 0 and fails against the one before it. The two outputs are not
    // compared with each other, as the order in which a vector destroys its elements is not
    // specified.
    EXPECT_LT(hmac1.order, statements.order);
    EXPECT_LT(statements.order, cdh.order);
    EXPECT_LT(cdh.order, nonce.order);
    EXPECT_LT(nonce.order, rpId.order);
    EXPECT_LT(rpId.order, serverUrl.order);
}

// ---- Base64Encode / Base64Decode ----

struct Base64Case {
    Bytes bytes;
    const char* text;
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// Base64Case. Without it a failing case would be shown as raw object bytes.
void PrintTo(const Base64Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Base64Vectors : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Vectors, EncodesAndDecodesBack) {
    const Base64Case& c = GetParam();
    EXPECT_EQ(Base64Encode(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size())), c.text);
    Bytes decoded;
    ASSERT_TRUE(Base64Decode(c.text, decoded));
    EXPECT_EQ(decoded, c.bytes);
}

// Values wrap after 0xFF: a count of 256 gives every byte value once, and with first = 7 the
// element at index 249 is 0 again.
Bytes Sequence(std::size_t count, std::uint8_t first = 0) {
    Bytes b(count);
    for (std::size_t i = 0; i < count; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

// One, two and three input bytes cover two, one and no padding characters. The bytes FB FF BF
// split into the six-bit values 62, 63, 62, 63, which pins the standard "+" and "/" rather than
// the URL-safe alphabet.
INSTANTIATE_TEST_SUITE_P(
    Standard, Base64Vectors,
    ::testing::Values(Base64Case{{'f'}, "Zg=="}, Base64Case{{'f', 'o'}, "Zm8="},
                      Base64Case{{'f', 'o', 'o'}, "Zm9v"}, Base64Case{{'f', 'o', 'o', 'b'}, "Zm9vYg=="},
                      Base64Case{{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
                      Base64Case{{0xFB, 0xFF, 0xBF}, "+/+/"},
                      Base64Case{Sequence(32), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}));

TEST(Base64Encode, ThirtyTwoBytesGiveFortyFourCharactersWithOnePad) {
    const Bytes bytes(32, 0xEE);
    const std::string text = Base64Encode(bytes.data(), 32);
    // Ten groups of three use up 30 bytes and the remaining two need an eleventh group, so 11 * 4
    // = 44 characters, the last of them a pad.
    ASSERT_EQ(text.size(), 44u);
    EXPECT_EQ(text[43], '=');
    EXPECT_NE(text[42], '=');
}

TEST(Base64Encode, LargestAuthenticatorDataIsOneLine) {
    const Bytes bytes = Sequence(2048, 7);
    const std::string text = Base64Encode(bytes.data(), 2048);
    // 2048 bytes are 682 full groups and two bytes over, so 683 * 4 = 2732 characters.
    EXPECT_EQ(text.size(), 2732u);
    // CryptBinaryToStringA breaks its output into lines unless told not to, and its size pass
    // counts the terminating zero. Neither the line breaks nor that zero may end up in the text.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    Bytes decoded;
    ASSERT_TRUE(Base64Decode(text, decoded));
    EXPECT_EQ(decoded, bytes);
}

// With a length of 0 the pointer does not matter, so a null one is accepted too.
TEST(Base64Encode, NoBytesGiveTheEmptyText) {
    const std::uint8_t byte = 0x42;
    EXPECT_EQ(Base64Encode(&byte, 0), "");
    EXPECT_EQ(Base64Encode(nullptr, 0), "");
}

class Base64Rejects : public ::testing::TestWithParam<const char*> {};

// The vector starts with contents so that clearing or resizing it before the text is accepted
// would be noticed.
TEST_P(Base64Rejects, AnswersFalseAndLeavesTheVectorAlone) {
    Bytes out = {1, 2, 3};
    EXPECT_FALSE(Base64Decode(GetParam(), out));
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

// The empty text is refused although Base64Encode gives exactly that for no bytes, so an empty
// value does not survive a round trip. "Zm9v*Zm9v" has valid groups on both sides of the bad
// character, so accepting only the leading part would fail.
INSTANTIATE_TEST_SUITE_P(NotBase64, Base64Rejects, ::testing::Values("", "@@@@", "Zm9v*Zm9v", "%"));

// ---- WideFromUtf8Buffer ----

struct Utf8Case {
    const char* utf8;
    std::wstring wide;
};
// Prints the length instead of the text, which keeps non-ASCII bytes out of the test output, and
// tests for null before strlen.
void PrintTo(const Utf8Case& c, std::ostream* os) {
    *os << (c.utf8 ? std::to_string(std::strlen(c.utf8)) + " bytes" : std::string("NULL"));
}

class WideFromUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(WideFromUtf8, Converts) { EXPECT_EQ(WideFromUtf8Buffer(GetParam().utf8), GetParam().wide); }

// The cases cover one to four UTF-8 bytes per character. The last one, U+1F511, does not fit in
// one 16-bit wchar_t and becomes the surrogate pair D83D DD11.
INSTANTIATE_TEST_SUITE_P(
    Names, WideFromUtf8,
    ::testing::Values(Utf8Case{nullptr, L""}, Utf8Case{"", L""}, Utf8Case{"alice", L"alice"},
                      Utf8Case{"J\xC3\xBCrgen M\xC3\xBCller", L"J\u00FCrgen M\u00FCller"},
                      Utf8Case{"\xE5\xB1\xB1\xE7\x94\xB0", L"\u5C71\u7530"},
                      Utf8Case{"key \xF0\x9F\x94\x91", L"key \xD83D\xDD11"}));

TEST(WideFromUtf8Buffer, LongestNameKeepsEveryCharacterAndNoTerminator) {
    const std::string name(511, 'n');
    const std::wstring wide = WideFromUtf8Buffer(name.c_str());
    // Comparing whole strings includes their lengths, so a terminator kept as a 512th character
    // would fail.
    EXPECT_EQ(wide, std::wstring(511, L'n'));
}

// ---- HexUpper / HmacFingerprint ----

struct HexCase {
    Bytes bytes;
    const char* hex;
};
void PrintTo(const HexCase& c, std::ostream* os) { *os << '"' << c.hex << '"'; }

class HexUpperCases : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexUpperCases, Renders) { EXPECT_EQ(HexUpper(GetParam().bytes), GetParam().hex); }

INSTANTIATE_TEST_SUITE_P(Bytes, HexUpperCases,
                         ::testing::Values(HexCase{{}, ""}, HexCase{{0x00, 0xAB, 0x0F}, "00AB0F"},
                                           HexCase{{0xFF, 0x10, 0x9A, 0xC5}, "FF109AC5"}));

TEST(HexUpper, EveryByteValueGivesItsTwoDigits) {
    const Bytes all = Sequence(256);
    const std::string hex = HexUpper(all);
    ASSERT_EQ(hex.size(), 512u);
    for (int b = 0; b < 256; ++b) {
        // Two digits and the terminating zero.
        char expected[3];
        std::snprintf(expected, sizeof expected, "%02X", b);
        // Byte b takes the characters at 2 * b and 2 * b + 1; byte 171, for example, is "AB" at
        // position 342.
        EXPECT_EQ(hex.substr(2 * b, 2), expected) << "byte " << b;
    }
}

struct FingerprintCase {
    Bytes bytes;
    const char* fingerprint;  // first 8 bytes of SHA-256, computed elsewhere
};
void PrintTo(const FingerprintCase& c, std::ostream* os) { *os << c.bytes.size() << " bytes"; }

class HmacFingerprintCases : public ::testing::TestWithParam<FingerprintCase> {};

TEST_P(HmacFingerprintCases, IsTheDigestPrefix) {
    EXPECT_EQ(HmacFingerprint(GetParam().bytes), GetParam().fingerprint);
}

// SHA-256 is defined for empty input, but the fingerprint of no bytes is the placeholder and not a
// digest prefix. The other cases give 8 digest bytes as 16 hex digits.
INSTANTIATE_TEST_SUITE_P(Sha256, HmacFingerprintCases,
                         ::testing::Values(FingerprintCase{{}, "(unavailable)"},
                                           FingerprintCase{{'a', 'b', 'c'}, "BA7816BF8F01CFEA"},
                                           FingerprintCase{Sequence(32), "630DCD2966C43366"}));

// ---- FidoErrorText ----

struct ErrorCase {
    std::int32_t rc;
    const wchar_t* sentence;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << "rc " << c.rc; }

class FidoErrorSentences : public ::testing::TestWithParam<ErrorCase> {
protected:
    void SetUp() override {
        PlixoraStandinReset();
        // A library text must not leak into a sentence of the table.
        PlixoraStandinSetErrorText(GetParam().rc, "library detail");
    }
    void TearDown() override { PlixoraStandinReset(); }
};

TEST_P(FidoErrorSentences, MatchesTheTable) { EXPECT_EQ(FidoErrorText(GetParam().rc), GetParam().sentence); }

// A sentence used for several codes has one constant, so codes that should read alike cannot drift
// apart in the table below.
const wchar_t kTalk[] =
    L"could not talk to the security key \u2014 take it off the reader, lay it back flat, and try again";
const wchar_t kCancel[] = L"the security key cancelled the sign-in \u2014 tap it again to continue";
const wchar_t kTimeout[] = L"the key was not touched in time \u2014 tap your security key and try again";
const wchar_t kLocked[] =
    L"this security key is locked after too many incorrect PIN attempts \u2014 it has to be reset and "
    L"registered again";
const wchar_t kRefused[] =
    L"the security key would not accept the sign-in \u2014 take it off the reader, put it back, and try "
    L"again";

INSTANTIATE_TEST_SUITE_P(
    Codes, FidoErrorSentences,
    ::testing::Values(
        ErrorCase{-4, kTalk}, ErrorCase{-3, kTalk}, ErrorCase{-2, kTalk}, ErrorCase{-1, kTalk},
        ErrorCase{1, kTalk},
        ErrorCase{0x16, L"this security key's credential cannot sign in here \u2014 register the key again"},
        ErrorCase{0x27, kCancel}, ErrorCase{0x2D, kCancel},
        ErrorCase{0x2E, L"this security key is not registered for sign-in on this PC"},
        ErrorCase{0x2F, kTimeout}, ErrorCase{0x3A, kTimeout}, ErrorCase{0x3B, kTimeout},
        ErrorCase{0x30, L"no security key found \u2014 insert or tap your key and try again"},
        ErrorCase{0x31, L"incorrect PIN \u2014 check your security key's PIN and try again"},
        ErrorCase{0x32, kLocked}, ErrorCase{0x3C, kLocked}, ErrorCase{0x33, kRefused},
        ErrorCase{0x3F, kRefused},
        ErrorCase{0x34, L"the security key stopped accepting its PIN \u2014 take it off the reader, put it "
                        L"back, and try again"},
        ErrorCase{0x35, L"this security key has no PIN set \u2014 it may have been reset; register it again"},
        ErrorCase{0x36, L"enter your security key's PIN \u2014 the key has to verify you before it can sign "
                        L"you in"},
        ErrorCase{0x37, L"this security key's PIN does not meet its policy \u2014 change the PIN on the key"}));

struct DefaultCase {
    std::int32_t rc;
    const char* libraryText;  // NULL: prov_strerr answers NULL
    const wchar_t* sentence;
};
void PrintTo(const DefaultCase& c, std::ostream* os) {
    *os << "rc " << c.rc << (c.libraryText ? " with text" : " without text");
}

class FidoErrorDefault : public ::testing::TestWithParam<DefaultCase> {
protected:
    void SetUp() override {
        PlixoraStandinReset();
        PlixoraStandinSetErrorText(GetParam().rc, GetParam().libraryText);
    }
    void TearDown() override { PlixoraStandinReset(); }
};

TEST_P(FidoErrorDefault, AddsTheLibraryTextWhenThereIsOne) {
    EXPECT_EQ(FidoErrorText(GetParam().rc), GetParam().sentence);
    PlixoraStandinRecord record;
    PlixoraStandinGetRecord(&record);
    // This has to be an ASSERT, because with no recorded events the index eventCount - 1 below
    // would be out of range. The last call must be the text lookup with this code, even in the
    // cases where the library has no text to give.
    ASSERT_GE(record.eventCount, 1u);
    EXPECT_EQ(record.events[record.eventCount - 1].call, PlixoraCallStrerr);
    EXPECT_EQ(record.events[record.eventCount - 1].result, GetParam().rc);
}

// Codes 0, 2, -5 and 64 lie right beside codes that have their own sentence (-1, 1, -4 and 0x3F),
// so they catch a range drawn too wide. An empty text counts as none and must not leave "()"
// behind. In the 0x7F case each byte has to be widened as unsigned; sign extension would turn 0xC3
// into 0xFFC3.
INSTANTIATE_TEST_SUITE_P(
    Others, FidoErrorDefault,
    ::testing::Values(
        DefaultCase{0, nullptr, L"security-key sign-in failed"},
        DefaultCase{0, "no error", L"security-key sign-in failed (no error)"},
        DefaultCase{-5, "", L"security-key sign-in failed"},
        DefaultCase{-5, "transport closed", L"security-key sign-in failed (transport closed)"},
        DefaultCase{56, "CTAP2_ERR 0x38", L"security-key sign-in failed (CTAP2_ERR 0x38)"},
        DefaultCase{64, nullptr, L"security-key sign-in failed"},
        DefaultCase{2, "invalid parameter", L"security-key sign-in failed (invalid parameter)"},
        // Widened byte by byte: UTF-8 is not decoded.
        DefaultCase{0x7F, "caf\xC3\xA9", L"security-key sign-in failed (caf\u00C3\u00A9)"},
        DefaultCase{std::numeric_limits<std::int32_t>::min(), "x", L"security-key sign-in failed (x)"}));

// ---- ServerReasonRank / ServerReasonText ----

struct ReasonCase {
    const wchar_t* code;
    std::int32_t rank;
    const wchar_t* sentence;
};
// A narrow stream does not print a wchar_t pointer as text, so the code is narrowed first.
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << '"' << WideToNarrowForName(c.code) << '"'; }

class ServerReasons : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(ServerReasons, RankAndSentence) {
    EXPECT_EQ(ServerReasonRank(GetParam().code), GetParam().rank);
    EXPECT_EQ(ServerReasonText(GetParam().code), GetParam().sentence);
}

// The fallback sentence, which goes with rank 0 for every code that is not recognised.
const wchar_t kCannotHere[] = L"this security key cannot sign in on this PC";

// The five known codes have distinct ranks from 5 down to 1. The match is exact: other letter
// case, a leading or trailing space, or just the beginning of a known code all give rank 0, and so
// does "Eligible".
INSTANTIATE_TEST_SUITE_P(
    Codes, ServerReasons,
    ::testing::Values(
        ReasonCase{L"NoHmacSecret", 5,
                   L"this security key's passkey was not registered for Windows sign-in - register it "
                   L"again with PRF/hmac-secret enabled"},
        ReasonCase{L"UnsupportedKeyAlgorithm", 4,
                   L"this security key's passkey does not use the algorithm Windows sign-in requires - "
                   L"register it again for logon"},
        ReasonCase{L"NoActiveDirectoryDomain", 3,
                   L"this security key is not linked to a domain account - ask your administrator to "
                   L"link it"},
        ReasonCase{L"AmbiguousCredential", 2,
                   L"this security key is registered to more than one account on the server - ask your "
                   L"administrator to resolve it"},
        ReasonCase{L"UnknownCredential", 1,
                   L"this security key is not registered on this sign-in server (or it has been "
                   L"revoked)"},
        ReasonCase{L"", 0, kCannotHere}, ReasonCase{L"noHmacSecret", 0, kCannotHere},
        ReasonCase{L"NOHMACSECRET", 0, kCannotHere}, ReasonCase{L"NoHmacSecret ", 0, kCannotHere},
        ReasonCase{L" UnknownCredential", 0, kCannotHere}, ReasonCase{L"Unknown", 0, kCannotHere},
        ReasonCase{L"Eligible", 0, kCannotHere}));
