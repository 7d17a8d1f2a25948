/*
 * Rewrites a shell command by walking its text once, left to right, copying it into a new string
 * and replacing each placeholder with a parameter reference quoted to fit its surroundings. Walk
 * keeps a stack of frames, one per open quote, substitution, expansion or comment, and each step
 * dispatches on the top frame: step handles comments and quotes, commandText handles unquoted
 * text, and arithmeticText counts parentheses. A here-document operator queues a record in
 * pending_, and its body is consumed at the next line break. Backquoted text is unescaped, walked
 * by a nested Walk that carries its Surroundings, then escaped again. Only the first refusal and
 * the first unknown-shape reason are kept, and run turns them into the result.
 */
#include "output/rewrite/ShellPlaceholder.h"

#include <cstring>
#include <vector>

namespace talvora {

namespace {

// A comment is pushed like any other context, so step can copy it through to the line's end
// without interpreting anything.
enum class Context {
    command,      // top level
    substitution, // $(…)
    arithmetic,   // $((…)) and bash's ((…)) command
    parameter,    // ${…}
    doubleQuote,
    singleQuote,
    dollarQuote, // $'…'
    comment,
};

// One open context. step copies the top frame before acting, so pushes and pops during the step
// leave it valid.
struct Frame {
    Context context;
    // A ')' closes $(…) only when this count is zero. For example, in $(f() { :; }; f) the first
    // '(' makes it 1, its ')' makes it 0, and the last ')' pops the frame.
    int parens = 0;                // open parentheses inside $(…) or $((…))
    // Set for ${…} opened in "…", or nested in such a ${…}. With it set, quotes and backquotes
    // inside make the shape unknown.
    bool inDoubleQuote = false;    // ${…} inside "…"
    // After the placeholder, the rest of the $'…' is reopened as '…', where a backslash no longer
    // escapes, so a later escape is flagged.
    bool afterPlaceholder = false; // $'…' that already held the placeholder
};

// What encloses a backquoted command, which is walked as a command of its own.
struct Surroundings {
    // These carry the outer context into the nested Walk, so a placeholder inside backquotes
    // within $((…)) or ${…} is still refused.
    bool backquotes = false; // inside `…`
    bool arithmetic = false; // inside $((…)) or ((…)): the text is evaluated
    bool parameter = false;  // inside ${…} (in bash, its subscripts are evaluated)
};

struct HereDocument {
    std::string delimiter;
    // Set by any backslash or quote in the delimiter word. For example, 'EOF' and E\OF both give
    // the delimiter EOF, marked quoted.
    bool quoted = false;    // any part of the delimiter quoted: the body is taken literally
    bool stripTabs = false; // <<-
};

// Whether a '#' or a reserved word after this character begins a word.
bool endsWord(char c) { return std::strchr(" \t\n;&|()<>", c) != nullptr; }
// The characters that end an unquoted word. wordAt uses them to check that a reserved word stands
// alone, and the here-document delimiter stops at them.
bool isMeta(char c) { return std::strchr(" \t\n;&|()<>", c) != nullptr; }

class Walk {
public:
    // Keeps references to both strings, so they must outlive the Walk. The extra reserved room
    // covers the growth from replacements.
    Walk(const std::string& command, const std::string& placeholder, Surroundings around = {})
        : in_(command), placeholder_(placeholder), around_(around) {
        out_.reserve(command.size() + 16);
    }

    // A command without any placeholder comes back unchanged, even if its shape was unknown. A
    // refusal takes precedence over an unknown shape.
    ShellPlaceholderResult run() {
        walk();
        if (!seen_) return {in_, {}};
        if (!refusal_.empty()) return {std::nullopt, refusal_};
        if (!unknown_.empty())
            return {std::nullopt, "the command's shape around " + placeholder_ + " cannot be known: " + unknown_};
        return {std::move(out_), {}};
    }

private:
    void walk() {
        while (i_ < in_.size()) step();
        // A comment that runs to the end of the text without a line break is closed here, so it
        // does not count as left open.
        if (stack_.back().context == Context::comment) stack_.pop_back();
        // Only the base command frame may remain; any other frame means a quote, substitution or
        // expansion was never closed.
        if (stack_.size() != 1) unknown("its quotes or substitutions are not closed");
        if (!pending_.empty()) unknown("a here-document is not closed");
    }

