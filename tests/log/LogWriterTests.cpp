// The log writer through its real effects: files, folders and bytes under a
// ProgramData folder of this program's own.

#include <gtest/gtest.h>
#include <windows.h>

#include <locale.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Log.h"
#include "LogHelperProtocol.h"
#include "LogTestSupport.h"

using namespace logtest;

// The writer reads the time while the line is written, with its thread
// switched to UTF-8. A pass-through stand-in of GetLocalTime lets a test look
// at the process-wide locale at that moment, which no real call exposes.
namespace {

std::atomic<bool> g_peekLocale{false};
// Written on the thread that logs and read by the test after that thread is joined. The join
// orders the two accesses, so the string needs no lock.
std::string g_localeSeenMidLine;

// A new thread starts in the process-wide locale.
std::string LocaleOfANewThread() {
    // The caller may have a locale of its own, so asking on the calling thread would not show the
    // process-wide one. The join comes before the return, which makes the captured string
    // complete.
    std::string name;
    std::thread([&] { name = setlocale(LC_CTYPE, nullptr); }).join();
    return name;
}

// Gives the caller the real time first and samples the locale afterwards, so callers see what the
// real function would give them whether or not the switch is set.
void WINAPI PeekingGetLocalTime(LPSYSTEMTIME time) {
    // The real function is looked up by name because a plain call to GetLocalTime would go through
    // the replaced import pointer and come straight back here. Being static, the lookup is done
    // once.
    static const auto real = reinterpret_cast<decltype(&GetLocalTime)>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetLocalTime"));
    real(time);
    // The exchange reads and clears the switch in one step, so one arming gives at most one
    // sample, taken at the first time read after it. A switch that is still set after a log call
    // shows that no time was read.
    if (g_peekLocale.exchange(false)) g_localeSeenMidLine = LocaleOfANewThread();
}

}  // namespace

extern "C" {
// Calls to an imported function go through a pointer of this name. Defining it in the program
// makes the linker take this one instead of the import library's. C linkage keeps the name
// undecorated, without which it would not match. The tests' own GetLocalTime calls pass through it
// too.
decltype(&GetLocalTime) __imp_GetLocalTime = PeekingGetLocalTime;
}

namespace {

// 1024 * 1024 bytes, the size from which the tests expect a file to be rotated: a file of 1048575
// bytes stays, one of 1048576 moves.
constexpr size_t kThreshold = 1048576;
// Has to stay three bytes long, because the test compares it with the first three bytes of the
// file.
const std::string kUtf8Bom = "\xEF\xBB\xBF";

// Turns a time into one number so that two times can be compared with a single operator. No time
// zone is applied, which does not matter as long as both sides are local times. The unit is 100
// ns, so neighbouring milliseconds differ by 10000.
ULONGLONG Ticks(const SYSTEMTIME& time) {
    FILETIME file;
    SystemTimeToFileTime(&time, &file);
    // The high half must be widened before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    return (static_cast<ULONGLONG>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
}

// Cuts each character to its low byte, so the result is right for ASCII names and nothing else.
std::string Narrow(const std::wstring& ascii) { return std::string(ascii.begin(), ascii.end()); }

// The header this thread's line must carry up to the level column.
std::string ExpectedIdColumns() {
    // Reads the ids of the calling thread, so it must run on the same thread as the LogWrite it is
    // compared with. Ids are padded to five characters: process 1234 gives "pid=1234 " before the
    // space that leads to "tid=".
    return "  pid=" + LeftJustified(std::to_string(GetCurrentProcessId()), 5) +
           " tid=" + LeftJustified(std::to_string(GetCurrentThreadId()), 5) + "  ";
}

// GoogleTest builds a new fixture object for each test, so a test starts with its own ProgramData
// folder and no files from an earlier one. The helpers below all derive their paths from that
// folder.
class LogWriterTest : public ::testing::Test {
protected:
    // The rotated generation has no helper of its own; tests append ".1" to this path.
    std::wstring File(const std::wstring& stem) const {
        return LogFileOf(programData.Root(), stem);
    }
    // Reads the file anew on each call, so it shows the state after the latest LogWrite.
    std::vector<std::string> Lines(const std::wstring& stem) const {
        return SplitCrLfLines(ReadBytes(File(stem)));
    }
    // The message of the single line in the file, checked for a sound header.
    std::string OnlyMessage(const std::wstring& stem) const {
        const std::vector<std::string> lines = Lines(stem);
        // An ASSERT macro returns without a value and cannot be used in a function that returns a
        // string. The failure is added by hand instead, and the empty result also keeps lines[0]
        // from being read when there is no line.
        if (lines.size() != 1) {
            ADD_FAILURE() << "expected one line, got " << lines.size();
            return {};
        }
        const ParsedLine parsed = ParseLine(lines[0]);
        EXPECT_TRUE(parsed.ok) << lines[0];
        return parsed.message;
    }

