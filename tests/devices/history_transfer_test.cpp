#include "devices/history_transfer_service.h"

#include "core/async.h"
#include "core/base64.h"
#include "crypto/content_crypto_provider.h"
#include "models/e2e_payload_v1.h"
#include "models/payload_events_v1.h"
#include "storage/app_db.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_events.h"
#include "storage/app_db_rooms.h"
#include "support/coro_test.h"
#include "support/test_runtime.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <sodium.h>

namespace quorvell {
namespace {

using test::TestRuntime;

const QString kHistoryProfile = QStringLiteral("acct-profile");

QByteArray historyPayload(const QString& sender, int64_t at, const QString& text)
{
    auto msg = std::make_shared<MsgEventV1>();
    msg->eventId = QStringLiteral("p-") + text;
    msg->text = text;
    return E2ePayloadV1(sender, at, {msg}).encode();
}

QCoro::Task<void> deliverHistory(HistoryTransferService* to, QString text, QString fromDevice, QString fromProfile)
{
    co_await to->handlePeerHistoryCommand(text, fromDevice, fromProfile);
}

// One of the account's devices: its own runtime, store and content key.
// Control messages go straight to the other device's inbound handling, as
// the relay would hand them over.
class HistoryDevice final : public HistoryTransferHost {
public:
    explicit HistoryDevice(QString id)
        : deviceId(std::move(id))
        , db(rt.openStore())
        , service(rt.ctx, *this)
    {
        SecretBytes<32> key;
        randombytes_buf(key.data(), key.size());
        cipher = CryptoFactory::fromKey(key);
        QObject::connect(&service, &HistoryTransferService::peerHistoryChunks,
            [this](const PeerHistoryChunkProgress& p) { progress.append(p); });
    }

    AppDb* historyStore() override { return db.get(); }
    const CryptoProvider* historyContentCipher() override { return cipher.get(); }
    QString historyProfileId() const override { return profileId; }
    QString historyDeviceId() const override { return deviceId; }
    bool historyIsOwnDevice(const QString& id) const override
    {
        return id == deviceId || (peer != nullptr && id == peer->deviceId);
    }
    QStringList historyOwnDeviceIds() const override
    {
        return peer != nullptr ? QStringList{deviceId, peer->deviceId} : QStringList{deviceId};
    }
    QCoro::Task<QStringList> historyListRecipientDevices(QString, QString) override
    {
        co_return peer != nullptr ? QStringList{peer->deviceId} : QStringList{};
    }
    QCoro::Task<void> historySendControlMessage(
        QString toProfile, QString text, QStringList targets, std::optional<int64_t> ttl) override
    {
        sent.append({text, targets});
        lastTtl = ttl;
        EXPECT_EQ(toProfile, kHistoryProfile);
        if (holdSendsMs > 0) {
            // Held in virtual time until the test moves the clock.
            co_await rt.scheduler->sleep(holdSendsMs);
        }
        if (peer != nullptr && targets == QStringList{peer->deviceId}) {
            detach(deliverHistory(&peer->service, text, deviceId, profileId), nullptr, "history_test");
        }
        co_return;
    }
    QCoro::Task<bool> historyDroppedByClearCutoff(QString, int64_t) override { co_return false; }
    void historyKickDisappearingSweep() override { ++sweeps; }
    void historyNotifyChanged() override { ++changes; }

    void store(const QString& eventId, const QString& convo, int64_t at, const QString& sender,
        std::optional<int64_t> expiresAt = std::nullopt)
    {
        if (!convo.startsWith(QLatin1String("group:"))) {
            rt.drive(db->conversations().convoEnsure1to1(convo));
        }
        EventInsert e;
        e.eventId = eventId;
        e.convoId = convo;
        e.type = QStringLiteral("msg");
        e.senderDeviceId = sender;
        e.ciphertextB64 = QString::fromLatin1(b64Encode(cipher->encrypt(historyPayload(sender, at, eventId))));
        e.createdAtMs = at;
        e.localState = QStringLiteral("received");
        e.readAtMs = at;
        e.expiresAtMs = expiresAt;
        rt.drive(db->events().insertEvent(e));
    }

