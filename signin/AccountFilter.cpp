/*
 * Asks the card service which credentials of one touch can sign in on this PC and removes the
 * others from the caller's list in place. The credential ids go out as base64 text in list order
 * and the answers are matched back by that text, so verdict i belongs to statement i. A failed
 * request or an incomplete answer leaves the list as it was.
 */
#include "AccountFilter.h"

#include <SecureWipe.h>

#include "CardService.h"
#include "Log.h"
#include "SignInLog.h"

namespace {

std::vector<std::string> EncodedCredentialIds(const std::vector<FidoStatement>& statements) {
    std::vector<std::string> ids;
    ids.reserve(statements.size());
    for (const FidoStatement& s : statements)
        ids.push_back(Base64Encode(s.credentialId.data(),
                                   static_cast<unsigned int>(s.credentialId.size())));
    return ids;
}

// The first row whose credId equals id byte for byte, or null.
const FilterAccountRow* VerdictFor(const std::string& id, const std::vector<FilterAccountRow>& rows) {
    for (const FilterAccountRow& row : rows)
        if (row.credId == id) return &row;
    return nullptr;
}

// One verdict per statement, or an empty list when any statement has none.
std::vector<const FilterAccountRow*> MatchVerdicts(const std::vector<std::string>& ids,
                                                   const std::vector<FilterAccountRow>& rows) {
    // The pointers lead into rows, which must stay unchanged while the verdicts are in use.
    std::vector<const FilterAccountRow*> verdicts;
    verdicts.reserve(ids.size());
    for (const std::string& id : ids) {
        const FilterAccountRow* row = VerdictFor(id, rows);
        // Three ids with rows for only two of them give an empty list, which the caller reads as
        // no verdict at all.
        if (!row) return {};
        verdicts.push_back(row);
    }
    return verdicts;
}

// The first reason among those of the highest rank.
const std::wstring& BestReason(const std::vector<std::wstring>& reasons) {
    // Needs at least one reason. The strict comparison keeps the earliest of equals: ranks 1, 3, 3
    // choose index 1.
    size_t best = 0;
    for (size_t i = 1; i < reasons.size(); ++i)
        if (ServerReasonRank(reasons[i]) > ServerReasonRank(reasons[best])) best = i;
    return reasons[best];
}

}  // namespace

HRESULT FilterStatementsByServer(const std::wstring& serverUrl, bool insecureTls,
                                 std::vector<FidoStatement>& statements, std::wstring& error) {
    // Without this return an empty list would look like one whose credentials were all turned
    // down.
    if (statements.empty()) return S_OK;
    const size_t total = statements.size();

    const std::vector<std::string> ids = EncodedCredentialIds(statements);
    std::vector<FilterAccountRow> rows;
    std::wstring filterError;
    if (FAILED(CardServiceFilterAccounts(serverUrl, insecureTls, ids, rows, filterError))) {
        LogWrite(kSignInLogTag, "WARN",
                 "fidopin(%s): could not check which of this key's %llu account(s) can sign in "
                 "here (%ls) - offering all of them.",
                 "begin", Count(total), filterError.c_str());
        // The failure text goes to the log only; the caller's error is not touched.
        return S_OK;
    }

    const std::vector<const FilterAccountRow*> verdicts = MatchVerdicts(ids, rows);
    if (verdicts.empty()) {
        LogWrite(kSignInLogTag, "WARN",
                 "fidopin(%s): the server's verdict did not cover every credential on this key - "
                 "offering all %llu account(s) rather than guessing.",
                 "begin", Count(total));
        return S_OK;
    }

    std::vector<std::wstring> reasons;
    for (const FilterAccountRow* verdict : verdicts)
        if (!verdict->eligible) reasons.push_back(verdict->status);
    // Nothing below throws until every statement is kept or zeroed, so no
    // statement on its way is dropped with its output unzeroed.
    std::vector<FidoStatement> kept;
    // Room for every statement is reserved up front, so push_back does not have to grow the list
    // while statements are being moved.
    kept.reserve(total);
    for (size_t i = 0; i < total; ++i) {
        if (verdicts[i]->eligible) {
            kept.push_back(std::move(statements[i]));
        } else {
            // A turned-down statement never reaches the caller, so its secret is zeroed here,
            // before the assignment below destroys the old list.
            seldorn::SecureWipe(statements[i].hmacSecret);
        }
    }
    statements = std::move(kept);

    if (statements.empty()) {
        // At least one reason exists here: the list was not empty at the start, and each statement
        // that was dropped added its own.
        const std::wstring& best = BestReason(reasons);
        error = ServerReasonText(best);
        LogWrite(kSignInLogTag, "WARN",
                 "fidopin(%s): none of this key's %llu credential(s) can sign in here - "
                 "reporting '%ls'.",
                 "begin", Count(total), best.c_str());
        return E_ACCESSDENIED;
    }
    if (statements.size() < total) {
        LogWrite(kSignInLogTag, "INFO",
                 "fidopin(%s): %llu of this key's %llu account(s) can sign in here - offering "
                 "only those.",
                 "begin", Count(statements.size()), Count(total));
    }
    return S_OK;
}
