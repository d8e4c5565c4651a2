#include "media/translation_rules.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <map>

namespace quorvell {

namespace {

SourceDecision verdictOf(SourceVerdict v, std::optional<QString> source, const char* rule)
{
    return SourceDecision{v, std::move(source), QString::fromLatin1(rule)};
}

SourceDecision same(const char* rule)
{
    return verdictOf(SourceVerdict::sameLanguage, std::nullopt, rule);
}

SourceDecision undetected(const char* rule)
{
    return verdictOf(SourceVerdict::undetected, std::nullopt, rule);
}

SourceDecision translateFrom(const QString& code, const char* rule)
{
    return verdictOf(SourceVerdict::translate, code, rule);
}

TextScript scriptOfCodePoint(char32_t c)
{
    auto in = [c](char32_t a, char32_t b) { return c >= a && c <= b; };
    if (in(0x41, 0x5A) || in(0x61, 0x7A) || (in(0xC0, 0x24F) && c != 0xD7 && c != 0xF7) || in(0x1E00, 0x1EFF)) {
        return TextScript::latin;
    }
    if (in(0x400, 0x52F) || in(0x1C80, 0x1C8F)) {
        return TextScript::cyrillic;
    }
    if (in(0x370, 0x3FF)) {
        return TextScript::greek;
    }
    if (in(0x600, 0x6FF) || in(0x750, 0x77F) || in(0xFB50, 0xFDFF) || in(0xFE70, 0xFEFF)) {
        return TextScript::arabic;
    }
    if (in(0x590, 0x5FF)) {
        return TextScript::hebrew;
    }
    if (in(0x3040, 0x30FF) || in(0x31F0, 0x31FF)) {
        return TextScript::kana;
    }
    if (in(0x4E00, 0x9FFF) || in(0x3400, 0x4DBF)) {
        return TextScript::han;
    }
    if (in(0xAC00, 0xD7AF) || in(0x1100, 0x11FF)) {
        return TextScript::hangul;
    }
    if (in(0x900, 0x97F)) {
        return TextScript::devanagari;
    }
    if (in(0x980, 0x9FF)) {
        return TextScript::bengali;
    }
    if (in(0xA80, 0xAFF)) {
        return TextScript::gujarati;
    }
    if (in(0xC80, 0xCFF)) {
        return TextScript::kannada;
    }
    if (in(0xB80, 0xBFF)) {
        return TextScript::tamil;
    }
    if (in(0xC00, 0xC7F)) {
        return TextScript::telugu;
    }
    if (in(0xE00, 0xE7F)) {
        return TextScript::thai;
    }
    if (in(0x10A0, 0x10FF)) {
        return TextScript::georgian;
    }
    return TextScript::other;
}

bool isLetter(char32_t c)
{
    return QChar::isLetter(c);
}

} // namespace

QString toText(SourceVerdict verdict)
{
    static constexpr std::array<const char*, 3> kNames{"translate", "sameLanguage", "undetected"};
    return QStringLiteral("SourceVerdict.") + QLatin1String(kNames[static_cast<size_t>(verdict)]);
}

QString SourceDecision::toText() const
{
    return QStringLiteral("SourceDecision(") + quorvell::toText(verdict) + QStringLiteral(", ")
        + (source ? *source : QStringLiteral("null")) + QStringLiteral(", ") + rule + QLatin1Char(')');
}

QString TranslationRules::_base(const QString& code)
{
    const QString lower = code.trimmed().toLower();
    static const QRegularExpression kSep(QStringLiteral("[-_]"));
    return lower.split(kSep).front();
}

TextScript TranslationRules::scriptOfLanguage(const QString& code)
{
    static const std::map<QString, TextScript> kScripts{{"ru", TextScript::cyrillic}, {"uk", TextScript::cyrillic},
        {"be", TextScript::cyrillic}, {"bg", TextScript::cyrillic}, {"mk", TextScript::cyrillic},
        {"sr", TextScript::cyrillic}, {"el", TextScript::greek}, {"ar", TextScript::arabic}, {"fa", TextScript::arabic},
        {"ur", TextScript::arabic}, {"he", TextScript::hebrew}, {"zh", TextScript::han}, {"ja", TextScript::kana},
        {"ko", TextScript::hangul}, {"hi", TextScript::devanagari}, {"mr", TextScript::devanagari},
        {"bn", TextScript::bengali}, {"gu", TextScript::gujarati}, {"kn", TextScript::kannada},
        {"ta", TextScript::tamil}, {"te", TextScript::telugu}, {"th", TextScript::thai}, {"ka", TextScript::georgian}};
    const QString base = _base(code);
    if (base.isEmpty()) {
        return TextScript::none;
    }
    const auto it = kScripts.find(base);
    return it == kScripts.end() ? TextScript::latin : it->second;
}

std::optional<QString> TranslationRules::uniqueLanguageOfScript(TextScript script)
{
    switch (script) {
    case TextScript::greek:
        return QStringLiteral("el");
    case TextScript::hebrew:
        return QStringLiteral("he");
    case TextScript::kana:
        return QStringLiteral("ja");
    case TextScript::hangul:
        return QStringLiteral("ko");
    case TextScript::bengali:
        return QStringLiteral("bn");
    case TextScript::gujarati:
        return QStringLiteral("gu");
    case TextScript::kannada:
        return QStringLiteral("kn");
    case TextScript::tamil:
        return QStringLiteral("ta");
    case TextScript::telugu:
        return QStringLiteral("te");
    case TextScript::thai:
        return QStringLiteral("th");
    case TextScript::georgian:
        return QStringLiteral("ka");
    default:
        return std::nullopt;
    }
}

TextScript TranslationRules::dominantScript(const QString& text)
{
    const QList<uint> points = text.toUcs4();
    std::map<TextScript, int> counts;
    std::vector<TextScript> firstSeen;
    int letters = 0;
    for (qsizetype i = 0; i < points.size() && i < 2000; ++i) {
        const char32_t c = points[i];
        if (!isLetter(c)) {
            continue;
        }
        ++letters;
        const TextScript s = scriptOfCodePoint(c);
        if (counts[s]++ == 0) {
            firstSeen.push_back(s);
        }
    }
    if (letters == 0) {
        return TextScript::none;
    }
    const int kana = counts[TextScript::kana];
    if (kana > 0 && 2 * (kana + counts[TextScript::han]) >= letters) {
        return TextScript::kana;
    }
    TextScript best = firstSeen.front();
    for (const TextScript s : firstSeen) {
        if (counts[s] > counts[best]) {
            best = s;
        }
    }
    return 2 * counts[best] > letters ? best : TextScript::other;
}

std::optional<QString> TranslationRules::eastSlavicHint(const QString& raw)
{
    const QString text = raw.toLower();
    const bool shortU = text.contains(QChar(0x045E));
    const bool ukrainian = text.contains(QChar(0x0457)) || text.contains(QChar(0x0454)) || text.contains(QChar(0x0491));
    const bool dottedI = text.contains(QChar(0x0456));
    const bool russianOrBelarusian
        = text.contains(QChar(0x044B)) || text.contains(QChar(0x044D)) || text.contains(QChar(0x0451));
    if (shortU) {
        return ukrainian ? std::nullopt : std::optional<QString>(QStringLiteral("be"));
    }
    if (ukrainian) {
        return russianOrBelarusian ? std::nullopt : std::optional<QString>(QStringLiteral("uk"));
    }
    if (dottedI) {
        return russianOrBelarusian ? QStringLiteral("be") : QStringLiteral("uk");
    }
    return russianOrBelarusian ? std::optional<QString>(QStringLiteral("ru")) : std::nullopt;
}

bool TranslationRules::areNeighbours(const QString& a, const QString& b)
{
    static const std::vector<std::set<QString>> kGroups{{"ru", "uk", "be", "bg", "mk", "sr"}, {"es", "pt", "gl", "ca"},
        {"cs", "sk"}, {"da", "no", "sv"}, {"hr", "sl"}, {"ms", "id"}};
    const QString x = _base(a);
    const QString y = _base(b);
    if (x == y) {
        return false;
    }
    return std::any_of(kGroups.begin(), kGroups.end(), [&](const auto& g) { return g.count(x) && g.count(y); });
}

SourceDecision TranslationRules::decideSource(const std::vector<LanguageCandidate>& candidates,
    const QString& detectionText, const std::optional<QString>& pinnedRaw,
    const std::function<bool(const QString&)>& supported, const QString& targetRaw, bool user)
{
    const QString target = _base(targetRaw);
    std::optional<QString> pinned;
    if (pinnedRaw && !pinnedRaw->trimmed().isEmpty()) {
        pinned = _base(*pinnedRaw);
    }
    if (pinned == target) {
        return same("pinned_is_target");
    }
    const TextScript textScript = dominantScript(detectionText);
    const TextScript targetScript = scriptOfLanguage(target);
    const auto scriptLanguage = uniqueLanguageOfScript(textScript);
    if (scriptLanguage == target) {
        return same("script_unique_target");
    }
    if (textScript == TextScript::han && target == QStringLiteral("zh")) {
        return same("script_han_target");
    }
    if (textScript == TextScript::cyrillic) {
        if (const auto hint = eastSlavicHint(detectionText)) {
            if (*hint == target) {
                return same("letters_target");
            }
            if (!pinned || pinned == hint || user) {
                const QString chosen = pinned && user ? *pinned : *hint;
                if (supported(chosen)) {
                    return translateFrom(chosen, "letters");
                }
            }
            if (!user) {
                return undetected("letters_not_pinned");
            }
        }
    }
    std::vector<LanguageCandidate> accepted;
    double translitTarget = 0;
    std::optional<QString> firstTranslit;
    for (const auto& [rawTag, confidence] : candidates) {
        const QString tag = rawTag.trimmed();
        if (tag.isEmpty() || tag == QStringLiteral("und")) {
            continue;
        }
        if (tag.contains(QLatin1Char('-'))) {
            if (!tag.toLower().endsWith(QStringLiteral("-latn"))) {
                continue;
            }
            const QString base = _base(tag);
            if (base == target && confidence > translitTarget) {
                translitTarget = confidence;
            }
            if (accepted.empty() && !firstTranslit) {
                firstTranslit = base;
            }
            continue;
        }
        const QString base = _base(tag);
        if (supported(base)) {
            accepted.emplace_back(base, confidence);
        }
    }
    std::stable_sort(
        accepted.begin(), accepted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (firstTranslit == target) {
        return same("translit_target");
    }
    if (translitTarget >= 0.25) {
        return same("translit_target_present");
    }
    if (firstTranslit && textScript == TextScript::latin) {
        return undetected("translit_foreign");
    }
    double targetConfidence = 0;
    for (const auto& [code, confidence] : accepted) {
        if (code == target) {
            targetConfidence = confidence;
            break;
        }
    }
    const std::optional<LanguageCandidate> top = accepted.empty() ? std::nullopt : std::optional(accepted.front());
    if (user) {
        if (top && top->first == target && top->second >= 0.6) {
            return same("user_top_target_sure");
        }
        if (!pinned) {
            if (!top) {
                if (scriptLanguage && supported(*scriptLanguage)) {
                    return translateFrom(*scriptLanguage, "user_script");
                }
                return undetected("user_no_candidates");
            }
            if (top->first == target) {
                for (size_t i = 1; i < accepted.size(); ++i) {
                    const auto& [code, confidence] = accepted[i];
                    if (code == target || confidence < 0.12) {
                        continue;
                    }
                    if (targetConfidence < 0.25 || !areNeighbours(code, target)) {
                        return translateFrom(code, "user_fallback");
                    }
                }
                return same("user_no_fallback");
            }
            if (areNeighbours(top->first, target) && targetConfidence >= 0.25) {
                return same("user_neighbour_target_present");
            }
            return translateFrom(top->first, "user_top");
        }
        if (top && top->first == target && targetConfidence >= 0.25) {
            return same("user_pinned_but_target");
        }
        if (targetScript != TextScript::latin && textScript == targetScript
            && textScript != scriptOfLanguage(*pinned)) {
            return same("user_pinned_script_target");
        }
        return translateFrom(*pinned, "user_pinned");
    }
    if (!top) {
        if (scriptLanguage && supported(*scriptLanguage) && (!pinned || pinned == scriptLanguage)) {
            return translateFrom(*scriptLanguage, "auto_script");
        }
        return undetected("auto_no_candidates");
    }
    if (top->first == target) {
        return same("auto_top_target");
    }
    if (targetConfidence >= 0.25) {
        return same("auto_target_present");
    }
    if (top->second < 0.5) {
        return undetected("auto_unsure");
    }
    if (pinned && top->first != *pinned) {
        return undetected("auto_not_pinned");
    }
    const TextScript topScript = scriptOfLanguage(top->first);
    if (textScript != TextScript::none && textScript != TextScript::other && textScript != topScript
        && !(topScript == TextScript::kana && textScript == TextScript::han)) {
        return undetected("auto_script_mismatch");
    }
    return translateFrom(top->first, "auto_top");
}

std::set<QString> TranslationRules::_words(const QString& text)
{
    QString lower = text.toLower();
    lower.replace(QChar(0x0451), QChar(0x0435));
    static const QRegularExpression kWord(QStringLiteral("[\\p{L}\\p{N}]+"));
    std::set<QString> words;
    auto it = kWord.globalMatch(lower);
    while (it.hasNext()) {
        const QString w = it.next().captured(0);
        if (std::any_of(w.begin(), w.end(), [](QChar c) { return c.isLetter(); })) {
            words.insert(w);
        }
    }
    return words;
}

bool TranslationRules::looksUnchanged(const QString& untranslated, const QString& translated)
{
    const auto a = _words(untranslated);
    const auto b = _words(translated);
    if (a.empty() || b.empty()) {
        return false;
    }
    int common = 0;
    for (const auto& w : a) {
        common += b.count(w) ? 1 : 0;
    }
    return static_cast<double>(common) / static_cast<double>(std::max(a.size(), b.size())) >= 0.8;
}

} // namespace quorvell
