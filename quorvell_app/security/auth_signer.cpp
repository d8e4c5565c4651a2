#include "security/auth_signer.h"

#include "core/base64.h"
#include "core/json.h"

#include <QtEndian>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace quorvell {

CanonicalText::CanonicalText(QStringView domain)
{
    _text.append(domain);
    _text.append(QLatin1Char('\n'));
}

CanonicalText& CanonicalText::field(QStringView name, QStringView value)
{
    _text.append(name);
    _text.append(QLatin1Char('='));
    _text.append(value);
    _text.append(QLatin1Char('\n'));
    return *this;
}

CanonicalText& CanonicalText::field(QStringView name, int64_t value)
{
    return field(name, QString::number(value));
}

CanonicalText& CanonicalText::flag(QStringView name, bool value)
{
    return field(name, value ? QStringView(u"1") : QStringView(u"0"));
}

CanonicalText& CanonicalText::stamp(int64_t tsMs, QStringView nonceB64)
{
    field(u"ts_ms", tsMs);
    return field(u"nonce_b64", nonceB64);
}

QString AuthSigner::signEd25519B64(const crypto::Ed25519KeyPair& identity, QByteArrayView message)
{
    return QString::fromLatin1(b64Encode(crypto::ed25519Sign(identity.seed, message)));
}

QString AuthSigner::randomNonceB64()
{
    return QString::fromLatin1(b64Encode(crypto::randomBytes(16)));
}

QString AuthSigner::sha256B64(QByteArrayView bytes)
{
    return QString::fromLatin1(b64Encode(crypto::sha256(bytes)));
}

QString AuthSigner::keysPublishMessageOtkHashB64(const Json& prekeys)
{
    struct Entry {
        int64_t id;
        std::string pub;
    };
    std::vector<Entry> entries;
    if (prekeys.is_array()) {
        for (const auto& item : prekeys) {
            const auto id = item.is_object() ? item.find("prekey_id") : item.end();
            if (!item.is_object() || id == item.end() || !id->is_number()) {
                throw std::invalid_argument("one-time prekey without a numeric prekey_id");
            }
            Entry e{id->is_number_float() ? static_cast<int64_t>(id->get<double>()) : id->get<int64_t>(), {}};
            const auto pub = item.find("prekey_pub_b64");
            if (pub != item.end() && pub->is_string()) {
                e.pub = pub->get<std::string>();
            }
            entries.push_back(std::move(e));
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    QByteArray data;
    for (const auto& e : entries) {
        char id[8];
        qToBigEndian<qint64>(e.id, id);
        data.append(id, 8);
        data.append(e.pub.data(), static_cast<qsizetype>(e.pub.size()));
        data.append('\n');
    }
    return sha256B64(data);
}

QByteArray AuthSigner::relayHelloMessage(const QString& deviceId, const QString& nonceB64, int64_t tsMs)
{
    return CanonicalText(u"QUORVELL-RELAY-HELLO-V1")
        .field(u"device_id", deviceId)
        .field(u"ts_ms", tsMs)
        .field(u"nonce_b64", nonceB64)
        .bytes();
}

} // namespace quorvell
