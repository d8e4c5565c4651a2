// The receiving side of the controller against real parts: envelopes made by
// a peer device's own session manager (its own runtime, store and keychain)
// are delivered to a controller with a real SQLCipher store, and what the
// interface then reads (rows, unread counts, texts, conversation list) is
// checked, with redeliveries, restarts and the failure verdict's store writes.

#include "app/app_controller.h"
#include "app_controller_peer.h"

#include "core/base64.h"
#include "core/change_hub.h"
#include "crypto/content_crypto_provider.h"
#include "messaging/command_text.h"
#include "models/payload_events_v1.h"
#include "sessions/session_test_support.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_delivery_records.h"
#include "storage/app_db_events.h"
#include "storage/app_db_inbox.h"
#include "storage/app_db_kv.h"
#include "storage/app_db_receipts.h"
#include "storage/app_db_requests.h"
#include "storage/app_db_sessions.h"
#include "storage/sql_database.h"
#include "transport/keys_client.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

using Peer = AppControllerTestPeer;

const QString kAlice = QStringLiteral("prof-alice-0000001");
const QString kBob = QStringLiteral("prof-bob-00000001");

// Records what the inbound path hands to subsystems that are not built.
struct RecordingHandoffs {
    struct Shared {
        std::shared_ptr<QList<InboundCommand>> commandLog = std::make_shared<QList<InboundCommand>>();
        QList<InboundCommand>& commands = *commandLog;
        std::optional<QString> lookupAnswer;
        bool failAttachmentCommandsOnce = false;
        // This user's "messages" audience as the profiles service answers.
        QString messagesAudience = QStringLiteral("everyone");
    };
    struct Attachments : InboundAttachmentsHandoff {
        explicit Attachments(std::shared_ptr<Shared> shared)
            : s(std::move(shared))
        {
        }
        QCoro::Task<bool> handleInboundAttachmentCommands([[maybe_unused]] E2ePayloadV1 payload,
            [[maybe_unused]] QString dev, [[maybe_unused]] QString profile) override
        {
            if (s->failAttachmentCommandsOnce) {
                s->failAttachmentCommandsOnce = false;
                throw std::runtime_error("process killed");
            }
            co_return false;
        }
        std::shared_ptr<Shared> s;
    };
    struct Profiles : InboundProfilesHandoff {
        explicit Profiles(std::shared_ptr<Shared> shared)
            : s(std::move(shared))
        {
        }
        QCoro::Task<std::optional<QString>> lookupProfileForDeviceAuthed([[maybe_unused]] QString device) override
        {
            const std::optional<QString> answer = s->lookupAnswer;
            co_return answer;
        }
        bool audienceAllows(QString category, bool senderIsContact) override
        {
            if (category != u"messages") {
                return true;
            }
            return s->messagesAudience == u"everyone" || (s->messagesAudience == u"contacts" && senderIsContact);
        }
        std::shared_ptr<Shared> s;
    };
    static InboundHandoffs over(const std::shared_ptr<Shared>& shared)
    {
        InboundHandoffs seams;
        seams.attachments = std::make_shared<Attachments>(shared);
        seams.profiles = std::make_shared<Profiles>(shared);
        return seams;
    }
};

// One controller of Bob's with a real store, its own keychain and a session
// manager publishing to the shared bundle source.
struct ControllerDevice {
    ControllerDevice(QString device, QString profile, TestBundleSource& source)
        : deviceId(std::move(device))
        , profileId(std::move(profile))
        , bundles(source)
        , handoffs(std::make_shared<RecordingHandoffs::Shared>())
    {
        PreferencesStore& prefs = rt.installPrefs();
        prefs.setString(QStringLiteral("device_id"), deviceId);
        prefs.setString(QStringLiteral("profile_id"), profileId);
        start();
        bundles.publish(profileId, deviceId,
            runTask(DeviceKeys::create(rt.ctx).createOrLoadAndAllocateOtk(8, deviceId, profileId)));
    }
    ~ControllerDevice() { stop(); }

