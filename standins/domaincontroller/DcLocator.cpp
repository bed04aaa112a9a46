// netapi32.dll of the road's domain: DsGetDcNameW locates its one domain
// controller; buffers are the system's own (NetApiBufferAllocate), so the
// free goes to the system's DLL.

// This module defines the function that the header declares as imported.
#define _DSGETDCAPI_
#include <windows.h>
#include <dsgetdc.h>
#include <lmcons.h>
#include <lmapibuf.h>
#include <lmerr.h>

#include <cwchar>

#include "RoadDomain.h"

namespace {

using road_domain::SystemFunction;

bool IsThisDomain(const wchar_t* name) {
    return name == nullptr || *name == L'\0' || _wcsicmp(name, road_domain::kNetBiosName) == 0 ||
           _wcsicmp(name, road_domain::kDnsName) == 0;
}

size_t Chars(const wchar_t* text) { return std::wcslen(text) + 1; }

// Copies text to the free part of the block and advances it.
wchar_t* Place(wchar_t*& free, const wchar_t* text) {
    wchar_t* placed = free;
    std::wmemcpy(placed, text, Chars(text));
    free += Chars(text);
    return placed;
}

}  // namespace

// The controller of this domain, in the DNS form that the domain probe asks
// for, as one buffer for NetApiBufferFree.
extern "C" DWORD WINAPI DsGetDcNameW(LPCWSTR /*computerName*/, LPCWSTR domainName,
                                     GUID* /*domainGuid*/, LPCWSTR /*siteName*/, ULONG /*flags*/,
                                     PDOMAIN_CONTROLLER_INFOW* info) {
    if (info == nullptr) return ERROR_INVALID_PARAMETER;
    *info = nullptr;
    if (!IsThisDomain(domainName)) return ERROR_NO_SUCH_DOMAIN;

    static const auto allocate =
        SystemFunction<decltype(&NetApiBufferAllocate)>(L"netapi32.dll", "NetApiBufferAllocate");
    if (allocate == nullptr) return ERROR_PROC_NOT_FOUND;
    const size_t chars = Chars(road_domain::kControllerName) + Chars(road_domain::kControllerAddress) +
                         2 * Chars(road_domain::kDnsName) + 2 * Chars(road_domain::kSiteName);
    void* block = nullptr;
    const DWORD status =
        allocate(static_cast<DWORD>(sizeof(DOMAIN_CONTROLLER_INFOW) + chars * sizeof(wchar_t)), &block);
    if (status != NERR_Success) return status;

    auto* record = static_cast<DOMAIN_CONTROLLER_INFOW*>(block);
    *record = {};
    wchar_t* free = reinterpret_cast<wchar_t*>(record + 1);
    record->DomainControllerName = Place(free, road_domain::kControllerName);
    record->DomainControllerAddress = Place(free, road_domain::kControllerAddress);
    record->DomainControllerAddressType = DS_INET_ADDRESS;
    record->DomainName = Place(free, road_domain::kDnsName);
    record->DnsForestName = Place(free, road_domain::kDnsName);
    record->Flags = DS_DS_FLAG | DS_KDC_FLAG | DS_TIMESERV_FLAG | DS_WRITABLE_FLAG |
                    DS_DNS_CONTROLLER_FLAG | DS_DNS_DOMAIN_FLAG | DS_DNS_FOREST_FLAG;
    record->DcSiteName = Place(free, road_domain::kSiteName);
    record->ClientSiteName = Place(free, road_domain::kSiteName);
    *info = record;
    return ERROR_SUCCESS;
}

extern "C" NET_API_STATUS NET_API_FUNCTION NetApiBufferFree(LPVOID buffer) {
    static const auto release =
        SystemFunction<decltype(&NetApiBufferFree)>(L"netapi32.dll", "NetApiBufferFree");
    return release != nullptr ? release(buffer) : ERROR_PROC_NOT_FOUND;
}