    // An empty placeholder never matches, so seen_ stays false and the command is returned as it
    // is.
    bool placeholderAt(size_t k) const {
        return !placeholder_.empty() && in_.compare(k, placeholder_.size(), placeholder_) == 0;
    }
    bool atPlaceholder() const { return placeholderAt(i_); }
    // Returns '\0' past the end, so lookahead needs no bounds check.
    char at(size_t k) const { return k < in_.size() ? in_[k] : '\0'; }
    // Clamped at the end of the text, so copy(2) on the last character copies one character.
    void copy(size_t n) {
        n = std::min(n, in_.size() - i_);
        out_.append(in_, i_, n);
        i_ += n;
    }
    void unknown(const std::string& why) {
        if (unknown_.empty()) unknown_ = why;
    }
    void refuse(const std::string& why) {
        if (refusal_.empty()) refusal_ = placeholder_ + " " + why;
    }
    // Judged on the output written so far; an empty output counts as the start of a word.
    bool wordStarts() const { return out_.empty() || endsWord(out_.back()); }
    bool wordAt(size_t k, const char* word) const {
        const size_t n = std::strlen(word);
        return in_.compare(k, n, word) == 0 && (k + n == in_.size() || isMeta(in_[k + n]));
    }
    // Scans the whole stack, so a placeholder inside "…" that is itself inside $((…)) is still
    // refused.
    bool enclosedBy(Context context) const {
        for (const Frame& f : stack_)
            if (f.context == context) return true;
        return false;
    }
    bool inArithmetic() const { return around_.arithmetic || enclosedBy(Context::arithmetic); }
    bool inParameter() const { return around_.parameter || enclosedBy(Context::parameter); }

    void placeholder() {
        Frame& top = stack_.back();
        // Set before the refusal checks, so run reports the refusal instead of returning the
        // command unchanged.
        seen_ = true;
        i_ += placeholder_.size();
        if (inArithmetic()) {
            refuse("inside $((…)) is evaluated, not passed as an argument");
            return;
        }
        if (inParameter()) {
            refuse("inside ${…} cannot be passed as one argument");
            return;
        }
        switch (top.context) {
        case Context::command:
        // The inside of $(…) is a new command level, so it is quoted as at the top.
        case Context::substitution: out_ += "\"${1}\""; break;
        case Context::doubleQuote: out_ += "${1}"; break;
        // The single quote is closed around the reference and reopened. For example, 'a X b'
        // becomes 'a '"${1}"' b'.
        case Context::singleQuote: out_ += "'\"${1}\"'"; break;
        case Context::dollarQuote:
            // Reopened as a plain quote: a shell without $'…' would keep a reopening $.
            out_ += "'\"${1}\"'";
            top.afterPlaceholder = true;
            break;
        default: break;
        }
    }

