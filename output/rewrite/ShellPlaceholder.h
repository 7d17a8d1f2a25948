#pragma once
// Turns every placeholder in a shell command into a reference to the first positional parameter,
// written to suit the quoting it stands in, so the content reaches the command as exactly one
// argument with its characters unchanged and is never part of the command's text. That is all it
// does: a command that hands $1 to a shell again (sh -c "$1", eval, ssh, arithmetic expansion) runs
// the content as code, as it would any other argument.
//
//   bare, inside $(…) or `…`      "${1}"
//   inside "…"                    ${1}
//   inside `…` within "…"         \"${1}\"   (the backquotes' text loses one level of backslashes)
//   inside '…'                    '"${1}"'   (the quote is closed around it and reopened)
//   inside $'…'                   '"${1}"$'
//   inside a # comment            left as it is (nothing there runs)
//
// The walk follows POSIX sh quoting: backslash escapes, nested $(…) (counting parentheses) and
// backquotes, and comments that begin a word and end at the line's end; $'…' is taken as quoting
// for the shells that have it.

#include <string>

namespace talvora {

std::string replaceShellPlaceholder(const std::string& command, const std::string& placeholder);

} // namespace talvora
