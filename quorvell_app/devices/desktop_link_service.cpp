#include "devices/desktop_link_service.h"

#include "core/clock.h"
#include "core/diag_log.h"
#include "core/json.h"
#include "core/runtime_context.h"
#include "core/text.h"
#include "diagnostics/short_reason.h"

#include <QStringDecoder>
#include <QUrl>
#include <QUuid>

namespace quorvell {

namespace {

QString linkErrorTag(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return shortErrorTag(e);
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

// Kept out of the coroutines: GCC 12 mishandles conditional temporaries
// there.
void logSyncParsed(DiagLog& diag, const std::optional<DesktopLinkSyncPayload>& payload, qsizetype rawBytes)
{
    diag.event(QStringLiteral("qr_pair"), QStringLiteral("desktop_sync_parsed"),
        {{QStringLiteral("null"), !payload},
            {QStringLiteral("request_id_pfx"), DiagLog::pfx(payload ? payload->requestId : QString())},
            {QStringLiteral("parse_error"), payload ? QStringLiteral("-") : DesktopLinkSyncPayload::lastParseError()},
            {QStringLiteral("raw_bytes"), rawBytes}});
}

QString transportBlockedMessage(const QString& reason)
{
    return reason.isEmpty() ? QStringLiteral("Transport is blocked for current server binding.") : reason;
}

bool isServerBacked(const QString& profileId, const QString& deviceId)
{
    return !profileId.isEmpty() && !deviceId.isEmpty() && !profileId.startsWith(QLatin1String("LOCAL-"));
}

} // namespace

DesktopLinkService::DesktopLinkService(RuntimeContext& ctx, DesktopLinkHost& host)
    : _ctx(ctx)
    , _host(host)
{
}

QString DesktopLinkService::_newLinkId() const
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

// ---- Requests and the QR text ----

QCoro::Task<DesktopLinkRequest> DesktopLinkService::createDesktopLinkRequest()
{
    _host.linkSetDesktopAuthRequired(true);
    _host.linkSetAuthState(DesktopLinkAuthState::qrSessionPending);
    try {
        co_await _ensureDesktopLinkTargetReady();
    } catch (const DesktopLinkFailure& failure) {
        _host.linkSetAuthState(DesktopLinkAuthState::authError, failure);
        _host.linkNotifyChanged();
        throw;
    } catch (const std::exception& e) {
        _host.linkSetAuthState(DesktopLinkAuthState::authError, std::nullopt, QString::fromUtf8(e.what()));
        _host.linkNotifyChanged();
        throw;
    }
    _host.linkLoadRequests();
    const QString profileId = _host.linkProfileId().trimmed();
    const QString deviceId = _host.linkDeviceId().trimmed();
    if (!isServerBacked(profileId, deviceId)) {
        throw DesktopLinkStateError(QStringLiteral("state not ready"));
    }
    QString identityKey;
    try {
        identityKey = co_await _host.linkIdentityKeyPubB64();
    } catch (...) {
        _ctx.diag().event(QStringLiteral("qr_pair"), QStringLiteral("identity_key_unavailable"),
            {{QStringLiteral("err"), linkErrorTag(std::current_exception())}});
        identityKey.clear();
    }
    const int64_t now = _ctx.clock().nowMs();
    DesktopLinkRequest request;
    request.requestId = _newLinkId();
    request.targetProfileId = profileId;
    request.targetDeviceId = deviceId;
    request.requestNonce = _newLinkId();
    request.deviceLabel = QStringLiteral("Quorvell Desktop");
    request.createdAtMs = now;
    request.expiresAtMs = now + kQrValidityMs;
    request.status = desktop_link_status::kPending;
    request.identityKeyB64 = identityKey;
    _host.linkReplaceRequests(DesktopLinkStateMachine::prepareForNewRequest(_host.linkRequests(), request));
    _host.linkSaveRequests();
    _host.linkNotifyChanged();
    co_return request;
}

QCoro::Task<void> DesktopLinkService::_ensureDesktopLinkTargetReady()
{
    auto& diag = _ctx.diag();
    const QString area = QStringLiteral("desktop_link");
    const QString initialPid = _host.linkProfileId().trimmed();
    diag.event(area, QStringLiteral("target_ready_begin"),
        {{QStringLiteral("transport_blocked"), _host.linkTransportBlocked()},
            {QStringLiteral("has_profile"), !initialPid.isEmpty()},
            {QStringLiteral("has_device"), !_host.linkDeviceId().trimmed().isEmpty()}});
    if (_host.linkTransportBlocked()) {
        const QString reason = _host.linkTransportBlockedReason().trimmed();
        diag.event(area, QStringLiteral("target_ready_fail"),
            {{QStringLiteral("code"), QStringLiteral("transport_blocked")}, {QStringLiteral("reason"), reason}});
        throw DesktopLinkFailure(transportBlockedMessage(reason));
    }
    try {
        co_await _host.linkEnsureKeysSetup(false);
    } catch (const DesktopLinkFailure&) {
        throw;
    } catch (...) {
        const auto error = std::current_exception();
        diag.event(area, QStringLiteral("keys_setup_failed"), {{QStringLiteral("err"), linkErrorTag(error)}});
        throw DesktopLinkFailure(QStringLiteral("The server refused this desktop key bundle, so pairing cannot start. "
                                                "Check that the computer clock is set automatically, then "
                                                "regenerate the QR."),
            error);
    }
    diag.event(area, QStringLiteral("step"), {{QStringLiteral("after"), QStringLiteral("keys_setup")}});
    co_await _host.linkPersistServerBindingIfMissing();
    diag.event(area, QStringLiteral("step"), {{QStringLiteral("after"), QStringLiteral("server_binding")}});

    const QString pid = _host.linkProfileId().trimmed();
    const QString did = _host.linkDeviceId().trimmed();
    if (!isServerBacked(pid, did)) {
        diag.event(area, QStringLiteral("target_ready_fail"),
            {{QStringLiteral("code"), QStringLiteral("identity_not_server_backed")},
                {QStringLiteral("pid_empty"), pid.isEmpty()}, {QStringLiteral("did_empty"), did.isEmpty()},
                {QStringLiteral("pid_local"), pid.startsWith(QLatin1String("LOCAL-"))}});
        throw DesktopLinkFailure(QStringLiteral("Desktop identity is not server-backed yet."));
    }

    bool exists = false;
    try {
        exists = co_await _host.linkProfileExists(pid);
    } catch (...) {
        exists = false;
    }
    diag.event(area, QStringLiteral("step"),
        {{QStringLiteral("after"), QStringLiteral("profile_exists")}, {QStringLiteral("exists"), exists}});
    if (!exists) {
        co_await _host.linkEnsureKeysSetup(true);
        const QString current = _host.linkProfileId().trimmed();
        if (!co_await _host.linkProfileExists(current)) {
            diag.event(area, QStringLiteral("target_ready_fail"),
                {{QStringLiteral("code"), QStringLiteral("profile_unavailable")},
                    {QStringLiteral("pid"), DiagLog::pfx(current)}});
            throw DesktopLinkFailure(
                QStringLiteral("Desktop profile is not registered on server yet. Please retry in a moment."));
        }
    }

    QStringList devices;
    try {
        devices = co_await _host.linkListDevices(pid);
    } catch (...) {
        devices.clear();
    }
    diag.event(area, QStringLiteral("step"),
        {{QStringLiteral("after"), QStringLiteral("list_devices")}, {QStringLiteral("count"), devices.size()},
            {QStringLiteral("has_self"), devices.contains(did)}});
    if (!devices.contains(did)) {
        co_await _host.linkEnsureKeysSetup(true);
        devices = co_await _host.linkListDevices(_host.linkProfileId().trimmed());
        if (!devices.contains(did)) {
            diag.event(area, QStringLiteral("target_ready_fail"),
                {{QStringLiteral("code"), QStringLiteral("device_unavailable")},
                    {QStringLiteral("self_dev"), DiagLog::pfx(did)},
                    {QStringLiteral("server_devices"), devices.size()}});
            throw DesktopLinkFailure(
                QStringLiteral("Desktop device is not visible on server yet. Keep desktop online and retry."));
        }
    }
    diag.event(area, QStringLiteral("target_ready_ok"), {{QStringLiteral("self_dev"), DiagLog::pfx(did)}});
    _host.linkMarkKeysOnline();
    co_await _host.linkRebindRelayRuntime();
}

QStringList DesktopLinkService::desktopLinkQrFields(const DesktopLinkRequest& request) const
{
    QStringList fields{
        QStringLiteral("v=1"),
        QStringLiteral("type=quorvell_desktop_link_v1"),
        QStringLiteral("request_id=") + request.requestId,
        QStringLiteral("target_profile_id=") + request.targetProfileId,
        QStringLiteral("target_device_id=") + request.targetDeviceId,
        QStringLiteral("request_nonce=") + request.requestNonce,
        QStringLiteral("device_label=") + QString::fromLatin1(QUrl::toPercentEncoding(request.deviceLabel)),
        QStringLiteral("issued_at_ms=") + QString::number(request.createdAtMs),
        QStringLiteral("expires_at_ms=") + QString::number(request.expiresAtMs),
        QStringLiteral("keys_base_url=") + _host.linkKeysBaseUrl(),
        QStringLiteral("server_binding=") + _host.linkEnvironmentServerBinding(),
    };
    if (!request.identityKeyB64.isEmpty()) {
        fields.append(QStringLiteral("identity_key=") + request.identityKeyB64);
    }
    return fields;
}

QString DesktopLinkService::buildDesktopLinkQrPayload(const DesktopLinkRequest& request) const
{
    return _host.linkHostOrigin() + QStringLiteral("/link-device#")
        + desktopLinkQrFields(request).join(QLatin1Char('&'));
}

bool DesktopLinkService::_setDesktopLinkRequestStatus(const QString& requestId)
{
    auto result = DesktopLinkStateMachine::updateRequestStatus(
        requestId, _host.linkRequests(), desktop_link_status::kCancelled);
    if (!result.index) {
        return false;
    }
    _host.linkReplaceRequests(std::move(result.requests));
    return true;
}

void DesktopLinkService::cancelDesktopLinkRequest(const QString& requestId)
{
    if (!_setDesktopLinkRequestStatus(requestId)) {
        return;
    }
    _host.linkSaveRequests();
    if (!_host.linkWouldStartNormally()) {
        _host.linkSetAuthState(DesktopLinkAuthState::unauthenticated);
    }
    _host.linkNotifyChanged();
}

// ---- The phone's answers ----

std::optional<Json> DesktopLinkService::_decodeAttachmentJson(const QByteArray& plaintext)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(plaintext);
    if (decoder.hasError()) {
        throw DesktopLinkStateError(QStringLiteral("link attachment is not UTF-8"));
    }
    (void)text;
    return parseJsonOrThrow(plaintext);
}

QCoro::Task<bool> DesktopLinkService::handleInboundAttachmentCommands(std::vector<AttachmentEventV1> attachments)
{
    bool result = false;
    for (auto& attachment : attachments) {
        const QString mime = attachment.mime.value_or(QString()).trimmed().toLower();
        if (mime == QLatin1String(desktop_link_mime::kDecision) || mime == QLatin1String(desktop_link_mime::kSync)) {
            result = true;
        }
        try {
            bool handled = co_await _maybeHandleDesktopLinkDecisionAttachment(attachment);
            if (!handled) {
                handled = co_await _maybeHandleDesktopSyncAttachment(attachment);
            }
            result = result || handled;
        } catch (...) {
            _ctx.diag().event(QStringLiteral("desktop_link"), QStringLiteral("attachment_failed"),
                {{QStringLiteral("err"), linkErrorTag(std::current_exception())}});
        }
    }
    co_return result;
}

QCoro::Task<bool> DesktopLinkService::_maybeHandleDesktopLinkDecisionAttachment(AttachmentEventV1 attachment)
{
    if (attachment.mime.value_or(QString()).toLower() != QLatin1String(desktop_link_mime::kDecision)) {
        co_return false;
    }
    const QString profileId = _host.linkProfileId().trimmed();
    const QString deviceId = _host.linkDeviceId().trimmed();
    if (profileId.isEmpty() || deviceId.isEmpty()) {
        co_return false;
    }
    const QByteArray plaintext = co_await _host.linkDownloadAndDecryptAttachment(attachment);
    const auto decoded = _decodeAttachmentJson(plaintext);
    const auto decision = DesktopLinkDecision::fromJson(*decoded);
    if (!decision) {
        co_return false;
    }
    const auto result = desktop_link_sync::resolveDecision(deviceId, profileId, decision->decision, decision->requestId,
        decision->requestNonce, _host.linkRequests(), decision->targetDeviceId, decision->targetProfileId);
    if (!result.handled) {
        co_return false;
    }
    auto requests = _host.linkRequests();
    requests[*result.index] = *result.updatedRequest;
    _host.linkReplaceRequests(std::move(requests));
    _host.linkSaveRequests();
    _host.linkSetAuthState(DesktopLinkAuthState::authError, result.failure);
    _host.linkNotifyChanged();
    co_return true;
}

QCoro::Task<bool> DesktopLinkService::_maybeHandleDesktopSyncAttachment(AttachmentEventV1 attachment)
{
    if (attachment.mime.value_or(QString()).toLower() != QLatin1String(desktop_link_mime::kSync)) {
        co_return false;
    }
    const QString profileId = _host.linkProfileId().trimmed();
    const QString deviceId = _host.linkDeviceId().trimmed();
    if (profileId.isEmpty() || deviceId.isEmpty()) {
        co_return false;
    }
    const QByteArray plaintext = co_await _host.linkDownloadAndDecryptAttachment(attachment);
    const auto decoded = _decodeAttachmentJson(plaintext);
    const auto payload = DesktopLinkSyncPayload::tryParseDecoded(*decoded);
    logSyncParsed(_ctx.diag(), payload, plaintext.size());

    auto prepared
        = desktop_link_sync::prepareSyncApply(deviceId, profileId, _ctx.clock().nowMs(), payload, _host.linkRequests());
    if (prepared.didMutate) {
        _host.linkReplaceRequests(prepared.requests);
        _host.linkSaveRequests();
    }
    if (!prepared.canApply()) {
        _host.linkSetAuthState(DesktopLinkAuthState::authError, prepared.failure);
        _host.linkNotifyChanged();
        co_return false;
    }
    _host.linkSetAuthState(DesktopLinkAuthState::qrScannedWaitConfirm);
    _host.linkNotifyChanged();
    _host.linkSetAuthState(DesktopLinkAuthState::bundleApplying);
    _host.linkNotifyChanged();
    std::exception_ptr failure;
    try {
        co_await _applyDesktopSyncBundle(*prepared.payload);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return true;
    }
    if (_setDesktopLinkStatus(prepared.payload->requestId, desktop_link_status::kInterrupted)) {
        _host.linkSaveRequests();
    }
    _host.linkSetAuthState(DesktopLinkAuthState::authError,
        DesktopLinkFailure(
            QStringLiteral("Secure sync was interrupted before completion. Generate a new QR and retry."), failure));
    _host.linkNotifyChanged();
    _host.linkRestartAfterFailedApply();
    std::rethrow_exception(failure);
}

bool DesktopLinkService::_setDesktopLinkStatus(const QString& requestId, const QString& status)
{
    auto result = DesktopLinkStateMachine::updateRequestStatus(requestId, _host.linkRequests(), status);
    if (!result.index) {
        return false;
    }
    _host.linkReplaceRequests(std::move(result.requests));
    return true;
}

QCoro::Task<void> DesktopLinkService::_applyDesktopSyncBundle(DesktopLinkSyncPayload payload)
{
    const auto applier = _host.linkBuildSyncBundleApplier();
    QString nextDeviceId = _nextDeviceIdForTesting;
    if (nextDeviceId.isEmpty()) {
        nextDeviceId = _newLinkId();
    }
    const QString previousDeviceId = _host.linkDeviceId().trimmed();
    const QString previousProfileId = _host.linkProfileId().trimmed();
    const QString senderDeviceId = payload.senderDeviceId;
    auto result = co_await applier.apply(
        _host.linkRequests(), nextDeviceId, previousDeviceId, previousProfileId, payload, _host.linkPreferences());
    _host.linkReplaceRequests(std::move(result.requests));
    _host.linkSaveRequests();
    _host.linkSetDesktopAuthRequired(false);
    _host.linkSetAuthState(DesktopLinkAuthState::authenticated);
    QStringList own{result.nextDeviceId};
    if (!senderDeviceId.isEmpty()) {
        own.append(senderDeviceId);
    }
    _host.linkNotifyChanged();
    _host.linkRestartForNewIdentity(result.nextDeviceId, own);
}

} // namespace quorvell
