#pragma once

// What the contacts service reads of other people's published profiles: the
// refresh of a peer's metadata, which avatar the user may see, and whether
// nickname search is allowed. The profiles service answers it;
// StoredPeerProfiles answers from the store alone until it does.

#include "storage/db_row.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace quorvell {

class AppDb;

class PeerProfileDirectory {
public:
    virtual ~PeerProfileDirectory() = default;
    // Fetches the peer's metadata into the store; throws what the fetch throws.
    virtual QCoro::Task<void> refreshProfileMeta(QString profileId) = 0;
    // The same without waiting, throttled by the directory.
    virtual void refreshProfileMetaSoon(QString profileId) = 0;
    // The avatar file shown for a peer: the contact's local file when it
    // exists, else the published one when the peer's "photo" audience admits
    // this user.
    virtual std::optional<QString> visiblePeerAvatarPath(
        const std::optional<DbRow>& contactRow, const std::optional<DbRow>& metaRow) const = 0;
    // The user's switch for nickname search.
    virtual bool nicknameLookupAllowed() const = 0;
};

// Reads what the store already holds; refreshes do nothing.
class StoredPeerProfiles final : public PeerProfileDirectory {
public:
    explicit StoredPeerProfiles(std::function<bool()> nicknameLookupAllowed)
        : _nicknameLookupAllowed(std::move(nicknameLookupAllowed))
    {
    }
    QCoro::Task<void> refreshProfileMeta(QString profileId) override;
    void refreshProfileMetaSoon(QString) override { }
    std::optional<QString> visiblePeerAvatarPath(
        const std::optional<DbRow>& contactRow, const std::optional<DbRow>& metaRow) const override;
    bool nicknameLookupAllowed() const override { return !_nicknameLookupAllowed || _nicknameLookupAllowed(); }

private:
    std::function<bool()> _nicknameLookupAllowed;
};

} // namespace quorvell
