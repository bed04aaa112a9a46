// The JSON reader/writer and the UTF conversions. Every reader sees its text
// at the very end of a readable page, followed by a page that cannot be
// touched, so any read past the end of the text crashes the test.

#include "Json.h"
#include "StackResidue.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Texts placed flush against a no-access guard page.
class GuardedText {
public:
    // The largest text in these tests is the deep nesting one with 200012 bytes, which fits in
    // these 262144.
    static constexpr size_t kCapacity = 256 * 1024;

    GuardedText() {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        page_ = info.dwPageSize;
        // Rounded up to whole pages, because protection works per page and the guard must begin
        // exactly where the data ends. With 4096-byte pages the capacity is already 64 pages and
        // stays 262144.
        const size_t dataBytes = (kCapacity + page_ - 1) / page_ * page_;
        base_ = static_cast<char*>(VirtualAlloc(nullptr, dataBytes + page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (base_ == nullptr) throw std::runtime_error("VirtualAlloc failed");
        // VirtualProtect fails without a place to store the old protection, although the value is
        // not used here.
        DWORD old = 0;
        if (!VirtualProtect(base_ + dataBytes, page_, PAGE_NOACCESS, &old))
            throw std::runtime_error("VirtualProtect failed");
        // The first byte of the guard page, and so one past the last byte a text may use.
        end_ = base_ + dataBytes;
    }
    // MEM_RELEASE takes the base address and a size of 0, and gives back the data and guard pages
    // together.
    ~GuardedText() { VirtualFree(base_, 0, MEM_RELEASE); }
    // A copy would release the same pages a second time.
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    // Valid until the next call.
    std::string_view Place(std::string_view text) {
        if (text.size() > kCapacity) throw std::length_error("text too long for the guarded arena");
        // Texts are aligned to their end, not their start, so reading the byte at index size()
        // faults at once. For an empty text the view starts on the guard page itself, and reading
        // even one byte faults. Reads before the start are not caught this way.
        char* start = end_ - text.size();
        // An empty view may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (!text.empty()) std::memcpy(start, text.data(), text.size());
        return std::string_view(start, text.size());
    }

private:
    size_t page_ = 0;
    char* base_ = nullptr;
    char* end_ = nullptr;
};

// Expected positions: npos, the text's end, or the first occurrence of a
// marker in the text.
struct At {
    // The tables store how to find a position rather than the number itself. In() works it out
    // from the text of the case, so long texts need no hand-counted offsets.
    enum class Kind { Npos, End, Marker, Offset };
    Kind kind;
    std::string marker;
    size_t offset = 0;

    static At Npos() { return {Kind::Npos, {}}; }
    static At End() { return {Kind::End, {}}; }
    // The marker has to appear first at the expected place: an earlier occurrence in the text
    // would be taken instead.
    static At Of(std::string marker) { return {Kind::Marker, std::move(marker)}; }
    static At Offset(size_t offset) { return {Kind::Offset, {}, offset}; }

    size_t In(const std::string& text) const {
        switch (kind) {
        case Kind::Npos: return kJsonNpos;
        case Kind::End: return text.size();
        case Kind::Offset: return offset;
        case Kind::Marker: break;
        }
        const size_t pos = text.find(marker);
        // A fatal assertion cannot be used in a function that returns a value, so this records the
        // failure and goes on with npos.
        if (pos == std::string::npos) ADD_FAILURE() << "marker " << marker << " not in " << text;
        return pos;
    }
};

// Results are compared in this form so that a failure shows control bytes and invalid UTF-8
// readably.
std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        // char may be signed: without the cast a byte such as 0xC3 would be negative and its
        // shifted value would index before the digits. With it, 0xC3 gives "C3 ".
        const auto b = static_cast<unsigned char>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
        out += ' ';
    }
    return out;
}

// GoogleTest puts the label into the test name, so labels must be made of letters, digits or
// underscores and be unique within their table.
std::string CaseName(const std::string& label) { return label; }

// ---- JsonSkipWhitespace ------------------------------------------------------

struct WhitespaceCase {
    std::string label;
    std::string text;
    // May lie past the end of the text or be kJsonNpos; the skipper must then hand it back
    // unchanged.
    size_t pos;
    size_t expected;
};
// GoogleTest finds this overload by argument type and prints the label in place of the raw bytes
// of the struct.
void PrintTo(const WhitespaceCase& c, std::ostream* os) { *os << c.label; }

class SkipWhitespaceTest : public ::testing::TestWithParam<WhitespaceCase> {};

TEST_P(SkipWhitespaceTest, StopsAtTheFirstNonBlank) {
    GuardedText arena;
    EXPECT_EQ(GetParam().expected, JsonSkipWhitespace(arena.Place(GetParam().text), GetParam().pos));
}