    // Set up before the test body runs and torn down after it, also when an assertion ends the
    // test early.
    ScopedProgramData programData;
};

// ---- the line ----

TEST_F(LogWriterTest, HeaderHasLocalTimeAndIdsInFixedColumns) {
    SYSTEMTIME before, after;
    // The time is read on both sides of the call, so the time in the line must lie between the
    // two. Both comparisons below include equality, since all three reads can fall in the same
    // millisecond.
    GetLocalTime(&before);
    LogWrite("Header", "WARN", "disk %d%% full", 42);
    GetLocalTime(&after);

    const std::vector<std::string> lines = Lines(L"Header");
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    const ParsedLine parsed = ParseLine(line);
    ASSERT_TRUE(parsed.ok) << line;
    EXPECT_EQ(parsed.pid, GetCurrentProcessId());
    EXPECT_EQ(parsed.tid, GetCurrentThreadId());
    EXPECT_GE(Ticks(parsed.time), Ticks(before));
    EXPECT_LE(Ticks(parsed.time), Ticks(after));

    // The time, 23 characters, is copied from the line because it was checked above; the rest must
    // match exactly. With short ids the columns add up to 23 + 11 for the pid + 10 for the tid + 2
    // spaces + 7 for the level = 53.
    const std::string header = line.substr(0, 23) + ExpectedIdColumns() + "WARN   ";
    EXPECT_EQ(line, header + "disk 42% full");
    // With ids of at most five digits the message starts at column 53.
    if (GetCurrentProcessId() < 100000 && GetCurrentThreadId() < 100000)
        EXPECT_EQ(line.substr(std::min<size_t>(53, line.size())), "disk 42% full");
}

// Test names from a case's `name` member.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    // The name becomes part of the test's name, so it must be unique within its suite and hold
    // only letters, digits and underscores.
    return info.param.name;
}

struct LevelCase {
    const char* name;
    // May be null, which is a case of its own.
    const char* level;
    // The level as it must appear in the line, including the padding and the two spaces before the
    // message.
    const char* column;
};

// The fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base and make the class ambiguous.
class LogLevelColumn : public LogWriterTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevelColumn, FillsFiveCharactersAndTwoSpaces) {
    LogWrite("Levels", GetParam().level, "message");
    const std::vector<std::string> lines = Lines(L"Levels");
    ASSERT_EQ(lines.size(), 1u);
    // The time is taken from the line itself, so a wrong time does not fail here; ids, level
    // column and message are compared exactly.
    EXPECT_EQ(lines[0], lines[0].substr(0, 23) + ExpectedIdColumns() + GetParam().column + "message");
}

// Padding fills short levels but never cuts long ones: INFO gets 1 + 2 spaces, VERBOSE keeps its
// seven letters and gets 2, and an empty level leaves 5 + 2 = 7 spaces. A null level is written as
// INFO.
INSTANTIATE_TEST_SUITE_P(Levels, LogLevelColumn,
                         ::testing::Values(LevelCase{"Error", "ERROR", "ERROR  "},
                                           LevelCase{"Trace", "TRACE", "TRACE  "},
                                           LevelCase{"Info", "INFO", "INFO   "},
                                           LevelCase{"Warn", "WARN", "WARN   "},
                                           LevelCase{"Null", nullptr, "INFO   "},
                                           LevelCase{"LongerThanFive", "VERBOSE", "VERBOSE  "},
                                           LevelCase{"Empty", "", "       "}),
                         CaseName<LevelCase>);

