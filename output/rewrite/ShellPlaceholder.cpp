#include "output/rewrite/ShellPlaceholder.h"

#include <cstring>
#include <vector>

namespace talvora {

namespace {

enum class Context { command, substitution, backquote, doubleQuote, singleQuote, dollarQuote, comment };

struct Frame {
    Context context;
    int parens = 0;             // open parentheses inside a $(…)
    bool inDoubleQuote = false; // a backquote inside "…"
};

// Whether a '#' after this character begins a word (and so a comment).
bool endsWord(char c) { return std::strchr(" \t\n;&|()<>", c) != nullptr; }

} // namespace

std::string replaceShellPlaceholder(const std::string& command, const std::string& placeholder) {
    std::vector<Frame> stack{{Context::command}};
    std::string out;
    out.reserve(command.size() + 16);
    size_t i = 0;
    auto copy = [&](size_t n) {
        out.append(command, i, n);
        i += n;
    };
    while (i < command.size()) {
        Frame& top = stack.back();
        const Context ctx = top.context;
        if (!placeholder.empty() && ctx != Context::comment &&
            command.compare(i, placeholder.size(), placeholder) == 0) {
            switch (ctx) {
            case Context::command:
            case Context::substitution: out += "\"${1}\""; break;
            case Context::backquote: out += top.inDoubleQuote ? "\\\"${1}\\\"" : "\"${1}\""; break;
            case Context::doubleQuote: out += "${1}"; break;
            case Context::singleQuote: out += "'\"${1}\"'"; break;
            case Context::dollarQuote: out += "'\"${1}\"$'"; break;
            case Context::comment: break;
            }
            i += placeholder.size();
            continue;
        }
        const char c = command[i];
        const char next = i + 1 < command.size() ? command[i + 1] : '\0';
        switch (ctx) {
        case Context::singleQuote:
            copy(1);
            if (c == '\'') stack.pop_back();
            continue;
        case Context::comment:
            copy(1);
            if (c == '\n') stack.pop_back();
            continue;
        case Context::dollarQuote:
            if (c == '\\' && next) {
                copy(2);
                continue;
            }
            copy(1);
            if (c == '\'') stack.pop_back();
            continue;
        case Context::doubleQuote:
            if (c == '\\' && next) {
                copy(2);
            } else if (c == '"') {
                copy(1);
                stack.pop_back();
            } else if (c == '$' && next == '(') {
                copy(2);
                stack.push_back({Context::substitution});
            } else if (c == '`') {
                copy(1);
                stack.push_back({Context::backquote, 0, true});
            } else {
                copy(1);
            }
            continue;
        default: break;
        }
        // Command text: top level, inside $(…) or inside backquotes.
        if (c == '\\' && next) {
            copy(2);
        } else if (c == '\'') {
            copy(1);
            stack.push_back({Context::singleQuote});
        } else if (c == '"') {
            copy(1);
            stack.push_back({Context::doubleQuote});
        } else if (c == '$' && next == '\'') {
            copy(2);
            stack.push_back({Context::dollarQuote});
        } else if (c == '$' && next == '(') {
            copy(2);
            stack.push_back({Context::substitution});
        } else if (c == '`') {
            copy(1);
            if (ctx == Context::backquote)
                stack.pop_back();
            else
                stack.push_back({Context::backquote});
        } else if (c == '#' && (out.empty() || endsWord(out.back()))) {
            copy(1);
            stack.push_back({Context::comment});
        } else if (ctx == Context::substitution && c == '(') {
            copy(1);
            ++top.parens;
        } else if (ctx == Context::substitution && c == ')') {
            copy(1);
            if (top.parens == 0)
                stack.pop_back();
            else
                --top.parens;
        } else {
            copy(1);
        }
    }
    return out;
}

} // namespace talvora
