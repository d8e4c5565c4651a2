#pragma once

// The relay client against the fake relay on the loopback kit, with the real
// stores over a SQLCipher file and real device keys. Virtual time stands still
// unless a test moves it: network answers come in real time, timers fire only
// when advanced.

#include "crypto/primitives.h"
#include "delivery/relay_outbox_store.h"
#include "inbound/relay_inbox_store.h"
#include "security/device_keys.h"
#include "storage/app_db.h"
#include "storage/app_db_inbox.h"
#include "storage/app_db_outbox.h"
#include "storage/app_db_queues.h"
#include "storage/sql_database.h"
#include "transport/relay_client.h"
#include "transport/server_clock.h"

#include "support/fakes/fake_relay.h"
#include "support/test_runtime.h"

#include <QDateTime>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvell::test {

class RelayClientTest : public ::testing::Test {
protected:
    static inline const std::string kDev = "dev-a";

    RelayClientTest()
        : rt(QDateTime::currentMSecsSinceEpoch())
    {
        rt.installPrefs();
        db = rt.openStore();
        keys.emplace(DeviceKeys::create(rt.ctx));
        const auto pair = runTask(keys->loadIdentityKeyPair(QString::fromStdString(kDev), QStringLiteral("prof")));
        relay.addDevice(kDev, pair.publicKey);
    }

    ~RelayClientTest() override
    {
        if (client) {
            runTask(client->close());
            client.reset();
        }
        // Socket work still unwinding (an aborted open) finishes while the
        // runtime's scheduler is there.
        spinUntil([] { return false; }, 50);
    }

    void makeClient(std::function<int64_t(int64_t)> random = {}, size_t maxReorderBuffer = 2'000)
    {
        RelayClientConfig c;
        c.outbox = std::make_shared<RelayOutboxStore>(*db);
        c.inbox = std::make_shared<RelayInboxStore>(*db);
        c.deviceId = QString::fromStdString(kDev);
        c.deviceKeys = *keys;
        c.httpBaseUrl = QUrl(QString::fromStdString(relay.baseUrl()));
        c.wsUrl = QUrl(QString::fromStdString(relay.wsUrl()));
        c.profileId = QStringLiteral("prof");
        c.loadNextSeq = [this]() -> QCoro::Task<int64_t> { co_return storedSeq; };
        c.persistNextSeq = [this](int64_t seq) -> QCoro::Task<void> {
            storedSeq = seq;
            co_return;
        };
        c.onDeliver = [this](QString msgId, QString ct) { return deliver(std::move(msgId), std::move(ct)); };
        c.takeKeptForLater = [this](const QString& msgId) { return keptForLater.contains(msgId); };
        c.responseKeys = [this] { return relay.responseKeys(); };
        c.random = random ? random : [](int64_t) { return int64_t{0}; };
        c.maxReorderBuffer = maxReorderBuffer;
        c.onServerError = [this](QString code, QString message) { serverErrors.append(code + u'|' + message); };
        client = std::make_unique<RelayClient>(rt.ctx, std::move(c));
    }

    QCoro::Task<bool> deliver(QString msgId, QString ct)
    {
        Q_UNUSED(ct);
        ++calls[msgId];
        if (handlerDelayMs > 0) {
            co_await rt.scheduler->sleep(handlerDelayMs);
        }
        if (const auto it = delayFor.find(msgId); it != delayFor.end()) {
            co_await rt.scheduler->sleep(it->second);
        }
        if (failing.contains(msgId)) {
            co_return false;
        }
        handled.append(msgId);
        co_return true;
    }

    // As the controller sets them.
    void catchUpAsTheController()
    {
        client->inboxCatchUpMode = true;
        client->inboxCatchUpAllowed = [] { return true; };
        client->forceInboxSingleFlight = true;
    }

    std::vector<std::string> pullTargets()
    {
        std::vector<std::string> out;
        for (const auto& r : relay.http().requests()) {
            if (r.target.rfind("/v1/pending/", 0) == 0) {
                out.push_back(r.target);
            }
        }
        return out;
    }

    // Frames the relay sent before this one have been taken in by the
    // client once it has seen this one: an error frame nobody acts on.
    void syncWithRelay()
    {
        const QString probe = QStringLiteral("probe|%1").arg(++probes);
        relay.pushFrame(kDev, {{"type", "error"}, {"code", "probe"}, {"message", std::to_string(probes)}});
        ASSERT_TRUE(spinUntil([&] { return serverErrors.contains(probe); }));
    }

    // The outbox row's attempts and its state.
    std::pair<int64_t, QString> outboxAttempts(const QString& msgId)
    {
        auto raw = rt.rawStore();
        return {raw->queryInt("SELECT attempt_count FROM outbox WHERE msg_id = ?;", msgId).value_or(-1),
            raw->queryText("SELECT state FROM outbox WHERE msg_id = ?;", msgId).value_or(QString())};
    }

    int64_t attemptsLogged(const QString& msgId, const char* result)
    {
        return rt.rawStore()
            ->queryInt("SELECT COUNT(*) FROM message_attempt_log WHERE msg_id = ? AND result = ?;", msgId,
                QString::fromLatin1(result))
            .value_or(-1);
    }

    void connect()
    {
        runTask(client->connect());
        ASSERT_TRUE(spinUntil([&] { return client->wsReady(); }));
    }

    // Spins the real loop until pred holds, moving virtual time by stepMs
    // whenever nothing happened for a while.
    template <class Pred> bool settle(Pred pred, int64_t stepMs = 0, int rounds = 40)
    {
        for (int i = 0; i < rounds; ++i) {
            if (spinUntil(pred, 250)) {
                return true;
            }
            if (stepMs > 0) {
                rt.advanceMs(stepMs);
            }
        }
        return pred();
    }

    QStringList ids(int from, int to) const
    {
        QStringList out;
        for (int i = from; i <= to; ++i) {
            out.append(QStringLiteral("m%1").arg(i));
        }
        return out;
    }

    void enqueue(int from, int to)
    {
        for (int i = from; i <= to; ++i) {
            relay.enqueue(kDev, "m" + std::to_string(i), "Y3Q=");
        }
    }

    OutboxUpsert row(const QString& msgId) const
    {
        OutboxUpsert r;
        r.msgId = msgId;
        r.toDeviceId = QStringLiteral("dev-b");
        r.ciphertextB64 = QStringLiteral("c2VhbGVk");
        r.ttlSeconds = 3600;
        r.createdAtMs = rt.nowMs();
        r.transportMetaJson = QStringLiteral("  ");
        return r;
    }

    TestRuntime rt;
    FakeRelay relay;
    std::unique_ptr<AppDb> db;
    std::optional<DeviceKeys> keys;
    std::unique_ptr<RelayClient> client;
    int64_t storedSeq = 1;
    QStringList handled;
    std::map<QString, int> calls;
    QSet<QString> failing;
    QSet<QString> keptForLater; // answered false on purpose
    int64_t handlerDelayMs = 0;
    std::map<QString, int64_t> delayFor; // per message id, in virtual time
    QStringList serverErrors; // "code|message"
    int probes = 0;
};

} // namespace quorvell::test
