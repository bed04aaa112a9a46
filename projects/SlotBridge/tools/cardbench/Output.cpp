#include "Output.h"

#include <windows.h>

#include <stdarg.h>
#include <stdio.h>

#include <memory>

namespace {

// The C runtime's own wide formatter, with its legacy convention (wide "%s").
// <stdio.h>'s fwprintf and vfwprintf cannot be used: libstdc++ switches them
// to mingw-w64's replacement printf, whose wide "%s" is narrow.
void CrtPrintV(FILE* stream, const wchar_t* format, va_list args) {
    __stdio_common_vfwprintf(_CRT_INTERNAL_PRINTF_LEGACY_WIDE_SPECIFIERS, stream, format, nullptr,
                             args);
}

struct LocalFreer {
    void operator()(wchar_t* text) const noexcept { LocalFree(text); }
};
using UniqueLocalText = std::unique_ptr<wchar_t, LocalFreer>;

// The system's message text for a code, or null when it has none.
UniqueLocalText SystemMessage(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text), 0,
        nullptr);
    UniqueLocalText owned(text);
    if (length == 0) owned.reset();
    return owned;
}

}  // namespace

void Out(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    CrtPrintV(stdout, format, args);
    va_end(args);
}

void Err(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    CrtPrintV(stderr, format, args);
    va_end(args);
}

void PrintLastError(const char* operation) {
    const DWORD code = GetLastError();
    const UniqueLocalText message = SystemMessage(code);
    Err(L"%hs failed: 0x%08X %s\n", operation, code, message ? message.get() : L"");
}

void PrintHex(const unsigned char* bytes, unsigned long length) {
    for (unsigned long i = 0; i < length; ++i) Out(L"%02X ", static_cast<unsigned>(bytes[i]));
}
