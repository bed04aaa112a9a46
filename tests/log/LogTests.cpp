/*
 * Checks that one log call returns and that ProgramData is set.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include "Log.h"
TEST(Smoke, Runs) { LogWrite("x", "INFO", "%d", 1); wchar_t b[10]; EXPECT_GT(GetEnvironmentVariableW(L"ProgramData", b, 10), 0u); }
