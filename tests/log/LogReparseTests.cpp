// The writer never writes through a junction or symbolic link: a folder level
// or a log file that is a reparse point drops the line and rotates nothing.

#include <gtest/gtest.h>
#include <windows.h>

#include <mutex>
#include <string>

#include "Log.h"
#include "LogTestSupport.h"

using namespace logtest;

// Wine shows a Unix symbolic link to a directory as a reparse point, but one
// to a file as a plain file, and it cannot make reparse points itself. So the
// file-level case reports the reparse attribute through a pass-through
// stand-in of GetFileAttributesExW for one chosen path.
namespace {

std::mutex g_reparsePathLock;
std::wstring g_reparsePath;

BOOL WINAPI StandinGetFileAttributesEx(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
    static const auto real = reinterpret_cast<decltype(&GetFileAttributesExW)>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetFileAttributesExW"));
    const BOOL ok = real(name, level, info);
    std::lock_guard<std::mutex> hold(g_reparsePathLock);
    if (ok && level == GetFileExInfoStandard && !g_reparsePath.empty() &&
        CompareStringOrdinal(name, -1, g_reparsePath.c_str(), -1, TRUE) == CSTR_EQUAL)
        static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info)->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    return ok;
}

}  // namespace

extern "C" {
decltype(&GetFileAttributesExW) __imp_GetFileAttributesExW = StandinGetFileAttributesEx;
}

namespace {

// Made by the CTest fixture (make-log-links.sh) in the prefix's drive C.
const std::wstring kLinksRoot = L"C:\\" LOG_LINKS_FOLDER;

bool IsReparsePoint(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

class LogReparseTest : public ::testing::Test {
protected:
    void TearDown() override {
        std::lock_guard<std::mutex> hold(g_reparsePathLock);
        g_reparsePath.clear();
    }
    ScopedProgramData programData;
};

TEST_F(LogReparseTest, LinkedSeldornFolderGetsNothingBehindIt) {
    const std::wstring base = kLinksRoot + L"\\seldorn-link";
    ASSERT_TRUE(IsReparsePoint(base + L"\\Seldorn")) << "fixture missing";
    programData.Set(base);

    LogWrite("Linked", "INFO", "through a link");

    EXPECT_TRUE(ListFolder(kLinksRoot + L"\\seldorn-target").empty());
}

TEST_F(LogReparseTest, LinkedLogsFolderIsNeitherWrittenNorRotated) {
    const std::wstring base = kLinksRoot + L"\\logs-link";
    ASSERT_TRUE(IsReparsePoint(LogFolderOf(base))) << "fixture missing";
    const std::wstring target = kLinksRoot + L"\\logs-target";
    const std::string full = ReadBytes(target + L"\\Linked.log");
    ASSERT_EQ(full.size(), 1048576u);
    programData.Set(base);

    LogWrite("Linked", "INFO", "through a link");
    LogWrite("Fresh", "INFO", "through a link");

    EXPECT_EQ(ListFolder(target), std::vector<std::wstring>{L"Linked.log"});
    EXPECT_EQ(ReadBytes(target + L"\\Linked.log"), full);
}

TEST_F(LogReparseTest, LogFileThatIsAReparsePointIsNeitherWrittenNorRotated) {
    const std::wstring file = LogFileOf(programData.Root(), L"Linked");
    CreateFolders(LogFolderOf(programData.Root()));
    const std::string full(1048576, 'c');
    WriteBytes(file, full);
    {
        std::lock_guard<std::mutex> hold(g_reparsePathLock);
        g_reparsePath = file;
    }

    LogWrite("Linked", "INFO", "through a link");

    EXPECT_EQ(ReadBytes(file), full);
    EXPECT_FALSE(Exists(file + L".1"));

    // The same file without the attribute is rotated and written.
    {
        std::lock_guard<std::mutex> hold(g_reparsePathLock);
        g_reparsePath.clear();
    }
    LogWrite("Linked", "INFO", "plain file");
    EXPECT_EQ(ReadBytes(file + L".1"), full);
    const std::vector<std::string> lines = SplitCrLfLines(ReadBytes(file));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(ParseLine(lines[0]).message, "plain file");
}

}  // namespace
