#pragma once
// The tool's console output. Formats are wide, in the Windows C runtime's own
// convention: "%s" takes a wide string and "%hs" a narrow one.

// Progress and results, on standard output.
void Out(const wchar_t* format, ...);
// Failures, on standard error.
void Err(const wchar_t* format, ...);

// Reports the failed Win32 or SetupAPI call on standard error as
// "<operation> failed: 0x<last error> <system message text>".
void PrintLastError(const char* operation);

// Every byte as two uppercase hexadecimal digits and a blank, on standard output.
void PrintHex(const unsigned char* bytes, unsigned long length);