// Just space, tab, carriage return and line feed are blanks. From position 1 in "a  b" two blanks
// are passed and 3 comes back. The no-break space is two bytes in UTF-8, neither of them blank, so
// the skipper stops before the first.
INSTANTIATE_TEST_SUITE_P(Json, SkipWhitespaceTest, ::testing::Values(
    WhitespaceCase{"AllFourBlanks", " \t\r\nx", 0, 4},
    WhitespaceCase{"FromTheMiddle", "a  b", 1, 3},
    WhitespaceCase{"OnANonBlank", "x ", 0, 0},
    WhitespaceCase{"ToTheEnd", "   ", 1, 3},
    WhitespaceCase{"EmptyText", "", 0, 0},
    WhitespaceCase{"PastTheEndUnchanged", "ab", 7, 7},
    WhitespaceCase{"NposUnchanged", "ab", kJsonNpos, kJsonNpos},
    WhitespaceCase{"VerticalTabIsNotBlank", "\v ", 0, 0},
    WhitespaceCase{"FormFeedIsNotBlank", " \f", 0, 1},
    WhitespaceCase{"NoBreakSpaceIsNotBlank", " \xC2\xA0", 0, 1}),
    [](const auto& info) { return CaseName(info.param.label); });

// ---- JsonParseString ---------------------------------------------------------

struct ParseStringCase {
    std::string label;
    std::string text;
    size_t pos;
    bool ok;
    std::string out;  // on false: what was decoded before the fault
    size_t end;       // pos after a successful parse
};
void PrintTo(const ParseStringCase& c, std::ostream* os) { *os << c.label; }

class ParseStringTest : public ::testing::TestWithParam<ParseStringCase> {};

TEST_P(ParseStringTest, DecodesOrRefuses) {
    const auto& c = GetParam();
    GuardedText arena;
    size_t pos = c.pos;
    // The old content shows whether the parser clears the output even when it refuses at the first
    // character, where "" is expected.
    std::string out = "left over";
    EXPECT_EQ(c.ok, JsonParseString(arena.Place(c.text), pos, out));
    EXPECT_EQ(Hex(c.out), Hex(out));
    // After a refusal the position is left open, so callers must not go on from it.
    if (c.ok) EXPECT_EQ(c.end, pos);
}

// For the pair D83D DE00 the parser computes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as
// F0 9F 98 80. A surrogate without its partner is not refused but kept as three bytes, ED A0 BD
// for D83D. Raw control characters and invalid UTF-8 pass through as well. Some literals are split
// in two because a C++ hex escape takes in all hex digits that follow it.
INSTANTIATE_TEST_SUITE_P(Json, ParseStringTest, ::testing::Values(
    ParseStringCase{"Plain", R"("abc")", 0, true, "abc", 5},
    ParseStringCase{"StopsAtTheClosingQuote", R"("a" "b")", 0, true, "a", 3},
    ParseStringCase{"FromAnInnerPosition", R"(x:"ab",)", 2, true, "ab", 6},
    ParseStringCase{"Empty", R"("")", 0, true, "", 2},
    ParseStringCase{"SimpleEscapes", R"("\"\\\/\b\f\n\r\t")", 0, true, "\"\\/\b\f\n\r\t", 18},
    ParseStringCase{"RawTabAndLineFeedKept", "\"a\tb\nc\"", 0, true, "a\tb\nc", 7},
    ParseStringCase{"HighBytesUnchecked", "\"\xC3\xA9\xFF\x80\"", 0, true, "\xC3\xA9\xFF\x80", 6},
    ParseStringCase{"EscapedNul", R"("\u0000")", 0, true, "\0"s, 8},
    ParseStringCase{"OneByteForm", R"("\u0041\u007F")", 0, true, "A\x7F", 14},
    ParseStringCase{"TwoByteForm", R"("\u0080\u07FF\u00e9")", 0, true, "\xC2\x80\xDF\xBF\xC3\xA9", 20},
    ParseStringCase{"ThreeByteForm", R"("\u0800\u20AC\uFFFF")", 0, true, "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF", 20},
    ParseStringCase{"MixedCaseHex", R"("\u00E9\u00e9")", 0, true, "\xC3\xA9\xC3\xA9", 14},
    ParseStringCase{"SurrogatePair", R"("\uD83D\uDE00")", 0, true, "\xF0\x9F\x98\x80", 14},
    ParseStringCase{"HighestPair", R"("\uDBFF\uDFFF")", 0, true, "\xF4\x8F\xBF\xBF", 14},
    ParseStringCase{"LoneHighBeforeQuote", R"("\uD83D")", 0, true, "\xED\xA0\xBD", 8},
    ParseStringCase{"LoneHighBeforeLetter", R"("\uD83Dx")", 0, true, "\xED\xA0\xBDx", 9},
    ParseStringCase{"LoneLow", R"("\uDE00")", 0, true, "\xED\xB8\x80", 8},
    ParseStringCase{"HighThenNonSurrogateEscape", R"("\uD83D\u0041")", 0, true, "\xED\xA0\xBD" "A", 14},
    ParseStringCase{"TwoHighs", R"("\uD83D\uD83D")", 0, true, "\xED\xA0\xBD\xED\xA0\xBD", 14},
    ParseStringCase{"HighThenOtherEscape", R"("\uD83D\n")", 0, true, "\xED\xA0\xBD\n", 10},
    ParseStringCase{"NotAtAQuote", R"(abc")", 0, false, "", 0},
    ParseStringCase{"PosAtTheEnd", R"("a")", 3, false, "", 0},
    ParseStringCase{"PosPastTheEnd", R"("a")", 9, false, "", 0},
    ParseStringCase{"EmptyText", "", 0, false, "", 0},
    ParseStringCase{"OnlyAQuote", "\"", 0, false, "", 0},
    ParseStringCase{"UnterminatedKeepsPartial", R"("abc)", 0, false, "abc", 0},
    ParseStringCase{"UnknownEscapeKeepsPartial", R"("ab\xcd")", 0, false, "ab", 0},
    ParseStringCase{"BackslashAtTheEnd", R"("ab\)", 0, false, "ab", 0},
    ParseStringCase{"ShortUnicodeEscape", R"("\u12")", 0, false, "", 0},
    ParseStringCase{"UnicodeEscapeAtTheEnd", R"("a\u00e)", 0, false, "a", 0},
    ParseStringCase{"NonHexDigit", R"("\u12g4")", 0, false, "", 0},
    ParseStringCase{"SignIsNotHex", R"("\u+123")", 0, false, "", 0},
    ParseStringCase{"HighThenShortEscape", R"("\uD83D\uDE0")", 0, false, "\xED\xA0\xBD", 0},
    ParseStringCase{"PairWithoutClosingQuote", R"("\uD83D\uDE00)", 0, false, "\xF0\x9F\x98\x80", 0}),
    [](const auto& info) { return CaseName(info.param.label); });

