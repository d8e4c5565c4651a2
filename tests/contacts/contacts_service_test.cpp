#include "contacts/contacts_service.h"

#include "config/config_service.h"
#include "contacts/contacts_host.h"
#include "contacts/peer_profile_directory.h"
#include "core/base64.h"
#include "core/json.h"
#include "crypto/content_crypto_provider.h"
#include "crypto/primitives.h"
#include "delivery/delivery_host.h"
#include "models/e2e_payload_v1.h"
#include "models/payload_events_v1.h"
#include "security/account_identity.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_events.h"
#include "storage/app_db_kv.h"
#include "storage/app_db_receipts.h"
#include "storage/app_db_requests.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <stdexcept>

namespace quorvell::test {
namespace {

const QString kMe = QStringLiteral("prof-me-000001");
const QString kMyDevice = QStringLiteral("dev-me-1");
const QString kAlice = QStringLiteral("prof-alice-000001");
const QString kCarol = QStringLiteral("prof-carol-000001");

// A peer account as the key server shows it: an account key and devices
// with identity keys, each certified by the account key unless told.
struct PeerAccount {
    crypto::Ed25519KeyPair account = crypto::ed25519Generate();
    QStringList devices;
    QHash<QString, QString> identityKeys;
    QStringList badCertificates;

    QString accountKeyB64() const { return QString::fromLatin1(b64Encode(account.publicKey, B64::standard)); }
    Json bundle(const QString& peer, const QString& device) const
    {
        const QString ik = identityKeys.value(device, QStringLiteral("ik-") + device);
        QByteArray cert
            = crypto::ed25519Sign(account.seed, AccountIdentity::deviceCertificateMessage(device, ik, peer));
        if (badCertificates.contains(device)) {
            cert = crypto::ed25519Sign(
                crypto::ed25519Generate().seed, AccountIdentity::deviceCertificateMessage(device, ik, peer));
        }
        return Json{{"device_id", device.toStdString()}, {"identity_key_pub_b64", ik.toStdString()},
            {"signed_prekey_pub_b64", "spk"}, {"signed_prekey_sig_b64", "sig"},
            {"account_identity_pub_b64", accountKeyB64().toStdString()},
            {"device_cert_b64", QString::fromLatin1(b64Encode(cert, B64::standard)).toStdString()}};
    }
};

// The delivery service's view of the account: the store, a key server with
// the peers' bundles, and a ratchet that hands the plaintext back.
class ContactsDeliveryHost : public DeliveryHost {
public:
    AppDb* deliveryStore() override { return store; }
    QString deliveryOwnDeviceId() const override { return kMyDevice; }
    bool deliveryIsOwnDevice(const QString& deviceId) const override { return deviceId == kMyDevice; }
    bool deliveryCanSeal() const override { return true; }
    QCoro::Task<QByteArray> deliveryEncryptToPeer(bool, QString deviceId, QString, QByteArray plaintext, bool) override
    {
        for (const auto& e : E2ePayloadV1::decode(plaintext).events) {
            if (const auto* r = dynamic_cast<const ReceiptEventV1*>(e.get())) {
                sealed << deviceId + QLatin1Char(':') + r->status + QLatin1Char(':') + r->refEventId;
            }
        }
        co_return plaintext;
    }
    QCoro::Task<void> deliveryResetSessionForPeer(QString) override { co_return; }
    void deliveryCreateSessionManager() override { }
    bool deliveryInBackground() const override { return false; }
    bool deliveryTransportBlocked() const override { return false; }
    bool deliveryIsDemoConvo(const QString&) const override { return false; }
    void deliveryConversationsChanged() override { }
    void deliveryKickOutbox() override { }
    void deliveryConversationChanged(const QString&) override { }
    QString deliveryOwnProfileId() const override { return kMe; }
    bool deliveryRelayBound() const override { return true; }
    QCoro::Task<void> deliveryRetryStoreBusy(std::function<QCoro::Task<void>()> write) override { co_await write(); }
    bool deliveryKeysAvailable() const override { return true; }
    bool deliveryRelayReachable() const override { return true; }
    QCoro::Task<std::optional<std::vector<Json>>> deliveryFetchSignedBundle(QString peer) override
    {
        if (!peers.contains(peer)) {
            throw KeysError("fetchBundle failed: 503 unavailable");
        }
        std::vector<Json> out;
        for (const QString& d : peers[peer].devices) {
            out.push_back(peers[peer].bundle(peer, d));
        }
        co_return out;
    }
    QCoro::Task<bool> deliveryProfileExists(QString peer) override { co_return peers.contains(peer); }
    bool deliveryHasRelayClient() const override { return false; }
    QCoro::Task<std::optional<RelayActiveDevicesSnapshot>> deliveryFetchActiveDevices(QString) override
    {
        co_return std::nullopt;
    }
    bool deliveryBlockUnverified() const override { return blockUnverified; }
    void deliveryThrowIfTransportBlocked() const override { }
    QCoro::Task<void> deliveryKickOutboxAndWait(int64_t) override { co_return; }
    bool deliveryBackgroundRuntime() const override { return false; }
    const ContentCryptoProvider* deliveryContentCipher() const override { return cipher; }
    QString deliveryOwnNickname() const override { return QString(); }
    void deliveryNoteInteractiveActivity() override { }
    QString deliveryTransportUnavailableReason() const override { return QString(); }
    void deliveryOutgoingTransportNotReady() override { }

