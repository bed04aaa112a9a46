#pragma once
// The credential provider's source tag: every line of the sign-in engine goes
// to Kinterra.log.

inline constexpr char kSignInLogTag[] = "Kinterra";
