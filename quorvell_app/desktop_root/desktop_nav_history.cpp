#include "desktop_root/desktop_nav_history.h"

#include <algorithm>

namespace quorvell {

void DesktopNavHistory::visit(DesktopNavEntry entry)
{
    if (_index >= 0 && _index < static_cast<int>(_entries.size()) && _entries[_index].samePlace(entry)) {
        _entries[_index] = std::move(entry);
        return;
    }
    if (_index + 1 < static_cast<int>(_entries.size())) {
        _entries.erase(_entries.begin() + (_index + 1), _entries.end());
    }
    _entries.push_back(std::move(entry));
    if (_entries.size() > kMaxEntries) {
        _entries.erase(_entries.begin());
    }
    _index = static_cast<int>(_entries.size()) - 1;
    Q_EMIT changed();
}

std::optional<DesktopNavEntry> DesktopNavHistory::back()
{
    if (_index < 1) {
        return std::nullopt;
    }
    --_index;
    Q_EMIT changed();
    return _entries[_index];
}

std::optional<DesktopNavEntry> DesktopNavHistory::forward()
{
    if (!canGoForward()) {
        return std::nullopt;
    }
    ++_index;
    Q_EMIT changed();
    return _entries[_index];
}

void DesktopNavHistory::clear()
{
    if (_entries.empty() && _index == -1) {
        return;
    }
    _entries.clear();
    _index = -1;
    Q_EMIT changed();
}

std::optional<DesktopNavEntry> DesktopNavHistory::current() const
{
    if (_index < 0 || _index >= static_cast<int>(_entries.size())) {
        return std::nullopt;
    }
    return _entries[_index];
}

void DesktopNavHistory::forget(const QString& convoId)
{
    if (convoId.trimmed().isEmpty()) {
        return;
    }
    const std::optional<DesktopNavEntry> was = current();
    const auto removed = std::remove_if(
        _entries.begin(), _entries.end(), [&](const DesktopNavEntry& e) { return e.conversation.convoId == convoId; });
    if (removed == _entries.end()) {
        return;
    }
    _entries.erase(removed, _entries.end());
    const int size = static_cast<int>(_entries.size());
    if (size == 0) {
        _index = -1;
    } else if (was && was->conversation.convoId == convoId) {
        _index = std::clamp(_index, 0, size - 1);
    } else {
        const QString wasId = was ? was->conversation.convoId : QString();
        const auto it = std::find_if(_entries.begin(), _entries.end(),
            [&](const DesktopNavEntry& e) { return e.conversation.convoId == wasId; });
        _index = it == _entries.end() ? size - 1 : static_cast<int>(it - _entries.begin());
    }
    Q_EMIT changed();
}

QString RailSnapshot::signature() const
{
    auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    // Concatenated, never formatted: names may hold "%1".
    const QChar slash(QLatin1Char('/'));
    QString s = QString::number(chatsUnread) + slash + QString::number(roomsUnread) + slash + nickname + slash
        + avatarPath.value_or(QString()) + slash + frameId.value_or(QString()) + slash + QString::number(supportUnread)
        + slash + flag(supportAwaitingReply);
    for (const RailSpace& space : pinned) {
        s += QLatin1Char('|') + space.convoId + QLatin1Char(':') + QString::number(space.unread) + QLatin1Char(':')
            + space.title + QLatin1Char(':') + space.avatarPath.value_or(QString()) + flag(space.isGroup);
    }
    return s;
}

RailSnapshot railSnapshotOf(const std::vector<Conversation>& conversations, const QStringList& hiddenPersonalConvoIds)
{
    RailSnapshot snapshot;
    for (const Conversation& c : conversations) {
        if (c.archivedAtMs.has_value() || hiddenPersonalConvoIds.contains(c.convoId.trimmed())) {
            continue;
        }
        const bool isGroup = !c.peerProfileId.has_value();
        if (c.unreadCount > 0) {
            ++(isGroup ? snapshot.roomsUnread : snapshot.chatsUnread);
        }
        if (c.pinnedAtMs.has_value()) {
            snapshot.pinned.push_back(RailSpace{c.convoId, c.title.isEmpty() ? QStringLiteral("\u2014") : c.title,
                c.unreadCount, c.avatarPath, isGroup});
        }
    }
    return snapshot;
}

} // namespace quorvell
