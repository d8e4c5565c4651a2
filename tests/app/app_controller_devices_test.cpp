#include "app/app_controller.h"
#include "app_controller_peer.h"
#include "devices/desktop_link_flow.h"

#include "core/preferences_store.h"
#include "devices/devices_service.h"
#include "inbound/inbound_router.h"
#include "security/device_keys.h"
#include "security/secure_secrets.h"
#include "storage/app_db.h"
#include "storage/app_db_stickers.h"
#include "support/fakes/fake_key_server.h"
#include "support/fakes/relay_http_routes.h"
#include "support/list_fields.h"

#include <QDateTime>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

using Peer = AppControllerTestPeer;

const QString kLinkPrefKey = QStringLiteral("desktop_link_requests_v1");

QString storedLinkRequest(const char* id, int64_t expiresAtMs, const char* status = "pending")
{
    return QStringLiteral(R"({"request_id":"%1","target_profile_id":"p1","target_device_id":"d1",)"
                          R"("request_nonce":"n1","expires_at_ms":%2,"status":"%3"})")
        .arg(QString::fromLatin1(id))
        .arg(expiresAtMs)
        .arg(QString::fromLatin1(status));
}

QStringList requestIdsOf(const QList<DesktopLinkRequest>& list)
{
    return fieldsOf(list, &DesktopLinkRequest::requestId);
}

class AppControllerDevicesTest : public RuntimeTest {
protected:
    void SetUp() override { installPrefs(); }
    std::unique_ptr<AppController> started()
    {
        auto c = std::make_unique<AppController>(ctx);
        Peer::setUnreachableServers(*c);
        drive(c->init());
        return c;
    }
};