TEST_F(LogWriterTest, WideArgumentsAreWrittenAsUtf8AndNarrowTextByteForByte) {
    // The narrow bytes E9 FF are not valid UTF-8. They must come out unchanged, so the writer may
    // not convert or check the finished message as a whole.
    LogWrite("Encoding", "INFO", "wide=%ls narrow=%s", L"caf\u00E9 \u20AC \u6F22", "\xE9\xFF");
    EXPECT_EQ(OnlyMessage(L"Encoding"),
              "wide=caf\xC3\xA9 \xE2\x82\xAC \xE6\xBC\xA2 narrow=\xE9\xFF");
}

TEST_F(LogWriterTest, WideArgumentsAreUtf8EvenUnderAnotherThreadLocale) {
    std::thread([] {
        // Must come before setlocale; without per-thread mode the next line would change the
        // locale of the whole process. The change ends with this thread, so later tests do not see
        // it.
        _configthreadlocale(_ENABLE_PER_THREAD_LOCALE);
        ASSERT_NE(setlocale(LC_CTYPE, ".1252"), nullptr);
        // Under code page 1252 these two characters would be the single bytes E9 and 80. The five
        // bytes expected below can only come from a conversion to UTF-8.
        LogWrite("Encoding", "INFO", "%ls", L"\u00E9\u20AC");
    }).join();
    EXPECT_EQ(OnlyMessage(L"Encoding"), "\xC3\xA9\xE2\x82\xAC");
}

TEST_F(LogWriterTest, MessageIsFormattedByTheCRuntime) {
    // mingw-w64's own replacement printf, which libstdc++ switches on in C++
    // files, writes 1.0 as "0x1p+0"; the C runtime keeps all thirteen digits.
    LogWrite("Runtime", "INFO", "%a", 1.0);
    EXPECT_EQ(OnlyMessage(L"Runtime"), "0x1.0000000000000p+0");
}

TEST_F(LogWriterTest, LineFeedsBecomeCrLfAndNoByteOrderMarkIsWritten) {
    LogWrite("Text", "INFO", "first\nsecond %ls", L"\u00E9");
    // The message spans two lines of the file, so the raw bytes are checked here; OnlyMessage
    // accepts a single line.
    const std::string text = ReadBytes(File(L"Text"));
    // Keeps text[0] and the three-byte comparison below within the text when the file is empty or
    // cut short.
    ASSERT_GE(text.size(), 4u);
    EXPECT_NE(text.compare(0, 3, kUtf8Bom), 0);
    EXPECT_TRUE(isdigit(static_cast<unsigned char>(text[0]))) << "the file starts with the year";
    const size_t firstEnd = text.find("first");
    ASSERT_NE(firstEnd, std::string::npos);
    // Compares everything from the message to the end of the file, so a bare line feed, a doubled
    // carriage return or a second line ending would each fail.
    EXPECT_EQ(text.substr(firstEnd), "first\r\nsecond \xC3\xA9\r\n");
}

// ---- the locale switch ----

struct LocaleCase {
    const char* name;
    // Whether the thread gets a locale of its own before the call; otherwise it shares the
    // process-wide one.
    bool perThread;
    const char* locale;  // set on the thread before the call; nullptr leaves it
};

class LogLocaleRestore : public LogWriterTest, public ::testing::WithParamInterface<LocaleCase> {};

