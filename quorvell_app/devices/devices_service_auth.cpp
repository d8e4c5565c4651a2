// Device-signed reads of the key server (bundles, device lists, this
// device's own status), the deletion of stale device registrations with
// their queue, and the unlinked text.

#include "devices/devices_service.h"

#include "core/diag_log.h"
#include "core/json.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "diagnostics/short_reason.h"
#include "l10n/app_localizations.h"
#include "security/auth_signer.h"
#include "security/device_keys.h"
#include "security/secure_secrets.h"
#include "transport/relay_http_api.h"
#include "transport/server_clock.h"

#include <QDateTime>
#include <QRegularExpression>

namespace quorvell {

namespace {

const QString kDeviceAuthNotReady
    = QStringLiteral("keys device-auth not ready (device_id/identity material unavailable)");

QString authEnvelopeErrorText(const std::exception& e)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return QString::fromUtf8(e.what()).replace(blanks, QStringLiteral("_")).remove(u'\'');
}

bool isRateLimited(const std::exception& e)
{
    const QString text = QString::fromUtf8(e.what()).toLower();
    return text.contains(QLatin1String("429")) || text.contains(QLatin1String("rate_limited"));
}

QCoro::Task<std::optional<std::vector<Json>>> signedBundleAttempt(
    DevicesService& devices, DevicesHost& host, QString profileId)
{
    if (host.devicesOwnDeviceId().trimmed().isEmpty()) {
        co_return std::nullopt;
    }
    // Named before the co_await: GCC 12 may destroy a closure built inside it twice.
    const KeysAuthTextBuilder builder = [profileId](const QString& requester, int64_t ts, const QString& nonce) {
        return AuthSigner::keysBundleFetchMessage(requester, profileId, ts, nonce);
    };
    const std::optional<KeysAuthEnvelope> envelope = co_await devices._buildKeysAuthEnvelope(builder);
    KeysClient* keys = host.devicesExistingKeysClient();
    if (!envelope || keys == nullptr) {
        co_return std::nullopt;
    }
    co_return co_await keys->fetchBundle(profileId, envelope->signature());
}

constexpr int64_t kPendingDeleteMaxAgeMs = 2'592'000'000;
constexpr int64_t kPendingDeleteMaxTries = 12;

} // namespace

QCoro::Task<std::optional<KeysAuthEnvelope>> DevicesService::_buildKeysAuthEnvelope(KeysAuthTextBuilder builder)
{
    const QString profileId = _trimmedProfileId();
    const QString deviceId = _trimmedDeviceId();
    if (profileId.isEmpty() || deviceId.isEmpty()) {
        _ctx.diag().event(QStringLiteral("keys"), QStringLiteral("auth_envelope_null"),
            {{QStringLiteral("reason"), QStringLiteral("ids_empty")},
                {QStringLiteral("pid_empty"), profileId.isEmpty()}, {QStringLiteral("did_empty"), deviceId.isEmpty()}});
        co_return std::nullopt;
    }
    DeviceKeys deviceKeys = DeviceKeys::create(_ctx);
    try {
        const crypto::Ed25519KeyPair identity = co_await deviceKeys.loadIdentityKeyPair(deviceId, profileId);
        KeysAuthEnvelope envelope;
        envelope.requesterDeviceId = deviceId;
        envelope.tsMs = ServerClock::instance(_ctx).nowMs();
        envelope.nonceB64 = AuthSigner::randomNonceB64();
        envelope.signatureB64
            = AuthSigner::signEd25519B64(identity, builder(deviceId, envelope.tsMs, envelope.nonceB64));
        co_return envelope;
    } catch (const std::exception& e) {
        _ctx.diag().event(QStringLiteral("keys"), QStringLiteral("auth_envelope_null"),
            {{QStringLiteral("reason"), QStringLiteral("load_or_sign_threw")},
                {QStringLiteral("pid"), DiagLog::pfx(profileId)}, {QStringLiteral("did"), DiagLog::pfx(deviceId)},
                {QStringLiteral("err"), authEnvelopeErrorText(e)}});
    }
    co_return std::nullopt;
}

