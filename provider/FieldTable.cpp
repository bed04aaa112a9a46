/*
 * Constant tables that give each tile field its type, label and starting visibility. Both are
 * indexed by field id, so a new field needs a row at the same position in each.
 */
#include "FieldTable.h"

namespace {
constexpr GUID kNoFieldGuid = {};
// The descriptor's label member is a non-const pointer, but these are string literals: never write
// to or free them.
LPWSTR Label(const wchar_t* text) { return const_cast<LPWSTR>(text); }
}  // namespace

const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR FieldDescriptorTable[SFI_NUM_FIELDS] = {
    {SFI_TILE_IMAGE, CPFT_TILE_IMAGE, Label(L"Image"), CPFG_CREDENTIAL_PROVIDER_LOGO},
    {SFI_TITLE, CPFT_LARGE_TEXT, Label(L"Sign in with security key"), kNoFieldGuid},
    {SFI_PIN, CPFT_PASSWORD_TEXT, Label(L"Security Key PIN"), kNoFieldGuid},
    {SFI_ACCOUNT, CPFT_COMBOBOX, Label(L"Account"), kNoFieldGuid},
    {SFI_SUBMIT, CPFT_SUBMIT_BUTTON, Label(L"Sign In"), kNoFieldGuid},
    {SFI_STATUS_TEXT, CPFT_SMALL_TEXT, Label(L"Status"), kNoFieldGuid},
    {SFI_FINISH_TEXT, CPFT_SMALL_TEXT, Label(L"Finish"), kNoFieldGuid},
};

// Matches a tile with no sign-in under way: PIN box focused, account picker and finish text
// hidden.
const FieldStatePair InitialFieldStates[SFI_NUM_FIELDS] = {
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},           // SFI_TILE_IMAGE
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},           // SFI_TITLE
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_FOCUSED},  // SFI_PIN
    {CPFS_HIDDEN, CPFIS_NONE},                    // SFI_ACCOUNT
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},  // SFI_SUBMIT
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},  // SFI_STATUS_TEXT
    {CPFS_HIDDEN, CPFIS_NONE},                    // SFI_FINISH_TEXT
};