    // A backquoted command: its text, once the backquotes' own backslashes are taken away (before
    // $, ` and \, and before " within "…"), is a command of its own. That command is walked on its
    // own and written back with its backslashes, backquotes and (within "…") quotes escaped again.
    void backquote(bool inDoubleQuote) {
        // Collects the backquoted text with the backquotes' escaping removed. For example, \$x
        // becomes $x, while \n keeps its backslash.
        std::string inner;
        size_t k = i_ + 1;
        for (; k < in_.size() && in_[k] != '`'; ++k) {
            const char next = at(k + 1);
            if (in_[k] == '\\' && (next == '$' || next == '`' || next == '\\' || (inDoubleQuote && next == '"'))) ++k;
            inner += in_[k];
        }
        // No closing backquote: the rest is copied verbatim. seen_ is set if a placeholder
        // follows, so run reports the unknown shape.
        if (k >= in_.size()) {
            unknown("a `…` that is not closed");
            if (!placeholder_.empty() && in_.find(placeholder_, i_) != std::string::npos) seen_ = true;
            copy(in_.size() - i_);
            return;
        }
        // Uses walk rather than run, so the sub-walk's output and reasons are taken even when it
        // found problems. They are merged below, and the outer refusal is kept if it came first.
        Walk sub(inner, placeholder_, {true, inArithmetic(), inParameter()});
        sub.walk();
        seen_ = seen_ || sub.seen_;
        if (refusal_.empty()) refusal_ = sub.refusal_;
        if (!sub.unknown_.empty()) unknown(sub.unknown_);
        out_ += '`';
        for (const char c : sub.out_) {
            // Escapes the output again. For example, inside "…" the sub-walk's "${1}" is written
            // back as \"${1}\".
            if (c == '\\' || c == '`' || (inDoubleQuote && c == '"')) out_ += '\\';
            out_ += c;
        }
        out_ += '`';
        // The output was written directly, so i_ is moved past the closing backquote here rather
        // than by copy.
        i_ = k + 1;
    }

    void step() {
        const Frame top = stack_.back();
        if (top.context == Context::comment) {
            // A line break ends the comment and also the line, so the bodies of here-documents
            // opened before the # follow now.
            if (in_[i_] == '\n') {
                stack_.pop_back();
                copy(1);
                hereDocumentBodies();
            } else {
                copy(1);
            }
            return;
        }
        // Checked before any context rule, so the placeholder is found inside every kind of quote.
        // Comments are the only exception, handled above.
        if (atPlaceholder()) {
            placeholder();
            return;
        }
        const char c = in_[i_];
        // Flagged wherever $ is not literal, but the walk goes on.
        if (c == '$' && at(i_ + 1) == '[' &&
            (top.context != Context::singleQuote && top.context != Context::dollarQuote))
            unknown("bash's $[…]");
        const char next = at(i_ + 1);
        switch (top.context) {
        case Context::singleQuote:
            copy(1);
            if (c == '\'') stack_.pop_back();
            return;
        case Context::dollarQuote:
            // The escape pair is copied whole, so \' does not close the quote.
            if (c == '\\' && next) {
                if (next == '\'') unknown("an escaped quote inside $'…'");
                if (top.afterPlaceholder) unknown("an escape after " + placeholder_ + " inside $'…'");
                copy(2);
                return;
            }
            copy(1);
            if (c == '\'') stack_.pop_back();
            return;
        case Context::doubleQuote:
            if (c == '\\' && next) {
                copy(2);
            } else if (c == '"') {
                copy(1);
                stack_.pop_back();
            } else if (c == '$' && next == '(' && at(i_ + 2) == '(') {
                copy(3);
                stack_.push_back({Context::arithmetic});
            } else if (c == '$' && next == '(') {
                copy(2);
                stack_.push_back({Context::substitution});
            } else if (c == '$' && next == '{' && !placeholderAt(i_ + 1)) {
                copy(2);
                stack_.push_back({Context::parameter, 0, true});
            } else if (c == '`') {
                backquote(true);
            } else {
                copy(1);
            }
            return;
        default: break;
        }
        commandText(top, c, next);
    }

