#include "media/chat_translation_policy.h"
#include "media/translation_rules.h"
#include "media/translation_service.h"

#include "support/test_runtime.h"

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;
using V = SourceVerdict;

namespace {

bool anySupported(const QString& code)
{
    return MessageTranslationService::isSupportedLanguage(code);
}

struct RuleCase {
    const char* name;
    std::vector<LanguageCandidate> candidates;
    QString text;
    std::optional<QString> pinned;
    const char* target;
    bool user;
    V verdict;
    std::optional<QString> source;
    const char* rule;
};

// A platform that identifies, downloads and translates by script.
class ScriptedPlatform final : public TranslationPlatform {
public:
    std::vector<LanguageCandidate> candidates;
    bool modelPresent = true;
    bool downloadHangs = false;
    int downloads = 0;
    int translations = 0;
    std::function<QString(QString)> answer = [](QString t) { return QStringLiteral("EN:") + t; };
    Scheduler* scheduler = nullptr;

    QCoro::Task<std::vector<LanguageCandidate>> identifyLanguages(QString, double) override
    {
        auto copy = candidates; // co_return of a member would move from it
        co_return copy;
    }
    QCoro::Task<bool> isModelDownloaded(QString) override { co_return modelPresent; }
    QCoro::Task<bool> downloadModel(QString) override
    {
        ++downloads;
        if (downloadHangs) {
            co_await scheduler->sleep(10'000'000);
        }
        co_return false;
    }
    QCoro::Task<QString> translate(QString, QString, QString text) override
    {
        ++translations;
        co_return answer(text);
    }
};

} // namespace

TEST(TranslationRulesTable, DecideSource)
{
    const QString ukrainian = QStringLiteral("Привіт, як справи? Їжак");
    const QString cyrillicPlain = QStringLiteral("Привет как дела");
    const std::vector<RuleCase> cases{
        {"pinned is target", {}, QStringLiteral("hola"), QStringLiteral("pt_BR"), "pt", false, V::sameLanguage, {},
            "pinned_is_target"},
        {"greek to greek", {}, QStringLiteral("Καλημέρα"), {}, "el", false, V::sameLanguage, {},
            "script_unique_target"},
        {"han to zh", {}, QStringLiteral("你好世界"), {}, "zh", true, V::sameLanguage, {}, "script_han_target"},
        {"ukrainian letters to uk", {}, ukrainian, {}, "uk", false, V::sameLanguage, {}, "letters_target"},
        {"ukrainian letters to en", {}, ukrainian, {}, "en", false, V::translate, QStringLiteral("uk"), "letters"},
        {"pinned ru, automatic", {}, ukrainian, QStringLiteral("ru"), "en", false, V::undetected, {},
            "letters_not_pinned"},
        {"pinned ru, user", {}, ukrainian, QStringLiteral("ru"), "en", true, V::translate, QStringLiteral("ru"),
            "letters"},
        {"translit target", {{"ru-Latn", 0.7}, {"en", 0.2}}, QStringLiteral("privet kak dela"), {}, "ru", false,
            V::sameLanguage, {}, "translit_target"},
        {"translit foreign", {{"hi-Latn", 0.7}, {"en", 0.2}}, QStringLiteral("namaste kaise ho"), {}, "en", false,
            V::undetected, {}, "translit_foreign"},
        {"auto unsure", {{"fr", 0.49}}, QStringLiteral("bonjour"), {}, "en", false, V::undetected, {}, "auto_unsure"},
        {"auto sure enough", {{"fr", 0.5}}, QStringLiteral("bonjour"), {}, "en", false, V::translate,
            QStringLiteral("fr"), "auto_top"},
        {"auto target present", {{"ru", 0.55}, {"uk", 0.40}}, cyrillicPlain.left(6) + QStringLiteral(" так"), {}, "uk",
            false, V::sameLanguage, {}, "auto_target_present"},
        {"auto top", {{"ru", 0.55}, {"uk", 0.20}}, QStringLiteral("Привет как так"), {}, "uk", false, V::translate,
            QStringLiteral("ru"), "auto_top"},
        {"user fallback", {{"en", 0.5}, {"fr", 0.3}}, QStringLiteral("hello bonjour"), {}, "en", true, V::translate,
            QStringLiteral("fr"), "user_fallback"},
        {"user no fallback", {{"en", 0.5}, {"fr", 0.1}}, QStringLiteral("hello bonjour"), {}, "en", true,
            V::sameLanguage, {}, "user_no_fallback"},
        {"user no candidates", {}, QStringLiteral("hello"), {}, "de", true, V::undetected, {}, "user_no_candidates"},
        {"auto no candidates", {}, QStringLiteral("hello"), {}, "de", false, V::undetected, {}, "auto_no_candidates"},
        {"auto script mismatch", {{"fr", 0.9}}, QStringLiteral("Привет как так"), {}, "en", false, V::undetected, {},
            "auto_script_mismatch"},
        {"user pinned", {{"de", 0.9}}, QStringLiteral("hallo welt"), QStringLiteral("nl"), "en", true, V::translate,
            QStringLiteral("nl"), "user_pinned"},
    };
    for (const auto& c : cases) {
        const auto d = TranslationRules::decideSource(
            c.candidates, c.text, c.pinned, anySupported, QString::fromLatin1(c.target), c.user);
        EXPECT_EQ(d, (SourceDecision{c.verdict, c.source, QString::fromLatin1(c.rule)}))
            << c.name << " got " << d.toText().toStdString();
    }
}

