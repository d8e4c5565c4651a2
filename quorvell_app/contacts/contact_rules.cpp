#include "contacts/contact_rules.h"

#include <QRegularExpression>
#include <QSet>
#include <QUrl>

namespace quorvell {

namespace {

std::optional<QString> nonEmptyTrimmed(const std::optional<QString>& text)
{
    if (!text) {
        return std::nullopt;
    }
    const QString t = text->trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

QStringList trimmedUnique(const QStringList& ids)
{
    QStringList out;
    QSet<QString> seen;
    for (const QString& id : ids) {
        const QString t = id.trimmed();
        if (!t.isEmpty() && !seen.contains(t)) {
            seen.insert(t);
            out << t;
        }
    }
    return out;
}

} // namespace

QString stripRequestConvoPrefix(const QString& text)
{
    QString out = text.trimmed();
    const QLatin1String prefix(kRequestConvoPrefix);
    while (out.startsWith(prefix) && out.size() >= 5) {
        out = out.mid(4).trimmed();
    }
    return out;
}

bool contactDisplayNameLooksLikeProfileId(const ContactNameSource& contact, const std::optional<QString>& name)
{
    const std::optional<QString> local = nonEmptyTrimmed(name);
    if (!local) {
        return false;
    }
    const QString id = contact.contactProfileId.trimmed();
    return *local == id || *local == QLatin1String(kRequestConvoPrefix) + id;
}

std::optional<QString> resolvedContactDisplayName(
    const std::optional<ContactNameSource>& contact, const std::optional<QString>& metaNickname, bool preferLocalName)
{
    const std::optional<QString> local = contact ? nonEmptyTrimmed(contact->displayName) : std::nullopt;
    const std::optional<QString> nickname = nonEmptyTrimmed(metaNickname);
    const bool looksLikeId = contact && contactDisplayNameLooksLikeProfileId(*contact, local);
    if (local && !looksLikeId && (preferLocalName || contact->displayNameIsCustom)) {
        return local;
    }
    if (nickname) {
        return nickname;
    }
    return looksLikeId ? std::nullopt : local;
}

bool isLikelyProfileIdQuery(const QString& query)
{
    static const QRegularExpression idChars(QStringLiteral("^[A-Za-z0-9_-]+$"));
    return query.size() >= 8 && query.size() <= 128 && query.contains(QLatin1Char('-'))
        && idChars.match(query).hasMatch();
}

QString buildProfileShareLink(const QString& linkHost, const QString& profileId)
{
    const QString id = profileId.trimmed();
    if (id.isEmpty()) {
        return {};
    }
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(linkHost);
    url.setPath(QStringLiteral("/profile/") + id, QUrl::DecodedMode);
    return url.toString(QUrl::FullyEncoded);
}

BlockListDiff diffBlockedLists(const QStringList& server, const QStringList& local)
{
    const QStringList s = trimmedUnique(server);
    const QStringList l = trimmedUnique(local);
    const QSet<QString> sSet(s.begin(), s.end());
    const QSet<QString> lSet(l.begin(), l.end());
    BlockListDiff diff;
    for (const QString& id : s) {
        if (!lSet.contains(id)) {
            diff.added << id;
        }
    }
    for (const QString& id : l) {
        if (!sSet.contains(id)) {
            diff.removed << id;
        }
    }
    return diff;
}

} // namespace quorvell
