#pragma once

// The interface and account settings as the preferences keep them, mirrored
// in memory: the settings service loads them at start-up and its setters
// write them through.

#include "settings/interface_presets.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <cstdint>
#include <optional>

namespace quorvell {

// Mirrors of the interface and account settings kept in the preferences.
struct SettingsState {
    bool bubbleGlassEnabled = true;
    bool frostedPanelsEnabled = true;
    bool translucentCardsEnabled = true;
    bool blockUnverified = false;
    bool screenPrivacy = false;
    bool hideAddressInCalls = false;
    bool darkMode = true;
    bool followSystemTheme = false;
    QString appLocalePreference;
    QHash<QString, QString> privacyAudience = defaultPrivacyAudience();
    bool privacyAudienceChosenHere = false;
    bool privacyArchiveUnknownChats = false;
    int64_t privacyDeleteAccountMonths = 24;
    bool shareNicknameInQr = false;
    bool discoverableByNickname = false;
    bool allowNicknameLookup = true;
    bool contactSyncEnabled = true;
    bool callsEnabled = true;
    bool incomingCallsEnabled = true;
    bool incomingScreenShareEnabled = true;
    QString defaultChatWallpaperId = themeStandardChatWallpaperId();
    ChatWallpaperAnimMode chatWallpaperAnimMode = ChatWallpaperAnimMode::onEnter;
    bool chatWallpaperConduct = false;
    bool peerCosmeticAnimEnabled = true;
    QString appThemePresetId = QStringLiteral("graphite");
    QString chatBubbleStylePresetId = QStringLiteral("nebula");
    bool bubbleColorIsManual = false;
    QString nicknameStylePresetId = QStringLiteral("accent");
    QString indicatorColorPresetId = QStringLiteral("blue");
    bool safeBackupAutoEnabled = false;
    bool safeBackupAutoServerEnabled = true;
    bool safeBackupAutoDeviceEnabled = true;
    bool safeBackupIncludeMedia = false;
    int64_t safeBackupAutoIntervalMin = 1440;
    bool appHapticsEnabled = true;
    QSet<QString> personalConvoIds;
    int64_t keepMediaDays = 0;
    // The cellular auto-download policy's stored word ("everything" until
    // the media settings parse it).
    QString cellularAutoDownload = QStringLiteral("everything");

    static QHash<QString, QString> defaultPrivacyAudience();
};

// The privacy audience of each item from the stored JSON, the default for
// each missing or invalid entry.
QHash<QString, QString> parsePrivacyAudienceMap(const std::optional<QString>& json);

} // namespace quorvell
