// History between two of Bob's computers, each with its own runtime, real
// store and content key, over the fake key server and relay: B2 asks, B1
// answers page by page through end-to-end encrypted control messages, and
// B2 stores what arrives under its own content key.

#include "messaging_test_support.h"

#include "crypto/content_crypto_provider.h"
#include "storage/app_db_events.h"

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

TEST_F(LinkHistoryTest, ALinkRequestOfARegisteredComputerCarriesItsIdentityKey)
{
    b1.publish(keys, relay);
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

} // namespace
} // namespace quorvell::test
