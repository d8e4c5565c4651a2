#pragma once

// One account of a backup test: a TestRuntime (its own folder, keychain and
// virtual clock) with the backup service over a small host. Accounts of one
// test exchange guardian commands through a shared postbox that delivers
// when the test says so, as the relay would later.

#include "account_backup/account_backup_service.h"
#include "core/base64.h"
#include "core/preferences_store.h"
#include "crypto/primitives.h"
#include "l10n/app_localizations.h"
#include "security/device_keys.h"
#include "security/secure_secrets.h"
#include "storage/app_db.h"
#include "support/test_runtime.h"
#include "transport/keys_client.h"

#include <QDateTime>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <tuple>

namespace quorvell::test {

class BackupAccount;

// Control messages between the accounts of one test.
struct Postbox {
    std::deque<std::tuple<QString, QString, QString>> queue; // from, to, text
    std::map<QString, BackupAccount*> byProfile;
    void deliverAll();
};

class BackupAccount final : public AccountBackupHost {
public:
    // The fake key server keeps real time, so the virtual clock starts now.
    BackupAccount()
        : rt(QDateTime::currentMSecsSinceEpoch())
    {
        rt.installPrefs();
        service = std::make_unique<AccountBackupService>(rt.ctx, *this);
        service->startLocal();
    }
    ~BackupAccount() override
    {
        service.reset();
        if (db) {
            runTask(db->close());
        }
    }

    // A signed-in account: ids in the preferences, the profile secret, the
    // device keys, the content key and an open store.
    void signIn(const QString& profile, const QString& device)
    {
        profileId = profile;
        deviceId = device;
        prefs().setString(QStringLiteral("profile_id"), profile);
        prefs().setString(QStringLiteral("device_id"), device);
        SecureSecrets secrets = SecureSecrets::create(rt.ctx);
        profileSecret = QString::fromLatin1(b64Encode(crypto::randomBytes(32)));
        runTask(secrets.setProfileSecretB64(profile, profileSecret));
        identity = runTask(DeviceKeys::create(rt.ctx).loadIdentityKeyPair(device, profile));
        (void)runTask(secrets.getOrCreateCryptoKey(true));
        openStore();
    }
    // What a fresh install has before sign-in: a store passphrase.
    void freshInstall() { (void)runTask(SecureSecrets::create(rt.ctx).getOrCreateDbPassphrase()); }
    void openStore()
    {
        const QString pass = runTask(SecureSecrets::create(rt.ctx).getOrCreateDbPassphrase());
        db = runTask(AppDb::open(rt.ctx, SecretBuffer(pass.toUtf8())));
    }
    PreferencesStore& prefs() { return *rt.prefs; }
    QString exportedKeys()
    {
        return runTask(DeviceKeys::create(rt.ctx).exportMaterialJson(deviceId, profileId)).value_or(QString());
    }

    // ---- AccountBackupHost ----
    AppDb* backupStore() override { return db.get(); }
    PreferencesStore& backupPreferences() override { return *rt.prefs; }
    KeysClient* backupKeysClient() override { return keys.get(); }
    QString backupProfileId() const override { return profileId; }
    QString backupDeviceId() const override { return deviceId; }
    std::optional<QString> backupTransportBlockedReason() const override { return blockedReason; }
    QString backupCurrentServerBinding() const override
    {
        return QStringLiteral("keys=https://keys.example:443;relay=https://relay.example:443");
    }
    std::optional<QString> backupAcceptedChoice(const QString&, const QString& value) const override
    {
        if (value == u"unknown_preset") {
            return std::nullopt;
        }
        return value;
    }
    std::unique_ptr<AppLocalizations> backupLocalizations() const override
    {
        return lookupAppLocalizations(l10n::LocaleCodes{QStringLiteral("en"), QString(), QString()});
    }
    QCoro::Task<QSet<QString>> backupDisappearingMediaBlobIds() override { co_return QSet<QString>(); }
    void backupRaiseChange() override { ++changes; }
    QCoro::Task<void> backupStopRuntime() override
    {
        ++stops;
        if (failStop) {
            throw std::runtime_error("injected: stop");
        }
        keys.reset();
        if (db) {
            co_await db->close();
            db.reset();
        }
    }
    QCoro::Task<void> backupClearLocalProfileMediaCaches() override
    {
        ++mediaClears;
        co_return;
    }
    void backupSetDesktopAuthRequired(bool required) override { desktopAuthRequired = required; }
    void backupMarkOnboardingComplete() override
    {
        if (failOnboarding) {
            throw std::runtime_error("injected: onboarding");
        }
        onboardingCompleted = true;
    }
    void backupRestartAfterFailedRestore() override { ++restartsAfterFailure; }
    QCoro::Task<void> backupRestartForNewIdentity(QString newDeviceId, QStringList ownDeviceIds) override
    {
        restartedAs = newDeviceId;
        restartOwnDevices = ownDeviceIds;
        co_return;
    }
    QCoro::Task<void> backupSendControlMessage(QString toProfileId, QString text, bool strict) override
    {
        if (sendFails) {
            throw std::runtime_error("send failed");
        }
        lastSendStrict = strict;
        if (postbox != nullptr) {
            postbox->queue.emplace_back(profileId, toProfileId, text);
        }
        co_return;
    }

    TestRuntime rt;
    std::unique_ptr<AccountBackupService> service;
    std::unique_ptr<AppDb> db;
    std::unique_ptr<KeysClient> keys;
    QString profileId;
    QString deviceId;
    QString profileSecret;
    crypto::Ed25519KeyPair identity;
    std::optional<QString> blockedReason;
    Postbox* postbox = nullptr;
    bool sendFails = false;
    bool lastSendStrict = false;
    int changes = 0;
    int stops = 0;
    bool desktopAuthRequired = true;
    bool onboardingCompleted = false;
    std::optional<QString> restartedAs;
    QStringList restartOwnDevices;
    int restartsAfterFailure = 0;
    int mediaClears = 0;
    bool failStop = false;
    bool failOnboarding = false;
};

inline void Postbox::deliverAll()
{
    for (int guard = 0; !queue.empty() && guard < 1000; ++guard) {
        auto [from, to, text] = queue.front();
        queue.pop_front();
        if (auto it = byProfile.find(to); it != byProfile.end()) {
            runTask(it->second->service->_handleGuardianCommand(from, text));
        }
    }
}

} // namespace quorvell::test
