#pragma once

// The controller's own runtime state, one struct per concern. Every field
// lives on the interface thread only; times are milliseconds since the epoch
// (0 = never).

#include "app/interface_presets.h"
#include "connectivity/service_state.h"
#include "server_config/flag_families.h"
#include "transport/service_health_status.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace quorvell {

enum class AuthFlowState { unauthenticated, authenticated, authError };
QString toText(AuthFlowState state);

// Identity and authentication.
struct IdentityState {
    bool deviceIdMintedThisLaunch = false;
    bool backgroundInboundRuntime = false;
    std::optional<QString> stateLossReasonThisLaunch;
    std::optional<QString> deviceId;
    std::optional<QString> profileId;
    bool desktopAuthRequired = false;
    AuthFlowState authFlowState = AuthFlowState::unauthenticated;
    std::optional<QString> authFlowFailure;
    std::optional<QString> authFlowError;
};

// Start-up bookkeeping: the stopwatch runs on the runtime's clock, so a test
// in virtual time sees the phases its timers took.
struct StartupState {
    bool stopwatchRunning = false;
    int64_t stopwatchStartUs = 0;
    int64_t lastMarkUs = 0;
    QStringList traceParts;
    // Every phase marked during the last init, in order (slow or not).
    QStringList phases;
    int64_t readyAtMs = 0;
};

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

} // namespace quorvell