QCoro::Task<std::vector<Json>> DevicesService::_fetchBundleAuthed(QString profileId)
{
    auto alive = _lifetime.token();
    if (_host.devicesExistingKeysClient() == nullptr) {
        co_return std::vector<Json>();
    }
    // One attempt: none when no signed request can be made.
    auto attempt = [this, profileId] { return signedBundleAttempt(*this, _host, profileId); };

    for (int index = 0; index < 4; ++index) {
        try {
            std::optional<std::vector<Json>> got = co_await attempt();
            if (!alive) {
                throw std::runtime_error("keys bundle fetch stopped");
            }
            if (got) {
                co_return std::move(*got);
            }
            break;
        } catch (const std::exception& e) {
            if (!isRateLimited(e) || index >= 3 || !alive) {
                throw;
            }
            const int64_t waitMs = kBundleRateLimitBackoffMs[index];
            _ctx.diag().event(QStringLiteral("keys"), QStringLiteral("bundle_fetch_rate_limited"),
                {{QStringLiteral("attempt"), index + 1},
                    {QStringLiteral("retry_in_ms"), QVariant::fromValue<qint64>(waitMs)}});
        }
        co_await _sleep(kBundleRateLimitBackoffMs[index]);
        if (!alive) {
            throw std::runtime_error("keys bundle fetch stopped");
        }
    }

    // No signed request could be made: once more, with one repair of this
    // device's registration when the key server does not know it.
    std::optional<std::vector<Json>> got;
    std::exception_ptr error;
    bool missingDevice = false;
    try {
        got = co_await attempt();
    } catch (const std::exception& e) {
        error = std::current_exception();
        missingDevice = _isMissingCurrentKeysDeviceError(e);
    }
    if (error) {
        if (!alive || !missingDevice) {
            std::rethrow_exception(error);
        }
        const bool repaired = co_await _repairKeysIdentityForSendOnce();
        if (!alive || !repaired) {
            std::rethrow_exception(error);
        }
        got = co_await attempt();
        if (!got) {
            std::rethrow_exception(error);
        }
    }
    if (got) {
        co_return std::move(*got);
    }
    throw DevicesStateError(kDeviceAuthNotReady);
}

