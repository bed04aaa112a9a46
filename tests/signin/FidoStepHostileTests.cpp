// A hostile card service against each sender of the FIDO step: seeded random
// and malformed reply lines, slow bytes, early disconnects and long lines. Whatever comes back, no call crashes or hangs, and a failure always
// carries a sentence for the user.

#include "AccountFilter.h"
#include "Arming.h"
#include "KeyTouch.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

#include "FidoStepFixture.h"
#include "Json.h"

using namespace fidotest;

namespace {

// No hostile answer pauses for more than a few milliseconds, so every call
// must end long before the shortest read time-out of the step (30 s).
constexpr auto kBound = std::chrono::seconds(15);

// One seeded generator feeds each choice below, so the replies depend on the seed and on the order
// in which the requests arrive. The private helpers draw from it without locking and rely on Next
// holding the lock.
class HostileCardService {
public:
    explicit HostileCardService(uint32_t seed) : random_(seed) {}

    // Two times in three the base reply fits the request, otherwise it is loose JSON-like text. Of
    // the twelve outcomes, cases 0 to 7 replace or distort that reply and the remaining four send
    // it as it is. The reply is built before the switch, so it uses up random draws even where the
    // chosen case ignores it.
    ambrel::Answer Next(const std::string& request) {
        std::lock_guard<std::mutex> guard(lock_);
        const std::string reply = Pick(3) ? ReplyFor(request) : PlausibleReply();
        switch (Pick(12)) {
        case 0: return ambrel::Line(RandomBytes(Pick(120)));
        case 1: return ambrel::Line(Truncated(reply));
        case 2: {
            // The cut to 60 bytes keeps the delay per byte from adding up: at 1 ms each the line
            // takes some 60 ms, far below kBound. A longer reply therefore also arrives truncated,
            // a shorter one whole.
            ambrel::Answer slow = ambrel::Line(reply.substr(0, 60));
            slow.byteDelayMs = 1;
            return slow;
        }
        case 3: {
            ambrel::Answer drop;
            drop.dropOnConnect = true;
            return drop;
        }
        case 4: return ambrel::ClosedWithoutLineFeed(reply);
        case 5: return ambrel::Raw("\n");
        case 6: return ambrel::CrLfLine(reply);
        case 7: return ambrel::Line(LongReply());
        default: return ambrel::Line(reply);
        }
    }

private:
    // Gives 0 to n - 1, so n must be at least 1; for 0 the upper bound would wrap around. Used as
    // a condition, Pick(3) holds two times in three and !Pick(6) once in six.
    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
    // The list must not be empty, because Pick cannot take 0. Callers that pass a braced list name
    // T themselves, since it cannot be deduced from one.
    template <typename T>
    T OneOf(const std::vector<T>& choices) { return choices[Pick(choices.size())]; }

    // Any byte value may appear, NUL included, except the line feed: it would end the reply line
    // early, so a space takes its place. With n = 0 the result is an empty line.
    std::string RandomBytes(size_t n) {
        std::string bytes;
        for (size_t i = 0; i < n; ++i) {
            char c = static_cast<char>(Pick(256));
            bytes += c == '\n' ? ' ' : c;
        }
        return bytes;
    }

    // The + 1 lets the cut fall anywhere from nothing to the whole text, and keeps the argument of
    // Pick above 0 for an empty text.
    std::string Truncated(const std::string& text) { return text.substr(0, Pick(text.size() + 1)); }

    // Mixes values that suit some member, well-formed values of the wrong type and broken ones. An
    // unclosed string or bracket can swallow the members that follow it, so one bad value may hide
    // several others.
    std::string RandomValue() {
        static const std::vector<std::string> values = {
            "true", "false", "\"true\"", "1", "null", "tru", "[", "{\"ok\":true}", "\"\"",
            "\"" + kNonceText + "\"", "\"" + kCdhText + "\"", "\"AQID\"",
            "\"EREREREREREREREREREREREREREREREREREREREREQ==\"", "\"unclosed", "\"\\u12\"",
            "\"alice@corp.test\"", "\"\\ud83d\\ude00\"",
            "[{\"credId\":\"AQID\",\"eligible\":true,\"status\":\"OK\"}]",
            "[{\"credId\":\"BAUG\",\"eligible\":true,\"status\":\"OK\"},"
            "{\"credId\":\"AQID\",\"eligible\":\"yes\"}]",
            "[1,2", "]"};
        return OneOf(values);
    }

    // A member as a well-behaved card service would send it, or now and then
    // left out or given a hostile value.
    std::string Member(const std::string& name, const std::string& value) {
        // One draw in eight drops the member, one swaps its value and six keep it. The text ends
        // in a comma so that callers can just join members; Closed removes the last one.
        switch (Pick(8)) {
        case 0: return "";
        case 1: return "\"" + name + "\":" + RandomValue() + ",";
        default: return "\"" + name + "\":" + value + ",";
        }
    }
    // Turns "ok":true, into {"ok":true}, whichever member happened to come last. If all members
    // were dropped the result is {}.
    static std::string Closed(std::string members) {
        if (!members.empty() && members.back() == ',') members.pop_back();
        return "{" + members + "}";
    }

