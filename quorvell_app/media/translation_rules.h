#pragma once

// Whether a message needs translating and from which language: the
// identifier's ranked guesses combined with the script of the text, a few
// letters only some East Slavic alphabets have, a pinned source and whether
// the user asked. Automatic translation leaves a message alone when in
// doubt; a translation the user asked for picks a source. Pure functions.

#include <QString>

#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace quorvell {

enum class SourceVerdict { translate, sameLanguage, undetected };
QString toText(SourceVerdict verdict);

struct SourceDecision {
    SourceVerdict verdict = SourceVerdict::undetected;
    std::optional<QString> source;
    QString rule;
    QString toText() const;
    bool operator==(const SourceDecision&) const = default;
};

enum class TextScript {
    latin,
    cyrillic,
    greek,
    arabic,
    hebrew,
    kana,
    han,
    hangul,
    devanagari,
    bengali,
    gujarati,
    kannada,
    tamil,
    telugu,
    thai,
    georgian,
    other,
    none
};

using LanguageCandidate = std::pair<QString, double>;

struct TranslationRules {
    static SourceDecision decideSource(const std::vector<LanguageCandidate>& candidates, const QString& detectionText,
        const std::optional<QString>& pinned, const std::function<bool(const QString&)>& supported,
        const QString& target, bool userInitiated);
    static bool looksUnchanged(const QString& untranslated, const QString& translated);
    static bool areNeighbours(const QString& a, const QString& b);
    static TextScript scriptOfLanguage(const QString& code);
    static TextScript dominantScript(const QString& text);
    static std::optional<QString> uniqueLanguageOfScript(TextScript script);
    static std::optional<QString> eastSlavicHint(const QString& text);
    static QString _base(const QString& code);
    static std::set<QString> _words(const QString& text);
};

} // namespace quorvell
