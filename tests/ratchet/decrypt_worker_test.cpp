#include "ratchet/decrypt_worker.h"

#include "crypto/crypto_errors.h"
#include "ratchet/wire_v3.h"
#include "ratchet_test_util.h"
#include "support/test_runtime.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace quorvell {
namespace {

// A gate a worker-thread hook waits at until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> arrived{0};
    void wait()
    {
        ++arrived;
        std::unique_lock lock(m);
        cv.wait(lock, [this] { return open; });
    }
    void release()
    {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};
// Opens the gate when the test ends, so no worker thread stays blocked.
struct GateGuard {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    ~GateGuard() { gate->release(); }
};

struct Message {
    QByteArray aad;
    QByteArray ct;
    QString dh;
    int64_t n;
};

// Bob's receiving state and a run of messages from Alice.
struct Fixture {
    DoubleRatchetV3 engine;
    DoubleRatchetStateV3 bob;
    std::vector<Message> messages;

    explicit Fixture(int count = 3)
    {
        const auto root = test::key32(crypto::randomBytes(32));
        const auto eph = crypto::x25519Generate();
        const auto spk = crypto::x25519Generate();
        auto alice = engine.initInitiator(eph, "bob", spk.publicKey, root);
        bob = engine.initResponder(eph.publicKey, "alice", spk, root);
        for (int i = 0; i < count; ++i) {
            const QString dh = QString::fromLatin1(b64Encode(alice.dhSelfPub));
            const QByteArray aad = RatchetWireV3::headerBytes(
                RatchetWireV3::sessionHeader(dh, std::nullopt, alice.ns, alice.pn, std::nullopt, "alice"));
            auto r = engine.encrypt(aad, "m" + QByteArray::number(i), alice);
            messages.push_back(Message{aad, r.ciphertext, dh, alice.ns});
            alice = std::move(r.state);
        }
    }