TEST_F(AppControllerDevicesTest, StartUpLoadsTheUnexpiredLinkRequestsAndTheOwnDevices)
{
    prefs->setString(QStringLiteral("device_id"), QStringLiteral("dev-self"));
    prefs->setStringList(QStringLiteral("known_own_device_ids_v1"),
        {QStringLiteral(" dev-2 "), QString(), QStringLiteral("  "), QStringLiteral("dev-3")});
    prefs->setString(kLinkPrefKey,
        QStringLiteral("[%1, %2, 7]")
            .arg(storedLinkRequest("live", nowMs() + 60'000), storedLinkRequest("old", nowMs(), "applied")));
    auto c = started();
    EXPECT_EQ(requestIdsOf(Peer::devices(*c).desktopLinkRequests()), QStringList{QStringLiteral("live")});
    EXPECT_EQ(Peer::devices(*c).knownOwnDeviceIds(),
        (QSet<QString>{QStringLiteral("dev-self"), QStringLiteral("dev-2"), QStringLiteral("dev-3")}));
    drive(c->dispose());
}

TEST_F(AppControllerDevicesTest, UnreadableStoredRequestsLoadAsNone)
{
    const QString unreadable[] = {
        QStringLiteral("[{\"request_id\":"),
        QStringLiteral("[%1, {\"request_id\":\"x\",\"target_profile_id\":\"p\",\"target_device_id\":\"d\","
                       "\"request_nonce\":\"n\",\"created_at_ms\":\"soon\"}]")
            .arg(storedLinkRequest("live", nowMs() + 60'000)),
    };
    for (const QString& text : unreadable) {
        SCOPED_TRACE(text.toStdString());
        prefs->setString(kLinkPrefKey, text);
        auto c = started();
        EXPECT_TRUE(Peer::devices(*c).desktopLinkRequests().isEmpty());
        drive(c->dispose());
    }
}

TEST_F(AppControllerDevicesTest, SavingDropsExpiredRequestsWhateverTheirStatus)
{
    prefs->setString(kLinkPrefKey,
        QStringLiteral("[%1, %2]")
            .arg(storedLinkRequest("short", nowMs() + 1'000, "applied"),
                storedLinkRequest("long", nowMs() + 3'600'000)));
    auto c = started();
    ASSERT_EQ(requestIdsOf(Peer::devices(*c).desktopLinkRequests()).size(), 2);
    advanceMs(1'000);
    Peer::devices(*c)._saveDesktopLinkRequestsToPrefs();
    EXPECT_EQ(requestIdsOf(Peer::devices(*c).desktopLinkRequests()), QStringList{QStringLiteral("long")});
    EXPECT_EQ(requestIdsOf(decodeDesktopLinkRequests(prefs->getString(kLinkPrefKey), 0)),
        QStringList{QStringLiteral("long")});
    drive(c->dispose());
}

TEST_F(AppControllerDevicesTest, TheTestIdentityScrubForgetsTheLinkRequestsItRemoves)
{
    prefs->setString(QStringLiteral("profile_id"), QStringLiteral("desktop-test-id"));
    prefs->setString(kLinkPrefKey, QStringLiteral("[%1]").arg(storedLinkRequest("live", nowMs() + 60'000)));
    auto c = started();
    EXPECT_TRUE(Peer::devices(*c).desktopLinkRequests().isEmpty());
    Peer::devices(*c)._saveDesktopLinkRequestsToPrefs();
    EXPECT_EQ(prefs->getString(kLinkPrefKey), QStringLiteral("[]"));
    drive(c->dispose());
}

// A controller of one runtime against the loopback key server (the relay is
// unreachable): new account, identity repair, reset and deletion.
class AppControllerIdentityTest : public RuntimeTest {
protected:
    void SetUp() override
    {
        // The key server's clock is the runtime's virtual one.
        keys.clockOffsetMs = nowMs() - QDateTime::currentMSecsSinceEpoch();
        installPrefs();
    }
    void TearDown() override
    {
        if (c) {
            drive(c->dispose());
        }
    }
    void start()
    {
        c = std::make_unique<AppController>(ctx);
        Peer::setServers(*c, QString::fromStdString(keys.baseUrl()), QStringLiteral("https://relay.invalid"),
            QStringLiteral("wss://relay.invalid/ws"));
        restarts = std::make_unique<QSignalSpy>(c.get(), &AppController::restartRequested);
        run(c->init());
    }
    // Runs the task on the real event loop; a short timer that is due (a
    // back-off, never a request's time limit) has virtual time jump to it.
    template <class T> T run(QCoro::Task<T> task)
    {
        auto started = startTask(std::move(task));
        QElapsedTimer real;
        real.start();
        for (int turn = 1; !started.done(); ++turn) {
            if (real.elapsed() > scaledWaitMs(20'000)) {
                throw TaskTimedOut();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            drainEvents();
            const auto due = scheduler->nextDueMs();
            if (turn % 3 == 0 && due && *due - nowMs() <= 2'000) {
                advanceMs(std::max<int64_t>(0, *due - nowMs()));
            }
        }
        return started.take();
    }
    // A signed-in device of a profile the key server knows.
    void signedIn(const char* profile, const char* device)
    {
        keys.addProfile(profile, "c2VjcmV0LWk=");
        drive(SecureSecrets::create(ctx).setProfileSecretB64(
            QString::fromLatin1(profile), QStringLiteral("c2VjcmV0LWk=")));
        prefs->setString(QStringLiteral("profile_id"), QString::fromLatin1(profile));
        prefs->setString(QStringLiteral("device_id"), QString::fromLatin1(device));
    }

    FakeKeyServer keys;
    std::unique_ptr<AppController> c;
    std::unique_ptr<QSignalSpy> restarts;
};

TEST_F(AppControllerIdentityTest, ANewAccountRegistersAProfileAndTheRestartFindsItSignedIn)
{
    start();
    EXPECT_TRUE(c->requiresDesktopProfileSelection());
    run(c->_createDesktopAccountOnThisComputer(QStringLiteral("  Ann \t\t Lee ")));
    EXPECT_EQ(restarts->count(), 1);
    ASSERT_EQ(keys.createdProfiles().size(), 1u);
    const QString profile = QString::fromStdString(keys.createdProfiles().front());
    const QString device = prefs->getString(QStringLiteral("device_id")).value_or(QString());
    EXPECT_EQ(prefs->getString(QStringLiteral("profile_id")), profile);
    EXPECT_EQ(keys.devicesOf(profile.toStdString()), std::vector<std::string>{device.toStdString()});
    EXPECT_FALSE(keys.published(device.toStdString()).is_null());
    EXPECT_EQ(prefs->getString(QStringLiteral("my_nickname_v1")), QStringLiteral("Ann Lee"));
    EXPECT_EQ(prefs->getBool(QStringLiteral("desktop_auth_required_after_logout_v1")), false);
    // The restart event asks for a fresh controller; it starts signed in.
    // The saved binding names the loopback servers, which start-up would
    // take for another server than the built-in one: the test drops it.
    EXPECT_TRUE(prefs->getString(QStringLiteral("server_binding_v1"))
                    .value_or(QString())
                    .contains(QString::fromStdString(keys.baseUrl()).section(u':', 2)));
    prefs->remove(QStringLiteral("server_binding_v1"));
    drive(c->dispose());
    c.reset();
    start();
    EXPECT_FALSE(c->requiresDesktopProfileSelection());
    EXPECT_EQ(c->profileId(), profile);
    EXPECT_EQ(c->deviceId(), device);
}

TEST_F(AppControllerIdentityTest, ALongDisplayNameKeepsItsFirst32Characters)
{
    start();
    run(c->_createDesktopAccountOnThisComputer(QString(40, u'x')));
    EXPECT_EQ(prefs->getString(QStringLiteral("my_nickname_v1")), QString(32, u'x'));
}

TEST_F(AppControllerIdentityTest, IdentityRepairQueuesTheOldDeviceAndMarksTheReplacement)
{
    signedIn("prof-r", "dev-old");
    start();
    run(c->resetDesktopDeviceIdentityForRepair());
    const QString fresh = c->deviceId().value_or(QString());
    EXPECT_NE(fresh, QStringLiteral("dev-old"));
    EXPECT_EQ(prefs->getString(QStringLiteral("device_id")), fresh);
    EXPECT_EQ(prefs->getString(QStringLiteral("i1_replaces_hint_v1")), QStringLiteral("dev-old"));
    EXPECT_EQ(prefs->getBool(QStringLiteral("i1_announce_pending_v1")), true);
    EXPECT_EQ(prefs->getBool(QStringLiteral("allow_missing_current_device_repair_once_v1")), true);
    const QString queued = prefs->getString(QStringLiteral("pending_device_deletes_v1")).value_or(QString());
    EXPECT_TRUE(queued.contains(QStringLiteral(R"("pid":"prof-r","did":"dev-old")"))) << queued.toStdString();
    EXPECT_EQ(c->authFlowState(), AuthFlowState::unauthenticated);
    EXPECT_FALSE(c->currentDeviceRemoved());
}

TEST_F(AppControllerIdentityTest, AResetLeavesOnlyTheSurvivingPreferences)
{
    signedIn("prof-s", "dev-s");
    // (A saved server binding other than the built-in one would sign the
    // profile out at start-up, so none is set here.)
    const QStringList removed{QStringLiteral("my_nickname_v1"), QStringLiteral("safe_backup_auto_enabled_v1"),
        QStringLiteral("known_own_device_ids_v1"), QStringLiteral("keys_published_v1/prof-s/dev-s")};
    const QStringList surviving{QStringLiteral("app_theme_preset_id_v1"), QStringLiteral("transport_paths_enabled_v1"),
        QStringLiteral("notif_sound_enabled_v1")};
    for (const QString& key : removed + surviving) {
        prefs->setString(key, QStringLiteral("x"));
    }
    start();
    run(c->resetProfileAndLocalData());
    EXPECT_EQ(restarts->count(), 1);
    for (const QString& key : removed + QStringList{QStringLiteral("profile_id"), QStringLiteral("device_id")}) {
        EXPECT_FALSE(prefs->containsKey(key)) << key.toStdString();
    }
    for (const QString& key : surviving) {
        EXPECT_EQ(prefs->getString(key), QStringLiteral("x")) << key.toStdString();
    }
    EXPECT_EQ(prefs->getBool(QStringLiteral("desktop_auth_required_after_logout_v1")), true);
    EXPECT_FALSE(drive(SecureSecrets::create(ctx).getProfileSecretB64(QStringLiteral("prof-s"))).has_value());
    EXPECT_FALSE(c->deviceId().has_value());
    EXPECT_TRUE(c->requiresDesktopProfileSelection());
}

TEST_F(AppControllerIdentityTest, ADeletionNeitherServerConfirmedKeepsTheAccountForAnotherTry)
{
    signedIn("prof-d", "dev-d");
    start();
    // The device registered at start-up (in the background).
    ASSERT_TRUE(spinUntil([&] {
        drainEvents();
        return !keys.published("dev-d").is_null();
    }));
    keys.deleteProfileFailureStatus = 503;
    const AccountDeletionResult failed = run(c->deleteAccountEverywhere());
    EXPECT_FALSE(failed.relayConfirmed);
    EXPECT_FALSE(failed.keysConfirmed);
    EXPECT_FALSE(failed.localDataRemoved);
    EXPECT_EQ(restarts->count(), 0);
    EXPECT_EQ(prefs->getString(QStringLiteral("profile_id")), QStringLiteral("prof-d"));
    EXPECT_TRUE(drive(SecureSecrets::create(ctx).getProfileSecretB64(QStringLiteral("prof-d"))).has_value());
    EXPECT_GE(countLog(QStringLiteral("account_delete_partial")), 1);

    // Asked again once the key server answers: the account goes everywhere
    // it was confirmed, and from this computer.
    keys.deleteProfileFailureStatus = 0;
    const AccountDeletionResult done = run(c->deleteAccountEverywhere());
    EXPECT_TRUE(done.keysConfirmed);
    EXPECT_TRUE(done.localDataRemoved);
    EXPECT_EQ(keys.deletedProfiles(), std::vector<std::string>{"prof-d"});
    EXPECT_EQ(restarts->count(), 1);
    EXPECT_FALSE(prefs->containsKey(QStringLiteral("profile_id")));
}

TEST_F(AppControllerIdentityTest, ARevocationFromAnOwnDeviceResetsOnceTheKeyServerForgotThisDevice)
{
    signedIn("prof-w", "dev-w");
    start();
    ASSERT_TRUE(spinUntil([&] {
        drainEvents();
        return !keys.published("dev-w").is_null();
    }));
    keys.removeDevice("dev-w");
    InboundCommand command;
    command.kind = InboundCommandKind::sessionRevoked;
    command.text = buildSessionRevokedCommand({QStringLiteral("prof-w"), QStringLiteral("dev-w"), nowMs(),
        QStringLiteral("dev-phone"), QStringLiteral("end_session")});
    command.senderDeviceId = QStringLiteral("dev-phone");
    command.ownSender = true;
    EXPECT_TRUE(run(c->inboundRouter().route(command)));
    ASSERT_TRUE(spinUntil([&] {
        drainEvents();
        return restarts->count() == 1;
    }));
    EXPECT_EQ(countLog(QStringLiteral("self_evicted")), 1);
    EXPECT_FALSE(prefs->containsKey(QStringLiteral("profile_id")));
}

TEST_F(AppControllerIdentityTest, WithoutARelaySessionTheDeletionAsksThroughAOneRequestClient)
{
    FakeRelay relay;
    relay.clockOffsetMs = nowMs() - QDateTime::currentMSecsSinceEpoch();
    RelayHttpRoutes routes(relay);
    signedIn("prof-t", "dev-t");
    start();
    ASSERT_TRUE(spinUntil([&] {
        drainEvents();
        return !keys.published("dev-t").is_null();
    }));
    for (const auto& [kid, key] : relay.responseKeys()) {
        Peer::relayResponseKeys(*c).set(kid, key);
    }
    Peer::setServers(*c, QString::fromStdString(keys.baseUrl()), QString::fromStdString(relay.baseUrl()),
        QStringLiteral("wss://relay.invalid/ws"));
    if (Peer::relay(*c) != nullptr) {
        run(Peer::relay(*c)->close());
        Peer::installRelay(*c, nullptr);
    }
    const crypto::Ed25519KeyPair identity
        = drive(DeviceKeys::create(ctx).loadIdentityKeyPair(QStringLiteral("dev-t"), QStringLiteral("prof-t")));
    routes.addDevice("dev-t", identity.publicKey);
    routes.expectSigned("POST", "/v1/profile/delete",
        "QUORVELL-RELAY-HTTP-PROFILE-DELETE-V1\ndevice_id=dev-t\nprofile_id=prof-t\ndevice_ids=dev-t\n", 200,
        R"({"ok":true})");

    const AccountDeletionResult done = run(c->deleteAccountEverywhere());
    EXPECT_TRUE(done.relayConfirmed) << ::testing::PrintToString(routes.refusals());
    EXPECT_TRUE(done.keysConfirmed);
    EXPECT_TRUE(done.localDataRemoved);
    EXPECT_EQ(restarts->count(), 1);
}

TEST_F(AppControllerIdentityTest, WithoutARelaySessionOrAStoreTheDeletionIsRefusedAndNothingIsDeleted)
{
    signedIn("prof-u", "dev-u");
    start();
    if (Peer::relay(*c) != nullptr) {
        run(Peer::relay(*c)->close());
        Peer::installRelay(*c, nullptr);
    }
    std::unique_ptr<AppDb> store = Peer::takeStore(*c);
    run(store->close());
    try {
        run(c->deleteAccountEverywhere());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Local database is not ready");
    }
    EXPECT_TRUE(keys.deletedProfiles().empty());
    EXPECT_EQ(restarts->count(), 0);
    EXPECT_EQ(prefs->getString(QStringLiteral("profile_id")), QStringLiteral("prof-u"));
}

TEST_F(AppControllerIdentityTest, AProfileTheServerDeletedIsResetOnceAndTheNextStartSaysWhy)
{
    signedIn("prof-v", "dev-v");
    start();
    auto first = startTask(c->_handleDeletedProfileFromServer());
    // A second report while the first runs returns at once.
    run(c->_handleDeletedProfileFromServer());
    EXPECT_FALSE(first.done());
    ASSERT_TRUE(spinUntil([&] {
        drainEvents();
        return first.done();
    }));
    first.take();
    EXPECT_EQ(restarts->count(), 1);
    EXPECT_FALSE(prefs->containsKey(QStringLiteral("profile_id")));
    EXPECT_EQ(prefs->getString(QStringLiteral("pending_startup_warning_v1")),
        QStringLiteral("This account was deleted after inactivity."));
}

} // namespace
} // namespace quorvell::test