// ---- JsonSkipValue -----------------------------------------------------------

struct SkipValueCase {
    std::string label;
    std::string text;
    size_t pos;
    // The position just behind the value, or npos where there is no complete value to skip.
    At expected;
};
void PrintTo(const SkipValueCase& c, std::ostream* os) { *os << c.label; }

class SkipValueTest : public ::testing::TestWithParam<SkipValueCase> {};

TEST_P(SkipValueTest, EndsAfterTheValue) {
    const auto& c = GetParam();
    GuardedText arena;
    EXPECT_EQ(c.expected.In(c.text), JsonSkipValue(arena.Place(c.text), c.pos));
}

// Brackets are counted by depth without comparing their kinds, so "[}" is a complete value.
// Strings are skipped as a whole: in [1,{"a":"]"}]x the quoted bracket does not count and the
// result is 13, the place of the x. A bare token runs to a comma, closing bracket, brace or blank.
// An empty token gives npos rather than the unchanged position, so a caller's loop cannot stand
// still.
INSTANTIATE_TEST_SUITE_P(Json, SkipValueTest, ::testing::Values(
    SkipValueCase{"String", R"("ab" x)", 0, At::Offset(4)},
    SkipValueCase{"StringWithEscapedQuote", R"("a\"b",)", 0, At::Of(",")},
    SkipValueCase{"MalformedString", R"("ab)", 0, At::Npos()},
    SkipValueCase{"BracketInsideString", R"([1,{"a":"]"}]x)", 0, At::Of("x")},
    SkipValueCase{"BracketKindsNotMatched", "[}", 0, At::End()},
    SkipValueCase{"NestedObject", R"({"a":[1,{"b":{}}],"c":"}"} tail)", 0, At::Of(" tail")},
    SkipValueCase{"InnerValue", R"({"a":[1,2],"b":3})", 5, At::Of(",\"b\"")},
    SkipValueCase{"NeverClosed", "[[]", 0, At::Npos()},
    SkipValueCase{"MalformedStringInside", R"({"a":"})", 0, At::Npos()},
    SkipValueCase{"NumberBeforeComma", "123,4", 0, At::Offset(3)},
    SkipValueCase{"TokenBeforeBrace", "true}", 0, At::Offset(4)},
    SkipValueCase{"TokenBeforeBracket", "null]", 0, At::Offset(4)},
    SkipValueCase{"TokenBeforeBlank", "abc\tdef", 0, At::Offset(3)},
    SkipValueCase{"TokenToTheEnd", "-1.5e3", 0, At::End()},
    SkipValueCase{"TokenOfAnyBytes", "t:r\"x y", 0, At::Offset(5)},
    SkipValueCase{"EmptyTokenAtComma", ",", 0, At::Npos()},
    SkipValueCase{"EmptyTokenAtBrace", "}", 0, At::Npos()},
    SkipValueCase{"EmptyTokenAtBracket", "]", 0, At::Npos()},
    SkipValueCase{"EmptyTokenAtBlank", " x", 0, At::Npos()},
    SkipValueCase{"EmptyText", "", 0, At::Npos()},
    SkipValueCase{"PosAtTheEnd", "abc", 3, At::Npos()},
    SkipValueCase{"PosPastTheEnd", "abc", 10, At::Npos()}),
    [](const auto& info) { return CaseName(info.param.label); });

