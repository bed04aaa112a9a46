#pragma once
// The credential provider's source tag: every line of the sign-in engine goes
// to Kinterra.log.

#include <cstddef>

inline constexpr char kSignInLogTag[] = "Kinterra";

// A count for a "%llu" log argument (the format check refuses "%zu").
inline unsigned long long Count(std::size_t n) { return static_cast<unsigned long long>(n); }
