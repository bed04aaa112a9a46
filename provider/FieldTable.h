#pragma once
// The tile's seven fields: ids, the field table handed to LogonUI and the
// states a new tile starts with.

#include <windows.h>

#include <CredentialProvider.h>

enum TileFieldId : DWORD {
    SFI_TILE_IMAGE = 0,
    SFI_TITLE = 1,
    SFI_PIN = 2,
    SFI_ACCOUNT = 3,
    SFI_SUBMIT = 4,
    SFI_STATUS_TEXT = 5,
    SFI_FINISH_TEXT = 6,
    SFI_NUM_FIELDS = 7,
};

struct FieldStatePair {
    CREDENTIAL_PROVIDER_FIELD_STATE state;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive;
};

// Indexed by field id. The labels are the table's own; whoever hands a row
// out copies its label.
extern const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR FieldDescriptorTable[SFI_NUM_FIELDS];
extern const FieldStatePair InitialFieldStates[SFI_NUM_FIELDS];

// Resource id of the tile image bitmap in the provider DLL.
inline constexpr WORD kTileImageResourceId = 101;