    // The base64 ids of a "filteraccounts" request.
    static std::vector<std::string> RequestedIds(const std::string& request) {
        std::vector<std::string> ids;
        // A missing key gives kJsonNpos, which the size check catches together with a value that
        // is cut off at the end of the text. Both give an empty list, as does a value that is not
        // an array.
        size_t pos = JsonFindValue(request, "credIds");
        if (pos >= request.size() || request[pos] != '[') return ids;
        // JsonParseString moves pos past the closing quote, then one comma is stepped over.
        // Anything but a quote at that point, be it the closing bracket or a blank, ends the list
        // with the ids read so far.
        for (++pos; pos < request.size() && request[pos] == '"';) {
            std::string id;
            if (!JsonParseString(request, pos, id)) break;
            ids.push_back(id);
            if (pos < request.size() && request[pos] == ',') ++pos;
        }
        return ids;
    }

    // Commands other than the two tested by name get the completion reply. The error member is
    // offered whatever ok says, so a reply may report success and still carry an error text.
    std::string ReplyFor(const std::string& request) {
        const std::string command = CommandOf(request);
        // The value is true three times in four and Member keeps it six times in eight, so this
        // draw alone gives a plain true in 9 of 16 replies. That leaves room for both outcomes
        // that ExpectBoth asks for.
        const std::string ok = Member("ok", Pick(4) ? "true" : "false");
        if (command == "provchallenge")
            return Closed(ok + Member("nonce", "\"" + kNonceText + "\"") +
                          Member("cdh", "\"" + kCdhText + "\"") +
                          (Pick(2) ? Member("rpId", "\"login.corp.test\"") : "") +
                          Member("error", "\"no challenge today\""));
        if (command == "filteraccounts") {
            // The status is drawn independently of eligible, so a row can be eligible with
            // "UnknownCredential" or refused with "OK".
            static const std::vector<std::string> statuses = {
                "OK", "NoHmacSecret", "UnsupportedKeyAlgorithm", "NoActiveDirectoryDomain",
                "AmbiguousCredential", "UnknownCredential", "Whatever", ""};
            std::vector<std::string> ids = RequestedIds(request);
            // With ids A and B this can give A and A: one account gets two rows and the other
            // none. The empty check must come first, because Pick cannot take 0.
            if (!ids.empty() && !Pick(6)) ids[Pick(ids.size())] = ids[0];
            // Puts the rows in another order than the ids were asked for, so that matching by
            // position instead of by credId would show.
            if (ids.size() > 1 && !Pick(4)) std::swap(ids[0], ids[1]);
            std::string rows;
            for (size_t i = 0; i < ids.size(); ++i) {
                if (i) rows += ",";
                rows += Closed(Member("credId", "\"" + ids[i] + "\"") +
                               Member("eligible", Pick(3) ? "false" : "true") +
                               Member("status", "\"" + OneOf(statuses) + "\""));
            }
            return Closed(ok + Member("results", "[" + rows + "]") +
                          Member("error", "\"cannot check\""));
        }
        return Closed(ok + Member("upn", "\"alice@corp.test\"") +
                      Member("cardSwapped", Pick(2) ? "true" : "false") +
                      Member("didProvision", Pick(2) ? "true" : "false") +
                      Member("error", "\"not authorized\""));
    }

    // Ignores the request and joins zero to six members, with separators and endings that may be
    // missing or doubled. Names can repeat, and "ok" is listed twice, plus once in an escaped
    // spelling, to make it more frequent.
    std::string PlausibleReply() {
        static const std::vector<std::string> names = {
            "ok", "ok", "nonce", "cdh", "rpId", "error", "results", "upn", "cardSwapped",
            "didProvision", "o\\u006b", "extra"};
        std::string reply = "{";
        const size_t members = Pick(7);
        for (size_t i = 0; i < members; ++i) {
            if (i) reply += OneOf<std::string>({",", ",,", " , ", ""});
            reply += "\"" + OneOf(names) + "\":" + RandomValue();
        }
        return reply + OneOf<std::string>({"}", "", "}}", "} trailing"});
    }

    // A reply with one long member. Kept near a kilobyte: the reply is read
    // one byte at a time, and the 65536-byte cut belongs to the transport's
    // own tests.
    std::string LongReply() {
        static const std::vector<std::string> names = {"error", "nonce", "cdh", "upn", "rpId",
                                                       "padding"};
        // The value is 600 to 1199 copies of one character. A run of quotes ends the string at
        // once, and an odd number of backslashes escapes the quote meant to close it.
        const std::string value(600 + Pick(600), OneOf<char>({'A', '=', ' ', '\\', '"'}));
        // substr(1) drops the opening brace of the second reply, so its members continue this
        // object. That reply has at least its brace, which keeps the position valid.
        return "{\"ok\":" + OneOf<std::string>({"true", "false"}) + ",\"" + OneOf(names) +
               "\":\"" + value + "\"," + PlausibleReply().substr(1);
    }

