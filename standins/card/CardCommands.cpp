/*
 * Translates between the card's one-byte hash codes, CryptoAPI algorithm identifiers and digest
 * lengths, with one table behind all three lookups. An unknown code or algorithm gives 0, which
 * callers must test for; a new hash needs just a new row.
 */
#include "SigningCard.h"

namespace card {
namespace {

struct HashRow {
    BYTE code;
    ALG_ID algorithm;
    DWORD size;
};
constexpr HashRow kHashes[] = {
    {kHashSha1, CALG_SHA1, 20},     {kHashSha256, CALG_SHA_256, 32},
    {kHashSha384, CALG_SHA_384, 48}, {kHashSha512, CALG_SHA_512, 64},
    {kHashMd5, CALG_MD5, 16},       {kHashSslShaMd5, CALG_SSL3_SHAMD5, 36},
};

const HashRow* FindHash(BYTE code) {
    for (const HashRow& row : kHashes)
        if (row.code == code) return &row;
    return nullptr;
}

}  // namespace

ALG_ID HashAlgorithm(BYTE code) {
    const HashRow* row = FindHash(code);
    return row != nullptr ? row->algorithm : 0;
}

BYTE HashCode(ALG_ID algorithm) {
    for (const HashRow& row : kHashes)
        if (row.algorithm == algorithm) return row.code;
    return 0;
}

DWORD HashSize(BYTE code) {
    const HashRow* row = FindHash(code);
    return row != nullptr ? row->size : 0;
}

}  // namespace card
