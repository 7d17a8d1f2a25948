/*
 * Reduces transcripts to a comparison form and tests them against fixed word sets, so the
 * application can throw away filler-only or noise-made text and stop retrying failures that name a
 * permanent cause. fillerForm feeds isFillerOnlyText, which compares against the filler words
 * reduced the same way. The AppState statics at the end only forward here.
 */
#include "app/TranscriptFilters.h"

#include "app/AppState.h"
#include "base/Utf8Text.h"

#include <QChar>
#include <QString>

#include <exception>

namespace talvora {

namespace {

// Drops the ASCII controls from tab through carriage return, U+0085, and every Unicode punctuation
// and separator category; letters, digits and symbols stay.
bool isDropped(char32_t c) {
    if (c >= 0x09 && c <= 0x0D) return true;
    if (c == 0x85) return true;
    switch (QChar::category(c)) {
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph: return true;
    default: return false;
    }
}

} // namespace

std::string fillerForm(const std::string& text) {
    // Works on whole code points, so no multi-byte UTF-8 character is split: "Uh-huh!" loses its
    // dash and exclamation mark and becomes "uhhuh".
    const QList<uint> scalars = QString::fromStdString(text).toUcs4();
    QString kept;
    for (uint c : scalars) {
        if (!isDropped(static_cast<char32_t>(c)))
            kept.append(QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1));
    }
    return kept.toLower().toStdString();
}

const std::set<std::string>& fillerWordSet() {
    static const std::set<std::string> words = {"嗯",   "啊",   "哦", "呃", "唔",  "嗯嗯", "啊啊",   "哦哦", "那个",
                                                "就是", "然后", "um", "uh", "hmm", "hm",   "uh-huh", "mm"};
    return words;
}

bool isFillerOnlyText(const std::string& text) {
    // Built once, on the first call, from the filler words reduced the same way: "uh-huh" is
    // stored as "uhhuh", so the example above matches.
    static const std::set<std::string> forms = [] {
        std::set<std::string> f;
        for (const auto& w : fillerWordSet()) f.insert(fillerForm(w));
        return f;
    }();
    const std::string reduced = fillerForm(text);
    return reduced.empty() || forms.count(reduced) > 0;
}

const std::set<std::string>& backgroundHallucinationSet() {
    static const std::set<std::string> texts = {"嗯",   "嗯。", "啊",   "啊。", "哦",
                                                "哦。", "呃",   "呃。", "嗯嗯", "嗯嗯。"};
    return texts;
}

bool isPermanentErrorText(const std::string& description) {
    const std::string lower = text::lowered(description);
    // A plain substring search on the lowered text, so "Model Not Found" counts.
    for (const char* marker : {"unknown model", "invalid", "not found", "unsupported"}) {
        if (lower.find(marker) != std::string::npos) return true;
    }
    return false;
}

bool AppState::isFillerOnly(const std::string& text) { return isFillerOnlyText(text); }
const std::set<std::string>& AppState::fillerWords() { return fillerWordSet(); }
const std::set<std::string>& AppState::bgHallucinations() { return backgroundHallucinationSet(); }
bool AppState::isPermanentError(const std::string& description) { return isPermanentErrorText(description); }

} // namespace talvora
