#include "media/chat_translation_policy.h"

#include "core/json.h"
#include "core/preferences_store.h"

#include <QRegularExpression>

#include <array>

namespace quorvell {

namespace {

struct LanguageRow {
    const char16_t* code;
    const char16_t* name;
    const char16_t* flag;
};

// The 16 most used languages first, then the rest by code.
constexpr LanguageRow kLanguageRows[] = {
    {u"en", u"English", u"🇬🇧"},
    {u"ru", u"Русский", u"🇷🇺"},
    {u"uk", u"Українська", u"🇺🇦"},
    {u"es", u"Español", u"🇪🇸"},
    {u"pt", u"Português", u"🇵🇹"},
    {u"fr", u"Français", u"🇫🇷"},
    {u"de", u"Deutsch", u"🇩🇪"},
    {u"it", u"Italiano", u"🇮🇹"},
    {u"pl", u"Polski", u"🇵🇱"},
    {u"tr", u"Türkçe", u"🇹🇷"},
    {u"nl", u"Nederlands", u"🇳🇱"},
    {u"zh", u"中文", u"🇨🇳"},
    {u"ja", u"日本語", u"🇯🇵"},
    {u"ko", u"한국어", u"🇰🇷"},
    {u"ar", u"العربية", u"🇸🇦"},
    {u"hi", u"हिन्दी", u"🇮🇳"},
    {u"af", u"Afrikaans", u"🇿🇦"},
    {u"be", u"Беларуская", u"🇧🇾"},
    {u"bg", u"Български", u"🇧🇬"},
    {u"bn", u"বাংলা", u"🇧🇩"},
    {u"ca", u"Català", u"🇦🇩"},
    {u"cs", u"Čeština", u"🇨🇿"},
    {u"cy", u"Cymraeg", u"🏴"},
    {u"da", u"Dansk", u"🇩🇰"},
    {u"el", u"Ελληνικά", u"🇬🇷"},
    {u"eo", u"Esperanto", u"⭐"},
    {u"et", u"Eesti", u"🇪🇪"},
    {u"fa", u"فارسی", u"🇮🇷"},
    {u"fi", u"Suomi", u"🇫🇮"},
    {u"ga", u"Gaeilge", u"🇮🇪"},
    {u"gl", u"Galego", u"🇪🇸"},
    {u"gu", u"ગુજરાતી", u"🇮🇳"},
    {u"he", u"עברית", u"🇮🇱"},
    {u"hr", u"Hrvatski", u"🇭🇷"},
    {u"ht", u"Kreyòl ayisyen", u"🇭🇹"},
    {u"hu", u"Magyar", u"🇭🇺"},
    {u"id", u"Bahasa Indonesia", u"🇮🇩"},
    {u"is", u"Íslenska", u"🇮🇸"},
    {u"ka", u"ქართული", u"🇬🇪"},
    {u"kn", u"ಕನ್ನಡ", u"🇮🇳"},
    {u"lt", u"Lietuvių", u"🇱🇹"},
    {u"lv", u"Latviešu", u"🇱🇻"},
    {u"mk", u"Македонски", u"🇲🇰"},
    {u"mr", u"मराठी", u"🇮🇳"},
    {u"ms", u"Bahasa Melayu", u"🇲🇾"},
    {u"mt", u"Malti", u"🇲🇹"},
    {u"no", u"Norsk", u"🇳🇴"},
    {u"ro", u"Română", u"🇷🇴"},
    {u"sk", u"Slovenčina", u"🇸🇰"},
    {u"sl", u"Slovenščina", u"🇸🇮"},
    {u"sq", u"Shqip", u"🇦🇱"},
    {u"sv", u"Svenska", u"🇸🇪"},
    {u"sw", u"Kiswahili", u"🇰🇪"},
    {u"ta", u"தமிழ்", u"🇮🇳"},
    {u"te", u"తెలుగు", u"🇮🇳"},
    {u"th", u"ไทย", u"🇹🇭"},
    {u"tl", u"Tagalog", u"🇵🇭"},
    {u"ur", u"اردو", u"🇵🇰"},
    {u"vi", u"Tiếng Việt", u"🇻🇳"},
};

std::optional<QString> languageValue(const Json* value, bool emptyAllowed, const char* special)
{
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    const QString v = QString::fromStdString(value->get<std::string>()).trimmed().toLower();
    if (v.isEmpty()) {
        return emptyAllowed ? std::optional<QString>(QString()) : std::nullopt;
    }
    if (special && v == QLatin1String(special)) {
        return v;
    }
    if (v.size() < 2 || v.size() > 3) {
        return std::nullopt;
    }
    for (const QChar c : v) {
        if (c < QLatin1Char('a') || c > QLatin1Char('z')) {
            return std::nullopt;
        }
    }
    return v;
}

constexpr std::array<const char*, 4> kModeNames{"inherit", "off", "button", "auto"};

} // namespace

QString toText(ChatTranslationMode mode)
{
    return QLatin1String(kModeNames[static_cast<size_t>(mode)]);
}

Json ChatTranslationSettings::toJson() const
{
    Json j = Json::object();
    j["mode"] = toText(mode).toStdString();
    if (source) {
        j["source"] = source->toStdString();
    }
    if (target) {
        j["target"] = target->toStdString();
    }
    return j;
}

QString ChatTranslationSettings::toJsonString() const
{
    return QString::fromStdString(dumpJson(toJson()));
}

ChatTranslationSettings ChatTranslationSettings::fromJsonString(const std::optional<QString>& text)
{
    if (!text || text->trimmed().isEmpty()) {
        return {};
    }
    const auto root = parseJsonObject(text->toUtf8());
    if (!root) {
        return {};
    }
    ChatTranslationSettings s;
    if (const Json* mode = json::member(*root, "mode"); mode && mode->is_string()) {
        for (size_t i = 0; i < kModeNames.size(); ++i) {
            if (mode->get<std::string>() == kModeNames[i]) {
                s.mode = static_cast<ChatTranslationMode>(i);
            }
        }
    }
    s.source = languageValue(json::member(*root, "source"), false, "auto");
    s.target = languageValue(json::member(*root, "target"), true, nullptr);
    return s;
}

ChatTranslationSettings ChatTranslationSettings::copyWith(
    std::optional<ChatTranslationMode> newMode, FieldUpdate newSource, FieldUpdate newTarget) const
{
    ChatTranslationSettings copy = *this;
    if (newMode) {
        copy.mode = *newMode;
    }
    if (newSource) {
        copy.source = newSource();
    }
    if (newTarget) {
        copy.target = newTarget();
    }
    return copy;
}

GlobalTranslationSettings GlobalTranslationSettings::fromPreferences(const PreferencesStore& prefs)
{
    GlobalTranslationSettings g;
    g.showButton = prefs.getBool(QStringLiteral("settings_language_show_translate_btn_v1")).value_or(false);
    g.translateWholeChat = prefs.getBool(QStringLiteral("settings_language_translate_whole_chat_v1")).value_or(false);
    const QString source = prefs.getString(QStringLiteral("settings_language_translate_source_v1")).value_or(QString());
    g.source = source.trimmed().isEmpty() ? QStringLiteral("auto") : source;
    g.target = prefs.getString(QStringLiteral("settings_language_translate_target_v1")).value_or(QString()).trimmed();
    return g;
}

QString EffectiveTranslationPolicy::toText() const
{
    auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    return QStringLiteral("EffectiveTranslationPolicy(button: ") + flag(button) + QStringLiteral(", auto: ")
        + flag(automatic) + QStringLiteral(", source: ") + source.value_or(QStringLiteral("null"))
        + QStringLiteral(", target: ") + target + QLatin1Char(')');
}

QString chatTranslationPrefsKey(const QString& conversationId)
{
    return QStringLiteral("chat_translation_v1_") + conversationId.trimmed();
}

ChatTranslationSettings loadChatTranslationSettings(const PreferencesStore& prefs, const QString& conversationId)
{
    if (conversationId.trimmed().isEmpty()) {
        return {};
    }
    try {
        return ChatTranslationSettings::fromJsonString(prefs.getString(chatTranslationPrefsKey(conversationId)));
    } catch (...) {
        return {};
    }
}

void saveChatTranslationSettings(
    PreferencesStore& prefs, const QString& conversationId, const ChatTranslationSettings& s)
{
    if (conversationId.trimmed().isEmpty()) {
        return;
    }
    if (s.isDefault()) {
        prefs.remove(chatTranslationPrefsKey(conversationId));
    } else {
        prefs.setString(chatTranslationPrefsKey(conversationId), s.toJsonString());
    }
}

EffectiveTranslationPolicy resolveTranslationPolicy(
    const QString& appLanguage, const ChatTranslationSettings& chat, const GlobalTranslationSettings& global)
{
    EffectiveTranslationPolicy p;
    switch (chat.mode) {
    case ChatTranslationMode::inherit:
        p.button = global.showButton;
        p.automatic = global.showButton && global.translateWholeChat;
        break;
    case ChatTranslationMode::off:
        break;
    case ChatTranslationMode::button:
        p.button = true;
        break;
    case ChatTranslationMode::automatic:
        p.button = true;
        p.automatic = true;
        break;
    }
    const QString source = chat.source.value_or(global.source).trimmed().toLower();
    if (!source.isEmpty() && source != QStringLiteral("auto")) {
        p.source = source;
    }
    QString target = chat.target.value_or(global.target).trimmed().toLower();
    if (target.isEmpty()) {
        target = appLanguage.trimmed().toLower();
        const qsizetype cut = target.indexOf(QRegularExpression(QStringLiteral("[-_]")));
        if (cut >= 0) {
            target = target.left(cut);
        }
    }
    p.target = target;
    return p;
}

const std::vector<TranslationLanguage>& translationLanguages()
{
    static const std::vector<TranslationLanguage> kTable = [] {
        std::vector<TranslationLanguage> rows;
        for (const auto& r : kLanguageRows) {
            rows.push_back({QString::fromUtf16(r.code), QString::fromUtf16(r.name), QString::fromUtf16(r.flag)});
        }
        return rows;
    }();
    return kTable;
}

std::optional<TranslationLanguage> translationLanguageByCode(const QString& code)
{
    const QString c = code.trimmed().toLower();
    if (c.isEmpty()) {
        return std::nullopt;
    }
    for (const auto& row : translationLanguages()) {
        if (row.code == c) {
            return row;
        }
    }
    return std::nullopt;
}

QString translationLanguageLabel(const QString& code)
{
    const auto row = translationLanguageByCode(code);
    return row ? row->label() : code;
}

} // namespace quorvell
