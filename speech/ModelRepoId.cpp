/*
 * Checks a repository id by splitting it at its single slash and testing both pieces against the
 * allowed characters and a length limit.
 */
#include "speech/ModelRepoId.h"

namespace talvora {

static bool validPiece(const std::string& piece) {
    // Empty pieces, "." or "..", and pieces over 96 bytes are refused before any character is
    // looked at.
    if (piece.empty() || piece == "." || piece == ".." || piece.size() > 96) return false;
    for (unsigned char c : piece) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.';
        if (!ok) return false;
    }
    return true;
}

bool isValidRepoId(const std::string& repoId) {
    auto slash = repoId.find('/');
    // "a/b/c" fails here at the second slash, so only two-piece ids reach the checks.
    if (slash == std::string::npos || repoId.find('/', slash + 1) != std::string::npos) return false;
    return validPiece(repoId.substr(0, slash)) && validPiece(repoId.substr(slash + 1));
}

} // namespace talvora
