#include "media/translation_service.h"

#include "core/async.h"
#include "core/diag_log.h"
#include "core/scheduler.h"

#include <QRegularExpression>

#include <array>
#include <set>

namespace quorvell {

namespace {

const QString kArea = QStringLiteral("translate");

const QRegularExpression& protectedSpans()
{
    static const QRegularExpression kSpans(QStringLiteral(
        "https?://\\S+|www\\.\\S+|\\S+@\\S+\\.\\S+|@[A-Za-z0-9_.]+|`[^`]*`"
        "|[\\x{1F000}-\\x{1FAFF}\\x{2600}-\\x{27BF}\\x{2B00}-\\x{2BFF}\\x{FE0F}\\x{200D}\\x{1F1E6}-\\x{1F1FF}]+"));
    return kSpans;
}

bool hasLetter(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLetter(); });
}

QCoro::Task<QString> translateChunk(QString stretch, TranslationText::Translate translate)
{
    if (!hasLetter(stretch)) {
        co_return stretch;
    }
    qsizetype lead = 0;
    while (lead < stretch.size() && stretch[lead].isSpace()) {
        ++lead;
    }
    qsizetype trail = stretch.size();
    while (trail > lead && stretch[trail - 1].isSpace()) {
        --trail;
    }
    const QString core = TranslationText::collapseStretched(stretch.mid(lead, trail - lead));
    const QString answer = (co_await translate(core)).trimmed();
    co_return stretch.left(lead) + (answer.isEmpty() ? core : answer) + stretch.mid(trail);
}

QCoro::Task<QString> translateLine(QString line, TranslationText::Translate translate)
{
    if (!hasLetter(line)) {
        co_return line;
    }
    QString out;
    qsizetype last = 0;
    auto it = protectedSpans().globalMatch(line);
    while (it.hasNext()) {
        const auto m = it.next();
        const QString before = co_await translateChunk(line.mid(last, m.capturedStart() - last), translate);
        if (!before.isEmpty()) {
            out += before;
        }
        out += m.captured(0);
        last = m.capturedEnd();
    }
    out += co_await translateChunk(line.mid(last), translate);
    co_return out;
}

} // namespace

QString toText(TranslationOutcome outcome)
{
    static constexpr std::array<const char*, 7> kNames{
        "ok", "sameLanguage", "undetected", "unsupported", "downloadFailed", "nothingToTranslate", "failed"};
    return QStringLiteral("TranslationOutcome.") + QLatin1String(kNames[static_cast<size_t>(outcome)]);
}

QCoro::Task<std::vector<LanguageCandidate>> UnavailableTranslationPlatform::identifyLanguages(QString, double)
{
    throw std::runtime_error("language identification is unavailable on this host");
    co_return {};
}

QCoro::Task<bool> UnavailableTranslationPlatform::isModelDownloaded(QString)
{
    co_return false;
}

QCoro::Task<bool> UnavailableTranslationPlatform::downloadModel(QString)
{
    co_return false;
}

QCoro::Task<QString> UnavailableTranslationPlatform::translate(QString, QString, QString)
{
    throw std::runtime_error("on-device translation is unavailable on this host");
    co_return {};
}

QString TranslationText::collapseStretched(const QString& text)
{
    QString out;
    out.reserve(text.size());
    int run = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        run = (i > 0 && c == text[i - 1] && c.isLetter()) ? run + 1 : 1;
        if (run <= 2) {
            out += c;
        }
    }
    return out;
}

QString TranslationText::forDetection(const QString& text)
{
    QString t = text;
    t.replace(protectedSpans(), QStringLiteral(" "));
    if (!hasLetter(t)) {
        return {};
    }
    static const QRegularExpression kSpaces(QStringLiteral("\\s+"));
    t.replace(kSpaces, QStringLiteral(" "));
    return collapseStretched(t.trimmed());
}

QCoro::Task<QString> TranslationText::translatePreserving(QString text, Translate translate)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        line = co_await translateLine(line, translate);
    }
    co_return lines.join(QLatin1Char('\n')).trimmed();
}

bool MessageTranslationService::isSupportedLanguage(const QString& code)
{
    static const std::set<QString> kCodes{"af", "sq", "ar", "be", "bn", "bg", "ca", "zh", "hr", "cs", "da", "nl", "en",
        "eo", "et", "fi", "fr", "gl", "ka", "de", "el", "gu", "ht", "he", "hi", "hu", "is", "id", "ga", "it", "ja",
        "kn", "ko", "lv", "lt", "mk", "ms", "mt", "mr", "no", "fa", "pl", "pt", "ro", "ru", "sk", "sl", "es", "sw",
        "sv", "tl", "ta", "te", "th", "tr", "uk", "ur", "vi", "cy"};
    return kCodes.count(code) > 0;
}

MessageTranslationService::MessageTranslationService(
    Scheduler& scheduler, DiagLog& log, std::unique_ptr<TranslationPlatform> platform)
    : _scheduler(scheduler)
    , _log(log)
    , _platform(std::move(platform))
{
}

