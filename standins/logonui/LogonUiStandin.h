#pragma once
// LogonUI's side of the credential provider interfaces, for tests: a
// credential-events sink that records every call with the calling thread and
// can be made to fail or to call back into the tile; a provider-events sink
// that records CredentialsChanged; users and a user array answering what the
// provider asks of LogonUI's list.
//
// The objects are reference counted like COM objects; a test creates them
// with new (count 1) and releases its reference when done. Every recorder is
// safe to use from several threads.

#include <CredentialProvider.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace logonui_standin {

enum class EventMethod {
    SetFieldState,
    SetFieldInteractiveState,
    SetFieldString,
    SetFieldCheckbox,
    SetFieldBitmap,
    SetFieldComboBoxSelectedItem,
    DeleteFieldComboBoxItem,
    AppendFieldComboBoxItem,
    SetFieldSubmitButton,
    OnCreatingWindow,
    BeginFieldUpdates,
    EndFieldUpdates,
    SetFieldOptions,
};
const char* MethodName(EventMethod method);

// One call on the events sink, with everything it was given.
struct EventCall {
    EventMethod method{};
    ICredentialProviderCredential* credential = nullptr;
    DWORD fieldId = 0;
    std::wstring text;      // SetFieldString, SetFieldCheckbox label, AppendFieldComboBoxItem
    bool textWasNull = false;
    DWORD value = 0;        // state, interactive state, item index, selected item, adjacent id,
                            // checked, options
    DWORD threadId = 0;     // GetCurrentThreadId() of the caller
    DWORD tick = 0;         // GetTickCount() at the call
    HRESULT answered = S_OK;
};

// The IUnknown methods of the events sink, recorded apart from the events
// calls: the tile takes its references under its own lock, so these go
// through no script and no callback.
enum class UnknownMethod {
    QueryInterface,
    AddRef,
    Release,
};
const char* MethodName(UnknownMethod method);

struct UnknownCall {
    UnknownMethod method{};
    DWORD threadId = 0;  // GetCurrentThreadId() of the caller
};

class RecordingCredentialEvents : public ICredentialProviderCredentialEvents2 {
public:
    RecordingCredentialEvents() = default;

    // IUnknown: answers IUnknown, ICredentialProviderCredentialEvents and
    // (unless refused) ICredentialProviderCredentialEvents2.
    IFACEMETHODIMP QueryInterface(REFIID riid, void** object) override;
    IFACEMETHODIMP_(ULONG) AddRef() override;
    IFACEMETHODIMP_(ULONG) Release() override;

    IFACEMETHODIMP SetFieldState(ICredentialProviderCredential* credential, DWORD fieldId,
                                 CREDENTIAL_PROVIDER_FIELD_STATE state) override;
    IFACEMETHODIMP SetFieldInteractiveState(
        ICredentialProviderCredential* credential, DWORD fieldId,
        CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactiveState) override;
    IFACEMETHODIMP SetFieldString(ICredentialProviderCredential* credential, DWORD fieldId,
                                  LPCWSTR value) override;
    IFACEMETHODIMP SetFieldCheckbox(ICredentialProviderCredential* credential, DWORD fieldId,
                                    BOOL checked, LPCWSTR label) override;
    IFACEMETHODIMP SetFieldBitmap(ICredentialProviderCredential* credential, DWORD fieldId,
                                  HBITMAP bitmap) override;
    IFACEMETHODIMP SetFieldComboBoxSelectedItem(ICredentialProviderCredential* credential,
                                                DWORD fieldId, DWORD selectedItem) override;
    IFACEMETHODIMP DeleteFieldComboBoxItem(ICredentialProviderCredential* credential,
                                           DWORD fieldId, DWORD item) override;
    IFACEMETHODIMP AppendFieldComboBoxItem(ICredentialProviderCredential* credential,
                                           DWORD fieldId, LPCWSTR item) override;
    IFACEMETHODIMP SetFieldSubmitButton(ICredentialProviderCredential* credential, DWORD fieldId,
                                        DWORD adjacentFieldId) override;
    IFACEMETHODIMP OnCreatingWindow(HWND* ownerWindow) override;
    IFACEMETHODIMP BeginFieldUpdates() override;
    IFACEMETHODIMP EndFieldUpdates() override;
    IFACEMETHODIMP SetFieldOptions(ICredentialProviderCredential* credential, DWORD fieldId,
                                   CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS options) override;

