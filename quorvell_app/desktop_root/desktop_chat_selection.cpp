#include "desktop_root/desktop_chat_selection.h"

namespace quorvell {

void DesktopChatSelectionStore::select(std::optional<Conversation> conversation)
{
    const QString next = conversation ? conversation->convoId : QString();
    if (next == conversationId()) {
        return;
    }
    _conversation = std::move(conversation);
    _published = {};
    Q_EMIT changed();
}

void DesktopChatSelectionStore::refreshHeld(const Conversation& conversation)
{
    if (_conversation && _conversation->convoId == conversation.convoId) {
        _conversation = conversation;
    }
}

void DesktopChatSelectionStore::clear()
{
    if (!_conversation) {
        return;
    }
    _conversation.reset();
    _published = {};
    Q_EMIT changed();
}

void DesktopChatSelectionStore::publishTopics(TopicsUpdate update)
{
    const QString id = conversationId();
    if (!update.storedTopicsLoaded && update.topics.empty() && _memo.contains(id)) {
        return;
    }
    if (update.topics.empty()) {
        _memo.remove(id);
    } else {
        _memo.insert(id, Memo{update.baseMark, update.topics});
    }
    const TopicsUpdate& was = _published;
    if (was.topics == update.topics && was.currentTopicId == update.currentTopicId && was.baseMark == update.baseMark
        && was.mayManage == update.mayManage && was.activityByTopic == update.activityByTopic) {
        return;
    }
    _published = std::move(update);
    Q_EMIT changed();
}

std::vector<DesktopTopicItem> DesktopChatSelectionStore::topics() const
{
    if (!_conversation) {
        return {};
    }
    if (!_published.topics.empty()) {
        return _published.topics;
    }
    const auto memo = _memo.constFind(_conversation->convoId);
    return memo == _memo.constEnd() ? std::vector<DesktopTopicItem>{} : memo->topics;
}

QString DesktopChatSelectionStore::baseTopicMark() const
{
    if (!_conversation) {
        return QString();
    }
    if (!_published.baseMark.isEmpty()) {
        return _published.baseMark;
    }
    const auto memo = _memo.constFind(_conversation->convoId);
    return memo == _memo.constEnd() ? QString() : memo->baseMark;
}

} // namespace quorvell
