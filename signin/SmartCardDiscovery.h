#pragma once
// Finds, through PC/SC and the smart card CSP, what a certificate logon
// names: the reader that holds the virtual card, the card's registered name
// and the key container of the card's smart card logon certificate with that
// certificate's UPN. Nothing here keeps state, takes a lock or logs; every
// call opens its own contexts and closes them before it returns.

#include <string>

// The enhanced key usage that marks a smart card logon certificate, compared
// exactly (case-sensitive).
inline constexpr char kSmartCardLogonUsage[] = "1.3.6.1.4.1.311.20.2.2";

// The first PC/SC reader whose name contains hint (code unit by code unit;
// an empty hint takes the first reader) goes to reader, and the first card
// name that the card database registers for its card's ATR to card (left
// empty when there is no card, it is held exclusively elsewhere or its ATR is
// not registered). True exactly when a reader was found. Only assigns.
bool FindReaderAndCard(const std::wstring& hint, std::wstring& reader, std::wstring& card);

// The first certificate in the CSP's user store that lists the smart card
// logon usage and has a key container. On true, container receives that
// container name and, when upn is given, *upn the certificate's UPN (empty
// when it has none); on false neither is touched.
bool FindLogonCertificate(const std::wstring& csp, std::wstring& container, std::wstring* upn);

// True when the "Reader" reader holds a card with a registered name and a
// logon container is either pinned ("Container") or found on the card.
bool ProbeLogonCard();

// Waits for a card that was just put into the "Reader" reader: at most 40
// searches 250 ms apart until one finds a named card, then 2000 ms more.
void WaitForCardToSettle();
