#pragma once

// Translates a message on the device: finds the source language (with
// TranslationRules), makes sure both language models are present, and
// translates the text piece by piece while links, addresses, mentions,
// inline code and emoji stay as they are. Language identification, models
// and translation are services of the platform; this host offers none
// (Debian has no offline translator), so every call takes the failure path
// and reports the outcome that says why.

#include "media/cache_manager.h"
#include "media/translation_rules.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quorvell {

class DiagLog;
class Scheduler;

enum class TranslationOutcome { ok, sameLanguage, undetected, unsupported, downloadFailed, nothingToTranslate, failed };
QString toText(TranslationOutcome outcome);

struct TranslationResult {
    TranslationOutcome outcome = TranslationOutcome::failed;
    std::optional<QString> translatedText;
    std::optional<QString> sourceLanguage;
    bool operator==(const TranslationResult&) const = default;
};

// The platform's on-device identifier, model manager and translator.
class TranslationPlatform {
public:
    virtual ~TranslationPlatform() = default;
    virtual QCoro::Task<std::vector<LanguageCandidate>> identifyLanguages(QString text, double threshold) = 0;
    virtual QCoro::Task<bool> isModelDownloaded(QString code) = 0;
    virtual QCoro::Task<bool> downloadModel(QString code) = 0;
    virtual QCoro::Task<QString> translate(QString source, QString target, QString text) = 0;
};

// This host: no identifier, no models, no translator.
class UnavailableTranslationPlatform final : public TranslationPlatform {
public:
    QCoro::Task<std::vector<LanguageCandidate>> identifyLanguages(QString text, double threshold) override;
    QCoro::Task<bool> isModelDownloaded(QString code) override;
    QCoro::Task<bool> downloadModel(QString code) override;
    QCoro::Task<QString> translate(QString source, QString target, QString text) override;
};

struct TranslationText {
    using Translate = std::function<QCoro::Task<QString>(QString)>;
    static QCoro::Task<QString> translatePreserving(QString text, Translate translate);
    static QString forDetection(const QString& text);
    static QString collapseStretched(const QString& text);
};

class MessageTranslationService {
public:
    static constexpr double kIdentifierThreshold = 0.05;
    static constexpr int64_t kModelDownloadTimeoutMs = 120'000;
    static bool isSupportedLanguage(const QString& code);

    MessageTranslationService(Scheduler& scheduler, DiagLog& log, std::unique_ptr<TranslationPlatform> platform);

    QCoro::Task<TranslationResult> translateDetailed(std::optional<QString> messageId, std::optional<QString> pinned,
        QString target, QString text, bool userInitiated);
    QCoro::Task<std::optional<QString>> translate(QString target, QString text);
    QCoro::Task<bool> prefetchModel(QString code);

private:
    QCoro::Task<bool> _ensureModel(QString code);
    QCoro::Task<bool> _checkOrDownload(QString code);
    QCoro::Task<std::vector<LanguageCandidate>> _rawCandidates(QString text);

    Scheduler& _scheduler;
    DiagLog& _log;
    std::unique_ptr<TranslationPlatform> _platform;
    InflightRequests<bool> _modelTasks;
    std::map<QString, QString> _results;
    LifetimeGuard _lifetime;
};

} // namespace quorvell
