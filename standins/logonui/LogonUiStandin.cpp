#include "LogonUiStandin.h"

#include <shlwapi.h>

namespace logonui_standin {

namespace {

template <typename Object>
ULONG Increment(volatile LONG& count) {
    // InterlockedIncrement returns the new value, which is what AddRef has to answer.
    return static_cast<ULONG>(InterlockedIncrement(&count));
}

bool Is(REFIID riid, const IID& iid) { return IsEqualIID(riid, iid) != FALSE; }

}  // namespace

const char* MethodName(EventMethod method) {
    switch (method) {
        case EventMethod::SetFieldState: return "SetFieldState";
        case EventMethod::SetFieldInteractiveState: return "SetFieldInteractiveState";
        case EventMethod::SetFieldString: return "SetFieldString";
        case EventMethod::SetFieldCheckbox: return "SetFieldCheckbox";
        case EventMethod::SetFieldBitmap: return "SetFieldBitmap";
        case EventMethod::SetFieldComboBoxSelectedItem: return "SetFieldComboBoxSelectedItem";
        case EventMethod::DeleteFieldComboBoxItem: return "DeleteFieldComboBoxItem";
        case EventMethod::AppendFieldComboBoxItem: return "AppendFieldComboBoxItem";
        case EventMethod::SetFieldSubmitButton: return "SetFieldSubmitButton";
        case EventMethod::OnCreatingWindow: return "OnCreatingWindow";
        case EventMethod::BeginFieldUpdates: return "BeginFieldUpdates";
        case EventMethod::EndFieldUpdates: return "EndFieldUpdates";
        case EventMethod::SetFieldOptions: return "SetFieldOptions";
    }
    // Reached only by a value outside the enum. With no default case above, a compiler can warn
    // when a new enumerator lacks its name here.
    return "?";
}

const char* MethodName(UnknownMethod method) {
    switch (method) {
        case UnknownMethod::QueryInterface: return "QueryInterface";
        case UnknownMethod::AddRef: return "AddRef";
        case UnknownMethod::Release: return "Release";
    }
    return "?";
}

// ---- RecordingCredentialEvents ----

IFACEMETHODIMP RecordingCredentialEvents::QueryInterface(REFIID riid, void** object) {
    RecordUnknown(UnknownMethod::QueryInterface);
    if (!object) return E_POINTER;
    *object = nullptr;
    bool refuse2;
    {
        std::lock_guard<std::mutex> guard(lock_);
        refuse2 = refuseEvents2_;
    }
    if (Is(riid, IID_IUnknown) || Is(riid, IID_ICredentialProviderCredentialEvents) ||
        (!refuse2 && Is(riid, IID_ICredentialProviderCredentialEvents2))) {
        *object = static_cast<ICredentialProviderCredentialEvents2*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

IFACEMETHODIMP_(ULONG) RecordingCredentialEvents::AddRef() {
    RecordUnknown(UnknownMethod::AddRef);
    return Increment<RecordingCredentialEvents>(refCount_);
}
IFACEMETHODIMP_(ULONG) RecordingCredentialEvents::Release() {
    // Recorded first: the last release frees the record.
    RecordUnknown(UnknownMethod::Release);
    const LONG left = InterlockedDecrement(&refCount_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

// Every interface method ends here, and its result is what the tile gets back. The call is taken
// by value so that the stamps and the answer can be filled in before it is stored.
HRESULT RecordingCredentialEvents::Record(EventCall call) {
    call.threadId = GetCurrentThreadId();
    call.tick = GetTickCount();
    std::function<void(const EventCall&)> callback;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // n is this call's 0-based number among the calls of the same method, the numbering that
        // failNth_ uses as its key.
        const unsigned n = seen_[call.method]++;
        call.answered = S_OK;
        // The answer goes from general to specific: S_OK, then the method's standing answer, then
        // the one for this very call. With Fail(SetFieldString, E_FAIL) and
        // FailCall(SetFieldString, 1, S_OK) set at the start, the first three calls answer E_FAIL,
        // S_OK, E_FAIL.
        auto all = failAll_.find(call.method);
        if (all != failAll_.end()) call.answered = all->second;
        auto nth = failNth_.find(call.method);
        if (nth != failNth_.end()) {
            auto hit = nth->second.find(n);
            if (hit != nth->second.end()) call.answered = hit->second;
        }
        // Stored with its answer before the callback runs, so a callback that reads Calls() finds
        // this call in it.
        calls_.push_back(call);
        // Copied so that it can run after the lock is released, and stays valid if OnCall replaces
        // it meanwhile. The mutex is not recursive: a callback that led back into Record under the
        // lock would lock it twice.
        callback = onCall_;
    }
    // The answer is already fixed here. A Fail set inside the callback takes effect from the next
    // call on.
    if (callback) callback(call);
    return call.answered;
}

void RecordingCredentialEvents::RecordUnknown(UnknownMethod method) {
    std::lock_guard<std::mutex> guard(lock_);
    unknownCalls_.push_back({method, GetCurrentThreadId()});
}

namespace {
// Fills in what the caller passed; thread, tick and answer are left to Record. The credential
// pointer is kept without a reference, so it tells which tile called but does not keep that tile
// alive.
EventCall Make(EventMethod method, ICredentialProviderCredential* credential, DWORD fieldId,
               DWORD value = 0) {
    EventCall call;
    call.method = method;
    call.credential = credential;
    call.fieldId = fieldId;
    call.value = value;
    return call;
}
EventCall WithText(EventCall call, LPCWSTR text) {
    // A null string and an empty one both leave text empty; this flag tells them apart. The test
    // below is needed because a std::wstring must not be assigned from a null pointer.
    call.textWasNull = text == nullptr;
    if (text) call.text = text;
    return call;
}
}  // namespace

IFACEMETHODIMP RecordingCredentialEvents::SetFieldState(ICredentialProviderCredential* credential,
                                                        DWORD fieldId,
                                                        CREDENTIAL_PROVIDER_FIELD_STATE state) {
    return Record(Make(EventMethod::SetFieldState, credential, fieldId, state));
}
IFACEMETHODIMP RecordingCredentialEvents::SetFieldInteractiveState(
    ICredentialProviderCredential* credential, DWORD fieldId,
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactiveState) {
    return Record(Make(EventMethod::SetFieldInteractiveState, credential, fieldId, interactiveState));
}
IFACEMETHODIMP RecordingCredentialEvents::SetFieldString(ICredentialProviderCredential* credential,
                                                         DWORD fieldId, LPCWSTR value) {
    return Record(WithText(Make(EventMethod::SetFieldString, credential, fieldId), value));
}
IFACEMETHODIMP RecordingCredentialEvents::SetFieldCheckbox(
    ICredentialProviderCredential* credential, DWORD fieldId, BOOL checked, LPCWSTR label) {
    // The label goes into text and the checked state into value, as the number the caller passed.
    return Record(WithText(
        Make(EventMethod::SetFieldCheckbox, credential, fieldId, static_cast<DWORD>(checked)),
        label));
}
IFACEMETHODIMP RecordingCredentialEvents::SetFieldBitmap(ICredentialProviderCredential* credential,
                                                         DWORD fieldId, HBITMAP) {
    // The bitmap handle is not recorded or taken over, only the fact that the field was given one.
    return Record(Make(EventMethod::SetFieldBitmap, credential, fieldId));
}
IFACEMETHODIMP RecordingCredentialEvents::SetFieldComboBoxSelectedItem(
    ICredentialProviderCredential* credential, DWORD fieldId, DWORD selectedItem) {
    return Record(Make(EventMethod::SetFieldComboBoxSelectedItem, credential, fieldId, selectedItem));
}
IFACEMETHODIMP RecordingCredentialEvents::DeleteFieldComboBoxItem(
    ICredentialProviderCredential* credential, DWORD fieldId, DWORD item) {
    return Record(Make(EventMethod::DeleteFieldComboBoxItem, credential, fieldId, item));
}
IFACEMETHODIMP RecordingCredentialEvents::AppendFieldComboBoxItem(
    ICredentialProviderCredential* credential, DWORD fieldId, LPCWSTR item) {
    return Record(WithText(Make(EventMethod::AppendFieldComboBoxItem, credential, fieldId), item));
}
IFACEMETHODIMP RecordingCredentialEvents::SetFieldSubmitButton(
    ICredentialProviderCredential* credential, DWORD fieldId, DWORD adjacentFieldId) {
    return Record(Make(EventMethod::SetFieldSubmitButton, credential, fieldId, adjacentFieldId));
}
IFACEMETHODIMP RecordingCredentialEvents::OnCreatingWindow(HWND* ownerWindow) {
    // Reports no owner window, even when the script makes the call fail. The method names no tile
    // or field, so the record has a null credential and field 0.
    if (ownerWindow) *ownerWindow = nullptr;
    return Record(Make(EventMethod::OnCreatingWindow, nullptr, 0));
}
IFACEMETHODIMP RecordingCredentialEvents::BeginFieldUpdates() {
    // Nothing is held back until EndFieldUpdates: changes made in between are recorded one by one,
    // so their order against both markers can be checked.
    return Record(Make(EventMethod::BeginFieldUpdates, nullptr, 0));
}
IFACEMETHODIMP RecordingCredentialEvents::EndFieldUpdates() {
    return Record(Make(EventMethod::EndFieldUpdates, nullptr, 0));
}
IFACEMETHODIMP RecordingCredentialEvents::SetFieldOptions(
    ICredentialProviderCredential* credential, DWORD fieldId,
    CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS options) {
    return Record(
        Make(EventMethod::SetFieldOptions, credential, fieldId, static_cast<DWORD>(options)));
}

void RecordingCredentialEvents::Fail(EventMethod method, HRESULT hr) {
    std::lock_guard<std::mutex> guard(lock_);
    failAll_[method] = hr;
}
void RecordingCredentialEvents::FailCall(EventMethod method, unsigned n, HRESULT hr) {
    std::lock_guard<std::mutex> guard(lock_);
    failNth_[method][seen_[method] + n] = hr;
}
void RecordingCredentialEvents::RefuseEvents2() {
    std::lock_guard<std::mutex> guard(lock_);
    refuseEvents2_ = true;
}
void RecordingCredentialEvents::OnCall(std::function<void(const EventCall&)> callback) {
    std::lock_guard<std::mutex> guard(lock_);
    onCall_ = std::move(callback);
}
std::vector<EventCall> RecordingCredentialEvents::Calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}
std::vector<EventCall> RecordingCredentialEvents::CallsOf(EventMethod method) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<EventCall> of;
    for (const EventCall& call : calls_)
        if (call.method == method) of.push_back(call);
    return of;
}
std::vector<UnknownCall> RecordingCredentialEvents::UnknownCalls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return unknownCalls_;
}
void RecordingCredentialEvents::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.clear();
    unknownCalls_.clear();
}
ULONG RecordingCredentialEvents::References() const {
    return static_cast<ULONG>(InterlockedCompareExchange(const_cast<LONG*>(&refCount_), 0, 0));
}

