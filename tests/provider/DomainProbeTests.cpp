// The domain probe: what its thread finds out, and the record's life. Live
// records are counted through this program's own nothrow operator new, which
// in the code under test only the probe record uses.

#include <windows.h>

#include <gtest/gtest.h>

#include <dsgetdc.h>

#include <cstdlib>
#include <new>

#include "TileFixture.h"

namespace {

// A fixed table (no allocation inside the allocator), under a lock that
// stays usable during static construction.
struct LiveRecords {
    // Guards blocks. failNext is outside it and is changed with interlocked calls instead.
    CRITICAL_SECTION lock;
    // A null slot is free. A block that arrives while all 256 slots are taken is still handed out
    // but goes uncounted, so a test must stay well below that number.
    void* blocks[256] = {};
    // A one-shot switch: setting it to 1 makes the next nothrow new return null, and that same
    // call sets it back to 0.
    volatile LONG failNext = 0;
    LiveRecords() { InitializeCriticalSection(&lock); }
};
// The table is built on the first call, so an operator new or delete that runs before main still
// finds an initialised lock. The struct has no destructor that deletes the lock, so deletes during
// process exit can use it too.
LiveRecords& Live() {
    static LiveRecords live;
    return live;
}

// Counts the occupied slots under the lock. The number is a snapshot: a probe thread that is still
// running can change it right after the return, which is why some tests poll it.
unsigned LiveCount() {
    LiveRecords& live = Live();
    EnterCriticalSection(&live.lock);
    unsigned n = 0;
    for (void* block : live.blocks)
        if (block) ++n;
    LeaveCriticalSection(&live.lock);
    return n;
}

// Both operator delete overloads call this before they free the block. In the other order malloc
// could give the same address to another thread in between, and this scan would then erase the
// entry of a live record.
void Forget(void* p) {
    if (!p) return;
    LiveRecords& live = Live();
    EnterCriticalSection(&live.lock);
    for (void*& block : live.blocks)
        if (block == p) block = nullptr;
    LeaveCriticalSection(&live.lock);
}

}  // namespace