    DbRows allEvents()
    {
        return rt.drive(db->events().listRecentEventsForPeerSync(std::nullopt, std::nullopt, std::nullopt, 10'000));
    }

    // Runs the event loop until the condition holds (bounded in real time).
    bool waitFor(const std::function<bool()>& done)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > test::scaledWaitMs(20'000)) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    TestRuntime rt;
    QString deviceId;
    QString profileId = kHistoryProfile;
    std::unique_ptr<AppDb> db;
    std::unique_ptr<ContentCryptoProvider> cipher;
    HistoryTransferService service;
    HistoryDevice* peer = nullptr;
    QList<std::pair<QString, QStringList>> sent;
    std::optional<int64_t> lastTtl;
    QList<PeerHistoryChunkProgress> progress;
    int sweeps = 0;
    int changes = 0;
    int64_t holdSendsMs = 0;
};

TEST(HistoryTransfer, TwoOwnDevicesTransferPagedHistory)
{
    HistoryDevice phone(QStringLiteral("dev-phone"));
    HistoryDevice desk(QStringLiteral("dev-desk"));
    phone.peer = &desk;
    desk.peer = &phone;

    // 260 direct messages in pairs of equal times, a room with its state,
    // a mirror event that never travels, one without sender and one expired.
    for (int i = 0; i < 260; ++i) {
        phone.store(QStringLiteral("dm-%1").arg(i, 3, 10, QLatin1Char('0')), QStringLiteral("dm:bob"), 10'000 + i / 2,
            QStringLiteral("dev-bob"));
    }
    const QString room = QStringLiteral("group:room1");
    phone.rt.drive(phone.db->conversations().convoEnsureGroup(room, QStringLiteral("Room one")));
    GroupSettingsRecord settings;
    settings.groupId = room;
    settings.ownerProfileId = kHistoryProfile;
    settings.reactionsMode = QStringLiteral("all");
    settings.allowMedia = false;
    settings.stateVersion = 4;
    settings.membershipVersion = 2;
    phone.rt.drive(phone.db->rooms().groupSettingsUpsert(settings));
    phone.rt.drive(phone.db->rooms().groupMembershipStateUpsert(GroupMembershipUpsert{
        room, kHistoryProfile, QStringLiteral("owner"), QStringLiteral("active"), std::nullopt, 5, true}));
    phone.store(QStringLiteral("g-1"), room, 20'000, QStringLiteral("dev-phone"));
    phone.store(QStringLiteral("g-2"), room, 20'001, QStringLiteral("dev-carol"));
    phone.store(QStringLiteral("selfsync:x"), QStringLiteral("dm:bob"), 30'000, QStringLiteral("dev-phone"));
    phone.store(QStringLiteral("blank"), QStringLiteral("dm:carol"), 25'000, QString());
    phone.store(
        QStringLiteral("gone"), QStringLiteral("dm:carol"), 24'000, QStringLiteral("dev-carol"), phone.rt.nowMs() - 1);

    desk.rt.drive(desk.service.requestPeerHistory(QStringLiteral("req-1")));
    ASSERT_EQ(desk.sent.size(), 1);
    EXPECT_EQ(desk.sent[0].second, QStringList{QStringLiteral("dev-phone")});
    EXPECT_FALSE(desk.lastTtl);
    const auto request = parsePeerHistoryRequest(desk.sent[0].first);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->limit, 50);

    // One answer: five pages of 50 rows, the last not done, with a cursor.
    ASSERT_TRUE(desk.waitFor([&] { return desk.progress.size() == 5; }));
    ASSERT_TRUE(phone.waitFor([&] { return !phone.service.isAnswering(QStringLiteral("req-1"), desk.deviceId); }));
    EXPECT_EQ(phone.sent.size(), 5);
    for (const auto& [text, targets] : phone.sent) {
        EXPECT_EQ(targets, QStringList{desk.deviceId});
        const auto chunk = parsePeerHistoryChunk(text);
        ASSERT_TRUE(chunk);
        EXPECT_LE(chunk->events.size(), 50);
    }
    const auto first = *parsePeerHistoryChunk(phone.sent[0].first);
    ASSERT_EQ(first.groupMetas.size(), 1) << "the room's state rides with its first events";
    EXPECT_EQ(first.groupMetas[0].title, QStringLiteral("Room one"));
    EXPECT_FALSE(desk.progress.last().done);
    ASSERT_TRUE(desk.progress.last().nextCursor);

    // The catch-up goes on from the cursor until the answer is done.
    desk.rt.drive(desk.service.requestPeerHistory(
        QStringLiteral("req-2"), std::nullopt, desk.progress.last().nextCursor, std::nullopt, 120));
    EXPECT_EQ(desk.lastTtl, 120);
    ASSERT_TRUE(desk.waitFor([&] { return desk.progress.size() == 6; }));
    EXPECT_TRUE(desk.progress.last().done);
    EXPECT_FALSE(desk.progress.last().nextCursor);

    // Every row but the mirror and the expired one arrived once, re-sealed
    // under the desk's own content key.
    const DbRows rows = desk.allEvents();
    QSet<QString> ids;
    for (const DbRow& row : rows) {
        ids.insert(row.text(u"event_id"));
        const auto sealed = b64Decode(row.text(u"ciphertext_b64"));
        ASSERT_TRUE(sealed);
        const auto payload = E2ePayloadV1::decode(desk.cipher->decrypt(*sealed));
        const auto* msg = dynamic_cast<const MsgEventV1*>(payload.events.at(0).get());
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(msg->text, row.text(u"event_id"));
    }
    EXPECT_EQ(rows.size(), 263u);
    EXPECT_EQ(ids.size(), 263);
    EXPECT_FALSE(ids.contains(QStringLiteral("selfsync:x")));
    EXPECT_FALSE(ids.contains(QStringLiteral("gone")));
    EXPECT_EQ(desk.service.peerHistoryBackfilledCount(), 263);
    EXPECT_EQ(desk.service.peerHistoryGroupsHydrated(), 1);
    const auto blank = desk.rt.drive(desk.db->events().eventGet(QStringLiteral("blank")));
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->text(u"sender_device_id"), QStringLiteral("unknown"));
    const auto own = desk.rt.drive(desk.db->events().eventGet(QStringLiteral("g-1")));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->text(u"local_state"), QStringLiteral("received")) << "the stored state travels as it is";
    const auto roomSettings = desk.rt.drive(desk.db->rooms().groupSettingsGet(room));
    ASSERT_TRUE(roomSettings);
    EXPECT_EQ(roomSettings->integer(u"allow_media", 1), 0);
    EXPECT_EQ(roomSettings->integer(u"state_version"), 4);

    // Applying the same chunks again stores nothing more.
    const int64_t before = desk.service.peerHistoryBackfilledCount();
    for (const auto& [text, targets] : phone.sent) {
        desk.rt.drive(desk.service.handlePeerHistoryCommand(text, phone.deviceId, kHistoryProfile));
    }
    EXPECT_EQ(desk.service.peerHistoryBackfilledCount(), before);
}

TEST(HistoryTransfer, AnswersAndRequestsAtTheEdges)
{
    HistoryDevice phone(QStringLiteral("dev-phone"));
    HistoryDevice desk(QStringLiteral("dev-desk"));
    phone.peer = &desk;
    desk.peer = &phone;

    // An empty store answers with one closing chunk.
    desk.rt.drive(desk.service.requestPeerHistory(QStringLiteral("empty")));
    ASSERT_TRUE(desk.waitFor([&] { return desk.progress.size() == 1; }));
    const auto closing = parsePeerHistoryChunk(phone.sent.at(0).first);
    ASSERT_TRUE(closing);
    EXPECT_TRUE(closing->done);
    EXPECT_TRUE(closing->events.isEmpty());
    EXPECT_FALSE(closing->nextCursor);
    EXPECT_GT(desk.service.peerHistoryLastChunkAtMs(), 0);

    // A history command from someone else's device is consumed and ignored.
    phone.store(QStringLiteral("m1"), QStringLiteral("dm:bob"), 5'000, QStringLiteral("dev-bob"));
    PeerHistoryRequest request;
    request.requestId = QStringLiteral("stranger");
    EXPECT_TRUE(phone.rt.drive(phone.service.handlePeerHistoryCommand(
        encodePeerHistoryRequest(request), QStringLiteral("dev-stranger"), QStringLiteral("other-profile"))));
    EXPECT_EQ(phone.sent.size(), 1);

    // A floor ends the answer at the first older event.
    phone.store(QStringLiteral("m2"), QStringLiteral("dm:bob"), 6'000, QStringLiteral("dev-bob"));
    desk.rt.drive(desk.service.requestPeerHistory(QStringLiteral("floor"), std::nullopt, std::nullopt, 5'500));
    ASSERT_TRUE(desk.waitFor([&] { return desk.progress.size() == 2; }));
    const auto floorChunk = parsePeerHistoryChunk(phone.sent.last().first);
    ASSERT_EQ(floorChunk->events.size(), 1);
    EXPECT_EQ(floorChunk->events[0].eventId, QStringLiteral("m2"));
    EXPECT_TRUE(floorChunk->done);

    // The same request from the same device while its answer runs is
    // ignored; once the answer ended it is answered again.
    PeerHistoryRequest again;
    again.requestId = QStringLiteral("dup");
    const auto chunksFor = [&](const QString& id) {
        int n = 0;
        for (const auto& [text, targets] : phone.sent) {
            const auto c = parsePeerHistoryChunk(text);
            n += c && c->requestId == id ? 1 : 0;
        }
        return n;
    };
    phone.holdSendsMs = 1'000;
    auto running = test::startTask(phone.service._respondToPeerHistoryRequest(again, desk.deviceId, kHistoryProfile));
    ASSERT_TRUE(phone.waitFor([&] { return chunksFor(QStringLiteral("dup")) == 1; }));
    ASSERT_TRUE(phone.service.isAnswering(QStringLiteral("dup"), desk.deviceId));
    test::runTask(phone.service._respondToPeerHistoryRequest(again, desk.deviceId, kHistoryProfile));
    phone.holdSendsMs = 0;
    phone.rt.advanceMs(1'000);
    running.await(test::scaledWaitMs(20'000));
    EXPECT_EQ(chunksFor(QStringLiteral("dup")), 1);
    EXPECT_FALSE(phone.service.isAnswering(QStringLiteral("dup"), desk.deviceId));
    phone.rt.drive(phone.service._respondToPeerHistoryRequest(again, desk.deviceId, kHistoryProfile));
    EXPECT_EQ(chunksFor(QStringLiteral("dup")), 2);

    // A profile only this computer knows, or no other device: nothing sent.
    HistoryDevice alone(QStringLiteral("dev-alone"));
    alone.rt.drive(alone.service.requestPeerHistory(QStringLiteral("r")));
    desk.profileId = QStringLiteral("LOCAL-1");
    const auto sentBefore = desk.sent.size();
    desk.rt.drive(desk.service.requestPeerHistory(QStringLiteral("r")));
    EXPECT_TRUE(alone.sent.isEmpty());
    EXPECT_EQ(desk.sent.size(), sentBefore);
}

} // namespace
} // namespace quorvell