    AppDb* store = nullptr;
    const ContentCryptoProvider* cipher = nullptr;
    std::map<QString, PeerAccount> peers;
    bool blockUnverified = false;
    QStringList sealed;
};

class FakeContactsHost : public ContactsHost {
public:
    AppDb* contactsStore() override { return store; }
    QString contactsOwnProfileId() const override { return kMe; }
    QString contactsOwnDeviceId() const override { return kMyDevice; }
    bool contactsIsOwnDevice(const QString& deviceId) const override
    {
        return deviceId == kMyDevice || knownOwn.contains(deviceId);
    }
    void contactsAddKnownOwnDevice(const QString& deviceId) override { knownOwn << deviceId; }
    bool contactsTransportBlocked() const override { return transportBlocked; }
    bool contactsKeysAvailable() const override { return true; }
    bool contactsRelayAvailable() const override { return true; }
    QCoro::Task<bool> contactsProfileExists(QString profileId) override
    {
        calls << QStringLiteral("exists:") + profileId;
        if (keysDown) {
            throw KeysError("profileExists failed: 503 unavailable");
        }
        co_return known.contains(profileId);
    }
    QCoro::Task<std::optional<QString>> contactsPublishedNickname(QString profileId) override
    {
        co_return known.value(profileId);
    }
    QCoro::Task<std::vector<ProfileSearchItem>> contactsSearchProfiles(QString query, bool signedByDevice) override
    {
        calls << (signedByDevice ? QStringLiteral("search-signed:") : QStringLiteral("search:")) + query;
        if (keysDown || (signedByDevice && signedSearchFails)) {
            throw KeysError("searchProfiles failed: 401 bad signature");
        }
        auto copy = searchHits; // GCC 12 moves a returned member
        co_return copy;
    }
    QCoro::Task<std::optional<QString>> contactsLookupProfileForDeviceAuthed(QString deviceId) override
    {
        calls << QStringLiteral("lookup:") + deviceId;
        co_return deviceOwners.contains(deviceId) ? std::optional<QString>(deviceOwners.value(deviceId)) : std::nullopt;
    }
    QCoro::Task<void> contactsRelaySetProfileBlocked(bool blocked, QString profileId) override
    {
        calls << (blocked ? QStringLiteral("relay-block:") : QStringLiteral("relay-unblock:")) + profileId;
        if (relayDown) {
            throw std::runtime_error("Relay blocks set failed: HTTP 500");
        }
        co_return;
    }
    QCoro::Task<QStringList> contactsRelayListBlocked() override
    {
        calls << QStringLiteral("relay-list");
        if (relayDown) {
            throw std::runtime_error("Relay blocks list failed: HTTP 500");
        }
        auto copy = relayBlocked;
        co_return copy;
    }
    bool contactsBlockUnverified() const override { return false; }
    void contactsSetBlockUnverified(bool) override { }
    QCoro::Task<void> contactsDeleteChat(QString convoId) override
    {
        calls << QStringLiteral("delete-chat:") + convoId;
        co_return;
    }
    void contactsClearConversationTyping(QString) override { }
    void contactsKickDisappearingSweep() override { }
    void contactsKickOutbox() override { }
    QCoro::Task<void> contactsQueueReceipts(std::vector<ReceiptIntent> intents, int64_t) override
    {
        for (const ReceiptIntent& r : intents) {
            receipts << r.peerDeviceId + QLatin1Char(':') + r.status + QLatin1Char(':') + r.payloadEventId;
        }
        co_return;
    }
    QCoro::Task<void> contactsFlushReceipts() override
    {
        receipts << QStringLiteral("flush");
        co_return;
    }
    QStringList receipts;
    void contactsDropConversationListCache() override { }
    QStringList contactsOwnDeviceIds() const override { return {kMyDevice}; }
    const ContentCryptoProvider* contactsContentCipher() const override { return cipher; }
    QString contactsLocalizedText(const QStringList& texts) const override { return texts.value(0); }
    void contactsChanged(const char* what, const QString& id) override
    {
        changes << QString::fromLatin1(what) + QLatin1Char(':') + id;
    }