// Replaces the library's nothrow new for the whole test program and notes each block in the first
// free slot, which makes LiveCount and the forced failure possible.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    LiveRecords& live = Live();
    // Reading and clearing in one step means that two threads allocating at once cannot both take
    // the same planned failure.
    if (InterlockedExchange(&live.failNext, 0)) return nullptr;
    // malloc(0) may return null, which a caller would take for a failed allocation, so a zero size
    // asks for one byte.
    void* p = std::malloc(size ? size : 1);
    if (!p) return nullptr;
    EnterCriticalSection(&live.lock);
    for (void*& block : live.blocks)
        if (!block) {
            block = p;
            break;
        }
    LeaveCriticalSection(&live.lock);
    return p;
}
// Blocks from the throwing form are not recorded, so strings and containers do not disturb
// LiveCount. It is replaced as well because the deletes below hand every block to free, which
// needs memory that came from malloc.
void* operator new(std::size_t size) {
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Receives blocks from both forms of new. One from the throwing form is not in the table, so
// Forget finds no match and the block is simply freed.
void operator delete(void* p) noexcept {
    Forget(p);
    std::free(p);
}
// Compilers may call the sized form where the type is known, so it has to do the same bookkeeping
// or such records would stay counted.
void operator delete(void* p, std::size_t) noexcept {
    Forget(p);
    std::free(p);
}

namespace {

using namespace tiletest;

constexpr wchar_t kUpn[] = L"alice.longname@corp.example.com";

// Runs the probe thread over a fresh record for tileUser and waits for it.
// The caller gets the creator's reference.
DomainProbe* RunProbe(const wchar_t* tileUser) {
    DomainProbe* probe = CreateDomainProbe(tileUser);
    if (!probe) return nullptr;
    // The thread's reference is taken before the thread exists. Taken afterwards, a fast thread
    // could drop the last reference and free the record while this function still uses it.
    InterlockedIncrement(&probe->refCount);
    HANDLE thread = CreateThread(nullptr, 0, DomainProbeThread, probe, 0, nullptr);
    EXPECT_NE(thread, nullptr);
    // These checks are EXPECT because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns a pointer.
    EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    CloseHandle(thread);
    return probe;
}

struct ProbeCase {
    const char* label;
    const wchar_t* tileUser;
    DWORD dcResult;
    // False leaves the translation unscripted, for rows whose controller lookup fails. The "Other
    // user: controller only" row scripts an answer although no call is expected, so an unwanted
    // translation would show up as a UPN.
    bool translateScripted;
    domain_standin::TranslateAnswer translate;
    bool dcFound;
    const wchar_t* upn;
    const wchar_t* reason;
    bool translateTried;
};
// gtest finds this overload by argument lookup and prints the label instead of the raw bytes of
// the row.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.label; }

class ProbeThread : public TileTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeThread, FillsItsRecord) {
    const ProbeCase& c = GetParam();
    domain_standin::ScriptDc({c.dcResult, 0});
    if (c.translateScripted) domain_standin::ScriptTranslate(c.translate);

    DomainProbe* probe = RunProbe(c.tileUser);
    ASSERT_NE(probe, nullptr);
    // done is loaded with acquire order before the plain fields are looked at, the same order the
    // polling tests below use while the thread may still be running.
    EXPECT_EQ(probe->done.load(std::memory_order_acquire), 1);
    EXPECT_EQ(probe->refCount, 1) << "the thread dropped its own reference";
    EXPECT_EQ(probe->dcFound, c.dcFound ? 1 : 0);
    EXPECT_EQ(probe->tileUpn, c.upn);
    EXPECT_EQ(probe->failureReason, c.reason);
    EXPECT_EQ(probe->reportStage.load(), 0);

    const domain_standin::Record record = domain_standin::Recorded();
    ASSERT_EQ(record.dcCalls.size(), 1u);
    const domain_standin::DcCall& dc = record.dcCalls[0];
    EXPECT_TRUE(dc.computerNameNull && dc.domainNameNull && dc.domainGuidNull && dc.siteNameNull);
    EXPECT_EQ(dc.flags, static_cast<ULONG>(DS_RETURN_DNS_NAME));
    // Holds for the failing rows too, whether or not a buffer was handed out for them.
    EXPECT_EQ(record.buffersFreed, record.buffersHandedOut) << "controller record freed";
    EXPECT_EQ(record.foreignFrees, 0u);
    if (c.translateTried) {
        ASSERT_EQ(record.translateCalls.size(), 1u);
        const domain_standin::TranslateCall& t = record.translateCalls[0];
        EXPECT_EQ(t.name, c.tileUser);
        EXPECT_EQ(t.from, 2);  // NameSamCompatible
        EXPECT_EQ(t.to, 8);    // NameUserPrincipal
        EXPECT_EQ(t.bufferSize, 512u);
        EXPECT_TRUE(t.bufferZeroed);
    } else {
        EXPECT_TRUE(record.translateCalls.empty());
    }
    // This is the last reference, so the release must free the record and bring the count back to
    // 0.
    ReleaseDomainProbe(probe);
    EXPECT_EQ(LiveCount(), 0u);
}

// ERROR_NO_SUCH_DOMAIN is 1355, hence the number in the expected reason. A failed lookup ends the
// probe before any translation, while a failed or empty translation keeps dcFound at 1 and sets
// only the reason. A null and an empty tile user both count as the "Other user" tile.
const ProbeCase kProbeCases[] = {
    {"controller and UPN", kUser, ERROR_SUCCESS, true, {true, kUpn, 0}, true, kUpn, L"", true},
    {"no controller", kUser, ERROR_NO_SUCH_DOMAIN, false, {}, false, L"",
     L"DsGetDcName failed (1355)", false},
    {"Wine's own answer", kUser, 9003, false, {}, false, L"", L"DsGetDcName failed (9003)", false},
    {"translation fails", kUser, ERROR_SUCCESS, true, {false, L"", 0}, true, L"",
     L"TranslateName could not map the tile name to a UPN", true},
    {"translation gives an empty name", kUser, ERROR_SUCCESS, true, {true, L"", 0}, true, L"",
     L"TranslateName could not map the tile name to a UPN", true},
    {"Other user: controller only", nullptr, ERROR_SUCCESS, true, {true, kUpn, 0}, true, L"", L"",
     false},
    {"Other user: no controller", L"", ERROR_NO_SUCH_DOMAIN, false, {}, false, L"",
     L"DsGetDcName failed (1355)", false},
};
INSTANTIATE_TEST_SUITE_P(Cases, ProbeThread, ::testing::ValuesIn(kProbeCases));

class DomainProbeLife : public TileTest {};

// The two scripted delays add up to 400 + 300 = 700 ms. The bound of 650 leaves 50 ms for the
// coarse steps of GetTickCount.
TEST_F(DomainProbeLife, RecordsTheTimeItsThreadTook) {
    domain_standin::ScriptDc({ERROR_SUCCESS, 400});
    domain_standin::ScriptTranslate({true, kUpn, 300});
    const DWORD before = GetTickCount();
    DomainProbe* probe = RunProbe(kUser);
    ASSERT_NE(probe, nullptr);
    EXPECT_GE(probe->createdTick - before, 0u);
    // The DWORD difference stays right when the tick counter wraps. A creation time earlier than
    // the first reading would wrap to a huge value and fail here.
    EXPECT_LE(probe->createdTick - before, 60000u);
    EXPECT_GE(probe->elapsedMs, 650u);
    ReleaseDomainProbe(probe);
}

TEST_F(DomainProbeLife, TileAndThreadEachHoldOneReference) {
    CCredential* tile = AdvisedTile();
    // The hold is set before the selection so that the thread stops inside its controller lookup,
    // which keeps the count of three references stable enough to check.
    domain_standin::HoldDc();
    BOOL autoLogon = TRUE;
    ASSERT_EQ(tile->SetSelected(&autoLogon), S_OK);
    ASSERT_TRUE(WaitUntil([] { return domain_standin::CallsHeld() == 1; }));
    DomainProbe* probe = tile->AcquireDomainProbe();
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->refCount, 3) << "tile, thread and this reader";
    EXPECT_EQ(probe->tileUser, kUser);
    EXPECT_EQ(probe->done.load(std::memory_order_acquire), 0);
    ReleaseDomainProbe(probe);

    domain_standin::ReleaseHeld();
    // The thread can be seen as done before it has dropped its reference, so both conditions are
    // polled. Two references are then left: the tile's and the one this lambda has just acquired.
    ASSERT_TRUE(WaitUntil([&] {
        DomainProbe* p = tile->AcquireDomainProbe();
        const bool finished = p->done.load(std::memory_order_acquire) == 1 && p->refCount == 2;
        ReleaseDomainProbe(p);
        return finished;
    }));
    EXPECT_EQ(LiveCount(), 1u);
    // With the thread finished, the tile holds the last reference, so deselecting frees the record
    // before the call returns and no wait is needed.
    tile->SetDeselected();
    EXPECT_EQ(tile->AcquireDomainProbe(), nullptr);
    EXPECT_EQ(LiveCount(), 0u);
}

