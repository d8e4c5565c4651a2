// A running controller restored from a safe backup: the running system
// stops, the store closes, the preferences and keychain describe the
// restored device, and the root is asked for a fresh controller, which comes
// up as that device.

#include "app/app_controller.h"
#include "app_controller_peer.h"

#include "core/base64.h"
#include "crypto/primitives.h"
#include "security/device_keys.h"
#include "security/secure_secrets.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

using Peer = AppControllerTestPeer;

TEST(AppControllerAccountBackup, RestoreStopsTheAccountAndRestartsAsTheBackedUpDevice)
{
    // The backed-up device's keys, made on another installation.
    TestRuntime other;
    other.installPrefs();
    (void)runTask(DeviceKeys::create(other.ctx).loadIdentityKeyPair(QStringLiteral("dev-r"), QStringLiteral("prof-r")));
    SafeBackupPlainV1 plain;
    plain.profileId = QStringLiteral("prof-r");
    plain.profileSecretB64 = QString::fromLatin1(b64Encode(crypto::randomBytes(32)));
    plain.deviceId = QStringLiteral("dev-r");
    plain.deviceKeysMaterialJson
        = runTask(DeviceKeys::create(other.ctx).exportMaterialJson(QStringLiteral("dev-r"), QStringLiteral("prof-r")))
              .value_or(QString());
    plain.myNickname = QStringLiteral("Restored");

    TestRuntime rt;
    PreferencesStore& prefs = rt.installPrefs();
    prefs.setString(QStringLiteral("device_id"), QStringLiteral("dev-old"));
    prefs.setString(QStringLiteral("profile_id"), QStringLiteral("prof-old"));
    prefs.setString(QStringLiteral("keys_published_v1:dev-old"), QStringLiteral("1"));
    auto controller = std::make_unique<AppController>(rt.ctx);
    Peer::setUnreachableServers(*controller);
    rt.drive(controller->init());
    ASSERT_NE(controller->db(), nullptr);
    // A backup of this build's servers (another binding signs the profile out).
    plain.serverBinding = Peer::environmentServerBinding(*controller);

    QSignalSpy restarts(controller.get(), &AppController::restartRequested);
    rt.drive(Peer::accountBackup(*controller).restoreFromSafeBackup(plain, true));
    EXPECT_EQ(restarts.size(), 1);
    EXPECT_EQ(controller->db(), nullptr);
    EXPECT_EQ(controller->deviceId(), QStringLiteral("dev-r"));
    EXPECT_EQ(prefs.getString(QStringLiteral("profile_id")), QStringLiteral("prof-r"));
    EXPECT_EQ(prefs.getStringList(QStringLiteral("known_own_device_ids_v1")), QStringList{QStringLiteral("dev-r")});
    EXPECT_FALSE(prefs.containsKey(QStringLiteral("keys_published_v1:dev-old")));
    EXPECT_EQ(prefs.getBool(QStringLiteral("onboarding_complete_v1")), true);
    rt.drive(controller->dispose());
    controller.reset();

    // What the root does on the restart event.
    auto fresh = std::make_unique<AppController>(rt.ctx);
    Peer::setUnreachableServers(*fresh);
    rt.drive(fresh->init());
    EXPECT_EQ(fresh->profileId(), QStringLiteral("prof-r"));
    EXPECT_EQ(fresh->deviceId(), QStringLiteral("dev-r"));
    EXPECT_NE(fresh->db(), nullptr);
    EXPECT_EQ(
        rt.drive(SecureSecrets::create(rt.ctx).getProfileSecretB64(QStringLiteral("prof-r"))), plain.profileSecretB64);
    rt.drive(fresh->dispose());
}

TEST(AppControllerAccountBackup, FailedRestoreRestartsOnThePreviousIdentity)
{
    TestRuntime other;
    other.installPrefs();
    (void)runTask(DeviceKeys::create(other.ctx).loadIdentityKeyPair(QStringLiteral("dev-r"), QStringLiteral("prof-r")));
    SafeBackupPlainV1 plain;
    plain.profileId = QStringLiteral("prof-r");
    plain.profileSecretB64 = QString::fromLatin1(b64Encode(crypto::randomBytes(32)));
    plain.deviceId = QStringLiteral("dev-r");
    plain.deviceKeysMaterialJson
        = runTask(DeviceKeys::create(other.ctx).exportMaterialJson(QStringLiteral("dev-r"), QStringLiteral("prof-r")))
              .value_or(QString());

    TestRuntime rt;
    PreferencesStore& prefs = rt.installPrefs();
    prefs.setString(QStringLiteral("device_id"), QStringLiteral("dev-old"));
    prefs.setString(QStringLiteral("profile_id"), QStringLiteral("prof-old"));
    auto controller = std::make_unique<AppController>(rt.ctx);
    Peer::setUnreachableServers(*controller);
    rt.drive(controller->init());
    ASSERT_NE(controller->db(), nullptr);
    plain.serverBinding = Peer::environmentServerBinding(*controller);
    const Json prefsBefore = prefs.snapshot();

    // The keychain refuses the restored profile secret.
    rt.keychain->failNext(InMemoryKeychainBackend::Op::write, QString(),
        KeychainException(QString::fromLatin1(KeychainException::kOther), QStringLiteral("injected")));
    QSignalSpy restarts(controller.get(), &AppController::restartRequested);
    EXPECT_THROW(
        rt.drive(Peer::accountBackup(*controller).restoreFromSafeBackup(plain, true)), SafeBackupRestoreFailed);
    EXPECT_EQ(restarts.size(), 1);
    EXPECT_EQ(prefs.getString(QStringLiteral("profile_id")), QStringLiteral("prof-old"));
    EXPECT_EQ(prefs.snapshot().size(), prefsBefore.size());
    EXPECT_EQ(rt.drive(SecureSecrets::create(rt.ctx).getProfileSecretB64(QStringLiteral("prof-r"))), std::nullopt);
    rt.drive(controller->dispose());
    controller.reset();

    // What the root does on the restart event: the previous account, store and all.
    auto fresh = std::make_unique<AppController>(rt.ctx);
    Peer::setUnreachableServers(*fresh);
    rt.drive(fresh->init());
    EXPECT_EQ(fresh->deviceId(), QStringLiteral("dev-old"));
    EXPECT_NE(fresh->db(), nullptr);
    rt.drive(fresh->dispose());
}

} // namespace
} // namespace quorvell::test
