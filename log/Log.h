#pragma once
// Diagnostic log: one call, one line, in %ProgramData%\Seldorn\Logs\<tag>.log.
// Every failure is silent; the caller never learns whether the line landed.

#include <cstdarg>

#if defined(__clang__)
#define SELDORN_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#elif defined(__GNUC__)
// The Microsoft C runtime's conventions: "%ls" wide, "%hs" narrow.
#define SELDORN_PRINTF(fmt, args) __attribute__((format(ms_printf, fmt, args)))
#else
#define SELDORN_PRINTF(fmt, args)
#endif

// Appends one line "<local time>  pid=<id> tid=<id>  <level>  <message>" to the
// file of `tag`. In `format`, "%s" takes narrow text (written byte for byte)
// and "%ls" wide text (written as UTF-8). A NULL tag or format writes nothing;
// a NULL level prints "INFO".
void LogWrite(const char* tag, const char* level, const char* format, ...) SELDORN_PRINTF(3, 4);
void LogWriteV(const char* tag, const char* level, const char* format, va_list args)
    SELDORN_PRINTF(3, 0);
