// Key set-up: the account profile on the key server, this device's
// registration with proof of its identity key, and its published prekeys.
// Every set-up runs through one queue, one job at a time in call order; a
// caller's time limit only ends its own wait.

#include "devices/devices_service.h"

#include "core/diag_log.h"
#include "core/fresh_id.h"
#include "core/json.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "diagnostics/identity_journal.h"
#include "security/account_identity.h"
#include "security/auth_signer.h"
#include "security/device_keys.h"
#include "security/secure_secrets.h"
#include "transport/server_clock.h"

#include <QTimer>

#include <typeinfo>

namespace quorvell {

namespace {

const QString kKeysArea = QStringLiteral("keys");

QString keysErrorTypeName(const std::exception& e)
{
    if (dynamic_cast<const KeysPolicyFailure*>(&e)) {
        return QStringLiteral("KeysPolicyFailure");
    }
    if (dynamic_cast<const CurrentDeviceRelinkRequiredException*>(&e)) {
        return QStringLiteral("CurrentDeviceRelinkRequiredException");
    }
    if (dynamic_cast<const DevicesStateError*>(&e)) {
        return QStringLiteral("StateError");
    }
    return QString::fromLatin1(typeid(e).name());
}

template <class T>
QCoro::Task<T> runQueuedKeysJob(
    SharedTask<void> previous, std::function<QCoro::Task<T>()> job, DiagLog* diag, int64_t jobNo)
{
    if (previous.valid()) {
        try {
            co_await previous;
        } catch (...) {
            // An earlier job's failure belongs to its own caller.
        }
    }
    const DiagFields fields{{QStringLiteral("job"), QVariant::fromValue<qint64>(jobNo)}};
    diag->event(QStringLiteral("keys_setup"), QStringLiteral("start"), fields);
    try {
        T value = co_await job();
        diag->event(QStringLiteral("keys_setup"), QStringLiteral("done"), fields);
        co_return value;
    } catch (const std::exception& e) {
        diag->event(QStringLiteral("keys_setup"), QStringLiteral("error"),
            {{QStringLiteral("job"), QVariant::fromValue<qint64>(jobNo)},
                {QStringLiteral("type"), keysErrorTypeName(e)}, {QStringLiteral("msg"), QString::fromUtf8(e.what())}});
        throw;
    }
}

template <class T> QCoro::Task<void> settleIgnoringError(SharedTask<T> task)
{
    try {
        co_await task;
    } catch (...) {
    }
}

// Thrown into a job whose service went away while it waited.
[[noreturn]] void throwKeysSetupStopped()
{
    throw std::runtime_error("key setup stopped: the account's runtime ended");
}

// One registration: a fresh challenge, the proof signed with it.
QCoro::Task<bool> registerWithChallenge(DevicesHost& host, RuntimeContext& ctx, DeviceRegistration reg,
    std::shared_ptr<const crypto::Ed25519KeyPair> identity)
{
    KeysClient* keys = host.devicesKeysClient();
    if (keys == nullptr) {
        throw std::runtime_error("keys client is not available");
    }
    const DeviceChallenge challenge = co_await keys->deviceChallenge(reg.deviceId, reg.profileId, reg.profileSecretB64);
    keys = host.devicesKeysClient();
    if (keys == nullptr) {
        throw std::runtime_error("keys client is not available");
    }
    reg.tsMs = ServerClock::instance(ctx).nowMs();
    reg.challengeNonceB64 = challenge.nonceB64;
    reg.signatureB64 = AuthSigner::signEd25519B64(*identity,
        AuthSigner::keysRegisterMessage(
            reg.profileId, reg.deviceId, reg.identityKeyPubB64, reg.tsMs, challenge.nonceB64));
    QCoro::Task<bool> call = keys->registerDeviceProof(std::move(reg));
    const bool accepted = co_await std::move(call);
    co_return accepted;
}

// One publication, signed with a fresh time and nonce.
QCoro::Task<bool> publishSigned(DevicesHost& host, RuntimeContext& ctx, KeysPublication p, const QString& otkDigest,
    const crypto::Ed25519KeyPair& identity)
{
    KeysClient* keys = host.devicesKeysClient();
    if (keys == nullptr) {
        throw std::runtime_error("keys client is not available");
    }
    p.tsMs = ServerClock::instance(ctx).nowMs();
    p.nonceB64 = AuthSigner::randomNonceB64();
    p.signatureB64 = AuthSigner::signEd25519B64(identity,
        AuthSigner::keysPublishMessage(p.profileId, p.deviceId, p.identityKeyPubB64, p.signedPrekeyPubB64,
            p.signedPrekeySigB64, otkDigest, p.tsMs, p.nonceB64));
    return keys->publishKeys(std::move(p));
}

bool isIdentityRejection(KeysPolicyFailureCode code)
{
    return code == KeysPolicyFailureCode::signatureInvalid || code == KeysPolicyFailureCode::deviceIdentityKeyMismatch;
}

} // namespace

struct DevicesService::SleepState {
    bool done = false;
    std::coroutine_handle<> handle;
    Scheduler::TimerId timer = 0;
    void fire()
    {
        if (done) {
            return;
        }
        done = true;
        if (handle) {
            handle.resume();
        }
    }
};

namespace {

struct DevicesSleepAwaiter {
    DevicesService::SleepState* state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> h) { state->handle = h; }
    void await_resume() const noexcept { }
};

} // namespace

