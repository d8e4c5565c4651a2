// The peer commands service over a real store, fed through the inbound
// router as the dispatcher feeds it: what each command applies, and what a
// sender that may not send it leaves untouched.

#include "commands/peer_commands_service.h"

#include "commands/peer_commands_host.h"
#include "config/config_service.h"
#include "conversations/conversations_host.h"
#include "conversations/conversations_service.h"
#include "core/base64.h"
#include "core/preferences_store.h"
#include "crypto/content_crypto_provider.h"
#include "delivery/delivery_host.h"
#include "delivery/delivery_service.h"
#include "inbound/inbound_router.h"
#include "messaging/command_text.h"
#include "messaging/content_commands.h"
#include "messaging/self_mirror_commands.h"
#include "models/e2e_payload_v1.h"
#include "models/payload_events_v1.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_events.h"
#include "storage/app_db_kv.h"
#include "storage/app_db_stickers.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvell::test {
namespace {

const QString kAlice = QStringLiteral("prof-alice-00001");
const QString kA1 = QStringLiteral("dev-a1");
const QString kA2 = QStringLiteral("dev-a2");
const QString kBobPid = QStringLiteral("prof-bob-000001");
const QString kB1 = QStringLiteral("dev-b1");
const QString kEvePid = QStringLiteral("prof-eve-000001");
const QString kE1 = QStringLiteral("dev-e1");

SecretBytes<32> commandsContentKey()
{
    SecretBytes<32> key;
    SecretBytes<32>::fromByteArray(QByteArray(32, 'c'), key);
    return key;
}

class FakePeerCommandsHost : public PeerCommandsHost {
public:
    AppDb* commandsStore() override { return store; }
    ContentCryptoProvider* commandsContentCrypto() override { return &crypto; }
    PreferencesStore* commandsPreferences() override { return prefs; }
    QString commandsOwnProfileId() const override { return kAlice; }
    QString commandsOwnDeviceId() const override { return kA1; }
    bool commandsIsOwnDevice(const QString& id) const override { return id == kA1 || id == kA2; }
    QStringList commandsOwnDeviceIds() const override { return {kA1, kA2}; }
    void commandsRememberOwnDevice(const QString& id) override { remembered << id; }
    bool commandsEphemeralOnlineOnly() const override { return onlineOnly; }
    std::optional<QString> commandsOwnNickname() const override { return QStringLiteral("Alice"); }
    std::optional<QString> commandsOwnAvatarPath() const override { return std::nullopt; }
    void commandsConversationChanged(const QString& convoId) override { changed << convoId; }
    void commandsKickDisappearingSweep() override { ++sweeps; }
    void commandsRefreshContact(const QString& id) override { refreshed << id; }
    QCoro::Task<RoomFacts> commandsRoomFacts(QString, QString) override { co_return RoomFacts{}; }
    QCoro::Task<void> commandsSetConvoPersonal(QString convoId, bool personal) override
    {
        personalChanges << (convoId + (personal ? QStringLiteral("+") : QStringLiteral("-")));
        co_return;
    }
    QCoro::Task<void> commandsApplyAutoDeleteRetention(QString convoId) override
    {
        retention << convoId;
        co_return;
    }
    void commandsRefreshChatFolders() override { ++folderRefreshes; }
    void commandsRefreshPushPolicy() override { ++pushPolicyRefreshes; }
    QCoro::Task<void> commandsInsertConvoTimerNotice(
        int64_t atMs, bool outgoing, QString convoId, QString noticeKey, std::optional<int64_t>) override
    {
        notices << QStringLiteral("%1|%2|%3|%4").arg(atMs).arg(outgoing).arg(convoId, noticeKey);
        co_return;
    }
    void commandsParkDeferredRoomCommand(QString, QString, QString, QString, QString, QString, int64_t) override
    {
        ++parked;
    }

    AppDb* store = nullptr;
    PreferencesStore* prefs = nullptr;
    ContentCryptoProvider crypto{commandsContentKey()};
    QStringList remembered;
    QStringList changed;
    QStringList refreshed;
    int sweeps = 0;
    int parked = 0;
    QStringList personalChanges;
    QStringList retention;
    QStringList notices;
    bool onlineOnly = false;
    int folderRefreshes = 0;
    int pushPolicyRefreshes = 0;
};

class CommandsConversationsHost : public ConversationsHost {
public:
    explicit CommandsConversationsHost(FakePeerCommandsHost& h)
        : host(h)
    {
    }
    AppDb* conversationsStore() override { return host.store; }
    ContentCryptoProvider* conversationsContentCrypto() override { return &host.crypto; }
    std::optional<QString> conversationsDeviceId() const override { return kA1; }
    std::optional<QString> conversationsProfileId() const override { return kAlice; }
    QSet<QString> conversationsKnownOwnDeviceIds() const override { return {kA2}; }
    bool conversationsIsOwnDevice(const QString& id) const override { return host.commandsIsOwnDevice(id); }
    bool conversationsInBackground() const override { return false; }
    bool conversationsRussianSystemText() const override { return false; }
    bool conversationsChangesOpen() const override { return true; }
    QCoro::Task<void> conversationsQueueReceipts(std::vector<ReceiptIntent>, int64_t) override { co_return; }
    QCoro::Task<void> conversationsFlushReceipts() override { co_return; }
    QCoro::Task<int> conversationsSendToOwnDevices(QString) override { co_return 0; }
    void conversationsKickDisappearingSweep() override { }
    void conversationsKickOutbox() override { }