    AppDb* store = nullptr;
    const ContentCryptoProvider* cipher = nullptr;
    bool transportBlocked = false;
    bool keysDown = false;
    bool relayDown = false;
    bool signedSearchFails = false;
    QHash<QString, QString> known; // profile id -> published nickname
    std::vector<ProfileSearchItem> searchHits;
    QHash<QString, QString> deviceOwners;
    QStringList relayBlocked;
    QStringList knownOwn;
    QStringList calls;
    QStringList changes;
};

class ContactsServiceTest : public RuntimeTest {
protected:
    ContactsServiceTest()
    {
        host.store = store.get();
        host.cipher = &cipher;
        delivery.store = store.get();
        delivery.cipher = &cipher;
    }

    QStringList storedDevices(const QString& peer)
    {
        QStringList ids;
        for (const DbRow& row : drive(store->contacts().contactDevicesList(peer))) {
            ids << row.text(u"device_id");
        }
        return ids;
    }
    QStringList eventIds(const QString& convo)
    {
        QStringList ids;
        for (const DbRow& row : drive(store->events().listEvents(convo, 100))) {
            ids << row.text(u"event_id");
        }
        ids.sort();
        return ids;
    }
    void incoming(const QString& convo, const QString& eventId, const QString& sender, std::optional<QString> payloadId)
    {
        EventInsert e;
        e.eventId = eventId;
        e.convoId = convo;
        e.type = QStringLiteral("msg");
        e.senderDeviceId = sender;
        e.ciphertextB64 = QStringLiteral("x");
        e.createdAtMs = nowMs();
        e.localState = QStringLiteral("received");
        e.payloadEventId = std::move(payloadId);
        drive(store->events().insertEvent(e));
    }
    void setPendingRequest(const QString& peer)
    {
        drive(store->runInTransaction([peer](AppDb::Txn& txn) {
            auto st
                = txn.db().prepare("INSERT INTO requests (contact_profile_id, status, created_at_ms, updated_at_ms) "
                                   "VALUES (?, 'pending', 1, 1);");
            st.bindAll(peer);
            st.step();
            return 0;
        }));
    }
    std::optional<QString> requestStatus(const QString& peer) { return drive(store->requests().requestStatus(peer)); }

    std::unique_ptr<AppDb> store = openStore();
    ContentCryptoProvider cipher{
        SecretBytes<32>::fromBytes(reinterpret_cast<const uint8_t*>("0123456789abcdef0123456789abcdef"))};
    ContactsDeliveryHost delivery;
    FakeContactsHost host;
    RolloutFlagsState flags;
    DeliveryService deliveryService{ctx, delivery, flags};
    StoredPeerProfiles profiles{[] { return true; }};
    ContactsService service{ctx, host, deliveryService, profiles, QStringLiteral("quorvell.app")};
};

// ---- Contacts ----

TEST_F(ContactsServiceTest, AddingChecksTheKeyServerAndListingShowsTheResolvedNames)
{
    host.known.insert(kAlice, QStringLiteral("Alice"));
    delivery.peers[kAlice].devices = {QStringLiteral("a-1")};

    // An unknown id is refused and nothing is stored.
    try {
        drive(service.addContact(std::nullopt, kCarol));
        ADD_FAILURE() << "an unknown profile was added";
    } catch (const ContactActionFailure& f) {
        EXPECT_EQ(f.code, ContactActionFailureCode::profileNotFound);
    }
    EXPECT_FALSE(drive(store->contacts().contactGet(kCarol)).has_value());

    drive(service.addContact(QStringLiteral("Ally"), QStringLiteral("  ") + kAlice + QStringLiteral(" ")));
    EXPECT_TRUE(drive(store->conversations().convoGet(kAlice)).has_value()) << "the direct conversation";
    EXPECT_EQ(storedDevices(kAlice), QStringList({QStringLiteral("a-1")})) << "its devices fetched";

    // With the key server down the contact is added all the same.
    host.keysDown = true;
    drive(service.addContact(std::nullopt, kCarol));
    ProfileMetaRecord meta;
    meta.profileId = kAlice;
    meta.nickname = QStringLiteral("Alice N");
    meta.emojiStatus = QStringLiteral("  ");
    meta.frameId = QStringLiteral("gold");
    drive(store->contacts().profileMetaUpsert(meta));

    std::vector<Contact> list = drive(service.listContacts());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].contactProfileId, kCarol) << "most recently touched first";
    EXPECT_EQ(list[0].displayName, std::nullopt);
    EXPECT_EQ(list[1].displayName, QStringLiteral("Alice N")) << "a non-custom local name loses to the nickname";
    EXPECT_EQ(list[1].emojiStatus, std::nullopt);
    EXPECT_EQ(list[1].frameId, QStringLiteral("gold"));

