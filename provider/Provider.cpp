// CProvider: scenarios, the user array, the events sink, the field
// descriptors and the tiles. Every method runs on LogonUI's thread; a tile's
// members are touched only under that tile's stateLock, one tile at a time.

#include "Provider.h"

#include <shlwapi.h>

#include <cwchar>
#include <new>
#include <string>

#include "Credential.h"
#include "GuardedCall.h"
#include "Log.h"
#include "Module.h"
#include "SignInLog.h"
#include "TileOwnership.h"
#include "AccountChecks.h"

namespace {

// Bounds the index into FieldDescriptorTable, so the table needs at least this many rows; valid
// indexes are 0 to 6.
constexpr DWORD kFieldCount = 7;

const wchar_t kOtherUserTitle[] = L"Other user \u2014 sign in with security key";

// The domain part of DOMAIN\user for the skip log: empty before a leading
// backslash, "(none)" without one. LogonUI may answer a user's name with
// success and NULL; such a name has no domain part either.
std::wstring DomainPartForLog(const wchar_t* name) {
    if (name == nullptr) return L"(none)";
    const wchar_t* slash = std::wcschr(name, L'\\');
    if (slash == nullptr) return L"(none)";
    // For CORP\anna the backslash is at offset 4, so the first four characters, CORP, are
    // returned.
    return std::wstring(name, static_cast<size_t>(slash - name));
}

}  // namespace

CProvider::CProvider()
    : refCount(1),
      needsEnumeration(1),
      cpus(CPUS_INVALID),
      userArray(nullptr),
      providerEvents(nullptr),
      adviseContext(0) {
    InterlockedIncrement(&g_dllRefCount);
}

// Gives back the references taken in SetUserArray and Advise, so the sink is released even when
// UnAdvise was never called.
CProvider::~CProvider() {
    ReleaseTiles();
    if (userArray != nullptr) userArray->Release();
    if (providerEvents != nullptr) providerEvents->Release();
    InterlockedDecrement(&g_dllRefCount);
}

IFACEMETHODIMP CProvider::QueryInterface(REFIID iid, void** out) {
    // QISearch adds the matching row's offset to this and calls AddRef on the result; IUnknown is
    // answered through the first row. A new interface needs a row here as well as a base class.
    static const QITAB interfaces[] = {
        {&IID_ICredentialProvider, static_cast<int>(OFFSETOFCLASS(ICredentialProvider, CProvider))},
        {&IID_ICredentialProviderSetUserArray,
         static_cast<int>(OFFSETOFCLASS(ICredentialProviderSetUserArray, CProvider))},
        {nullptr, 0},
    };
    return QISearch(this, interfaces, iid, out);
}

// Only LogonUI's thread holds the provider, so the count is not interlocked.
IFACEMETHODIMP_(ULONG) CProvider::AddRef() { return ++refCount; }

IFACEMETHODIMP_(ULONG) CProvider::Release() {
    // Kept in a local because refCount is gone once the object has deleted itself.
    const ULONG count = --refCount;
    if (count == 0) delete this;
    return count;
}

// An accepted scenario is only recorded and the tile list marked stale; the tiles are built in the
// next GetCredentialCount. E_NOTIMPL tells LogonUI that the provider takes no part in that
// scenario.
IFACEMETHODIMP CProvider::SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                           DWORD /*flags*/) {
    switch (scenario) {
    case CPUS_LOGON:
    case CPUS_UNLOCK_WORKSTATION:
        LogWrite(kSignInLogTag, "INFO", "SetUsageScenario: cpus=%d", static_cast<int>(scenario));
        cpus = scenario;
        needsEnumeration = 1;
        return S_OK;
    case CPUS_CHANGE_PASSWORD:
    case CPUS_CREDUI:
        return E_NOTIMPL;
    default:
        return E_INVALIDARG;
    }
}

IFACEMETHODIMP CProvider::SetSerialization(
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* /*serialization*/) {
    return E_NOTIMPL;
}

void CProvider::ShareEventsWith(CCredential* tile) {
    ICredentialProviderEvents* previous = nullptr;
    {
        // The tile holds its own reference on the sink. Pointer, reference and context change
        // under one lock, so a thread that takes the lock sees a matching pair.
        StateLockGuard lock(tile->stateLock);
        previous = tile->providerEvents;
        tile->providerEvents = providerEvents;
        if (providerEvents != nullptr) providerEvents->AddRef();
        tile->adviseContext = adviseContext;
    }
    // Released after the lock is dropped: this may be the sink's last reference, and its clean-up
    // code must not run under a tile's lock.
    if (previous != nullptr) previous->Release();
}

