#include "sessions/session_manager_v3.h"

#include "crypto/crypto_errors.h"
#include "session_test_support.h"
#include "sessions/session_errors.h"
#include "storage/app_db_keys.h"
#include "storage/app_db_kv.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvell {
namespace {

using test::Device;
using test::headerString;
using test::runTask;

int64_t skippedCount(Device& d)
{
    return runTask(d.db->runInTransaction(
        [](AppDb::Txn& txn) { return txn.db().queryInt("SELECT COUNT(*) FROM skipped_message_keys;").value_or(0); }));
}

int64_t counter(Device& d, const char* key)
{
    return runTask(d.db->kv().localKvCounterGet(QString::fromLatin1(key)));
}

// The device's real store, with writes that fail on demand: a transaction
// fails before its body runs, a delete before it reaches the table.
class FaultyRatchetStore : public RatchetSessionStore {
public:
    explicit FaultyRatchetStore(RatchetSessionStore& real)
        : _real(real)
    {
    }
    bool failTransactions = false;
    bool failDeletes = false;

    QCoro::Task<std::optional<SessionV3Row>> sessionV3Get(QString peer) override { return _real.sessionV3Get(peer); }
    QCoro::Task<void> sessionV3Upsert(QString peer, SessionV3State state) override
    {
        return _real.sessionV3Upsert(peer, state);
    }
    QCoro::Task<bool> sessionV3CompareAndSwap(QString peer, SessionV3State state, SessionV3Row expected) override
    {
        return _real.sessionV3CompareAndSwap(peer, state, expected);
    }
    QCoro::Task<void> sessionV3Delete(QString peer, bool pruneSkippedKeys) override
    {
        if (failDeletes) {
            throw std::runtime_error("disk I/O error");
        }
        auto del = _real.sessionV3Delete(peer, pruneSkippedKeys);
        co_await std::move(del);
    }
    QCoro::Task<void> contactDeviceUpsert(ContactDeviceRecord device) override
    {
        return _real.contactDeviceUpsert(device);
    }
    QCoro::Task<QStringList> contactDeviceIdentityKeys(QString deviceId) override
    {
        return _real.contactDeviceIdentityKeys(deviceId);
    }
    QCoro::Task<std::optional<QString>> handshakeSigCapableKey(QString deviceId) override
    {
        return _real.handshakeSigCapableKey(deviceId);
    }
    QCoro::Task<void> handshakeSigCapableSet(QString deviceId, QString value) override
    {
        return _real.handshakeSigCapableSet(deviceId, value);
    }
    QCoro::Task<std::optional<QString>> localKvGet(QString key) override { return _real.localKvGet(key); }
    QCoro::Task<void> localKvCounterInc(QString key) override { return _real.localKvCounterInc(key); }

protected:
    QCoro::Task<void> inTransaction(std::function<void(AppDb::Txn&)> body) override
    {
        if (failTransactions) {
            throw std::runtime_error("disk I/O error");
        }
        auto run = _real.runInTransaction(std::move(body));
        co_await std::move(run);
    }

private:
    RatchetSessionStore& _real;
};

class SessionPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        alice.publish();
        bob.publish();
    }
    // Alice starts, Bob answers: a confirmed session both ways.
    void establish()
    {
        ASSERT_EQ(bob.receive(alice.sendTo(bob, "hello")), "hello");
        ASSERT_EQ(alice.receive(bob.sendTo(alice, "hi")), "hi");
    }

    test::TestBundleSource bundles;
    Device alice{"dev-alice", "prof-alice", bundles};
    Device bob{"dev-bob", "prof-bob", bundles};
};