// ---- CountingProviderEvents ----

IFACEMETHODIMP CountingProviderEvents::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (Is(riid, IID_IUnknown) || Is(riid, IID_ICredentialProviderEvents)) {
        *object = static_cast<ICredentialProviderEvents*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}
IFACEMETHODIMP_(ULONG) CountingProviderEvents::AddRef() {
    return Increment<CountingProviderEvents>(refCount_);
}
IFACEMETHODIMP_(ULONG) CountingProviderEvents::Release() {
    const LONG left = InterlockedDecrement(&refCount_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}
IFACEMETHODIMP CountingProviderEvents::CredentialsChanged(UINT_PTR adviseContext) {
    std::lock_guard<std::mutex> guard(lock_);
    // References() takes no lock, so it can be called while lock_ is held. The count shows what
    // references exist at the moment of the notification.
    changes_.push_back({adviseContext, GetCurrentThreadId(), References()});
    return S_OK;
}
std::vector<CountingProviderEvents::Change> CountingProviderEvents::Changes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return changes_;
}
ULONG CountingProviderEvents::References() const {
    return static_cast<ULONG>(InterlockedCompareExchange(const_cast<LONG*>(&refCount_), 0, 0));
}

// ---- StandinUser ----

StandinUser::StandinUser(std::wstring sid, std::wstring qualifiedUserName)
    : sid_(std::move(sid)), qualifiedUserName_(std::move(qualifiedUserName)) {}

