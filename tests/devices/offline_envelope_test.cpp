#include "devices/offline_envelope_service.h"

#include "core/base64.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_inbox.h"
#include "storage/app_db_outbox.h"
#include "support/test_runtime.h"
#include "transport/envelope_file.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

using test::TestRuntime;

// One device of the exchange: its own runtime, real store and identity key.
class OfflineDevice final : public OfflineEnvelopeHost {
public:
    explicit OfflineDevice(QString id)
        : deviceId(std::move(id))
        , identity(crypto::ed25519Generate())
        , db(rt.openStore())
        , service(rt.ctx, *this)
    {
    }

    AppDb* offlineStore() override { return db.get(); }
    QString offlineProfileId() const override { return QStringLiteral("profile-") + deviceId; }
    QString offlineDeviceId() const override { return deviceId; }
    QCoro::Task<crypto::Ed25519KeyPair> offlineIdentityKeyPair() override { co_return identity.clone(); }
    QCoro::Task<void> offlineReplayAllQuarantine() override
    {
        ++replays;
        co_return;
    }
    void offlineNotifyChanged() override { ++changes; }

    void queue(const char* msgId, const char* toDevice, const char* convo, const char* state = "pending")
    {
        OutboxUpsert row;
        row.msgId = QString::fromLatin1(msgId);
        row.toDeviceId = QString::fromLatin1(toDevice);
        row.ciphertextB64 = QString::fromLatin1(b64Encode(QByteArray("sealed ") + msgId));
        row.state = QString::fromLatin1(state);
        row.createdAtMs = rt.nowMs();
        row.convoId = QString::fromLatin1(convo);
        rt.drive(db->outbox().outboxUpsert(row));
    }

    std::vector<InboxQuarantineRow> quarantined() { return rt.drive(db->inbox().inboxQuarantineListAll()); }

    TestRuntime rt;
    QString deviceId;
    crypto::Ed25519KeyPair identity;
    std::unique_ptr<AppDb> db;
    OfflineEnvelopeService service;
    int replays = 0;
    int changes = 0;
};

TEST(OfflineEnvelopes, AFileRoundTripsIntoTheReceiversQuarantine)
{
    OfflineDevice alice(QStringLiteral("dev-alice"));
    OfflineDevice bob(QStringLiteral("dev-bob"));
    alice.queue("m1", "dev-bob", "dm:bob");
    alice.queue("m2", "dev-bob-laptop", "dm:bob");
    alice.queue("m3", "dev-bob", "dm:bob");
    alice.queue("m4", "dev-bob", "dm:bob", "failed");
    alice.queue("m5", "dev-bob", "dm:carol");

    const auto file = alice.rt.drive(alice.service.exportOfflineEnvelopes(QStringLiteral(" dm:bob ")));
    ASSERT_TRUE(file);
    EXPECT_EQ(alice.rt.drive(alice.db->outbox().outboxEnvelopesForConvo(QStringLiteral("dm:bob"), 0)).size(), 3u)
        << "the outbox rows stay for the relay";

    EXPECT_EQ(bob.rt.drive(bob.service.importOfflineEnvelopes(*file)), 2);
    const auto rows = bob.quarantined();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].msgId, QStringLiteral("m1"));
    EXPECT_EQ(rows[0].ciphertextB64, QString::fromLatin1(b64Encode("sealed m1")));
    EXPECT_FALSE(rows[0].senderDeviceId);
    EXPECT_EQ(bob.replays, 1);
    EXPECT_EQ(bob.changes, 1);
    EXPECT_EQ(bob.rt.countLog(QStringLiteral("sender_known=false")), 1);

    // Once the inbox has seen them, the same file brings nothing new.
    bob.rt.drive(bob.db->inbox().inboxMarkSeen(QStringLiteral("m1")));
    bob.rt.drive(bob.db->inbox().inboxMarkSeen(QStringLiteral("m3")));
    EXPECT_EQ(bob.rt.drive(bob.service.importOfflineEnvelopes(*file)), 0);
    EXPECT_EQ(bob.replays, 1);

    // Another device of the same account takes in nothing.
    OfflineDevice laptop(QStringLiteral("dev-bob-laptop2"));
    EXPECT_EQ(laptop.rt.drive(laptop.service.importOfflineEnvelopes(*file)), 0);
    EXPECT_EQ(laptop.replays, 0);

    // Nothing waits in a conversation of failed rows only.
    alice.queue("m6", "dev-x", "dm:x", "failed");
    EXPECT_FALSE(alice.rt.drive(alice.service.exportOfflineEnvelopes(QStringLiteral("dm:x"))));
}

TEST(OfflineEnvelopes, ADamagedOrForeignFileIsRefusedAndImportsNothing)
{
    OfflineDevice alice(QStringLiteral("dev-alice"));
    alice.queue("m1", "dev-bob", "dm:bob");
    const QByteArray file = *alice.rt.drive(alice.service.exportOfflineEnvelopes(QStringLiteral("dm:bob")));

    QByteArray tampered = file;
    tampered.replace("sealed", "SEALED");
    tampered.replace(b64Encode("sealed m1"), b64Encode("forged m1"));
    // A field of the wrong JSON type is a damaged file like any other.
    QByteArray wrongType = file;
    wrongType.replace("\"from_device_id\":\"dev-alice\"", "\"from_device_id\":7");
    ASSERT_NE(wrongType, file);

    struct Case {
        const char* name;
        QByteArray bytes;
        const char* code;
    };
    const Case cases[] = {
        {"altered envelope", tampered, "bad_signature"},
        {"not json", QByteArrayLiteral("{not json"), "not_json"},
        {"empty object", QByteArrayLiteral("{}"), "bad_format"},
        {"wrongly typed field", wrongType, "bad_format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineDevice bob(QStringLiteral("dev-bob"));
        try {
            bob.rt.drive(bob.service.importOfflineEnvelopes(c.bytes));
            ADD_FAILURE() << "accepted";
        } catch (const EnvelopeFileException& e) {
            EXPECT_EQ(e.code(), QString::fromLatin1(c.code));
        }
        EXPECT_TRUE(bob.quarantined().empty());
        EXPECT_EQ(bob.replays, 0);
    }

    // A sender known with another key must have signed with that key.
    OfflineDevice bob(QStringLiteral("dev-bob"));
    const auto other = crypto::ed25519Generate();
    bob.rt.drive(bob.db->contacts().contactDeviceUpsert(
        ContactDeviceRecord{QStringLiteral("profile-alice"), QStringLiteral("dev-alice"),
            QString::fromLatin1(b64Encode(other.publicKey)), QStringLiteral("c3Br"), QStringLiteral("c2ln")}));
    try {
        bob.rt.drive(bob.service.importOfflineEnvelopes(file));
        ADD_FAILURE() << "accepted";
    } catch (const EnvelopeFileException& e) {
        EXPECT_EQ(e.code(), QStringLiteral("sender_key_mismatch"));
    }
    EXPECT_TRUE(bob.quarantined().empty());

    // Without a store nothing is read.
    OfflineDevice closed(QStringLiteral("dev-closed"));
    closed.db.reset();
    EXPECT_THROW(closed.rt.drive(closed.service.importOfflineEnvelopes(file)), OfflineEnvelopeStateError);
}

} // namespace
} // namespace quorvell