TEST_F(SessionPair, PrekeyHeaderRepeatsUntilThePeerAnswersThenSessionWires)
{
    alice.switches.prekeyUntilConfirmedSend = true;
    std::vector<QByteArray> wires;
    for (int i = 0; i < 3; ++i) {
        alice.rt.advanceMs(1000);
        wires.push_back(alice.sendTo(bob, "m" + QByteArray::number(i)));
    }
    EXPECT_EQ(bundles.fetches, 1); // only the first send fetched a bundle
    for (int i = 0; i < 3; ++i) {
        const auto d = test::decodeWire(wires[i]);
        ASSERT_TRUE(d.header.contains("n")) << d.headerBytes.toStdString();
        EXPECT_EQ(d.kind, RatchetWireKindV3::prekey);
        EXPECT_EQ(d.header["n"].get<int64_t>(), i);
        EXPECT_EQ(headerString(wires[i], "sender_eph_pub_b64"), headerString(wires[0], "sender_eph_pub_b64"));
        EXPECT_EQ(headerString(wires[i], "hs_sig_b64"), headerString(wires[0], "hs_sig_b64"));
        EXPECT_TRUE(d.header.contains("otk_id"));
    }
    EXPECT_FALSE(headerString(wires[0], "hs_sig_b64").empty()); // Alice holds an identity key: signed
    // Out of order: the repeats find the live session by its base key.
    EXPECT_EQ(bob.receive(wires[0]), "m0");
    EXPECT_EQ(bob.receive(wires[2]), "m2");
    EXPECT_EQ(bob.receive(wires[1]), "m1");
    EXPECT_EQ(bob.journal, QStringList({"dev-alice:m0", "dev-alice:m2", "dev-alice:m1"}));
    // Only the new handshake was decided; the repeats were not.
    EXPECT_EQ(counter(bob, "hs_auth.unknown_signed"), 1);

    const auto bobRow = bob.session(alice);
    ASSERT_TRUE(bobRow);
    EXPECT_EQ(bobRow->initiatorPendingAtMs, 0);
    EXPECT_EQ(bobRow->handshakeBasePubB64->toStdString(), headerString(wires[0], "sender_eph_pub_b64"));
    EXPECT_EQ(bobRow->epoch, test::decodeWire(wires[0]).header["se"].get<int64_t>());
    EXPECT_GT(alice.session(bob)->initiatorPendingAtMs, 0);

    const QByteArray reply = bob.sendTo(alice, "reply");
    EXPECT_EQ(test::decodeWire(reply).kind, RatchetWireKindV3::session);
    EXPECT_EQ(alice.receive(reply), "reply");
    const auto aliceRow = alice.session(bob);
    EXPECT_EQ(aliceRow->initiatorPendingAtMs, 0);
    EXPECT_FALSE(aliceRow->pendingPrekeyHeaderJson.has_value());

    const QByteArray next = alice.sendTo(bob, "after");
    const auto d = test::decodeWire(next);
    EXPECT_EQ(d.kind, RatchetWireKindV3::session);
    EXPECT_EQ(d.header.value("hsv", int64_t(0)), 1) << d.headerBytes.toStdString();
    EXPECT_EQ(d.header["se"].get<int64_t>(), bobRow->epoch);
    EXPECT_EQ(bob.receive(next), "after");
}

TEST_F(SessionPair, RepeatsStopAfterSevenDaysAndWithoutTheSwitch)
{
    const QByteArray first = alice.sendTo(bob, "m0");
    EXPECT_EQ(test::decodeWire(first).kind, RatchetWireKindV3::prekey);
    // Switch off: the second message is a session wire already.
    EXPECT_EQ(test::decodeWire(alice.sendTo(bob, "m1")).kind, RatchetWireKindV3::session);
    alice.switches.prekeyUntilConfirmedSend = true;
    EXPECT_EQ(test::decodeWire(alice.sendTo(bob, "m2")).kind, RatchetWireKindV3::prekey);
    alice.rt.advanceMs(RatchetSessionManagerV3::kPrekeyRepeatMaxAgeMs + 1);
    EXPECT_EQ(test::decodeWire(alice.sendTo(bob, "m3")).kind, RatchetWireKindV3::session);
    EXPECT_EQ(alice.rt.countLog("prekey_repeat_capped"), 1);
}