QCoro::Task<std::vector<LanguageCandidate>> MessageTranslationService::_rawCandidates(QString text)
{
    std::vector<LanguageCandidate> kept;
    try {
        const std::vector<LanguageCandidate> answers
            = co_await _platform->identifyLanguages(text, kIdentifierThreshold);
        for (const auto& [tag, confidence] : answers) {
            const QString t = tag.trimmed();
            if (!t.isEmpty() && t != QStringLiteral("und")) {
                kept.emplace_back(t, confidence);
            }
        }
    } catch (...) {
        // An identifier that fails answers no candidates.
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    co_return kept;
}

QCoro::Task<bool> MessageTranslationService::_checkOrDownload(QString code)
{
    try {
        if (co_await _platform->isModelDownloaded(code)) {
            co_return true;
        }
        const auto downloaded
            = co_await awaitWithTimeout(_scheduler, _platform->downloadModel(code), kModelDownloadTimeoutMs);
        if (!downloaded || !*downloaded) {
            co_return false;
        }
        co_return co_await _platform->isModelDownloaded(code);
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> MessageTranslationService::_ensureModel(QString code)
{
    std::function<QCoro::Task<bool>()> start = [this, code] { return _checkOrDownload(code); };
    co_return co_await _modelTasks.run(code, start);
}

QCoro::Task<bool> MessageTranslationService::prefetchModel(QString code)
{
    if (!isSupportedLanguage(code)) {
        co_return false;
    }
    co_return co_await _ensureModel(code);
}

QCoro::Task<TranslationResult> MessageTranslationService::translateDetailed(std::optional<QString> messageId,
    std::optional<QString> pinnedRaw, QString target, QString rawText, bool userInitiated)
{
    using O = TranslationOutcome;
    const QString text = rawText.trimmed();
    const QString detection = TranslationText::forDetection(text);
    if (detection.isEmpty()) {
        co_return TranslationResult{O::nothingToTranslate, std::nullopt, std::nullopt};
    }
    std::optional<QString> key;
    if (messageId) {
        key = *messageId + QLatin1Char('|') + target + QLatin1Char('|') + pinnedRaw.value_or(QStringLiteral("auto"));
        if (auto hit = _results.find(*key); hit != _results.end()) {
            co_return TranslationResult{O::ok, hit->second, std::nullopt};
        }
    }
    auto alive = _lifetime.token();
    try {
        if (!isSupportedLanguage(target)) {
            co_return TranslationResult{O::unsupported, std::nullopt, std::nullopt};
        }
        std::optional<QString> pinned;
        if (pinnedRaw && !pinnedRaw->trimmed().isEmpty()) {
            pinned = pinnedRaw->trimmed();
        }
        const auto candidates = co_await _rawCandidates(detection);
        if (!alive) {
            co_return TranslationResult{};
        }
        const auto decision = TranslationRules::decideSource(
            candidates, detection, pinned, [](const QString& c) { return isSupportedLanguage(c); }, target,
            userInitiated);
        _log.event(kArea, QStringLiteral("decision"),
            {{QStringLiteral("verdict"), toText(decision.verdict)}, {QStringLiteral("rule"), decision.rule},
                {QStringLiteral("src"), decision.source.value_or(QString())}, {QStringLiteral("tgt"), target},
                {QStringLiteral("pinned"), pinned.has_value()}, {QStringLiteral("user"), userInitiated},
                {QStringLiteral("len"), static_cast<int>(detection.size())}});
        if (decision.verdict == SourceVerdict::undetected
            || (decision.verdict == SourceVerdict::translate && !decision.source)) {
            co_return TranslationResult{O::undetected, std::nullopt, std::nullopt};
        }
        if (decision.verdict == SourceVerdict::sameLanguage) {
            co_return TranslationResult{O::sameLanguage, std::nullopt, target};
        }
        const QString source = *decision.source;
        if (!isSupportedLanguage(source)) {
            co_return TranslationResult{O::unsupported, std::nullopt, source};
        }
        if (source == target) {
            co_return TranslationResult{O::sameLanguage, std::nullopt, source};
        }
        auto sourceModel = SharedTask<bool>(_ensureModel(source));
        auto targetModel = SharedTask<bool>(_ensureModel(target));
        const bool haveSource = co_await sourceModel;
        const bool haveTarget = co_await targetModel;
        if (!alive) {
            co_return TranslationResult{};
        }
        if (!haveSource || !haveTarget) {
            co_return TranslationResult{O::downloadFailed, std::nullopt, source};
        }
        TranslationPlatform* platform = _platform.get();
        TranslationText::Translate piece
            = [platform, source, target](QString chunk) { return platform->translate(source, target, chunk); };
        const QString translated = co_await TranslationText::translatePreserving(text, piece);
        if (!alive) {
            co_return TranslationResult{};
        }
        if (translated.trimmed().isEmpty()) {
            co_return TranslationResult{O::failed, std::nullopt, source};
        }
        if (TranslationRules::looksUnchanged(text, translated)) {
            _log.event(
                kArea, QStringLiteral("unchanged"), {{QStringLiteral("src"), source}, {QStringLiteral("tgt"), target}});
            co_return TranslationResult{O::sameLanguage, std::nullopt, source};
        }
        if (key) {
            _results[*key] = translated;
        }
        co_return TranslationResult{O::ok, translated, source};
    } catch (...) {
        co_return TranslationResult{O::failed, std::nullopt, std::nullopt};
    }
}

QCoro::Task<std::optional<QString>> MessageTranslationService::translate(QString target, QString text)
{
    const auto result = co_await translateDetailed(std::nullopt, std::nullopt, target, text, true);
    if (result.outcome != TranslationOutcome::ok) {
        co_return std::nullopt;
    }
    co_return result.translatedText;
}

} // namespace quorvell
