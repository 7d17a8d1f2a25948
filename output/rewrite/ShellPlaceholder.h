#pragma once
// Turns every placeholder in a shell command into a reference to the first positional parameter,
// written to suit the quoting it stands in, so the content reaches the command as exactly one
// argument with its characters unchanged and is never part of the command's text. That is all it
// does: a command that hands $1 to a shell again (sh -c "$1", eval, ssh) runs the content as code,
// as it would any other argument.
//
//   bare or inside $(…)           "${1}"
//   inside "…"                    ${1}
//   inside '…'                    '"${1}"'   (the quote is closed around it and reopened)
//   inside $'…'                   '"${1}"'   (reopened as '…', which means the same to every shell)
//   in a here-document's body     ${1}       (its delimiter unquoted: the body is expanded)
//   inside a # comment            left as it is (nothing there runs)
//   inside `…`                    as above, within the backquoted command
//
// The walk follows POSIX sh quoting: backslash escapes, nested $(…) (counting parentheses),
// $((…)), ${…}, comments that begin a word and end at the line's end, and here-documents (<< and
// <<-, their bodies from the next line to the delimiter line). A backquoted command is read by the
// backquotes' own rule (a backslash escapes only $, ` and \, and " within "…") and walked as a
// command of its own, then written back escaped again. $'…' is taken as quoting for the shells
// that have it.
//
// A command with a placeholder is refused, with the reason, where the content could not arrive as
// one argument (in a here-document whose delimiter is quoted; anywhere inside $((…)), bash's ((…))
// or ${…}, also through a substitution or backquotes within them, since their text is evaluated)
// and where the walk cannot know the command's shape: quotes, backquotes or a here-document left
// open, `case` inside $(…), quotes or backquotes inside "${…}", a here-document inside
// backquotes, a substitution in a here-document's body, a here-string, bash's $[…] and [[ … ]], an
// escaped quote inside $'…' or an escape after the placeholder there (shells read these
// differently). A command without the placeholder is returned as it is.

#include <optional>
#include <string>

namespace talvora {

struct ShellPlaceholderResult {
    std::optional<std::string> command; // the command to run; none when refused
    std::string refusal;                // why it was refused
};

ShellPlaceholderResult replaceShellPlaceholder(const std::string& command, const std::string& placeholder);

} // namespace talvora