TEST_F(SessionPair, SimultaneousStartsConvergeOnOneSession)
{
    const QByteArray a1 = alice.sendTo(bob, "a1");
    const QByteArray b1 = bob.sendTo(alice, "b1");
    EXPECT_EQ(test::decodeWire(b1).kind, RatchetWireKindV3::prekey);
    EXPECT_EQ(alice.receive(b1), "b1");
    EXPECT_EQ(bob.receive(a1), "a1");
    // Both now use the handshake whose session had the smaller root key.
    ASSERT_TRUE(alice.session(bob)->handshakeBasePubB64);
    EXPECT_EQ(alice.session(bob)->handshakeBasePubB64, bob.session(alice)->handshakeBasePubB64);
    for (int i = 2; i < 5; ++i) {
        const QByteArray n = QByteArray::number(i);
        EXPECT_EQ(bob.receive(alice.sendTo(bob, "a" + n)), "a" + n);
        EXPECT_EQ(alice.receive(bob.sendTo(alice, "b" + n)), "b" + n);
    }
}

TEST_F(SessionPair, ReplayedHandshakeOfAnArchivedSessionIsRefused)
{
    const QByteArray w1 = alice.sendTo(bob, "once");
    EXPECT_EQ(bob.receive(w1), "once");
    runTask(bob.mgr->resetSessionForPeer(alice.deviceId));
    EXPECT_FALSE(bob.session(alice));
    EXPECT_THROW(bob.receive(w1), SpentHandshakeReplayException);
    EXPECT_EQ(bob.rt.countLog("spent_handshake_replay"), 1);
    EXPECT_FALSE(bob.session(alice)); // the handshake did not run again
    EXPECT_EQ(bob.journal.size(), 1);
}

