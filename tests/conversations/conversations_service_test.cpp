// The conversations service with a fake of the account around it and a real
// store: what read marking hands to its neighbours (receipts, the read
// position for the own devices, parked while in the background), and the
// text shown for each kind of stored event.

#include "conversations/conversations_service.h"

#include "conversations/conversations_host.h"
#include "core/base64.h"
#include "core/change_hub.h"
#include "crypto/content_crypto_provider.h"
#include "messaging/self_mirror_commands.h"
#include "models/payload_events_v1.h"
#include "storage/app_db.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_events.h"
#include "storage/app_db_kv.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorvell::test {
namespace {

const QString kMe = QStringLiteral("prof-me-000000001");
const QString kThisDevice = QStringLiteral("dev-me-1");
const QString kOtherOwnDevice = QStringLiteral("dev-me-2");
const QString kPeer = QStringLiteral("prof-r-0000000001");

SecretBytes<32> testContentKey()
{
    SecretBytes<32> key;
    SecretBytes<32>::fromByteArray(QByteArray(32, 'k'), key);
    return key;
}

class FakeConversationsHost : public ConversationsHost {
public:
    AppDb* conversationsStore() override { return store; }
    ContentCryptoProvider* conversationsContentCrypto() override { return &crypto; }
    std::optional<QString> conversationsDeviceId() const override { return kThisDevice; }
    std::optional<QString> conversationsProfileId() const override { return kMe; }
    QSet<QString> conversationsKnownOwnDeviceIds() const override { return {kOtherOwnDevice}; }
    bool conversationsIsOwnDevice(const QString& id) const override
    {
        return id == kThisDevice || id == kOtherOwnDevice;
    }
    bool conversationsInBackground() const override { return background; }
    bool conversationsRussianSystemText() const override { return russian; }
    bool conversationsChangesOpen() const override { return changesOpen; }
    QCoro::Task<void> conversationsQueueReceipts(std::vector<ReceiptIntent> intents, int64_t) override
    {
        for (ReceiptIntent& intent : intents) {
            receipts.push_back(std::move(intent));
        }
        co_return;
    }
    QCoro::Task<void> conversationsFlushReceipts() override
    {
        ++flushes;
        co_return;
    }
    QCoro::Task<int> conversationsSendToOwnDevices(QString command) override
    {
        if (mirrorFails) {
            throw std::runtime_error("relay_unreachable: socket closed");
        }
        mirrored << command;
        co_return 1;
    }
    void conversationsKickDisappearingSweep() override { ++sweeps; }
    void conversationsKickOutbox() override { ++kicks; }
    bool conversationsDisappearExpireEnabled() const override { return expireEnabled; }

    AppDb* store = nullptr;
    ContentCryptoProvider crypto{testContentKey()};
    bool background = false;
    bool russian = false;
    bool changesOpen = true;
    bool mirrorFails = false;
    bool expireEnabled = true;
    std::vector<ReceiptIntent> receipts;
    QStringList mirrored;
    int flushes = 0;
    int sweeps = 0;
    int kicks = 0;
};

class ConversationsServiceTest : public RuntimeTest {
protected:
    ConversationsServiceTest()
    {
        host.store = store.get();
        _raisedConnection = QObject::connect(&ctx.changes(), &ChangeHub::changed, [this](const QList<Change>& list) {
            for (const Change& change : list) {
                raised << change.topic();
            }
        });
    }
    // Changes delivered while the runtime below winds down must not reach a
    // list that is already gone.
    ~ConversationsServiceTest() override { QObject::disconnect(_raisedConnection); }
    QMetaObject::Connection _raisedConnection;

    void incoming(const QString& convo, const QString& id, int64_t at, const QString& sender)
    {
        drive(store->conversations().convoEnsure1to1(convo));
        EventInsert e;
        e.eventId = id;
        e.convoId = convo;
        e.type = QStringLiteral("msg");
        e.senderDeviceId = sender;
        e.ciphertextB64 = QStringLiteral("AA==");
        e.createdAtMs = at;
        e.localState = QStringLiteral("received");
        e.payloadEventId = QStringLiteral("p-") + id;
        drive(store->events().insertEvent(e));
    }
    std::optional<SelfMirrorReadCommand> mirroredRead(qsizetype i) const
    {
        return parseSelfMirrorReadCommand(host.mirrored.at(i));
    }