    // Top level, $(…), $((…)), `…` and ${…}.
    void commandText(const Frame& top, char c, char next) {
        const Context ctx = top.context;
        if (ctx == Context::parameter) {
            // The first '}' closes ${…}; braces are not counted.
            if (c == '}') {
                copy(1);
                stack_.pop_back();
                return;
            }
            if (top.inDoubleQuote && (c == '\'' || c == '"')) unknown("quotes inside \"${…}\"");
        }
        // Applies in every context handled here, including arithmetic, so an escaped quote or $
        // opens nothing.
        if (c == '\\' && next) {
            copy(2);
        } else if (c == '\'') {
            copy(1);
            stack_.push_back({Context::singleQuote});
        } else if (c == '"') {
            copy(1);
            stack_.push_back({Context::doubleQuote});
        } else if (c == '$' && next == '\'') {
            copy(2);
            stack_.push_back({Context::dollarQuote});
        } else if (c == '$' && next == '(' && at(i_ + 2) == '(') {
            copy(3);
            stack_.push_back({Context::arithmetic});
        } else if (c == '$' && next == '(') {
            copy(2);
            stack_.push_back({Context::substitution});
        } else if (c == '$' && next == '{' && !placeholderAt(i_ + 1)) {
            copy(2);
            // Inherits the double-quote flag only from an enclosing ${…}; $(…) starts a fresh
            // quoting level.
            stack_.push_back({Context::parameter, 0, top.inDoubleQuote && ctx == Context::parameter});
        } else if (c == '`') {
            if (ctx == Context::parameter && top.inDoubleQuote) unknown("`…` inside \"${…}\"");
            backquote(false);
        } else if (ctx == Context::arithmetic) {
            arithmeticText(c, next);
        } else if (c == '#' && wordStarts() && ctx != Context::parameter) {
            copy(1);
            stack_.push_back({Context::comment});
        } else if (c == '<' && next == '<' && ctx != Context::parameter) {
            hereDocumentOperator(ctx);
        } else if (c == '\n' && ctx != Context::parameter) {
            copy(1);
            hereDocumentBodies();
        } else if (ctx == Context::substitution && wordStarts() && in_.compare(i_, 4, "case") == 0 &&
                   (i_ + 4 == in_.size() || isMeta(in_[i_ + 4]))) {
            unknown("case inside $(…)");
            copy(4);
        } else if (ctx != Context::parameter && c == '(' && next == '(' && wordStarts()) {
            copy(2); // bash's arithmetic command
            stack_.push_back({Context::arithmetic});
        } else if (ctx != Context::parameter && wordStarts() && wordAt(i_, "[[")) {
            unknown("[[ … ]] (bash reads some of its operands as arithmetic)");
            copy(2);
        } else if (ctx == Context::substitution && c == '(') {
            copy(1);
            ++stack_.back().parens;
        } else if (ctx == Context::substitution && c == ')') {
            copy(1);
            if (stack_.back().parens == 0)
                stack_.pop_back();
            else
                --stack_.back().parens;
        } else {
            copy(1);
        }
    }

    // $((…)) closes at '))' only at depth zero. For example, in $(( (1+2)*3 )) the '(' raises the
    // depth to 1, its ')' lowers it to 0, and the final '))' pops the frame.
    void arithmeticText(char c, char next) {
        Frame& top = stack_.back();
        if (c == '(') {
            copy(1);
            ++top.parens;
        } else if (c == ')' && top.parens > 0) {
            copy(1);
            --top.parens;
        } else if (c == ')' && next == ')') {
            copy(2);
            stack_.pop_back();
        } else {
            if (c == ')') unknown("a $((…)) that does not end in ))");
            copy(1);
        }
    }