    void start()
    {
        c = std::make_unique<AppController>(rt.ctx);
        Peer::setUnreachableServers(*c);
        rt.drive(c->init());
        Peer::installRatchetV3(*c,
            std::make_unique<RatchetSessionManagerV3>(rt.ctx, c->db()->sessions(), c->ratchetSwitches(),
                DeviceKeys::create(rt.ctx), Peer::decryptWorker(*c), bundles));
        c->setInboundHandoffs(RecordingHandoffs::over(handoffs));
        recordEveryCommand(c->inboundRouter(), handoffs->commandLog);
    }
    // The kind goes to the recorder instead of its service's handler.
    void recordOnly(InboundCommandKind kind)
    {
        c->inboundRouter().unregisterHandler(kind);
        recordEveryCommand(c->inboundRouter(), handoffs->commandLog);
    }
    void stop()
    {
        if (c) {
            rt.drive(c->dispose());
            c.reset();
        }
    }
    // The controller's store learns the peer's identity (what a device
    // refresh would have stored).
    void know(const Device& other)
    {
        const Json& e = bundles.devices[other.profileId][other.deviceId].entry;
        rt.drive(c->db()->contacts().contactDeviceUpsert(
            {other.profileId, other.deviceId, QString::fromStdString(e["identity_key_pub_b64"].get<std::string>()),
                QString::fromStdString(e["signed_prekey_pub_b64"].get<std::string>()),
                QString::fromStdString(e["signed_prekey_sig_b64"].get<std::string>())}));
        rt.drive(c->db()->contacts().deviceProfileUpsert(other.deviceId, other.profileId));
    }
    bool deliver(const QString& msgId, const QByteArray& wire)
    {
        return rt.drive(Peer::inbound(*c)._handleDelivered(msgId, QString::fromLatin1(b64Encode(wire))));
    }
    // As the relay client hands it over: the journal row waits for the
    // relay's seen-mark commit.
    bool deliverFromRelay(const QString& msgId, const QByteArray& wire)
    {
        return rt.drive(
            Peer::inbound(*c)._handleDelivered(msgId, QString::fromLatin1(b64Encode(wire)), false, 0, true));
    }
    std::optional<DbRow> row(const QString& eventId) { return rt.drive(c->db()->events().eventGet(eventId)); }
    std::optional<InboundJournalRow> journal(const QString& msgId)
    {
        return rt.drive(c->db()->inbox().inboundJournalGet(msgId));
    }
    void clearPendingReceipts()
    {
        auto all = rt.drive(c->db()->receipts().pendingReceiptList(1000));
        rt.drive(c->db()->receipts().pendingReceiptDeleteRecords(std::move(all)));
    }
    int64_t unread(const QString& convo) { return rt.drive(c->unreadCountForConvo(convo)); }
    QString text(const QString& eventId)
    {
        const auto r = row(eventId);
        return r ? rt.drive(c->decryptPlainAsync(ChatEvent::fromRow(*r))) : QString();
    }

    QString deviceId;
    QString profileId;
    TestRuntime rt;
    TestBundleSource& bundles;
    std::shared_ptr<RecordingHandoffs::Shared> handoffs;
    std::unique_ptr<AppController> c;
};

QByteArray textPayload(const QString& senderDevice, const QString& payloadId, const QString& text, int64_t at)
{
    auto m = std::make_shared<MsgEventV1>();
    m->eventId = payloadId;
    m->text = text;
    return E2ePayloadV1(senderDevice, at, {m}, E2ePayloadV1::ownCaps()).encode();
}

QByteArray receiptPayload(const QString& senderDevice, const QString& ref, const QString& status, int64_t at)
{
    auto r = std::make_shared<ReceiptEventV1>();
    r->eventId = QStringLiteral("rc-") + ref + status;
    r->refEventId = ref;
    r->status = status;
    return E2ePayloadV1(senderDevice, at, {r}).encode();
}

class ReceiveTest : public ::testing::Test {
protected:
    ReceiveTest()
        : alice(QStringLiteral("dev-alice-1"), kAlice, bundles)
        , b1(QStringLiteral("dev-bob-1"), kBob, bundles)
    {
        alice.publish(8);
        alice.know(b1Stub());
        b1.know(alice);
    }
    // Alice's view of Bob's first device (what her device refresh stores).
    Device& b1Stub()
    {
        if (!stub) {
            stub = std::make_unique<Device>(b1.deviceId, kBob, bundles);
        }
        return *stub;
    }
    QByteArray fromAlice(const QString& payloadId, const QString& text)
    {
        return alice.sendTo(b1Stub(), textPayload(alice.deviceId, payloadId, text, alice.rt.nowMs()));
    }

    // The receipt payloads B1 sealed into its outbox for the device since
    // the last look, opened by that device in order: per payload, its
    // receipts as "status:ref".
    QList<QStringList> sealedFor(Device& d)
    {
        const QString id = d.deviceId;
        const QStringList rows = b1.rt.drive(b1.c->db()->runInTransaction([id](AppDb::Txn& txn) {
            auto st = txn.db().prepare("SELECT msg_id, ciphertext_b64 FROM outbox WHERE transport_hint = 'receipt' "
                                       "AND to_device_id = ? ORDER BY created_at_ms, rowid;");
            st.bindAll(id);
            QStringList out;
            while (st.step()) {
                out << st.optText(0).value_or(QString()) + QLatin1Char(' ') + st.optText(1).value_or(QString());
            }
            return out;
        }));
        QList<QStringList> sealed;
        for (const QString& row : rows) {
            if (opened.contains(row.section(QLatin1Char(' '), 0, 0))) {
                continue;
            }
            opened.insert(row.section(QLatin1Char(' '), 0, 0));
            const QByteArray plain
                = d.receive(b64Decode(row.section(QLatin1Char(' '), 1).toLatin1()).value_or(QByteArray()));
            const E2ePayloadV1 payload = E2ePayloadV1::decode(plain.trimmed());
            EXPECT_EQ(payload.senderDeviceId, b1.deviceId);
            QStringList receipts;
            for (const auto& e : payload.events) {
                if (const auto* r = dynamic_cast<const ReceiptEventV1*>(e.get())) {
                    receipts << r->status + QLatin1Char(':') + r->refEventId;
                }
            }
            sealed << receipts;
        }
        return sealed;
    }
    // The same once a flush started by the inbound path has sealed something.
    QList<QStringList> waitSealedFor(Device& d)
    {
        QList<QStringList> sealed;
        spinUntil([&] {
            TestRuntime::drainEvents();
            sealed << sealedFor(d);
            return !sealed.isEmpty();
        });
        return sealed;
    }