IFACEMETHODIMP CProvider::Advise(ICredentialProviderEvents* events, UINT_PTR context) {
    if (providerEvents != nullptr) providerEvents->Release();
    providerEvents = events;
    if (providerEvents != nullptr) providerEvents->AddRef();
    adviseContext = context;
    // Tiles built earlier still hold the old sink or none; tiles built later get theirs while they
    // are set up.
    for (CCredential* tile : tiles) ShareEventsWith(tile);
    LogWrite(kSignInLogTag, "INFO",
             "Advise: provider event sink %s (%llu existing tile(s) updated).",
             events != nullptr ? "installed" : "cleared", Count(tiles.size()));
    return S_OK;
}

IFACEMETHODIMP CProvider::UnAdvise() {
    // Clearing the provider's pointer alone would not be enough, since each tile holds a reference
    // of its own. As in ShareEventsWith, the release waits until the lock is gone.
    for (CCredential* tile : tiles) {
        ICredentialProviderEvents* previous = nullptr;
        {
            StateLockGuard lock(tile->stateLock);
            previous = tile->providerEvents;
            tile->providerEvents = nullptr;
            tile->adviseContext = 0;
        }
        if (previous != nullptr) previous->Release();
    }
    if (providerEvents != nullptr) providerEvents->Release();
    providerEvents = nullptr;
    adviseContext = 0;
    return S_OK;
}

IFACEMETHODIMP CProvider::GetFieldDescriptorCount(DWORD* count) {
    *count = kFieldCount;
    return S_OK;
}

IFACEMETHODIMP CProvider::GetFieldDescriptorAt(DWORD index,
                                               CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** descriptor) {
    *descriptor = nullptr;
    if (index >= kFieldCount) return E_INVALIDARG;
    // The caller frees both the descriptor and its label with the COM task allocator, so it gets
    // copies and never a pointer into the table.
    auto* copy = static_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR*>(
        CoTaskMemAlloc(sizeof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR)));
    if (copy == nullptr) return E_OUTOFMEMORY;
    const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& row = FieldDescriptorTable[index];
    copy->dwFieldID = row.dwFieldID;
    copy->cpft = row.cpft;
    copy->guidFieldType = row.guidFieldType;
    // CoTaskMemAlloc does not clear memory, and a row without a label would otherwise hand out a
    // garbage pointer.
    copy->pszLabel = nullptr;
    if (row.pszLabel != nullptr) {
        const HRESULT hr = SHStrDupW(row.pszLabel, &copy->pszLabel);
        if (FAILED(hr)) {
            CoTaskMemFree(copy);
            return hr;
        }
    }
    *descriptor = copy;
    return S_OK;
}

// Drops the one reference the list holds on each tile. A tile that LogonUI still references lives
// on, but the list must forget its raw pointer.
void CProvider::ReleaseTiles() {
    for (CCredential* tile : tiles) tile->Release();
    tiles.clear();
}

HRESULT CProvider::AddUserTile(DWORD index, ICredentialProviderUser* user) {
    {
        // Read for the log alone, so failures are ignored here; the name that decides is read
        // again in SetUpUserTile.
        TaskMemString name;
        user->GetStringValue(PKEY_Identity_QualifiedUserName, name.put());
        GUID providerId = {};
        user->GetProviderID(&providerId);
        LogWrite(kSignInLogTag, "INFO",
                 "_EnumerateCredentials: user[%lu] '%ls' provider={%08lX-%04X-%04X-...} "
                 "localProvider=%d",
                 index, name.get() != nullptr ? name.get() : L"(no name)", providerId.Data1,
                 providerId.Data2, providerId.Data3,
                 IsEqualGUID(providerId, Identity_LocalUserProvider) ? 1 : 0);
    }

    CCredential* tile = new (std::nothrow) CCredential();
    if (tile == nullptr) return E_OUTOFMEMORY;
    // The name checks copy strings and the list may grow: memory running out
    // there ends the list as a failed tile allocation does.
    const HRESULT hr =
        GuardedCall("_EnumerateCredentials", [&] { return SetUpUserTile(user, tile); });
    // The tile joins the list in the last step of SetUpUserTile. Any other result, including a
    // push_back that threw, means the list does not own it and the creation reference must be
    // dropped here.
    if (hr != S_OK) tile->Release();
    return hr;
}

