#pragma once
// Model-hub repository ids as this application accepts them: exactly "owner/name", each piece made
// of letters, digits, '-', '_' and '.', and neither piece "." or "..". Anything else never becomes
// a path or an address.

#include <string>

namespace talvora {

bool isValidRepoId(const std::string& repoId);

} // namespace talvora