TEST(TranslationRulesTable, ScriptsHintsAndWords)
{
    using S = TextScript;
    const std::vector<std::pair<QString, S>> scripts{{QStringLiteral("日本語のテキストです"), S::kana},
        {QString(50, QLatin1Char('a')) + QString(50, QChar(0x0431)), S::other}, {QStringLiteral("123 !!"), S::none},
        {QStringLiteral("שלום"), S::hebrew}, {QStringLiteral("안녕하세요"), S::hangul}};
    for (const auto& [text, script] : scripts) {
        EXPECT_EQ(TranslationRules::dominantScript(text), script) << text.toStdString();
    }
    EXPECT_EQ(TranslationRules::eastSlavicHint(QStringLiteral("і ы")), QStringLiteral("be"));
    EXPECT_EQ(TranslationRules::eastSlavicHint(QStringLiteral("ў ї")), std::nullopt);
    EXPECT_EQ(TranslationRules::eastSlavicHint(QStringLiteral("это")), QStringLiteral("ru"));
    EXPECT_TRUE(TranslationRules::areNeighbours(QStringLiteral("pt_BR"), QStringLiteral("es")));
    EXPECT_FALSE(TranslationRules::areNeighbours(QStringLiteral("ru"), QStringLiteral("RU")));
    EXPECT_TRUE(TranslationRules::looksUnchanged(QStringLiteral("Ёлка Big tree"), QStringLiteral("елка big TREE")));
    EXPECT_FALSE(TranslationRules::looksUnchanged(QStringLiteral("123"), QStringLiteral("123")));
}

TEST(TranslationTextPieces, ProtectedSpansSurvive)
{
    EXPECT_EQ(TranslationText::forDetection(QStringLiteral("https://x.example @bob `code` 😀")), QString());
    EXPECT_EQ(TranslationText::forDetection(QStringLiteral("cooooool   day")), QStringLiteral("cool day"));
    QStringList sent;
    TranslationText::Translate upper = [&sent](QString t) -> QCoro::Task<QString> {
        return [](QStringList* s, QString x) -> QCoro::Task<QString> {
            s->append(x);
            co_return x.toUpper();
        }(&sent, t);
    };
    const QString out = runTask(TranslationText::translatePreserving(
        QStringLiteral("see  https://a.example/Path?q=1  now\n\n1234\nmail me@x.example ok"), upper));
    EXPECT_EQ(out, QStringLiteral("SEE  https://a.example/Path?q=1  NOW\n\n1234\nMAIL me@x.example OK"));
    EXPECT_EQ(sent,
        (QStringList{QStringLiteral("see"), QStringLiteral("now"), QStringLiteral("mail"), QStringLiteral("ok")}));
}