HRESULT CProvider::SetUpUserTile(ICredentialProviderUser* user, CCredential* tile) {
    TaskMemString name;
    // E_ABORT means "skip this user": EnumerateCredentials counts it and goes on, whereas other
    // failures end its loop.
    if (FAILED(user->GetStringValue(PKEY_Identity_QualifiedUserName, name.put()))) return E_ABORT;
    if (IsNonDomainAccount(name.get())) {
        // A run of users from one domain is logged once, for the life of the DLL.
        static std::wstring lastSkippedDomain;
        const std::wstring domain = DomainPartForLog(name.get());
        // Only the previous skipped domain is remembered, compared without regard to case: PC1\a,
        // PC1\b, PC2\c, PC1\d log PC1, PC2 and PC1 again.
        if (_wcsicmp(domain.c_str(), lastSkippedDomain.c_str()) != 0) {
            lastSkippedDomain = domain;
            LogWrite(kSignInLogTag, "INFO",
                     "IsAdDomainUser: skipping unsupported account (domain '%ls'; this PC is "
                     "'%ls')",
                     domain.c_str(), GetComputerNetBiosName().c_str());
        }
        return E_ABORT;
    }
    // Marks the tile of a listed user; RunSignIn compares such a tile with the account the key
    // resolved to before it hands over a credential.
    tile->otherUser = 0;
    HRESULT hr = tile->Initialize();
    if (SUCCEEDED(hr))
        hr = user->GetStringValue(PKEY_Identity_QualifiedUserName, &tile->qualifiedUserName);
    // Each step runs only after the one before succeeded, so hr keeps the first failure.
    if (SUCCEEDED(hr)) hr = user->GetSid(&tile->sid);
    LogWrite(kSignInLogTag, "INFO", "Initialize: AD tile user='%ls' hr=0x%08lX",
             tile->qualifiedUserName != nullptr ? tile->qualifiedUserName : L"(null)", hr);
    if (FAILED(hr)) return hr;
    ShareEventsWith(tile);
    tiles.push_back(tile);  // the creation reference becomes the provider's
    return S_OK;
}

// Builds the tile that stands for no listed user. It gets no name or SID here, and otherUser = 1
// makes RunSignIn skip the comparison of tile and resolved account.
HRESULT CProvider::AddOtherUserTile() {
    CCredential* tile = new (std::nothrow) CCredential();
    if (tile == nullptr) return E_OUTOFMEMORY;
    tile->otherUser = 1;
    HRESULT hr = tile->Initialize();
    if (SUCCEEDED(hr)) {
        StateLockGuard lock(tile->stateLock);
        CoTaskMemFree(tile->fieldStrings[SFI_TITLE]);
        // Cleared before the new copy is made, so a failing copy cannot leave the tile pointing at
        // the freed title.
        tile->fieldStrings[SFI_TITLE] = nullptr;
        hr = SHStrDupW(kOtherUserTitle, &tile->fieldStrings[SFI_TITLE]);
    }
    if (SUCCEEDED(hr)) {
        ShareEventsWith(tile);
        hr = GuardedCall("_EnumerateCredentials", [&] {
            tiles.push_back(tile);
            return S_OK;
        });
    }
    // On each failing path the tile is not in the list, so its creation reference is still held
    // here and has to be released.
    if (FAILED(hr)) {
        tile->Release();
        LogWrite(kSignInLogTag, "WARN",
                 "_EnumerateCredentials: Other-user tile init FAILED (not added)");
        return hr;
    }
    LogWrite(kSignInLogTag, "INFO", "_EnumerateCredentials: added Other-user tile");
    return S_OK;
}