// ---- JsonFindValue -----------------------------------------------------------

struct FindValueCase {
    std::string label;
    std::string text;
    // Compared with the decoded name, not with its spelling in the text.
    std::string key;
    At expected;
};
void PrintTo(const FindValueCase& c, std::ostream* os) { *os << c.label; }

class FindValueTest : public ::testing::TestWithParam<FindValueCase> {};

TEST_P(FindValueTest, FindsTheFirstTopLevelMember) {
    const auto& c = GetParam();
    GuardedText arena;
    EXPECT_EQ(c.expected.In(c.text), JsonFindValue(arena.Place(c.text), c.key.c_str()));
}

// The result is where the value should begin, even if a closing brace or the end of the text is
// there, so callers must check the position before they read. Of two equal names the first wins.
// Damage before the match ends the search: in {"a":[1,"ok":true} the final brace closes the array,
// so "ok" belongs to the value of "a" and is not found.
INSTANTIATE_TEST_SUITE_P(Json, FindValueTest, ::testing::Values(
    FindValueCase{"Simple", R"({"ok":true})", "ok", At::Of("true")},
    FindValueCase{"BlanksAroundColon", "{ \"ok\" :\r\n false }", "ok", At::Of("false")},
    FindValueCase{"LaterMember", R"({"a":"x","b":[1,{"ok":0}],"ok":true})", "ok", At::Of("true")},
    FindValueCase{"TopLevelWinsOverNested", R"({"inner":{"ok":false},"ok":true})", "ok", At::Of("true")},
    FindValueCase{"NestedOnly", R"({"inner":{"ok":true}})", "ok", At::Npos()},
    FindValueCase{"InsideArrayOnly", R"({"list":[{"ok":true}]})", "ok", At::Npos()},
    FindValueCase{"NoCommasBetweenMembers", R"({"a":1 "b":"x""ok":true})", "ok", At::Of("true")},
    FindValueCase{"CommasBeforeFirstMember", R"({,,, "ok":true})", "ok", At::Of("true")},
    FindValueCase{"RepeatedCommas", R"({"a":1,,,"ok":true,})", "ok", At::Of("true")},
    FindValueCase{"ValueOnlyBlanks", "{\"ok\":   }", "ok", At::Of("}")},
    FindValueCase{"EndsAfterColon", R"({"ok":)", "ok", At::End()},
    FindValueCase{"EndsAfterColonAndBlanks", "{\"ok\": \t", "ok", At::End()},
    FindValueCase{"BlanksBeforeBrace", " \r\n\t{\"ok\":1}", "ok", At::Of("1")},
    FindValueCase{"TopLevelArray", R"([{"ok":1}])", "ok", At::Npos()},
    FindValueCase{"EscapedName", R"({"\u006fk":true})", "ok", At::Of("true")},
    FindValueCase{"FirstOfTwoWins", R"({"ok":false,"ok":true})", "ok", At::Of("false")},
    FindValueCase{"CaseMatters", R"({"OK":true})", "ok", At::Npos()},
    FindValueCase{"LongerNameIsNoMatch", R"({"okay":1,"ok":2})", "ok", At::Of("2")},
    FindValueCase{"ShorterNameIsNoMatch", R"({"o":1})", "ok", At::Npos()},
    FindValueCase{"NameWithEscapedNul", R"({"ok\u0000":1})", "ok", At::Npos()},
    FindValueCase{"NameWithEscapedQuote", R"({"a\"b":7})", "a\"b", At::Of("7")},
    FindValueCase{"EmptyKey", R"({"":5})", "", At::Of("5")},
    FindValueCase{"TextAfterObjectIgnored", R"({"ok":true} trailing)", "ok", At::Of("true")},
    FindValueCase{"MissingClosingBrace", R"({"ok":true)", "ok", At::Of("true")},
    FindValueCase{"NotFound", R"({"a":1,"b":2})", "ok", At::Npos()},
    FindValueCase{"EmptyObject", "{}", "ok", At::Npos()},
    FindValueCase{"OnlyOpeningBrace", "{", "ok", At::Npos()},
    FindValueCase{"EmptyText", "", "ok", At::Npos()},
    FindValueCase{"OnlyBlanks", "  \n", "ok", At::Npos()},
    FindValueCase{"MissingColon", R"({"ok" true})", "ok", At::Npos()},
    FindValueCase{"BareName", "{ok:true}", "ok", At::Npos()},
    FindValueCase{"MalformedName", R"({"a\q":1,"ok":true})", "ok", At::Npos()},
    FindValueCase{"EmptyValueBeforeMatch", R"({"a":,"ok":true})", "ok", At::Npos()},
    FindValueCase{"UnclosedValueBeforeMatch", R"({"a":[1,"ok":true})", "ok", At::Npos()},
    FindValueCase{"NameAtTheEnd", R"({"a":1,"ok")", "ok", At::Npos()}),
    [](const auto& info) { return CaseName(info.param.label); });