TEST_F(RuntimeTest, ThisHostReportsTranslationUnavailable)
{
    MessageTranslationService service(*scheduler, ctx.diag(), std::make_unique<UnavailableTranslationPlatform>());
    using O = TranslationOutcome;
    const std::vector<std::tuple<QString, const char*, bool, O>> cases{
        {QStringLiteral("https://only.example"), "en", true, O::nothingToTranslate},
        {QStringLiteral("Bonjour"), "xx", true, O::unsupported},
        {QStringLiteral("Bonjour tout le monde"), "en", false, O::undetected},
        {QStringLiteral("Bonjour tout le monde"), "en", true, O::undetected},
        // A script that names its language still needs models this host lacks.
        {QStringLiteral("Καλημέρα κόσμε"), "en", true, O::downloadFailed},
    };
    for (const auto& [text, target, user, outcome] : cases) {
        const auto r = runTask(
            service.translateDetailed(QStringLiteral("m1"), std::nullopt, QString::fromLatin1(target), text, user));
        EXPECT_EQ(r.outcome, outcome) << text.toStdString();
        EXPECT_FALSE(r.translatedText);
    }
    EXPECT_FALSE(runTask(service.translate(QStringLiteral("en"), QStringLiteral("Καλημέρα"))));
    EXPECT_FALSE(runTask(service.prefetchModel(QStringLiteral("de"))));
    EXPECT_FALSE(runTask(service.prefetchModel(QStringLiteral("DE"))));
}

TEST_F(RuntimeTest, TranslationCachesAndDetectsUnchangedText)
{
    auto platform = std::make_unique<ScriptedPlatform>();
    ScriptedPlatform* p = platform.get();
    p->scheduler = scheduler.get();
    p->candidates = {{"fr", 0.9}};
    MessageTranslationService service(*scheduler, ctx.diag(), std::move(platform));
    const auto first = runTask(service.translateDetailed(
        QStringLiteral("m1"), std::nullopt, QStringLiteral("en"), QStringLiteral("Bonjour le monde"), false));
    EXPECT_EQ(first,
        (TranslationResult{TranslationOutcome::ok, QStringLiteral("EN:Bonjour le monde"), QStringLiteral("fr")}));
    const int calls = p->translations;
    const auto cached = runTask(service.translateDetailed(
        QStringLiteral("m1"), std::nullopt, QStringLiteral("en"), QStringLiteral("Bonjour le monde"), false));
    EXPECT_EQ(cached.translatedText, first.translatedText);
    EXPECT_EQ(cached.sourceLanguage, std::nullopt);
    EXPECT_EQ(p->translations, calls);
    EXPECT_EQ(countLog(QStringLiteral("translate.decision verdict=SourceVerdict.translate rule=auto_top src=fr")), 1);

    p->answer = [](QString t) { return t; };
    EXPECT_EQ(runTask(service.translateDetailed(QStringLiteral("m2"), std::nullopt, QStringLiteral("en"),
                          QStringLiteral("Bonjour le monde"), false))
                  .outcome,
        TranslationOutcome::sameLanguage);

    // A download that never ends gives up after 120 s; two requests share it.
    p->modelPresent = false;
    p->downloadHangs = true;
    auto both = [](MessageTranslationService* s) -> QCoro::Task<std::pair<bool, bool>> {
        auto a = SharedTask<bool>(s->prefetchModel(QStringLiteral("fr")));
        auto b = SharedTask<bool>(s->prefetchModel(QStringLiteral("fr")));
        co_return std::make_pair(co_await a, co_await b);
    };
    EXPECT_EQ(drive(both(&service)), std::make_pair(false, false));
    EXPECT_EQ(p->downloads, 1);
    EXPECT_EQ(lastWaitMs, MessageTranslationService::kModelDownloadTimeoutMs);
    advanceMs(10'000'000); // lets the abandoned download end
    drainEvents();
}