QCoro::Task<std::optional<std::vector<Json>>> DevicesService::_fetchDeviceBundleAuthed(QString deviceId)
{
    if (!_host.devicesDeviceCheckActive() || _host.devicesExistingKeysClient() == nullptr) {
        co_return std::nullopt;
    }
    try {
        const KeysAuthTextBuilder builder = [deviceId](const QString& requester, int64_t ts, const QString& nonce) {
            return AuthSigner::keysFetchDeviceBundleMessage(requester, deviceId, ts, nonce);
        };
        const std::optional<KeysAuthEnvelope> envelope = co_await _buildKeysAuthEnvelope(builder);
        KeysClient* keys = _host.devicesExistingKeysClient();
        if (!envelope || keys == nullptr) {
            co_return std::nullopt;
        }
        co_return co_await keys->fetchDeviceBundle(deviceId, envelope->signature());
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<QStringList> DevicesService::_listDevicesAuthed(QString profileId)
{
    if (_host.devicesExistingKeysClient() == nullptr) {
        throw DevicesStateError(
            QStringLiteral("Keys-клиент ещё не инициализирован. Подождите окончания подключения или перезайдите."));
    }
    std::optional<KeysAuthEnvelope> envelope;
    if (!_trimmedDeviceId().isEmpty()) {
        const KeysAuthTextBuilder builder = [profileId](const QString& requester, int64_t ts, const QString& nonce) {
            return AuthSigner::keysListDevicesMessage(requester, profileId, ts, nonce);
        };
        envelope = co_await _buildKeysAuthEnvelope(builder);
    }
    KeysClient* keys = _host.devicesExistingKeysClient();
    if (!envelope || keys == nullptr) {
        throw DevicesStateError(kDeviceAuthNotReady);
    }
    co_return co_await keys->listDevices(profileId, envelope->signature());
}

QCoro::Task<std::vector<KeysDeviceStatus>> DevicesService::_listDeviceStatusesAuthed(QString profileId)
{
    if (_host.devicesExistingKeysClient() == nullptr) {
        co_return std::vector<KeysDeviceStatus>();
    }
    std::optional<KeysAuthEnvelope> envelope;
    if (!_trimmedDeviceId().isEmpty()) {
        const KeysAuthTextBuilder builder = [profileId](const QString& requester, int64_t ts, const QString& nonce) {
            return AuthSigner::keysListDevicesMessage(requester, profileId, ts, nonce);
        };
        envelope = co_await _buildKeysAuthEnvelope(builder);
    }
    KeysClient* keys = _host.devicesExistingKeysClient();
    if (!envelope || keys == nullptr) {
        throw DevicesStateError(kDeviceAuthNotReady);
    }
    co_return co_await keys->listDeviceStatuses(profileId, envelope->signature());
}

QCoro::Task<std::optional<KeysDeviceSelfStatus>> DevicesService::_desktopSelfStatus()
{
    const QString profileId = _trimmedProfileId();
    const QString deviceId = _trimmedDeviceId();
    if (profileId.isEmpty() || deviceId.isEmpty()) {
        co_return std::nullopt;
    }
    auto alive = _lifetime.token();
    // Without the account's client a temporary one asks; it is not kept.
    std::shared_ptr<KeysClient> temporary;
    if (_host.devicesExistingKeysClient() == nullptr) {
        temporary = _host.devicesTemporaryKeysClient();
    }
    try {
        DeviceKeys deviceKeys = DeviceKeys::create(_ctx);
        const crypto::Ed25519KeyPair identity = co_await deviceKeys.loadIdentityKeyPair(deviceId, profileId);
        if (!alive) {
            co_return std::nullopt;
        }
        KeysClient* keys = temporary ? temporary.get() : _host.devicesExistingKeysClient();
        if (keys == nullptr) {
            throw std::runtime_error("keys client is not available");
        }
        RequestSignature signature;
        signature.deviceId = deviceId;
        signature.tsMs = ServerClock::instance(_ctx).nowMs();
        signature.nonceB64 = AuthSigner::randomNonceB64();
        signature.signatureB64 = AuthSigner::signEd25519B64(
            identity, AuthSigner::keysDeviceSelfStatusMessage(deviceId, signature.tsMs, signature.nonceB64));
        QCoro::Task<KeysDeviceSelfStatus> asking = keys->deviceSelfStatus(signature);
        const std::optional<KeysDeviceSelfStatus> status
            = co_await awaitWithTimeout(_ctx.scheduler(), std::move(asking), 10'000);
        if (temporary) {
            temporary->close();
        }
        if (!status) {
            throw std::runtime_error("self status timeout");
        }
        if (alive) {
            _ctx.diag().event(
                QStringLiteral("keys"), QStringLiteral("self_status"), {{QStringLiteral("status"), status->status}});
        }
        co_return status;
    } catch (const std::exception& e) {
        if (alive) {
            _ctx.diag().event(QStringLiteral("keys"), QStringLiteral("self_status_failed"),
                {{QStringLiteral("err"), shortErrorTag(e)}});
        }
    }
    co_return std::nullopt;
}

QCoro::Task<void> DevicesService::_checkDesktopStillLinked()
{
    auto alive = _lifetime.token();
    const std::optional<KeysDeviceSelfStatus> status = co_await _desktopSelfStatus();
    if (!alive || !status || !status->isUnlinked()) {
        co_return;
    }
    const QString text = _unlinkedText(status);
    _host.devicesEnterSignedOutMode(DesktopSignedOutMode::unlinked, text, text);
}

QString DevicesService::desktopUnlinkedMessage(
    const std::optional<KeysDeviceSelfStatus>& status, const AppLocalizations& texts)
{
    if (!status || !status->isUnlinked() || !status->unlinkedAtMs || *status->unlinkedAtMs <= 0) {
        return texts.desktopUnlinkedUndated();
    }
    const QDate date = QDateTime::fromMSecsSinceEpoch(*status->unlinkedAtMs).toLocalTime().date();
    const QString day = QStringLiteral("%1-%2-%3")
                            .arg(date.year(), 4, 10, QLatin1Char('0'))
                            .arg(date.month(), 2, 10, QLatin1Char('0'))
                            .arg(date.day(), 2, 10, QLatin1Char('0'));
    const QString code = status->reason.value_or(QString());
    QString reason;
    if (code == u"inactive") {
        reason = texts.desktopUnlinkedReasonInactive();
    } else if (code == u"ended_by_owner") {
        reason = texts.desktopUnlinkedReasonEndedByOwner();
    } else if (code == u"removed_by_server") {
        reason = texts.desktopUnlinkedReasonRemovedByServer();
    }
    return reason.isEmpty() ? texts.desktopUnlinkedOnDate(day) : texts.desktopUnlinkedOnDateWithReason(day, reason);
}

QString DevicesService::desktopUnlinkedMessage(const std::optional<KeysDeviceSelfStatus>& status)
{
    return desktopUnlinkedMessage(status, *englishTexts());
}

QString DevicesService::_unlinkedText(const std::optional<KeysDeviceSelfStatus>& status) const
{
    const std::unique_ptr<AppLocalizations> texts = _host.devicesLocalizations();
    return desktopUnlinkedMessage(status, texts ? *texts : *englishTexts());
}

// ---- Stale device registrations ----

Json DevicesService::_readPendingDeviceDeletes(const std::optional<QString>& text)
{
    Json out = Json::array();
    if (!text || text->trimmed().isEmpty()) {
        return out;
    }
    const std::optional<Json> parsed = parseJson(text->toUtf8());
    if (!parsed || !parsed->is_array()) {
        return out;
    }
    for (const Json& e : *parsed) {
        if (e.is_object() && e.contains("did") && e.at("did").is_string()
            && !QString::fromStdString(e.at("did").get<std::string>()).trimmed().isEmpty()) {
            out.push_back(e);
        }
    }
    return out;
}

void DevicesService::_writePendingDeviceDeletes(Json queue)
{
    while (queue.size() > kMaxPendingDeviceDeletes) {
        queue.erase(queue.begin());
    }
    _prefs().setString(QString::fromLatin1(kPendingDeviceDeletesKey), QString::fromStdString(dumpJson(queue)));
}

void DevicesService::_recordPendingDeviceDelete(const QString& deviceId, const QString& profileId)
{
    const QString did = deviceId.trimmed();
    const QString pid = profileId.trimmed();
    if (did.isEmpty() || !_isServerBackedProfileId(pid)) {
        return;
    }
    Json queue = _readPendingDeviceDeletes(_prefs().getString(QString::fromLatin1(kPendingDeviceDeletesKey)));
    for (const Json& e : queue) {
        if (QString::fromStdString(e.value("pid", std::string())).trimmed() == pid
            && QString::fromStdString(e.value("did", std::string())).trimmed() == did) {
            return;
        }
    }
    Json entry = Json::object();
    entry["pid"] = pid.toStdString();
    entry["did"] = did.toStdString();
    entry["at"] = _ctx.clock().nowMs();
    entry["tries"] = 0;
    queue.push_back(std::move(entry));
    _writePendingDeviceDeletes(std::move(queue));
}

QCoro::Task<bool> DevicesService::_deleteDeviceRegistrationFromServer(
    QString targetDeviceId, QString profileId, QString profileSecretB64, QString requesterDeviceId)
{
    const QString pid = profileId.trimmed();
    const QString target = targetDeviceId.trimmed();
    const QString requester = requesterDeviceId.trimmed().isEmpty() ? target : requesterDeviceId.trimmed();
    if (pid.isEmpty() || target.isEmpty() || !_isServerBackedProfileId(pid)) {
        co_return false;
    }
    auto alive = _lifetime.token();
    try {
        QString secret = profileSecretB64.trimmed();
        if (secret.isEmpty()) {
            SecureSecrets secrets = SecureSecrets::create(_ctx);
            const std::optional<QString> stored = co_await secrets.getProfileSecretB64(pid);
            secret = stored.value_or(QString()).trimmed();
        }
        if (secret.isEmpty() || !alive) {
            co_return false;
        }
        DeviceKeys deviceKeys = DeviceKeys::create(_ctx);
        const crypto::Ed25519KeyPair identity = co_await deviceKeys.loadIdentityKeyPair(requester, pid);
        KeysClient* keys = alive ? _host.devicesKeysClient() : nullptr;
        if (keys == nullptr) {
            co_return false;
        }
        RequestSignature signature;
        signature.deviceId = requester;
        signature.tsMs = ServerClock::instance(_ctx).nowMs();
        signature.nonceB64 = AuthSigner::randomNonceB64();
        signature.signatureB64 = AuthSigner::signEd25519B64(
            identity, AuthSigner::keysDeleteDeviceMessage(requester, pid, target, signature.tsMs, signature.nonceB64));
        co_return co_await keys->deleteDevice(target, pid, secret, signature);
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<void> DevicesService::_drainPendingDeviceDeletes(QString profileId, QString requesterDeviceId)
{
    const QString pid = profileId.trimmed();
    const QString requester = requesterDeviceId.trimmed();
    if (pid.isEmpty() || requester.isEmpty()) {
        co_return;
    }
    auto alive = _lifetime.token();
    const Json queue = _readPendingDeviceDeletes(_prefs().getString(QString::fromLatin1(kPendingDeviceDeletesKey)));
    if (queue.empty()) {
        co_return;
    }
    const int64_t now = _ctx.clock().nowMs();
    Json kept = Json::array();
    for (Json entry : queue) {
        const QString entryPid = QString::fromStdString(entry.value("pid", std::string())).trimmed();
        const QString did = QString::fromStdString(entry.value("did", std::string())).trimmed();
        const int64_t at
            = entry.contains("at") && entry.at("at").is_number_integer() ? entry.at("at").get<int64_t>() : now;
        const int64_t tries
            = entry.contains("tries") && entry.at("tries").is_number_integer() ? entry.at("tries").get<int64_t>() : 0;
        if (did.isEmpty() || did == requester || entryPid != pid || now - at > kPendingDeleteMaxAgeMs
            || tries >= kPendingDeleteMaxTries) {
            continue;
        }
        entry["at"] = at;
        // The old device's waiting envelopes move here first.
        bool handedOver = false;
        try {
            const std::optional<int64_t> moved = co_await _host.devicesRebindRelayMailbox(did);
            if (!alive) {
                co_return;
            }
            if (moved) {
                handedOver = true;
                if (*moved > 0) {
                    _ctx.diag().event(QStringLiteral("relay"), QStringLiteral("mailbox_rebind_ok"),
                        {{QStringLiteral("old"), DiagLog::pfx(did)},
                            {QStringLiteral("moved"), QVariant::fromValue<qint64>(*moved)}});
                }
            }
        } catch (const std::exception& e) {
            if (!alive) {
                co_return;
            }
            if (QString::fromUtf8(e.what()).toLower().contains(QLatin1String("unknown old device"))) {
                handedOver = true;
                _ctx.diag().event(QStringLiteral("relay"), QStringLiteral("mailbox_rebind_skipped_gone"),
                    {{QStringLiteral("old"), DiagLog::pfx(did)}});
            }
        }
        if (handedOver) {
            QCoro::Task<bool> deleting = _deleteDeviceRegistrationFromServer(did, pid, QString(), requester);
            const std::optional<bool> deleted = co_await awaitWithTimeout(_ctx.scheduler(), std::move(deleting), 6'000);
            if (!alive) {
                co_return;
            }
            if (deleted.value_or(false)) {
                _ctx.diag().event(QStringLiteral("keys"), QStringLiteral("zombie_delete_ok"),
                    {{QStringLiteral("did"), DiagLog::pfx(did)}, {QStringLiteral("src"), QStringLiteral("ledger")}});
                continue;
            }
        }
        entry["tries"] = tries + 1;
        kept.push_back(std::move(entry));
    }
    _writePendingDeviceDeletes(std::move(kept));
}

} // namespace quorvell
