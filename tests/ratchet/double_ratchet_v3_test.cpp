#include "ratchet/double_ratchet_v3.h"

#include "crypto/crypto_errors.h"
#include "ratchet/ratchet_skip_limits.h"
#include "ratchet/wire_v3.h"
#include "ratchet_test_util.h"

#include <gtest/gtest.h>

#include <map>

namespace quorvell {
namespace {

using test::bytesOf;
using test::hx;
using test::key32;

struct Sent {
    QString dh;
    int64_t n;
    int64_t pn;
    QByteArray aad;
    QByteArray ct;
};

// One side of a session as the session manager drives the engine: it keeps
// the state and the skipped keys the engine hands back.
struct Party {
    DoubleRatchetV3 engine;
    DoubleRatchetStateV3 state;
    std::map<std::pair<QString, int64_t>, QByteArray> stored;

    Sent send(const QByteArray& plaintext)
    {
        DoubleRatchetStateV3 ready = engine.ensureSendChain(state);
        const QString dh = QString::fromLatin1(b64Encode(ready.dhSelfPub));
        const QByteArray aad = RatchetWireV3::headerBytes(
            RatchetWireV3::sessionHeader(dh, std::nullopt, ready.ns, ready.pn, std::nullopt, QStringLiteral("me")));
        auto r = engine.encrypt(aad, plaintext, ready);
        Sent s{dh, ready.ns, ready.pn, aad, r.ciphertext};
        state = std::move(r.state);
        return s;
    }