    FakePeerCommandsHost& host;
};

// Sending is not under test here: the delivery service has nothing to send
// with.
class NoSendDeliveryHost : public DeliveryHost {
public:
    AppDb* deliveryStore() override { return nullptr; }
    QString deliveryOwnDeviceId() const override { return {}; }
    bool deliveryIsOwnDevice(const QString&) const override { return false; }
    bool deliveryCanSeal() const override { return false; }
    bool deliveryInBackground() const override { return false; }
    bool deliveryTransportBlocked() const override { return false; }
    bool deliveryIsDemoConvo(const QString&) const override { return false; }
    QCoro::Task<QByteArray> deliveryEncryptToPeer(bool, QString, QString, QByteArray plaintext, bool) override
    {
        co_return plaintext;
    }
    QCoro::Task<void> deliveryResetSessionForPeer(QString) override { co_return; }
    void deliveryCreateSessionManager() override { }
    void deliveryConversationsChanged() override { }
    void deliveryConversationChanged(const QString&) override { }
    void deliveryKickOutbox() override { }
    QString deliveryOwnProfileId() const override { return {}; }
    bool deliveryRelayBound() const override { return false; }
    QCoro::Task<void> deliveryRetryStoreBusy(std::function<QCoro::Task<void>()> write) override { co_await write(); }
    bool deliveryKeysAvailable() const override { return false; }
    bool deliveryRelayReachable() const override { return false; }
    QCoro::Task<std::optional<std::vector<Json>>> deliveryFetchSignedBundle(QString) override
    {
        co_return std::nullopt;
    }
    QCoro::Task<bool> deliveryProfileExists(QString) override { co_return false; }
    bool deliveryHasRelayClient() const override { return false; }
    QCoro::Task<std::optional<RelayActiveDevicesSnapshot>> deliveryFetchActiveDevices(QString) override
    {
        co_return std::nullopt;
    }
    bool deliveryBlockUnverified() const override { return false; }
    void deliveryThrowIfTransportBlocked() const override { }
    QCoro::Task<void> deliveryKickOutboxAndWait(int64_t) override { co_return; }
    bool deliveryBackgroundRuntime() const override { return false; }
    const ContentCryptoProvider* deliveryContentCipher() const override { return nullptr; }
    QString deliveryOwnNickname() const override { return {}; }
    void deliveryNoteInteractiveActivity() override { }
    QString deliveryTransportUnavailableReason() const override { return {}; }
    void deliveryOutgoingTransportNotReady() override { }
};

class PeerCommandsServiceTest : public RuntimeTest {
protected:
    PeerCommandsServiceTest()
    {
        host.store = store.get();
        host.prefs = &installPrefs();
    }

    // Routes one command as the dispatcher does; false when no handler.
    bool deliver(const QString& text, const QString& senderDevice, const QString& senderProfile)
    {
        const std::optional<InboundCommandKind> kind = recogniseInboundCommand(text);
        EXPECT_TRUE(kind) << text.toStdString();
        InboundCommand command;
        command.kind = kind.value_or(InboundCommandKind::guardian);
        command.text = text;
        command.messageId = QStringLiteral("relay-") + QString::number(++_relaySeq);
        command.nowMs = nowMs();
        command.payloadCreatedAtMs = nowMs();
        command.senderDeviceId = senderDevice;
        command.senderProfileId = senderProfile;
        command.ownSender = host.commandsIsOwnDevice(senderDevice) || senderProfile == kAlice;
        command.senderAttested = true;
        return drive(router.route(command));
    }

    // A stored text message with its local copy under the content key.
    void storeMessage(const QString& convo, const QString& eventId, const QString& payloadId, const QString& device,
        const QString& text, int64_t at, const QString& state = QStringLiteral("received"))
    {
        drive(store->conversations().convoEnsure1to1(convo));
        auto msg = std::make_shared<MsgEventV1>();
        msg->eventId = payloadId;
        msg->text = text;
        const E2ePayloadV1 payload(device, at, {msg});
        EventInsert e;
        e.eventId = eventId;
        e.convoId = convo;
        e.type = QStringLiteral("msg");
        e.senderDeviceId = device;
        e.ciphertextB64 = QStringLiteral("AA==");
        e.localCiphertextB64 = QString::fromLatin1(b64Encode(host.crypto.encrypt(payload.encode())));
        e.createdAtMs = at;
        e.localState = state;
        e.payloadEventId = payloadId;
        drive(store->events().insertEvent(e));
    }

    QString storedText(const QString& eventId)
    {
        const std::optional<DbRow> row = drive(store->events().eventGet(eventId));
        if (!row) {
            return QStringLiteral("<gone>");
        }
        const E2eEventPtr event = drive(conversations.payloadEventForChatEvent(ChatEvent::fromRow(*row)));
        const auto msg = std::dynamic_pointer_cast<const MsgEventV1>(event);
        return msg ? msg->text : QStringLiteral("<unreadable>");
    }

    // The conversation's row; an empty row when there is none.
    DbRow convoRow(const QString& convoId) { return drive(store->conversations().convoGet(convoId)).value_or(DbRow()); }

    std::optional<QString> reactionOf(const QString& eventId, const QString& profile)
    {
        const std::optional<DbRow> row = drive(store->events().messageReactionGetForProfile(eventId, profile));
        return row ? std::optional<QString>(row->text(u"emoji") + u'@' + row->text(u"convo_id")) : std::nullopt;
    }

