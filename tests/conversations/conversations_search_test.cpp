// In-chat search over a real store: what is found (texts, captions, forward
// and poll commands, spoiler words), what never is (deleted for everyone,
// hidden commands), offsets in the masked text, the hit limit keeping the
// newest, cancellation, and the decrypted-text cache.

#include "conversations/conversations_service.h"

#include "conversations/conversations_host.h"
#include "core/base64.h"
#include "crypto/content_crypto_provider.h"
#include "messaging/command_text.h"
#include "messaging/plain_preview_text.h"
#include "models/payload_events_v1.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_events.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

const QString kSearchMe = QStringLiteral("prof-me-000000001");
const QString kSearchDevice = QStringLiteral("dev-me-1");
const QString kSearchPeer = QStringLiteral("prof-r-0000000001");
const QString kSearchPeerDevice = QStringLiteral("dev-r-1");

SecretBytes<32> searchContentKey()
{
    SecretBytes<32> key;
    SecretBytes<32>::fromByteArray(QByteArray(32, 's'), key);
    return key;
}

class SearchConversationsHost : public ConversationsHost {
public:
    AppDb* conversationsStore() override { return store; }
    ContentCryptoProvider* conversationsContentCrypto() override { return &crypto; }
    std::optional<QString> conversationsDeviceId() const override { return kSearchDevice; }
    std::optional<QString> conversationsProfileId() const override { return kSearchMe; }
    QSet<QString> conversationsKnownOwnDeviceIds() const override { return {}; }
    bool conversationsIsOwnDevice(const QString& id) const override { return id == kSearchDevice; }
    bool conversationsInBackground() const override { return false; }
    bool conversationsRussianSystemText() const override { return false; }
    bool conversationsChangesOpen() const override { return true; }
    QCoro::Task<void> conversationsQueueReceipts(std::vector<ReceiptIntent>, int64_t) override { co_return; }
    QCoro::Task<void> conversationsFlushReceipts() override { co_return; }
    QCoro::Task<int> conversationsSendToOwnDevices(QString) override { co_return 0; }
    void conversationsKickDisappearingSweep() override { }
    void conversationsKickOutbox() override { }
    // The peer's own delete commands are authorised; targets come after the
    // prefix, comma-separated.
    QCoro::Task<QSet<QString>> conversationsAuthorizeDeleteForAll(
        QString, std::vector<ChatDeleteCommandRef> commands) override
    {
        QSet<QString> out;
        for (const ChatDeleteCommandRef& c : commands) {
            if (c.senderDeviceId == kSearchPeerDevice) {
                for (const QString& id : c.text.mid(20).split(QLatin1Char(','))) {
                    out.insert(id.trimmed());
                }
            }
        }
        co_return out;
    }

    AppDb* store = nullptr;
    ContentCryptoProvider crypto{searchContentKey()};
};

class ChatSearchTest : public RuntimeTest {
protected:
    ChatSearchTest()
    {
        host.store = store.get();
        drive(store->conversations().convoEnsure1to1(kSearchPeer));
        drive(store->contacts().deviceProfileUpsert(kSearchPeerDevice, kSearchPeer));
    }

    void add(E2eEventPtr event, const QString& type = QStringLiteral("msg"), const QString& sender = kSearchPeerDevice)
    {
        ++at;
        EventInsert e;
        e.eventId = QStringLiteral("e%1").arg(at);
        e.convoId = kSearchPeer;
        e.type = type;
        e.senderDeviceId = sender;
        e.ciphertextB64 = QStringLiteral("AA==");
        e.localCiphertextB64 = QString::fromLatin1(
            b64Encode(host.crypto.encrypt(E2ePayloadV1(sender, at, {std::move(event)}).encode())));
        e.createdAtMs = at;
        e.localState = QStringLiteral("received");
        e.payloadEventId = QStringLiteral("p%1").arg(at);
        drive(store->events().insertEvent(e));
    }
    void text(const QString& body, const QString& sender = kSearchPeerDevice)
    {
        auto m = std::make_shared<MsgEventV1>();
        m->eventId = QStringLiteral("m%1").arg(at + 1);
        m->text = body;
        add(m, QStringLiteral("msg"), sender);
    }
    QList<ChatSearchHit> search(const QString& query, int limit = 1000, std::function<bool()> cancel = {})
    {
        return drive(service.searchChatMatches(kSearchPeer, std::move(cancel), query, 4000, limit));
    }

    std::unique_ptr<AppDb> store = openStore();
    SearchConversationsHost host;
    ConversationsService service{ctx, host};
    int64_t at = 1'000;
};