    std::unique_ptr<AppDb> store = openStore();
    FakeConversationsHost host;
    ConversationsService service{ctx, host};
    QStringList raised;
};

TEST_F(ConversationsServiceTest, MarkingReadQueuesReceiptsForPeersAndSendsTheReadPositionToOwnDevices)
{
    incoming(kPeer, QStringLiteral("m1"), 1000, QStringLiteral("dev-r"));
    incoming(kPeer, QStringLiteral("m2"), 2000, QStringLiteral("dev-r"));
    // What this user wrote on the other device is neither unread nor receipted.
    incoming(kPeer, QStringLiteral("own"), 1500, kOtherOwnDevice);

    drive(service.markChatRead(kPeer));
    drainEvents();

    ASSERT_EQ(host.receipts.size(), 2u);
    for (const ReceiptIntent& r : host.receipts) {
        EXPECT_EQ(r.status, QStringLiteral("read"));
        EXPECT_EQ(r.peerDeviceId, QStringLiteral("dev-r"));
        EXPECT_EQ(r.peerProfileId, kPeer);
        EXPECT_EQ(r.convoId, kPeer);
    }
    EXPECT_EQ(host.flushes, 1);
    EXPECT_EQ(host.sweeps, 1);
    EXPECT_EQ(host.kicks, 1);
    ASSERT_EQ(host.mirrored.size(), 1);
    ASSERT_TRUE(mirroredRead(0).has_value());
    EXPECT_EQ(mirroredRead(0)->convoId, kPeer);
    EXPECT_EQ(mirroredRead(0)->readUpToMs, 2000);
    EXPECT_TRUE(raised.contains(QStringLiteral("conversation:") + kPeer));
    EXPECT_EQ(drive(service.unreadCountForConvo(kPeer)), 0);

    // A failed send of the read position is logged, not thrown at the caller.
    host.mirrorFails = true;
    incoming(kPeer, QStringLiteral("m3"), 3000, QStringLiteral("dev-r"));
    drive(service.markChatRead(kPeer));
    drainEvents();
    EXPECT_EQ(countLog(QStringLiteral("read_mirror_failed")), 1);
}

TEST_F(ConversationsServiceTest, TheBackgroundParksTheHighestReadPositionUntilTheForeground)
{
    host.background = true;
    host.changesOpen = false;
    incoming(kPeer, QStringLiteral("m1"), 1000, QStringLiteral("dev-r"));
    drive(service.markChatRead(kPeer));
    incoming(kPeer, QStringLiteral("m2"), 4000, QStringLiteral("dev-r"));
    drive(service.markChatRead(kPeer));
    drainEvents();
    EXPECT_TRUE(host.mirrored.isEmpty());
    EXPECT_TRUE(raised.isEmpty()) << "the background fetch has no interface to tell";
    // Still parked while in the background.
    drive(service._flushParkedReadWatermarks());
    EXPECT_TRUE(host.mirrored.isEmpty());

    host.background = false;
    // Back in the foreground with the relay still unreachable: the position
    // stays parked for the next return.
    host.mirrorFails = true;
    drive(service._flushParkedReadWatermarks());
    EXPECT_TRUE(host.mirrored.isEmpty());
    host.mirrorFails = false;
    drive(service._flushParkedReadWatermarks());
    ASSERT_EQ(host.mirrored.size(), 1);
    EXPECT_EQ(mirroredRead(0)->readUpToMs, 4000);
    drive(service._flushParkedReadWatermarks());
    EXPECT_EQ(host.mirrored.size(), 1) << "a parked position goes out once";
}

TEST_F(ConversationsServiceTest, AStoredEventReadsAsItsFirstEventsText)
{
    auto sealed = [this](E2eEventPtr event) {
        ChatEvent e;
        e.localCiphertextB64 = QString::fromLatin1(
            b64Encode(host.crypto.encrypt(E2ePayloadV1(kThisDevice, 1000, {std::move(event)}).encode())));
        return e;
    };
    auto attachment = [](const char* mime, bool waveform) {
        auto a = std::make_shared<AttachmentEventV1>();
        a->eventId = QStringLiteral("a1");
        a->blobId = QStringLiteral("blob-1");
        a->fileKeyB64 = QString::fromLatin1(b64Encode(QByteArray(32, 'f')));
        a->sizeBytes = 10;
        a->mime = QString::fromLatin1(mime);
        if (waveform) {
            a->waveform = std::vector<int>{1, 50, 100};
        }
        return a;
    };
    auto sticker = [](const char* emoji, const char* label) {
        auto s = std::make_shared<StickerEventV1>();
        s->eventId = QStringLiteral("s1");
        s->packId = QStringLiteral("pack-1");
        s->stickerId = QStringLiteral("st-1");
        s->emojiHint = QString::fromUtf8(emoji);
        s->label = QString::fromUtf8(label);
        return s;
    };
    auto msg = std::make_shared<MsgEventV1>();
    msg->eventId = QStringLiteral("e1");
    msg->text = QStringLiteral("hello");

    struct Case {
        E2eEventPtr event;
        bool russian;
        QString text;
    };
    const std::vector<Case> cases = {
        {msg, false, QStringLiteral("hello")},
        {attachment("image/png", false), false, QStringLiteral("📷")},
        {attachment("video/mp4", false), false, QStringLiteral("🎬")},
        {attachment("audio/ogg", false), false, QStringLiteral("🎤")},
        {attachment("audio/mpeg", false), false, QStringLiteral("🎵")},
        {attachment("audio/mpeg", true), false, QStringLiteral("🎤")},
        {attachment("application/pdf", false), false, QStringLiteral("📎")},
        {sticker("😀", "cat"), false, QStringLiteral("Sticker 😀")},
        {sticker("", "cat"), false, QStringLiteral("Sticker · cat")},
        {sticker("", ""), true, QStringLiteral("Стикер")},
    };
    for (const Case& c : cases) {
        host.russian = c.russian;
        EXPECT_EQ(drive(service.decryptPlainAsync(sealed(c.event))), c.text) << c.event->type().toStdString();
    }

    // A copy that does not open under the content key reads as the placeholder.
    ChatEvent broken;
    broken.localCiphertextB64 = QString::fromLatin1(b64Encode(QByteArray(40, 'x')));
    EXPECT_EQ(drive(service.decryptPlainAsync(broken)), QString(QChar(0x2026)));
}

TEST_F(ConversationsServiceTest, EditedPayloadIdsAreReadOncePerConversation)
{
    const QString key = QStringLiteral("edited_v1:") + kPeer;
    drive(store->kv().localKvSet(key, QStringLiteral(R"(["p-1","p-2",3])")));
    EXPECT_EQ(drive(service.editedPayloadIds(kPeer)), QSet<QString>({QStringLiteral("p-1"), QStringLiteral("p-2")}));
    drive(store->kv().localKvSet(key, QStringLiteral(R"(["p-9"])")));
    EXPECT_EQ(drive(service.editedPayloadIds(kPeer)).size(), 2) << "served from the cache";

    drive(store->kv().localKvSet(QStringLiteral("edited_v1:bad"), QStringLiteral("{not json")));
    EXPECT_TRUE(drive(service.editedPayloadIds(QStringLiteral("bad"))).isEmpty());
}

} // namespace
TEST_F(ConversationsServiceTest, HistoryReadsTypedRowsWithTheTimelinesDefaults)
{
    incoming(kPeer, QStringLiteral("m1"), 1000, QStringLiteral("dev-peer"));
    incoming(kPeer, QStringLiteral("m2"), 2000, QStringLiteral("dev-peer"));
    // A row stored without type or state, and one with a scheduled time.
    {
        auto raw = rawStore();
        raw->exec("UPDATE events SET type = '', local_state = '', scheduled_at_ms = 5000 WHERE event_id = 'm2';");
    }
    const QList<ChatEvent> newest = drive(service.loadEvents(kPeer));
    ASSERT_EQ(newest.size(), 2);
    EXPECT_EQ(newest.front().eventId, QStringLiteral("m2"));
    EXPECT_EQ(newest.front().type, QStringLiteral("msg"));
    EXPECT_EQ(newest.front().localState, QStringLiteral("received"));
    EXPECT_EQ(newest.front().scheduledAtMs, 5000);

    // The whole window: oldest first, the same defaults, no scheduled time.
    const QList<ChatEvent> all = drive(service.loadEventsAll(kPeer));
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all.front().eventId, QStringLiteral("m1"));
    EXPECT_EQ(all.back().eventId, QStringLiteral("m2"));
    EXPECT_EQ(all.back().type, QStringLiteral("msg"));
    EXPECT_EQ(all.back().localState, QStringLiteral("received"));
    EXPECT_EQ(all.back().payloadEventId, QStringLiteral("p-m2"));
    EXPECT_EQ(all.back().scheduledAtMs, std::nullopt);
}

} // namespace quorvell::test

