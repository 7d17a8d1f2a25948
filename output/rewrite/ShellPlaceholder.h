#pragma once
// Turns every placeholder in a shell command into a reference to the first positional parameter,
// written to suit the quoting it stands in, so the content reaches the command as exactly one
// argument with its characters unchanged and is never part of the command's text. That is all it
// does: a command that hands $1 to a shell again (sh -c "$1", eval, ssh) runs the content as code,
// as it would any other argument.
//
//   bare, inside $(…) or `…`      "${1}"
//   inside "…"                    ${1}
//   inside `…` within "…"         \"${1}\"   (the backquotes' text loses one level of backslashes)
//   inside '…'                    '"${1}"'   (the quote is closed around it and reopened)
//   inside $'…'                   '"${1}"$'
//   in a here-document's body     ${1}       (its delimiter unquoted: the body is expanded)
//   inside a # comment            left as it is (nothing there runs)
//
// The walk follows POSIX sh quoting: backslash escapes, nested $(…) (counting parentheses),
// $((…)), ${…} and backquotes, comments that begin a word and end at the line's end, and
// here-documents (<< and <<-, their bodies from the next line to the delimiter line); $'…' is
// taken as quoting for the shells that have it.
//
// A command with a placeholder is refused, with the reason, where the content could not arrive as
// one argument (in a here-document whose delimiter is quoted, inside $((…)) or ${…}) and where the
// walk cannot know the command's shape: quotes or a here-document left open, `case` inside $(…),
// quotes inside "${…}", a here-document inside backquotes, a substitution in a here-document's
// body, a here-string, an escaped quote inside $'…' (shells read these differently). A command
// without the placeholder is returned as it is.

#include <optional>
#include <string>

namespace talvora {

struct ShellPlaceholderResult {
    std::optional<std::string> command; // the command to run; none when refused
    std::string refusal;                // why it was refused
};

ShellPlaceholderResult replaceShellPlaceholder(const std::string& command, const std::string& placeholder);

} // namespace talvora