    QByteArray receive(const Sent& m)
    {
        auto it = stored.find({m.dh, m.n});
        std::optional<SecretBytes<32>> mk;
        if (it != stored.end()) {
            mk = key32(it->second);
        }
        auto r = engine.decrypt(m.aad, m.ct, m.dh, m.n, m.pn, mk ? &*mk : nullptr, state);
        state = std::move(r.state);
        for (const auto& rec : r.skipped) {
            stored[{rec.dh, rec.n}] = bytesOf(rec.mk);
        }
        if (r.consumed) {
            stored.erase(it);
        }
        return r.plaintext;
    }
};

struct Session {
    Party alice;
    Party bob;
};

Session makeSession(int maxSkip = 200, std::optional<int> maxStored = std::nullopt)
{
    const auto root = key32(crypto::randomBytes(32));
    const auto aliceEph = crypto::x25519Generate();
    const auto bobSpk = crypto::x25519Generate();
    DoubleRatchetV3 engine(maxSkip, maxStored);
    auto a = engine.initInitiator(aliceEph, QStringLiteral("bob"), bobSpk.publicKey, root);
    auto b = engine.initResponder(aliceEph.publicKey, QStringLiteral("alice"), bobSpk, root);
    return Session{Party{engine, std::move(a), {}}, Party{engine, std::move(b), {}}};
}

TEST(DoubleRatchetV3, KeyDerivationsMatchKnownAnswers)
{
    const Json& v = test::knownAnswers()["ratchet_derivations"];
    const auto own = test::pairFromSeed(hx(v["own_seed"]));
    DoubleRatchetV3 engine;
    auto s = engine.initInitiator(own, QStringLiteral("peer"), hx(v["remote_pub"]), key32(hx(v["root_key"])));
    EXPECT_EQ(bytesOf(s.rootKey).toHex(), hx(v["next_root_key"]).toHex());
    ASSERT_TRUE(s.sendChainKey);
    EXPECT_EQ(bytesOf(*s.sendChainKey).toHex(), hx(v["chain_key"]).toHex());
    EXPECT_FALSE(s.recvChainKey);
    EXPECT_EQ(s.ns, 0);

    EXPECT_EQ(bytesOf(DoubleRatchetV3::kdfCk(*s.sendChainKey)).toHex(), hx(v["chain_step"]).toHex());
    for (const auto& mk : v["message_keys"]) {
        EXPECT_EQ(
            bytesOf(DoubleRatchetV3::kdfMk(*s.sendChainKey, mk["n"].get<int64_t>())).toHex(), hx(mk["mk"]).toHex());
    }
}

TEST(DoubleRatchetV3, ExchangeSurvivesReorderingLossAndDuplicates)
{
    Session s = makeSession();
    // Alice opens; Bob answers, which makes Bob's sending chain and Alice's
    // receiving chain.
    EXPECT_EQ(s.bob.receive(s.alice.send("a0")), "a0");
    EXPECT_EQ(s.alice.receive(s.bob.send("b0")), "b0");

    std::vector<Sent> burst;
    for (int i = 1; i <= 6; ++i) {
        burst.push_back(s.alice.send("a" + QByteArray::number(i)));
    }
    // Out of order: 4 first (keys of 1..3 are kept), then 2, then 6 (5 kept),
    // 1 is lost for now, 3, then 1 late.
    EXPECT_EQ(s.bob.receive(burst[3]), "a4");
    EXPECT_EQ(s.bob.stored.size(), 3u);
    EXPECT_EQ(s.bob.receive(burst[1]), "a2");
    EXPECT_EQ(s.bob.receive(burst[5]), "a6");
    EXPECT_EQ(s.bob.receive(burst[2]), "a3");
    EXPECT_EQ(s.bob.receive(burst[0]), "a1");
    EXPECT_EQ(s.bob.stored.size(), 1u); // a5 still owed

    // A duplicate of a message already read has no key left and fails
    // authentication without moving the state.
    const int64_t nrBefore = s.bob.state.nr;
    EXPECT_THROW(s.bob.receive(burst[3]), crypto::AuthenticationError);
    EXPECT_EQ(s.bob.state.nr, nrBefore);

    // Both directions keep working; the lost a5 still opens at the end.
    EXPECT_EQ(s.alice.receive(s.bob.send("b1")), "b1");
    EXPECT_EQ(s.bob.receive(s.alice.send("a7")), "a7");
    EXPECT_EQ(s.bob.receive(burst[4]), "a5");
    EXPECT_TRUE(s.bob.stored.empty());
}

TEST(DoubleRatchetV3, SkipLimitBoundary)
{
    for (int maxSkip : {5, 200}) {
        SCOPED_TRACE(maxSkip);
        Session s = makeSession(maxSkip);
        std::vector<Sent> sent;
        for (int i = 0; i <= maxSkip + 1; ++i) {
            sent.push_back(s.alice.send("m"));
        }
        // n = maxSkip + 1 needs maxSkip + 1 skipped keys: refused, state kept.
        try {
            s.bob.receive(sent[maxSkip + 1]);
            FAIL() << "expected a failure";
        } catch (const crypto::StateError& e) {
            EXPECT_STREQ(e.what(), "Bad state: too many skipped messages");
        }
        EXPECT_EQ(s.bob.state.nr, 0);
        // n = maxSkip is the last allowed gap.
        auto r = s.bob.engine.decrypt(
            sent[maxSkip].aad, sent[maxSkip].ct, sent[maxSkip].dh, maxSkip, 0, nullptr, s.bob.state);
        EXPECT_EQ(r.skipped.size(), static_cast<size_t>(maxSkip));
        EXPECT_EQ(r.skipped.front().n, 0);
        EXPECT_EQ(r.skipped.back().n, maxSkip - 1);
        EXPECT_EQ(r.state.nr, maxSkip + 1);
    }
}

TEST(DoubleRatchetV3, StoredSkippedCapKeepsTheNewest)
{
    struct Case {
        std::optional<int> cap;
        size_t expected;
        int64_t firstN;
    };
    for (const Case& c : {Case{std::nullopt, 10, 0}, Case{-1, 10, 0}, Case{0, 0, -1}, Case{4, 4, 6}}) {
        Session s = makeSession(200, c.cap);
        std::vector<Sent> sent;
        for (int i = 0; i <= 10; ++i) {
            sent.push_back(s.alice.send("m"));
        }
        auto r = s.bob.engine.decrypt(sent[10].aad, sent[10].ct, sent[10].dh, 10, 0, nullptr, s.bob.state);
        EXPECT_EQ(r.skipped.size(), c.expected);
        if (!r.skipped.empty()) {
            EXPECT_EQ(r.skipped.front().n, c.firstN);
            EXPECT_EQ(r.skipped.back().n, 9);
        }
    }
}

TEST(DoubleRatchetV3, TamperedHeaderCiphertextOrTagFails)
{
    Session s = makeSession();
    const Sent m = s.alice.send("secret text");
    struct Case {
        const char* name;
        std::function<void(Sent&)> change;
    };
    const std::vector<Case> cases = {
        {"header", [](Sent& x) { x.aad[x.aad.size() - 2] = static_cast<char>(x.aad[x.aad.size() - 2] ^ 1); }},
        {"nonce", [](Sent& x) { x.ct[0] = static_cast<char>(x.ct[0] ^ 1); }},
        {"ciphertext", [](Sent& x) { x.ct[24] = static_cast<char>(x.ct[24] ^ 1); }},
        {"tag", [](Sent& x) { x.ct[x.ct.size() - 1] = static_cast<char>(x.ct[x.ct.size() - 1] ^ 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sent bad = m;
        c.change(bad);
        EXPECT_THROW(s.bob.receive(bad), crypto::AuthenticationError);
        EXPECT_EQ(s.bob.state.nr, 0);
    }
    Sent shortCt = m;
    shortCt.ct.truncate(39);
    try {
        s.bob.receive(shortCt);
        FAIL();
    } catch (const crypto::StateError& e) {
        EXPECT_STREQ(e.what(), "Bad state: ciphertext too short");
    }
    EXPECT_EQ(s.bob.receive(m), "secret text");
}

TEST(DoubleRatchetV3, NewRemoteKeySkipsTheRestOfTheOldChainFirst)
{
    Session s = makeSession();
    EXPECT_EQ(s.bob.receive(s.alice.send("a0")), "a0");
    std::vector<Sent> fromBob;
    for (int i = 0; i < 3; ++i) {
        fromBob.push_back(s.bob.send("b" + QByteArray::number(i)));
    }
    EXPECT_EQ(s.alice.receive(fromBob[0]), "b0");
    ASSERT_EQ(s.alice.state.nr, 1);
    // Bob's sending chain is dropped (as after a lost state), so his next
    // send makes a new ratchet pair with pn = 3.
    s.bob.state.sendChainKey.reset();
    const Sent next = s.bob.send("new chain");
    EXPECT_EQ(next.pn, 3);
    EXPECT_EQ(next.n, 0);

    auto r = s.alice.engine.decrypt(next.aad, next.ct, next.dh, next.n, next.pn, nullptr, s.alice.state);
    EXPECT_EQ(r.plaintext, "new chain");
    ASSERT_EQ(r.skipped.size(), 2u);
    EXPECT_EQ(r.skipped[0].n, 1);
    EXPECT_EQ(r.skipped[1].n, 2);
    EXPECT_EQ(r.skipped[0].dh, fromBob[0].dh); // keys of the old chain
    EXPECT_EQ(r.state.nr, 1);
    // The kept keys open the two late messages of the old chain.
    s.alice.state = std::move(r.state);
    for (const auto& rec : r.skipped) {
        s.alice.stored[{rec.dh, rec.n}] = bytesOf(rec.mk);
    }
    EXPECT_EQ(s.alice.receive(fromBob[2]), "b2");
    EXPECT_EQ(s.alice.receive(fromBob[1]), "b1");
}

TEST(DoubleRatchetV3, SuppliedKeyIsConsumedWithoutMovingTheState)
{
    Session s = makeSession();
    const Sent m0 = s.alice.send("zero");
    const Sent m1 = s.alice.send("one");
    EXPECT_EQ(s.bob.receive(m1), "one");
    ASSERT_EQ(s.bob.stored.size(), 1u);
    const auto mk = key32(s.bob.stored.begin()->second);
    auto r = s.bob.engine.decrypt(m0.aad, m0.ct, m0.dh, m0.n, m0.pn, &mk, s.bob.state);
    EXPECT_TRUE(r.consumed);
    EXPECT_EQ(r.plaintext, "zero");
    EXPECT_TRUE(r.skipped.empty());
    EXPECT_EQ(r.state.nr, s.bob.state.nr);
    EXPECT_TRUE(*r.state.recvChainKey == *s.bob.state.recvChainKey);
}

TEST(DoubleRatchetV3, EdgeCasesOfStartAndSending)
{
    Session s = makeSession();
    // Responder without a peer key cannot make a sending chain.
    DoubleRatchetStateV3 noRemote = s.bob.state.clone();
    noRemote.dhRemotePub.reset();
    try {
        s.bob.engine.ensureSendChain(noRemote);
        FAIL();
    } catch (const crypto::StateError& e) {
        EXPECT_STREQ(e.what(), "Bad state: missing remote dh pub");
    }
    // Initiator before any reply, given its peer's current key: no receiving
    // chain yet.
    const Sent own = s.alice.send("x");
    Sent echo = own;
    echo.dh = QString::fromLatin1(b64Encode(*s.alice.state.dhRemotePub));
    try {
        s.alice.receive(echo);
        FAIL();
    } catch (const crypto::StateError& e) {
        EXPECT_STREQ(e.what(), "Bad state: missing recv chain key");
    }
    // The responder's first send makes a new ratchet pair with pn = 0; the
    // initiator's first receive is one receiving step with no old-chain skip.
    EXPECT_EQ(s.bob.receive(own), "x");
    const QByteArray bobStartPub = s.bob.state.dhSelfPub;
    const Sent b0 = s.bob.send("");
    EXPECT_NE(s.bob.state.dhSelfPub, bobStartPub);
    EXPECT_EQ(b0.ct.size(), 40);
    EXPECT_EQ(s.alice.receive(b0), QByteArray());
    EXPECT_TRUE(s.alice.stored.empty());

    // Keys renew only once: after that, neither side makes a new ratchet pair.
    const QByteArray alicePub = s.alice.state.dhSelfPub;
    const QByteArray bobPub = s.bob.state.dhSelfPub;
    for (int round = 0; round < 3; ++round) {
        s.bob.receive(s.alice.send("ping"));
        s.alice.receive(s.bob.send("pong"));
    }
    EXPECT_EQ(s.alice.state.dhSelfPub, alicePub);
    EXPECT_EQ(s.bob.state.dhSelfPub, bobPub);

    // Two encryptions from the same state: same message number, different bytes.
    const auto& engine = s.alice.engine;
    auto e1 = engine.encrypt("aad", "same", s.alice.state);
    auto e2 = engine.encrypt("aad", "same", s.alice.state);
    EXPECT_NE(e1.ciphertext, e2.ciphertext);
    EXPECT_EQ(e1.state.ns, e2.state.ns);
}

TEST(RatchetSkipLimits, ForJumpTable)
{
    const auto d = RatchetSkipLimits::defaults();
    for (int64_t j : {200, 0, -5}) {
        EXPECT_EQ(RatchetSkipLimits::forJump(j), d) << j;
    }
    const auto l201 = RatchetSkipLimits::forJump(201);
    EXPECT_EQ(l201.jump, 201);
    EXPECT_EQ(l201.perWire, 2000);
    EXPECT_EQ(l201.perPeer, 2000);
    EXPECT_EQ(l201.replay, std::chrono::milliseconds(2000));
    EXPECT_EQ(RatchetSkipLimits::forJump(30000).jump, 25000);
    EXPECT_EQ(RatchetSkipLimits::forJump(5000), RatchetSkipLimits::forJump(5000));
    EXPECT_EQ(RatchetSkipLimits::forJump(5000).hash(), RatchetSkipLimits::forJump(5000).hash());
    EXPECT_NE(RatchetSkipLimits::forJump(5000).hash(), d.hash());
    EXPECT_EQ(d.toString(), "RatchetSkipLimits(jump: 200, perWire: null, perPeer: null, replay: null)");
    EXPECT_EQ(l201.toString(), "RatchetSkipLimits(jump: 201, perWire: 2000, perPeer: 2000, replay: 0:00:02.000000)");
    auto engine = buildRatchet(RatchetSkipLimits::forJump(30000));
    EXPECT_EQ(engine.maxSkip(), 25000);
    EXPECT_EQ(engine.maxStoredSkipped(), 2000);
    EXPECT_EQ(buildRatchet(d).maxStoredSkipped(), std::nullopt);
}

} // namespace
} // namespace quorvell
