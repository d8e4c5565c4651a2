#include "security/qr_payload.h"

#include "core/base64.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrlQuery>

namespace quorvell {

namespace {
std::optional<QString> firstNonEmpty(const QMap<QString, QString>& map, std::initializer_list<const char*> keys)
{
    for (const char* key : keys) {
        auto it = map.find(QString::fromLatin1(key));
        if (it != map.end() && !it.value().isEmpty()) {
            return it.value();
        }
    }
    return std::nullopt;
}

// Strict UTF-8: none for malformed input.
std::optional<QString> strictUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString out = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return out;
}

int hexValue(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9') {
        return u - '0';
    }
    if (u >= 'a' && u <= 'f') {
        return u - 'a' + 10;
    }
    if (u >= 'A' && u <= 'F') {
        return u - 'A' + 10;
    }
    return -1;
}

// Percent-decoding of a URI component; none for a broken escape or bytes that
// are not UTF-8. A "+" stays a "+".
std::optional<QString> decodeComponent(const QString& text)
{
    QByteArray bytes;
    const QByteArray utf8 = text.toUtf8();
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8.at(i);
        if (c != '%') {
            bytes.append(c);
            continue;
        }
        if (i + 2 >= utf8.size()) {
            return std::nullopt;
        }
        const int hi = hexValue(QChar::fromLatin1(utf8.at(i + 1)));
        const int lo = hexValue(QChar::fromLatin1(utf8.at(i + 2)));
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        bytes.append(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return strictUtf8(bytes);
}
} // namespace

QStringList defaultContactLinkHosts()
{
    return {QStringLiteral("quorvell.app"), QStringLiteral("web.quorvell.app"), QStringLiteral("links.quorvell.app")};
}

std::optional<QString> tryParseProfileShareUri(const QUrl& uri, const QStringList& linkHosts)
{
    const QString scheme = uri.scheme().toLower();
    const QString host = uri.host().toLower();
    if (scheme == QLatin1String("quorvell")) {
        if (host != QLatin1String("profile")) {
            return std::nullopt;
        }
        const QStringList segments = uri.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (segments.isEmpty()) {
            return std::nullopt;
        }
        const QString id = segments.first().trimmed();
        return id.isEmpty() ? std::nullopt : std::optional<QString>(id);
    }
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        return std::nullopt;
    }
    bool known = false;
    for (const QString& h : linkHosts) {
        known = known || h.toLower() == host;
    }
    if (!known) {
        return std::nullopt;
    }
    QStringList segments;
    for (const QString& s : uri.path(QUrl::FullyDecoded).split(QLatin1Char('/'))) {
        if (!s.trimmed().isEmpty()) {
            segments << s.trimmed();
        }
    }
    if (segments.size() >= 2) {
        const QString first = segments.first().toLower();
        static const QStringList profilePaths
            = {QStringLiteral("profile"), QStringLiteral("profiles"), QStringLiteral("p"), QStringLiteral("user")};
        static const QStringList appPaths = {QStringLiteral("install"), QStringLiteral("open"), QStringLiteral("app")};
        if (profilePaths.contains(first) || appPaths.contains(first)) {
            return segments.at(1);
        }
    }
    const QUrlQuery query(uri);
    for (const char* key : {"profile", "profileId", "user", "id"}) {
        const QString value = query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded).trimmed();
        if (!value.isEmpty()) {
            return value;
        }
    }
    return std::nullopt;
}

QMap<QString, QString> QrPayload::_parseKeyValues(const QString& text)
{
    static const QRegularExpression separators(QStringLiteral("[\\n&]+"));
    QMap<QString, QString> out;
    for (const QString& piece : text.split(separators, Qt::SkipEmptyParts)) {
        const auto eq = piece.indexOf(QLatin1Char('='));
        if (eq <= 0) {
            continue;
        }
        const QString key = piece.left(eq).trimmed().toLower();
        const QString value = piece.mid(eq + 1).trimmed();
        if (key.isEmpty() || value.isEmpty()) {
            continue;
        }
        out.insert(key, value);
    }
    return out;
}