QCoro::Task<void> DevicesService::_sleep(int64_t ms)
{
    auto alive = _lifetime.token();
    if (!alive) {
        throwKeysSetupStopped();
    }
    auto state = std::make_shared<SleepState>();
    state->timer = _ctx.scheduler().singleShot(ms, [state] { state->fire(); });
    _sleeps.push_back(state);
    co_await DevicesSleepAwaiter{state.get()};
    if (!alive) {
        throwKeysSetupStopped();
    }
    std::erase_if(_sleeps, [](const std::weak_ptr<SleepState>& w) { return w.expired(); });
}

void DevicesService::_abandonKeysSetupJobs()
{
    ++_identityEpoch;
    _keysSetupHeld = true;
}

void DevicesService::stop()
{
    // Tokens die first, so that whatever wakes finds the service stopped.
    _lifetime.expire();
    for (const std::weak_ptr<SleepState>& weak : _sleeps) {
        if (const std::shared_ptr<SleepState> state = weak.lock()) {
            _ctx.scheduler().cancel(state->timer);
            // Never resumed from here: the waiter wakes on a later turn.
            QTimer::singleShot(0, [state] { state->fire(); });
        }
    }
    _sleeps.clear();
}

bool DevicesService::_isServerBackedProfileId(const QString& id)
{
    const QString t = id.trimmed();
    return !t.isEmpty() && !t.startsWith(QStringLiteral("LOCAL-"));
}

template <class T> SharedTask<T> DevicesService::_serializeKeysSetup(std::function<QCoro::Task<T>()> job)
{
    const int64_t jobNo = ++_keysSetupJobCounter;
    DiagLog* diag = &_ctx.diag();
    diag->event(QStringLiteral("keys_setup"), QStringLiteral("enqueue"),
        {{QStringLiteral("job"), QVariant::fromValue<qint64>(jobNo)}});
    SharedTask<T> result(runQueuedKeysJob<T>(_keysSetupTail, std::move(job), diag, jobNo));
    _keysSetupTail = SharedTask<void>(settleIgnoringError(result));
    return result;
}

template <class T> QCoro::Task<T> DevicesService::_retry(std::function<QCoro::Task<T>()> call, int tries)
{
    auto alive = _lifetime.token();
    std::exception_ptr last;
    for (int attempt = 0; attempt < tries; ++attempt) {
        try {
            T value = co_await call();
            co_return value;
        } catch (const KeysPolicyFailure&) {
            throw;
        } catch (...) {
            last = std::current_exception();
        }
        if (!alive) {
            throwKeysSetupStopped();
        }
        co_await _sleep(250 + attempt * 350);
        if (!alive) {
            throwKeysSetupStopped();
        }
    }
    std::rethrow_exception(last);
}