    drive(service.renameContact(QStringLiteral(" Sis "), kAlice));
    list = drive(service.listContacts());
    EXPECT_EQ(list[0].displayName, QStringLiteral("Sis"));
    EXPECT_TRUE(list[0].displayNameIsCustom);
    drive(service.renameContact(QStringLiteral("   "), kAlice));
    list = drive(service.listContacts());
    EXPECT_EQ(list[0].displayName, QStringLiteral("Alice N"));
    EXPECT_FALSE(list[0].displayNameIsCustom) << "renaming to blanks clears the custom flag";

    host.transportBlocked = true;
    try {
        drive(service.addContact(std::nullopt, kAlice));
        ADD_FAILURE();
    } catch (const ContactActionFailure& f) {
        EXPECT_EQ(f.code, ContactActionFailureCode::transportBlocked);
    }
}

TEST_F(ContactsServiceTest, DeletingRemovesTheRowItsDevicesAndItsAvatarFileButKeepsTheConversation)
{
    host.known.insert(kAlice, QString());
    delivery.peers[kAlice].devices = {QStringLiteral("a-1")};
    drive(service.addContact(std::nullopt, kAlice));
    const QString avatar = docsDir() + QStringLiteral("/alice.png");
    QFile file(avatar);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("png");
    file.close();
    drive(store->contacts().contactSetAvatarPath(avatar, kAlice));

    drive(service.deleteContact(kAlice));
    EXPECT_FALSE(drive(store->contacts().contactGet(kAlice)).has_value());
    EXPECT_TRUE(storedDevices(kAlice).isEmpty());
    EXPECT_FALSE(QFile::exists(avatar));
    EXPECT_TRUE(drive(store->conversations().convoGet(kAlice)).has_value());
}

// ---- Search ----

TEST_F(ContactsServiceTest, SearchTable)
{
    drive(store->contacts().contactUpsert(QStringLiteral("Bobby Tables"), QStringLiteral("prof-bob-000001")));
    host.known.insert(kAlice, QStringLiteral(" Alice "));
    host.searchHits = {{QStringLiteral(" p-1 "), QStringLiteral("Al")}, {QStringLiteral("p-1"), QStringLiteral("dup")},
        {QStringLiteral(""), QStringLiteral("x")}, {QStringLiteral("prof-bob-000001"), QStringLiteral(" ")}};

    struct Case {
        const char* what;
        QString query;
        bool keysDown;
        bool transportBlocked;
        bool signedFails;
        std::vector<UserLookupResult> expected;
        QStringList calls;
    };
    const std::vector<Case> cases{
        {"a known id: one result with its nickname", kAlice, false, false, false,
            {{kAlice, QStringLiteral("Alice"), false}}, {QStringLiteral("exists:") + kAlice}},
        {"an unknown id-like query: empty, no nickname search", QStringLiteral("abcd-1234"), false, false, false, {},
            {QStringLiteral("exists:abcd-1234")}},
        {"an id-like query while the check fails: the id without a name", QStringLiteral("abcd-1234"), true, false,
            false, {{QStringLiteral("abcd-1234"), std::nullopt, false}}, {QStringLiteral("exists:abcd-1234")}},
        {"one letter: empty without asking", QStringLiteral("b"), false, false, false, {}, {}},
        {"transport blocked: local matches", QStringLiteral("b"), false, true, false,
            {{QStringLiteral("prof-bob-000001"), QStringLiteral("Bobby Tables"), true}}, {}},
        {"nickname search: signed, duplicates and blanks dropped", QStringLiteral("al"), false, false, false,
            {{QStringLiteral("p-1"), QStringLiteral("Al"), false},
                {QStringLiteral("prof-bob-000001"), std::nullopt, true}},
            {QStringLiteral("search-signed:al")}},
        {"a refused signed search falls back to the unsigned one", QStringLiteral("al"), false, false, true,
            {{QStringLiteral("p-1"), QStringLiteral("Al"), false},
                {QStringLiteral("prof-bob-000001"), std::nullopt, true}},
            {QStringLiteral("search-signed:al"), QStringLiteral("search:al")}},
        {"no server answer: local matches", QStringLiteral("tables"), true, false, false,
            {{QStringLiteral("prof-bob-000001"), QStringLiteral("Bobby Tables"), true}},
            {QStringLiteral("search-signed:tables"), QStringLiteral("search:tables")}},
    };
    for (const Case& c : cases) {
        host.calls.clear();
        host.keysDown = c.keysDown;
        host.transportBlocked = c.transportBlocked;
        host.signedSearchFails = c.signedFails;
        EXPECT_EQ(drive(service.lookupUsers(QStringLiteral("  ") + c.query)), c.expected) << c.what;
        EXPECT_EQ(host.calls, c.calls) << c.what;
    }
}

