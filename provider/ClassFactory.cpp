// COM server: the class factory and the two exports. Class factories do not
// count in g_dllRefCount; providers, tiles and server locks do.

#include "ClassFactory.h"

#include <shlwapi.h>

#include <new>

#include "Module.h"
#include "Provider.h"

IFACEMETHODIMP CClassFactory::QueryInterface(REFIID iid, void** out) {
    static const QITAB interfaces[] = {
        {&IID_IClassFactory, static_cast<int>(OFFSETOFCLASS(IClassFactory, CClassFactory))},
        {nullptr, 0},
    };
    // Adds a reference on success; IUnknown is answered with the table's first entry.
    return QISearch(this, interfaces, iid, out);
}

IFACEMETHODIMP_(ULONG) CClassFactory::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&refCount));
}

IFACEMETHODIMP_(ULONG) CClassFactory::Release() {
    // The result is kept in a local because refCount is gone once the object deletes itself.
    const LONG count = InterlockedDecrement(&refCount);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

IFACEMETHODIMP CClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
    // A provider cannot be part of an outer object, so aggregation is refused before anything is
    // allocated.
    if (outer != nullptr) {
        *out = nullptr;
        return CLASS_E_NOAGGREGATION;
    }
    CProvider* provider = new (std::nothrow) CProvider();
    if (provider == nullptr) {
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
    // A failed query drops the only reference, which destroys the provider.
    const HRESULT hr = provider->QueryInterface(iid, out);
    // A successful query brings the count from 1 to 2 and this takes it back to 1, leaving the
    // caller as sole owner.
    provider->Release();
    return hr;
}

IFACEMETHODIMP CClassFactory::LockServer(BOOL lock) {
    // Each lock needs a matching unlock, or the count never returns to zero and the DLL stays
    // loaded.
    if (lock)
        InterlockedIncrement(&g_dllRefCount);
    else
        InterlockedDecrement(&g_dllRefCount);
    return S_OK;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    *out = nullptr;
    if (memcmp(&clsid, &CLSID_CProvider, sizeof(CLSID)) != 0) return CLASS_E_CLASSNOTAVAILABLE;
    CClassFactory* factory = new (std::nothrow) CClassFactory();
    if (factory == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = factory->QueryInterface(iid, out);
    // The caller's reference remains after a successful query; a failed one ends the factory here.
    factory->Release();
    return hr;
}

STDAPI DllCanUnloadNow() {
    return g_dllRefCount > 0 ? S_FALSE : S_OK;
}
