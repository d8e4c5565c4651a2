// History between two of Bob's computers, each with its own runtime, real
// store and content key, over the fake key server and relay: B2 asks, B1
// answers page by page through end-to-end encrypted control messages, and
// B2 stores what arrives under its own content key.

#include "messaging_test_support.h"

#include "crypto/content_crypto_provider.h"
#include "storage/app_db_events.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

const QString kLinkBob = QStringLiteral("prof-bob");

class LinkHistoryTest : public ::testing::Test {
protected:
    ~LinkHistoryTest() override
    {
        for (auto* d : {&b1, &b2}) {
            d->stopController();
        }
    }

    FakeKeyServer keys;
    FakeRelay relay;
    TestDevice b1{QStringLiteral("dev-b1"), kLinkBob};
    TestDevice b2{QStringLiteral("dev-b2"), kLinkBob};
};

TEST_F(LinkHistoryTest, TwoOwnComputersTransferPagedHistoryOverTheRelay)
{
    for (auto* d : {&b1, &b2}) {
        d->publish(keys, relay);
    }
    for (auto* d : {&b1, &b2}) {
        d->startController(keys, relay);
    }
    for (TestDevice* d : {&b1, &b2}) {
        runTask(d->controller->refreshContactDevices(kLinkBob));
        AppControllerTestPeer::setKnownOwnDevices(*d->controller, {QStringLiteral("dev-b1"), QStringLiteral("dev-b2")});
    }

    // B1 holds 60 messages of a chat with Alice, sealed under its own key.
    auto cipher = AppControllerTestPeer::takeContentCrypto(*b1.controller);
    const int64_t base = QDateTime::currentMSecsSinceEpoch() - 3'600'000;
    for (int i = 0; i < 60; ++i) {
        auto msg = std::make_shared<MsgEventV1>();
        msg->eventId = QStringLiteral("p-%1").arg(i);
        msg->text = QStringLiteral("old %1").arg(i);
        EventInsert e;
        e.eventId = QStringLiteral("m-%1").arg(i);
        e.convoId = QStringLiteral("prof-alice");
        e.type = QStringLiteral("msg");
        e.senderDeviceId = QStringLiteral("dev-a1");
        e.createdAtMs = base + i;
        e.localState = QStringLiteral("received");
        e.readAtMs = base + i;
        e.payloadEventId = msg->eventId;
        e.ciphertextB64 = QString::fromLatin1(
            b64Encode(cipher->encrypt(E2ePayloadV1(QStringLiteral("dev-a1"), base + i, {msg}).encode())));
        runTask(b1.controller->db()->events().insertEvent(e));
    }
    AppControllerTestPeer::putContentCrypto(*b1.controller, std::move(cipher));

    auto progress = std::make_shared<QList<PeerHistoryChunkProgress>>();
    QObject::connect(&b2.controller->peerHistory(), &HistoryTransferService::peerHistoryChunks,
        [progress](const PeerHistoryChunkProgress& p) { progress->append(p); });
    runTask(b2.controller->requestPeerHistory(QStringLiteral("catch-up-1")));

    // Two pages: 50 rows, then the last 10 with done.
    ASSERT_TRUE(spinUntil(
        [&] {
            TestRuntime::drainEvents();
            return !progress->isEmpty() && progress->last().done;
        },
        30000));
    ASSERT_EQ(progress->size(), 2);
    EXPECT_FALSE(progress->at(0).done);
    EXPECT_TRUE(progress->at(0).nextCursor.has_value());
    EXPECT_EQ(b2.controller->peerHistory().peerHistoryBackfilledCount(), 60);

    for (int i : {0, 37, 59}) {
        const auto row = runTask(b2.controller->db()->events().eventGet(QStringLiteral("m-%1").arg(i)));
        ASSERT_TRUE(row.has_value()) << i;
        EXPECT_EQ(runTask(b2.controller->decryptPlainAsync(ChatEvent::fromRow(*row))), QStringLiteral("old %1").arg(i));
    }
}

// A registered computer holds its profile's secret, which key set-up
// needs before a link request.
void holdProfileSecret(TestDevice& d)
{
    runTask(SecureSecrets::create(d.rt.ctx).setProfileSecretB64(d.profile, QString::fromLatin1(kProfileSecretB64)));
}

TEST_F(LinkHistoryTest, ALinkRequestOfARegisteredComputerCarriesItsIdentityKey)
{
    b1.publish(keys, relay);
    holdProfileSecret(b1);
    b1.startController(keys, relay);
    const DesktopLinkRequest request = runTask(b1.controller->createDesktopLinkRequest());
    EXPECT_EQ(request.status, desktop_link_status::kPending);
    EXPECT_EQ(request.targetDeviceId, QStringLiteral("dev-b1"));
    EXPECT_EQ(b1.controller->authFlowState(), AuthFlowState::qrSessionPending);
    EXPECT_EQ(b1.rt.prefs->getBool(QStringLiteral("desktop_auth_required_after_logout_v1")), true);
    ASSERT_EQ(AppControllerTestPeer::devices(*b1.controller).desktopLinkRequests().size(), 1);

    DeviceKeys dk = DeviceKeys::create(b1.rt.ctx);
    const auto identity = runTask(dk.loadIdentityKeyPair(QStringLiteral("dev-b1"), kLinkBob));
    const QString qr = b1.controller->buildDesktopLinkQrPayload(request);
    EXPECT_TRUE(qr.contains(QStringLiteral("/link-device#v=1&type=quorvell_desktop_link_v1&request_id=")));
    EXPECT_TRUE(qr.endsWith(QStringLiteral("&identity_key=") + QString::fromLatin1(b64Encode(identity.publicKey))));

    b1.controller->cancelDesktopLinkRequest(request.requestId);
    EXPECT_EQ(AppControllerTestPeer::devices(*b1.controller).desktopLinkRequests().at(0).status,
        desktop_link_status::kCancelled);
}