// ---- JsonGetBool -------------------------------------------------------------

struct GetBoolCase {
    std::string label;
    std::string text;
    bool ok;
    // Compared only where ok is true; the failing rows hold false as a filler.
    bool value;
};
void PrintTo(const GetBoolCase& c, std::ostream* os) { *os << c.label; }

class GetBoolTest : public ::testing::TestWithParam<GetBoolCase> {};

TEST_P(GetBoolTest, ReadsTheValuesFirstLetters) {
    const auto& c = GetParam();
    GuardedText arena;
    // Both start values are needed: with one alone, a failing call that wrote this same value
    // would go unnoticed.
    for (const bool preset : {false, true}) {
        bool out = preset;
        EXPECT_EQ(c.ok, JsonGetBool(arena.Place(c.text), "ok", out));
        EXPECT_EQ(c.ok ? c.value : preset, out) << "preset " << preset;
    }
}

// The reader looks at the leading letters of the value and not at where the token ends, so trueish
// reads as true. A value cut to tru at the end of the text must be refused without reading the
// missing letter, which would lie on the guard page.
INSTANTIATE_TEST_SUITE_P(Json, GetBoolTest, ::testing::Values(
    GetBoolCase{"True", R"({"ok":true})", true, true},
    GetBoolCase{"False", R"({"ok":false})", true, false},
    GetBoolCase{"TrueAtTheEnd", R"({"ok":true)", true, true},
    GetBoolCase{"FalseAtTheEnd", R"({"ok":false)", true, false},
    GetBoolCase{"TokenStartingWithTrue", R"({"ok":trueish})", true, true},
    GetBoolCase{"TokenStartingWithFalse", R"({"ok":falsehood})", true, false},
    GetBoolCase{"QuotedTrue", R"({"ok":"true"})", false, false},
    GetBoolCase{"Null", R"({"ok":null})", false, false},
    GetBoolCase{"Number", R"({"ok":1})", false, false},
    GetBoolCase{"UpperCase", R"({"ok":TRUE})", false, false},
    GetBoolCase{"CutTrue", R"({"ok":tru)", false, false},
    GetBoolCase{"CutFalse", R"({"ok":fals)", false, false},
    GetBoolCase{"NoValue", R"({"ok":)", false, false},
    GetBoolCase{"Missing", R"({"okay":true})", false, false},
    GetBoolCase{"FirstOfTwoWins", R"({"ok":false,"ok":true})", true, false}),
    [](const auto& info) { return CaseName(info.param.label); });

// ---- JsonGetResultsArray -----------------------------------------------------

struct ResultsCase {
    std::string label;
    std::string text;
    bool ok;
    // The source text of each element, with quotes and escapes still in place.
    std::vector<std::string> items;
};
void PrintTo(const ResultsCase& c, std::ostream* os) { *os << c.label; }

class ResultsArrayTest : public ::testing::TestWithParam<ResultsCase> {};

TEST_P(ResultsArrayTest, CollectsEachElementsRawText) {
    const auto& c = GetParam();
    GuardedText arena;
    // The old entry must be gone after both outcomes; the failing rows expect an empty list.
    std::vector<std::string> items{"stale"};
    EXPECT_EQ(c.ok, JsonGetResultsArray(arena.Place(c.text), items));
    EXPECT_EQ(c.items, items);
}