    TestBundleSource bundles;
    Device alice;
    ControllerDevice b1;
    std::unique_ptr<Device> stub;
    QSet<QString> opened;
};

TEST_F(ReceiveTest, AMessageIsStoredOnceUnderTheRelayIdAndReadsBack)
{
    QSignalSpy changes(&b1.c->changes(), &ChangeHub::changed);
    ASSERT_TRUE(b1.deliver(QStringLiteral("relay-1"), fromAlice(QStringLiteral("p-1"), QStringLiteral("hello"))));

    const auto row = b1.row(QStringLiteral("relay-1"));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->text(u"convo_id"), kAlice);
    EXPECT_EQ(row->text(u"local_state"), QStringLiteral("received"));
    EXPECT_EQ(row->text(u"payload_event_id"), QStringLiteral("p-1"));
    EXPECT_FALSE(row->text(u"local_ciphertext_b64").isEmpty());
    EXPECT_FALSE(b1.journal(QStringLiteral("relay-1")).has_value());
    EXPECT_EQ(b1.unread(kAlice), 1);
    EXPECT_EQ(b1.text(QStringLiteral("relay-1")), QStringLiteral("hello"));
    // The delivered receipt leaves for Alice's device at once.
    EXPECT_EQ(waitSealedFor(alice), QList<QStringList>({{QStringLiteral("delivered:p-1")}}));
    EXPECT_TRUE(b1.rt.drive(b1.c->db()->receipts().pendingReceiptList(10)).empty());

    const auto list = b1.rt.drive(b1.c->listConversations());
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list.front().convoId, kAlice);
    EXPECT_EQ(list.front().unreadCount, 1);
    TestRuntime::drainEvents();
    EXPECT_GE(changes.size(), 1);

    // Alice sends the same payload again in a new envelope (a resend): no
    // second row, the delivered receipt goes out once more (hers may have
    // been lost).
    const QByteArray again = alice.sendTo(
        b1Stub(), textPayload(alice.deviceId, QStringLiteral("p-1"), QStringLiteral("hello"), alice.rt.nowMs()));
    ASSERT_TRUE(b1.deliver(QStringLiteral("relay-2"), again));
    EXPECT_FALSE(b1.row(QStringLiteral("relay-2")).has_value());
    EXPECT_EQ(b1.unread(kAlice), 1);
    EXPECT_EQ(waitSealedFor(alice), QList<QStringList>({{QStringLiteral("delivered:p-1")}}));
}

TEST_F(ReceiveTest, AnApplicationCutShortAfterTheRatchetCommitIsRecoveredFromTheJournalAfterARestart)
{
    const QByteArray wire = fromAlice(QStringLiteral("p-1"), QStringLiteral("hello"));
    b1.handoffs->failAttachmentCommandsOnce = true;
    EXPECT_THROW(b1.deliver(QStringLiteral("relay-1"), wire), std::runtime_error);
    EXPECT_TRUE(b1.journal(QStringLiteral("relay-1")).has_value());
    EXPECT_FALSE(b1.row(QStringLiteral("relay-1")).has_value());

    b1.stop();
    b1.start();
    b1.know(alice);
    // The ratchet cannot open it a second time; the journal applies it.
    ASSERT_TRUE(b1.deliver(QStringLiteral("relay-1"), wire));
    EXPECT_TRUE(b1.row(QStringLiteral("relay-1")).has_value());
    EXPECT_FALSE(b1.journal(QStringLiteral("relay-1")).has_value());
    EXPECT_EQ(b1.text(QStringLiteral("relay-1")), QStringLiteral("hello"));
    EXPECT_EQ(b1.unread(kAlice), 1);
}

TEST_F(ReceiveTest, AnEnvelopeAppliedButKilledBeforeItsSeenMarkIsAppliedOnceWhenTheRelayOffersItAgain)
{
    const QByteArray wire = fromAlice(QStringLiteral("p-1"), QStringLiteral("hello"));
    ASSERT_TRUE(b1.deliverFromRelay(QStringLiteral("relay-1"), wire));
    ASSERT_TRUE(b1.row(QStringLiteral("relay-1")).has_value());
    // The row is committed; the journal row stays until the relay client
    // commits the seen mark.
    EXPECT_TRUE(b1.journal(QStringLiteral("relay-1")).has_value());

    // Killed before that commit: the relay offers the envelope again after
    // the restart, and the ratchet can no longer open it.
    b1.stop();
    b1.start();
    b1.know(alice);
    ASSERT_TRUE(b1.deliverFromRelay(QStringLiteral("relay-1"), wire));
    EXPECT_EQ(b1.rt.drive(b1.c->loadEvents(kAlice)).size(), 1);
    EXPECT_EQ(b1.unread(kAlice), 1);
    EXPECT_EQ(b1.text(QStringLiteral("relay-1")), QStringLiteral("hello"));
    EXPECT_EQ(b1.rt.countLog(QStringLiteral("journal_recovered")), 1);
    EXPECT_EQ(b1.rt.countLog(QStringLiteral("quarantined")), 0);
}

