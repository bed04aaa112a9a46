#pragma once
// The road as a person follows it: one line per step, with the time since
// the road began, written to standard output as UTF-8 (the tile's sentences
// hold em dashes and ellipses).

#include <windows.h>

#include <string>

namespace road {

// The environment variable that carries the road's start to its children.
inline constexpr char kStartVariable[] = "SELDORN_ROAD_START";

// Seconds since the road began: the first call in this process, or the
// start its parent handed down.
double SecondsSinceStart();

std::string Utf8(const std::wstring& text);
std::wstring Wide(const std::string& utf8);

// "[  1.234 s] text"; whole lines only, safe from several threads.
void Step(const std::string& text);
void Step(const std::wstring& text);
// A line as it stands, without a time (log lines, relayed lines).
void Plain(const std::string& text);

// The whole text of a diagnostic log file ("Kinterra", "SlotBridge") in the
// log folder under %ProgramData%; empty when there is none yet.
std::string ReadLogFile(const std::wstring& tag);

}  // namespace road
