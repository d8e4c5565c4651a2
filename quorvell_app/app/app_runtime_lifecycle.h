#pragma once

// The pure rules on whether the signed-in runtime may start, which sign-in
// state the desktop shows, and which servers a saved profile belongs to.

#include "app/app_controller_state.h"
#include "devices/desktop_link_flow.h"

#include <QList>

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace quorvell {

struct DesktopUnauthenticatedModeResult {
    AuthFlowState authFlowState = AuthFlowState::unauthenticated;
    std::optional<QString> error;
    std::optional<QString> warning;
};

struct MissingCurrentDeviceResolution {
    bool devicePresent = true;
    std::optional<DesktopUnauthenticatedModeResult> mode;
};

struct ServerBindingMismatchResolution {
    bool mismatch = false;
    bool clearSavedProfileId = false;
    bool clearSavedBinding = false;
    std::optional<DesktopUnauthenticatedModeResult> mode;
};

// What a restart of the runtime starts from.
struct AppRuntimeResetResult {
    std::optional<QString> nextDeviceId;
    QStringList ownDeviceIds;
    QList<DesktopLinkRequest> linkRequests;
};

struct ServerBindingEndpoints {
    QUrl keysBaseUrl;
    QUrl relayBaseUrl;
};

class AppRuntimeLifecycleCoordinator {
public:
    static constexpr const char* kServerBindingMismatchWarning
        = "Previous desktop profile belonged to another server. Select Create new account or Sign in via QR.";
    static constexpr const char* kDeviceRevokedWarning = "Desktop device access was revoked on another device. "
                                                         "Generate a new QR from your primary device to continue.";
    static constexpr const char* kDeviceRemovedError = "This desktop device was removed from your Quorvell ID. Sign in "
                                                       "again from your primary device to continue.";

    // Not empty and not starting with "LOCAL-" once trimmed.
    static bool isServerBackedProfileId(const QString& profileId);
    static bool shouldBootstrapRuntimeForStartup(bool desktopAuthRequired, const QString& profileId);
    static AuthFlowState initialAuthFlowState(bool desktopAuthRequired, const QString& profileId);
    static DesktopUnauthenticatedModeResult desktopUnauthenticatedMode(
        const std::optional<QString>& warning, const std::optional<QString>& error = std::nullopt);
    static MissingCurrentDeviceResolution resolveMissingCurrentDevice(
        const QString& deviceId, bool repairAllowed, const QStringList& listedDeviceIds);
    static ServerBindingMismatchResolution resolveServerBindingMismatch(
        const QString& currentBinding, const QString& savedBinding);
    static bool canStartAuthenticatedRuntime(
        const QString& deviceId, bool storeOpen, const QString& profileId, bool bootstrap);
    // The link requests with the awaiting ones cancelled when asked (else a
    // copy), the own device ids trimmed with blank ones dropped, and the next
    // device id as given.
    static AppRuntimeResetResult restartReset(bool cancelAwaitingLinkRequests,
        const QList<DesktopLinkRequest>& linkRequests, const QStringList& ownDeviceIds,
        const std::optional<QString>& nextDeviceId = std::nullopt);

    // "keys=<K>;relay=<R>" with both URLs normalised to scheme://host:port
    // (443 for https, 80 otherwise, when no port is given).
    static QString serverBindingString(const QUrl& keysUrl, const QUrl& relayUrl);
    static QString normalizedServerUrl(const QUrl& url);
    // Either order, blanks allowed; none when a part is missing or empty or
    // does not parse.
    static std::optional<ServerBindingEndpoints> parseServerBinding(const QString& text);
};

// The built-in server addresses (build settings).
struct BuiltInServers {
    static QUrl keysBaseUrl();
    static QUrl relayHttpBaseUrl();
    static QUrl relayWsUrl();
};

} // namespace quorvell