TEST_P(LogLocaleRestore, ThreadKeepsItsLocaleAndModeAndOthersAreUntouched) {
    // Cases that name a locale also ask for per-thread mode, so the setlocale below never touches
    // the process-wide locale. A new case has to keep to that.
    const LocaleCase c = GetParam();
    std::string globalBefore;
    std::thread([&] { globalBefore = setlocale(LC_CTYPE, nullptr); }).join();

    int modeBefore = 0, modeAfter = 0;
    std::string localeBefore, localeAfter;
    // Mode and locale belong to a thread, so both are read before and after the call on the thread
    // that logs, and compared once it has ended.
    std::thread([&] {
        if (c.perThread) _configthreadlocale(_ENABLE_PER_THREAD_LOCALE);
        if (c.locale) ASSERT_NE(setlocale(LC_CTYPE, c.locale), nullptr);
        // Zero only asks for the current mode and changes nothing.
        modeBefore = _configthreadlocale(0);
        localeBefore = setlocale(LC_CTYPE, nullptr);
        LogWrite("Locale", "INFO", "%ls", L"\u00E9");
        modeAfter = _configthreadlocale(0);
        localeAfter = setlocale(LC_CTYPE, nullptr);
    }).join();

    EXPECT_EQ(modeAfter, modeBefore);
    EXPECT_EQ(localeAfter, localeBefore);
    std::string globalAfter;
    // Asked on a fresh thread again, since only a thread without its own locale shows what the
    // writer may have left behind for the process.
    std::thread([&] { globalAfter = setlocale(LC_CTYPE, nullptr); }).join();
    EXPECT_EQ(globalAfter, globalBefore);
    EXPECT_EQ(OnlyMessage(L"Locale"), "\xC3\xA9");
}

INSTANTIATE_TEST_SUITE_P(Locales, LogLocaleRestore,
                         ::testing::Values(LocaleCase{"GlobalMode", false, nullptr},
                                           LocaleCase{"PerThreadMode", true, nullptr},
                                           LocaleCase{"PerThread1252", true, ".1252"},
                                           LocaleCase{"PerThreadC", true, "C"}),
                         CaseName<LocaleCase>);

TEST_F(LogWriterTest, OtherThreadsKeepTheProcessLocaleWhileALineIsWritten) {
    const std::string before = LocaleOfANewThread();
    std::thread([] {  // a thread that uses the process-wide locale
        // Set right before the call on the same thread, so that the time read of this line is the
        // one that takes the sample.
        g_peekLocale = true;
        LogWrite("Locale", "INFO", "%ls", L"\u00E9");
    }).join();
    ASSERT_FALSE(g_peekLocale) << "the time was not read while the line was written";
    // Had the writer switched the whole process to UTF-8, the thread started in the middle of the
    // line would have reported that locale, even if the writer put the old one back afterwards.
    EXPECT_EQ(g_localeSeenMidLine, before);
    EXPECT_EQ(OnlyMessage(L"Locale"), "\xC3\xA9");
}

// ---- what is created, and where ----

TEST_F(LogWriterTest, NullTagOrFormatCreatesNothing) {
    const char* noFormat = nullptr;
    LogWrite(nullptr, "INFO", "message");
    LogWrite("Tag", "INFO", noFormat);
    // Lists the root and not the log folder, so it also shows that no folder was created on the
    // way to giving up.
    EXPECT_TRUE(ListFolder(programData.Root()).empty());
}

TEST_F(LogWriterTest, FirstCallCreatesBothFolderLevels) {
    // The root must start empty, or the checks below would not prove that the call made the
    // folders.
    ASSERT_TRUE(ListFolder(programData.Root()).empty());
    LogWrite("First", "INFO", "hello");
    EXPECT_TRUE(IsDirectory(programData.Root() + L"\\Seldorn"));
    EXPECT_TRUE(IsDirectory(LogFolderOf(programData.Root())));
    EXPECT_EQ(OnlyMessage(L"First"), "hello");
}

TEST_F(LogWriterTest, MissingBaseFolderIsNotCreated) {
    const std::wstring missing = programData.Root() + L"\\missing";
    // The writer adds its own two levels below an existing base but does not create the base, so
    // this line is dropped without any sign to the caller.
    programData.Set(missing);
    LogWrite("Missing", "INFO", "lost");
    EXPECT_FALSE(Exists(missing));
}

struct TagCase {
    std::string name;
    // Raw bytes, which may lie above 0x7F.
    std::string tag;
    // The complete name, with the ".log" ending.
    std::wstring fileName;
};

class LogFileName : public LogWriterTest, public ::testing::WithParamInterface<TagCase> {};

