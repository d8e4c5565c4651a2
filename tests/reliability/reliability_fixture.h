#pragma once

// The reliability service over a real store and the real delivery service
// for sealing, with a fake controller.

#include "reliability/reliability_service.h"

#include "config/config_service.h"
#include "core/base64.h"
#include "core/json.h"
#include "core/preferences_store.h"
#include "delivery/delivery_host.h"
#include "models/e2e_payload_v1.h"
#include "models/payload_events_v1.h"
#include "reliability/reliability_host.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_delivery_records.h"
#include "storage/app_db_kv.h"
#include "storage/app_db_outbox.h"
#include "storage/app_db_receipts.h"
#include "support/sealing_delivery_host.h"
#include "support/test_runtime.h"
#include "transport/keys_client.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace quorvell::test {

// The controller as the reliability service sees it.
class FakeReliabilityHost : public ReliabilityHost {
public:
    AppDb* reliabilityStore() override { return store; }
    PreferencesStore* reliabilityPreferences() override { return prefs; }
    QString reliabilityOwnDeviceId() const override { return ownDevice; }
    QString reliabilityOwnProfileId() const override { return kOwnProfile; }
    bool reliabilityIsOwnDevice(const QString& deviceId) const override
    {
        return deviceId == ownDevice || ownDevices.contains(deviceId);
    }
    bool reliabilityCanSeal() const override { return canSeal; }
    bool reliabilityHasRelayClient() const override { return true; }
    bool reliabilityInBackground() const override { return background; }
    bool reliabilityTransportBlocked() const override { return blocked; }
    bool reliabilityIsDemoConvo(const QString& id) const override { return id.startsWith(QLatin1String("demo:")); }
    bool reliabilityHeal1On(Heal1Feature feature) const override { return heal1.count(feature) > 0; }
    bool reliabilityClient3On(Client3Feature feature) const override { return client3.count(feature) > 0; }
    bool reliabilityClient2On(Client2Feature feature) const override { return client2.count(feature) > 0; }
    bool reliabilityRelayOnline() const override { return relayOnline; }
    std::optional<int64_t> reliabilityReplayBudgetMs() const override { return replayBudgetMs; }
    // The delivery handler: opens what `openable` lists.
    QCoro::Task<bool> reliabilityReplayEnvelope(QString msgId, QString, int64_t parkedAtMs) override
    {
        replayed << msgId;
        replayedParkedAt << parkedAtMs;
        if (replayCostMs > 0) {
            co_await scheduler->sleep(replayCostMs);
        }
        co_return openable.contains(msgId);
    }
    QCoro::Task<void> reliabilityRefreshContactDevices(QString profileId) override
    {
        refreshed << profileId;
        co_return;
    }
    std::vector<RelayDeviceLiveness> reliabilityDeviceLiveness() const override { return liveness; }
    QCoro::Task<std::optional<QString>> reliabilityResolveProfileForDevice(QString deviceId) override
    {
        if (owners.contains(deviceId)) {
            co_return owners.value(deviceId);
        }
        co_return std::nullopt;
    }
    void reliabilityConversationsChanged() override { ++changes; }
    void reliabilityKickOutbox() override { ++kicks; }

    AppDb* store = nullptr;
    PreferencesStore* prefs = nullptr;
    QString ownDevice = kOwnDevice;
    QStringList ownDevices;
    bool canSeal = true;
    bool background = false;
    bool blocked = false;
    std::set<Heal1Feature> heal1;
    std::set<Client3Feature> client3 = {Client3Feature::nackStore};
    std::set<Client2Feature> client2;
    bool relayOnline = true;
    std::optional<int64_t> replayBudgetMs;
    int64_t replayCostMs = 0;
    Scheduler* scheduler = nullptr;
    QStringList openable;
    QStringList replayed;
    QList<int64_t> replayedParkedAt;
    QStringList refreshed;
    std::vector<RelayDeviceLiveness> liveness;
    QHash<QString, QString> owners;
    int changes = 0;
    int kicks = 0;
};

// A real store, the real delivery service for sealing (its host hands the
// plaintext back so outbox rows can be read as sent), and the service.
class ReliabilityTest : public RuntimeTest {
protected:
    ReliabilityTest()
    {
        sealer.store = store.get();
        sealer.scheduler = &ctx.scheduler();
        host.store = store.get();
        host.scheduler = &ctx.scheduler();
    }

    void knowDevice(const QString& profile, const QString& device)
    {
        drive(store->contacts().contactDeviceUpsert(
            ContactDeviceRecord{profile, device, QStringLiteral("ik-") + device, QString(), QString()}));
    }
    void queue(const QString& payloadId, const QString& device, const QString& status,
        std::optional<QString> profile = kAlice, std::optional<QString> convo = kAlice, int64_t at = 0)
    {
        const int64_t when = at != 0 ? at : nowMs();
        drive(store->receipts().pendingReceiptUpsert(
            convo, when, payloadId, device, profile, status, when, status == u"nack_undecryptable"));
    }
    QStringList pendingIds()
    {
        QStringList ids;
        for (const auto& r : drive(store->receipts().pendingReceiptList(100))) {
            ids << r.payloadEventId;
        }
        return ids;
    }
    // Per outbox row for the device, its receipts as "status:event".
    QList<QStringList> sealedFor(const QString& device)
    {
        const QStringList rows = drive(store->runInTransaction([device](AppDb::Txn& txn) {
            auto st = txn.db().prepare("SELECT ciphertext_b64 FROM outbox WHERE transport_hint = 'receipt' "
                                       "AND to_device_id = ? ORDER BY created_at_ms, rowid;");
            st.bindAll(device);
            QStringList out;
            while (st.step()) {
                out << st.optText(0).value_or(QString());
            }
            return out;
        }));
        QList<QStringList> sealed;
        for (const QString& row : rows) {
            const E2ePayloadV1 payload = E2ePayloadV1::decode(b64Decode(row.toLatin1()).value_or(QByteArray()));
            EXPECT_EQ(payload.senderDeviceId, kOwnDevice);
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
    int flush() { return drive(reliability._flushPendingReceiptsBestEffort()); }

    std::unique_ptr<AppDb> store = openStore();
    SealingDeliveryHost sealer;
    FakeReliabilityHost host;
    RolloutFlagsState flags;
    DeliveryService delivery{ctx, sealer, flags};
    ReliabilityService reliability{ctx, host, delivery, flags};
};

} // namespace quorvell::test