// The push-woken background fetch: its controller applies a delivery into
// the real store without telling an interface or the own other devices,
// parks the read position, and the interface's controller sends it on its
// next resume.
TEST_F(ReceiveTest, ABackgroundControllerAppliesQuietlyAndItsParkedReadPositionLeavesOnTheNextResume)
{
    // Bob's second computer, which read positions are mirrored to.
    Device b2(QStringLiteral("dev-bob-2"), kBob, bundles);
    b2.publish(4);
    b1.know(b2);
    const QByteArray wire = fromAlice(QStringLiteral("p-1"), QStringLiteral("hello"));

    // The interface's controller is gone; the background fetch opens the
    // store and keys and prepares a controller of its own.
    auto crypto = Peer::takeContentCrypto(*b1.c);
    auto store = Peer::takeStore(*b1.c);
    auto keysClient = Peer::takeKeys(*b1.c);
    b1.stop();
    DecryptWorker worker(b1.rt.ctx);
    auto bg = std::make_unique<AppController>(b1.rt.ctx);
    auto manager = std::make_unique<RatchetSessionManagerV3>(
        b1.rt.ctx, store->sessions(), bg->ratchetSwitches(), DeviceKeys::create(b1.rt.ctx), worker, bundles);
    b1.rt.drive(bg->bootstrapForBackgroundInbound(std::move(crypto), std::move(store), b1.deviceId,
        std::move(keysClient), b1.rt.prefs, kBob, std::move(manager)));
    int notifications = 0;
    QObject scope;
    // The store's own local-state changes are the runtime's; the background
    // fetch's controller adds none of its own.
    QObject::connect(&bg->changes(), &ChangeHub::changed, &scope, [&](const QList<Change>& changes) {
        for (const Change& change : changes) {
            notifications += change.what == QLatin1String(AppDb::kLocalStateChange) ? 0 : 1;
        }
    });

    ASSERT_TRUE(
        b1.rt.drive(bg->handleDeliveredInBackground(QStringLiteral("relay-1"), QString::fromLatin1(b64Encode(wire)))));
    const auto row = b1.rt.drive(bg->db()->events().eventGet(QStringLiteral("relay-1")));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(b1.rt.drive(bg->decryptPlainAsync(ChatEvent::fromRow(*row))), QStringLiteral("hello"));
    EXPECT_FALSE(b1.rt.drive(bg->db()->inbox().inboundJournalGet(QStringLiteral("relay-1"))).has_value());
    // The delivered receipt waits for a sender outside this controller.
    EXPECT_EQ(b1.rt.drive(bg->db()->receipts().pendingReceiptList(10)).size(), 1u);
    EXPECT_EQ(b1.rt.countLog(QStringLiteral("flush_deferred_background")), 1);

    b1.rt.drive(bg->markChatRead(kAlice));
    EXPECT_EQ(b1.rt.drive(bg->unreadCountForConvo(kAlice)), 0);
    const QString parkedKey = QStringLiteral("parked_read_mirror_v1:") + kAlice;
    const int64_t createdAt = row->integer(u"created_at_ms");
    EXPECT_EQ(b1.rt.drive(bg->db()->kv().localKvGet(parkedKey)), QString::number(createdAt));
    TestRuntime::drainEvents();
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(b1.rt.countLog(QStringLiteral("read_mirror_")), 0);
    // Nor did it ask the key server anything.
    EXPECT_EQ(b1.rt.countLog(QStringLiteral("/v1/keys")), 0);
    b1.rt.drive(bg->dispose());
    bg.reset();

    // The interface's controller starts again and resumes: the parked
    // position goes to the other computer once and leaves the store.
    b1.start();
    b1.know(alice);
    b1.know(b2);
    // The fixture's placeholder servers are refused by the transport policy
    // and its relay reaches nothing: the resume flush runs with the network
    // allowed and no relay, on the real event loop (virtual time would end
    // its time limits at the first wait for the store).
    Peer::service(*b1.c).transportBlocked = false;
    Peer::installRelay(*b1.c, nullptr);
    runTask(Peer::foreground(*b1.c)._flushOutboundOnResume());
    EXPECT_FALSE(b1.rt.drive(b1.c->db()->kv().localKvGet(parkedKey)).has_value());
    EXPECT_EQ(b1.rt.countLog(QStringLiteral("read_mirror_sent")), 1);
    runTask(Peer::foreground(*b1.c)._flushOutboundOnResume());
    EXPECT_EQ(b1.rt.countLog(QStringLiteral("read_mirror_sent")), 1);
}