TEST_F(SessionPair, CompareAndSwapConflictIsRetried)
{
    establish();
    alice.switches.ratchetCasEnabled = true;
    // A second manager over the same store (as the background runtime has).
    // It has not loaded the signing key yet, so its send reads the session
    // row and then waits on the keychain, held here in virtual time; the
    // first manager's send writes the row meanwhile, so the second one's
    // write finds the row changed and has to retry.
    RatchetSessionManagerV3 other(
        alice.rt.ctx, alice.db->sessions(), alice.switches, alice.keys, *alice.worker, bundles);
    alice.rt.keychain->setLatency(alice.rt.scheduler.get(), 1'000);
    auto late = test::startTask(
        other.encryptToPeer(false, bob.deviceId, bob.profileId, "y", alice.deviceId, alice.profileId));
    const int64_t held = alice.rt.nowMs() + 1'000;
    ASSERT_TRUE(test::spinUntil([&] { return alice.rt.scheduler->nextDueMs() == held; }, 10'000));
    const QByteArray first = alice.sendTo(bob, "x");
    alice.rt.keychain->setLatency(nullptr, 0);
    alice.rt.advanceMs(1'000);
    const QByteArray second = late.await();

    EXPECT_EQ(alice.rt.countLog("ratchet_cas_conflict"), 1);
    // Each wire has its own message number, and both open, out of order too.
    EXPECT_NE(test::decodeWire(first).header["n"], test::decodeWire(second).header["n"]);
    EXPECT_EQ(bob.receive(second), "y");
    EXPECT_EQ(bob.receive(first), "x");
}

TEST_F(SessionPair, FailingJournalHookLeavesTheStoreAsItWas)
{
    establish();
    const QByteArray w2 = alice.sendTo(bob, "two");
    const QByteArray w3 = alice.sendTo(bob, "three");
    const QByteArray w4 = alice.sendTo(bob, "four");
    const auto before = bob.session(alice);
    const auto failing = [](const QByteArray&, const QString&, AppDb::Txn& txn) {
        txn.db().execScript("INSERT INTO local_kv(key, value) VALUES('journal_probe', 'x');");
        throw std::runtime_error("journal full");
    };
    EXPECT_THROW(runTask(bob.mgr->decryptFromWire(bob.deviceId, bob.profileId, w4, failing)), std::runtime_error);
    const auto after = bob.session(alice);
    EXPECT_EQ(after->state, before->state);
    EXPECT_EQ(skippedCount(bob), 0);
    EXPECT_FALSE(runTask(bob.db->kv().localKvGet("journal_probe")));
    // Nothing was spent: the same wire opens, keeping two skipped keys.
    EXPECT_EQ(bob.receive(w4), "four");
    EXPECT_EQ(skippedCount(bob), 2);
    EXPECT_EQ(bob.receive(w2), "two");
    EXPECT_EQ(skippedCount(bob), 1);
    EXPECT_EQ(bob.receive(w3), "three");
    EXPECT_EQ(skippedCount(bob), 0);
    EXPECT_ANY_THROW(bob.receive(w3)); // a key opens once
}

TEST_F(SessionPair, RestartInTheMiddleOfAConversation)
{
    establish();
    const QByteArray inFlight = alice.sendTo(bob, "in flight");
    alice.restart();
    bob.restart();
    EXPECT_EQ(bob.receive(inFlight), "in flight");
    for (int i = 0; i < 3; ++i) {
        const QByteArray n = QByteArray::number(i);
        EXPECT_EQ(alice.receive(bob.sendTo(alice, "b" + n)), "b" + n);
        EXPECT_EQ(bob.receive(alice.sendTo(bob, "a" + n)), "a" + n);
    }
}

TEST_F(SessionPair, ResetStartsANewHandshakeAndKeepsSkippedKeys)
{
    establish();
    const QByteArray late = alice.sendTo(bob, "late");
    EXPECT_EQ(bob.receive(alice.sendTo(bob, "skip ahead")), "skip ahead");
    EXPECT_EQ(skippedCount(bob), 1);
    runTask(alice.mgr->resetSessionForPeer(bob.deviceId));
    runTask(bob.mgr->resetSessionForPeer(alice.deviceId));
    EXPECT_EQ(skippedCount(bob), 1);
    // The archived session still opens the late message of the old chain.
    EXPECT_EQ(bob.receive(late), "late");
    const QByteArray fresh = alice.sendTo(bob, "fresh");
    EXPECT_EQ(test::decodeWire(fresh).kind, RatchetWireKindV3::prekey);
    EXPECT_EQ(bob.receive(fresh), "fresh");
    EXPECT_EQ(alice.receive(bob.sendTo(alice, "ok")), "ok");
}

TEST_F(SessionPair, BestEffortStoreStepsDoNotFailTheirCaller)
{
    establish();
    FaultyRatchetStore store(alice.db->sessions());
    RatchetSessionManagerV3 faulty(alice.rt.ctx, store, alice.switches, alice.keys, *alice.worker, bundles);
    const auto send = [&](const QByteArray& text) {
        return runTask(faulty.encryptToPeer(false, bob.deviceId, bob.profileId, text, alice.deviceId, alice.profileId));
    };
    store.failTransactions = true;
    // The skipped-key clean-up after a send fails: the wire and the advance stand.
    const QByteArray w1 = send("one");
    EXPECT_EQ(test::decodeWire(w1).kind, RatchetWireKindV3::session);
    EXPECT_EQ(bob.receive(w1), "one");
    EXPECT_EQ(bob.receive(send("two")), "two");

    // A reset whose archive and delete both fail returns quietly and leaves
    // the session as it was.
    store.failDeletes = true;
    runTask(faulty.resetSessionForPeer(bob.deviceId));
    ASSERT_TRUE(alice.session(bob));
    EXPECT_EQ(bob.receive(send("three")), "three");

    // Only the archive fails: the reset still drops the session, and the next
    // send starts a new handshake.
    store.failDeletes = false;
    runTask(faulty.resetSessionForPeer(bob.deviceId));
    EXPECT_FALSE(alice.session(bob));
    store.failTransactions = false;
    const QByteArray fresh = send("fresh");
    EXPECT_EQ(test::decodeWire(fresh).kind, RatchetWireKindV3::prekey);
    EXPECT_EQ(bob.receive(fresh), "fresh");
}

TEST_F(SessionPair, ReceiveFailuresNameTheirCause)
{
    EXPECT_THROW(
        {
            try {
                bob.receive("not a wire at all");
            } catch (const crypto::StateError& e) {
                EXPECT_EQ(e.message(), "not a v1.3 ratchet wire message");
                throw;
            }
        },
        crypto::StateError);
    const QByteArray noSession
        = RatchetWireV3::encodeSession("AAAA", std::nullopt, 0, 0, QByteArray(40, 'x'), std::nullopt, "dev-x");
    try {
        bob.receive(noSession);
        FAIL();
    } catch (const crypto::StateError& e) {
        EXPECT_EQ(e.message(), "no v1.3 session for sender_device_id=dev-x");
    }
    const QByteArray ahead = RatchetWireV3::encodeSession("AAAA", std::nullopt, 0, 0, QByteArray(40, 'x'), 5, "dev-x");
    try {
        bob.receive(ahead);
        FAIL();
    } catch (const EpochAheadException& e) {
        EXPECT_EQ(e.wireEpoch(), 5);
        EXPECT_EQ(e.localEpoch(), 0);
    }
    EXPECT_EQ(bob.mgr->activeLockKeys(), 0u);
}

TEST_F(SessionPair, BundleProblemsFailTheSend)
{
    auto& entry = bundles.devices[bob.profileId][bob.deviceId].entry;
    const Json good = entry;
    entry["signed_prekey_sig_b64"] = entry["identity_key_pub_b64"]; // not a signature of the prekey
    try {
        alice.sendTo(bob, "x");
        FAIL();
    } catch (const crypto::StateError& e) {
        EXPECT_EQ(e.message(), "signed prekey signature verification failed");
    }
    entry = good;
    entry.erase("signed_prekey_pub_b64");
    try {
        alice.sendTo(bob, "x");
        FAIL();
    } catch (const crypto::StateError& e) {
        EXPECT_EQ(e.message(), "bundle missing required fields");
    }
    entry = good;
    try {
        runTask(alice.mgr->encryptToPeer(false, "dev-nobody", bob.profileId, "x", alice.deviceId, alice.profileId));
        FAIL();
    } catch (const crypto::StateError& e) {
        EXPECT_EQ(e.message(), "peer device not found in bundle: dev-nobody");
    }
    // A rotated identity key for a device already pinned is refused.
    EXPECT_EQ(bob.receive(alice.sendTo(bob, "pinned")), "pinned");
    runTask(alice.mgr->resetSessionForPeer(bob.deviceId));
    Device impostor("dev-bob", "prof-bob", bundles);
    impostor.publish();
    EXPECT_THROW(alice.sendTo(bob, "x"), PeerIdentityKeyChanged);
}

TEST_F(SessionPair, ForcedSignedPrekeyOnlyLeavesOutTheOneTimePrekey)
{
    const QByteArray w = alice.sendTo(bob, "spk only", true);
    EXPECT_FALSE(test::decodeWire(w).header.contains("otk_id"));
    EXPECT_EQ(bob.receive(w), "spk only");
}

TEST_F(SessionPair, ForgedHandshakeSignatureIsRefusedEvenForANewSigner)
{
    bob.know(alice); // one known identity key, not yet marked as signing
    const QByteArray genuine = alice.sendTo(bob, "signed");
    auto forged = test::decodeWire(genuine);
    const auto other = crypto::ed25519Generate();
    forged.header["hs_sig_b64"] = b64EncodeStd(crypto::ed25519Sign(other.seed, "something else"));
    try {
        bob.receive(RatchetWireV3::encodePrekey(forged.header, forged.body));
        FAIL();
    } catch (const HandshakeAuthRejectedException& e) {
        EXPECT_EQ(e.outcome(), "bad");
    }
    EXPECT_FALSE(bob.session(alice));
    EXPECT_EQ(counter(bob, "hs_auth.bad"), 1);
    EXPECT_EQ(counter(bob, "hs_auth.rejected"), 1);

    EXPECT_EQ(bob.receive(genuine), "signed");
    EXPECT_EQ(counter(bob, "hs_auth.ok"), 1);
    const QString identity = QString::fromStdString(
        bundles.devices[alice.profileId][alice.deviceId].entry["identity_key_pub_b64"].get<std::string>());
    EXPECT_EQ(runTask(bob.db->keys().handshakeSigCapableKey(alice.deviceId)), identity);

    // Now known to sign: a fresh handshake without a signature is refused.
    runTask(alice.mgr->resetSessionForPeer(bob.deviceId));
    runTask(bob.mgr->resetSessionForPeer(alice.deviceId));
    auto unsigned_ = test::decodeWire(alice.sendTo(bob, "unsigned"));
    unsigned_.header.erase("hs_sig_b64");
    try {
        bob.receive(RatchetWireV3::encodePrekey(unsigned_.header, unsigned_.body));
        FAIL();
    } catch (const HandshakeAuthRejectedException& e) {
        EXPECT_EQ(e.outcome(), "missing");
    }
    // The server's off switch accepts it (the decrypt then fails on the
    // altered header, which is what the cipher authenticates).
    runTask(bob.db->kv().localKvSet("hs_auth.enforce_disabled", "1"));
    EXPECT_THROW(bob.receive(RatchetWireV3::encodePrekey(unsigned_.header, unsigned_.body)), std::exception);
    EXPECT_EQ(counter(bob, "hs_auth.missing_switch_off"), 1);
}

TEST_F(SessionPair, SessionWireAnnouncingSignerMarksItOnce)
{
    bob.know(alice);
    establish();
    runTask(bob.db->kv().localKvDelete("hs_sig_capable:dev-alice"));
    EXPECT_EQ(bob.receive(alice.sendTo(bob, "hsv")), "hsv");
    EXPECT_TRUE(runTask(bob.db->keys().handshakeSigCapableKey(alice.deviceId)));
    EXPECT_EQ(bob.rt.countLog("signer_marked"), 1);
    runTask(bob.db->kv().localKvDelete("hs_sig_capable:dev-alice"));
    EXPECT_EQ(bob.receive(alice.sendTo(bob, "again")), "again");
    EXPECT_FALSE(runTask(bob.db->keys().handshakeSigCapableKey(alice.deviceId))); // within ten minutes: not asked
}

TEST(RatchetSessionManagerV3Lock, OneKeyRunsInArrivalOrderAndBlankKeysTakeNoLock)
{
    test::TestBundleSource bundles;
    Device d("dev", "prof", bundles);
    std::vector<int> order;
    auto step = [&](int i) -> std::function<QCoro::Task<int>()> {
        return [&order, i]() -> QCoro::Task<int> {
            order.push_back(i);
            co_return i;
        };
    };
    auto a = test::startTask(d.mgr->_withPeerLock<int>(" peer ", step(1)));
    auto b = test::startTask(d.mgr->_withPeerLock<int>("peer", step(2)));
    auto c = test::startTask(d.mgr->_withPeerLock<int>("  ", step(3)));
    EXPECT_EQ(a.await(), 1);
    EXPECT_EQ(b.await(), 2);
    EXPECT_EQ(c.await(), 3);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(d.mgr->activeLockKeys(), 0u);
}

} // namespace
} // namespace quorvell
