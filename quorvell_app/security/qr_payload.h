#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace quorvell {

// The service's link hosts: the link domain and its web and links subdomains.
QStringList defaultContactLinkHosts();

// The profile id a profile share link names, or none.
std::optional<QString> tryParseProfileShareUri(
    const QUrl& uri, const QStringList& linkHosts = defaultContactLinkHosts());

// Contact details read from a scanned code or a pasted text. Values are kept
// as read (trimmed, decoded where stated); none is checked for form.
struct QrPayload {
    std::optional<QString> profileId;
    std::optional<QString> deviceId;
    std::optional<QString> identityKeyPubB64;
    std::optional<QString> nickname;
    std::optional<QString> keysBaseUrl;

    bool isEmpty() const { return !profileId && !deviceId && !identityKeyPubB64 && !nickname && !keysBaseUrl; }
    bool operator==(const QrPayload&) const = default;

    // Never fails: what cannot be read stays absent.
    static QrPayload tryParse(const QString& text, const QStringList& linkHosts = defaultContactLinkHosts());

    static std::optional<QrPayload> _tryParseContactLink(const QString& text, const QStringList& linkHosts);
    static QMap<QString, QString> _parseKeyValues(const QString& text);
    static QrPayload _fromMap(const QMap<QString, QString>& map);
    static std::optional<QString> _decodeNick(const QString& text);
    static QString _decodeOrSelf(const QString& text);
};

} // namespace quorvell
