#pragma once
// The credential provider object LogonUI creates through the class factory:
// scenarios, LogonUI's user list and events sink, the field descriptors, and
// the tiles (one per listed domain user, then "Other user" at logon).

#include <windows.h>

#include <vector>

#include "CredentialProvider.h"

class CCredential;

class CProvider final : public ICredentialProvider, public ICredentialProviderSetUserArray {
public:
    // refCount 1; counts once in g_dllRefCount until destroyed.
    CProvider();

    // IUnknown
    IFACEMETHODIMP QueryInterface(REFIID iid, void** out) override;
    IFACEMETHODIMP_(ULONG) AddRef() override;
    IFACEMETHODIMP_(ULONG) Release() override;

    // ICredentialProvider
    IFACEMETHODIMP SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                    DWORD flags) override;
    IFACEMETHODIMP SetSerialization(
        const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization) override;
    IFACEMETHODIMP Advise(ICredentialProviderEvents* events, UINT_PTR context) override;
    IFACEMETHODIMP UnAdvise() override;
    IFACEMETHODIMP GetFieldDescriptorCount(DWORD* count) override;
    IFACEMETHODIMP GetFieldDescriptorAt(DWORD index,
                                        CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** descriptor) override;
    IFACEMETHODIMP GetCredentialCount(DWORD* count, DWORD* defaultIndex,
                                      BOOL* autoLogonWithDefault) override;
    IFACEMETHODIMP GetCredentialAt(DWORD index, ICredentialProviderCredential** credential) override;

    // ICredentialProviderSetUserArray
    IFACEMETHODIMP SetUserArray(ICredentialProviderUserArray* users) override;

private:
    ~CProvider();

    void ReleaseTiles();
    void EnumerateCredentials();
    // One listed user: HRESULT of the attempt; E_ABORT means skipped.
    HRESULT AddUserTile(DWORD index, ICredentialProviderUser* user);
    // The domain test and set-up of a created tile; S_OK once it is in tiles.
    // May throw when memory runs out.
    HRESULT SetUpUserTile(ICredentialProviderUser* user, CCredential* tile);
    HRESULT AddOtherUserTile();
    // Copies the provider's events sink and context into the tile, under its lock.
    void ShareEventsWith(CCredential* tile);

    ULONG refCount;
    std::vector<CCredential*> tiles;
    BYTE needsEnumeration;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
    ICredentialProviderUserArray* userArray;
    ICredentialProviderEvents* providerEvents;
    UINT_PTR adviseContext;
};
