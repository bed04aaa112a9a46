// One card-service exchange of typical size (a "provchallenge" request and
// its reply) through CardServiceTransact, against a raw named-pipe round trip
// of the same bytes (connect, write the line, one ReadFile for the reply,
// close), both against the same stand-in in the same run.

#include <windows.h>

#include <cstdio>
#include <string>

#include "AmbrelProtocol.h"
#include "AmbrelStandin.h"
#include "CardService.h"

namespace {

// The trailing newline ends the request on the pipe. kReplyLine has none: CardServiceTransact must
// hand the reply back without it, while the raw path compares against kReplyLine plus a newline.
const std::string kRequest =
    "{\"cmd\":\"provchallenge\",\"server\":\"https://enrol.corp.example\","
    "\"rp\":\"corp.example\",\"insecureTls\":false}\n";
const std::string kReplyLine =
    "{\"ok\":true,\"nonce\":\"ERERERERERERERERERERERERERERERERERERERERERE=\","
    "\"cdh\":\"IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=\",\"rpId\":\"corp.example\"}";

constexpr int kWarmUp = 20;
constexpr int kRounds = 300;

double Seconds(LARGE_INTEGER from, LARGE_INTEGER to) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// A failed HRESULT and a differing reply both count as a failed exchange, so a fast but wrong
// answer cannot enter the mean.
bool ThroughTransact() {
    std::string request = kRequest;
    std::string reply;
    std::wstring error;
    return CardServiceTransact(request, reply, 30000, error) == S_OK && reply == kReplyLine;
}

// Opens a fresh connection on each call, so connecting and closing are part of the raw figure.
bool RawRoundTrip() {
    HANDLE pipe = CreateFileW(kAmbrelControlPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return false;
    DWORD count = 0;
    bool ok = WriteFile(pipe, kRequest.data(), static_cast<DWORD>(kRequest.size()), &count,
                        nullptr) &&
              count == kRequest.size();
    static char buffer[65536];
    // The reply has to arrive whole in this one read. count bounds the string because ReadFile
    // adds no terminator to the buffer.
    ok = ok && ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) &&
         std::string(buffer, count) == kReplyLine + "\n";
    CloseHandle(pipe);
    return ok;
}

// Mean seconds per exchange, or a negative value when one failed.
template <typename Exchange>
double MeanSeconds(Exchange exchange) {
    // These rounds run before the first counter reading, so first-use costs stay out of the mean,
    // but a failure here still ends the run.
    for (int i = 0; i < kWarmUp; ++i)
        if (!exchange()) return -1;
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    for (int i = 0; i < kRounds; ++i)
        if (!exchange()) return -1;
    QueryPerformanceCounter(&end);
    // For example, 30 ms over 300 rounds gives 0.0001 s, which main prints as 100.0 us.
    return Seconds(start, end) / kRounds;
}

}  // namespace

int main() {
    ambrel::AmbrelStandin standin;
    standin.SetScript([](const std::string&) { return ambrel::Line(kReplyLine); });
    standin.Start();

    const double raw = MeanSeconds(RawRoundTrip);
    const double transact = MeanSeconds(ThroughTransact);
    standin.Stop();
    // Catches the -1 of a failed run and also a zero mean, since raw is the divisor of the ratio
    // below.
    if (raw <= 0 || transact <= 0) {
        std::fprintf(stderr, "an exchange failed\n");
        return 1;
    }
    std::printf("provchallenge exchange (%zu-byte request, %zu-byte reply), %d rounds each\n",
                kRequest.size(), kReplyLine.size() + 1, kRounds);
    std::printf("  raw pipe round trip:  %8.1f us\n", raw * 1e6);
    std::printf("  CardServiceTransact:  %8.1f us\n", transact * 1e6);
    std::printf("  ratio:                %8.2f x\n", transact / raw);
    return 0;
}