// It is all or nothing: [1,"abc] gives no items, although the 1 was read before the damage. Just
// the array has to be closed, so a missing brace after it does no harm. Commas may be repeated or
// left out, as in the member search.
INSTANTIATE_TEST_SUITE_P(Json, ResultsArrayTest, ::testing::Values(
    ResultsCase{"TwoObjectsBlanksAroundComma", R"({"ok":true,"results":[{"id":"a"} , {"id":"b"}]})", true,
                {R"({"id":"a"})", R"({"id":"b"})"}},
    ResultsCase{"Empty", R"({"results":[]})", true, {}},
    ResultsCase{"OnlyBlanks", "{\"results\":[ \n ]}", true, {}},
    ResultsCase{"AnyElementKind", R"({"results":["s\"]",12,true,[1,[2]],{}]})", true,
                {R"("s\"]")", "12", "true", "[1,[2]]", "{}"}},
    ResultsCase{"RepeatedCommas", R"({"results":[,,1,,2,]})", true, {"1", "2"}},
    ResultsCase{"NoCommas", R"({"results":[1 "a"{}]})", true, {"1", R"("a")", "{}"}},
    ResultsCase{"ClosedArrayUnclosedObject", R"({"results":[1])", true, {"1"}},
    ResultsCase{"NeverClosed", R"({"results":[{"id":"a"})", false, {}},
    ResultsCase{"NeverClosedAfterComma", R"({"results":[1,)", false, {}},
    ResultsCase{"MalformedElement", R"({"results":[1,"abc]})", false, {}},
    ResultsCase{"UnclosedElement", R"({"results":[1,{"a":1)", false, {}},
    ResultsCase{"HoldsAnObject", R"({"results":{"a":1}})", false, {}},
    ResultsCase{"HoldsAString", R"({"results":"[1]"})", false, {}},
    ResultsCase{"NoValue", R"({"results":)", false, {}},
    ResultsCase{"Missing", R"({"ok":true})", false, {}},
    ResultsCase{"NestedOnly", R"({"data":{"results":[1]}})", false, {}},
    ResultsCase{"NotAnObject", R"([1,2])", false, {}}),
    [](const auto& info) { return CaseName(info.param.label); });

// ---- JsonEscape --------------------------------------------------------------

struct EscapeCase {
    std::string label;
    std::string text;
    std::string escaped;
};
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.label; }

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

// Compared as hex, since the inputs contain control bytes and bytes that are not valid UTF-8.
TEST_P(EscapeTest, EscapesOnlyWhatAStringCannotHold) {
    EXPECT_EQ(Hex(GetParam().escaped), Hex(JsonEscape(GetParam().text)));
}