QCoro::Task<bool> DevicesService::_ensureKeysSetup(bool allowCreateProfile, bool allowMissingCurrentDeviceRepair)
{
    auto alive = _lifetime.token();
    const QString profileBefore = _trimmedProfileId();
    const QString deviceBefore = _trimmedDeviceId();
    // A job queued before an identity change, or asked for while the runtime
    // is stopped for one, never starts: it would set up keys (and mint a
    // device id) for the account that was just left.
    const int64_t enqueuedEpoch = _identityEpoch;
    const std::function<QCoro::Task<bool>()> body
        = [this, alive, enqueuedEpoch, allowCreateProfile, allowMissingCurrentDeviceRepair]() -> QCoro::Task<bool> {
        if (!alive || enqueuedEpoch != _identityEpoch || _keysSetupHeld) {
            throwKeysSetupStopped();
        }
        return _ensureKeysSetupInternal(allowCreateProfile, allowMissingCurrentDeviceRepair);
    };
    SharedTask<bool> job = _serializeKeysSetup<bool>(body);
    const bool result = co_await job;
    if (!alive) {
        co_return result;
    }
    if (result) {
        // The account's other devices become known own devices.
        detach(_refreshKnownOwnDeviceIdsFromServer(), &_ctx.diag(), "own_devices_refresh");
    }
    const QString profileAfter = _trimmedProfileId();
    const QString deviceAfter = _trimmedDeviceId();
    const bool pidChanged = profileAfter != profileBefore;
    const bool didChanged = deviceAfter != deviceBefore;
    if ((pidChanged || didChanged) && !profileAfter.isEmpty() && !deviceAfter.isEmpty()) {
        _ctx.diag().event(QStringLiteral("push"), QStringLiteral("resync_after_keys_setup"),
            {{QStringLiteral("pid_changed"), pidChanged}, {QStringLiteral("did_changed"), didChanged}});
        _host.devicesResyncPushTokens();
    }
    co_return result;
}

bool DevicesService::_keysJobEpochCurrent() const
{
    return _runningJobEpoch == _identityEpoch;
}

