#include "Credential.h"

IFACEMETHODIMP CCredential::ReportResult(NTSTATUS, NTSTATUS, LPWSTR*,
                                         CREDENTIAL_PROVIDER_STATUS_ICON*) {
    return E_NOTIMPL;
}