TEST_F(ChatSearchTest, FindsWhatTheUserSeesAtItsDisplayedOffsets)
{
    text(QStringLiteral("aaaa"));
    text(QStringLiteral("say **Hello** to ||hello world||"), kSearchDevice);
    text(QStringLiteral("__quorvell_pin_v1__:hello"));
    auto caption = std::make_shared<AttachmentEventV1>();
    caption->eventId = QStringLiteral("a1");
    caption->blobId = QStringLiteral("b");
    caption->fileKeyB64 = QString::fromLatin1(b64Encode(QByteArray(32, 'f')));
    caption->mime = QStringLiteral("image/png");
    caption->caption = QStringLiteral(" hello photo ");
    add(caption, QStringLiteral("att"));

    EXPECT_TRUE(search(QStringLiteral("   ")).isEmpty());

    const QList<ChatSearchHit> aa = search(QStringLiteral("AA"));
    ASSERT_EQ(aa.size(), 2) << "occurrences do not overlap";
    EXPECT_EQ(aa[0].start, 0);
    EXPECT_EQ(aa[1].start, 2);
    EXPECT_EQ(aa[0].senderProfileId, kSearchPeer);
    EXPECT_FALSE(aa[0].isOwn);

    const QList<ChatSearchHit> hello = search(QStringLiteral("hello"));
    ASSERT_EQ(hello.size(), 3) << "bold word, spoiler word, caption; never the pin command";
    const QString mask(3, QChar(kSpoilerMaskChar));
    EXPECT_EQ(hello[0].text, QStringLiteral("say Hello to ") + mask);
    EXPECT_EQ(hello[0].start, 4);
    EXPECT_EQ(hello[1].start, 13) << "a hit inside a spoiler starts at its mask";
    EXPECT_TRUE(hello[0].isOwn);
    EXPECT_EQ(hello[0].senderProfileId, kSearchMe);
    EXPECT_EQ(hello[2].text, QStringLiteral("hello photo"));
    EXPECT_EQ(hello[2].payloadEventId, QStringLiteral("p1004"));
}

TEST_F(ChatSearchTest, DeletedForEveryoneOnlyWithAuthority)
{
    text(QStringLiteral("secret plan"));
    text(QStringLiteral("secret plan b"), kSearchDevice);
    // The peer deletes its own message; a delete of mine sent by nobody
    // entitled does not hide it.
    text(QStringLiteral("__quorvell_delete__:p1001"));
    text(QStringLiteral("__quorvell_delete__:p1002"), QStringLiteral("dev-stranger"));
    const QList<ChatSearchHit> hits = search(QStringLiteral("secret"));
    ASSERT_EQ(hits.size(), 1);
    EXPECT_EQ(hits[0].eventId, QStringLiteral("e1002"));
}

TEST_F(ChatSearchTest, LimitKeepsTheNewestOldestFirstAndCancellingAnswersNothing)
{
    for (int i = 0; i < 30; ++i) {
        text(QStringLiteral("match %1").arg(i));
    }
    const QList<ChatSearchHit> hits = search(QStringLiteral("match"), 12);
    ASSERT_EQ(hits.size(), 12);
    EXPECT_EQ(hits.front().createdAtMs, 1'019);
    EXPECT_EQ(hits.back().createdAtMs, 1'030);

    // Cancelled in the second pass (after every event was seen once).
    int asked = 0;
    EXPECT_TRUE(search(QStringLiteral("match"), 1000, [&asked] { return ++asked > 35; }).isEmpty());
    EXPECT_GT(asked, 30);
}

TEST_F(ChatSearchTest, DecryptedTextsAreCachedByCiphertext)
{
    text(QStringLiteral("cached words"));
    EXPECT_EQ(search(QStringLiteral("words")).size(), 1);
    EXPECT_EQ(service.searchPlainTextCache().size(), 1);
    EXPECT_EQ(search(QStringLiteral("cached")).size(), 1);
    EXPECT_EQ(service.searchPlainTextCache().size(), 1) << "the second search decrypted nothing";

    // The cache drops its oldest entry beyond its bound.
    ChatSearchTextCache cache;
    for (int i = 0; i <= ChatSearchTextCache::kMaxEntries; ++i) {
        cache.insert(ChatSearchTextCache::keyFor(QString::number(i), QStringLiteral("c")), ChatSearchPlain{});
    }
    EXPECT_EQ(cache.size(), ChatSearchTextCache::kMaxEntries);
    EXPECT_EQ(cache.find(ChatSearchTextCache::keyFor(QStringLiteral("0"), QStringLiteral("c"))), nullptr);
    EXPECT_NE(ChatSearchTextCache::keyFor(QStringLiteral("1"), QStringLiteral("c")),
        ChatSearchTextCache::keyFor(QStringLiteral("1"), QStringLiteral("d")));
}

} // namespace
} // namespace quorvell::test