QCoro::Task<bool> DevicesService::_ensureKeysSetupInternal(
    bool allowCreateProfile, bool allowMissingCurrentDeviceRepair)
{
    auto alive = _lifetime.token();
    // A job started before an identity change ends at its next step.
    _runningJobEpoch = _identityEpoch;
    auto check = [this, &alive] {
        if (!alive || !_keysJobEpochCurrent()) {
            throwKeysSetupStopped();
        }
    };
    auto keys = [this]() -> KeysClient& {
        KeysClient* client = _host.devicesKeysClient();
        if (client == nullptr) {
            throw std::runtime_error("keys client is not available");
        }
        return *client;
    };
    SecureSecrets secrets = SecureSecrets::create(_ctx);

    // 1. A usable profile, or none to be made.
    const QString startProfile = _trimmedProfileId();
    const bool startServerBacked = _isServerBackedProfileId(startProfile);
    if (!startServerBacked && !allowCreateProfile) {
        co_await _clearDesktopLocalOnlyProfileState();
        co_return false;
    }

    // 2. The profile exists on the key server (made here when allowed).
    auto createProfile = [this, &keys, &secrets, &check]() -> QCoro::Task<void> {
        const std::function<QCoro::Task<CreateProfileResult>()> create = [&keys] { return keys().createProfile(); };
        const CreateProfileResult created = co_await _retry<CreateProfileResult>(create);
        check();
        // The secret first: a profile id without its secret is unusable.
        co_await secrets.setProfileSecretB64(created.profileId, created.profileSecretB64);
        check();
        _host.devicesSetProfileId(created.profileId);
    };
    const QString previousDevice = _prefs().getString(QStringLiteral("device_id")).value_or(QString());
    if (startServerBacked) {
        const std::function<QCoro::Task<bool>()> ask
            = [&keys, startProfile] { return keys().profileExists(startProfile); };
        const bool exists = co_await _retry<bool>(ask);
        check();
        if (!exists) {
            if (!allowCreateProfile) {
                throw DevicesStateError(QStringLiteral("Saved desktop profile is not available on the current Keys "
                                                       "server. Re-link this desktop from your primary phone."));
            }
            Json detail = Json::object();
            detail["db_file_present"] = _host.devicesLocalDatabaseFileExists();
            const std::optional<QString> previousDeviceId = previousDevice;
            const std::optional<QString> previousProfile = startProfile;
            const QString reason = QStringLiteral("startup_profile_missing");
            co_await IdentityJournal::record(
                _ctx.paths(), _ctx.clock().nowMs(), previousDeviceId, previousProfile, reason, detail);
            check();
            co_await createProfile();
            check();
        }
    } else {
        Json detail = Json::object();
        detail["db_file_present"] = _host.devicesLocalDatabaseFileExists();
        detail["had_device_id"] = !previousDevice.isEmpty();
        detail["had_local_profile"] = !startProfile.isEmpty();
        // Plain locals: GCC 12 mishandles temporaries built inside a co_await.
        std::optional<QString> previousProfile;
        if (!startProfile.isEmpty()) {
            previousProfile = startProfile;
        }
        const std::optional<QString> previousDeviceId = previousDevice;
        const QString reason = QStringLiteral("no_local_profile");
        co_await IdentityJournal::record(
            _ctx.paths(), _ctx.clock().nowMs(), previousDeviceId, previousProfile, reason, detail);
        check();
        co_await createProfile();
        check();
    }

    // 3. The profile secret.
    const std::optional<QString> storedSecret = co_await secrets.getProfileSecretB64(_trimmedProfileId());
    check();
    QString profileSecret = storedSecret.value_or(QString()).trimmed();
    if (profileSecret.isEmpty()) {
        if (SecureSecrets::unreadableSlots(_ctx).count(QString::fromLatin1(SecureSecrets::kSlotProfileSecret)) > 0) {
            throw DevicesStateError(QStringLiteral("The profile secret is saved on this device but cannot be read "
                                                   "right now. Restart the app; do not reset the profile."));
        }
        throw DevicesStateError(QStringLiteral(
            "Missing profile secret for this Quorvell ID. Use Settings → Reset profile, then recreate."));
    }

    // 4. This device is still one of the account's.
    if (_isServerBackedProfileId(_trimmedProfileId()) && !_trimmedDeviceId().isEmpty()) {
        std::optional<QStringList> listed;
        try {
            listed = co_await _listDevicesAuthed(_trimmedProfileId());
        } catch (...) {
            // Unknown: set-up goes on as if the device were listed.
        }
        check();
        if (listed && !allowMissingCurrentDeviceRepair) {
            QStringList ids;
            for (const QString& id : *listed) {
                if (!id.trimmed().isEmpty()) {
                    ids << id.trimmed();
                }
            }
            if (!ids.isEmpty() && !ids.contains(_trimmedDeviceId())) {
                const QString error = QStringLiteral("This desktop device was removed from your Quorvell ID. Sign in "
                                                     "again from your primary device to continue.");
                _host.devicesEnterSignedOutMode(DesktopSignedOutMode::currentDeviceRemoved,
                    QStringLiteral("Desktop device access was revoked on another device. Generate a new QR from your "
                                   "primary device to continue."),
                    error);
                throw CurrentDeviceRelinkRequiredException(error);
            }
        }
    }

    // 5. Registration. Only a definite rejection of this device's identity
    // replaces it; anything else is retried or ends the job, so a passing
    // server fault never churns identities.
    bool registered = false;
    std::optional<KeysPolicyFailure> failure;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::optional<KeysPolicyFailure> refusal;
        try {
            registered = co_await _registerCurrentDevice(profileSecret);
        } catch (const KeysPolicyFailure& f) {
            refusal = f;
        }
        check();
        if (registered) {
            break;
        }
        if (!refusal) {
            // Answered without acceptance and without a reason: the same
            // identity tries again after a pause.
            if (attempt < 2) {
                co_await _sleep((attempt + 1) * 400);
                check();
            }
            continue;
        }
        if (isIdentityRejection(refusal->code()) && attempt < 2) {
            co_await _replaceDeviceIdentity();
            check();
            continue;
        }
        if (refusal->isTransientRetryable() && attempt < 2) {
            co_await _sleep((attempt + 1) * 400);
            check();
            continue;
        }
        failure = refusal;
        break;
    }

    // 6. A profile made in this job gets one fresh start.
    if (!failure && !registered && allowCreateProfile && !startServerBacked) {
        const std::function<QCoro::Task<CreateProfileResult>()> create = [&keys] { return keys().createProfile(); };
        const CreateProfileResult created = co_await _retry<CreateProfileResult>(create);
        check();
        co_await secrets.setProfileSecretB64(created.profileId, created.profileSecretB64);
        check();
        _host.devicesSetProfileId(created.profileId);
        profileSecret = created.profileSecretB64;
        _host.devicesSetDeviceId(freshUuid());
        co_await _host.devicesFailOutboxEncryptedUnderOldDevice();
        check();
        try {
            registered = co_await _registerCurrentDevice(profileSecret);
        } catch (const KeysPolicyFailure& f) {
            failure = f;
        }
        check();
    }

    // 7. A refusal signs the desktop out with the server's reason.
    if (failure) {
        if (failure->code() == KeysPolicyFailureCode::deviceUnlinked) {
            const std::optional<KeysDeviceSelfStatus> status = co_await _desktopSelfStatus();
            check();
            const QString text = _unlinkedText(status);
            _host.devicesEnterSignedOutMode(DesktopSignedOutMode::unlinked, text, text);
            throw CurrentDeviceRelinkRequiredException(_unlinkedText(std::nullopt));
        }
        const DesktopLinkFailure linkFailure = _desktopLinkFailureFromKeysPolicy(*failure, _unlinkedText(std::nullopt));
        _host.devicesEnterSignedOutMode(
            DesktopSignedOutMode::unauthenticated, linkFailure.message(), linkFailure.message());
        throw CurrentDeviceRelinkRequiredException(linkFailure.message());
    }
    if (!registered) {
        if (startServerBacked) {
            _host.devicesSetStartupWarning(QStringLiteral("Desktop device registration failed for current profile. "
                                                          "Retry in a few seconds; your synced profile is preserved."));
        }
        throw DevicesStateError(QStringLiteral("registerDeviceProof returned ok=false"));
    }
    _prefs().remove(QString::fromLatin1(kReplacesHintKey));
    co_await _afterRegistration(profileSecret, allowMissingCurrentDeviceRepair);
    co_return true;
}

