#include "contacts/peer_profile_directory.h"

#include "core/json.h"

#include <QFileInfo>

namespace quorvell {

namespace {

std::optional<QString> existingFile(const std::optional<QString>& path)
{
    const QString p = path.value_or(QString()).trimmed();
    if (p.isEmpty()) {
        return std::nullopt;
    }
    const QFileInfo info(p);
    return info.isFile() && info.size() > 0 ? std::optional<QString>(p) : std::nullopt;
}

} // namespace

QCoro::Task<void> StoredPeerProfiles::refreshProfileMeta(QString)
{
    co_return;
}

std::optional<QString> StoredPeerProfiles::visiblePeerAvatarPath(
    const std::optional<DbRow>& contactRow, const std::optional<DbRow>& metaRow) const
{
    if (contactRow) {
        if (auto local = existingFile(contactRow->optText(u"avatar_path"))) {
            return local;
        }
    }
    if (!metaRow) {
        return std::nullopt;
    }
    // The peer's own "photo" audience; anything unreadable counts as
    // "everyone", the default a profile publishes.
    QString audience = QStringLiteral("everyone");
    const QString json = metaRow->text(u"privacy_audience_json").trimmed();
    if (!json.isEmpty()) {
        if (const std::optional<Json> map = parseJsonObject(json.toUtf8()); map) {
            const Json* photo = json::member(*map, "photo");
            if (photo != nullptr && photo->is_string()) {
                audience = QString::fromStdString(photo->get<std::string>()).trimmed();
            }
        }
    }
    const bool admitted
        = audience == QLatin1String("everyone") || (audience == QLatin1String("contacts") && contactRow.has_value());
    return admitted ? existingFile(metaRow->optText(u"avatar_path")) : std::nullopt;
}

} // namespace quorvell
