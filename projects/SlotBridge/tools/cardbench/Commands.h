#pragma once
// The tool's commands; each returns the process exit code (0 success,
// 1 failed, 2 usage error or missing elevation).

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Whether the process token says elevated; a token that cannot be read
// counts as not elevated.
bool IsElevated();

int CmdInstall(int argc, wchar_t* argv[]);
int CmdRemove();
int CmdStub(int argc, wchar_t* argv[]);
int CmdStatus();
int CmdProbe();

// One command per run: the command word, and for install and stub one argument.
extern "C" int wmain(int argc, wchar_t* argv[]);