IFACEMETHODIMP StandinUser::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (Is(riid, IID_IUnknown) || Is(riid, IID_ICredentialProviderUser)) {
        *object = static_cast<ICredentialProviderUser*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}
IFACEMETHODIMP_(ULONG) StandinUser::AddRef() { return Increment<StandinUser>(refCount_); }
IFACEMETHODIMP_(ULONG) StandinUser::Release() {
    const LONG left = InterlockedDecrement(&refCount_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}
IFACEMETHODIMP StandinUser::GetSid(LPWSTR* sid) {
    *sid = nullptr;
    // The out pointer is already null at this point, so a failed call leaves the caller nothing to
    // free.
    if (sid_.empty()) return E_FAIL;
    // SHStrDupW allocates with CoTaskMemAlloc; the caller frees the string with CoTaskMemFree.
    return SHStrDupW(sid_.c_str(), sid);
}
IFACEMETHODIMP StandinUser::GetProviderID(GUID* providerId) {
    *providerId = Identity_LocalUserProvider;
    // Every user is given the local user provider's id, whatever its SID or name.
    return S_OK;
}
IFACEMETHODIMP StandinUser::GetStringValue(const PROPERTYKEY& key, LPWSTR* value) {
    *value = nullptr;
    bool nullName = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Counted before the key is looked at, so refused keys and null names count too.
        ++stringValueCalls_;
        nullName = nullName_;
    }
    // A property key is a format id plus a property id, and both must match.
    if (!IsEqualGUID(key.fmtid, PKEY_Identity_QualifiedUserName.fmtid) ||
        key.pid != PKEY_Identity_QualifiedUserName.pid)
        return E_INVALIDARG;
    // Tested before the empty name, so after AnswerNullName even a user without a name answers
    // S_OK. The value was set to null above.
    if (nullName) return S_OK;
    if (qualifiedUserName_.empty()) return E_FAIL;
    return SHStrDupW(qualifiedUserName_.c_str(), value);
}
IFACEMETHODIMP StandinUser::GetValue(const PROPERTYKEY&, PROPVARIANT* value) {
    // Leaves an empty variant, which the caller can clear as usual despite the failure.
    if (value) PropVariantInit(value);
    return E_NOTIMPL;
}
void StandinUser::AnswerNullName() {
    std::lock_guard<std::mutex> guard(lock_);
    // There is no way back: the user keeps answering a null name for the rest of its life.
    nullName_ = true;
}
unsigned StandinUser::StringValueCalls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stringValueCalls_;
}
ULONG StandinUser::References() const {
    return static_cast<ULONG>(InterlockedCompareExchange(const_cast<LONG*>(&refCount_), 0, 0));
}