QCoro::Task<bool> DevicesService::_registerCurrentDevice(QString profileSecret)
{
    auto alive = _lifetime.token();
    // Runs inside a key-setup job: after an identity change (a reset clears
    // the device id) it must not mint a device id for the old account.
    auto check = [this, &alive] {
        if (!alive || !_keysJobEpochCurrent()) {
            throwKeysSetupStopped();
        }
    };
    check();
    if (_trimmedDeviceId().isEmpty()) {
        _host.devicesSetDeviceId(freshUuid());
    }
    const QString deviceId = _trimmedDeviceId();
    const QString profileId = _trimmedProfileId();
    DeviceKeys deviceKeys = DeviceKeys::create(_ctx);
    // Awaited on its own line: GCC 12 mishandles a co_await nested in a call's arguments.
    crypto::Ed25519KeyPair loaded = co_await deviceKeys.loadIdentityKeyPair(deviceId, profileId);
    const auto identity = std::make_shared<const crypto::Ed25519KeyPair>(std::move(loaded));
    check();
    const QString identityPub = co_await identityKeyPubB64();
    check();
    const QString replaces = _prefs().getString(QString::fromLatin1(kReplacesHintKey)).value_or(QString());
    DeviceRegistration reg;
    reg.profileId = profileId;
    reg.profileSecretB64 = profileSecret;
    reg.deviceId = deviceId;
    reg.identityKeyPubB64 = identityPub;
    reg.replacesDeviceId = replaces;
    // Named, so that it outlives every attempt.
    const std::function<QCoro::Task<bool>()> attempt = [this, reg, identity]() {
        DeviceRegistration copy = reg;
        return registerWithChallenge(_host, _ctx, std::move(copy), identity);
    };
    const bool accepted = co_await _retry<bool>(attempt);
    co_return accepted;
}

QCoro::Task<void> DevicesService::_replaceDeviceIdentity()
{
    auto alive = _lifetime.token();
    const QString oldDevice = _trimmedDeviceId();
    const QString profileId = _trimmedProfileId();
    if (!oldDevice.isEmpty()) {
        DeviceKeys deviceKeys = DeviceKeys::create(_ctx);
        try {
            co_await deviceKeys.deleteMaterial(oldDevice, profileId);
        } catch (...) {
        }
        if (!alive) {
            throwKeysSetupStopped();
        }
        _recordPendingDeviceDelete(oldDevice, profileId);
    }
    const QString fresh = freshUuid();
    _host.devicesSetDeviceId(fresh);
    _ctx.diag().event(kKeysArea, QStringLiteral("device_identity_replaced"),
        {{QStringLiteral("old"), DiagLog::pfx(oldDevice)}, {QStringLiteral("new"), DiagLog::pfx(fresh)}});
    co_await _host.devicesFailOutboxEncryptedUnderOldDevice();
}

