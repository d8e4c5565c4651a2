#pragma once

// Room topics as the room's members share them: the topics sync command,
// the stored state and the resend rule. Plain logic: readers answer none or
// the empty state and never throw; the encoder is deterministic (the rooms
// hash its output to recognise a changed list).

#include "core/json.h"

#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

struct RoomTopicRef {
    QString id;
    QString title;
    QString emoji;
    QString mark;
    int64_t createdAtMs = 0;

    // A name not given keeps the old value.
    RoomTopicRef copyWith(
        std::optional<QString> mark = std::nullopt, std::optional<QString> title = std::nullopt) const;
    bool operator==(const RoomTopicRef&) const = default;
};

struct RoomTopicsState {
    std::vector<RoomTopicRef> topics;
    QString baseMark;
    bool operator==(const RoomTopicsState&) const = default;
};

struct TopicsSyncCommand {
    std::vector<RoomTopicRef> topics;
    QString baseMark;
    int64_t rev = 0;
    bool operator==(const TopicsSyncCommand&) const = default;
};

Json roomTopicToMap(const RoomTopicRef& topic);
// None for a topic without id or title; throws nothing.
std::optional<RoomTopicRef> roomTopicFromMap(const Json& object);

QString buildTopicsSyncCommand(const std::vector<RoomTopicRef>& topics, const QString& baseMark, int64_t rev);
std::optional<TopicsSyncCommand> parseTopicsSyncCommand(QStringView text);

QString encodeRoomTopicsState(const RoomTopicsState& state);
RoomTopicsState decodeRoomTopicsState(const QString& text);

bool shouldResendRoomTopics(bool isAuthor, bool hasTopics, const QString& listHash, const QString& membersKey,
    int64_t nowMs, int64_t sentAtMs, const QString& sentHash, const QString& sentMembersKey, bool sentPartially);

} // namespace quorvell