TEST_P(LogFileName, IsTheTagWidenedByteForByteAndCut) {
    LogWrite(GetParam().tag.c_str(), "INFO", "named");
    // Comparing the complete listing shows that the file has this name and that no second file was
    // made under another spelling.
    EXPECT_EQ(ListFolder(LogFolderOf(programData.Root())),
              std::vector<std::wstring>{GetParam().fileName});
    // Drops the four characters of ".log" to get the stem back. For the empty tag the name is just
    // ".log" and the stem is empty.
    EXPECT_EQ(OnlyMessage(GetParam().fileName.substr(0, GetParam().fileName.size() - 4)), "named");
}

// The digits follow the position, so a cut in the wrong place changes the name: 63 digits end in
// "2", 64 would end in "3".
std::string Digits(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += static_cast<char>('0' + i % 10);
    return text;
}

std::wstring WideDigits(size_t count) {
    const std::string digits = Digits(count);
    return std::wstring(digits.begin(), digits.end());
}

// A tag of 63 characters is kept whole and one of 70 is cut to its first 63. Bytes above 0x7F
// become the character with the same number, so E9 turns into U+00E9.
INSTANTIATE_TEST_SUITE_P(
    Tags, LogFileName,
    ::testing::Values(TagCase{"Plain", "Kinterra", L"Kinterra.log"},
                      TagCase{"Empty", "", L".log"},
                      TagCase{"Chars63", Digits(63), WideDigits(63) + L".log"},
                      TagCase{"Chars70", Digits(70), WideDigits(63) + L".log"},
                      TagCase{"ByteE9", "caf\xE9", L"caf\u00E9.log"},
                      // A code page would turn 0x80 into the euro sign.
                      TagCase{"Byte80", "\x80x", L"\u0080x.log"}),
    CaseName<TagCase>);

// ---- the base folder ----

enum class BaseValue { Unset, Empty, Chars259, Chars260, Chars400 };

struct BaseCase {
    const char* name;
    BaseValue value;
    // Whether the line is expected under C:\ProgramData instead of under the given value.
    bool fallsBack;
};

// The fallback is a real folder shared with the rest of the machine, outside the fixture's own.
// These tests therefore use a unique tag and delete their file themselves.
class LogBaseFolder : public LogWriterTest, public ::testing::WithParamInterface<BaseCase> {
protected:
    void SetUp() override {
        tag = Narrow(UniqueName(L"LogFallback"));
        fallbackFile = LogFileOf(L"C:\\ProgramData", std::wstring(tag.begin(), tag.end()));
        // A file left by an interrupted run would make the existence check or the one-line check
        // fail.
        DeleteFileW(fallbackFile.c_str());
    }
    // Runs after a failed assertion too, so the file does not stay behind.
    void TearDown() override { DeleteFileW(fallbackFile.c_str()); }

    // Extends a path below the test's root to exactly the given length. The root must be shorter
    // than that, because resize would otherwise cut it.
    std::wstring ValueOfLength(size_t length) const {
        std::wstring value = programData.Root() + L"\\";
        value.resize(length, L'v');
        return value;
    }

    std::string tag;
    std::wstring fallbackFile;
};

TEST_P(LogBaseFolder, FallsBackToCProgramDataOnlyWhenTheValueCannotBeUsed) {
    switch (GetParam().value) {
        case BaseValue::Unset: programData.Unset(); break;
        case BaseValue::Empty: programData.Set(L""); break;
        case BaseValue::Chars259: programData.Set(ValueOfLength(259)); break;
        case BaseValue::Chars260: programData.Set(ValueOfLength(260)); break;
        case BaseValue::Chars400: programData.Set(ValueOfLength(400)); break;
    }
    // The variable has been changed by now, so the line lands in the fallback file, under the
    // given value or nowhere. The existence check covers both outcomes.
    LogWrite(tag.c_str(), "INFO", "fallback");
    EXPECT_EQ(Exists(fallbackFile), GetParam().fallsBack);
    if (GetParam().fallsBack) {
        const std::vector<std::string> lines = SplitCrLfLines(ReadBytes(fallbackFile));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(ParseLine(lines[0]).message, "fallback");
    }
}