    std::mutex lock_;
    std::mt19937 random_;
};

class FidoStepHostileTest : public FidoStepTest {
protected:
    // The script refers to hostile_ through this fixture, so it may be called only while the
    // fixture lives.
    void SetUp() override {
        FidoStepTest::SetUp();
        ambrel_.SetScript([this](const std::string& request) { return hostile_.Next(request); });
    }

    // The time is checked once the call has returned, so this reports a slow call but does not
    // interrupt one. A steady clock keeps changes of the system time out of the result.
    template <typename Call>
    void ExpectBounded(Call call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
    }

    // GoogleTest builds a new fixture for each test, so each starts from this seed again and does
    // not depend on which tests ran before. Adding or removing a random draw changes all later
    // replies, and ExpectBoth may then need another seed.
    HostileCardService hostile_{20240611};
};

constexpr int kRounds = 40;

// The seed is meant to reach both outcomes of each sender; a run that only
// ever fails (or only succeeds) would prove little.
struct Outcomes {
    int succeeded = 0;
    int failed = 0;
    // The conditional yields the counter itself, not a copy, so the increment reaches the member.
    // Any success code counts, not just S_OK.
    void Count(HRESULT hr) { (SUCCEEDED(hr) ? succeeded : failed)++; }
    void ExpectBoth() const {
        EXPECT_GT(succeeded, 0);
        EXPECT_GT(failed, 0);
    }
};

TEST_F(FidoStepHostileTest, KeyTouch) {
    Outcomes outcomes;
    for (int round = 0; round < kRounds; ++round) {
        ScriptKey({CredA(), CredB()});
        // The state and the error text are new in each round, so nothing left from an earlier one
        // can satisfy or spoil the checks.
        FidoTapState tap;
        std::wstring error;
        HRESULT hr = S_OK;
        ExpectBounded([&] { hr = FidoPinBegin(tap, error, "1234"); });
        outcomes.Count(hr);
        if (FAILED(hr)) {
            EXPECT_FALSE(error.empty()) << "round " << round << " hr " << std::hex << hr;
            EXPECT_FALSE(tap.valid);
            EXPECT_TRUE(tap.statements.empty());
        } else {
            EXPECT_TRUE(error.empty());
            EXPECT_TRUE(tap.valid);
            EXPECT_FALSE(tap.statements.empty());
            EXPECT_FALSE(tap.nonce.empty());
            EXPECT_FALSE(tap.cdh.empty());
        }
        // Checked after both outcomes: a failed step must also close each handle it opened.
        EXPECT_EQ(0u, PlixoraStandinRecorded().openHandles) << "round " << round;
    }
    outcomes.ExpectBoth();
}

TEST_F(FidoStepHostileTest, Completion) {
    Outcomes outcomes;
    for (int round = 0; round < kRounds; ++round) {
        FidoTapState tap;
        FillTap(tap, {CredA(), CredB()});
        FidoArmResult result;
        std::wstring error;
        HRESULT hr = S_OK;
        // Even rounds pass false and odd rounds true, so each setting meets twenty of the replies.
        ExpectBounded([&] { hr = FidoPinComplete(tap, round % 2, &result, error); });
        outcomes.Count(hr);
        if (FAILED(hr)) {
            EXPECT_FALSE(error.empty()) << "round " << round << " hr " << std::hex << hr;
        } else {
            EXPECT_TRUE(error.empty());
            EXPECT_FALSE(result.upn.empty());
        }
        // The tap is used up by the attempt: it must be emptied after a success as well as after a
        // failure.
        EXPECT_FALSE(tap.valid);
        EXPECT_TRUE(tap.statements.empty());
        EXPECT_TRUE(tap.nonce.empty());
    }
    outcomes.ExpectBoth();
}

TEST_F(FidoStepHostileTest, AccountFilter) {
    Outcomes outcomes;
    for (int round = 0; round < kRounds; ++round) {
        FidoTapState tap;
        FillTap(tap, {CredA(), CredB()});
        std::wstring error;
        HRESULT hr = S_OK;
        ExpectBounded(
            [&] { hr = FilterStatementsByServer(kServerSetting, false, tap.statements, error); });
        outcomes.Count(hr);
        // Just two results are allowed: E_ACCESSDENIED with a sentence and no statements left, or
        // S_OK with at least one statement kept. Another failure code is counted as failed and
        // then trips the S_OK check.
        if (hr == E_ACCESSDENIED) {
            EXPECT_FALSE(error.empty()) << "round " << round;
            EXPECT_TRUE(tap.statements.empty());
        } else {
            EXPECT_EQ(S_OK, hr) << "round " << round;
            EXPECT_TRUE(error.empty());
            EXPECT_FALSE(tap.statements.empty());
        }
    }
    outcomes.ExpectBoth();
}

}  // namespace