std::optional<QString> QrPayload::_decodeNick(const QString& text)
{
    QString padded = text.trimmed();
    while (padded.size() % 4 != 0) {
        padded.append(QLatin1Char('='));
    }
    auto bytes = b64Decode(padded, B64::url);
    if (!bytes) {
        return std::nullopt;
    }
    return strictUtf8(*bytes);
}

QString QrPayload::_decodeOrSelf(const QString& text)
{
    if (!text.contains(QLatin1Char('%'))) {
        return text;
    }
    return decodeComponent(text).value_or(text);
}

QrPayload QrPayload::_fromMap(const QMap<QString, QString>& map)
{
    QrPayload p;
    p.nickname = firstNonEmpty(map, {"nickname", "name", "display_name", "displayname"});
    if (!p.nickname) {
        if (auto nn = firstNonEmpty(map, {"nn"})) {
            auto decoded = _decodeNick(*nn);
            if (decoded && !decoded->trimmed().isEmpty()) {
                p.nickname = decoded->trimmed();
            }
        }
    }
    p.profileId = firstNonEmpty(map, {"quorvell_id", "quorvellid", "profile_id", "profileid"});
    p.deviceId = firstNonEmpty(map, {"device_id", "deviceid"});
    p.identityKeyPubB64 = firstNonEmpty(map, {"identity_key_pub_b64", "identitykeypubb64", "ik_b64"});
    p.keysBaseUrl = firstNonEmpty(map, {"keys_base_url", "keysbaseurl", "server", "srv"});
    return p;
}

std::optional<QrPayload> QrPayload::_tryParseContactLink(const QString& text, const QStringList& linkHosts)
{
    const QString lower = text.toLower();
    if (!lower.startsWith(QLatin1String("https://")) && !lower.startsWith(QLatin1String("http://"))
        && !lower.startsWith(QLatin1String("quorvell://"))) {
        return std::nullopt;
    }
    // Only the part before the fragment is parsed as a URL: the fragment is
    // read as pairs below, and a raw space, "|" or broken escape in a
    // nickname or key must not cost the link its profile id.
    const auto hash = text.indexOf(QLatin1Char('#'));
    const QUrl uri(hash < 0 ? text : text.left(hash), QUrl::StrictMode);
    if (!uri.isValid()) {
        return std::nullopt;
    }
    if (uri.scheme().toLower() != QLatin1String("quorvell")) {
        const QString host = uri.host().toLower();
        bool known = false;
        for (const QString& h : linkHosts) {
            known = known || h.toLower() == host;
        }
        if (!known) {
            return std::nullopt;
        }
    }
    const QString profileId = tryParseProfileShareUri(uri, linkHosts).value_or(QString()).trimmed();
    if (profileId.isEmpty()) {
        return std::nullopt;
    }
    const QMap<QString, QString> pairs = hash < 0 ? QMap<QString, QString>() : _parseKeyValues(text.mid(hash + 1));

    QrPayload out;
    out.profileId = profileId;
    auto named = pairs.find(QStringLiteral("quorvell_id"));
    if (named != pairs.end()) {
        const QString other = _decodeOrSelf(named.value().trimmed());
        if (!other.isEmpty() && other != profileId) {
            // The fragment describes someone else: keep only the link's id.
            return out;
        }
    }
    const QrPayload p = _fromMap(pairs);
    if (p.deviceId) {
        out.deviceId = _decodeOrSelf(*p.deviceId);
    }
    out.identityKeyPubB64 = p.identityKeyPubB64;
    out.nickname = p.nickname;
    out.keysBaseUrl = p.keysBaseUrl;
    return out;
}

QrPayload QrPayload::tryParse(const QString& text, const QStringList& linkHosts)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return {};
    }
    if (auto link = _tryParseContactLink(trimmed, linkHosts)) {
        return *link;
    }
    return _fromMap(_parseKeyValues(trimmed));
}

} // namespace quorvell