QCoro::Task<void> DevicesService::_afterRegistration(QString profileSecret, bool allowMissingCurrentDeviceRepair)
{
    auto alive = _lifetime.token();
    const QString profileId = _trimmedProfileId();
    const QString deviceId = _trimmedDeviceId();
    _rememberOwnDeviceId(deviceId);
    co_await _host.devicesUpsertDeviceProfile(deviceId, profileId);
    if (!alive || _runningJobEpoch != _identityEpoch) {
        throwKeysSetupStopped();
    }

    // Whether to publish: never published, gone from the server, without a
    // bundle there, or last published 12 hours ago or more.
    PreferencesStore& prefs = _prefs();
    const QString publishedKey = QString::fromLatin1(kKeysPublishedPrefix) + u'/' + profileId + u'/' + deviceId;
    const bool published = prefs.getBool(publishedKey).value_or(false);
    const int64_t lastPublishAt = prefs.getInt(QString::fromLatin1(kLastKeysPublishAtKey)).value_or(0);
    const int64_t now = _ctx.clock().nowMs();
    bool republish = false;
    bool statusesRead = false;
    try {
        const std::vector<KeysDeviceStatus> statuses = co_await _listDeviceStatusesAuthed(profileId);
        statusesRead = true;
        if (!alive || _runningJobEpoch != _identityEpoch) {
            throwKeysSetupStopped();
        }
        const auto it = std::find_if(statuses.begin(), statuses.end(),
            [&](const KeysDeviceStatus& s) { return s.deviceId.trimmed() == deviceId; });
        if (it == statuses.end() || !it->hasBundle) {
            republish = true;
            _ctx.diag().event(kKeysArea, QStringLiteral("republish_on_launch"),
                {{QStringLiteral("reason"),
                    it == statuses.end() ? QStringLiteral("absent") : QStringLiteral("no_bundle")}});
        }
    } catch (...) {
    }
    if (!alive || _runningJobEpoch != _identityEpoch) {
        throwKeysSetupStopped();
    }
    if (!statusesRead) {
        // Without statuses the plain list decides; without either, nothing
        // is republished on this ground.
        try {
            const QStringList listed = co_await _listDevicesAuthed(profileId);
            bool present = false;
            for (const QString& id : listed) {
                present = present || id.trimmed() == deviceId;
            }
            if (!present) {
                republish = true;
                _ctx.diag().event(kKeysArea, QStringLiteral("republish_on_launch"),
                    {{QStringLiteral("reason"), QStringLiteral("absent")}});
            }
        } catch (...) {
        }
        if (!alive || _runningJobEpoch != _identityEpoch) {
            throwKeysSetupStopped();
        }
    }
    if (!republish && published && (lastPublishAt <= 0 || now - lastPublishAt >= kRepublishAfterMs)) {
        republish = true;
    }
    if (!published || republish) {
        co_await _publishKeys(profileId, deviceId, profileSecret);
        if (!alive || _runningJobEpoch != _identityEpoch) {
            throwKeysSetupStopped();
        }
    }

    if (!profileId.isEmpty() && !deviceId.isEmpty()) {
        co_await _drainPendingDeviceDeletes(profileId, deviceId);
        if (!alive || _runningJobEpoch != _identityEpoch) {
            throwKeysSetupStopped();
        }
    }
    if (allowMissingCurrentDeviceRepair) {
        _prefs().remove(QString::fromLatin1(kAllowRepairOnceKey));
    }
    _host.devicesStartServerConfigBootstrap();
    if (_prefs().getBool(QString::fromLatin1(kAnnouncePendingKey)).value_or(false)) {
        _host.devicesStartIdentityAnnounceSweep();
    }
}