    std::unique_ptr<AppDb> store = openStore();
    FakePeerCommandsHost host;
    CommandsConversationsHost conversationsHost{host};
    NoSendDeliveryHost deliveryHost;
    InboundRouter router;
    RolloutFlagsState flags;
    ConversationsService conversations{ctx, conversationsHost};
    DeliveryService delivery{ctx, deliveryHost, flags};
    PeerCommandsService service{ctx, host, router, delivery, conversations};

private:
    int _relaySeq = 0;
};

QString reaction(const QString& convo, const QString& eventId, const QString& emoji, const QString& actor,
    bool removed = false, const QString& actorName = QString())
{
    return buildReactionCommand(convo, eventId, emoji, removed, actor, actorName, std::nullopt);
}

TEST_F(PeerCommandsServiceTest, EveryKindItOwnsIsRegisteredAndGoesWithTheService)
{
    using K = InboundCommandKind;
    // The kinds of other subsystems stay unhandled here: their commands are
    // kept, not acknowledged.
    const std::set<K> others{K::guardian, K::sessionRevoked, K::historyTransfer, K::stickerPack, K::callSignal,
        K::roomCallKey, K::roomCallMedia, K::roomControl, K::roomMessage};
    for (int i = 0; i <= static_cast<int>(K::roomMessage); ++i) {
        const K kind = static_cast<K>(i);
        EXPECT_EQ(router.hasHandler(kind), !others.contains(kind)) << toText(kind).toStdString();
    }
    for (const InboundCommandKind kind : PeerCommandsService::handledKinds()) {
        EXPECT_TRUE(router.hasHandler(kind)) << toText(kind).toStdString();
    }
    service.stop();
    for (const InboundCommandKind kind : PeerCommandsService::handledKinds()) {
        EXPECT_FALSE(router.hasHandler(kind)) << toText(kind).toStdString();
    }
}

TEST_F(PeerCommandsServiceTest, APeersReactionLandsInItsOwnChatAndOnlyForItself)
{
    storeMessage(kBobPid, QStringLiteral("r1"), QStringLiteral("p1"), kB1, QStringLiteral("hi"), 1000);
    storeMessage(kEvePid, QStringLiteral("r2"), QStringLiteral("p2"), kE1, QStringLiteral("yo"), 1000);

    // Bob names the chat as he sees it (Alice's id); it lands in his chat.
    deliver(reaction(kAlice, QStringLiteral("p1"), QStringLiteral("👍"), kBobPid), kB1, kBobPid);
    EXPECT_EQ(reactionOf(QStringLiteral("p1"), kBobPid), QStringLiteral("👍@") + kBobPid);

    // Bob claiming to be Eve, or reacting to a message of Eve's chat, is refused.
    deliver(reaction(kAlice, QStringLiteral("p1"), QStringLiteral("🔥"), kEvePid), kB1, kBobPid);
    deliver(reaction(kAlice, QStringLiteral("p2"), QStringLiteral("🔥"), kBobPid), kB1, kBobPid);
    EXPECT_FALSE(reactionOf(QStringLiteral("p1"), kEvePid));
    EXPECT_FALSE(reactionOf(QStringLiteral("p2"), kBobPid));
    EXPECT_EQ(countLog(QStringLiteral("why=actor_mismatch")), 1);
    EXPECT_EQ(countLog(QStringLiteral("why=foreign_message")), 1);

    // Taking it back removes it.
    deliver(reaction(kAlice, QStringLiteral("p1"), QStringLiteral("👍"), kBobPid, true), kB1, kBobPid);
    EXPECT_FALSE(reactionOf(QStringLiteral("p1"), kBobPid));
}

TEST_F(PeerCommandsServiceTest, OwnDevicesReactionMirrorWithoutActorIsTheOwnProfilesAndAPeersCopyIsIgnored)
{
    storeMessage(kBobPid, QStringLiteral("r1"), QStringLiteral("p1"), kB1, QStringLiteral("hi"), 1000);
    const QString mirror = buildSelfMirrorReactionCommand(
        std::nullopt, std::nullopt, QString(), kBobPid, 5, QStringLiteral("❤️"), false, QStringLiteral("p1"));
    deliver(mirror, kB1, kBobPid);
    EXPECT_FALSE(reactionOf(QStringLiteral("p1"), kBobPid));
    EXPECT_FALSE(reactionOf(QStringLiteral("p1"), kAlice));

    deliver(mirror, kA2, kAlice);
    EXPECT_EQ(reactionOf(QStringLiteral("p1"), kAlice), QStringLiteral("❤️@") + kBobPid);
    EXPECT_TRUE(host.remembered.contains(kA2));
}

TEST_F(PeerCommandsServiceTest, ClearHistoryFromAPeerReachesOnlyItsChatAndAtMostTenMinutesAhead)
{
    const int64_t now = nowMs();
    storeMessage(kBobPid, QStringLiteral("old"), QStringLiteral("p-old"), kB1, QStringLiteral("a"), now - 5000);
    storeMessage(kBobPid, QStringLiteral("late"), QStringLiteral("p-late"), kB1, QStringLiteral("b"), now + 700'000);
    storeMessage(kEvePid, QStringLiteral("eve"), QStringLiteral("p-eve"), kE1, QStringLiteral("c"), now - 5000);

    // Bob asking to clear Eve's chat changes nothing.
    deliver(buildClearHistoryCommand(kEvePid, now, false), kB1, kBobPid);
    EXPECT_EQ(storedText(QStringLiteral("eve")), QStringLiteral("c"));
    EXPECT_EQ(countLog(QStringLiteral("why=foreign_chat")), 1);

    // A day ahead is taken as ten minutes ahead: the later row stays.
    deliver(buildClearHistoryCommand(kBobPid, now + 86'400'000, false), kB1, kBobPid);
    EXPECT_EQ(storedText(QStringLiteral("old")), QStringLiteral("<gone>"));
    EXPECT_EQ(storedText(QStringLiteral("late")), QStringLiteral("b"));
    EXPECT_EQ(service._conversationHistoryClearCutoffMs(kBobPid), now + 600'000);

    // An older cutoff never moves it back; an event at the cutoff is dropped, one after it kept.
    deliver(buildClearHistoryCommand(kBobPid, now - 1, false), kB1, kBobPid);
    EXPECT_EQ(service._conversationHistoryClearCutoffMs(kBobPid), now + 600'000);
    EXPECT_TRUE(service._shouldDropConversationEventByClearCutoff(kBobPid, now + 600'000));
    EXPECT_FALSE(service._shouldDropConversationEventByClearCutoff(kBobPid, now + 600'001));
}

TEST_F(PeerCommandsServiceTest, AnEditRewritesOnlyRowsOfItsAuthor)
{
    storeMessage(kBobPid, QStringLiteral("bob-row"), QStringLiteral("p-bob"), kB1, QStringLiteral("helo"), 1000);
    storeMessage(kBobPid, QStringLiteral("own-row"), QStringLiteral("p-own"), kA1, QStringLiteral("mine"), 1100,
        QStringLiteral("sent"));

    // Bob's edit names the chat by his own id as Alice stores it.
    deliver(buildEditMessageCommand(kBobPid, 2000, {}, QStringLiteral("p-bob"), QStringLiteral("hello")), kB1, kBobPid);
    EXPECT_EQ(storedText(QStringLiteral("bob-row")), QStringLiteral("hello"));
    EXPECT_TRUE(drive(conversations.editedPayloadIds(kBobPid)).contains(QStringLiteral("p-bob")));

    // Bob cannot rewrite what Alice sent, and Eve cannot rewrite Bob's message.
    deliver(
        buildEditMessageCommand(kBobPid, 2000, {}, QStringLiteral("p-own"), QStringLiteral("hacked")), kB1, kBobPid);
    deliver(buildEditMessageCommand(kBobPid, 2000, {}, QStringLiteral("p-bob"), QStringLiteral("eve")), kE1, kEvePid);
    EXPECT_EQ(storedText(QStringLiteral("own-row")), QStringLiteral("mine"));
    EXPECT_EQ(storedText(QStringLiteral("bob-row")), QStringLiteral("hello"));

    // Alice's other device edits her row, not Bob's.
    deliver(buildEditMessageCommand(kBobPid, 2000, {}, QStringLiteral("p-own"), QStringLiteral("mine!")), kA2, kAlice);
    deliver(buildEditMessageCommand(kBobPid, 2000, {}, QStringLiteral("p-bob"), QStringLiteral("nope")), kA2, kAlice);
    EXPECT_EQ(storedText(QStringLiteral("own-row")), QStringLiteral("mine!"));
    EXPECT_EQ(storedText(QStringLiteral("bob-row")), QStringLiteral("hello"));
}

TEST_F(PeerCommandsServiceTest, TheEditMarkerKeepsTheLastTwoThousandAndMovesAReeditToTheEnd)
{
    const QString key = QStringLiteral("edited_v1:") + kBobPid;
    QString list = QStringLiteral("[");
    for (int i = 0; i < 2000; ++i) {
        list += (i ? QStringLiteral(",\"e") : QStringLiteral("\"e")) + QString::number(i) + u'"';
    }
    drive(store->kv().localKvSet(key, list + u']'));
    drive(service._markMessageEdited(kBobPid, QStringLiteral("e5")));
    drive(service._markMessageEdited(kBobPid, QStringLiteral("new")));
    const Json stored = parseJsonOrThrow(drive(store->kv().localKvGet(key)).value_or(QString()).toUtf8());
    ASSERT_EQ(stored.size(), 2000u);
    EXPECT_EQ(stored[0], "e1"); // e0 went to make room
    EXPECT_EQ(stored[1998], "e5");
    EXPECT_EQ(stored[1999], "new");
}

TEST_F(PeerCommandsServiceTest, AMirroredTextIsStoredOnceAndOnlyFromAnOwnDevice)
{
    SelfMirrorMessageFields fields;
    fields.convoId = kBobPid;
    fields.msgEventId = QStringLiteral("m-1");
    fields.text = QStringLiteral("sent on A2");
    fields.createdAtMs = nowMs() - 10;
    const QString mirror = buildSelfMirrorMessageCommand(fields);

    deliver(mirror, kB1, kBobPid);
    EXPECT_FALSE(drive(store->events().eventExistsForPayload(kBobPid, QStringLiteral("m-1"))));

    deliver(mirror, kA2, kAlice);
    const int changesAfterFirst = static_cast<int>(host.changed.size());
    deliver(mirror, kA2, kAlice);
    const DbRows rows = drive(store->events().eventsByPayloadEventId(kBobPid, QStringLiteral("m-1")));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text(u"event_id"), QStringLiteral("selfsync:m-1:") + kA2);
    EXPECT_EQ(rows[0].text(u"local_state"), QStringLiteral("sent"));
    EXPECT_EQ(storedText(rows[0].text(u"event_id")), QStringLiteral("sent on A2"));
    // The repeat still tells the interface.
    EXPECT_GT(static_cast<int>(host.changed.size()), changesAfterFirst);
    EXPECT_EQ(countLog(QStringLiteral("selfsync.text_dedup_skip")), 1);
}

TEST_F(PeerCommandsServiceTest, AMirroredTextOlderThanTheClearCutoffIsNotStored)
{
    host.prefs->setInt(PeerCommandsService::_conversationHistoryClearCutoffPrefKey(kBobPid), 5000);
    SelfMirrorMessageFields fields;
    fields.convoId = kBobPid;
    fields.msgEventId = QStringLiteral("m-old");
    fields.text = QStringLiteral("x");
    fields.createdAtMs = 5000;
    deliver(buildSelfMirrorMessageCommand(fields), kA2, kAlice);
    EXPECT_FALSE(drive(store->events().eventExistsForPayload(kBobPid, QStringLiteral("m-old"))));
}

TEST_F(PeerCommandsServiceTest, AReadMirrorMarksOnlyFromAnOwnDeviceAndOnlyIncomingRows)
{
    storeMessage(kBobPid, QStringLiteral("in-1"), QStringLiteral("p-in-1"), kB1, QStringLiteral("a"), 1000);
    storeMessage(kBobPid, QStringLiteral("in-2"), QStringLiteral("p-in-2"), kB1, QStringLiteral("b"), 3000);
    const QString read = buildSelfMirrorReadCommand(2500, kBobPid, 2000);

    deliver(read, kB1, kBobPid);
    EXPECT_EQ(host.sweeps, 0);

    deliver(read, kA2, kAlice);
    EXPECT_EQ(drive(store->events().eventGet(QStringLiteral("in-1")))->integer(u"read_at_ms"), 2500);
    EXPECT_TRUE(drive(store->events().eventGet(QStringLiteral("in-2")))->isNull(u"read_at_ms"));
    EXPECT_EQ(host.sweeps, 1);

    // Nothing left to mark: no sweep.
    deliver(read, kA2, kAlice);
    EXPECT_EQ(host.sweeps, 1);
}

TEST_F(PeerCommandsServiceTest, AQrIntroductionIsHonouredOnlyForAPairingStartedHereWithItsNonce)
{
    const QString eveIntro = buildQrPairingIntroductionCommand(QStringLiteral("Eve"), QStringLiteral("guess"));
    // Nobody asked: Eve does not become a contact.
    deliver(eveIntro, kE1, kEvePid);
    EXPECT_FALSE(drive(store->contacts().contactGet(kEvePid)));

    // A pairing started with Bob: a wrong nonce is refused, the right one taken once.
    const QString nonce = service.beginQrPairing(kBobPid);
    deliver(buildQrPairingIntroductionCommand(QStringLiteral("Bob"), QStringLiteral("wrong")), kB1, kBobPid);
    EXPECT_FALSE(drive(store->contacts().contactGet(kBobPid)));
    deliver(buildQrPairingIntroductionCommand(QStringLiteral("Bob B"), nonce), kB1, kBobPid);
    const std::optional<DbRow> bob = drive(store->contacts().contactGet(kBobPid));
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->text(u"display_name"), QStringLiteral("Bob B"));
    EXPECT_EQ(host.refreshed, QStringList{kBobPid});
    EXPECT_EQ(countLog(QStringLiteral("qr_pair_refused")), 2);

    // A pairing that ran out takes nothing.
    const QString late = service.beginQrPairing(kEvePid);
    advanceMs(10 * 60 * 1000);
    deliver(buildQrPairingIntroductionCommand(QStringLiteral("Eve"), late), kE1, kEvePid);
    EXPECT_FALSE(drive(store->contacts().contactGet(kEvePid)));
}

TEST_F(PeerCommandsServiceTest, TypingNeedsAKnownChatAndAStopEndsOnlyItsSender)
{
    // A stranger typing makes nothing appear.
    deliver(buildTypingCommand(true, kEvePid, nowMs()), kE1, kEvePid);
    EXPECT_FALSE(service.isConversationTyping(kEvePid));
    EXPECT_FALSE(service.typingSweepActive());

    drive(store->conversations().convoEnsure1to1(kBobPid));
    // Bob names another chat: he still types only in his own.
    deliver(buildTypingCommand(true, kEvePid, nowMs()), kB1, kBobPid);
    EXPECT_TRUE(service.isConversationTyping(kBobPid));
    EXPECT_TRUE(service.isConversationTyping(QStringLiteral("req:") + kBobPid));
    EXPECT_FALSE(service.isConversationTyping(kEvePid));
    EXPECT_EQ(service.conversationTypingProfileIds(kBobPid), QStringList{kBobPid});

    // Eve's stop cannot end Bob's typing; Bob's own does.
    deliver(buildTypingCommand(false, kBobPid, nowMs()), kE1, kEvePid);
    EXPECT_TRUE(service.isConversationTyping(kBobPid));
    deliver(buildTypingCommand(false, kBobPid, nowMs()), kB1, kBobPid);
    EXPECT_FALSE(service.isConversationTyping(kBobPid));

    // A start two minutes old is dropped only while typing goes to online devices only.
    const QString stale = buildTypingCommand(true, kAlice, nowMs() - 120'001);
    host.onlineOnly = true;
    deliver(stale, kB1, kBobPid);
    EXPECT_FALSE(service.isConversationTyping(kBobPid));
    host.onlineOnly = false;
    deliver(stale, kB1, kBobPid);
    EXPECT_TRUE(service.isConversationTyping(kBobPid));
    deliver(buildTypingCommand(false, kBobPid, nowMs()), kB1, kBobPid);

    // Without a stop it ends by itself after seven seconds, and the sweep goes.
    deliver(buildTypingCommand(true, kBobPid, nowMs()), kB1, kBobPid);
    EXPECT_TRUE(service.typingSweepActive());
    advanceMs(6'999);
    EXPECT_TRUE(service.isConversationTyping(kBobPid));
    advanceMs(1'001);
    drainEvents();
    EXPECT_FALSE(service.isConversationTyping(kBobPid));
    EXPECT_FALSE(service.typingSweepActive());
}

TEST_F(PeerCommandsServiceTest, PinsAreAdoptedByRevisionAndKeptInTheEncryptedStore)
{
    const QString key = QStringLiteral("chat_pinned_messages_v1_") + kBobPid;
    const std::vector<PinnedRef> pins{{QStringLiteral("p1"), QStringLiteral("secret text"), 100}};
    deliver(buildPinSyncCommand(pins, kAlice, 500), kB1, kBobPid);
    EXPECT_EQ(drive(service.loadChatPins(kBobPid)), pins);
    EXPECT_EQ(drive(service.chatPinsRevision(kBobPid)), 500);
    EXPECT_TRUE(drive(store->kv().localKvGet(key)).has_value());
    EXPECT_FALSE(host.prefs->containsKey(key)); // the preview is message text: not in the plain file

    // An older revision is stale; a command for a third profile is not addressed here.
    deliver(buildPinSyncCommand({}, kAlice, 400), kB1, kBobPid);
    deliver(buildPinSyncCommand({}, kEvePid, 900), kB1, kBobPid);
    EXPECT_EQ(drive(service.loadChatPins(kBobPid)), pins);

    deliver(buildPinSyncCommand({}, kAlice, 600), kB1, kBobPid);
    EXPECT_TRUE(drive(service.loadChatPins(kBobPid)).empty());
}

TEST_F(PeerCommandsServiceTest, PinsOfEarlierBuildsMoveFromThePlainPreferencesIntoTheStore)
{
    const QString listKey = QStringLiteral("chat_pinned_messages_v1_") + kBobPid;
    const QString revKey = QStringLiteral("chat_pins_rev_v1_") + kBobPid;
    const std::vector<PinnedRef> pins{{QStringLiteral("p9"), QStringLiteral("old preview"), 7}};
    host.prefs->setString(listKey, encodeStoredChatPins(pins));
    host.prefs->setInt(revKey, 33);

    EXPECT_EQ(drive(service._migratePlainChatPins()), 2);
    EXPECT_FALSE(host.prefs->containsKey(listKey));
    EXPECT_FALSE(host.prefs->containsKey(revKey));
    EXPECT_EQ(drive(service.loadChatPins(kBobPid)), pins);
    EXPECT_EQ(drive(service.chatPinsRevision(kBobPid)), 33);
    EXPECT_EQ(drive(service._migratePlainChatPins()), 0);
}

TEST_F(PeerCommandsServiceTest, ClearingHistoryDropsPinsOfClearedMessagesAndTheSweepCanDropPinsToo)
{
    storeMessage(kBobPid, QStringLiteral("r-old"), QStringLiteral("p-old"), kB1, QStringLiteral("a"), 1000);
    storeMessage(kBobPid, QStringLiteral("r-new"), QStringLiteral("p-new"), kB1, QStringLiteral("b"), 9000);
    drive(service.rememberChatPins(kBobPid,
        {{QStringLiteral("p-new"), QStringLiteral("b"), 9500}, {QStringLiteral("p-old"), QStringLiteral("a"), 1500}},
        77));

    drive(service._applyConversationHistoryClear(kBobPid, 5000));
    std::vector<PinnedRef> left = drive(service.loadChatPins(kBobPid));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].eventId, QStringLiteral("p-new"));
    EXPECT_EQ(drive(service.chatPinsRevision(kBobPid)), 77); // a local drop sends nothing

    drive(service.dropLocalChatPinsFor(kBobPid, {QStringLiteral("p-new")}));
    EXPECT_TRUE(drive(service.loadChatPins(kBobPid)).empty());
}

TEST_F(PeerCommandsServiceTest, DeleteForEveryoneTakesEffectOnlyForTheAuthorsRows)
{
    storeMessage(kBobPid, QStringLiteral("bob-1"), QStringLiteral("p-bob"), kB1, QStringLiteral("a"), 1000);
    storeMessage(kBobPid, QStringLiteral("own-1"), QStringLiteral("p-own"), kA1, QStringLiteral("b"), 1000,
        QStringLiteral("sent"));
    storeMessage(kBobPid, QStringLiteral("unk-1"), QStringLiteral("p-unk"), QStringLiteral("unknown"),
        QStringLiteral("c"), 1000);

    const QString del
        = buildDeleteForAllCommand({QStringLiteral("p-bob"), QStringLiteral("p-own"), QStringLiteral("p-unk")});
    // Bob's command deletes his row, not Alice's nor an unattributed one.
    const QSet<QString> done = drive(service.authorizeDeleteForAll(kBobPid, {{QStringLiteral("received"), kB1, del}}));
    EXPECT_EQ(done, QSet<QString>{QStringLiteral("p-bob")});
    EXPECT_EQ(storedText(QStringLiteral("bob-1")), QStringLiteral("<gone>"));
    EXPECT_EQ(storedText(QStringLiteral("own-1")), QStringLiteral("b"));
    EXPECT_EQ(storedText(QStringLiteral("unk-1")), QStringLiteral("c"));

    // Alice's own command that has not gone out yet deletes nothing; sent, it deletes her row.
    const QString own = buildDeleteForAllCommand({QStringLiteral("p-own")});
    EXPECT_TRUE(drive(service.authorizeDeleteForAll(kBobPid, {{QStringLiteral("pending"), kA1, own}})).isEmpty());
    EXPECT_EQ(drive(service.authorizeDeleteForAll(kBobPid, {{QStringLiteral("sent"), kA2, own}})),
        QSet<QString>{QStringLiteral("p-own")});
    EXPECT_EQ(storedText(QStringLiteral("own-1")), QStringLiteral("<gone>"));
}

TEST_F(PeerCommandsServiceTest, ATimerCommandAppliesToTheSendersChatByItsSetTime)
{
    const int64_t now = nowMs();
    // Bob sets five minutes: his chat gets the timer and a notice keyed by the set time.
    deliver(buildConvoTimerCommand(kAlice, 300, now - 1000), kB1, kBobPid);
    EXPECT_EQ(convoRow(kBobPid).integer(u"disappear_seconds"), 300);
    ASSERT_EQ(host.notices.size(), 1);
    EXPECT_EQ(host.notices[0], QStringLiteral("%1|0|%2|%1:300").arg(now - 1000).arg(kBobPid));

    // An older change is stale; one for a third profile is not addressed here; a room is not Bob's to time.
    deliver(buildConvoTimerCommand(kAlice, 60, now - 2000), kB1, kBobPid);
    deliver(buildConvoTimerCommand(kEvePid, 60, now), kB1, kBobPid);
    deliver(buildConvoTimerCommand(QStringLiteral("group:r1"), 60, now), kB1, kBobPid);
    EXPECT_EQ(convoRow(kBobPid).integer(u"disappear_seconds"), 300);
    EXPECT_EQ(countLog(QStringLiteral("reason=stale")), 1);
    EXPECT_EQ(countLog(QStringLiteral("reason=not_addressed_to_me")), 1);
    EXPECT_EQ(countLog(QStringLiteral("reason=group")), 1);

    // Off, from Alice's other device naming the chat her way: the notice key ends in ":0".
    deliver(buildConvoTimerCommand(kBobPid, std::nullopt, now), kA2, kAlice);
    EXPECT_TRUE(convoRow(kBobPid).isNull(u"disappear_seconds"));
    ASSERT_EQ(host.notices.size(), 2);
    EXPECT_TRUE(host.notices[1].endsWith(QStringLiteral(":0"))) << host.notices[1].toStdString();
    EXPECT_TRUE(host.notices[1].contains(QStringLiteral("|1|"))); // the own side's change
}

TEST_F(PeerCommandsServiceTest, ConversationStateAndFolderMirrorsApplyOnlyWhatTheyCarryAndOnlyFromOwnDevices)
{
    drive(store->conversations().convoEnsure1to1(kBobPid));
    const QString personalOnly
        = buildSelfMirrorConvoStateCommand(1, std::nullopt, std::nullopt, kBobPid, std::nullopt, true, std::nullopt);
    deliver(personalOnly, kB1, kBobPid);
    EXPECT_TRUE(host.personalChanges.isEmpty());

    deliver(personalOnly, kA2, kAlice);
    EXPECT_EQ(host.personalChanges, QStringList{kBobPid + u'+'});
    EXPECT_EQ(host.pushPolicyRefreshes, 0);
    const DbRow row = convoRow(kBobPid);
    EXPECT_EQ(row.integer(u"muted"), 0);
    EXPECT_TRUE(row.isNull(u"archived_at_ms"));

    deliver(
        buildSelfMirrorConvoStateCommand(2, true, AutoDeleteChange{86400}, kBobPid, true, std::nullopt, std::nullopt),
        kA2, kAlice);
    const DbRow after = convoRow(kBobPid);
    EXPECT_EQ(after.integer(u"muted"), 1);
    EXPECT_FALSE(after.isNull(u"archived_at_ms"));
    EXPECT_EQ(after.integer(u"auto_delete_seconds"), 86400);
    EXPECT_EQ(host.retention, QStringList{kBobPid});
    EXPECT_EQ(host.pushPolicyRefreshes, 1);

    const QString folder = buildSelfMirrorFolderCommand(
        3, {kBobPid, QStringLiteral(" ")}, false, QStringLiteral("⭐"), QStringLiteral("f1"), QStringLiteral("Work"), 0);
    deliver(folder, kB1, kBobPid);
    EXPECT_TRUE(drive(store->conversations().folderMemberConvoIds(QStringLiteral("f1"))).isEmpty());
    deliver(folder, kA2, kAlice);
    EXPECT_EQ(drive(store->conversations().folderMemberConvoIds(QStringLiteral("f1"))), QStringList{kBobPid});
    deliver(buildSelfMirrorFolderCommand(4, {}, true, std::nullopt, QStringLiteral("f1"), QString(), 0), kA2, kAlice);
    EXPECT_TRUE(drive(store->conversations().folderMemberConvoIds(QStringLiteral("f1"))).isEmpty());
    EXPECT_EQ(host.folderRefreshes, 2);
}

TEST_F(PeerCommandsServiceTest, AMirroredAttachmentIsStoredOnceWithAFallbackMimeForItsFile)
{
    SelfMirrorAttachmentFields fields;
    fields.convoId = kBobPid;
    fields.msgEventId = QStringLiteral("att-1");
    fields.blobId = QStringLiteral("blob-1");
    fields.fileKeyB64 = QStringLiteral("a2V5");
    fields.sizeBytes = 42;
    fields.createdAtMs = nowMs() - 5;
    fields.exp = 60;
    const QString mirror = buildSelfMirrorAttachmentCommand(fields);
    deliver(mirror, kA2, kAlice);
    deliver(mirror, kA2, kAlice);

    const DbRows rows = drive(store->events().eventsByPayloadEventId(kBobPid, QStringLiteral("att-1")));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text(u"event_id"), QStringLiteral("selfsync:att:att-1:") + kA2);
    EXPECT_EQ(rows[0].text(u"type"), QStringLiteral("att"));
    EXPECT_EQ(rows[0].integer(u"expires_at_ms"), fields.createdAtMs + 60'000);
    EXPECT_EQ(host.sweeps, 1);
    const std::optional<DbRow> file = drive(store->stickers().attachmentGet(QStringLiteral("blob-1")));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->text(u"mime"), QStringLiteral("application/octet-stream"));
    const auto event = std::dynamic_pointer_cast<const AttachmentEventV1>(
        drive(conversations.payloadEventForChatEvent(ChatEvent::fromRow(rows[0]))));
    ASSERT_TRUE(event);
    EXPECT_FALSE(event->mime.has_value());
}

TEST_F(PeerCommandsServiceTest, LoadedReactionsShowLocalNamesAndReplaceTheCachedOnes)
{
    storeMessage(kBobPid, QStringLiteral("r1"), QStringLiteral("p1"), kB1, QStringLiteral("hi"), 1000);
    drive(store->contacts().contactUpsert(QStringLiteral("Bob (work)"), kBobPid, true));
    // Bob's reaction claims to come from "Alice".
    deliver(reaction(kAlice, QStringLiteral("p1"), QStringLiteral("👍"), kBobPid, false, QStringLiteral("Alice")), kB1,
        kBobPid);
    advanceMs(10);
    drive(service.toggleMessageReaction(kBobPid, QStringLiteral("❤️"), QStringLiteral("p1")));

    const auto loaded = drive(service.loadMessageReactions({QStringLiteral("p1"), QStringLiteral("p-none")}));
    ASSERT_EQ(loaded.size(), 1);
    const QList<MessageReaction> list = loaded.value(QStringLiteral("p1"));
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].profileId, kAlice); // newest change first
    EXPECT_EQ(list[0].actorName, QStringLiteral("Alice"));
    EXPECT_EQ(list[1].profileId, kBobPid);
    EXPECT_EQ(list[1].actorName, QStringLiteral("Bob (work)"));
    EXPECT_EQ(service.cachedReactionsFor({QStringLiteral("p1")}).value(QStringLiteral("p1")).size(), 2);
    EXPECT_TRUE(service.cachedReactionsFor({}).isEmpty());

    // Toggling the same emoji takes it back; the next load empties the cache for it.
    drive(service.toggleMessageReaction(kBobPid, QStringLiteral("❤️"), QStringLiteral("p1")));
    deliver(reaction(kAlice, QStringLiteral("p1"), QStringLiteral("👍"), kBobPid, true), kB1, kBobPid);
    EXPECT_TRUE(drive(service.loadMessageReactions({QStringLiteral("p1")})).isEmpty());
    EXPECT_TRUE(service.cachedReactionsFor({QStringLiteral("p1")}).isEmpty());
}

TEST_F(PeerCommandsServiceTest, PinsAreSentAgainOnlyWhenTheLastSendWasPartialAndOldOrOutdated)
{
    const QString record = QStringLiteral("chat_pins_sent_v1:") + kBobPid;
    const int64_t rev = drive(
        service.broadcastChatPins(QStringLiteral("req:") + kBobPid, {{QStringLiteral("p1"), QStringLiteral("x"), 1}}));
    drainEvents();
    // The send was recorded under the peer's id with the revision it carried.
    ASSERT_TRUE(spinUntil([&] { return drive(store->kv().localKvGet(record)).has_value(); }, 5000));
    const Json sent = parseJsonOrThrow(drive(store->kv().localKvGet(record))->toUtf8());
    EXPECT_EQ(sent["rev"], rev);
    EXPECT_EQ(sent["partial"], false);

    drive(service.maybeResendChatPins(kBobPid));
    EXPECT_EQ(countLog(QStringLiteral("pins.resend")), 0);

    // A partial send ten minutes old goes again.
    Json partial = sent;
    partial["partial"] = true;
    partial["at"] = nowMs() - 600'000;
    drive(store->kv().localKvSet(record, QString::fromStdString(dumpJson(partial))));
    drive(service.maybeResendChatPins(kBobPid));
    EXPECT_EQ(countLog(QStringLiteral("pins.resend")), 1);
}

} // namespace
} // namespace quorvell::test
