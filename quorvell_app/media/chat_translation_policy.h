#pragma once

// Translation settings for all chats and their per-chat overrides, folded
// into the one policy a conversation uses, and the table of languages the
// user can pick. Pure rules apart from the load and save of an override.

#include "core/json_fwd.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace quorvell {

class PreferencesStore;

enum class ChatTranslationMode { inherit, off, button, automatic };
QString toText(ChatTranslationMode mode); // "inherit", "off", "button", "auto"

struct ChatTranslationSettings {
    ChatTranslationMode mode = ChatTranslationMode::inherit;
    std::optional<QString> source; // "auto": detect
    std::optional<QString> target; // empty: the application's language

    bool isDefault() const { return mode == ChatTranslationMode::inherit && !source && !target; }
    Json toJson() const;
    QString toJsonString() const;
    static ChatTranslationSettings fromJsonString(const std::optional<QString>& text);
    using FieldUpdate = std::function<std::optional<QString>()>;
    ChatTranslationSettings copyWith(std::optional<ChatTranslationMode> newMode, FieldUpdate newSource = nullptr,
        FieldUpdate newTarget = nullptr) const;
    bool operator==(const ChatTranslationSettings&) const = default;
};

struct GlobalTranslationSettings {
    bool showButton = false;
    bool translateWholeChat = false;
    QString source = QStringLiteral("auto");
    QString target;
    static GlobalTranslationSettings fromPreferences(const PreferencesStore& prefs);
};

struct EffectiveTranslationPolicy {
    bool button = false;
    bool automatic = false;
    std::optional<QString> source;
    QString target;
    QString toText() const;
    bool operator==(const EffectiveTranslationPolicy&) const = default;
};

struct TranslationLanguage {
    QString code;
    QString nativeName;
    QString flag;
    QString label() const { return flag + QStringLiteral("  ") + nativeName; }
};

QString chatTranslationPrefsKey(const QString& conversationId);
ChatTranslationSettings loadChatTranslationSettings(const PreferencesStore& prefs, const QString& conversationId);
void saveChatTranslationSettings(
    PreferencesStore& prefs, const QString& conversationId, const ChatTranslationSettings& s);
EffectiveTranslationPolicy resolveTranslationPolicy(
    const QString& appLanguage, const ChatTranslationSettings& chat, const GlobalTranslationSettings& global);
const std::vector<TranslationLanguage>& translationLanguages();
std::optional<TranslationLanguage> translationLanguageByCode(const QString& code);
QString translationLanguageLabel(const QString& code);

} // namespace quorvell