// ---- StandinUserArray ----

StandinUserArray::StandinUserArray(const std::vector<StandinUser*>& users) : users_(users) {
    // The array's own references keep the users alive after the test has released its own. No
    // entry may be null.
    for (StandinUser* user : users_) user->AddRef();
}
StandinUserArray::~StandinUserArray() {
    // Pairs with the AddRef in the constructor; a user whose last reference this was is deleted
    // here.
    for (StandinUser* user : users_) user->Release();
}
IFACEMETHODIMP StandinUserArray::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (Is(riid, IID_IUnknown) || Is(riid, IID_ICredentialProviderUserArray)) {
        *object = static_cast<ICredentialProviderUserArray*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}
IFACEMETHODIMP_(ULONG) StandinUserArray::AddRef() { return Increment<StandinUserArray>(refCount_); }
IFACEMETHODIMP_(ULONG) StandinUserArray::Release() {
    const LONG left = InterlockedDecrement(&refCount_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}
IFACEMETHODIMP StandinUserArray::SetProviderFilter(const GUID& identityProvider) {
    std::lock_guard<std::mutex> guard(lock_);
    // The filter is only noted for Filters(). GetCount and GetAt go on answering with the full
    // list.
    filters_.push_back(identityProvider);
    return S_OK;
}
IFACEMETHODIMP StandinUserArray::GetAccountOptions(CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS* options) {
    *options = CPAO_NONE;
    return S_OK;
}
IFACEMETHODIMP StandinUserArray::GetCount(DWORD* count) {
    *count = static_cast<DWORD>(users_.size());
    return S_OK;
}
IFACEMETHODIMP StandinUserArray::GetAt(DWORD index, ICredentialProviderUser** user) {
    *user = nullptr;
    // Valid indexes run from 0 to the count less one: with two users, index 2 is refused and the
    // out pointer stays null. No lock is needed, as users_ does not change after construction.
    if (index >= users_.size()) return E_INVALIDARG;
    // The caller receives a reference of its own and must Release it; the array keeps its own
    // until it is destroyed.
    users_[index]->AddRef();
    *user = users_[index];
    return S_OK;
}
std::vector<GUID> StandinUserArray::Filters() const {
    std::lock_guard<std::mutex> guard(lock_);
    return filters_;
}
ULONG StandinUserArray::References() const {
    return static_cast<ULONG>(InterlockedCompareExchange(const_cast<LONG*>(&refCount_), 0, 0));
}

}  // namespace logonui_standin
