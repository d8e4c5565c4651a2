// The receiving side of the controller and its conversation reads on the
// real store: a burst of 1,000 inbound envelopes on an existing session,
// applied and then marked seen with their owed acknowledgement as the relay
// client commits it (envelopes per second and the longest stall of the
// interface thread while it runs), the conversation list over 1,000
// conversations and 200,000 events cold and cached, history pages over
// 100,000 events, and marking 500 unread messages read.

#include "app/app_controller.h"
#include "app/app_controller_peer.h"
#include "bench_smoke.h"
#include "bench_sync.h"
#include "sqlcipher_floor.h"
#include "wal_sync_counter.h"

#include "core/base64.h"
#include "models/payload_events_v1.h"
#include "sessions/session_test_support.h"
#include "storage/app_db_inbox.h"
#include "storage/app_db_queues.h"
#include "storage/app_db_sessions.h"
#include "storage/sql_database.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

using namespace quorvell;
using namespace quorvell::test;

namespace {

using Peer = AppControllerTestPeer;

const QString kAlice = QStringLiteral("prof-alice-0000001");
const QString kBob = QStringLiteral("prof-bob-00000001");

// A controller of Bob's with a real store and a session manager.
struct BobController {
    TestRuntime rt;
    std::unique_ptr<AppController> c;
    explicit BobController(TestBundleSource& bundles, const QString& deviceId = QStringLiteral("dev-bob-1"))
    {
        PreferencesStore& prefs = rt.installPrefs();
        prefs.setString(QStringLiteral("device_id"), deviceId);
        prefs.setString(QStringLiteral("profile_id"), kBob);
        c = std::make_unique<AppController>(rt.ctx);
        Peer::setServers(*c, QStringLiteral("http://keys.invalid"), QStringLiteral("https://relay.invalid"),
            QStringLiteral("wss://relay.invalid/ws"));
        rt.drive(c->init());
        Peer::installRatchetV3(*c,
            std::make_unique<RatchetSessionManagerV3>(rt.ctx, c->db()->sessions(), c->ratchetSwitches(),
                DeviceKeys::create(rt.ctx), Peer::decryptWorker(*c), bundles));
    }
    ~BobController() { rt.drive(c->dispose()); }
    // Rows written in one transaction on the controller's connection.
    void fill(const std::function<void(SqlDatabase&)>& body)
    {
        rt.drive(c->db()->runInTransaction([body](AppDb::Txn& txn) { body(txn.db()); }));
    }
};

QByteArray textPayload(const QString& senderDevice, const QString& payloadId, const QString& text, int64_t at)
{
    auto m = std::make_shared<MsgEventV1>();
    m->eventId = payloadId;
    m->text = text;
    // With the sender's capabilities, as every client's payload has them.
    return E2ePayloadV1(senderDevice, at, {m}, E2ePayloadV1::ownCaps()).encode();
}

// Gaps between ticks of a 1 ms timer on the interface thread.
struct StallMeter {
    QTimer timer;
    QElapsedTimer clock;
    int64_t last = 0;
    int64_t longest = 0;
    StallMeter()
    {
        timer.setInterval(1);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const int64_t now = clock.elapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        clock.start();
        timer.start();
    }
};

void BM_InboundBurst1000(benchmark::State& state)
{
    const int kBurst = static_cast<int>(quorvell::bench::scaled(1000));
    for (auto _ : state) {
        state.PauseTiming();
        TestBundleSource bundles;
        Device alice(QStringLiteral("dev-alice-1"), kAlice, bundles);
        alice.publish(4);
        auto bob = std::make_unique<BobController>(bundles);
        // Bob's identity as Alice's device list would have it.
        Device bobStub(QStringLiteral("dev-bob-1"), kBob, bundles);
        {
            const auto b
                = runTask(DeviceKeys::create(bob->rt.ctx).createOrLoadAndAllocateOtk(8, bobStub.deviceId, kBob));
            bundles.publish(kBob, bobStub.deviceId, b);
        }
        alice.know(bobStub);
        const Json& e = bundles.devices[kAlice][alice.deviceId].entry;
        bob->rt.drive(bob->c->db()->contacts().contactDeviceUpsert(
            {kAlice, alice.deviceId, QString::fromStdString(e["identity_key_pub_b64"].get<std::string>()),
                QString::fromStdString(e["signed_prekey_pub_b64"].get<std::string>()),
                QString::fromStdString(e["signed_prekey_sig_b64"].get<std::string>())}));
        bob->rt.drive(bob->c->db()->contacts().deviceProfileUpsert(alice.deviceId, kAlice));
        // The session exists before the burst.
        const QByteArray first = alice.sendTo(
            bobStub, textPayload(alice.deviceId, QStringLiteral("p-first"), QStringLiteral("first"), alice.rt.nowMs()));
        bob->rt.drive(Peer::inbound(*bob->c)._handleDelivered(
            QStringLiteral("relay-first"), QString::fromLatin1(b64Encode(first))));
        std::vector<QString> wires;
        for (int i = 0; i < kBurst; ++i) {
            wires.push_back(QString::fromLatin1(b64Encode(alice.sendTo(bobStub,
                textPayload(alice.deviceId, QStringLiteral("p-%1").arg(i), QStringLiteral("message %1").arg(i),
                    alice.rt.nowMs())))));
        }
        StallMeter stall;
        QElapsedTimer wall;
        const quorvell::bench::SyncCounts syncsBefore = quorvell::bench::WalSyncCounter::now();
        state.ResumeTiming();
        wall.start();
        for (int i = 0; i < kBurst; ++i) {
            const QString id = QStringLiteral("relay-%1").arg(i);
            // On the real event loop with virtual time standing still, as
            // the relay client runs it: driving virtual time would fire the
            // controller's timers (heartbeat, watchdog) at every wait for
            // the store and measure them instead.
            if (!quorvell::bench::runSync(
                    Peer::inbound(*bob->c)._handleDelivered(id, wires[static_cast<size_t>(i)], false, 0, true))) {
                state.SkipWithError("an envelope was not applied");
                break;
            }
            // What the relay client commits before it acknowledges.
            const int64_t at = bob->rt.nowMs();
            quorvell::bench::runSyncVoid(bob->c->db()->runInTransaction([id, at, i](AppDb::Txn& txn) {
                AppDbInbox::inboxMarkSeen(id, at, txn);
                AppDbQueues::pendingAckUpsert(id, at, i, txn);
                AppDbInbox::inboundJournalDelete(id, txn);
            }));
        }
        const double seconds = static_cast<double>(wall.nsecsElapsed()) / 1e9;
        const quorvell::bench::SyncCounts syncs = quorvell::bench::WalSyncCounter::now() - syncsBefore;
        state.PauseTiming();
        const double perSecond = seconds > 0 ? kBurst / seconds : 0;
        state.counters["envelopes_per_s"] = perSecond;
        state.counters["longest_stall_ms"] = static_cast<double>(stall.longest);
        // Durable syncs per envelope: of the log (one per synced commit, one
        // per checkpoint) and of the database file (one per checkpoint).
        const double commitsPerEnvelope = static_cast<double>(syncs.syncedCommits()) / kBurst;
        state.counters["synced_commits_per_envelope"] = commitsPerEnvelope;
        state.counters["wal_syncs_per_envelope"] = static_cast<double>(syncs.wal) / kBurst;
        state.counters["db_syncs_per_envelope"] = static_cast<double>(syncs.db) / kBurst;
        bob.reset();
        // The bare SQLCipher floor at the same number of synced commits per
        // envelope, measured right after the burst on the same machine state.
        const int commits = std::max(1, static_cast<int>(std::lround(commitsPerEnvelope)));
        const double floor = quorvell::bench::sqlcipherFloor(kBurst, commits).perSecond;
        state.counters["floor_commits"] = commits;
        state.counters["floor_per_s"] = floor;
        state.counters["of_floor"] = floor > 0 ? perSecond / floor : 0;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InboundBurst1000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The bare floor alone at 1, 2, 3 and 5 synced commits per envelope.
void BM_SqlcipherFloor1000(benchmark::State& state)
{
    const int commits = static_cast<int>(state.range(0));
    const int units = static_cast<int>(quorvell::bench::scaled(1000));
    for (auto _ : state) {
        const quorvell::bench::FloorRun run = quorvell::bench::sqlcipherFloor(units, commits);
        state.counters["envelopes_per_s"] = run.perSecond;
        const quorvell::bench::SyncCounts& syncs = run.syncs;
        state.counters["synced_commits_per_envelope"] = static_cast<double>(syncs.syncedCommits()) / units;
        state.counters["wal_syncs_per_envelope"] = static_cast<double>(syncs.wal) / units;
        state.counters["db_syncs_per_envelope"] = static_cast<double>(syncs.db) / units;
    }
}
BENCHMARK(BM_SqlcipherFloor1000)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(5)
    ->ArgName("commits")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// 1,000 conversations with 200 events each.
void fillConversations(BobController& bob, int convos, int eventsPer)
{
    bob.fill([&](SqlDatabase& db) {
        auto convo = db.prepare("INSERT INTO conversations(convo_id, kind, peer_profile_id, last_event_at_ms, "
                                "created_at_ms, updated_at_ms) VALUES(?, '1to1', ?, ?, 1, 1);");
        auto ev = db.prepare("INSERT INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, "
                             "created_at_ms, payload_event_id) VALUES(?, ?, 'msg', ?, 'AA==', ?, ?);");
        for (int c = 0; c < convos; ++c) {
            const QString id = QStringLiteral("prof-%1-000000000").arg(c);
            convo.reset();
            convo.bindAll(id, id, static_cast<int64_t>(1'000'000 + c));
            convo.run();
            for (int i = 0; i < eventsPer; ++i) {
                ev.reset();
                const QString eid = QStringLiteral("e-%1-%2").arg(c).arg(i);
                ev.bindAll(eid, id, QStringLiteral("dev-%1").arg(c), static_cast<int64_t>(1000 + i), eid);
                ev.run();
            }
        }
    });
}

void BM_ListConversations(benchmark::State& state)
{
    const bool cached = state.range(0) != 0;
    TestBundleSource bundles;
    BobController bob(bundles);
    fillConversations(bob, 1000, static_cast<int>(quorvell::bench::scaled(200)));
    bob.rt.drive(bob.c->listConversations());
    TestRuntime::drainEvents();
    for (auto _ : state) {
        if (!cached) {
            bob.c->changes().add(QStringLiteral("conversations"));
            TestRuntime::drainEvents();
            bob.rt.advanceMs(700);
        }
        auto list = bob.rt.drive(bob.c->listConversations());
        if (list.size() != 1000) {
            state.SkipWithError("short list");
        }
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_ListConversations)->Arg(0)->Arg(1)->ArgName("cached")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HistoryPages(benchmark::State& state)
{
    const bool older = state.range(0) != 0;
    TestBundleSource bundles;
    BobController bob(bundles);
    fillConversations(bob, 1, static_cast<int>(quorvell::bench::scaled(100'000)));
    const QString convo = QStringLiteral("prof-0-000000000");
    for (auto _ : state) {
        QList<ChatEvent> page;
        if (older) {
            page = bob.rt.drive(bob.c->loadOlderEvents(convo, 1000 + 50'000, QStringLiteral("e-0-50000")));
        } else {
            page = bob.rt.drive(bob.c->loadEvents(convo));
        }
        if (page.size() != (older ? 100 : 200)) {
            state.SkipWithError("short page");
        }
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_HistoryPages)->Arg(0)->Arg(1)->ArgName("older")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MarkChatRead500(benchmark::State& state)
{
    TestBundleSource bundles;
    BobController bob(bundles);
    fillConversations(bob, 1, 500);
    const QString convo = QStringLiteral("prof-0-000000000");
    for (auto _ : state) {
        state.PauseTiming();
        bob.fill([](SqlDatabase& db) { db.exec("UPDATE events SET read_at_ms = NULL;"); });
        bob.fill([](SqlDatabase& db) { db.exec("DELETE FROM pending_receipts;"); });
        state.ResumeTiming();
        bob.rt.drive(bob.c->markChatRead(convo));
    }
    if (bob.rt.drive(bob.c->unreadCountForConvo(convo)) != 0) {
        state.SkipWithError("messages left unread");
    }
}
BENCHMARK(BM_MarkChatRead500)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    quorvell::bench::WalSyncCounter::install();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