// 259 characters and the terminating null make exactly MAX_PATH, 260. That value counts as usable,
// so its line is lost and not sent to the fallback; one character more and the fallback takes
// over.
INSTANTIATE_TEST_SUITE_P(Values, LogBaseFolder,
                         ::testing::Values(BaseCase{"Unset", BaseValue::Unset, true},
                                           BaseCase{"Empty", BaseValue::Empty, true},
                                           // fits, so it is used; its log folder does not
                                           BaseCase{"Chars259", BaseValue::Chars259, false},
                                           BaseCase{"Chars260", BaseValue::Chars260, true},
                                           BaseCase{"Chars400", BaseValue::Chars400, true}),
                         CaseName<BaseCase>);

// ---- rotation ----

struct RotationCase {
    const char* name;
    // Size of the file before the call, without the line being added.
    size_t size;
    bool rotates;
};

class LogRotation : public LogWriterTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(LogRotation, MovesAFileOfAtLeastOneMebibyteToDotOne) {
    // The test places files before the writer has run, so it has to make the folders itself.
    CreateFolders(LogFolderOf(programData.Root()));
    const std::string current(GetParam().size, 'c');
    const std::string previous = "previous generation\r\n";
    WriteBytes(File(L"Rotate"), current);
    // An older generation is present in every case. When the file rotates it must be replaced, and
    // when it does not it must be left alone.
    WriteBytes(File(L"Rotate") + L".1", previous);

    LogWrite("Rotate", "INFO", "after");

    const std::string now = ReadBytes(File(L"Rotate"));
    const std::string older = ReadBytes(File(L"Rotate") + L".1");
    if (GetParam().rotates) {
        EXPECT_EQ(older, current);
        EXPECT_EQ(OnlyMessage(L"Rotate"), "after");
    } else {
        EXPECT_EQ(older, previous);
        // Guards the substr calls below, which throw when the file is shorter than the offset.
        ASSERT_GT(now.size(), current.size());
        EXPECT_EQ(now.substr(0, current.size()), current);
        const std::vector<std::string> added = SplitCrLfLines(now.substr(current.size()));
        ASSERT_EQ(added.size(), 1u);
        EXPECT_EQ(ParseLine(added[0]).message, "after");
    }
}

// The limit belongs to the rotating side. The largest case, 3 * 1048576 + 5 = 3145733 bytes, shows
// that a file far over the limit moves as a whole and is not split into pieces.
INSTANTIATE_TEST_SUITE_P(Sizes, LogRotation,
                         ::testing::Values(RotationCase{"Empty", 0, false},
                                           RotationCase{"OneByteShort", kThreshold - 1, false},
                                           RotationCase{"Exactly1MiB", kThreshold, true},
                                           RotationCase{"Over3MiB", 3 * kThreshold + 5, true}),
                         CaseName<RotationCase>);

TEST_F(LogWriterTest, LineThatCrossesTheThresholdStaysWholeAndTheNextRotates) {
    CreateFolders(LogFolderOf(programData.Root()));
    // 10 bytes short of the limit, so the 200-character message is sure to cross it. The size
    // counts before the line is written: 1048566 is still below the limit and the line is
    // appended, and the next call then finds the file too large.
    const std::string start(kThreshold - 10, 'c');
    WriteBytes(File(L"Cross"), start);
    const std::string longMessage(200, 'm');

    LogWrite("Cross", "INFO", "%s", longMessage.c_str());
    const std::string crossed = ReadBytes(File(L"Cross"));
    ASSERT_GT(crossed.size(), kThreshold);
    EXPECT_EQ(ParseLine(SplitCrLfLines(crossed.substr(start.size())).at(0)).message, longMessage);
    EXPECT_FALSE(Exists(File(L"Cross") + L".1"));

    LogWrite("Cross", "INFO", "next");
    // The older generation must equal the file as it was after the long line, so the move came
    // before "next" was written.
    EXPECT_EQ(ReadBytes(File(L"Cross") + L".1"), crossed);
    EXPECT_EQ(OnlyMessage(L"Cross"), "next");
}

// ---- paths at the 259-character limit ----

