// The recovery kit and social recovery: the owner seals a kit and hands one
// share to each guardian; a guardian keeps the share and, once it has seen
// and confirmed who asks, releases it to that requester; the requester opens
// the kit when enough shares have arrived and takes the profile over.

#include "account_backup/account_backup_p.h"
#include "account_backup/account_backup_service.h"
#include "backup/restore_error_classification.h"
#include "core/base64.h"
#include "core/diag_log.h"
#include "core/path_provider.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "diagnostics/identity_journal.h"
#include "l10n/app_localizations.h"
#include "security/account_identity.h"
#include "security/device_keys.h"
#include "security/secure_secrets.h"
#include "session/identity_swap_staging.h"
#include "storage/app_db.h"
#include "storage/app_db_kv.h"

#include <QSet>

#include <algorithm>
#include <typeinfo>

namespace quorvell {

using account_backup_detail::jsonText;

namespace {

QString pfx(const QString& value)
{
    QString v = value;
    v.remove(u'-');
    return v.left(8);
}

// The preferences a kit restore clears before it writes the new identity.
constexpr const char* kKitClearedPrefs[]
    = {"profile_id", "device_id", "server_binding_v1", "relay_next_seq", "allow_missing_current_device_repair_once_v1",
        "my_avatar_path_v1", "my_avatar_original_path_v1", "settings_privacy_delete_account_months_v1"};

// JSON records built outside the coroutines (GCC 12 mishandles brace lists
// in coroutine frames).
Json wrapIn(const char* key, const Json& value)
{
    Json j = Json::object();
    j[key] = value;
    return j;
}

Json ownerVersion(const QString& owner, int64_t version)
{
    Json j = Json::object();
    j["owner_profile_id"] = toStd(owner);
    j["version"] = version;
    return j;
}

Json requestRecord(const QString& profileId, const QString& nonce, int64_t atMs)
{
    Json j = Json::object();
    j["profile_id"] = toStd(profileId);
    j["nonce"] = toStd(nonce);
    j["created_at_ms"] = atMs;
    return j;
}

Json shareCommand(const QString& owner, const QString& ownerName, int64_t version, int64_t t, int64_t n,
    const QString& shareB64, const QString& blobB64)
{
    Json j = Json::object();
    j["v"] = 1;
    j["owner_profile_id"] = toStd(owner);
    j["owner_name"] = toStd(ownerName);
    j["version"] = version;
    j["t"] = t;
    j["n"] = n;
    j["share_b64"] = toStd(shareB64);
    j["blob_b64"] = toStd(blobB64);
    j["received_at_ms"] = 0;
    return j;
}

Json releaseCommand(const GuardianRelease& r)
{
    Json j = Json::object();
    j["v"] = 1;
    j["nonce"] = toStd(r.nonce);
    j["owner_profile_id"] = toStd(r.ownerProfileId);
    j["version"] = r.version;
    j["t"] = r.t;
    j["share_b64"] = toStd(r.shareB64);
    j["blob_b64"] = toStd(r.blobB64);
    return j;
}

} // namespace

QString AccountBackupService::_guardianCommand(const char* prefix, const Json& object)
{
    return QString::fromLatin1(prefix) + QString::fromLatin1(b64Encode(dumpJsonBytes(object), B64::url));
}

QCoro::Task<std::optional<Json>> AccountBackupService::_kvJson(QString key)
{
    AppDb* db = _host.backupStore();
    if (db == nullptr) {
        co_return std::nullopt;
    }
    const std::optional<QString> text = co_await db->kv().localKvGet(key);
    if (!text || text->isEmpty()) {
        co_return std::nullopt;
    }
    co_return parseJsonObject(text->toUtf8());
}

QCoro::Task<void> AccountBackupService::_kvSetJson(QString key, Json value)
{
    if (AppDb* db = _host.backupStore()) {
        co_await db->kv().localKvSet(key, QString::fromUtf8(dumpJsonBytes(value)));
    }
}

QCoro::Task<void> AccountBackupService::_kvDelete(QString key)
{
    if (AppDb* db = _host.backupStore()) {
        co_await db->kv().localKvDelete(key);
    }
}

QCoro::Task<void> AccountBackupService::_setHeldShareOwners(QStringList owners)
{
    owners.removeDuplicates();
    owners.sort();
    Json list = Json::array();
    for (const QString& o : owners) {
        list.push_back(toStd(o));
    }
    co_await _kvSetJson(QString::fromLatin1(kShareIndexKey), wrapIn("owners", list));
}

// ---- Recovery kit ----

QCoro::Task<RecoveryKitPlainV1> AccountBackupService::_collectRecoveryKitPlain()
{
    const RestoreIdentityMaterial m = co_await _collectRestoreIdentityMaterial();
    RecoveryKitPlainV1 kit;
    kit.profileId = m.profileId;
    kit.profileSecretB64 = m.profileSecretB64;
    kit.deviceId = m.deviceId;
    kit.deviceKeysMaterialJson = m.deviceKeysMaterialJson;
    kit.serverBinding = m.serverBinding;
    kit.accountIdentitySeedB64 = m.accountIdentitySeedB64;
    kit.validateRestorePayload();
    co_return kit;
}

QCoro::Task<QString> AccountBackupService::createRecoveryKitPayload(QString password)
{
    RecoveryKitPlainV1 kit = co_await _collectRecoveryKitPlain();
    co_return co_await RecoveryKitV1::encryptToPayload(password, std::move(kit));
}

QCoro::Task<void> AccountBackupService::restoreFromRecoveryKitPayload(QString password, QString payload)
{
    std::optional<RecoveryKitPlainV1> kit;
    std::exception_ptr failure;
    try {
        kit = co_await RecoveryKitV1::decryptFromPayload(password, payload);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        std::rethrow_exception(describeEncryptedRestoreError(failure));
    }
    co_await restoreFromRecoveryKit(std::move(*kit));
}

QCoro::Task<void> AccountBackupService::restoreFromRecoveryKit(RecoveryKitPlainV1 given)
{
    RecoveryKitPlainV1 kit;
    {
        std::exception_ptr failure;
        try {
            kit = RecoveryKitPlainV1::fromJson(given.toJson());
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            std::rethrow_exception(describeEncryptedRestoreError(failure));
        }
    }
    _ctx.diag().event(QStringLiteral("i1"), QStringLiteral("state_loss"),
        {{QStringLiteral("path"), QStringLiteral("restore_kit")}, {QStringLiteral("new_device"), false}});

    // The previous installation (store, preferences, keychain entries) is
    // kept aside until the kit's identity is fully in place, and comes back
    // when any step fails: a kit that cannot be applied loses nothing.
    IdentitySwapStaging staged(_host.backupPreferences());
    std::exception_ptr failure;
    try {
        co_await _replaceInstallationFromRecoveryKit(kit, staged);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await staged.rollback();
        const bool kept = staged.rolledBackCompletely();
        _ctx.diag().event(QStringLiteral("backup"), QStringLiteral("restore_rolled_back"),
            {{QStringLiteral("err"), account_backup_detail::shortErrorTag(failure)},
                {QStringLiteral("complete"), kept}});
        _host.backupRestartAfterFailedRestore();
        const std::unique_ptr<AppLocalizations> texts = _host.backupLocalizations();
        throw SafeBackupRestoreFailed(texts->desktopAuthRestoreFailed(failureText(failure)), failure, kept);
    }
    co_await staged.commit();
    // The previous profile's media go only once the kit's identity is in
    // place; they cannot be put back.
    try {
        co_await _host.backupClearLocalProfileMediaCaches();
    } catch (...) {
    }
    const QString deviceId = kit.deviceId.trimmed();
    QStringList ownIds;
    ownIds.append(deviceId);
    co_await _host.backupRestartForNewIdentity(deviceId, ownIds);
}

QCoro::Task<void> AccountBackupService::_replaceInstallationFromRecoveryKit(
    RecoveryKitPlainV1 kit, IdentitySwapStaging& staged)
{
    // No timer, client or store touches what is replaced below.
    co_await _host.backupStopRuntime();
    PreferencesStore& prefs = _host.backupPreferences();
    staged.rememberAllPreferences();
    RuntimeContext* ctx = &_ctx;
    auto setAside = [ctx] { return IdentitySwapStaging::setAsideLocalDatabaseFiles(*ctx); };
    auto putBack = [ctx] { return IdentitySwapStaging::restoreLocalDatabaseFiles(*ctx); };
    auto discard = [ctx] { return IdentitySwapStaging::discardLocalDatabaseFiles(*ctx); };
    co_await staged.setAsideStore(std::move(setAside), std::move(putBack), std::move(discard));
    try {
        co_await IdentityJournal::recordProfileIdCleared(_ctx.paths(), QStringLiteral("restore_from_recovery_kit"),
            true, _ctx.clock().nowMs(), prefs.getString(QStringLiteral("device_id")),
            prefs.getString(QStringLiteral("profile_id")));
    } catch (...) {
    }
    for (const char* key : kKitClearedPrefs) {
        prefs.remove(QString::fromLatin1(key));
    }
    for (const QString& key : prefs.keys()) {
        if (key.startsWith(QString::fromLatin1(kKeysPublishedPrefix))) {
            prefs.remove(key);
        }
    }
    _host.backupSetDesktopAuthRequired(false);
    const QString deviceId = kit.deviceId.trimmed();
    _writeIdentityPrefs(kit.profileId, deviceId, kit.serverBinding);
    co_await _stageRestoredIdentitySecrets(staged, kit.profileId, deviceId);
    co_await SecureSecrets::create(_ctx).setProfileSecretB64(kit.profileId, kit.profileSecretB64);
    co_await DeviceKeys::create(_ctx).importMaterialJson(deviceId, kit.profileId, kit.deviceKeysMaterialJson);
    if (kit.accountIdentitySeedB64 && !kit.accountIdentitySeedB64->isEmpty()) {
        try {
            co_await AccountIdentity::create(_ctx).importSeedB64(kit.profileId, *kit.accountIdentitySeedB64);
        } catch (const std::exception& e) {
            _ctx.diag().event(QStringLiteral("acct"), QStringLiteral("account_identity_restore_failed"),
                {{QStringLiteral("reason"), QString::fromLatin1(typeid(e).name())}});
        }
    }
}

// ---- Owner ----

QCoro::Task<std::optional<SocialRecoveryGuardiansState>> AccountBackupService::socialRecoveryGuardians()
{
    const std::optional<Json> stored = co_await _kvJson(QString::fromLatin1(kGuardiansKey));
    if (!stored) {
        co_return std::nullopt;
    }
    co_return SocialRecoveryGuardiansState::fromJson(*stored);
}

QCoro::Task<void> AccountBackupService::_sendGuardianRevoke(QString guardianProfileId, int64_t version)
{
    try {
        co_await _host.backupSendControlMessage(guardianProfileId,
            _guardianCommand(kGuardianRevokePrefix, ownerVersion(_host.backupProfileId(), version)), false);
    } catch (...) {
    }
}

QCoro::Task<SocialRecoveryGuardiansState> AccountBackupService::setupSocialRecovery(
    QStringList guardianProfileIds, int threshold)
{
    const QString own = _host.backupProfileId();
    QStringList guardians;
    for (const QString& id : guardianProfileIds) {
        const QString t = id.trimmed();
        if (!t.isEmpty() && t != own && !guardians.contains(t)) {
            guardians.append(t);
        }
    }
    const std::optional<SocialRecoveryGuardiansState> previous = co_await socialRecoveryGuardians();
    const int64_t version = previous ? previous->version + 1 : 1;
    RecoveryKitPlainV1 kit = co_await _collectRecoveryKitPlain();
    const std::optional<QString> autoPassword
        = own.isEmpty() ? std::nullopt : co_await SecureSecrets::create(_ctx).getSafeBackupAutoPassword(own);
    const SocialRecoverySetup setup = co_await SocialRecovery::createSetup(
        static_cast<int>(guardians.size()), std::move(kit), autoPassword, threshold, version);
    const int64_t now = _ctx.clock().nowMs();
    const QString ownerName
        = _host.backupPreferences().getString(QStringLiteral("my_nickname_v1")).value_or(QString()).trimmed();
    SocialRecoveryGuardiansState state;
    state.version = version;
    state.t = threshold;
    state.updatedAtMs = now;
    int failed = 0;
    for (int i = 0; i < guardians.size(); ++i) {
        const Json share = shareCommand(own, ownerName, version, threshold, static_cast<int64_t>(guardians.size()),
            setup.sharesB64.value(i), setup.blobB64);
        QString status = QStringLiteral("sent");
        try {
            co_await _host.backupSendControlMessage(guardians[i], _guardianCommand(kGuardianSharePrefix, share), false);
        } catch (...) {
            status = QStringLiteral("failed");
            ++failed;
        }
        state.guardians.push_back(SocialRecoveryGuardianEntry{guardians[i], status, now});
    }
    if (previous) {
        for (const SocialRecoveryGuardianEntry& old : previous->guardians) {
            if (!guardians.contains(old.profileId)) {
                co_await _sendGuardianRevoke(old.profileId, version);
            }
        }
    }
    co_await _kvSetJson(QString::fromLatin1(kGuardiansKey), state.toJson());
    _ctx.diag().event(QStringLiteral("social_recovery"), QStringLiteral("setup"),
        {{QStringLiteral("version"), static_cast<qlonglong>(version)}, {QStringLiteral("t"), threshold},
            {QStringLiteral("n"), static_cast<qlonglong>(guardians.size())}, {QStringLiteral("failed"), failed}});
    _notify();
    co_return state;
}

QCoro::Task<void> AccountBackupService::clearSocialRecovery()
{
    const std::optional<SocialRecoveryGuardiansState> stored = co_await socialRecoveryGuardians();
    if (!stored) {
        co_return;
    }
    for (const SocialRecoveryGuardianEntry& g : stored->guardians) {
        co_await _sendGuardianRevoke(g.profileId, stored->version + 1);
    }
    co_await _kvDelete(QString::fromLatin1(kGuardiansKey));
    _notify();
}

// ---- Guardian ----

QCoro::Task<std::vector<GuardianShare>> AccountBackupService::heldGuardianShares()
{
    std::vector<GuardianShare> out;
    const std::optional<Json> index = co_await _kvJson(QString::fromLatin1(kShareIndexKey));
    if (!index) {
        co_return out;
    }
    for (const std::string& owner : json::lenientStringList(*index, "owners")) {
        const std::optional<Json> stored = co_await _kvJson(QString::fromLatin1(kShareKeyPrefix) + toQString(owner));
        if (!stored) {
            continue;
        }
        try {
            if (auto share = GuardianShare::tryParse(*stored)) {
                out.push_back(*share);
            }
        } catch (...) {
        }
    }
    std::sort(out.begin(), out.end(),
        [](const GuardianShare& a, const GuardianShare& b) { return a.receivedAtMs > b.receivedAtMs; });
    co_return out;
}

QCoro::Task<GuardianReleaseRequest> AccountBackupService::describeGuardianReleaseRequest(
    QString ownerProfileId, QString requestCode)
{
    const std::optional<RecoveryRequestCode> code = RecoveryRequestCode::tryParse(requestCode.trimmed());
    if (!code) {
        throw BackupStateError(QStringLiteral("invalid request code"));
    }
    const QString owner = ownerProfileId.trimmed();
    const std::optional<Json> stored = co_await _kvJson(QString::fromLatin1(kShareKeyPrefix) + owner);
    std::optional<GuardianShare> share;
    try {
        share = stored ? GuardianShare::tryParse(*stored) : std::nullopt;
    } catch (...) {
        share.reset();
    }
    if (!share) {
        throw BackupStateError(QStringLiteral("no share for this person"));
    }
    GuardianReleaseRequest r;
    r.ownerProfileId = share->ownerProfileId;
    r.ownerName = share->ownerName;
    r.requesterProfileId = code->profileId;
    r.nonce = code->nonce;
    r.requesterIsOtherProfile = code->profileId != share->ownerProfileId;
    co_return r;
}

QCoro::Task<void> AccountBackupService::releaseGuardianShare(
    QString ownerProfileId, QString requestCode, QString confirmedRequesterProfileId)
{
    const GuardianReleaseRequest request = co_await describeGuardianReleaseRequest(ownerProfileId, requestCode);
    // The share leaves only for the requester the guardian saw and confirmed:
    // a code can name any profile.
    const QString confirmed = confirmedRequesterProfileId.trimmed();
    if (confirmed.isEmpty() || confirmed != request.requesterProfileId) {
        _ctx.diag().event(QStringLiteral("social_recovery"), QStringLiteral("release_refused"),
            {{QStringLiteral("owner"), pfx(request.ownerProfileId)},
                {QStringLiteral("to"), pfx(request.requesterProfileId)}});
        throw BackupStateError(QStringLiteral("requester not confirmed"));
    }
    const std::optional<Json> stored = co_await _kvJson(QString::fromLatin1(kShareKeyPrefix) + request.ownerProfileId);
    const std::optional<GuardianShare> share = stored ? GuardianShare::tryParse(*stored) : std::nullopt;
    if (!share) {
        throw BackupStateError(QStringLiteral("no share for this person"));
    }
    GuardianRelease release;
    release.nonce = request.nonce;
    release.ownerProfileId = share->ownerProfileId;
    release.version = share->version;
    release.t = share->t;
    release.shareB64 = share->shareB64;
    release.blobB64 = share->blobB64;
    const Json command = releaseCommand(release);
    co_await _host.backupSendControlMessage(
        request.requesterProfileId, _guardianCommand(kGuardianReleasePrefix, command), true);
    _ctx.diag().event(QStringLiteral("social_recovery"), QStringLiteral("released"),
        {{QStringLiteral("owner"), pfx(release.ownerProfileId)},
            {QStringLiteral("to"), pfx(request.requesterProfileId)}});
}

namespace {

std::optional<Json> decodeCommand(const QString& text, const char* prefix)
{
    const QString p = QString::fromLatin1(prefix);
    if (!text.startsWith(p)) {
        return std::nullopt;
    }
    const QByteArray body = text.mid(p.size()).trimmed().toLatin1();
    std::optional<QByteArray> bytes = b64Decode(body, B64::url);
    if (!bytes) {
        bytes = b64Decode(body, B64::urlNoPad);
    }
    if (!bytes) {
        return std::nullopt;
    }
    return parseJsonObject(*bytes);
}

} // namespace

QCoro::Task<void> AccountBackupService::_handleGuardianCommand(QString senderProfileId, QString text)
{
    const QString sender = senderProfileId.trimmed();
    const QString own = _host.backupProfileId();
    if (sender.isEmpty() || own.isEmpty() || sender == own) {
        co_return;
    }
    if (const auto json = decodeCommand(text, kGuardianSharePrefix)) {
        std::optional<GuardianShare> share;
        try {
            share = GuardianShare::tryParse(*json);
        } catch (...) {
            share.reset();
        }
        if (!share || share->ownerProfileId.trimmed() != sender) {
            co_return;
        }
        const QString key = QString::fromLatin1(kShareKeyPrefix) + sender;
        const std::optional<Json> heldJson = co_await _kvJson(key);
        std::optional<GuardianShare> held;
        try {
            held = heldJson ? GuardianShare::tryParse(*heldJson) : std::nullopt;
        } catch (...) {
            held.reset();
        }
        if (share->version < (held ? held->version : 0)) {
            co_return;
        }
        share->receivedAtMs = _ctx.clock().nowMs();
        co_await _kvSetJson(key, share->toJson());
        const std::optional<Json> index = co_await _kvJson(QString::fromLatin1(kShareIndexKey));
        QStringList owners;
        if (index) {
            for (const std::string& o : json::lenientStringList(*index, "owners")) {
                owners.append(toQString(o));
            }
        }
        owners.append(sender);
        co_await _setHeldShareOwners(owners);
        _ctx.diag().event(QStringLiteral("social_recovery"), QStringLiteral("share_held"),
            {{QStringLiteral("owner"), pfx(sender)},
                {QStringLiteral("version"), static_cast<qlonglong>(share->version)}});
        try {
            co_await _host.backupSendControlMessage(
                sender, _guardianCommand(kGuardianAckPrefix, ownerVersion(sender, share->version)), false);
        } catch (...) {
        }
        _notify();
        co_return;
    }
    if (const auto json = decodeCommand(text, kGuardianAckPrefix)) {
        std::optional<SocialRecoveryGuardiansState> state = co_await socialRecoveryGuardians();
        if (!state || json::lenientInt(*json, "version", 0) != state->version) {
            co_return;
        }
        bool changed = false;
        for (SocialRecoveryGuardianEntry& g : state->guardians) {
            if (g.profileId == sender && g.status != u"accepted") {
                g.status = QStringLiteral("accepted");
                g.updatedAtMs = _ctx.clock().nowMs();
                changed = true;
            }
        }
        if (changed) {
            co_await _kvSetJson(QString::fromLatin1(kGuardiansKey), state->toJson());
            _notify();
        }
        co_return;
    }
    if (const auto json = decodeCommand(text, kGuardianRevokePrefix)) {
        if (jsonText(*json, "owner_profile_id").value_or(QString()).trimmed() != sender) {
            co_return;
        }
        const QString key = QString::fromLatin1(kShareKeyPrefix) + sender;
        const std::optional<Json> heldJson = co_await _kvJson(key);
        std::optional<GuardianShare> held;
        try {
            held = heldJson ? GuardianShare::tryParse(*heldJson) : std::nullopt;
        } catch (...) {
            held.reset();
        }
        if (!held || json::lenientInt(*json, "version", 0) < held->version) {
            co_return;
        }
        co_await _kvDelete(key);
        const std::optional<Json> index = co_await _kvJson(QString::fromLatin1(kShareIndexKey));
        QStringList owners;
        if (index) {
            for (const std::string& o : json::lenientStringList(*index, "owners")) {
                if (toQString(o) != sender) {
                    owners.append(toQString(o));
                }
            }
        }
        co_await _setHeldShareOwners(owners);
        _notify();
        co_return;
    }
    if (const auto json = decodeCommand(text, kGuardianReleasePrefix)) {
        co_await _acceptGuardianRelease(*json);
    }
}

// ---- Requester ----

QCoro::Task<RecoveryRequestCode> AccountBackupService::startSocialRecoveryRequest()
{
    const QString own = _host.backupProfileId();
    if (own.isEmpty()) {
        throw BackupStateError(QStringLiteral("state not ready"));
    }
    const std::optional<Json> stored = co_await _kvJson(QString::fromLatin1(kRequestKey));
    if (stored && jsonText(*stored, "profile_id").value_or(QString()) == own) {
        co_return RecoveryRequestCode{own, jsonText(*stored, "nonce").value_or(QString())};
    }
    const RecoveryRequestCode code = RecoveryRequestCode::generate(own);
    co_await _kvSetJson(QString::fromLatin1(kRequestKey), requestRecord(own, code.nonce, _ctx.clock().nowMs()));
    co_await _kvDelete(QString::fromLatin1(kReleasesKey));
    co_return code;
}

QCoro::Task<void> AccountBackupService::cancelSocialRecoveryRequest()
{
    co_await _kvDelete(QString::fromLatin1(kRequestKey));
    co_await _kvDelete(QString::fromLatin1(kReleasesKey));
    _notify();
}

namespace {

std::vector<GuardianRelease> parseReleases(const std::optional<Json>& stored)
{
    std::vector<GuardianRelease> out;
    const Json* list = stored ? json::strictArray(*stored, "releases") : nullptr;
    if (list == nullptr) {
        return out;
    }
    for (const Json& item : *list) {
        if (!item.is_object()) {
            continue;
        }
        try {
            if (auto r = GuardianRelease::tryParse(item)) {
                out.push_back(*r);
            }
        } catch (...) {
        }
    }
    return out;
}

SocialRecoveryProgress progressOf(const std::vector<GuardianRelease>& releases)
{
    SocialRecoveryProgress p;
    if (releases.empty()) {
        return p;
    }
    p.threshold = static_cast<int>(releases.front().t);
    QSet<int> indexes;
    for (const GuardianRelease& r : releases) {
        const std::optional<QByteArray> bytes = b64Decode(r.shareB64);
        if (bytes && !bytes->isEmpty() && static_cast<uint8_t>(bytes->at(0)) > 0) {
            indexes.insert(static_cast<uint8_t>(bytes->at(0)));
        }
    }
    p.received = static_cast<int>(indexes.size());
    return p;
}

} // namespace

QCoro::Task<SocialRecoveryProgress> AccountBackupService::socialRecoveryProgress()
{
    co_return progressOf(parseReleases(co_await _kvJson(QString::fromLatin1(kReleasesKey))));
}

QCoro::Task<void> AccountBackupService::_acceptGuardianRelease(Json command)
{
    std::optional<GuardianRelease> release;
    try {
        release = GuardianRelease::tryParse(command);
    } catch (...) {
        release.reset();
    }
    if (!release) {
        co_return;
    }
    const std::optional<Json> request = co_await _kvJson(QString::fromLatin1(kRequestKey));
    if (!request || jsonText(*request, "nonce").value_or(QString()) != release->nonce) {
        co_return;
    }
    std::vector<GuardianRelease> releases = parseReleases(co_await _kvJson(QString::fromLatin1(kReleasesKey)));
    if (!releases.empty()
        && (releases.front().ownerProfileId != release->ownerProfileId
            || releases.front().version != release->version)) {
        if (releases.front().version >= release->version) {
            co_return;
        }
        releases.clear();
    }
    std::erase_if(releases, [&](const GuardianRelease& r) { return r.shareB64 == release->shareB64; });
    releases.push_back(*release);
    Json list = Json::array();
    for (const GuardianRelease& r : releases) {
        list.push_back(r.toJson());
    }
    co_await _kvSetJson(QString::fromLatin1(kReleasesKey), wrapIn("releases", list));
    _ctx.diag().event(QStringLiteral("social_recovery"), QStringLiteral("release_received"),
        {{QStringLiteral("count"), static_cast<qlonglong>(releases.size())},
            {QStringLiteral("t"), static_cast<qlonglong>(release->t)}});
    _notify();
    if (progressOf(releases).received < release->t) {
        co_return;
    }
    std::optional<SocialRecoveryResult> result;
    try {
        result = co_await SocialRecovery::recover(releases);
    } catch (const SocialRecoveryException& e) {
        _ctx.diag().event(
            QStringLiteral("social_recovery"), QStringLiteral("recover_failed"), {{QStringLiteral("code"), e.code()}});
        _socialRecoveryErrorCode = e.code();
        _notify();
        co_return;
    }
    _ctx.diag().event(QStringLiteral("social_recovery"), QStringLiteral("recovered"),
        {{QStringLiteral("owner"), pfx(result->kit.profileId)}});
    co_await _kvDelete(QString::fromLatin1(kRequestKey));
    co_await _kvDelete(QString::fromLatin1(kReleasesKey));
    const QString profileId = result->kit.profileId;
    const std::optional<QString> autoPassword = result->safeBackupAutoPassword;
    // The keychain item survives the restart; set it before the identity changes.
    if (autoPassword && !autoPassword->isEmpty()) {
        co_await SecureSecrets::create(_ctx).setSafeBackupAutoPassword(*autoPassword, profileId);
    }
    co_await restoreFromRecoveryKit(result->kit);
}

} // namespace quorvell
