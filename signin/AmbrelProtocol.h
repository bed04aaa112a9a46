#pragma once
// What the system shares with the card service Ambrel: the names of its two
// pipes and the command words of the control pipe.

// The card service serves this pipe; the credential provider is its client.
inline constexpr wchar_t kAmbrelControlPipeName[] = L"\\\\.\\pipe\\AmbrelCtl";
// The driver serves this pipe; the card service is its one client.
inline constexpr wchar_t kMorvaneEmulatorPipeName[] = L"\\\\.\\pipe\\Morvane";

// Command words of the control pipe (the "cmd" member of every request).
inline constexpr char kAmbrelCmdStatus[] = "status";
inline constexpr char kAmbrelCmdDisarm[] = "disarm";
inline constexpr char kAmbrelCmdProvision[] = "provision";
inline constexpr char kAmbrelCmdProvChallenge[] = "provchallenge";
inline constexpr char kAmbrelCmdFilterAccounts[] = "filteraccounts";
inline constexpr char kAmbrelCmdArmOrProvision[] = "armorprovision";