TEST_F(ReceiveTest, WithoutTheContentKeyTheEnvelopeAndItsJournalWaitForTheKey)
{
    const QByteArray wire = fromAlice(QStringLiteral("p-1"), QStringLiteral("hello"));
    auto key = Peer::takeContentCrypto(*b1.c);
    EXPECT_FALSE(b1.deliver(QStringLiteral("relay-1"), wire));
    EXPECT_FALSE(b1.row(QStringLiteral("relay-1")).has_value());
    EXPECT_TRUE(b1.journal(QStringLiteral("relay-1")).has_value());

    Peer::putContentCrypto(*b1.c, std::move(key));
    ASSERT_TRUE(b1.deliver(QStringLiteral("relay-1"), wire));
    EXPECT_FALSE(b1.journal(QStringLiteral("relay-1")).has_value());
    EXPECT_EQ(b1.text(QStringLiteral("relay-1")), QStringLiteral("hello"));
}

TEST_F(ReceiveTest, AStoredRowWithOnlyItsWireIsNeverOpenedWithTheRatchetAgain)
{
    const QByteArray wire = fromAlice(QStringLiteral("p-1"), QStringLiteral("hello"));
    ASSERT_TRUE(b1.deliver(QStringLiteral("relay-1"), wire));
    ChatEvent event = ChatEvent::fromRow(*b1.row(QStringLiteral("relay-1")));
    event.localCiphertextB64.reset();
    EXPECT_EQ(b1.rt.drive(b1.c->decryptPlainAsync(event)), QString(QChar(0x2026)));
    // The session still opens Alice's next message.
    ASSERT_TRUE(b1.deliver(QStringLiteral("relay-2"), fromAlice(QStringLiteral("p-2"), QStringLiteral("two"))));
    EXPECT_EQ(b1.text(QStringLiteral("relay-2")), QStringLiteral("two"));
}

TEST_F(ReceiveTest, ABlockedProfileHasNoEffectNotEvenItsCommands)
{
    b1.recordOnly(InboundCommandKind::pinSync);
    b1.rt.drive(b1.c->db()->requests().blockedProfileSet(true, kAlice));
    const QString pin = encodeCommandPayload(commandprefix::kPinSync, Json{{"v", 1}});
    ASSERT_TRUE(b1.deliver(QStringLiteral("relay-1"),
        alice.sendTo(b1Stub(), textPayload(alice.deviceId, QStringLiteral("p-1"), pin, alice.rt.nowMs()))));
    EXPECT_TRUE(b1.handoffs->commands.isEmpty());
    ASSERT_TRUE(b1.deliver(QStringLiteral("relay-2"), fromAlice(QStringLiteral("p-2"), QStringLiteral("hi"))));
    EXPECT_FALSE(b1.row(QStringLiteral("relay-2")).has_value());

    b1.rt.drive(b1.c->db()->requests().blockedProfileSet(false, kAlice));
    ASSERT_TRUE(b1.deliver(QStringLiteral("relay-3"),
        alice.sendTo(b1Stub(), textPayload(alice.deviceId, QStringLiteral("p-3"), pin, alice.rt.nowMs()))));
    ASSERT_EQ(b1.handoffs->commands.size(), 1);
    EXPECT_EQ(b1.handoffs->commands.front().kind, InboundCommandKind::pinSync);
    EXPECT_FALSE(b1.row(QStringLiteral("relay-3")).has_value()); // a command stores no row
}

// With the audience limited to contacts, a stranger's message is dropped,
// but commands are no messages: the QR pairing introduction (which always
// comes from someone not yet a contact) and a room invite from a non-contact
// still reach their handlers.
TEST_F(ReceiveTest, TheMessagesAudienceDropsAStrangersMessageButNotThePairingIntroductionOrARoomInvite)
{
    // The pairing introduction's own handler would honour it only for a
    // pairing started here: the test watches what reaches the handler.
    b1.recordOnly(InboundCommandKind::qrPairing);
    b1.handoffs->messagesAudience = QStringLiteral("contacts");
    ASSERT_TRUE(b1.deliver(QStringLiteral("relay-1"), fromAlice(QStringLiteral("p-1"), QStringLiteral("hi"))));
    EXPECT_FALSE(b1.row(QStringLiteral("relay-1")).has_value());

    const QString intro = encodeCommandPayload(commandprefix::kQrPair, Json{{"v", 1}});
    const QString invite = encodeCommandPayload(commandprefix::kRoomInvite, Json{{"v", 1}, {"room_id", "group:abc"}});
    ASSERT_TRUE(b1.deliver(QStringLiteral("relay-2"),
        alice.sendTo(b1Stub(), textPayload(alice.deviceId, QStringLiteral("p-2"), intro, alice.rt.nowMs()))));
    ASSERT_TRUE(b1.deliver(QStringLiteral("relay-3"),
        alice.sendTo(b1Stub(), textPayload(alice.deviceId, QStringLiteral("p-3"), invite, alice.rt.nowMs()))));
    ASSERT_EQ(b1.handoffs->commands.size(), 2);
    EXPECT_EQ(b1.handoffs->commands.at(0).kind, InboundCommandKind::qrPairing);
    EXPECT_EQ(b1.handoffs->commands.at(1).kind, InboundCommandKind::roomControl);

    // Open to everyone again, the same stranger's message is stored.
    b1.handoffs->messagesAudience = QStringLiteral("everyone");
    ASSERT_TRUE(b1.deliver(QStringLiteral("relay-4"), fromAlice(QStringLiteral("p-4"), QStringLiteral("hi"))));
    EXPECT_TRUE(b1.row(QStringLiteral("relay-4")).has_value());
}