// A base folder that makes "<base>\Seldorn\Logs\<stem>.log" exactly the given
// length for a stem of `stemLength` characters.
std::wstring BaseForFileLength(const std::wstring& root, size_t fileLength, size_t stemLength) {
    // The fixed part has 18 characters. A file path of 257 with a stem of 45 therefore needs a
    // base of 257 - 45 - 18 = 194. The root and its backslash must be shorter than the result, or
    // resize would cut them.
    const size_t baseLength = fileLength - stemLength - std::wstring(L"\\Seldorn\\Logs\\.log").size();
    std::wstring base = root + L"\\";
    base.resize(baseLength, L'b');
    return base;
}

struct PathCase {
    const char* name;
    // Length of the complete file path, without the terminating null.
    size_t fileLength;
    bool written;
    bool rotates;
};

class LogPathLimit : public LogWriterTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(LogPathLimit, FileIsWrittenUpTo259CharactersAndRotatedOnlyWhenDotOneFits) {
    // With this stem the log folder's path is 50 characters shorter than the file's, at most 210
    // here. Only the file name reaches the limit, never the folder.
    const size_t stemLength = 45;
    const std::string tag(stemLength, 'L');
    const std::wstring stem(stemLength, L'L');
    const std::wstring base = BaseForFileLength(programData.Root(), GetParam().fileLength, stemLength);
    const std::wstring file = LogFileOf(base, stem);
    ASSERT_EQ(file.size(), GetParam().fileLength);
    CreateFolders(LogFolderOf(base));
    programData.Set(base);
    const std::string full(kThreshold, 'c');
    // A file that can be written starts at the threshold, so rotation is due in each of those
    // cases and only the length of the ".1" path decides whether it happens.
    if (GetParam().written) WriteBytes(file, full);

    LogWrite(tag.c_str(), "INFO", "limit");

    if (!GetParam().written) {
        // An empty folder shows that the writer did not fall back to a shortened file name.
        EXPECT_TRUE(ListFolder(LogFolderOf(base)).empty());
        return;
    }
    const std::string now = ReadBytes(file);
    EXPECT_EQ(Exists(file + L".1"), GetParam().rotates);
    // After a rotation the file holds the new line alone; without one the line follows the old
    // content, which has to be skipped first.
    const std::string added = GetParam().rotates ? now : now.substr(full.size());
    if (!GetParam().rotates) EXPECT_EQ(now.substr(0, full.size()), full);
    const std::vector<std::string> lines = SplitCrLfLines(added);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(ParseLine(lines[0]).message, "limit");
}

// The ".1" adds two characters: 257 + 2 = 259 still fits, 258 + 2 = 260 does not. Files of 258 and
// 259 characters therefore keep growing past the threshold, and at 260 nothing is written.
INSTANTIATE_TEST_SUITE_P(Lengths, LogPathLimit,
                         ::testing::Values(PathCase{"Chars257", 257, true, true},
                                           PathCase{"Chars258", 258, true, false},
                                           PathCase{"Chars259", 259, true, false},
                                           PathCase{"Chars260", 260, false, false}),
                         CaseName<PathCase>);

TEST_F(LogWriterTest, LogFolderOf259CharactersIsCreatedButHoldsNoFile) {
    std::wstring base = programData.Root() + L"\\";
    // "\Seldorn\Logs" has 13 characters, so the base gets 246. The file "\T.log" would bring the
    // path to 265.
    base.resize(259 - std::wstring(L"\\Seldorn\\Logs").size(), L'b');
    CreateFolders(base);
    programData.Set(base);
    LogWrite("T", "INFO", "lost");
    ASSERT_TRUE(IsDirectory(LogFolderOf(base)));
    EXPECT_TRUE(ListFolder(LogFolderOf(base)).empty());
}

TEST_F(LogWriterTest, LogFolderOf260CharactersCreatesNothing) {
    std::wstring base = programData.Root() + L"\\";
    // The base gets 247 characters, so the first level alone, at 255, would still fit. Its absence
    // shows that the length of the full folder path is checked before anything is created.
    base.resize(260 - std::wstring(L"\\Seldorn\\Logs").size(), L'b');
    CreateFolders(base);
    ASSERT_TRUE(IsDirectory(base));
    programData.Set(base);
    LogWrite("T", "INFO", "lost");
    EXPECT_TRUE(ListFolder(base).empty());
}

