#pragma once

// Linking this computer to an existing account: the link request and its QR
// text, the readiness of this computer's own server-backed identity, and the
// phone's answers (a refusal, or the sync bundle that hands the account
// over), read from their attachments. What the flow needs of the rest of the
// account comes through DesktopLinkHost.

#include "devices/desktop_link_sync.h"
#include "models/payload_events_v1.h"
#include "session/session_service.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

class PreferencesStore;
class RuntimeContext;

// The sign-in steps this flow moves through.
enum class DesktopLinkAuthState {
    unauthenticated,
    qrSessionPending,
    qrScannedWaitConfirm,
    bundleApplying,
    authenticated,
    authError
};

class DesktopLinkHost {
public:
    virtual ~DesktopLinkHost() = default;

    // Identity, trimmed; empty while there is none.
    virtual QString linkProfileId() const = 0;
    virtual QString linkDeviceId() const = 0;
    virtual PreferencesStore& linkPreferences() = 0;

    // The stored link requests live with the account's devices.
    virtual const QList<DesktopLinkRequest>& linkRequests() const = 0;
    virtual void linkReplaceRequests(QList<DesktopLinkRequest> requests) = 0;
    virtual void linkLoadRequests() = 0;
    virtual void linkSaveRequests() = 0;

    // Sign-in state and the controller's change notification.
    virtual void linkSetDesktopAuthRequired(bool required) = 0;
    virtual void linkSetAuthState(DesktopLinkAuthState state, std::optional<DesktopLinkFailure> failure = std::nullopt,
        std::optional<QString> error = std::nullopt)
        = 0;
    virtual void linkNotifyChanged() = 0;
    // No sign-in required and a server-backed identity: a normal start.
    virtual bool linkWouldStartNormally() const = 0;

    // Readiness of this computer's identity on the key server.
    virtual bool linkTransportBlocked() const = 0;
    virtual QString linkTransportBlockedReason() const = 0;
    virtual QCoro::Task<void> linkEnsureKeysSetup(bool allowMissingCurrentDeviceRepair) = 0;
    virtual QCoro::Task<void> linkPersistServerBindingIfMissing() = 0;
    virtual QCoro::Task<bool> linkProfileExists(QString profileId) = 0;
    virtual QCoro::Task<QStringList> linkListDevices(QString profileId) = 0;
    virtual void linkMarkKeysOnline() = 0;
    virtual QCoro::Task<void> linkRebindRelayRuntime() = 0;
    // This device's identity public key, standard base64; throws when it
    // cannot be read.
    virtual QCoro::Task<QString> linkIdentityKeyPubB64() = 0;

    // Addresses for the QR text.
    virtual QString linkHostOrigin() const = 0; // https://host[:port]
    virtual QString linkKeysBaseUrl() const = 0; // the key server in use
    virtual QString linkEnvironmentServerBinding() const = 0; // built-in addresses

    // The phone's answers.
    virtual QCoro::Task<QByteArray> linkDownloadAndDecryptAttachment(AttachmentEventV1 attachment) = 0;
    virtual DesktopLinkSyncBundleApplier linkBuildSyncBundleApplier() = 0;
    // After a swap: the runtime is reset on the new identity and the root is
    // asked to restart the controller.
    virtual void linkRestartForNewIdentity(QString nextDeviceId, QStringList knownOwnDeviceIds) = 0;
    // After an apply that failed and was rolled back: the runtime was
    // stopped; the root restarts it on the previous identity.
    virtual void linkRestartAfterFailedApply() = 0;
};

class DesktopLinkService final : public SessionService {
public:
    const char* serviceName() const override { return "desktop_link"; }

    static constexpr int64_t kQrValidityMs = DesktopLinkRequest::kValidityMs;

    DesktopLinkService(RuntimeContext& ctx, DesktopLinkHost& host);

    // ---- Requests and the QR text ----

    QCoro::Task<DesktopLinkRequest> createDesktopLinkRequest();
    QString buildDesktopLinkQrPayload(const DesktopLinkRequest& request) const;
    QStringList desktopLinkQrFields(const DesktopLinkRequest& request) const;
    void cancelDesktopLinkRequest(const QString& requestId);
    QCoro::Task<void> _ensureDesktopLinkTargetReady();
    bool _setDesktopLinkRequestStatus(const QString& requestId);

    // ---- The phone's answers ----

    // True when an attachment had a control type or was handled.
    QCoro::Task<bool> handleInboundAttachmentCommands(std::vector<AttachmentEventV1> attachments);
    QCoro::Task<bool> _maybeHandleDesktopLinkDecisionAttachment(AttachmentEventV1 attachment);
    // Rethrows a failed apply, after the previous identity was put back.
    QCoro::Task<bool> _maybeHandleDesktopSyncAttachment(AttachmentEventV1 attachment);
    QCoro::Task<void> _applyDesktopSyncBundle(DesktopLinkSyncPayload payload);

    // The next device id of an apply; a fresh one when not set (tests fix it).
    void setNextDeviceIdForTesting(QString id) { _nextDeviceIdForTesting = std::move(id); }

private:
    static std::optional<Json> _decodeAttachmentJson(const QByteArray& plaintext);
    bool _setDesktopLinkStatus(const QString& requestId, const QString& status);
    QString _newLinkId() const;

    RuntimeContext& _ctx;
    DesktopLinkHost& _host;
    QString _nextDeviceIdForTesting;
};

} // namespace quorvell