// A payload already kept in the stranger's request chat is the same payload
// when it comes again: accepting the request moves that row into the chat,
// and the repeat stores no second row.
TEST_F(ReceiveTest, APayloadKeptInTheRequestChatIsNotStoredAgainWhenTheRequestIsAccepted)
{
    const QString requestChat = QLatin1String(AppDbRequests::kRequestConvoPrefix) + kAlice;
    b1.rt.drive(b1.c->db()->requests().convoEnsureRequest(kAlice));
    b1.rt.drive(b1.c->db()->requests().requestUpsert(kAlice));
    b1.rt.drive(b1.c->db()->runInTransaction([requestChat](AppDb::Txn& txn) {
        txn.db().exec("UPDATE requests SET status = 'pending';");
        txn.db().exec("INSERT INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, "
                      "created_at_ms, payload_event_id) VALUES('relay-0', ?, 'msg', 'dev-alice-1', 'AA==', 1, 'p-1');",
            requestChat);
    }));

    ASSERT_TRUE(b1.deliver(QStringLiteral("relay-1"), fromAlice(QStringLiteral("p-1"), QStringLiteral("hello"))));
    EXPECT_FALSE(b1.row(QStringLiteral("relay-1")).has_value());
    const auto kept = b1.row(QStringLiteral("relay-0"));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->text(u"convo_id"), kAlice);
}

// A command whose kind has no handler yet is not acknowledged as handled:
// the relay keeps the envelope, the journal its plaintext. Once the relay
// gives up and quarantines it, the handler's registration replays it from
// the journal, and only then are the journal and quarantine rows gone.
TEST_F(ReceiveTest, ACommandWithoutAHandlerIsKeptAndReplayedWhenItsHandlerRegisters)
{
    InboundRouter& router = b1.c->inboundRouter();
    router.unregisterHandler(InboundCommandKind::pinSync);
    const QString pin = encodeCommandPayload(commandprefix::kPinSync, Json{{"v", 1}});
    const QByteArray wire
        = alice.sendTo(b1Stub(), textPayload(alice.deviceId, QStringLiteral("p-1"), pin, alice.rt.nowMs()));
    EXPECT_FALSE(b1.deliverFromRelay(QStringLiteral("relay-1"), wire));
    EXPECT_TRUE(b1.handoffs->commands.isEmpty());
    EXPECT_FALSE(b1.row(QStringLiteral("relay-1")).has_value());
    ASSERT_TRUE(b1.journal(QStringLiteral("relay-1")).has_value());
    EXPECT_EQ(b1.rt.countLog(QStringLiteral("event=inbox.command_kept_no_handler")), 1);

    // Offered again, still without a handler: kept again, from the journal.
    EXPECT_FALSE(b1.deliverFromRelay(QStringLiteral("relay-1"), wire));
    EXPECT_TRUE(b1.handoffs->commands.isEmpty());
    ASSERT_TRUE(b1.journal(QStringLiteral("relay-1")).has_value());

    // The relay client's last resort: quarantined, then acknowledged.
    b1.rt.drive(b1.c->db()->inbox().inboxQuarantineUpsert(
        QStringLiteral("relay-1"), QString::fromLatin1(b64Encode(wire)), b1.rt.nowMs(), alice.deviceId, std::nullopt));

    router.registerHandler(
        InboundCommandKind::pinSync, [log = b1.handoffs->commandLog](InboundCommand command) -> QCoro::Task<void> {
            *log << command;
            co_return;
        });
    ASSERT_TRUE(spinUntil([&] { return !b1.handoffs->commands.isEmpty(); }));
    EXPECT_EQ(b1.handoffs->commands.size(), 1);
    EXPECT_EQ(b1.handoffs->commands.front().kind, InboundCommandKind::pinSync);
    EXPECT_EQ(b1.handoffs->commands.front().text, pin);
    EXPECT_TRUE(spinUntil([&] {
        return !b1.journal(QStringLiteral("relay-1")).has_value()
            && !b1.rt.drive(b1.c->db()->inbox().inboxQuarantineCiphertext(QStringLiteral("relay-1"))).has_value();
    }));
}