    // ---- Script ----
    // Every later call of method answers hr (recorded all the same).
    void Fail(EventMethod method, HRESULT hr);
    // Only the n-th call (0-based, counted from now) of method answers hr.
    void FailCall(EventMethod method, unsigned n, HRESULT hr);
    // QueryInterface refuses ICredentialProviderCredentialEvents2.
    void RefuseEvents2();
    // Called after each call is recorded, on the caller's thread, with no
    // lock of the recorder held, so it may call back into the tile.
    void OnCall(std::function<void(const EventCall&)> callback);

    // ---- Record ----
    std::vector<EventCall> Calls() const;
    std::vector<EventCall> CallsOf(EventMethod method) const;
    // Every QueryInterface, AddRef and Release, in order.
    std::vector<UnknownCall> UnknownCalls() const;
    // Empties both records.
    void Clear();
    // The current COM reference count.
    ULONG References() const;

private:
    virtual ~RecordingCredentialEvents() = default;
    HRESULT Record(EventCall call);
    void RecordUnknown(UnknownMethod method);

    mutable std::mutex lock_;
    volatile LONG refCount_ = 1;
    bool refuseEvents2_ = false;
    std::map<EventMethod, HRESULT> failAll_;
    std::map<EventMethod, std::map<unsigned, HRESULT>> failNth_;
    std::map<EventMethod, unsigned> seen_;
    std::function<void(const EventCall&)> onCall_;
    std::vector<EventCall> calls_;
    std::vector<UnknownCall> unknownCalls_;
};

// Records CredentialsChanged with its context, its thread and the object's
// reference count during the call.
class CountingProviderEvents : public ICredentialProviderEvents {
public:
    struct Change {
        UINT_PTR adviseContext;
        DWORD threadId;
        ULONG references;
    };

    IFACEMETHODIMP QueryInterface(REFIID riid, void** object) override;
    IFACEMETHODIMP_(ULONG) AddRef() override;
    IFACEMETHODIMP_(ULONG) Release() override;
    IFACEMETHODIMP CredentialsChanged(UINT_PTR adviseContext) override;

    std::vector<Change> Changes() const;
    ULONG References() const;

private:
    virtual ~CountingProviderEvents() = default;
    mutable std::mutex lock_;
    volatile LONG refCount_ = 1;
    std::vector<Change> changes_;
};

// One user of LogonUI's list. An empty SID or name makes the matching call
// fail with E_FAIL, as for a user LogonUI cannot describe.
class StandinUser : public ICredentialProviderUser {
public:
    StandinUser(std::wstring sid, std::wstring qualifiedUserName);

    IFACEMETHODIMP QueryInterface(REFIID riid, void** object) override;
    IFACEMETHODIMP_(ULONG) AddRef() override;
    IFACEMETHODIMP_(ULONG) Release() override;
    IFACEMETHODIMP GetSid(LPWSTR* sid) override;
    IFACEMETHODIMP GetProviderID(GUID* providerId) override;
    // PKEY_Identity_QualifiedUserName only; other keys answer E_INVALIDARG.
    IFACEMETHODIMP GetStringValue(const PROPERTYKEY& key, LPWSTR* value) override;
    IFACEMETHODIMP GetValue(const PROPERTYKEY& key, PROPVARIANT* value) override;

    // GetStringValue answers S_OK with a NULL name from now on, as LogonUI
    // may for a user it lists without one.
    void AnswerNullName();

    unsigned StringValueCalls() const;
    ULONG References() const;

private:
    virtual ~StandinUser() = default;
    mutable std::mutex lock_;
    volatile LONG refCount_ = 1;
    std::wstring sid_;
    std::wstring qualifiedUserName_;
    bool nullName_ = false;
    unsigned stringValueCalls_ = 0;
};

class StandinUserArray : public ICredentialProviderUserArray {
public:
    // Takes a reference on each user.
    explicit StandinUserArray(const std::vector<StandinUser*>& users);

    IFACEMETHODIMP QueryInterface(REFIID riid, void** object) override;
    IFACEMETHODIMP_(ULONG) AddRef() override;
    IFACEMETHODIMP_(ULONG) Release() override;
    IFACEMETHODIMP SetProviderFilter(const GUID& identityProvider) override;
    IFACEMETHODIMP GetAccountOptions(CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS* options) override;
    IFACEMETHODIMP GetCount(DWORD* count) override;
    IFACEMETHODIMP GetAt(DWORD index, ICredentialProviderUser** user) override;

    std::vector<GUID> Filters() const;
    ULONG References() const;

private:
    virtual ~StandinUserArray();
    mutable std::mutex lock_;
    volatile LONG refCount_ = 1;
    std::vector<StandinUser*> users_;
    std::vector<GUID> filters_;
};

}  // namespace logonui_standin
