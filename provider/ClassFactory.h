#pragma once
// The class factory of CProvider, and what the two exports answer.

#include <windows.h>
#include <unknwn.h>

class CClassFactory final : public IClassFactory {
public:
    CClassFactory() = default;

    IFACEMETHODIMP QueryInterface(REFIID iid, void** out) override;
    IFACEMETHODIMP_(ULONG) AddRef() override;
    IFACEMETHODIMP_(ULONG) Release() override;

    IFACEMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    IFACEMETHODIMP LockServer(BOOL lock) override;

private:
    ~CClassFactory() = default;

    LONG refCount = 1;
};