TEST_F(ContactsServiceTest, NicknameSearchSwitchedOffAsksNoServer)
{
    StoredPeerProfiles closed{[] { return false; }};
    ContactsService other{ctx, host, deliveryService, closed, QStringLiteral("quorvell.app")};
    EXPECT_TRUE(drive(other.lookupUsers(QStringLiteral("alice"))).empty());
    EXPECT_TRUE(host.calls.isEmpty());
}

// ---- Requests and blocking ----

// Accepting a request moves its history (and that of the peer's devices
// that arrived before their owner was known) into the direct conversation,
// makes the peer a contact, and sends delivered then read receipts for what
// carried a payload id.
TEST_F(ContactsServiceTest, AcceptingARequestMergesItsConversationsAndSendsTheOwedReceipts)
{
    delivery.peers[kAlice].devices = {QStringLiteral("a-1")};
    drive(store->requests().convoEnsureRequest(kAlice));
    incoming(QStringLiteral("req:") + kAlice, QStringLiteral("e-1"), QStringLiteral("a-1"), QStringLiteral("p-1"));
    incoming(QStringLiteral("req:") + kAlice, QStringLiteral("e-2"), QStringLiteral("a-1"), std::nullopt);
    drive(store->conversations().convoEnsure1to1(QStringLiteral("dev:a-1")));
    incoming(QStringLiteral("dev:a-1"), QStringLiteral("e-3"), QStringLiteral("a-1"), QStringLiteral("p-3"));

    drive(service.acceptRequest(QStringLiteral(" req:req: ") + kAlice));

    EXPECT_EQ(eventIds(kAlice), QStringList({QStringLiteral("e-1"), QStringLiteral("e-2"), QStringLiteral("e-3")}));
    EXPECT_FALSE(drive(store->conversations().convoGet(QStringLiteral("req:") + kAlice)).has_value());
    EXPECT_FALSE(drive(store->conversations().convoGet(QStringLiteral("dev:a-1"))).has_value());
    EXPECT_TRUE(drive(store->contacts().contactGet(kAlice)).has_value());
    EXPECT_TRUE(drive(store->events().listUnreadIncomingForConvo(kAlice, {kMyDevice}, 10, kMyDevice)).empty());
    // e-2 has no payload id and gets no receipt; e-3 was merged in before
    // the read marking and gets its receipts too.
    // Delivered ones queued and sent before the read ones.
    QStringList receipts = host.receipts;
    ASSERT_EQ(receipts.size(), 6);
    std::sort(receipts.begin(), receipts.begin() + 2);
    std::sort(receipts.begin() + 3, receipts.begin() + 5);
    EXPECT_EQ(receipts,
        QStringList({QStringLiteral("a-1:delivered:p-1"), QStringLiteral("a-1:delivered:p-3"), QStringLiteral("flush"),
            QStringLiteral("a-1:read:p-1"), QStringLiteral("a-1:read:p-3"), QStringLiteral("flush")}));
    EXPECT_TRUE(host.changes.contains(QStringLiteral("contact:") + kAlice));

    // A blank argument does nothing.
    host.changes.clear();
    drive(service.acceptRequest(QStringLiteral("   ")));
    EXPECT_TRUE(host.changes.isEmpty());
}

TEST_F(ContactsServiceTest, BlockingIsToldToTheRelayFirstAndUnblockingKeepsAPendingRequest)
{
    // The relay refuses: a typed failure and nothing blocked here.
    host.relayDown = true;
    try {
        drive(service.setProfileBlocked(true, false, kAlice));
        ADD_FAILURE();
    } catch (const ContactActionFailure& f) {
        EXPECT_EQ(f.code, ContactActionFailureCode::serviceUnavailable);
    }
    EXPECT_FALSE(drive(service.isProfileBlocked(kAlice)));

    // Transport blocked by policy: blocked here, the relay not asked.
    host.transportBlocked = true;
    host.calls.clear();
    drive(service.setProfileBlocked(true, true, kAlice));
    EXPECT_TRUE(drive(service.isProfileBlocked(kAlice)));
    EXPECT_EQ(requestStatus(kAlice), QStringLiteral("blocked"));
    EXPECT_EQ(host.calls,
        QStringList({QStringLiteral("delete-chat:") + kAlice, QStringLiteral("delete-chat:req:") + kAlice}));

    host.transportBlocked = false;
    host.relayDown = false;
    drive(service.setProfileBlocked(false, false, kAlice));
    EXPECT_FALSE(drive(service.isProfileBlocked(kAlice)));
    EXPECT_EQ(requestStatus(kAlice), std::nullopt) << "a blocked request row goes with the block";

    // blockRequest keeps the local block when the relay fails.
    host.relayDown = true;
    drive(service.blockRequest(QStringLiteral("req:") + kAlice));
    EXPECT_TRUE(drive(service.isProfileBlocked(kAlice)));
    EXPECT_TRUE(drive(store->conversations().convoGet(QStringLiteral("req:") + kAlice)).has_value());
}

