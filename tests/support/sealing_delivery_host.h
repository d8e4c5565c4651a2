#pragma once

// The controller as the delivery service sees it, for the tests of the
// services that send through delivery: a real store, a ratchet that hands
// the plaintext back so the outbox rows can be read as sent, and a key
// server that lists the devices of `peerDevices`.

#include "core/json.h"
#include "delivery/delivery_host.h"
#include "storage/app_db.h"
#include "transport/keys_client.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quorvell::test {

inline const QString kOwnDevice = QStringLiteral("dev-bob-1");
inline const QString kAlice = QStringLiteral("prof-alice-000001");
inline const QString kOwnProfile = QStringLiteral("prof-bob-000001");

class SealingDeliveryHost : public DeliveryHost {
public:
    AppDb* deliveryStore() override { return store; }
    QString deliveryOwnDeviceId() const override { return kOwnDevice; }
    bool deliveryIsOwnDevice(const QString& deviceId) const override
    {
        return deviceId == kOwnDevice || ownDevices.contains(deviceId);
    }
    bool deliveryCanSeal() const override { return canSeal; }
    QCoro::Task<QByteArray> deliveryEncryptToPeer(bool, QString deviceId, QString, QByteArray plaintext, bool) override
    {
        sealCalls << deviceId;
        if (sealDelayMs > 0) {
            co_await scheduler->sleep(sealDelayMs);
        }
        if (unreachable.contains(deviceId)) {
            throw std::runtime_error("no keys published for the device");
        }
        co_return plaintext;
    }
    QCoro::Task<void> deliveryResetSessionForPeer(QString deviceId) override
    {
        sealCalls << QStringLiteral("reset:") + deviceId;
        co_return;
    }
    void deliveryCreateSessionManager() override { ++sessionManagersMade; }
    bool deliveryInBackground() const override { return background; }
    bool deliveryTransportBlocked() const override { return blocked; }
    bool deliveryIsDemoConvo(const QString& id) const override { return id.startsWith(QLatin1String("demo:")); }
    void deliveryConversationsChanged() override { ++changes; }
    void deliveryKickOutbox() override { ++kicks; }
    void deliveryConversationChanged(const QString& convoId) override { changedConvos << convoId; }
    QString deliveryOwnProfileId() const override { return kOwnProfile; }
    bool deliveryRelayBound() const override { return true; }
    QCoro::Task<void> deliveryRetryStoreBusy(std::function<QCoro::Task<void>()> write) override { co_await write(); }
    bool deliveryKeysAvailable() const override { return true; }
    bool deliveryRelayReachable() const override { return true; }
    // The key server: the peer's device bundles, or a failure.
    QCoro::Task<std::optional<std::vector<Json>>> deliveryFetchSignedBundle(QString peerProfileId) override
    {
        lookups << peerProfileId;
        if (!keyServerError.isEmpty()) {
            throw KeysError(keyServerError.toStdString());
        }
        if (!peerDevices.contains(peerProfileId)) {
            throw std::runtime_error("key server unreachable");
        }
        std::vector<Json> bundles;
        for (const QString& device : peerDevices.value(peerProfileId)) {
            bundles.push_back(Json{{"device_id", device.toStdString()},
                {"identity_key_pub_b64", (QStringLiteral("ik-") + device).toStdString()}});
        }
        co_return bundles;
    }
    QCoro::Task<bool> deliveryProfileExists(QString peerProfileId) override
    {
        co_return peerDevices.contains(peerProfileId);
    }
    bool deliveryHasRelayClient() const override { return activeDevices.has_value(); }
    QCoro::Task<std::optional<RelayActiveDevicesSnapshot>> deliveryFetchActiveDevices(QString) override
    {
        ++activeAsks;
        co_return activeDevices;
    }
    bool deliveryBlockUnverified() const override { return blockUnverified; }
    void deliveryThrowIfTransportBlocked() const override
    {
        if (blocked) {
            throw std::logic_error("Transport blocked by policy");
        }
    }
    QCoro::Task<void> deliveryKickOutboxAndWait(int64_t) override
    {
        ++kicks;
        co_return;
    }
    bool deliveryBackgroundRuntime() const override { return false; }
    const ContentCryptoProvider* deliveryContentCipher() const override { return nullptr; }
    QString deliveryOwnNickname() const override { return QString(); }
    void deliveryNoteInteractiveActivity() override { }
    QString deliveryTransportUnavailableReason() const override { return QString(); }
    void deliveryOutgoingTransportNotReady() override { ++notReadyNotes; }

    AppDb* store = nullptr;
    Scheduler* scheduler = nullptr;
    QStringList ownDevices;
    QStringList unreachable;
    bool background = false;
    bool blocked = false;
    int64_t sealDelayMs = 0;
    QStringList sealCalls;
    int changes = 0;
    int kicks = 0;
    QHash<QString, QStringList> peerDevices;
    bool blockUnverified = false;
    bool canSeal = true;
    int sessionManagersMade = 0;
    int notReadyNotes = 0;
    QStringList lookups;
    QString keyServerError;
    // The relay's answer about active devices; without one, no relay client.
    std::optional<RelayActiveDevicesSnapshot> activeDevices;
    int activeAsks = 0;
    QStringList changedConvos;
};

} // namespace quorvell::test