TEST(ChatTranslationSettingsTable, ReadingStoredOverrides)
{
    using M = ChatTranslationMode;
    using S = ChatTranslationSettings;
    const std::vector<std::pair<std::optional<QString>, S>> table{
        {std::nullopt, S{}},
        {QStringLiteral("{}"), S{}},
        {QStringLiteral("[1]"), S{}},
        {QStringLiteral("{\"mode\":\"AUTO\"}"), S{}},
        {QStringLiteral("{\"mode\":\"auto\",\"source\":\"  EN \",\"target\":\"\"}"),
            S{M::automatic, QStringLiteral("en"), QString()}},
        {QStringLiteral("{\"mode\":\"off\",\"source\":\"English\",\"target\":\"x\"}"), S{M::off, {}, {}}},
        {QStringLiteral("{\"mode\":\"button\",\"source\":\"\",\"target\":\"AUTO\"}"), S{M::button, {}, {}}},
        {QStringLiteral("{\"mode\":\"button\",\"source\":\"Auto\",\"target\":\"deu\"}"),
            S{M::button, QStringLiteral("auto"), QStringLiteral("deu")}},
    };
    for (const auto& [text, expected] : table) {
        EXPECT_EQ(S::fromJsonString(text), expected) << text.value_or(QStringLiteral("<none>")).toStdString();
    }
    EXPECT_EQ(S{}.copyWith(M::button, [] { return std::optional<QString>(QStringLiteral("fr")); }).source,
        QStringLiteral("fr"));
}

TEST(ChatTranslationSettingsTable, ResolvingThePolicy)
{
    using M = ChatTranslationMode;
    GlobalTranslationSettings global{false, true, QStringLiteral("auto"), QString()};
    EXPECT_EQ(resolveTranslationPolicy(QStringLiteral("pt_BR"), {}, global),
        (EffectiveTranslationPolicy{false, false, std::nullopt, QStringLiteral("pt")}));
    global.showButton = true;
    EXPECT_EQ(resolveTranslationPolicy(QStringLiteral("de"), {}, global),
        (EffectiveTranslationPolicy{true, true, std::nullopt, QStringLiteral("de")}));
    EXPECT_EQ(
        resolveTranslationPolicy(QStringLiteral("de"), {M::off, QStringLiteral("RU"), QStringLiteral("uk")}, global),
        (EffectiveTranslationPolicy{false, false, QStringLiteral("ru"), QStringLiteral("uk")}));
    EXPECT_EQ(translationLanguages().size(), 59u);
    for (const auto& row : translationLanguages()) {
        EXPECT_TRUE(MessageTranslationService::isSupportedLanguage(row.code)) << row.code.toStdString();
    }
    EXPECT_EQ(translationLanguageLabel(QStringLiteral(" RU ")), QStringLiteral("🇷🇺  Русский"));
    EXPECT_EQ(translationLanguageLabel(QStringLiteral("pt_BR")), QStringLiteral("pt_BR"));
}

TEST_F(RuntimeTest, ChatTranslationOverridesAreStoredOnlyWhenTheyOverride)
{
    auto& prefs = installPrefs();
    const ChatTranslationSettings custom{ChatTranslationMode::button, std::nullopt, QStringLiteral("fr")};
    saveChatTranslationSettings(prefs, QStringLiteral(" conv-1 "), custom);
    EXPECT_EQ(prefs.getString(QStringLiteral("chat_translation_v1_conv-1")),
        QStringLiteral("{\"mode\":\"button\",\"target\":\"fr\"}"));
    EXPECT_EQ(loadChatTranslationSettings(prefs, QStringLiteral("conv-1")), custom);
    saveChatTranslationSettings(prefs, QStringLiteral("conv-1"), {});
    EXPECT_FALSE(prefs.containsKey(QStringLiteral("chat_translation_v1_conv-1")));
    EXPECT_EQ(loadChatTranslationSettings(prefs, QStringLiteral("  ")), ChatTranslationSettings{});
}