namespace quorvell::test {
namespace {

TEST_F(ConversationsServiceTest, ChatFlagsAreStoredMirroredAndSpareTheOfficialChannel)
{
    drive(store->conversations().convoEnsure1to1(kPeer));
    drive(service.setChatMuted(kPeer, true));
    EXPECT_TRUE(drive(service.isChatMuted(kPeer)));
    EXPECT_EQ(drive(service.getChatMute(kPeer)), (ConversationsService::ChatMute{false, -1}));
    drive(service.setChatArchived(QStringLiteral(" ") + kPeer, true));
    drive(service.setChatPinned(kPeer, true));
    drainEvents();
    ASSERT_EQ(host.mirrored.size(), 3);
    const auto muted = parseSelfMirrorConvoStateCommand(host.mirrored[0]);
    ASSERT_TRUE(muted);
    EXPECT_EQ(muted->convoId, kPeer);
    EXPECT_EQ(muted->muted, true);
    EXPECT_EQ(muted->archived, std::nullopt);
    EXPECT_EQ(parseSelfMirrorConvoStateCommand(host.mirrored[1])->archived, true);
    EXPECT_EQ(parseSelfMirrorConvoStateCommand(host.mirrored[2])->pinned, true);
    const auto row = drive(store->conversations().convoGet(kPeer));
    EXPECT_FALSE(row->isNull(u"archived_at_ms"));
    EXPECT_FALSE(row->isNull(u"pinned_at_ms"));
    EXPECT_TRUE(raised.contains(QStringLiteral("conversation:") + kPeer));

    // A timed mute for mentions only is stored as given and not mirrored; a
    // past end time leaves the conversation unmuted.
    drive(service.setChatMute(kPeer, true, nowMs() + 3'600'000));
    EXPECT_EQ(drive(service.getChatMute(kPeer)), (ConversationsService::ChatMute{true, nowMs() + 3'600'000}));
    EXPECT_TRUE(drive(service.isChatMuted(kPeer)));
    drive(service.setChatMute(kPeer, false, nowMs() - 1));
    EXPECT_FALSE(drive(service.isChatMuted(kPeer)));
    drainEvents();
    EXPECT_EQ(host.mirrored.size(), 3);

    const QString official = QString::fromLatin1(ConversationsService::kOfficialConvoId);
    drive(store->conversations().convoEnsure1to1(official));
    drive(service.setChatMuted(official, true));
    drive(service.setChatArchived(official, true));
    drive(service.setChatPinned(official, true));
    drainEvents();
    EXPECT_FALSE(drive(service.isChatMuted(official)));
    EXPECT_EQ(host.mirrored.size(), 3);
}

} // namespace
} // namespace quorvell::test