// The bundle a phone sends for a request of this computer.
Json linkBundleFor(const DesktopLinkRequest& request, const QString& contentKeyB64)
{
    Json b = Json::object();
    b["request_id"] = request.requestId.toStdString();
    b["request_nonce"] = request.requestNonce.toStdString();
    b["target_profile_id"] = request.targetProfileId.toStdString();
    b["target_device_id"] = request.targetDeviceId.toStdString();
    b["profile_id"] = "prof-account";
    b["profile_secret_b64"] = "YWNjb3VudC1zZWNyZXQ=";
    b["crypto_key_b64"] = contentKeyB64.toStdString();
    b["server_binding"] = "keys=https://keys.example:443;relay=https://relay.example:443";
    b["sender_device_id"] = "dev-phone";
    b["files_b64_by_relative_path"] = Json{{"profile/avatar.png", "aW1n"}};
    return b;
}

std::optional<QByteArray> linkKeychainContentKey(TestRuntime& rt)
{
    SecureSecrets secrets = SecureSecrets::create(rt.ctx);
    auto key = runTask(secrets.readCryptoKeyIfExists());
    if (!key) {
        return std::nullopt;
    }
    return QByteArray(reinterpret_cast<const char*>(key->data()), static_cast<qsizetype>(key->size()));
}

TEST_F(LinkHistoryTest, ASyncBundleSwapsTheIdentityOrLeavesThePreviousOneWhole)
{
    const QString newKeyB64 = QString::fromLatin1(b64Encode(QByteArray(32, 'k')));
    for (const bool failing : {true, false}) {
        SCOPED_TRACE(failing ? "failing apply" : "good apply");
        TestDevice d{failing ? QStringLiteral("dev-f1") : QStringLiteral("dev-g1"), kLinkBob};
        d.publish(keys, relay);
        holdProfileSecret(d);
        d.startController(keys, relay);
        d.rt.prefs->setBool(QStringLiteral("keys_published_v1_old"), true);
        const DesktopLinkRequest request = runTask(d.controller->createDesktopLinkRequest());
        const auto previousKey = linkKeychainContentKey(d.rt);
        ASSERT_TRUE(previousKey);
        const QString store = AppDb::databasePath(d.rt.ctx);
        ASSERT_TRUE(QFile::exists(store));
        if (failing) {
            // A folder on the way of a restored file that is a link: the
            // file step refuses it after the store was set aside.
            const QString docs = d.rt.docsDir();
            QDir().mkpath(docs);
            QDir().mkpath(d.rt.dir.filePath(QStringLiteral("elsewhere")));
            ASSERT_TRUE(QFile::link(d.rt.dir.filePath(QStringLiteral("elsewhere")), docs + QStringLiteral("/profile")));
        }
        const auto payload = DesktopLinkSyncPayload::tryParseDecoded(linkBundleFor(request, newKeyB64));
        ASSERT_TRUE(payload);
        QSignalSpy restarts(d.controller.get(), &AppController::restartRequested);
        AppControllerTestPeer::devices(*d.controller)
            ._replaceDesktopLinkRequests({request.copyWith(desktop_link_status::kScanned)});
        bool threw = false;
        try {
            runTask(AppControllerTestPeer::desktopLink(*d.controller)._applyDesktopSyncBundle(*payload));
        } catch (const std::exception&) {
            threw = true;
        }
        EXPECT_EQ(threw, failing);
        if (failing) {
            // Restarted on the previous identity, which is whole.
            EXPECT_EQ(d.rt.prefs->getString(QStringLiteral("profile_id")), kLinkBob);
            EXPECT_EQ(d.rt.prefs->getString(QStringLiteral("device_id")), d.device);
            EXPECT_TRUE(d.rt.prefs->containsKey(QStringLiteral("keys_published_v1_old")));
            EXPECT_EQ(linkKeychainContentKey(d.rt), previousKey);
            SecureSecrets secrets = SecureSecrets::create(d.rt.ctx);
            EXPECT_FALSE(runTask(secrets.getProfileSecretB64(QStringLiteral("prof-account"))));
            EXPECT_TRUE(QFile::exists(store));
            EXPECT_FALSE(QFile::exists(store + QStringLiteral(".swap-previous")));
        } else {
            EXPECT_EQ(restarts.size(), 1);
            EXPECT_EQ(d.rt.prefs->getString(QStringLiteral("profile_id")), QStringLiteral("prof-account"));
            EXPECT_NE(d.rt.prefs->getString(QStringLiteral("device_id")), d.device);
            EXPECT_FALSE(d.rt.prefs->containsKey(QStringLiteral("keys_published_v1_old")));
            EXPECT_EQ(linkKeychainContentKey(d.rt), QByteArray(32, 'k'));
            EXPECT_FALSE(QFile::exists(store));
            EXPECT_EQ(d.rt.prefs->getBool(QStringLiteral("desktop_auth_required_after_logout_v1")), false);
            EXPECT_EQ(d.controller->authFlowState(), AuthFlowState::authenticated);
            QFile avatar(d.rt.docsDir() + QStringLiteral("/profile/avatar.png"));
            ASSERT_TRUE(avatar.open(QIODevice::ReadOnly));
            EXPECT_EQ(avatar.readAll(), QByteArrayLiteral("img"));
        }
        d.stopController();
    }
}

} // namespace
} // namespace quorvell::test