    // "<<" or "<<-" and the delimiter word after it; the body follows the line's end.
    void hereDocumentOperator(Context ctx) {
        if (at(i_ + 2) == '<') {
            unknown("a here-string (<<<)");
            copy(3);
            return;
        }
        if (around_.backquotes) unknown("a here-document inside `…`");
        HereDocument doc;
        copy(2);
        if (at(i_) == '-') {
            doc.stripTabs = true;
            copy(1);
        }
        while (at(i_) == ' ' || at(i_) == '\t') copy(1);
        const size_t wordStart = i_;
        // Quote characters and backslashes are dropped from the delimiter but mark it quoted. A
        // quoted part runs to its closing quote even across metacharacters.
        while (i_ < in_.size() && !isMeta(in_[i_])) {
            const char c = in_[i_];
            if (c == '\\' && i_ + 1 < in_.size()) {
                doc.quoted = true;
                doc.delimiter += in_[i_ + 1];
                copy(2);
            } else if (c == '\'' || c == '"') {
                doc.quoted = true;
                const size_t close = in_.find(c, i_ + 1);
                if (close == std::string::npos) {
                    unknown("a here-document delimiter whose quote is not closed");
                    copy(in_.size() - i_);
                    return;
                }
                doc.delimiter.append(in_, i_ + 1, close - i_ - 1);
                copy(close + 1 - i_);
            } else {
                if (c == '$' || c == '`') unknown("a here-document delimiter with $ or `");
                doc.delimiter += c;
                copy(1);
            }
        }
        if (i_ == wordStart) {
            unknown("a here-document without a delimiter");
            return;
        }
        // The body is read after the current line ends.
        pending_.push_back(std::move(doc));
    }

    // After a line's end: the bodies of the here-documents opened on that line, in order.
    void hereDocumentBodies() {
        // Bodies are read in the order the operators appeared, each starting where the previous
        // one's delimiter line ended.
        for (const HereDocument& doc : pending_) {
            bool closed = false;
            while (i_ < in_.size()) {
                size_t end = in_.find('\n', i_);
                if (end == std::string::npos) end = in_.size();
                size_t textStart = i_;
                if (doc.stripTabs)
                    while (textStart < end && in_[textStart] == '\t') ++textStart;
                // Tabs are stripped only for this comparison; the copied body keeps them. The
                // whole line must equal the delimiter.
                if (in_.compare(textStart, end - textStart, doc.delimiter) == 0) {
                    // Copies the delimiter line and its line break; at the end of the text, copy
                    // clamps the count.
                    copy(end + 1 - i_);
                    closed = true;
                    break;
                }
                bodyLine(doc, end);
                copy(1); // the line break
            }
            // Once one body runs to the end, any later documents find no text and are reported in
            // the same way.
            if (!closed) unknown("a here-document is not closed");
        }
        pending_.clear();
    }

    void bodyLine(const HereDocument& doc, size_t end) {
        while (i_ < end) {
            // A placeholder is matched only if it fits within this line. An unquoted body is
            // expanded as inside "…", so no quotes are added.
            if (atPlaceholder() && i_ + placeholder_.size() <= end) {
                seen_ = true;
                if (doc.quoted) {
                    refuse("in a here-document with a quoted delimiter stays literal");
                } else {
                    out_ += "${1}";
                }
                i_ += placeholder_.size();
                continue;
            }
            const char c = in_[i_];
            if (!doc.quoted && c == '\\' && i_ + 1 < end) {
                copy(2);
                continue;
            }
            // Plain $name expansions pass; only command substitutions and ${…} make the shape
            // unknown.
            if (!doc.quoted &&
                (c == '`' || (c == '$' && (at(i_ + 1) == '(' || (at(i_ + 1) == '{' && !placeholderAt(i_ + 1))))))
                unknown("a substitution in a here-document");
            copy(1);
        }
    }

    const std::string& in_;
    const std::string& placeholder_;
    const Surroundings around_;
    std::string out_;
    size_t i_ = 0;
    // Pops happen only on frames that were pushed, so this base frame stays and stack_.back() is
    // always valid.
    std::vector<Frame> stack_{{Context::command}};
    std::vector<HereDocument> pending_;
    // Whether any placeholder occurrence was met; run uses it to decide whether the command is
    // returned unchanged.
    bool seen_ = false;
    std::string refusal_;
    std::string unknown_;
};

} // namespace

ShellPlaceholderResult replaceShellPlaceholder(const std::string& command, const std::string& placeholder) {
    return Walk(command, placeholder).run();
}

} // namespace talvora
