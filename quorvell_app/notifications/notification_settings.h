#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace quorvell {

class PreferencesStore;

// 0 hides sender and text, 1 shows the sender only, 2 shows both.
int normalizeNotificationPrivacyLevel(int64_t level);

struct CategoryNotificationPresentation {
    bool enabled = true;
    bool showText = true;
    bool showSender = true;

    bool operator==(const CategoryNotificationPresentation&) const = default;
};

struct ChatNotificationPolicy {
    bool enabled = true;
    bool sound = true;
    bool vibration = true;
    bool quietHours = false;
    int quietStartHour = 22;
    int quietEndHour = 8;

    bool operator==(const ChatNotificationPolicy&) const = default;
};

// Preference keys of the notification settings (current names; the legacy
// name of each is "settings_" in front, with "in_app" for "inapp").
namespace notif_keys {
inline constexpr const char* kPrivacyLevel = "notif_privacy_level_v1";
inline constexpr const char* kPrivacyLevelLegacy = "settings_notif_privacy_level_v1";
inline constexpr const char* kInappPreview = "notif_inapp_preview_v1";
inline constexpr const char* kInappPreviewLegacy = "settings_notif_in_app_preview_v1";
inline constexpr const char* kAllAccounts = "notif_all_accounts_v1";
inline constexpr const char* kAllAccountsLegacy = "settings_notif_all_accounts_v1";
inline constexpr const char* kPrivateChats = "notif_private_chats_v1";
inline constexpr const char* kPrivateChatsLegacy = "settings_notif_private_chats_v1";
inline constexpr const char* kGroups = "notif_groups_v1";
inline constexpr const char* kGroupsLegacy = "settings_notif_groups_v1";
inline constexpr const char* kPrivateMessages = "notif_private_messages_v1";
inline constexpr const char* kPrivateMessagesLegacy = "settings_notif_private_messages_v1";
inline constexpr const char* kGroupsMessages = "notif_groups_messages_v1";
inline constexpr const char* kGroupsMessagesLegacy = "settings_notif_groups_messages_v1";
inline constexpr const char* kPrivateShowText = "notif_private_show_text_v1";
inline constexpr const char* kPrivateShowTextLegacy = "settings_notif_private_show_text_v1";
inline constexpr const char* kPrivateShowSender = "notif_private_show_sender_v1";
inline constexpr const char* kPrivateShowSenderLegacy = "settings_notif_private_show_sender_v1";
inline constexpr const char* kGroupsShowText = "notif_groups_show_text_v1";
inline constexpr const char* kGroupsShowTextLegacy = "settings_notif_groups_show_text_v1";
inline constexpr const char* kGroupsShowSender = "notif_groups_show_sender_v1";
inline constexpr const char* kGroupsShowSenderLegacy = "settings_notif_groups_show_sender_v1";
inline constexpr const char* kInappSound = "notif_inapp_sound_v1";
inline constexpr const char* kInappSoundLegacy = "settings_notif_in_app_sound_v1";
inline constexpr const char* kInappChatSound = "notif_inapp_chat_sound_v1";
inline constexpr const char* kInappChatSoundLegacy = "settings_notif_in_app_chat_sound_v1";
inline constexpr const char* kInappVibrate = "notif_inapp_vibrate_v1";
inline constexpr const char* kInappVibrateLegacy = "settings_notif_in_app_vibrate_v1";
inline constexpr const char* kInappSoundAsset = "notif_inapp_sound_asset_v1";
inline constexpr const char* kInappSoundAssetLegacy = "settings_notif_in_app_sound_asset_v1";
inline constexpr const char* kInappChatSoundAsset = "notif_inapp_chat_sound_asset_v1";
inline constexpr const char* kInappChatSoundAssetLegacy = "settings_notif_in_app_chat_sound_asset_v1";
inline constexpr const char* kBackgroundCard = "notif_background_card_v1";
inline constexpr const char* kBackgroundCardLegacy = "settings_notif_background_card_v1";
inline constexpr const char* kInappPopup = "notif_inapp_popup_v1";
inline constexpr const char* kInappPopupLegacy = "settings_notif_in_app_popup_v1";
inline constexpr const char* kChatPrefix = "chat_notif_v1_";
inline constexpr const char* kContactPrivacyPrefix = "contact_notif_privacy_level_v1_";
} // namespace notif_keys

// The notification settings as the preferences store keeps them: current and
// legacy keys (a legacy value is copied forward the first time it is read),
// the global privacy level, the category presentation, the per-conversation
// and per-contact overrides and the per-conversation policy. Reads never
// fail: a missing or wrongly typed value reads as missing. Setters return
// false when the store could not be written.
class NotificationSettings {
public:
    explicit NotificationSettings(PreferencesStore& prefs)
        : _prefs(prefs)
    {
    }

    bool readNotifBoolCompat(bool defaultValue, const QString& key, const QString& legacyKey) const;
    std::optional<QString> readNotifStringCompat(const QString& key, const QString& legacyKey) const;

    int readGlobalNotificationPrivacyLevel() const;
    bool setGlobalNotificationPrivacyLevel(int64_t level);

    CategoryNotificationPresentation loadCategoryNotificationPresentation(bool isRoom) const;
    std::optional<int> readChatNotificationPrivacyOverride(const QString& convoId) const;
    std::optional<int> readContactNotificationPrivacyOverride(const QString& profileId) const;
    static CategoryNotificationPresentation presentationFromPrivacyLevel(int level, bool enabled);
    CategoryNotificationPresentation resolveEffectiveNotificationPresentation(
        const QString& convoId, const std::optional<QString>& peerId) const;

    bool setChatNotificationPrivacyOverride(const QString& convoId, std::optional<int64_t> level);
    std::optional<int> getChatNotificationPrivacyOverride(const QString& convoId) const;

    ChatNotificationPolicy loadChatNotificationPolicy(const QString& convoId) const;
    static bool isConvoQuietNow(int localHour, bool quietHours, int startHour, int endHour);

    // Whether messages are notified while the app is in the background.
    bool readBackgroundNotificationCardEnabled() const;

    // The cue's asset path for the open conversation or any other one.
    QString resolveNotificationSoundAssetPath(bool inChat) const;
    static QString sanitizeSoundAssetName(const QString& soundId, const QString& fallback);

private:
    PreferencesStore& _prefs;
};

} // namespace quorvell
