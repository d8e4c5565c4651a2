#include "security/account_identity.h"

#include "core/async.h"
#include "core/base64.h"
#include "core/runtime_context.h"
#include "core/secret.h"
#include "crypto/primitives.h"
#include "security/security_errors.h"

#include <map>

namespace quorvell {

namespace {
constexpr const char* kMsgProfileIdRequired = "account identity requires a profile id";

// Pending seed creations of this runtime, by trimmed profile id.
struct AccountIdentityRuntime {
    std::map<QString, SharedTask<QString>> inFlight;
};

std::optional<SecretBytes<32>> decodeSeed(const QString& seedB64)
{
    return secretFromB64<32>(QByteArrayView(seedB64.trimmed().toLatin1()));
}
} // namespace

AccountIdentity AccountIdentity::create(RuntimeContext& ctx)
{
    return AccountIdentity(SerializedSecureStorage(ctx));
}

QString AccountIdentity::_itemName(const QString& trimmedProfileId)
{
    return QString::fromLatin1(kItemPrefix) + trimmedProfileId;
}

bool AccountIdentity::_isValidSeedB64(const QString& text)
{
    return decodeSeed(text).has_value();
}

QCoro::Task<std::optional<QString>> AccountIdentity::loadSeedB64(QString profileId)
{
    const QString id = profileId.trimmed();
    if (id.isEmpty()) {
        co_return std::nullopt;
    }
    auto value = co_await _storage.read(_itemName(id));
    if (!value) {
        co_return std::nullopt;
    }
    const QString trimmed = value->trimmed();
    if (trimmed.isEmpty() || !_isValidSeedB64(trimmed)) {
        co_return std::nullopt;
    }
    co_return trimmed;
}

QCoro::Task<QString> AccountIdentity::_ensureSeedB64Locked(QString profileId)
{
    if (auto existing = co_await loadSeedB64(profileId)) {
        co_return *existing;
    }
    QByteArray bytes = crypto::randomBytes(32);
    const QString seed = QString::fromLatin1(b64Encode(bytes, B64::standard));
    secureWipe(bytes);
    co_await _storage.write(_itemName(profileId), seed);
    co_return seed;
}

QCoro::Task<QString> AccountIdentity::ensureSeedB64(QString profileId)
{
    const QString id = profileId.trimmed();
    if (id.isEmpty()) {
        throw SecurityArgumentError(QString::fromLatin1(kMsgProfileIdRequired));
    }
    auto& rt = _storage.context().slot<AccountIdentityRuntime>();
    auto it = rt.inFlight.find(id);
    if (it == rt.inFlight.end()) {
        // The attempt owns a copy of this handle: it may outlive the caller.
        auto run = [](AccountIdentity self, QString trimmedId) -> QCoro::Task<QString> {
            co_return co_await self._ensureSeedB64Locked(trimmedId);
        };
        SharedTask<QString> attempt(run(*this, id));
        rt.inFlight[id] = attempt;
        // Removed when it ends, so a later call after a failure tries again.
        auto* map = &rt.inFlight;
        auto st = attempt.state();
        attempt.onDone([map, id, st] {
            auto found = map->find(id);
            if (found != map->end() && found->second.state() == st) {
                map->erase(found);
            }
        });
        co_return co_await attempt;
    }
    SharedTask<QString> shared = it->second;
    co_return co_await shared;
}

QCoro::Task<void> AccountIdentity::importSeedB64(QString profileId, QString seedB64)
{
    const QString id = profileId.trimmed();
    const QString seed = seedB64.trimmed();
    if (id.isEmpty()) {
        throw SecurityArgumentError(QString::fromLatin1(kMsgProfileIdRequired));
    }
    if (!_isValidSeedB64(seed)) {
        throw SecurityStateError(QStringLiteral("account identity seed is invalid"));
    }
    co_await _storage.write(_itemName(id), seed);
}

QString AccountIdentity::publicKeyB64FromSeed(const QString& seedB64)
{
    auto seed = decodeSeed(seedB64);
    if (!seed) {
        throw SecurityStateError(QStringLiteral("account identity seed is invalid"));
    }
    return QString::fromLatin1(b64Encode(crypto::ed25519PublicFromSeed(*seed), B64::standard));
}

QByteArray AccountIdentity::deviceCertificateMessage(
    const QString& deviceId, const QString& identityKeyPubB64, const QString& profileId)
{
    return (QString::fromLatin1(kCertificateLabel) + QLatin1Char('|') + profileId + QLatin1Char('|') + deviceId
        + QLatin1Char('|') + identityKeyPubB64)
        .toUtf8();
}

QCoro::Task<std::optional<QString>> AccountIdentity::signDeviceCertificate(
    QString deviceId, QString identityKeyPubB64, QString profileId)
{
    auto seedB64 = co_await loadSeedB64(profileId);
    if (!seedB64) {
        co_return std::nullopt;
    }
    auto seed = decodeSeed(*seedB64);
    if (!seed) {
        co_return std::nullopt;
    }
    const QByteArray signature
        = crypto::ed25519Sign(*seed, deviceCertificateMessage(deviceId, identityKeyPubB64, profileId));
    co_return QString::fromLatin1(b64Encode(signature, B64::standard));
}

bool AccountIdentity::verifyDeviceCertificate(const QString& accountPubB64, const QString& certificateB64,
    const QString& deviceId, const QString& identityKeyPubB64, const QString& profileId)
{
    try {
        const QString key = accountPubB64.trimmed();
        const QString cert = certificateB64.trimmed();
        if (key.isEmpty() || cert.isEmpty()) {
            return false;
        }
        auto keyBytes = b64Decode(key, B64::standard);
        auto sigBytes = b64Decode(cert, B64::standard);
        if (!keyBytes || !sigBytes || keyBytes->size() != 32 || sigBytes->size() != 64) {
            return false;
        }
        return crypto::ed25519Verify(
            *keyBytes, deviceCertificateMessage(deviceId, identityKeyPubB64, profileId), *sigBytes);
    } catch (...) {
        return false;
    }
}

} // namespace quorvell