// Rebuilds the list from nothing: listed users in array order, then "Other user" at logon.
// GetCredentialAt's index refers to this order. The final hr goes only to the log, and tiles added
// before a failure stay.
void CProvider::EnumerateCredentials() {
    ReleaseTiles();
    // Before SetUsageScenario has accepted a scenario, cpus is CPUS_INVALID and the list stays
    // empty.
    if (cpus != CPUS_LOGON && cpus != CPUS_UNLOCK_WORKSTATION) return;

    HRESULT hr = S_OK;
    size_t adTiles = 0;
    size_t skipped = 0;
    if (userArray == nullptr) {
        hr = E_UNEXPECTED;
    } else {
        DWORD n = 0;
        const HRESULT countHr = userArray->GetCount(&n);
        if (FAILED(countHr)) n = 0;
        LogWrite(kSignInLogTag, "INFO",
                 "_EnumerateCredentials: user array has %lu entr(ies) (GetCount hr=0x%08lX)", n,
                 countHr);
        for (DWORD i = 0; i < n; ++i) {
            ICredentialProviderUser* user = nullptr;
            hr = userArray->GetAt(i, &user);
            if (FAILED(hr)) break;
            hr = AddUserTile(i, user);
            if (hr == S_OK) {
                ++adTiles;
            } else if (hr == E_ABORT) {
                // A skipped user is no error, so hr is reset and the loop continues. Of three
                // users with a local account in second place, adTiles ends at 2 and skipped at 1.
                ++skipped;
                hr = S_OK;
            }
            // Comes before the failure test, so that leaving the loop does not leak the user.
            user->Release();
            if (FAILED(hr)) break;
        }
    }
    if (cpus == CPUS_LOGON) {
        // A working "Other user" tile makes the pass count as a success, whatever ended the user
        // loop; at unlock hr keeps that failure.
        if (SUCCEEDED(AddOtherUserTile())) hr = S_OK;
    }
    LogWrite(kSignInLogTag, "INFO",
             "_EnumerateCredentials: cpus=%d adTiles=%llu skippedNonAd=%llu totalTiles=%llu "
             "hr=0x%08lX",
             static_cast<int>(cpus), Count(adTiles), Count(skipped), Count(tiles.size()), hr);
}

IFACEMETHODIMP CProvider::GetCredentialCount(DWORD* count, DWORD* defaultIndex,
                                             BOOL* autoLogonWithDefault) {
    *defaultIndex = CREDENTIAL_PROVIDER_NO_DEFAULT;
    *autoLogonWithDefault = FALSE;
    if (needsEnumeration) {
        // Cleared before the attempt, so a failed pass is not repeated until SetUsageScenario or
        // SetUserArray marks the list stale again. Other calls reuse the tiles and with them their
        // sign-in state.
        needsEnumeration = 0;
        EnumerateCredentials();
    }
    *count = static_cast<DWORD>(tiles.size());
    // The first finished tile wins: with tiles 1 and 3 ready, the default is 1. The lock covers
    // only the read of the state and is free again before logging.
    for (DWORD i = 0; i < tiles.size(); ++i) {
        SignInState state;
        {
            StateLockGuard lock(tiles[i]->stateLock);
            state = tiles[i]->asyncState;
        }
        if (state == SignInReady) {
            *defaultIndex = i;
            *autoLogonWithDefault = TRUE;
            LogWrite(kSignInLogTag, "INFO",
                     "GetCredentialCount: tile %lu finished its sign-in -- asking LogonUI to "
                     "collect the credential (default=%lu autoLogon=1).",
                     i, i);
            break;
        }
    }
    // The cast shows CREDENTIAL_PROVIDER_NO_DEFAULT as -1.
    LogWrite(kSignInLogTag, "INFO", "GetCredentialCount: count=%lu default=%ld autoLogon=%d",
             *count, static_cast<long>(*defaultIndex), *autoLogonWithDefault);
    return S_OK;
}

IFACEMETHODIMP CProvider::GetCredentialAt(DWORD index, ICredentialProviderCredential** credential) {
    *credential = nullptr;
    HRESULT hr = E_INVALIDARG;
    // QueryInterface adds the reference the caller then owns. An index past the end answers
    // E_INVALIDARG with a null pointer.
    if (index < tiles.size())
        hr = tiles[index]->QueryInterface(IID_ICredentialProviderCredential,
                                          reinterpret_cast<void**>(credential));
    LogWrite(kSignInLogTag, "INFO", "GetCredentialAt: index=%lu of %llu hr=0x%08lX", index,
             Count(tiles.size()), hr);
    return hr;
}

IFACEMETHODIMP CProvider::SetUserArray(ICredentialProviderUserArray* users) {
    if (userArray != nullptr) userArray->Release();
    // Kept with a reference because the users are read only later, in EnumerateCredentials. NULL
    // is accepted and leaves no listed users; the count taken here serves the log alone.
    userArray = users;
    DWORD count = 0;
    if (userArray != nullptr) {
        userArray->AddRef();
        userArray->GetCount(&count);
    }
    LogWrite(kSignInLogTag, "INFO", "SetUserArray: %lu user(s) supplied -- re-enumerating tiles.",
             count);
    needsEnumeration = 1;
    return S_OK;
}