QCoro::Task<void> DevicesService::_publishKeys(QString profileId, QString deviceId, QString profileSecret)
{
    auto alive = _lifetime.token();
    auto check = [this, &alive] {
        if (!alive || !_keysJobEpochCurrent()) {
            throwKeysSetupStopped();
        }
    };
    PreferencesStore& prefs = _prefs();
    const PrekeyFlags flags = _host.devicesPrekeyFlags();
    const bool hygiene = flags.otkHygieneFor(deviceId);
    const bool rotate = flags.spkRotateFor(deviceId);
    const QString remainingKey = QString::fromLatin1(kOtkRemainingPrefix) + deviceId;
    const int64_t allocate = hygiene ? otkTopUpCount(prefs.getInt(remainingKey)) : 20;
    DeviceKeys deviceKeys = DeviceKeys::create(_ctx);

    if (rotate) {
        try {
            const bool rotated = co_await deviceKeys.maintainSignedPrekey(
                deviceId, _ctx.clock().nowMs(), profileId, flags.spkRotateDays * 86'400'000);
            if (rotated) {
                _ctx.diag().event(kKeysArea, QStringLiteral("spk_rotated"));
            }
        } catch (const std::exception& e) {
            _ctx.diag().event(
                kKeysArea, QStringLiteral("spk_rotate_failed"), {{QStringLiteral("reason"), keysErrorTypeName(e)}});
        }
        check();
    }

    const DeviceKeyBundleV1 bundle = co_await deviceKeys.createOrLoadAndAllocateOtk(allocate, deviceId, profileId);
    check();
    Json prekeyJson = Json::array();
    std::vector<OneTimePrekey> prekeys;
    for (const Json& p : bundle.oneTimePrekeys) {
        prekeyJson.push_back(p);
        prekeys.push_back(
            {p.at("prekey_id").get<int64_t>(), QString::fromStdString(p.value("prekey_pub_b64", std::string()))});
    }
    const QString otkDigest = AuthSigner::keysPublishMessageOtkHashB64(prekeyJson);
    // Awaited on its own line: GCC 12 mishandles a co_await nested in a call's arguments.
    crypto::Ed25519KeyPair loaded = co_await deviceKeys.loadIdentityKeyPair(deviceId, profileId);
    const auto identity = std::make_shared<const crypto::Ed25519KeyPair>(std::move(loaded));
    check();

    QString accountPub;
    QString deviceCert;
    try {
        AccountIdentity account = AccountIdentity::create(_ctx);
        const QString seed = co_await account.ensureSeedB64(profileId);
        check();
        accountPub = AccountIdentity::publicKeyB64FromSeed(seed);
        const std::optional<QString> cert
            = co_await account.signDeviceCertificate(deviceId, bundle.identityKeyPubB64, profileId);
        check();
        deviceCert = cert.value_or(QString());
        _ctx.diag().event(QStringLiteral("acct"), QStringLiteral("account_identity_ready"),
            {{QStringLiteral("has_cert"), !deviceCert.isEmpty()}});
    } catch (const std::exception& e) {
        check();
        accountPub.clear();
        deviceCert.clear();
        _ctx.diag().event(QStringLiteral("acct"), QStringLiteral("account_identity_unavailable"),
            {{QStringLiteral("reason"), keysErrorTypeName(e)}});
    }

    KeysPublication publication;
    publication.profileId = profileId;
    publication.profileSecretB64 = profileSecret;
    publication.deviceId = deviceId;
    publication.identityKeyPubB64 = bundle.identityKeyPubB64;
    publication.signedPrekeyPubB64 = bundle.signedPrekeyPubB64;
    publication.signedPrekeySigB64 = bundle.signedPrekeySigB64;
    publication.signedPrekeyId = bundle.signedPrekeyId;
    publication.oneTimePrekeys = prekeys;
    publication.accountIdentityPubB64 = accountPub;
    publication.deviceCertB64 = deviceCert;
    const std::function<QCoro::Task<bool>()> attempt = [this, publication, otkDigest, identity]() {
        return publishSigned(_host, _ctx, publication, otkDigest, *identity);
    };
    const bool ok = co_await _retry<bool>(attempt);
    check();
    KeysClient* keys = _host.devicesExistingKeysClient();
    const std::optional<int64_t> remaining = keys ? keys->lastOtkRemaining() : std::nullopt;
    const std::optional<int64_t> lowestId = keys ? keys->lastOtkMinRemainingId() : std::nullopt;
    _ctx.diag().event(kKeysArea, QStringLiteral("prekey_state"),
        {{QStringLiteral("material_bytes"), QVariant::fromValue<qint64>(bundle.materialBytes)},
            {QStringLiteral("otk_seeds"), QVariant::fromValue<qint64>(bundle.otkSeedCount)},
            {QStringLiteral("otk_remaining"), remaining ? QVariant::fromValue<qint64>(*remaining) : QVariant()},
            {QStringLiteral("spk_id"), QVariant::fromValue<qint64>(bundle.signedPrekeyId)}});
    prefs.setBool(QString::fromLatin1(kKeysPublishedPrefix) + u'/' + profileId + u'/' + deviceId, ok);
    if (!ok) {
        prefs.remove(QString::fromLatin1(kLastKeysPublishAtKey));
        throw DevicesStateError(QStringLiteral("publishKeys returned ok=false"));
    }
    prefs.setInt(QString::fromLatin1(kLastKeysPublishAtKey), _ctx.clock().nowMs());
    if (remaining) {
        prefs.setInt(remainingKey, *remaining);
    }
    if (hygiene) {
        try {
            const int removed = co_await deviceKeys.pruneOneTimePrekeySeeds(
                deviceId, lowestId, _ctx.clock().nowMs(), remaining, profileId);
            _ctx.diag().event(kKeysArea, QStringLiteral("otk_pruned"),
                {{QStringLiteral("removed"), removed},
                    {QStringLiteral("allocated"), QVariant::fromValue<qint64>(allocate)},
                    {QStringLiteral("otk_remaining"),
                        remaining ? QVariant::fromValue<qint64>(*remaining) : QVariant()}});
        } catch (const std::exception& e) {
            _ctx.diag().event(
                kKeysArea, QStringLiteral("otk_prune_failed"), {{QStringLiteral("reason"), keysErrorTypeName(e)}});
        }
    }
}

