// The builder when task memory runs out. Wine's CoTaskMemAlloc cannot be
// made to fail, so this program defines the import pointer itself: calls go
// to Wine's ole32 unless a test asks for a refusal.

#include "CertificateLogon.h"

#include <atomic>

#include "LogonFixture.h"

using namespace logontest;

namespace {

std::atomic<bool> g_refuseTaskMemory{false};

LPVOID WINAPI TaskMemAlloc(SIZE_T bytes) {
    if (g_refuseTaskMemory) return nullptr;
    static const auto real = reinterpret_cast<decltype(&CoTaskMemAlloc)>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"ole32.dll"), "CoTaskMemAlloc")));
    return real(bytes);
}

}  // namespace

extern "C" {
decltype(&CoTaskMemAlloc) __imp_CoTaskMemAlloc = TaskMemAlloc;
}

namespace {

class OutOfMemoryLogonTest : public LogonTest {
protected:
    void TearDown() override {
        g_refuseTaskMemory = false;
        LogonTest::TearDown();
    }
};

TEST_F(OutOfMemoryLogonTest, NoCredentialAndASentenceWithoutALogLine) {
    const std::wstring preArmed = kCertUpn;
    std::wstring resolved;
    g_refuseTaskMemory = true;
    LogonCall call;
    Build(call, L"CORP", L"jdoe", &preArmed, &resolved);
    g_refuseTaskMemory = false;

    EXPECT_EQ(E_OUTOFMEMORY, call.hr);
    EXPECT_EQ(L"this PC is low on memory — restart it and try again", call.err);
    ExpectNoCredential(call);
    EXPECT_EQ(kCertUpn, resolved);
    bool reachedPacking = false;
    for (const fidotest::LogLine& line : NewLogLines()) {
        EXPECT_NE("ERROR", line.level) << line;
        EXPECT_EQ(std::string::npos, line.message.find("built KERB_CERTIFICATE_LOGON")) << line;
        if (line.message.find("pre-flight OK") != std::string::npos) reachedPacking = true;
    }
    EXPECT_TRUE(reachedPacking) << "the build ended before it came to packing";
}

}  // namespace
