#include "Log.h"

void LogWrite(const char* tag, const char* level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogWriteV(tag, level, format, args);
    va_end(args);
}

void LogWriteV(const char*, const char*, const char*, va_list) {}
