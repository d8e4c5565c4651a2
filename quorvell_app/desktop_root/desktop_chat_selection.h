#pragma once

#include "conversations/conversation_records.h"

#include <QMap>
#include <QObject>
#include <QString>

#include <optional>
#include <vector>

namespace quorvell {

struct DesktopTopicItem {
    QString topicId;
    QString title;
    bool operator==(const DesktopTopicItem&) const = default;
};

// The open conversation of a section, shared by the section, the open chat
// and the details pane, with the topics the open chat published for it (and
// a memo of them per conversation, so reopening a room shows its topics at
// once).
class DesktopChatSelectionStore : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    const std::optional<Conversation>& conversation() const { return _conversation; }
    QString conversationId() const { return _conversation ? _conversation->convoId : QString(); }
    // Stores it and notifies only when the conversation id changes.
    void select(std::optional<Conversation> conversation);
    // Replaces the held conversation by a fresh record of the same id; the
    // caller notifies.
    void refreshHeld(const Conversation& conversation);
    void clear();

    struct TopicsUpdate {
        QString baseMark;
        bool mayManage = false;
        std::optional<QString> currentTopicId;
        QMap<QString, int64_t> activityByTopic;
        bool storedTopicsLoaded = false;
        std::vector<DesktopTopicItem> topics;
    };
    void publishTopics(TopicsUpdate update);
    std::vector<DesktopTopicItem> topics() const;
    QString baseTopicMark() const;
    std::optional<QString> currentTopicId() const { return _conversation ? _published.currentTopicId : std::nullopt; }
    bool mayManageTopics() const { return _published.mayManage; }

Q_SIGNALS:
    void changed();

private:
    struct Memo {
        QString baseMark;
        std::vector<DesktopTopicItem> topics;
    };
    std::optional<Conversation> _conversation;
    TopicsUpdate _published;
    QMap<QString, Memo> _memo;
};

} // namespace quorvell