namespace quorvell::test {
namespace {

TEST_F(ConversationsServiceTest, AutoDeleteRemovesOlderEventsOnSettingAndOnLoad)
{
    const int64_t day = 86'400'000;
    incoming(kPeer, QStringLiteral("old"), nowMs() - 2 * day, QStringLiteral("dev-r"));
    incoming(kPeer, QStringLiteral("new"), nowMs() - 1000, QStringLiteral("dev-r"));

    drive(service.setChatAutoDeleteSeconds(std::nullopt, kPeer));
    EXPECT_EQ(drive(service.loadEvents(kPeer)).size(), 2) << "off removes nothing";
    ASSERT_EQ(host.mirrored.size(), 1);
    EXPECT_TRUE(parseSelfMirrorConvoStateCommand(host.mirrored[0])->autoDeleteSet);

    drive(service.setChatAutoDeleteSeconds(86'400, kPeer));
    EXPECT_EQ(drive(service.getChatAutoDeleteSeconds(kPeer)), 86'400);
    ASSERT_EQ(host.mirrored.size(), 2);
    EXPECT_EQ(parseSelfMirrorConvoStateCommand(host.mirrored[1])->autoDeleteSeconds, 86'400);
    QList<ChatEvent> events = drive(service.loadEvents(kPeer));
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].eventId, QStringLiteral("new"));

    // A day later the next load removes the other one too.
    advanceMs(day);
    EXPECT_EQ(drive(service.loadEvents(kPeer, false)).size(), 1) << "a load without retention keeps it";
    EXPECT_TRUE(drive(service.loadEvents(kPeer)).isEmpty());
}

} // namespace
} // namespace quorvell::test

namespace quorvell::test {
namespace {

TEST_F(ConversationsServiceTest, TheSweepDeletesExpiredMessagesInBatchesAndWakesForTheNext)
{
    drive(store->conversations().convoEnsure1to1(kPeer));
    {
        auto raw = rawStore();
        raw->execScript("BEGIN;");
        auto st = raw->prepare("INSERT INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, "
                               "created_at_ms, payload_event_id, local_state, expires_at_ms) "
                               "VALUES(?, ?, 'msg', 'dev-r', 'AA==', ?, ?, 'received', ?);");
        for (int i = 0; i < 1'201; ++i) {
            st.reset();
            const QString id = QStringLiteral("x%1").arg(i);
            // The last one expires a minute from now.
            const int64_t expires = i < 1'200 ? nowMs() - 1 : nowMs() + 60'000;
            st.bindAll(id, kPeer, nowMs() - 10'000, QStringLiteral("p-") + id, expires);
            st.run();
        }
        raw->execScript("COMMIT;");
    }
    EXPECT_EQ(drive(service.loadEvents(kPeer, true, std::nullopt, 2'000)).size(), 1)
        << "expired rows are hidden before the sweep";

    // The checks below run on the real event loop: drive() would move
    // virtual time on to the wake while it waits for the store.
    EXPECT_EQ(drive(service.runDisappearingSweep()), 1'200);
    ASSERT_TRUE(spinUntil(
        [&] {
            drainEvents();
            return service.disappearWakeArmed();
        },
        5'000));
    EXPECT_EQ(service.disappearWakeDelayMs(), 60'000) << "the wake comes when the last one expires";
    EXPECT_EQ(runTask(store->events().listDisappearedPayloadIds(kPeer)).size(), 1'200);

    advanceMs(60'000);
    EXPECT_TRUE(spinUntil(
        [&] {
            drainEvents();
            return runTask(store->events().listDisappearedPayloadIds(kPeer)).size() == 1'201;
        },
        5'000));
    EXPECT_TRUE(runTask(service.loadEvents(kPeer, false, std::nullopt, 10)).isEmpty());
}

} // namespace
} // namespace quorvell::test

namespace quorvell::test {
namespace {

TEST_F(ConversationsServiceTest, AHeldSweepKeepsExpiredRowsHiddenAndBacksOff)
{
    host.expireEnabled = false;
    drive(store->conversations().convoEnsure1to1(kPeer));
    EventInsert e;
    e.eventId = QStringLiteral("gone");
    e.convoId = kPeer;
    e.type = QStringLiteral("msg");
    e.senderDeviceId = QStringLiteral("dev-r");
    e.ciphertextB64 = QStringLiteral("AA==");
    e.createdAtMs = nowMs() - 5'000;
    e.localState = QStringLiteral("received");
    e.disappearSeconds = 1;
    e.expiresAtMs = nowMs() - 1;
    drive(store->events().insertEvent(e));
    EXPECT_TRUE(drive(service.loadEvents(kPeer)).isEmpty()) << "hidden although the sweep is held";

    // Each held sweep waits twice as long as the one before for the next.
    for (const int64_t delay : {1'000, 2'000, 4'000}) {
        EXPECT_EQ(drive(service.runDisappearingSweep()), 0);
        ASSERT_TRUE(spinUntil(
            [&] {
                drainEvents();
                return service.disappearWakeArmed() && service.disappearWakeDelayMs() == delay;
            },
            5'000))
            << delay;
    }
    EXPECT_EQ(countLog(QStringLiteral("sweep_held_by_flag")), 3);

    host.expireEnabled = true;
    EXPECT_EQ(drive(service.runDisappearingSweep()), 1);
}

} // namespace
} // namespace quorvell::test
