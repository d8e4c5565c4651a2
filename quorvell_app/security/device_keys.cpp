#include "security/device_keys.h"

#include "core/base64.h"
#include "core/runtime_context.h"
#include "security/keyed_async_lock.h"
#include "security/security_errors.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvell {

namespace {

struct DeviceKeysRuntime {
    // Item name (before scoping) -> queue of that item's operations.
    KeyedAsyncLock materialLocks;
};

// Integer part of a JSON number; none for any other type.
std::optional<int64_t> intPart(const Json& v)
{
    if (v.is_number_integer()) {
        return v.get<int64_t>();
    }
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                              : static_cast<int64_t>(u);
    }
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        if (!std::isfinite(d)) {
            return std::nullopt;
        }
        if (d >= 9.2e18) {
            return std::numeric_limits<int64_t>::max();
        }
        if (d <= -9.2e18) {
            return std::numeric_limits<int64_t>::min();
        }
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

const Json* member(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<SecretBytes<32>> decodeSeed32(const std::string& text)
{
    return secretFromB64<32>(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
}

SecretBytes<32> copySeed(const SecretBytes<32>& s)
{
    return SecretBytes<32>::fromBytes(s.data());
}

SecretBytes<32> randomSeed()
{
    QByteArray bytes = crypto::randomBytes(32);
    SecretBytes<32> seed;
    SecretBytes<32>::fromByteArray(bytes, seed);
    secureWipe(bytes);
    return seed;
}

std::string seedB64(const SecretBytes<32>& s)
{
    QByteArray raw = s.toByteArray();
    std::string out = b64EncodeStd(raw, B64::standard);
    secureWipe(raw);
    return out;
}

crypto::Ed25519KeyPair ed25519FromSeed(const SecretBytes<32>& seed)
{
    return crypto::ed25519FromSeed(seed);
}

crypto::X25519KeyPair x25519FromSeed(const SecretBytes<32>& seed)
{
    crypto::X25519KeyPair kp{copySeed(seed), crypto::x25519PublicFromPrivate(seed)};
    return kp;
}

SecretBytes<32> requiredSeed(const Json& obj, const char* key)
{
    const Json* v = member(obj, key);
    if (v == nullptr || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) {
        throw SecurityStateError(QStringLiteral("device keys missing ") + QLatin1String(key));
    }
    if (!v->is_string()) {
        throw SecurityTypeError(
            QStringLiteral("device keys ") + QLatin1String(key) + QStringLiteral(" is not a string"));
    }
    auto seed = decodeSeed32(v->get_ref<const std::string&>());
    if (!seed) {
        throw SecurityStateError(QStringLiteral("device keys invalid ") + QLatin1String(key));
    }
    return std::move(*seed);
}

Json parseMaterialText(const QString& trimmed)
{
    auto parsed = parseJson(trimmed.toUtf8());
    if (!parsed) {
        throw SecurityStateError(QStringLiteral("device keys invalid material json"));
    }
    if (!parsed->is_object()) {
        throw SecurityStateError(QStringLiteral("device keys material must be an object"));
    }
    return std::move(*parsed);
}

bool isDecimal(const QString& text, int64_t& out)
{
    bool ok = false;
    out = text.toLongLong(&ok, 10);
    return ok;
}

} // namespace

// ---- PreviousSpk ----

std::optional<PreviousSpk> PreviousSpk::tryParse(const Json& value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    const Json* id = member(value, "id");
    const Json* seedText = member(value, "seed_b64");
    if (id == nullptr || seedText == nullptr) {
        return std::nullopt;
    }
    const auto idValue = intPart(*id);
    if (!idValue || *idValue <= 0 || !seedText->is_string()) {
        return std::nullopt;
    }
    auto seed = decodeSeed32(seedText->get_ref<const std::string&>());
    if (!seed) {
        return std::nullopt;
    }
    auto time = [&](const char* key) -> int64_t {
        const Json* v = member(value, key);
        if (v == nullptr || v->is_null()) {
            return 0;
        }
        auto n = intPart(*v);
        if (!n) {
            throw SecurityTypeError(
                QStringLiteral("device keys previous_spks ") + QLatin1String(key) + QStringLiteral(" is not a number"));
        }
        return *n;
    };
    PreviousSpk out;
    out.id = *idValue;
    out.seed = std::move(*seed);
    out.createdMs = time("created_ms");
    out.retiredMs = time("retired_ms");
    return out;
}

Json PreviousSpk::toJson() const
{
    Json j = Json::object();
    j["id"] = id;
    j["seed_b64"] = seedB64(seed);
    j["created_ms"] = createdMs;
    j["retired_ms"] = retiredMs;
    return j;
}

PreviousSpk PreviousSpk::clone() const
{
    PreviousSpk out;
    out.id = id;
    out.seed = copySeed(seed);
    out.createdMs = createdMs;
    out.retiredMs = retiredMs;
    return out;
}

// ---- DeviceKeyMaterialV1 ----

DeviceKeyMaterialV1 DeviceKeyMaterialV1::createNew()
{
    DeviceKeyMaterialV1 m;
    m.identitySeed = randomSeed();
    m.signedPrekeySeed = randomSeed();
    return m;
}

DeviceKeyMaterialV1 DeviceKeyMaterialV1::fromJson(const Json& obj)
{
    if (!obj.is_object()) {
        throw SecurityStateError(QStringLiteral("device keys material must be an object"));
    }
    DeviceKeyMaterialV1 m;

    if (const Json* v = member(obj, "next_otk_id"); v != nullptr && !v->is_null()) {
        auto n = intPart(*v);
        if (!n) {
            throw SecurityTypeError(QStringLiteral("device keys next_otk_id is not a number"));
        }
        m.nextOtkId = *n;
    }

    if (const Json* v = member(obj, "otk_seed_by_id"); v != nullptr && !v->is_null()) {
        const QString invalid = QStringLiteral("device keys invalid otk_seed_by_id");
        if (!v->is_object()) {
            throw SecurityStateError(invalid);
        }
        for (auto it = v->begin(); it != v->end(); ++it) {
            const QString id = QString::fromStdString(it.key()).trimmed();
            if (id.isEmpty() || !it.value().is_string()) {
                throw SecurityStateError(invalid);
            }
            const std::string& text = it.value().get_ref<const std::string&>();
            if (text.empty() || !decodeSeed32(text)) {
                throw SecurityStateError(invalid);
            }
            auto existing = std::find_if(
                m.otkSeedById.begin(), m.otkSeedById.end(), [&](const auto& e) { return e.first == id; });
            if (existing != m.otkSeedById.end()) {
                existing->second = QString::fromStdString(text);
            } else {
                m.otkSeedById.emplace_back(id, QString::fromStdString(text));
            }
        }
    }

    if (const Json* v = member(obj, "signed_prekey_id"); v != nullptr) {
        auto n = intPart(*v);
        m.signedPrekeyId = (n && *n > 0) ? *n : 1;
    }

    if (const Json* v = member(obj, "signed_prekey_created_ms"); v != nullptr) {
        auto n = intPart(*v);
        if (n && *n > 0) {
            m.signedPrekeyCreatedMs = *n;
        }
    }

    if (const Json* v = member(obj, "previous_spks"); v != nullptr && v->is_array()) {
        for (const Json& e : *v) {
            auto spk = PreviousSpk::tryParse(e);
            if (spk && spk->id != m.signedPrekeyId) {
                m.previousSpks.push_back(std::move(*spk));
            }
        }
    }

    if (const Json* v = member(obj, "otk_alloc_marks"); v != nullptr && v->is_array()) {
        for (const Json& e : *v) {
            if (!e.is_array() || e.size() != 2) {
                continue;
            }
            auto a = intPart(e[0]);
            auto b = intPart(e[1]);
            if (a && b) {
                m.otkAllocMarks.emplace_back(*a, *b);
            }
        }
    }

    if (const Json* v = member(obj, "otk_used_ms_by_id"); v != nullptr && v->is_object()) {
        for (auto it = v->begin(); it != v->end(); ++it) {
            if (auto n = intPart(it.value())) {
                m.otkUsedMsById.emplace_back(QString::fromStdString(it.key()), *n);
            }
        }
    }

    m.identitySeed = requiredSeed(obj, "identity_seed_b64");
    m.signedPrekeySeed = requiredSeed(obj, "signed_prekey_seed_b64");
    return m;
}

Json DeviceKeyMaterialV1::toJson() const
{
    Json j = Json::object();
    j["identity_seed_b64"] = seedB64(identitySeed);
    j["signed_prekey_seed_b64"] = seedB64(signedPrekeySeed);
    j["next_otk_id"] = nextOtkId;
    Json seeds = Json::object();
    for (const auto& [id, seed] : otkSeedById) {
        seeds[id.toStdString()] = seed.toStdString();
    }
    j["otk_seed_by_id"] = std::move(seeds);
    if (signedPrekeyId != 1) {
        j["signed_prekey_id"] = signedPrekeyId;
    }
    if (signedPrekeyCreatedMs) {
        j["signed_prekey_created_ms"] = *signedPrekeyCreatedMs;
    }
    if (!previousSpks.empty()) {
        Json arr = Json::array();
        for (const auto& spk : previousSpks) {
            arr.push_back(spk.toJson());
        }
        j["previous_spks"] = std::move(arr);
    }
    if (!otkAllocMarks.empty()) {
        Json arr = Json::array();
        for (const auto& [first, at] : otkAllocMarks) {
            arr.push_back(Json::array({first, at}));
        }
        j["otk_alloc_marks"] = std::move(arr);
    }
    if (!otkUsedMsById.empty()) {
        Json used = Json::object();
        for (const auto& [id, at] : otkUsedMsById) {
            used[id.toStdString()] = at;
        }
        j["otk_used_ms_by_id"] = std::move(used);
    }
    return j;
}

std::string DeviceKeyMaterialV1::toJsonText() const
{
    return dumpJson(toJson());
}

void DeviceKeyMaterialV1::noteOtkAllocation(int64_t nowMs, int64_t firstId)
{
    otkAllocMarks.emplace_back(firstId, nowMs);
    if (otkAllocMarks.size() > kMaxAllocMarks) {
        otkAllocMarks.erase(otkAllocMarks.begin(),
            otkAllocMarks.begin() + static_cast<std::ptrdiff_t>(otkAllocMarks.size() - kMaxAllocMarks));
    }
}

const QString* DeviceKeyMaterialV1::otkSeed(const QString& id) const
{
    for (const auto& e : otkSeedById) {
        if (e.first == id) {
            return &e.second;
        }
    }
    return nullptr;
}

std::optional<int64_t> DeviceKeyMaterialV1::otkUsedMs(const QString& id) const
{
    for (const auto& e : otkUsedMsById) {
        if (e.first == id) {
            return e.second;
        }
    }
    return std::nullopt;
}

// ---- DeviceKeys ----

DeviceKeys DeviceKeys::create(RuntimeContext& ctx)
{
    return DeviceKeys(SerializedSecureStorage(ctx));
}

QString DeviceKeys::_storageKey(const QString& deviceId, const QString& profileId)
{
    return QString::fromLatin1(kItemPrefix) + profileId + QLatin1Char('/') + deviceId;
}

template <class T> QCoro::Task<T> DeviceKeys::_withMaterialLock(QString name, std::function<QCoro::Task<T>()> action)
{
    auto& rt = _storage.context().slot<DeviceKeysRuntime>();
    co_return co_await rt.materialLocks.run<T>(name, action);
}

QCoro::Task<std::optional<DeviceKeyMaterialV1>> DeviceKeys::_readMaterial(QString name)
{
    auto text = co_await _storage.read(name);
    if (!text || text->isEmpty()) {
        co_return std::nullopt;
    }
    co_return DeviceKeyMaterialV1::fromJson(parseMaterialText(text->trimmed()));
}

QCoro::Task<void> DeviceKeys::_storeMaterial(QString name, const DeviceKeyMaterialV1& material)
{
    co_await _storage.write(name, QString::fromStdString(material.toJsonText()));
}

QCoro::Task<DeviceKeyMaterialV1> DeviceKeys::_loadOrCreateMaterial(QString name)
{
    if (auto existing = co_await _readMaterial(name)) {
        co_return std::move(*existing);
    }
    // Creation runs under the item's lock and looks again first, so first
    // uses racing each other (or an allocation) end with one stored material.
    DeviceKeys self = *this;
    // A named action: a closure built inside the co_await expression would be
    // destroyed twice by GCC 12.
    std::function<QCoro::Task<DeviceKeyMaterialV1>()> action
        = [self, name]() mutable { return _createMaterialLocked(self, name); };
    co_return co_await _withMaterialLock<DeviceKeyMaterialV1>(name, std::move(action));
}

QCoro::Task<crypto::Ed25519KeyPair> DeviceKeys::loadIdentityKeyPair(QString deviceId, QString profileId)
{
    auto m = co_await _loadOrCreateMaterial(_storageKey(deviceId, profileId));
    co_return ed25519FromSeed(m.identitySeed);
}

QCoro::Task<std::optional<crypto::Ed25519KeyPair>> DeviceKeys::loadIdentityKeyPairIfPresent(
    QString deviceId, QString profileId)
{
    if (deviceId.trimmed().isEmpty() || profileId.trimmed().isEmpty()) {
        co_return std::nullopt;
    }
    try {
        auto m = co_await _readMaterial(_storageKey(deviceId, profileId));
        if (!m) {
            co_return std::nullopt;
        }
        co_return std::optional<crypto::Ed25519KeyPair>(ed25519FromSeed(m->identitySeed));
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<crypto::X25519KeyPair> DeviceKeys::loadSignedPrekeyKeyPair(QString deviceId, QString profileId)
{
    auto m = co_await _loadOrCreateMaterial(_storageKey(deviceId, profileId));
    co_return x25519FromSeed(m.signedPrekeySeed);
}

QCoro::Task<std::vector<SignedPrekeyCandidate>> DeviceKeys::loadSignedPrekeyCandidates(
    QString deviceId, QString profileId, int64_t signedPrekeyId)
{
    auto m = co_await _loadOrCreateMaterial(_storageKey(deviceId, profileId));
    std::vector<std::pair<int64_t, const SecretBytes<32>*>> all;
    all.emplace_back(m.signedPrekeyId, &m.signedPrekeySeed);
    for (const auto& spk : m.previousSpks) {
        all.emplace_back(spk.id, &spk.seed);
    }
    std::vector<std::pair<int64_t, const SecretBytes<32>*>> chosen;
    if (signedPrekeyId != 1) {
        for (const auto& e : all) {
            if (e.first == signedPrekeyId) {
                chosen.push_back(e);
            }
        }
    }
    if (chosen.empty()) {
        chosen = all;
    }
    std::vector<SignedPrekeyCandidate> out;
    for (const auto& [id, seed] : chosen) {
        if (out.size() >= kMaxCandidates) {
            break;
        }
        out.push_back(SignedPrekeyCandidate{id, x25519FromSeed(*seed)});
    }
    co_return out;
}

QCoro::Task<std::optional<crypto::X25519KeyPair>> DeviceKeys::loadOneTimePrekeyKeyPair(
    QString deviceId, int64_t oneTimePrekeyId, QString profileId)
{
    auto m = co_await _loadOrCreateMaterial(_storageKey(deviceId, profileId));
    const QString* text = m.otkSeed(QString::number(oneTimePrekeyId));
    if (text == nullptr || text->isEmpty()) {
        co_return std::nullopt;
    }
    auto seed = decodeSeed32(text->toStdString());
    if (!seed) {
        co_return std::nullopt;
    }
    co_return std::optional<crypto::X25519KeyPair>(x25519FromSeed(*seed));
}

QCoro::Task<void> DeviceKeys::markOneTimePrekeyUsed(
    QString deviceId, int64_t nowMs, int64_t oneTimePrekeyId, QString profileId)
{
    const QString name = _storageKey(deviceId, profileId);
    DeviceKeys self = *this;
    // A named action: a closure built inside the co_await expression would be
    // destroyed twice by GCC 12.
    std::function<QCoro::Task<void>()> action
        = [self, name, nowMs, oneTimePrekeyId]() { return _markUsedLocked(self, name, nowMs, oneTimePrekeyId); };
    co_await _withMaterialLock<void>(name, std::move(action));
}

QCoro::Task<DeviceKeyBundleV1> DeviceKeys::createOrLoadAndAllocateOtk(
    int64_t allocateOneTimePrekeys, QString deviceId, QString profileId)
{
    if (allocateOneTimePrekeys < 0) {
        throw SecurityArgumentError(
            QStringLiteral("must be >= 0: %1").arg(allocateOneTimePrekeys), QStringLiteral("allocateOneTimePrekeys"));
    }
    const QString name = _storageKey(deviceId, profileId);
    DeviceKeys self = *this;
    // A named action: a closure built inside the co_await expression would be
    // destroyed twice by GCC 12.
    std::function<QCoro::Task<DeviceKeyBundleV1>()> action
        = [self, name, allocateOneTimePrekeys]() { return _allocateLocked(self, name, allocateOneTimePrekeys); };
    co_return co_await _withMaterialLock<DeviceKeyBundleV1>(name, std::move(action));
}

QCoro::Task<bool> DeviceKeys::maintainSignedPrekey(
    QString deviceId, int64_t nowMs, QString profileId, int64_t rotationPeriodMs)
{
    const QString name = _storageKey(deviceId, profileId);
    DeviceKeys self = *this;
    // A named action: a closure built inside the co_await expression would be
    // destroyed twice by GCC 12.
    std::function<QCoro::Task<bool>()> action
        = [self, name, nowMs, rotationPeriodMs]() { return _maintainLocked(self, name, nowMs, rotationPeriodMs); };
    co_return co_await _withMaterialLock<bool>(name, std::move(action));
}

QCoro::Task<int> DeviceKeys::pruneOneTimePrekeySeeds(QString deviceId, std::optional<int64_t> serverLowestRemainingId,
    int64_t nowMs, std::optional<int64_t> serverRemainingCount, QString profileId)
{
    const QString name = _storageKey(deviceId, profileId);
    DeviceKeys self = *this;
    // A named action: a closure built inside the co_await expression would be
    // destroyed twice by GCC 12.
    std::function<QCoro::Task<int>()> action = [self, name, serverLowestRemainingId, nowMs, serverRemainingCount]() {
        return _pruneLocked(self, name, serverLowestRemainingId, nowMs, serverRemainingCount);
    };
    co_return co_await _withMaterialLock<int>(name, std::move(action));
}

QCoro::Task<void> DeviceKeys::deleteMaterial(QString deviceId, QString profileId)
{
    co_await _storage.remove(_storageKey(deviceId, profileId));
}

QCoro::Task<std::optional<QString>> DeviceKeys::exportMaterialJson(QString deviceId, QString profileId)
{
    auto text = co_await _storage.read(_storageKey(deviceId, profileId));
    if (!text || text->isEmpty()) {
        co_return std::nullopt;
    }
    co_return text;
}

QString DeviceKeys::validateMaterialJson(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        throw SecurityStateError(QStringLiteral("device keys missing material json"));
    }
    DeviceKeyMaterialV1::fromJson(parseMaterialText(trimmed));
    return trimmed;
}

QCoro::Task<void> DeviceKeys::importMaterialJson(QString deviceId, QString profileId, QString materialJson)
{
    const QString valid = validateMaterialJson(materialJson);
    co_await _storage.write(_storageKey(deviceId, profileId), valid);
}

QCoro::Task<DeviceKeyMaterialV1> DeviceKeys::_createMaterialLocked(DeviceKeys keys, QString itemName)
{
    if (auto again = co_await keys._readMaterial(itemName)) {
        co_return std::move(*again);
    }
    auto fresh = DeviceKeyMaterialV1::createNew();
    co_await keys._storeMaterial(itemName, fresh);
    co_return fresh;
}

QCoro::Task<void> DeviceKeys::_markUsedLocked(DeviceKeys keys, QString itemName, int64_t now, int64_t otkId)
{
    auto m = co_await keys._readMaterial(itemName);
    if (!m) {
        co_return;
    }
    const QString id = QString::number(otkId);
    if (m->otkSeed(id) == nullptr || m->otkUsedMs(id).has_value()) {
        co_return;
    }
    m->otkUsedMsById.emplace_back(id, now);
    co_await keys._storeMaterial(itemName, *m);
}

QCoro::Task<DeviceKeyBundleV1> DeviceKeys::_allocateLocked(DeviceKeys keys, QString itemName, int64_t count)
{
    auto stored = co_await keys._readMaterial(itemName);
    DeviceKeyMaterialV1 m = stored ? std::move(*stored) : DeviceKeyMaterialV1::createNew();

    const auto identity = ed25519FromSeed(m.identitySeed);
    const auto spk = x25519FromSeed(m.signedPrekeySeed);
    DeviceKeyBundleV1 bundle;
    bundle.identityKeyPubB64 = QString::fromLatin1(b64Encode(identity.publicKey));
    bundle.signedPrekeyPubB64 = QString::fromLatin1(b64Encode(spk.publicKey));
    bundle.signedPrekeySigB64 = QString::fromLatin1(b64Encode(crypto::ed25519Sign(identity, spk.publicKey)));
    bundle.signedPrekeyId = m.signedPrekeyId;

    const int64_t firstId = m.nextOtkId;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t id = firstId + i;
        auto seed = randomSeed();
        const QByteArray pub = crypto::x25519PublicFromPrivate(seed);
        const QString key = QString::number(id);
        const QString value = QString::fromStdString(seedB64(seed));
        auto existing
            = std::find_if(m.otkSeedById.begin(), m.otkSeedById.end(), [&](const auto& e) { return e.first == key; });
        if (existing != m.otkSeedById.end()) {
            existing->second = value;
        } else {
            m.otkSeedById.emplace_back(key, value);
        }
        Json otk = Json::object();
        otk["prekey_id"] = id;
        otk["prekey_pub_b64"] = b64EncodeStd(pub);
        bundle.oneTimePrekeys.push_back(std::move(otk));
    }
    if (count > 0) {
        m.noteOtkAllocation(keys._storage.context().clock().nowMs(), firstId);
    }
    m.nextOtkId = firstId + count;

    const std::string text = m.toJsonText();
    co_await keys._storage.write(itemName, QString::fromStdString(text));
    bundle.materialBytes = static_cast<int64_t>(text.size());
    bundle.otkSeedCount = static_cast<int64_t>(m.otkSeedById.size());
    co_return bundle;
}

QCoro::Task<bool> DeviceKeys::_maintainLocked(DeviceKeys keys, QString itemName, int64_t now, int64_t period)
{
    auto stored = co_await keys._readMaterial(itemName);
    if (!stored) {
        co_return false;
    }
    DeviceKeyMaterialV1& m = *stored;
    const bool due = !m.signedPrekeyCreatedMs || now - *m.signedPrekeyCreatedMs >= period;
    if (due) {
        int64_t maxId = m.signedPrekeyId;
        for (const auto& spk : m.previousSpks) {
            maxId = std::max(maxId, spk.id);
        }
        PreviousSpk retired;
        retired.id = m.signedPrekeyId;
        retired.seed = copySeed(m.signedPrekeySeed);
        retired.createdMs = m.signedPrekeyCreatedMs.value_or(0);
        retired.retiredMs = now;
        m.previousSpks.insert(m.previousSpks.begin(), std::move(retired));
        m.signedPrekeySeed = randomSeed();
        m.signedPrekeyId = maxId + 1;
        m.signedPrekeyCreatedMs = now;
    }
    std::vector<PreviousSpk> kept;
    for (size_t i = 0; i < m.previousSpks.size(); ++i) {
        if (kept.size() >= kMaxPreviousSpks) {
            break;
        }
        if (i == 0 || now - m.previousSpks[i].retiredMs < kPreviousSpkMaxAgeMs) {
            kept.push_back(std::move(m.previousSpks[i]));
        }
    }
    const bool dropped = kept.size() != m.previousSpks.size();
    m.previousSpks = std::move(kept);
    if (due || dropped) {
        co_await keys._storeMaterial(itemName, m);
    }
    co_return due;
}

QCoro::Task<int> DeviceKeys::_pruneLocked(
    DeviceKeys keys, QString itemName, std::optional<int64_t> lowest, int64_t now, std::optional<int64_t> remaining)
{
    auto stored = co_await keys._readMaterial(itemName);
    if (!stored) {
        co_return 0;
    }
    DeviceKeyMaterialV1& m = *stored;
    std::optional<int64_t> cutoff;
    if (remaining) {
        cutoff = *remaining <= 0 ? std::optional<int64_t>(m.nextOtkId) : lowest;
    }
    auto batchTime = [&](int64_t id) -> std::optional<int64_t> {
        if (m.otkAllocMarks.empty()) {
            return std::nullopt;
        }
        std::optional<int64_t> at;
        for (const auto& [first, time] : m.otkAllocMarks) {
            if (first > id) {
                break;
            }
            at = time;
        }
        return at ? at : std::optional<int64_t>(m.otkAllocMarks.front().second);
    };
    std::vector<QString> removeIds;
    for (const auto& [id, seed] : m.otkSeedById) {
        const auto used = m.otkUsedMs(id);
        if (used && now - *used >= kUsedOtkRetentionMs) {
            removeIds.push_back(id);
            continue;
        }
        int64_t numeric = 0;
        if (isDecimal(id, numeric) && cutoff && numeric < *cutoff) {
            const auto at = batchTime(numeric);
            if (at && now - *at >= kUnusedOtkBatchMaxAgeMs) {
                removeIds.push_back(id);
            }
        }
    }
    if (removeIds.empty()) {
        co_return 0;
    }
    auto removed
        = [&](const QString& id) { return std::find(removeIds.begin(), removeIds.end(), id) != removeIds.end(); };
    std::erase_if(m.otkSeedById, [&](const auto& e) { return removed(e.first); });
    std::erase_if(m.otkUsedMsById, [&](const auto& e) { return removed(e.first); });

    std::optional<int64_t> smallest;
    for (const auto& [id, seed] : m.otkSeedById) {
        int64_t numeric = 0;
        if (isDecimal(id, numeric) && (!smallest || numeric < *smallest)) {
            smallest = numeric;
        }
    }
    if (smallest) {
        std::optional<size_t> lastCovering;
        for (size_t i = 0; i < m.otkAllocMarks.size(); ++i) {
            if (m.otkAllocMarks[i].first <= *smallest) {
                lastCovering = i;
            }
        }
        if (lastCovering && *lastCovering > 0) {
            m.otkAllocMarks.erase(
                m.otkAllocMarks.begin(), m.otkAllocMarks.begin() + static_cast<std::ptrdiff_t>(*lastCovering));
        }
    }
    co_await keys._storeMaterial(itemName, m);
    co_return static_cast<int>(removeIds.size());
}

} // namespace quorvell