    QCoro::Task<DoubleRatchetDecryptResultV3> send(DecryptWorker& w, int i,
        std::optional<SecretBytes<32>> key = std::nullopt, std::optional<DoubleRatchetV3> with = std::nullopt)
    {
        const Message& m = messages[i];
        return w.decrypt(m.aad, m.ct, m.dh, m.n, 0, std::move(key), with ? *with : engine, bob.clone());
    }
};

TEST(DecryptWorker, ConcurrentRequestsShareOneStartAndRunOnTheWorker)
{
    test::TestRuntime rt;
    std::atomic<int> handled{0};
    DecryptWorkerOptions options;
    options.beforeRequest = [&handled](int64_t) { ++handled; };
    DecryptWorker worker(rt.ctx, options);
    Fixture f;

    auto a = test::startTask(f.send(worker, 2));
    auto b = test::startTask(f.send(worker, 0));
    auto ra = a.await();
    auto rb = b.await();
    EXPECT_EQ(worker.startsAttempted(), 1);
    EXPECT_TRUE(worker.running());
    EXPECT_EQ(handled.load(), 2);
    EXPECT_EQ(ra.plaintext, "m2");
    EXPECT_EQ(ra.skipped.size(), 2u); // no per-wire cap: all skipped keys come back
    EXPECT_EQ(ra.state.nr, 3);
    EXPECT_EQ(rb.plaintext, "m0");
    // Same result as in place.
    auto local = f.engine.decrypt(f.messages[2].aad, f.messages[2].ct, f.messages[2].dh, 2, 0, nullptr, f.bob);
    EXPECT_TRUE(local.state.recvChainKey == ra.state.recvChainKey);
    EXPECT_TRUE(local.skipped[1].mk == ra.skipped[1].mk);

    // A supplied key: consumed, state unchanged.
    auto key = test::key32(ra.skipped[1].mk.toByteArray());
    auto rc = test::startTask(f.send(worker, 1, std::move(key))).await();
    EXPECT_TRUE(rc.consumed);
    EXPECT_EQ(rc.plaintext, "m1");
    EXPECT_EQ(rc.state.nr, 0);
}

TEST(DecryptWorker, FailuresInsideTheWorkerKeepTheirText)
{
    test::TestRuntime rt;
    DecryptWorker worker(rt.ctx);
    Fixture f(4);
    try {
        test::startTask(f.send(worker, 3, std::nullopt, DoubleRatchetV3(2))).await();
        FAIL();
    } catch (const RemoteDecryptError& e) {
        EXPECT_NE(std::string(e.what()).find("too many skipped messages"), std::string::npos) << e.what();
    }
    Message tampered = f.messages[0];
    tampered.ct[30] = static_cast<char>(tampered.ct[30] ^ 1);
    auto o = test::startTask(
        worker.decrypt(tampered.aad, tampered.ct, tampered.dh, 0, 0, std::nullopt, f.engine, f.bob.clone()));
    EXPECT_THROW(o.await(), RemoteDecryptError);
    EXPECT_TRUE(worker.running()); // a failed message does not end the worker
    EXPECT_EQ(worker.startsAttempted(), 1);
}

TEST(DecryptWorker, SilentStartFallsBackInPlaceForGood)
{
    test::TestRuntime rt;
    GateGuard gate;
    DecryptWorkerOptions options;
    options.beforeReady = [g = gate.gate] { g->wait(); };
    DecryptWorker worker(rt.ctx, options);
    Fixture f;

    auto a = test::startTask(f.send(worker, 0));
    ASSERT_TRUE(test::spinUntil([&] { return gate.gate->arrived.load() == 1; }));
    EXPECT_FALSE(a.done());
    rt.advanceMs(DecryptWorkerOptions::kStartTimeoutMs - 1);
    EXPECT_FALSE(a.done());
    rt.advanceMs(1);
    EXPECT_EQ(a.await().plaintext, "m0");
    EXPECT_TRUE(worker.startFailed());

    // Later requests never try to start a worker again.
    EXPECT_EQ(test::startTask(f.send(worker, 1)).await().plaintext, "m1");
    EXPECT_EQ(worker.startsAttempted(), 1);
    EXPECT_FALSE(worker.running());
}

TEST(DecryptWorker, StalledReplyIsDecryptedInPlaceAndTheWorkerReplaced)
{
    test::TestRuntime rt;
    GateGuard gate;
    DecryptWorkerOptions options;
    std::atomic<bool> stallFirst{true};
    options.beforeRequest = [g = gate.gate, &stallFirst](int64_t) {
        if (stallFirst.exchange(false)) {
            g->wait();
        }
    };
    DecryptWorker worker(rt.ctx, options);
    Fixture f;

    auto first = test::startTask(f.send(worker, 0));
    ASSERT_TRUE(test::spinUntil([&] { return gate.gate->arrived.load() == 1; }));
    auto second = test::startTask(f.send(worker, 1)); // queued behind the stalled one
    // Up to the last millisecond before the reply time-out (virtual time),
    // with everything already posted handled, neither has an answer.
    rt.advanceMs(DecryptWorkerOptions::kReplyTimeoutMs - 1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(first.done());
    EXPECT_FALSE(second.done());

    rt.advanceMs(1);
    EXPECT_EQ(first.await().plaintext, "m0");
    try {
        second.await();
        FAIL();
    } catch (const RemoteDecryptError& e) {
        EXPECT_STREQ(e.what(), "decrypt worker died");
    }
    EXPECT_FALSE(worker.running());

    // The stalled worker wakes up late: its reply is ignored. The next
    // request starts a fresh worker.
    gate.gate->release();
    auto third = test::startTask(f.send(worker, 2));
    EXPECT_EQ(third.await().plaintext, "m2");
    EXPECT_EQ(worker.startsAttempted(), 2);
    EXPECT_TRUE(worker.running());
}

TEST(DecryptWorker, DestroyedWorkerFailsItsWaitersOnALaterTurn)
{
    // Waiting for the worker to start, and waiting for its reply.
    for (const bool atStart : {true, false}) {
        SCOPED_TRACE(atStart ? "start" : "reply");
        test::TestRuntime rt;
        GateGuard gate;
        DecryptWorkerOptions options;
        if (atStart) {
            options.beforeReady = [g = gate.gate] { g->wait(); };
        } else {
            options.beforeRequest = [g = gate.gate](int64_t) { g->wait(); };
        }
        auto worker = std::make_unique<DecryptWorker>(rt.ctx, options);
        Fixture f;
        auto pending = test::startTask(f.send(*worker, 0));
        ASSERT_TRUE(test::spinUntil([&] { return gate.gate->arrived.load() == 1; }));
        worker.reset();
        EXPECT_FALSE(pending.done()) << "resumed from inside the destructor";
        try {
            pending.await();
            FAIL();
        } catch (const RemoteDecryptError& e) {
            EXPECT_STREQ(e.what(), "decrypt worker died");
        }
    }
}

} // namespace
} // namespace quorvell
