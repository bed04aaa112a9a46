#pragma once
// Runs cardbench and keeps the bytes it wrote to standard output and error.

#include <string>
#include <vector>

struct CardbenchRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// The built cardbench.exe (copied beside the test program) as a child
// process, with both streams on pipes.
CardbenchRun RunCardbenchProcess(const std::vector<std::wstring>& args);

// The tool's wmain in this process, with the C runtime's standard output and
// error sent to files in text mode, as a console program's are by default.
CardbenchRun RunCardbenchHere(const std::vector<std::wstring>& args);

// Text-mode streams write every line feed as CR LF.
std::string Crlf(const std::string& text);
std::string Narrow(const std::wstring& ascii);

std::string ReadFileBytes(const std::wstring& path);
void WriteFileBytes(const std::wstring& path, const std::string& bytes);

// The folder of this test program, with a trailing backslash.
std::wstring ProgramFolder();

// The system's message text for a code ("" when it has none), as the tool
// asks for it.
std::string SystemText(unsigned long code);

// A stand-in driver package INF beside the test program: any text that names
// the hardware id. Removed again at the end.
class InfFile {
public:
    InfFile();
    ~InfFile();
    InfFile(const InfFile&) = delete;
    InfFile& operator=(const InfFile&) = delete;
    const std::wstring& path() const { return path_; }

private:
    std::wstring path_;
};
