#include "app/app_runtime_lifecycle.h"
#include "app/app_util_p.h"

namespace quorvell {

bool AppRuntimeLifecycleCoordinator::isServerBackedProfileId(const QString& profileId)
{
    const QString id = profileId.trimmed();
    return !id.isEmpty() && !id.startsWith(QStringLiteral("LOCAL-"));
}

bool AppRuntimeLifecycleCoordinator::shouldBootstrapRuntimeForStartup(
    bool desktopAuthRequired, const QString& profileId)
{
    return !desktopAuthRequired && isServerBackedProfileId(profileId);
}

AuthFlowState AppRuntimeLifecycleCoordinator::initialAuthFlowState(bool desktopAuthRequired, const QString& profileId)
{
    return shouldBootstrapRuntimeForStartup(desktopAuthRequired, profileId) ? AuthFlowState::authenticated
                                                                            : AuthFlowState::unauthenticated;
}

DesktopUnauthenticatedModeResult AppRuntimeLifecycleCoordinator::desktopUnauthenticatedMode(
    const std::optional<QString>& warning, const std::optional<QString>& error)
{
    DesktopUnauthenticatedModeResult result;
    result.authFlowState = error ? AuthFlowState::authError : AuthFlowState::unauthenticated;
    result.error = error;
    if (warning && !warning->trimmed().isEmpty()) {
        result.warning = warning->trimmed();
    }
    return result;
}

MissingCurrentDeviceResolution AppRuntimeLifecycleCoordinator::resolveMissingCurrentDevice(
    const QString& deviceId, bool repairAllowed, const QStringList& listedDeviceIds)
{
    QStringList listed;
    for (const QString& id : listedDeviceIds) {
        if (!id.trimmed().isEmpty()) {
            listed << id.trimmed();
        }
    }
    const QString did = deviceId.trimmed();
    if (repairAllowed || did.isEmpty() || listed.isEmpty() || listed.contains(did)) {
        return {};
    }
    MissingCurrentDeviceResolution result;
    result.devicePresent = false;
    result.mode
        = desktopUnauthenticatedMode(QString::fromUtf8(kDeviceRevokedWarning), QString::fromUtf8(kDeviceRemovedError));
    return result;
}

ServerBindingMismatchResolution AppRuntimeLifecycleCoordinator::resolveServerBindingMismatch(
    const QString& currentBinding, const QString& savedBinding)
{
    const QString saved = savedBinding.trimmed();
    if (saved.isEmpty() || saved == currentBinding.trimmed()) {
        return {};
    }
    ServerBindingMismatchResolution result;
    result.mismatch = true;
    result.clearSavedProfileId = true;
    result.clearSavedBinding = true;
    result.mode = desktopUnauthenticatedMode(QString::fromUtf8(kServerBindingMismatchWarning));
    return result;
}

bool AppRuntimeLifecycleCoordinator::canStartAuthenticatedRuntime(
    const QString& deviceId, bool storeOpen, const QString& profileId, bool bootstrap)
{
    return bootstrap && storeOpen && isServerBackedProfileId(profileId) && !deviceId.trimmed().isEmpty();
}

AppRuntimeResetResult AppRuntimeLifecycleCoordinator::restartReset(bool cancelAwaitingLinkRequests,
    const QList<DesktopLinkRequest>& linkRequests, const QStringList& ownDeviceIds,
    const std::optional<QString>& nextDeviceId)
{
    AppRuntimeResetResult result;
    result.nextDeviceId = nextDeviceId;
    result.ownDeviceIds = app_util::trimmedNonEmpty(ownDeviceIds);
    result.linkRequests
        = cancelAwaitingLinkRequests ? DesktopLinkStateMachine::cancelAwaitingRequests(linkRequests) : linkRequests;
    return result;
}

QString AppRuntimeLifecycleCoordinator::normalizedServerUrl(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    const int port = url.port(scheme == u"https" ? 443 : 80);
    return scheme + QStringLiteral("://") + url.host().toLower() + QLatin1Char(':') + QString::number(port);
}

QString AppRuntimeLifecycleCoordinator::serverBindingString(const QUrl& keysUrl, const QUrl& relayUrl)
{
    return QStringLiteral("keys=") + normalizedServerUrl(keysUrl) + QStringLiteral(";relay=")
        + normalizedServerUrl(relayUrl);
}

std::optional<ServerBindingEndpoints> AppRuntimeLifecycleCoordinator::parseServerBinding(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty()) {
        return std::nullopt;
    }
    QString keys;
    QString relay;
    for (const QString& rawPart : t.split(QLatin1Char(';'))) {
        const QString part = rawPart.trimmed();
        if (part.startsWith(QStringLiteral("keys="))) {
            keys = part.mid(5).trimmed();
        } else if (part.startsWith(QStringLiteral("relay="))) {
            relay = part.mid(6).trimmed();
        }
    }
    if (keys.isEmpty() || relay.isEmpty()) {
        return std::nullopt;
    }
    const QUrl keysUrl(keys, QUrl::StrictMode);
    const QUrl relayUrl(relay, QUrl::StrictMode);
    if (!keysUrl.isValid() || !relayUrl.isValid() || keysUrl.host().isEmpty() || relayUrl.host().isEmpty()) {
        return std::nullopt;
    }
    return ServerBindingEndpoints{keysUrl, relayUrl};
}

QUrl BuiltInServers::keysBaseUrl()
{
    return QUrl(QStringLiteral(QUORVELL_KEYS_BASE_URL));
}

QUrl BuiltInServers::relayHttpBaseUrl()
{
    QString url = QStringLiteral(QUORVELL_RELAY_HTTP_BASE_URL).trimmed();
    if (url.isEmpty()) {
        url = QStringLiteral(QUORVELL_RELAY_HTTP_BASE_URL_FALLBACK).trimmed();
    }
    if (url.isEmpty()) {
        url = QStringLiteral("http://127.0.0.1:8082");
    }
    return QUrl(url);
}

QUrl BuiltInServers::relayWsUrl()
{
    return QUrl(QStringLiteral(QUORVELL_RELAY_WS_URL));
}

} // namespace quorvell