// ---- other openers of the file ----

seldorn::UniqueFile OpenSharingReadWrite(const std::wstring& path) {
    return seldorn::UniqueFile(CreateFileW(path.c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
}

TEST_F(LogWriterTest, LineIsLostWhileAnotherOpenerHasTheFile) {
    LogWrite("Shared", "INFO", "one");
    {
        // The writer shares nothing, so even an opener that shares
        // everything but deletion keeps it out.
        const seldorn::UniqueFile other = OpenSharingReadWrite(File(L"Shared"));
        ASSERT_TRUE(other);
        LogWrite("Shared", "INFO", "lost");
    }
    LogWrite("Shared", "INFO", "two");
    const std::vector<std::string> lines = Lines(L"Shared");
    // Two lines and not three: the line refused while the file was open is neither kept nor
    // written later.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(ParseLine(lines[0]).message, "one");
    EXPECT_EQ(ParseLine(lines[1]).message, "two");
}

TEST_F(LogWriterTest, RotationThatCannotMoveTheFileWaitsForALaterCall) {
    CreateFolders(LogFolderOf(programData.Root()));
    const std::string full(kThreshold, 'c');
    WriteBytes(File(L"Busy"), full);
    {
        // Without FILE_SHARE_DELETE Windows refuses to rename the file while this handle is open,
        // so the due rotation fails.
        const seldorn::UniqueFile other = OpenSharingReadWrite(File(L"Busy"));
        ASSERT_TRUE(other);
        LogWrite("Busy", "INFO", "lost");
        EXPECT_FALSE(Exists(File(L"Busy") + L".1"));
    }
    // The failed attempt must leave the full file as it was, with no line appended and nothing cut
    // off.
    EXPECT_EQ(ReadBytes(File(L"Busy")), full);
    LogWrite("Busy", "INFO", "later");
    EXPECT_EQ(ReadBytes(File(L"Busy") + L".1"), full);
    EXPECT_EQ(OnlyMessage(L"Busy"), "later");
}

// ---- many writers at once ----

TEST_F(LogWriterTest, LinesFromManyProcessesAndThreadsArriveWholeAndOnce) {
    // 4 * 4 * 150 = 2400 lines. Only the current file is read below, so all lines together must
    // stay under 1 MiB, about 436 bytes each. Higher counts could cause a rotation and move lines
    // out of sight.
    const int processes = 4, threads = 4, lines = 150;
    std::vector<Process> writers;
    for (int p = 0; p < processes; ++p)
        writers.push_back(StartHelper(std::wstring(kWriteCommand) + L" Crowd " + std::to_wstring(p) +
                                      L" " + std::to_wstring(threads) + L" " + std::to_wstring(lines)));
    // Waiting starts after all the helpers have been started, so that they run side by side. Each
    // wait is limited to two minutes, and the exit code must be 0.
    for (const Process& writer : writers) EXPECT_EQ(WaitForExit(writer, 120000), 0u);

    std::set<std::tuple<int, int, int>> seen;
    std::set<unsigned long> threadIds;
    for (const std::string& line : Lines(L"Crowd")) {
        const ParsedLine parsed = ParseLine(line);
        ASSERT_TRUE(parsed.ok) << line;
        int p = -1, t = -1, n = -1;
        ASSERT_EQ(sscanf(parsed.message.c_str(), "p=%d t=%d n=%d", &p, &t, &n), 3) << line;
        // The numbers alone could still be read from a line with a damaged tail. Building the
        // message again from them and comparing all of it catches that.
        ASSERT_EQ(parsed.message, ConcurrentMessage(p, t, n)) << line;
        EXPECT_TRUE(seen.emplace(p, t, n).second) << "twice: " << line;
        threadIds.insert(parsed.tid);
    }
    // Together with the check for duplicates above, 2400 distinct triples mean that no line was
    // lost or written twice.
    EXPECT_EQ(seen.size(), static_cast<size_t>(processes * threads * lines));
    // Only a lower bound, because Windows may give the id of a finished thread to a new one, also
    // in another process.
    EXPECT_GE(threadIds.size(), static_cast<size_t>(threads));
}

}  // namespace