TEST_F(ContactsServiceTest, UnblockingAPendingRequestLeavesItsRow)
{
    setPendingRequest(kCarol);
    drive(service.setProfileBlocked(false, false, kCarol));
    EXPECT_EQ(requestStatus(kCarol), QStringLiteral("pending"));
}

// The relay's list wins: blocks made on another device are adopted, lifted
// ones removed; the reconcile runs at most once per 5 minutes, counting a
// failed attempt.
TEST_F(ContactsServiceTest, TheBlockListReconcilesWithTheRelaysListEveryFiveMinutes)
{
    drive(service.setProfileBlocked(true, false, kCarol));
    host.relayBlocked = {kAlice, QStringLiteral(" ")};
    host.calls.clear();

    runTask(service.reconcileBlockedProfilesFromServer()); // virtual time stands still
    EXPECT_EQ(drive(service.listBlockedProfiles()), QStringList({kAlice}));
    EXPECT_EQ(requestStatus(kAlice), QStringLiteral("blocked"));
    EXPECT_EQ(requestStatus(kCarol), std::nullopt);
    EXPECT_EQ(countLog(QStringLiteral("blocked_reconciled")), 1);

    host.relayBlocked = {kCarol};
    advanceMs(299'999);
    runTask(service.reconcileBlockedProfilesFromServer()); // virtual time stands still
    EXPECT_EQ(host.calls.count(QStringLiteral("relay-list")), 1) << "too soon";

    advanceMs(1);
    host.relayDown = true;
    runTask(service.reconcileBlockedProfilesFromServer()); // virtual time stands still
    EXPECT_EQ(drive(service.listBlockedProfiles()), QStringList({kAlice})) << "a failed fetch changes nothing";
    host.relayDown = false;
    advanceMs(299'999);
    runTask(service.reconcileBlockedProfilesFromServer()); // virtual time stands still
    EXPECT_EQ(host.calls.count(QStringLiteral("relay-list")), 2) << "the failed attempt counted";

    advanceMs(1);
    runTask(service.reconcileBlockedProfilesFromServer()); // virtual time stands still
    EXPECT_EQ(drive(service.listBlockedProfiles()), QStringList({kCarol}));

    // Identical lists: no log line, no change.
    host.changes.clear();
    advanceMs(300'000);
    runTask(service.reconcileBlockedProfilesFromServer()); // virtual time stands still
    EXPECT_EQ(countLog(QStringLiteral("blocked_reconciled")), 2);
    EXPECT_TRUE(host.changes.isEmpty());
}

TEST_F(ContactsServiceTest, PendingRequestsAreAcceptedUnlessBlocked)
{
    setPendingRequest(kAlice);
    setPendingRequest(kCarol);
    drive(store->requests().blockedProfileSet(true, kCarol));
    drive(service._autoAcceptPendingRequestsFromDb());
    EXPECT_TRUE(drive(store->contacts().contactGet(kAlice)).has_value());
    EXPECT_EQ(requestStatus(kAlice), std::nullopt);
    EXPECT_FALSE(drive(store->contacts().contactGet(kCarol)).has_value());
}

// ---- Devices and verification ----

TEST_F(ContactsServiceTest, ANewDeviceOfAKnownPeerPostsOneSafetyNumberRowPerWindow)
{
    PeerAccount& alice = delivery.peers[kAlice];
    alice.devices = {QStringLiteral("a-1"), QStringLiteral("a-2")};
    drive(service.refreshContactDevices(kAlice));
    EXPECT_EQ(storedDevices(kAlice), QStringList({QStringLiteral("a-1"), QStringLiteral("a-2")}));
    EXPECT_TRUE(eventIds(kAlice).isEmpty()) << "first learning: no notice";
    EXPECT_EQ(drive(service.contactAccountIdentityPubB64(kAlice)), alice.accountKeyB64()) << "pinned on first use";

    alice.devices << QStringLiteral("a-3");
    drive(service.refreshContactDevices(kAlice));
    const QString noticeId
        = QStringLiteral("local:safetynum:") + kAlice + QLatin1Char(':') + QString::number(nowMs() / 600'000);
    ASSERT_TRUE(spinUntil([&] { return eventIds(kAlice) == QStringList({noticeId}); }));
    const std::optional<DbRow> row = drive(store->events().eventGet(noticeId));
    EXPECT_EQ(row->text(u"type"), QStringLiteral("sys"));
    const E2ePayloadV1 payload = E2ePayloadV1::decode(
        cipher.decrypt(b64Decode(row->text(u"ciphertext_b64").toLatin1()).value_or(QByteArray())));
    const auto* sys = dynamic_cast<const SystemEventV1*>(payload.events.at(0).get());
    ASSERT_NE(sys, nullptr);
    EXPECT_TRUE(sys->text.startsWith(QStringLiteral("🔒 This contact's safety number changed")));
    EXPECT_EQ(row->text(u"payload_event_id"), sys->eventId);

    // A rotation within the same window adds no second row, but the
    // device's marks are gone.
    drive(service.markContactDeviceVerified(QStringLiteral("a-1"), kAlice));
    alice.identityKeys.insert(QStringLiteral("a-1"), QStringLiteral("ik-new"));
    drive(service.refreshContactDevices(kAlice));
    drive(service.listContacts()); // lets the detached notice run
    EXPECT_EQ(eventIds(kAlice), QStringList({noticeId}));
    const std::vector<ContactDevice> devices = drive(service.listContactDevices(kAlice));
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].identityKeyPubB64, QStringLiteral("ik-new"));
    EXPECT_EQ(devices[0].verifiedAtMs, std::nullopt);
    EXPECT_TRUE(drive(service.contactWasEverVerified(kAlice)));
}

// A device whose certificate the pinned account key does not vouch for is
// not stored, so no send reaches it, and the interface lists it with a
// warning. With "block unverified" off the other devices still receive.
TEST_F(ContactsServiceTest, ADeviceWithABadCertificateStaysOutOfTheSendSet)
{
    PeerAccount& alice = delivery.peers[kAlice];
    alice.devices = {QStringLiteral("a-1")};
    drive(service.refreshContactDevices(kAlice));

    alice.devices << QStringLiteral("a-evil");
    alice.badCertificates << QStringLiteral("a-evil");
    host.changes.clear();
    drive(service.refreshContactDevices(kAlice));

    EXPECT_EQ(storedDevices(kAlice), QStringList({QStringLiteral("a-1")}));
    EXPECT_EQ(service.certificateRejectedDevices(kAlice), QStringList({QStringLiteral("a-evil")}));
    const std::vector<ContactDevice> listed = drive(service.listContactDevices(kAlice));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE(listed[1].certificateRejected);
    EXPECT_TRUE(host.changes.contains(QStringLiteral("contact:") + kAlice));
    EXPECT_EQ(drive(deliveryService._listRecipientDevicesForSend(kAlice, kMyDevice, /*forceRefresh*/ true)),
        QStringList({QStringLiteral("a-1")}));
    EXPECT_EQ(drive(store->kv().localKvCounterGet(QStringLiteral("acct_cert_bad"))), 1);

    // A whole account key swapped by the server does not vouch either.
    alice.account = crypto::ed25519Generate();
    alice.badCertificates.clear();
    drive(service.refreshContactDevices(kAlice));
    EXPECT_TRUE(storedDevices(kAlice).isEmpty());
    EXPECT_EQ(drive(service.contactAccountIdentityPubB64(kAlice)).has_value(), true);

    // Once the devices check out again the warning goes.
    delivery.peers[kCarol].devices = {QStringLiteral("c-1")};
    drive(service.refreshContactDevices(kCarol));
    EXPECT_TRUE(service.certificateRejectedDevices(kCarol).isEmpty());
}

TEST_F(ContactsServiceTest, WithBlockUnverifiedOnTheSendIsRefusedNamingTheUnverifiedDevices)
{
    delivery.peers[kAlice].devices
        = {QStringLiteral("a-1"), QStringLiteral("a-2"), QStringLiteral("a-3"), QStringLiteral("a-4")};
    drive(service.refreshContactDevices(kAlice));
    drive(service.markContactDeviceVerified(QStringLiteral("a-4"), kAlice));
    delivery.blockUnverified = true;
    try {
        drive(deliveryService.sendMessage(kAlice, QStringLiteral("hi")));
        ADD_FAILURE() << "sent to unverified devices";
    } catch (const SendStateError& e) {
        EXPECT_STREQ(e.what(), "Contact is unverified (devices: a-1, a-2, a-3). Open chat → Verify.");
    }
    // Approval does not count while the switch is on.
    drive(service.approveUnverifiedContactDevices(kAlice));
    EXPECT_EQ(drive(deliveryService._sendGateBlockingDevices(kAlice, {QStringLiteral("a-1"), QStringLiteral("a-4")})),
        QStringList({QStringLiteral("a-1")}));
    delivery.blockUnverified = false;
    EXPECT_TRUE(drive(deliveryService._sendGateBlockingDevices(kAlice, {QStringLiteral("a-1"), QStringLiteral("a-4")}))
                    .isEmpty());
}

// ---- Profile ids ----

TEST_F(ContactsServiceTest, ADeviceConversationMovesToItsOwnerOnceTheKeyServerNamesIt)
{
    host.deviceOwners.insert(QStringLiteral("a-9"), kAlice);
    host.deviceOwners.insert(QStringLiteral("me-2"), kMe);
    drive(store->conversations().convoEnsure1to1(QStringLiteral("dev:a-9")));
    incoming(QStringLiteral("dev:a-9"), QStringLiteral("e-9"), QStringLiteral("a-9"), QStringLiteral("p-9"));

    EXPECT_EQ(drive(service._resolvePeerProfileId(QStringLiteral(" dev:a-9 "))), kAlice);
    EXPECT_EQ(eventIds(kAlice), QStringList({QStringLiteral("e-9")}));
    EXPECT_EQ(drive(service._resolvePeerProfileId(QStringLiteral("dev:nobody"))), std::nullopt);
    EXPECT_EQ(drive(service._resolvePeerProfileId(kCarol)), kCarol);

    EXPECT_EQ(drive(service.resolveSenderProfileId(QStringLiteral("me-2"))), kMe);
    EXPECT_TRUE(host.knownOwn.contains(QStringLiteral("me-2")));
    EXPECT_EQ(drive(service.resolveSenderProfileId(QStringLiteral("me-2"))), std::nullopt) << "now an own device";

    // The cache answers without asking again; the contact view reads it.
    host.calls.clear();
    EXPECT_EQ(drive(service._resolveProfileIdForDevice(QStringLiteral("a-9"))), kAlice);
    EXPECT_TRUE(host.calls.isEmpty());
    EXPECT_EQ(drive(service.contactByDeviceId(QStringLiteral("a-9")))->contactProfileId, kAlice);
    EXPECT_EQ(drive(service.contactByDeviceId(QStringLiteral("unknown"))), std::nullopt);
}

TEST_F(ContactsServiceTest, WarmUpLooksADeviceUpAtMostEveryFiveMinutes)
{
    service.warmProfileIdForDeviceSoon(QStringLiteral("x-1"));
    service.warmProfileIdForDeviceSoon(QStringLiteral("x-1"));
    ASSERT_TRUE(spinUntil([&] { return host.calls.size() == 1; }));
    advanceMs(300'000);
    service.warmProfileIdForDeviceSoon(QStringLiteral("x-1"));
    ASSERT_TRUE(spinUntil([&] { return host.calls.size() == 2; }));
}

TEST_F(ContactsServiceTest, RetryResolutionNamesWhatIsMissing)
{
    drive(store->requests().convoEnsureRequest(kAlice));
    EXPECT_EQ(drive(service._resolvePeerProfileIdForConvoId(QStringLiteral("req:") + kAlice)), kAlice);
    const auto failure = [&](const QString& id) {
        try {
            drive(service._resolvePeerProfileIdForConvoId(id));
        } catch (const std::logic_error& e) {
            return QString::fromUtf8(e.what());
        }
        return QString();
    };
    EXPECT_EQ(failure(QStringLiteral("  ")), QStringLiteral("Message retry unavailable: missing conversation id"));
    EXPECT_EQ(failure(QStringLiteral("group:abc")), QStringLiteral("Message retry unavailable for this conversation"));
}

TEST_F(ContactsServiceTest, ASharedProfileOpensItsConversationOnlyWhenTheServerDoesNotDenyIt)
{
    EXPECT_EQ(drive(service.prepareSharedProfileConversation(kCarol)), std::nullopt);
    EXPECT_FALSE(drive(store->conversations().convoGet(kCarol)).has_value());

    host.keysDown = true;
    EXPECT_EQ(drive(service.prepareSharedProfileConversation(kCarol)), kCarol);
    EXPECT_TRUE(drive(store->conversations().convoGet(kCarol)).has_value());

    drive(store->requests().requestUpsert(kAlice)); // a blocked request
    EXPECT_EQ(drive(service.prepareSharedProfileConversation(kAlice)), QStringLiteral("req:") + kAlice);
    EXPECT_EQ(service.buildProfileShareLink(kAlice), QStringLiteral("https://quorvell.app/profile/") + kAlice);
}

} // namespace
} // namespace quorvell::test