TEST_F(ReceiveTest, ReceiptsPromoteSentRowsAndReadMarkingQueuesReadReceipts)
{
    // Bob's own sent row, then Alice's receipts for it.
    EventInsert sent;
    sent.eventId = QStringLiteral("local:p-out");
    sent.convoId = kAlice;
    sent.type = QStringLiteral("msg");
    sent.senderDeviceId = b1.deviceId;
    sent.ciphertextB64 = QStringLiteral("AA==");
    sent.createdAtMs = b1.rt.nowMs();
    sent.localState = QStringLiteral("sent");
    sent.payloadEventId = QStringLiteral("p-out");
    b1.rt.drive(b1.c->db()->conversations().convoEnsure1to1(kAlice));
    b1.rt.drive(b1.c->db()->events().insertEvent(sent));
    // One to Carol, whose receipts are hers alone to give.
    EventInsert toCarol = sent;
    toCarol.eventId = QStringLiteral("local:p-carol");
    toCarol.convoId = QStringLiteral("prof-carol-000001");
    toCarol.payloadEventId = QStringLiteral("p-carol");
    b1.rt.drive(b1.c->db()->conversations().convoEnsure1to1(toCarol.convoId));
    b1.rt.drive(b1.c->db()->events().insertEvent(toCarol));
    ASSERT_TRUE(b1.deliver(QStringLiteral("relay-r-carol"),
        alice.sendTo(b1Stub(),
            receiptPayload(alice.deviceId, QStringLiteral("p-carol"), QStringLiteral("read"), alice.rt.nowMs()))));
    EXPECT_EQ(b1.row(QStringLiteral("local:p-carol"))->text(u"local_state"), QStringLiteral("sent"));
    // A late delivered receipt never moves a read message back.
    const std::pair<const char*, const char*> steps[]
        = {{"delivered", "delivered"}, {"read", "read"}, {"delivered", "read"}};
    int n = 0;
    for (const auto& [status, want] : steps) {
        const QByteArray wire = alice.sendTo(b1Stub(),
            receiptPayload(alice.deviceId, QStringLiteral("p-out"), QString::fromLatin1(status), alice.rt.nowMs()));
        ASSERT_TRUE(b1.deliver(QStringLiteral("relay-r-%1").arg(++n), wire));
        EXPECT_EQ(b1.row(QStringLiteral("local:p-out"))->text(u"local_state"), QString::fromLatin1(want)) << n;
    }

    ASSERT_TRUE(b1.deliver(QStringLiteral("relay-1"), fromAlice(QStringLiteral("p-1"), QStringLiteral("hello"))));
    EXPECT_EQ(waitSealedFor(alice), QList<QStringList>({{QStringLiteral("delivered:p-1")}}));
    b1.rt.drive(b1.c->markChatRead(kAlice));
    EXPECT_EQ(b1.unread(kAlice), 0);
    // Marking read waits for the flush: the read receipt is already sealed.
    EXPECT_TRUE(b1.rt.drive(b1.c->db()->receipts().pendingReceiptList(10)).empty());
    EXPECT_EQ(sealedFor(alice), QList<QStringList>({{QStringLiteral("read:p-1")}}));
}

TEST_F(ReceiveTest, AnEnvelopeThatCannotBeOpenedIsAcknowledgedOnlyOnceItsQuarantineRowIsCommitted)
{
    ASSERT_TRUE(b1.deliver(QStringLiteral("relay-1"), fromAlice(QStringLiteral("p-1"), QStringLiteral("one"))));
    QByteArray tampered = fromAlice(QStringLiteral("p-2"), QStringLiteral("two"));
    tampered[tampered.size() - 1] = static_cast<char>(tampered.at(tampered.size() - 1) ^ 0x01);

    // The quarantine table is gone: the write fails and the envelope stays.
    b1.rt.drive(b1.c->db()->runInTransaction(
        [](AppDb::Txn& txn) { txn.db().exec("ALTER TABLE inbox_quarantine RENAME TO iq_away"); }));
    EXPECT_FALSE(b1.deliver(QStringLiteral("relay-2"), tampered));
    b1.rt.drive(b1.c->db()->runInTransaction(
        [](AppDb::Txn& txn) { txn.db().exec("ALTER TABLE iq_away RENAME TO inbox_quarantine"); }));

    EXPECT_TRUE(b1.deliver(QStringLiteral("relay-2"), tampered));
    EXPECT_TRUE(b1.rt.drive(b1.c->db()->inbox().inboxQuarantineCiphertext(QStringLiteral("relay-2"))).has_value());
    EXPECT_FALSE(b1.row(QStringLiteral("relay-2")).has_value());
}

TEST_F(ReceiveTest, AVerifiedDeviceIsNotMovedToAnotherProfileOnTheKeyServersWordAlone)
{
    ASSERT_TRUE(b1.deliver(QStringLiteral("relay-1"), fromAlice(QStringLiteral("p-1"), QStringLiteral("one"))));
    b1.rt.drive(b1.c->db()->contacts().contactDeviceMarkVerified(alice.deviceId, kAlice));
    b1.handoffs->lookupAnswer = QStringLiteral("prof-mallory-0001");
    b1.rt.drive(Peer::inbound(*b1.c)._reverifyDeviceProfileMappingInBackground(kAlice, alice.deviceId));
    EXPECT_EQ(b1.rt.drive(b1.c->db()->contacts().deviceProfileCached(alice.deviceId)), kAlice);
    EXPECT_TRUE(b1.row(QStringLiteral("relay-1")).has_value());
    EXPECT_EQ(b1.row(QStringLiteral("relay-1"))->text(u"convo_id"), kAlice);
    EXPECT_EQ(b1.rt.countLog(QStringLiteral("rebind_skipped_verified")), 1);
}