QCoro::Task<QString> DevicesService::identityKeyPubB64()
{
    const QString profileId = _trimmedProfileId();
    const QString deviceId = _trimmedDeviceId();
    if (profileId.isEmpty() || deviceId.isEmpty()) {
        co_return QString();
    }
    DeviceKeys deviceKeys = DeviceKeys::create(_ctx);
    const DeviceKeyBundleV1 bundle = co_await deviceKeys.createOrLoadAndAllocateOtk(0, deviceId, profileId);
    co_return bundle.identityKeyPubB64;
}

QCoro::Task<bool> DevicesService::repairMissingCurrentDeviceKeysRegistration()
{
    auto alive = _lifetime.token();
    if (_host.devicesExistingKeysClient() == nullptr || _host.devicesTransportBlocked()) {
        co_return false;
    }
    QCoro::Task<bool> setup = _ensureKeysSetup(!_host.devicesRequiresProfileSelection(), true);
    const std::optional<bool> done = co_await awaitWithTimeout(_ctx.scheduler(), std::move(setup), 15'000);
    if (!done) {
        throw std::runtime_error("keys setup timeout during current device repair");
    }
    if (alive) {
        _host.devicesSetKeysOnline(true);
    }
    co_return true;
}

QCoro::Task<bool> DevicesService::_repairKeysIdentityForSendOnce()
{
    auto alive = _lifetime.token();
    const int64_t now = _ctx.clock().nowMs();
    if (_repairInFlight || (_lastRepairAtMs > 0 && now - _lastRepairAtMs < kRepairSpacingMs)) {
        co_return false;
    }
    _lastRepairAtMs = now;
    _repairInFlight = true;
    bool result = false;
    try {
        result = co_await repairMissingCurrentDeviceKeysRegistration();
    } catch (...) {
        result = false;
    }
    if (alive) {
        _repairInFlight = false;
    }
    co_return result;
}

bool DevicesService::_isMissingCurrentKeysDeviceError(const std::exception& error)
{
    const QString text = QString::fromUtf8(error.what()).toLower();
    for (const char* marker : {"unknown requester device", "bad requester device_id", "missing x-quorvell-device-id",
             "requester device missing identity key", "bad signature"}) {
        if (text.contains(QLatin1String(marker))) {
            return true;
        }
    }
    return false;
}

QCoro::Task<void> DevicesService::_clearDesktopLocalOnlyProfileState()
{
    const QString profileId = _trimmedProfileId();
    if (_isServerBackedProfileId(profileId)) {
        co_return;
    }
    PreferencesStore& prefs = _prefs();
    const std::optional<QString> previousDevice = prefs.getString(QStringLiteral("device_id"));
    const std::optional<QString> previousProfile = prefs.getString(QStringLiteral("profile_id"));
    _host.devicesSetProfileId(std::nullopt);
    const QString by = QStringLiteral("desktop_local_only_scrub");
    co_await IdentityJournal::recordProfileIdCleared(
        _ctx.paths(), by, false, _ctx.clock().nowMs(), previousDevice, previousProfile);
}

DesktopLinkFailure DevicesService::_desktopLinkFailureFromKeysPolicy(
    const KeysPolicyFailure& failure, const QString& unlinkedText)
{
    const QString message = failure.code() == KeysPolicyFailureCode::deviceUnlinked ? unlinkedText : failure.message();
    return DesktopLinkFailure(message, std::make_exception_ptr(failure));
}

} // namespace quorvell
