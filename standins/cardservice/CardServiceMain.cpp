// cardservice [--card jdoe|asmith] [--idle-ms N] [--reply <command>=<json>]...
//             [--record <file>]
// The card service stand-in as a process: serves the control pipe for one
// signing card and feeds that card to the driver over the emulator pipe
// (connecting again whenever the driver is not there). Prints "ready" once it serves, and stops when its standard
// input ends.
//
// For the checks of the road's own guards: with SELDORN_CARDSERVICE_CRASH_AFTER set to <command>:<N>, it
// crashes N ms after it first answered that command, whether or not it was asked to stop meanwhile; with
// SELDORN_CARDSERVICE_HANG_AT_STOP set, it never stops.

#include "CardServiceStandin.h"
#include "EmulatorLink.h"

#include <AmbrelStandin.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct Options {
    std::string card = "jdoe";
    DWORD idleMs = 60000;
    std::vector<std::pair<std::string, std::string>> replies;
    std::wstring record;
};

std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; *text != L'\0'; ++text) out += static_cast<char>(*text);  // arguments are ASCII
    return out;
}

std::string Utf8(const wchar_t* text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(length > 0 ? length - 1 : 0), '\0');
    if (length > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    return out;
}

bool Parse(int argc, wchar_t** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (i + 1 >= argc) return false;
        if (arg == L"--card") {
            options.card = Narrow(argv[++i]);
        } else if (arg == L"--idle-ms") {
            options.idleMs = static_cast<DWORD>(wcstoul(argv[++i], nullptr, 10));
        } else if (arg == L"--reply") {
            const std::string text = Utf8(argv[++i]);
            const size_t equals = text.find('=');
            if (equals == std::string::npos) return false;
            options.replies.emplace_back(text.substr(0, equals), text.substr(equals + 1));
        } else if (arg == L"--record") {
            options.record = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

// One line per command word; the request itself may carry secrets.
void Record(const std::wstring& path, const std::string& word) {
    if (path.empty()) return;
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const std::string line = word + "\n";
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}

class PlannedCrash {
public:
    PlannedCrash() {
        char text[64] = {};
        const DWORD length = GetEnvironmentVariableA("SELDORN_CARDSERVICE_CRASH_AFTER", text, sizeof text);
        const char* colon = length < sizeof text ? std::strchr(text, ':') : nullptr;
        if (colon == nullptr) return;
        command_.assign(text, static_cast<size_t>(colon - text));
        delayMs_ = static_cast<DWORD>(std::strtoul(colon + 1, nullptr, 10));
    }
    void Answered(const std::string& word) {
        std::lock_guard<std::mutex> guard(lock_);
        if (command_.empty() || word != command_ || crash_.joinable()) return;
        crash_ = std::thread([ms = delayMs_] {
            Sleep(ms);
            RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
        });
    }
    // A planned crash comes before the stop.
    void AwaitPlanned() {
        std::lock_guard<std::mutex> guard(lock_);
        if (crash_.joinable()) crash_.join();
    }

private:
    std::string command_;
    DWORD delayMs_ = 0;
    std::mutex lock_;
    std::thread crash_;
};

void WaitForInputToEnd() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[256];
    DWORD count = 0;
    while (ReadFile(input, buffer, sizeof buffer, &count, nullptr) && count > 0) {
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Options options;
    card::CardIdentity identity;
    if (!Parse(argc, argv, options) || !card::FindCard(options.card, identity)) {
        fputs("usage: cardservice [--card jdoe|asmith] [--idle-ms N] "
              "[--reply <command>=<json>]... [--record <file>]\n",
              stderr);
        return 2;
    }
    card::SigningCard card(identity, options.idleMs);
    cardservice::CardService service(card);
    for (const auto& [command, json] : options.replies) service.SetReply(command, json);

    PlannedCrash crash;
    ambrel::AmbrelStandin control;
    control.SetScript([&](const std::string& request) {
        const std::string word = cardservice::CommandWord(request);
        Record(options.record, word);
        const std::string reply = service.Answer(request);
        crash.Answered(word);
        return ambrel::Raw(reply);
    });
    control.Start();
    cardservice::EmulatorLink link(card);
    link.Start();
    fputs("ready\n", stdout);
    fflush(stdout);

    WaitForInputToEnd();
    crash.AwaitPlanned();
    if (GetEnvironmentVariableA("SELDORN_CARDSERVICE_HANG_AT_STOP", nullptr, 0) > 0) Sleep(INFINITE);
    link.Stop();
    control.Stop();
    fputs("stopped\n", stdout);
    fflush(stdout);
    return 0;
}