TEST_F(DomainProbeLife, OneProbePerSelectionUntilDeselected) {
    CCredential* tile = AdvisedTile();
    BOOL autoLogon = FALSE;
    tile->SetSelected(&autoLogon);
    ASSERT_TRUE(WaitUntil([] { return domain_standin::Recorded().dcCalls.size() == 1; }));
    tile->SetSelected(&autoLogon);
    // A missing event cannot be waited for, so a wrongly started second probe gets 200 ms to show
    // itself.
    Sleep(200);
    EXPECT_EQ(domain_standin::Recorded().dcCalls.size(), 1u) << "the tile kept its probe";
    tile->SetDeselected();
    tile->SetSelected(&autoLogon);
    EXPECT_TRUE(WaitUntil([] { return domain_standin::Recorded().dcCalls.size() == 2; }));
}

// A probe whose tile goes away first finishes alone, writes only its own
// record and frees it; nothing reaches the screen.
class ProbeOutlivesTile : public TileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ProbeOutlivesTile, FinishesAloneAndFreesItsRecord) {
    const bool deselectFirst = GetParam();
    CCredential* tile = AdvisedTile();
    domain_standin::HoldDc();
    domain_standin::ScriptDc({ERROR_SUCCESS, 0});
    domain_standin::ScriptTranslate({true, kUpn, 0});
    BOOL autoLogon = FALSE;
    tile->SetSelected(&autoLogon);
    ASSERT_TRUE(WaitUntil([] { return domain_standin::CallsHeld() == 1; }));
    EXPECT_EQ(LiveCount(), 1u);