TEST_F(ReceiveTest, OwnDeviceMirrorsWaitForTheContentKey)
{
    // Bob's second device sends a read watermark mirror to this one.
    Device b2(QStringLiteral("dev-bob-2"), kBob, bundles);
    b2.publish(4);
    b2.know(b1Stub());
    b1.know(b2);
    Peer::setKnownOwnDevices(*b1.c, {b2.deviceId});
    b1.recordOnly(InboundCommandKind::selfMirrorRead);
    const QString mirror = encodeCommandPayload(
        commandprefix::kSelfMirrorRead, Json{{"v", 1}, {"convo_id", kAlice.toStdString()}, {"read_up_to_ms", 5}});
    const QByteArray wire = b2.sendTo(b1Stub(), textPayload(b2.deviceId, QStringLiteral("p-m"), mirror, b2.rt.nowMs()));
    auto key = Peer::takeContentCrypto(*b1.c);
    EXPECT_FALSE(b1.deliver(QStringLiteral("relay-m"), wire));
    EXPECT_TRUE(b1.handoffs->commands.isEmpty());
    Peer::putContentCrypto(*b1.c, std::move(key));
    ASSERT_TRUE(b1.deliver(QStringLiteral("relay-m"), wire));
    ASSERT_EQ(b1.handoffs->commands.size(), 1);
    EXPECT_EQ(b1.handoffs->commands.front().kind, InboundCommandKind::selfMirrorRead);
    EXPECT_TRUE(b1.handoffs->commands.front().ownSender);
}

// The decryptions of one sender run one at a time, so each envelope ends in
// a turn of its own: at most one notification per envelope, never one per
// store write, and the last one shows every row.
TEST_F(ReceiveTest, ABurstOfEnvelopesRaisesAtMostOneChangeNotificationPerEnvelope)
{
    constexpr int kBurst = 200;
    std::vector<QString> wires;
    for (int i = 0; i < kBurst; ++i) {
        wires.push_back(
            QString::fromLatin1(b64Encode(fromAlice(QStringLiteral("p-%1").arg(i), QStringLiteral("m%1").arg(i)))));
    }
    // The receipt flush (whose outbox rows the relay client then tries to
    // send, each try with notifications of its own) waits until the end.
    Peer::reliability(*b1.c).holdReceiptFlushForTest(true);
    // The first one makes the session; the rest arrive at once.
    ASSERT_TRUE(b1.rt.drive(Peer::inbound(*b1.c)._handleDelivered(QStringLiteral("relay-0"), wires[0])));
    TestRuntime::drainEvents();
    int notifications = 0;
    // Bound to this scope: a change delivered after the test body must not
    // reach its locals.
    QObject scope;
    QObject::connect(&b1.c->changes(), &ChangeHub::changed, &scope, [&] { ++notifications; });
    std::vector<SharedTask<bool>> running;
    for (int i = 1; i < kBurst; ++i) {
        running.emplace_back(Peer::inbound(*b1.c)._handleDelivered(QStringLiteral("relay-%1").arg(i), wires[i]));
    }
    for (auto& task : running) {
        EXPECT_TRUE(b1.rt.drive([](SharedTask<bool> t) -> QCoro::Task<bool> { co_return co_await t; }(task)));
    }
    TestRuntime::drainEvents();
    EXPECT_EQ(b1.unread(kAlice), kBurst);
    EXPECT_GE(notifications, 1);
    EXPECT_LE(notifications, kBurst - 1);
    Peer::reliability(*b1.c).holdReceiptFlushForTest(false);
}

// A guardian command from a peer reaches the backup service, which keeps the
// share for its owner (the sender).
TEST_F(ReceiveTest, AGuardianShareFromAPeerIsKeptForItsOwner)
{
    Json share = Json::object();
    share["v"] = 1;
    share["owner_profile_id"] = kAlice.toStdString();
    share["owner_name"] = "Alice";
    share["version"] = 1;
    share["t"] = 2;
    share["n"] = 2;
    share["share_b64"] = b64EncodeStd(QByteArray(33, '\x01'));
    share["blob_b64"] = b64EncodeStd(QByteArray(64, '\x02'));
    share["received_at_ms"] = 0;
    const QString text = AccountBackupService::_guardianCommand(AccountBackupService::kGuardianSharePrefix, share);
    ASSERT_TRUE(b1.deliver(QStringLiteral("relay-g"), fromAlice(QStringLiteral("p-g"), text)));
    const auto held = b1.rt.drive(Peer::accountBackup(*b1.c).heldGuardianShares());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.front().ownerProfileId, kAlice);
    EXPECT_EQ(held.front().version, 1);
}

} // namespace
} // namespace quorvell::test
