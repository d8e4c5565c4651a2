#pragma once

#include "core/json.h"
#include "core/secret.h"
#include "crypto/primitives.h"
#include "security/serialized_secure_storage.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quorvell {

class RuntimeContext;

// A signed prekey retired by rotation, still accepted for a while.
struct PreviousSpk {
    int64_t id = 0;
    SecretBytes<32> seed;
    int64_t createdMs = 0;
    int64_t retiredMs = 0;

    // None unless the value is an object with a positive "id" and a
    // "seed_b64" of 32 bytes; a "created_ms"/"retired_ms" of the wrong type
    // raises SecurityTypeError.
    static std::optional<PreviousSpk> tryParse(const Json& value);
    Json toJson() const;
    PreviousSpk clone() const;
};

// The private key material of one device of one profile, as kept in the
// keychain item (compact JSON, keys in a fixed order).
struct DeviceKeyMaterialV1 {
    SecretBytes<32> identitySeed;
    SecretBytes<32> signedPrekeySeed;
    int64_t nextOtkId = 1;
    // One-time prekey id (decimal text) -> standard base64 of its seed.
    std::vector<std::pair<QString, QString>> otkSeedById;
    int64_t signedPrekeyId = 1;
    std::optional<int64_t> signedPrekeyCreatedMs;
    // Most recently retired first.
    std::vector<PreviousSpk> previousSpks;
    // (first id of an allocation batch, allocation time), oldest first.
    std::vector<std::pair<int64_t, int64_t>> otkAllocMarks;
    // One-time prekey id (decimal text) -> time of its first use.
    std::vector<std::pair<QString, int64_t>> otkUsedMsById;

    static constexpr size_t kMaxAllocMarks = 512;

    static DeviceKeyMaterialV1 createNew();
    // Raises SecurityStateError / SecurityTypeError as the texts say.
    static DeviceKeyMaterialV1 fromJson(const Json& obj);
    Json toJson() const;
    std::string toJsonText() const;
    void noteOtkAllocation(int64_t nowMs, int64_t firstId);

    const QString* otkSeed(const QString& id) const;
    std::optional<int64_t> otkUsedMs(const QString& id) const;
};

struct SignedPrekeyCandidate {
    int64_t id = 0;
    crypto::X25519KeyPair keyPair;
};

// The public side that key setup publishes.
struct DeviceKeyBundleV1 {
    QString identityKeyPubB64;
    QString signedPrekeyPubB64;
    QString signedPrekeySigB64;
    // {"prekey_id": n, "prekey_pub_b64": "..."} for the prekeys of this call.
    std::vector<Json> oneTimePrekeys;
    int64_t signedPrekeyId = 1;
    int64_t materialBytes = 0;
    int64_t otkSeedCount = 0;
};

// The device key material of one profile and device in one keychain item.
// A stateless handle: every operation reads the latest stored material, and
// every change of an item runs under that item's first-in-first-out lock.
// Its tasks refer to the handle: keep it alive until they finish.
class DeviceKeys {
public:
    static constexpr const char* kItemPrefix = "quorvell/device_keys_v1/";
    static constexpr int64_t kPreviousSpkMaxAgeMs = 2'592'000'000;
    static constexpr size_t kMaxPreviousSpks = 5;
    static constexpr size_t kMaxCandidates = 6;
    static constexpr int64_t kUsedOtkRetentionMs = 172'800'000;
    static constexpr int64_t kUnusedOtkBatchMaxAgeMs = 5'184'000'000;

    static DeviceKeys create(RuntimeContext& ctx);
    explicit DeviceKeys(SerializedSecureStorage storage)
        : _storage(std::move(storage))
    {
    }

    QCoro::Task<crypto::Ed25519KeyPair> loadIdentityKeyPair(QString deviceId, QString profileId);
    // Never creates and never raises.
    QCoro::Task<std::optional<crypto::Ed25519KeyPair>> loadIdentityKeyPairIfPresent(
        QString deviceId, QString profileId);
    QCoro::Task<crypto::X25519KeyPair> loadSignedPrekeyKeyPair(QString deviceId, QString profileId);
    QCoro::Task<std::vector<SignedPrekeyCandidate>> loadSignedPrekeyCandidates(
        QString deviceId, QString profileId, int64_t signedPrekeyId);
    QCoro::Task<std::optional<crypto::X25519KeyPair>> loadOneTimePrekeyKeyPair(
        QString deviceId, int64_t oneTimePrekeyId, QString profileId);
    QCoro::Task<void> markOneTimePrekeyUsed(
        QString deviceId, int64_t nowMs, int64_t oneTimePrekeyId, QString profileId);
    QCoro::Task<DeviceKeyBundleV1> createOrLoadAndAllocateOtk(
        int64_t allocateOneTimePrekeys, QString deviceId, QString profileId);
    QCoro::Task<bool> maintainSignedPrekey(
        QString deviceId, int64_t nowMs, QString profileId, int64_t rotationPeriodMs);
    QCoro::Task<int> pruneOneTimePrekeySeeds(QString deviceId, std::optional<int64_t> serverLowestRemainingId,
        int64_t nowMs, std::optional<int64_t> serverRemainingCount, QString profileId);

    QCoro::Task<void> deleteMaterial(QString deviceId, QString profileId);
    QCoro::Task<std::optional<QString>> exportMaterialJson(QString deviceId, QString profileId);
    QCoro::Task<void> importMaterialJson(QString deviceId, QString profileId, QString materialJson);
    // The trimmed text; raises the parse failures otherwise.
    static QString validateMaterialJson(const QString& text);

    static QString _storageKey(const QString& deviceId, const QString& profileId);

private:
    QCoro::Task<DeviceKeyMaterialV1> _loadOrCreateMaterial(QString name);
    QCoro::Task<std::optional<DeviceKeyMaterialV1>> _readMaterial(QString name);
    QCoro::Task<void> _storeMaterial(QString name, const DeviceKeyMaterialV1& material);

    static QCoro::Task<DeviceKeyMaterialV1> _createMaterialLocked(DeviceKeys keys, QString itemName);
    static QCoro::Task<void> _markUsedLocked(DeviceKeys keys, QString itemName, int64_t now, int64_t otkId);
    static QCoro::Task<DeviceKeyBundleV1> _allocateLocked(DeviceKeys keys, QString itemName, int64_t count);
    static QCoro::Task<bool> _maintainLocked(DeviceKeys keys, QString itemName, int64_t now, int64_t period);
    static QCoro::Task<int> _pruneLocked(DeviceKeys keys, QString itemName, std::optional<int64_t> lowest, int64_t now,
        std::optional<int64_t> remaining);

    template <class T> QCoro::Task<T> _withMaterialLock(QString name, std::function<QCoro::Task<T>()> action);

    SerializedSecureStorage _storage;
};

} // namespace quorvell