INSTANTIATE_TEST_SUITE_P(Json, EscapeTest, ::testing::Values(
    EscapeCase{"MixedBytes", "a\x01\"\xC3\xA9", "a\\u0001\\\"\xC3\xA9"},
    EscapeCase{"Backslash", "\\", "\\\\"},
    EscapeCase{"SlashUnchanged", "a/b", "a/b"},
    EscapeCase{"ShortForms", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
    EscapeCase{"VerticalTabLowerHex", "\x0B", "\\u000b"},
    EscapeCase{"Nul", "\0"s, "\\u0000"},
    EscapeCase{"HighestControl", "\x1F", "\\u001f"},
    EscapeCase{"DataLinkEscape", "\x10", "\\u0010"},
    EscapeCase{"DeleteUnchanged", "\x7F", "\x7F"},
    EscapeCase{"HighBytesUnchanged", "\x80\xFF\xF0\x9F\x98\x80", "\x80\xFF\xF0\x9F\x98\x80"},
    EscapeCase{"Space", " ", " "},
    EscapeCase{"Empty", "", ""}),
    [](const auto& info) { return CaseName(info.param.label); });

TEST(JsonEscapeRoundTrip, EveryByteComesBackThroughTheParser) {
    std::string all;
    // The 256 bytes grow to 398 when escaped: five short forms and 27 long ones for the control
    // bytes, two bytes each for quote and backslash, and 222 unchanged. With the two quotes, pos
    // must end at 400.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string quoted = "\"" + JsonEscape(all) + "\"";
    size_t pos = 0;
    std::string decoded;
    // Fatal, because the comparisons below mean nothing if the parser refused the text.
    ASSERT_TRUE(JsonParseString(quoted, pos, decoded));
    EXPECT_EQ(quoted.size(), pos);
    EXPECT_EQ(Hex(all), Hex(decoded));
}

// ---- UTF conversions ---------------------------------------------------------

TEST(Utf, EmptyStaysEmpty) {
    EXPECT_EQ(L"", Utf8ToUtf16(""));
    EXPECT_EQ("", Utf16ToUtf8(L""));
}

TEST(Utf, RoundTripsEveryEncodedLength) {
    // One character of each encoded length from one to four bytes: ten bytes that become five
    // UTF-16 units, the last two being a surrogate pair.
    const std::string utf8 = "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::wstring utf16 = L"h\u00e9\u20ac\xD83D\xDE00";
    EXPECT_EQ(utf16, Utf8ToUtf16(utf8));
    EXPECT_EQ(Hex(utf8), Hex(Utf16ToUtf8(utf16)));
}

TEST(Utf, EmbeddedNulIsConverted) {
    // The length is given because a plain wide literal would end at its NUL.
    EXPECT_EQ(std::wstring(L"a\0b", 3), Utf8ToUtf16("a\0b"s));
    EXPECT_EQ(Hex("a\0b"s), Hex(Utf16ToUtf8(std::wstring(L"a\0b", 3))));
}

TEST(Utf, InvalidUtf8BecomesReplacementCharacters) {
    // 0xFF can never occur in UTF-8, and in the next check 0xC3 lacks its second byte; each gives
    // one U+FFFD. The literals are split so that the b is not read as another hex digit.
    EXPECT_EQ(L"a\xFFFD" L"b", Utf8ToUtf16("a\xFF" "b"));
    EXPECT_EQ(L"a\xFFFD", Utf8ToUtf16("a\xC3"));
}

TEST(Utf, LoneSurrogateBecomesReplacementCharacter) {
    // EF BF BD is U+FFFD in UTF-8. JsonParseString treats the same lone surrogate differently and
    // keeps it as ED A0 BD.
    EXPECT_EQ(Hex("a\xEF\xBF\xBD"), Hex(Utf16ToUtf8(std::wstring(L"a") + wchar_t(0xD83D))));
}

// ---- Secrets written in place ------------------------------------------------------

// A six-digit PIN fits inside its string object; written in place it leaves
// no copy in the frames the writers used, and what was in the output before
// is gone.
TEST(SecretsInPlace, ConvertAndEscapeAShortPinWithoutLeavingACopyInTheirFrames) {
    // Longer than the PIN, so a tail left behind by the shorter result would show. Both strings
    // live outside the lambda, which keeps the wanted output apart from the frames it leaves
    // behind.
    std::string utf8 = "stale secret held before";
    std::string escaped = "x";
    // The three needles are all the runs of four digits in 582947, so a partial copy is found too
    // if it holds at least four neighbouring digits.
    const StackResidue residue = StackResidueOf(
        [&] {
            Utf16ToUtf8Into(L"582947", utf8);
            JsonEscapeInto(utf8, escaped);
        },
        {"5829", "8294", "2947"});
    EXPECT_EQ("582947", utf8);
    EXPECT_EQ("582947", escaped);
    EXPECT_EQ(std::vector<std::string>{}, residue.found);
    EXPECT_TRUE(residue.stayedInArea);

    // Empty input must still replace the PIN that the output holds from the call above.
    Utf16ToUtf8Into(L"", utf8);
    EXPECT_EQ("", utf8);
    JsonEscapeInto("a\"b\x01", escaped);
    EXPECT_EQ(JsonEscape("a\"b\x01"), escaped);
}

// ---- robustness --------------------------------------------------------------

// Every reader on many random, truncated and deeply nested texts. Positions
// must stay inside the text (the guard page catches reads beyond it), and
// JsonSkipValue must always move forward: JsonFindValue and
// JsonGetResultsArray advance only through it, so that is what keeps them
// from looping.
class ReaderRobustness : public ::testing::Test {
protected:
    // The fatal assertions leave just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop at the first bad text.
    void CheckAllReaders(const std::string& text, bool everyPosition) {
        const std::string_view json = arena_.Place(text);
        const size_t size = json.size();
        // Starting at each position costs time that grows with the square of the length, so long
        // texts are tried from positions 0 to 2 only. With everyPosition the end of the text is a
        // start too, where nothing may be read.
        const size_t last = everyPosition ? size : std::min<size_t>(size, 2);
        for (size_t pos = 0; pos <= last; ++pos) {
            const size_t ws = JsonSkipWhitespace(json, pos);
            ASSERT_TRUE(ws >= pos && ws <= size) << Hex(text);

            size_t after = pos;
            std::string out;
            if (JsonParseString(json, after, out)) {
                // Even an empty string takes two quotes, so a success moves at least two bytes and
                // ends just behind a quote.
                ASSERT_TRUE(after > pos + 1 && after <= size && json[after - 1] == '"') << Hex(text);
                // Decoding never lengthens: a six-byte escape gives at most three bytes, and a
                // pair of twelve gives four.
                ASSERT_LE(out.size(), after - pos) << Hex(text);
            }

            const size_t end = JsonSkipValue(json, pos);
            ASSERT_TRUE(end == kJsonNpos || (end > pos && end <= size)) << "at " << pos << ": " << Hex(text);
        }

        for (const char* key : {"ok", "results", "a", ""}) {
            const size_t v = JsonFindValue(json, key);
            // The size itself is allowed, as the text may end right after the colon.
            ASSERT_TRUE(v == kJsonNpos || v <= size) << Hex(text);
            bool value = false;
            // The result is not compared, since random text has no known answer; the call is there
            // for the guard page to catch a read too far.
            JsonGetBool(json, key, value);
        }

        std::vector<std::string> items;
        if (JsonGetResultsArray(json, items)) {
            size_t total = 0;
            for (const auto& item : items) {
                ASSERT_FALSE(item.empty());
                // Items are raw pieces of the source, so each must be found in it unchanged.
                ASSERT_NE(std::string::npos, text.find(item)) << Hex(text);
                total += item.size();
            }
            // Elements cannot overlap, so their lengths together cannot exceed the text.
            ASSERT_LE(total, size);
        } else {
            ASSERT_TRUE(items.empty());
        }
    }

    // Bytes the readers treat specially, and a few they do not.
    char RandomByte() {
        static constexpr char kAlphabet[] = "{}[]\"\\:, \t\r\nuDd8Ce0Ff9tru-lsn\x01\x80\xFF";
        // sizeof counts the closing NUL of the literal, so the last usable index is sizeof - 2.
        std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
        return kAlphabet[pick(rng_)];
    }

    std::string RandomBytes(size_t length) {
        std::string text;
        for (size_t i = 0; i < length; ++i) text += RandomByte();
        return text;
    }

    std::string RandomString() {
        static const char* const kPieces[] = {"a", "\\\"", "\\\\", "\\n", "\\u00e9", "\\uD83D", "\\uDE00",
                                              "\\u12", "\\x", "]", "}", "\\"};
        std::uniform_int_distribution<size_t> count(0, 4), pick(0, std::size(kPieces) - 1);
        std::string s = "\"";
        for (size_t n = count(rng_); n > 0; --n) s += kPieces[pick(rng_)];
        return s + "\"";
    }

    std::string RandomValue(int depth) {
        static const char* const kTokens[] = {"true", "false", "null", "12", "-1.5e3", "trueish", "x"};
        // At depth 0 only strings and tokens remain. Each container hands on one level less, so
        // the recursion ends.
        std::uniform_int_distribution<int> kind(0, depth > 0 ? 3 : 1);
        switch (kind(rng_)) {
        case 0: return RandomString();
        case 1: return kTokens[std::uniform_int_distribution<size_t>(0, std::size(kTokens) - 1)(rng_)];
        case 2: return RandomContainer('[', ']', depth - 1, false);
        default: return RandomContainer('{', '}', depth - 1, true);
        }
    }

    // The depth is what its values may still use: a document started with 3 nests at most four
    // containers, itself included. A separator also follows the last value, which gives trailing
    // commas, and the empty one puts two values side by side.
    std::string RandomContainer(char open, char close, int depth, bool members) {
        static const char* const kNames[] = {"ok", "results", "a", "error", ""};
        static const char* const kSeparators[] = {",", ", ", "", ",,", " \r\n"};
        std::uniform_int_distribution<int> count(0, 3);
        std::uniform_int_distribution<size_t> name(0, std::size(kNames) - 1), sep(0, std::size(kSeparators) - 1);
        std::string s(1, open);
        for (int n = count(rng_); n > 0; --n) {
            if (members) s += std::string("\"") + kNames[name(rng_)] + "\":";
            s += RandomValue(depth);
            s += kSeparators[sep(rng_)];
        }
        return s + close;
    }

    // A fixed seed gives the same texts in each run, so a failure can be repeated.
    std::mt19937 rng_{20250307};
    // One arena serves all texts of a test, which spares thousands of page allocations. Each check
    // places its text anew.
    GuardedText arena_;
};

TEST_F(ReaderRobustness, RandomBytes) {
    std::uniform_int_distribution<size_t> length(0, 48);
    for (int i = 0; i < 20000; ++i) {
        ASSERT_NO_FATAL_FAILURE(CheckAllReaders(RandomBytes(length(rng_)), true));
    }
}

TEST_F(ReaderRobustness, EveryPrefixOfRandomDocuments) {
    for (int i = 0; i < 300; ++i) {
        const std::string document = RandomContainer('{', '}', 3, true);
        // Runs from the empty text to the whole document, so each possible cut is met once,
        // including those inside an escape or a token.
        for (size_t cut = 0; cut <= document.size(); ++cut) {
            // All start positions are tried for one prefix in sixteen, to keep the running time
            // down.
            ASSERT_NO_FATAL_FAILURE(CheckAllReaders(document.substr(0, cut), cut % 16 == 0));
        }
    }
}

TEST_F(ReaderRobustness, DeepNestingAndLongTexts) {
    // Deep enough that a reader calling itself for each bracket would be likely to exhaust the
    // stack.
    const size_t depth = 100000;
    const std::string deep = "{\"results\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    ASSERT_NO_FATAL_FAILURE(CheckAllReaders(deep, false));
    std::vector<std::string> items;
    ASSERT_TRUE(JsonGetResultsArray(arena_.Place(deep), items));
    ASSERT_EQ(1u, items.size());
    // The outermost pair is the results array itself. Its single element holds the other 99999
    // pairs, which makes 199998 bytes.
    EXPECT_EQ(2 * (depth - 1), items[0].size());

    // The last three texts are long runs that never finish: brackets without an end, a string of
    // 50000 escaped backslashes without its closing quote, and commas with no member after them.
    ASSERT_NO_FATAL_FAILURE(CheckAllReaders(std::string(depth, '['), false));
    ASSERT_NO_FATAL_FAILURE(CheckAllReaders("\"" + std::string(depth, '\\'), false));
    ASSERT_NO_FATAL_FAILURE(CheckAllReaders("{" + std::string(depth, ','), false));
}

}  // namespace