    // With true the deselection drops the tile's reference, with false the destruction of the tile
    // has to do it. Both leave the thread as the sole owner.
    if (deselectFirst) {
        tile->SetDeselected();
        EXPECT_EQ(tile->AcquireDomainProbe(), nullptr);
    }
    // Cleared after the deselection, so that the final check sees just the calls made from the
    // teardown on.
    events_->Clear();
    tile_->UnAdvise();
    tile_->Release();
    tile_ = nullptr;
    EXPECT_EQ(LiveCount(), 1u) << "the thread still holds the record";

    domain_standin::ReleaseHeld();
    EXPECT_TRUE(WaitUntil([] { return LiveCount() == 0; })) << "the thread freed the record";
    EXPECT_TRUE(WaitUntil([] { return domain_standin::Recorded().translateCalls.size() == 1; }));
    EXPECT_TRUE(events_->Calls().empty());
}
INSTANTIATE_TEST_SUITE_P(Order, ProbeOutlivesTile, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Deselected" : "Destroyed"; });

TEST_F(DomainProbeLife, OtherUserTileOnlyLocatesAController) {
    CCredential* tile = AdvisedTile(nullptr);
    domain_standin::ScriptDc({ERROR_SUCCESS, 0});
    BOOL autoLogon = FALSE;
    tile->SetSelected(&autoLogon);
    DomainProbe* probe = nullptr;
    // On success the acquired reference stays in probe for the checks below. Each failed round
    // gives its reference back and resets the pointer, so probes are neither leaked nor left
    // dangling.
    ASSERT_TRUE(WaitUntil([&] {
        probe = tile->AcquireDomainProbe();
        if (probe && probe->done.load(std::memory_order_acquire)) return true;
        if (probe) ReleaseDomainProbe(probe);
        probe = nullptr;
        return false;
    }));
    EXPECT_TRUE(probe->tileUser.empty());
    EXPECT_EQ(probe->dcFound, 1);
    EXPECT_TRUE(probe->tileUpn.empty());
    EXPECT_TRUE(probe->failureReason.empty());
    EXPECT_TRUE(domain_standin::Recorded().translateCalls.empty());
    ReleaseDomainProbe(probe);
}

TEST_F(DomainProbeLife, NoRecordMeansNoProbeAndNothingLogged) {
    CCredential* tile = AdvisedTile();
    // Set after the tile has been created and advised, so the failure hits the record that the
    // selection asks for.
    InterlockedExchange(&Live().failNext, 1);
    BOOL autoLogon = FALSE;
    EXPECT_EQ(tile->SetSelected(&autoLogon), S_OK);
    EXPECT_EQ(tile->AcquireDomainProbe(), nullptr);
    Sleep(200);
    EXPECT_TRUE(domain_standin::Recorded().dcCalls.empty());
    for (const LogLine& line : NewLogLines())
        EXPECT_EQ(line.message.find("domain probe"), std::string::npos) << line.message;
}

TEST_F(DomainProbeLife, ThreadThatCannotStartFreesTheRecordAndSaysSo) {
    CCredential* tile = AdvisedTile();
    // Index 0 is the next CreateThread call, here the probe's. ERROR_NOT_ENOUGH_MEMORY is 8, the
    // number in the expected log line, and later calls go through, which lets the watcher start.
    thread_standin::FailCall(0, ERROR_NOT_ENOUGH_MEMORY);
    BOOL autoLogon = FALSE;
    EXPECT_EQ(tile->SetSelected(&autoLogon), S_OK);
    EXPECT_EQ(tile->AcquireDomainProbe(), nullptr);
    EXPECT_EQ(LiveCount(), 0u);
    EXPECT_TRUE(Logged("WARN",
                       "domain probe: CreateThread failed (8) - the sign-in falls back to comparing "
                       "leaf names."));
    EXPECT_NE(tile->watcherThread, nullptr) << "the watcher still starts";
}

}  // namespace
