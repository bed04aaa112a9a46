// stackreg csp <full path of scardcsp.dll> | card | remove
// Registers (or removes) the smart card CSP and the signing card's type in
// the current prefix, as an installer would.
#include "StackRegistration.h"

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    LONG rc = ERROR_BAD_ARGUMENTS;
    if (argc == 3 && wcscmp(argv[1], L"csp") == 0) {
        rc = stackreg::RegisterCsp(argv[2]);
    } else if (argc == 2 && wcscmp(argv[1], L"card") == 0) {
        rc = stackreg::RegisterCardType();
    } else if (argc == 2 && wcscmp(argv[1], L"remove") == 0) {
        rc = stackreg::UnregisterCsp();
        const LONG card = stackreg::UnregisterCardType();
        if (rc == ERROR_SUCCESS) rc = card;
    } else {
        fputs("usage: stackreg csp <dll path> | card | remove\n", stderr);
        return 2;
    }
    if (rc != ERROR_SUCCESS) fprintf(stderr, "stackreg failed: %ld\n", rc);
    return rc == ERROR_SUCCESS ? 0 : 1;
}
