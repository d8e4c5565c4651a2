#pragma once

#include "conversations/conversation_records.h"

#include <QObject>
#include <QString>

#include <optional>
#include <vector>

namespace quorvell {

// The main window's four sections, in their order on the rail.
enum class DesktopSection { chats, rooms, calls, contacts };

struct DesktopNavEntry {
    DesktopSection section = DesktopSection::chats;
    Conversation conversation;
    // Same section and same conversation id.
    bool samePlace(const DesktopNavEntry& other) const
    {
        return section == other.section && conversation.convoId == other.conversation.convoId;
    }
};

// Back and forward through the sections and conversations the person opened:
// at most 30 entries, a new visit dropping what was ahead of the cursor.
class DesktopNavHistory : public QObject {
    Q_OBJECT
public:
    static constexpr size_t kMaxEntries = 30;

    using QObject::QObject;

    // Records a visit; the same place again only refreshes the entry, quietly.
    void visit(DesktopNavEntry entry);
    std::optional<DesktopNavEntry> back();
    std::optional<DesktopNavEntry> forward();
    void clear();
    // Drops every entry of a conversation (deleted, or gone from the list).
    void forget(const QString& convoId);

    const std::vector<DesktopNavEntry>& entries() const { return _entries; }
    int index() const { return _index; }
    std::optional<DesktopNavEntry> current() const;
    bool canGoBack() const { return _index >= 1; }
    bool canGoForward() const { return _index >= 0 && _index + 1 < static_cast<int>(_entries.size()); }

Q_SIGNALS:
    void changed();

private:
    std::vector<DesktopNavEntry> _entries;
    int _index = -1;
};

struct RailSpace {
    QString convoId;
    QString title; // "—" when the conversation has none
    int64_t unread = 0;
    std::optional<QString> avatarPath;
    bool isGroup = false;
};

// What the navigation islands show.
struct RailSnapshot {
    int64_t chatsUnread = 0; // direct conversations with unread messages
    int64_t roomsUnread = 0; // rooms with unread messages
    std::vector<RailSpace> pinned;
    QString nickname;
    std::optional<QString> avatarPath;
    std::optional<QString> frameId;
    int64_t supportUnread = 0;
    bool supportAwaitingReply = false;

    // The islands rebuild only when this text changes.
    QString signature() const;
};

// The conversation part of the rail: counts and pinned spaces, leaving out
// archived conversations and, when hidden, the personal ones.
RailSnapshot railSnapshotOf(const std::vector<Conversation>& conversations, const QStringList& hiddenPersonalConvoIds);

} // namespace quorvell
