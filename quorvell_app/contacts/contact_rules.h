#pragma once

// Plain rules of contacts and profile ids: names, search texts, request
// prefixes, share links and the block-list difference.

#include <QString>
#include <QStringList>

#include <optional>

namespace quorvell {

inline constexpr const char* kRequestConvoPrefix = "req:";
inline constexpr const char* kDeviceConvoPrefix = "dev:";
inline constexpr const char* kRoomConvoPrefix = "group:";

// What the display-name rule reads of a contact row and of the peer's
// published metadata.
struct ContactNameSource {
    QString contactProfileId;
    std::optional<QString> displayName;
    bool displayNameIsCustom = false;
};

// The request prefix dropped as often as it stands in front ("req:" alone
// stays); blanks around it trimmed.
QString stripRequestConvoPrefix(const QString& text);

bool contactDisplayNameLooksLikeProfileId(const ContactNameSource& contact, const std::optional<QString>& name);

// The name shown for a peer: a custom local name (or any local one when
// preferLocalName), else the peer's nickname, else a local name that is not
// merely the id.
std::optional<QString> resolvedContactDisplayName(const std::optional<ContactNameSource>& contact,
    const std::optional<QString>& metaNickname, bool preferLocalName = false);

// A search text that is probably a profile id rather than a nickname.
bool isLikelyProfileIdQuery(const QString& query);

// The https share link of a profile on the link host; empty for a blank id.
QString buildProfileShareLink(const QString& linkHost, const QString& profileId);

struct BlockListDiff {
    QStringList added; // on the server, not here
    QStringList removed; // here, no longer on the server
    bool empty() const { return added.isEmpty() && removed.isEmpty(); }
};
BlockListDiff diffBlockedLists(const QStringList& server, const QStringList& local);

} // namespace quorvell
