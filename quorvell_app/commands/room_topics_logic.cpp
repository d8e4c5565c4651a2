#include "commands/room_topics_logic.h"

#include "messaging/command_text.h"

namespace quorvell {

namespace {

// A topic text field: missing is empty, present and not a text refuses the
// topic and with it the whole command or state.
struct TopicFieldRefused { };

QString topicText(const Json& object, const char* key)
{
    const Json* value = json::member(object, key);
    if (!value || value->is_null()) {
        return QString();
    }
    if (!value->is_string()) {
        throw TopicFieldRefused{};
    }
    return QString::fromStdString(value->get<std::string>()).trimmed();
}

std::optional<RoomTopicRef> topicFromMapOrThrow(const Json& object)
{
    RoomTopicRef topic;
    topic.id = topicText(object, "id");
    topic.title = topicText(object, "title");
    topic.emoji = topicText(object, "emoji");
    topic.mark = topicText(object, "mark");
    if (const Json* created = json::member(object, "createdAtMs")) {
        topic.createdAtMs = json::truncatedInt(*created).value_or(0);
    }
    if (topic.id.isEmpty() || topic.title.isEmpty()) {
        return std::nullopt;
    }
    return topic;
}

std::vector<RoomTopicRef> topicListOrThrow(const Json& list)
{
    std::vector<RoomTopicRef> topics;
    for (const Json& entry : list) {
        if (!entry.is_object()) {
            continue;
        }
        if (std::optional<RoomTopicRef> topic = topicFromMapOrThrow(entry)) {
            topics.push_back(std::move(*topic));
        }
    }
    return topics;
}

Json topicListJson(const std::vector<RoomTopicRef>& topics)
{
    Json list = Json::array();
    for (const RoomTopicRef& topic : topics) {
        if (!topic.id.trimmed().isEmpty()) {
            list.push_back(roomTopicToMap(topic));
        }
    }
    return list;
}

} // namespace

RoomTopicRef RoomTopicRef::copyWith(std::optional<QString> newMark, std::optional<QString> newTitle) const
{
    RoomTopicRef copy = *this;
    if (newMark) {
        copy.mark = *newMark;
    }
    if (newTitle) {
        copy.title = *newTitle;
    }
    return copy;
}

Json roomTopicToMap(const RoomTopicRef& topic)
{
    Json object = Json::object();
    object["id"] = topic.id.trimmed().toStdString();
    object["title"] = topic.title.toStdString();
    if (const QString emoji = topic.emoji.trimmed(); !emoji.isEmpty()) {
        object["emoji"] = emoji.toStdString();
    }
    if (const QString mark = topic.mark.trimmed(); !mark.isEmpty()) {
        object["mark"] = mark.toStdString();
    }
    object["createdAtMs"] = topic.createdAtMs;
    return object;
}

std::optional<RoomTopicRef> roomTopicFromMap(const Json& object)
{
    try {
        return topicFromMapOrThrow(object);
    } catch (const TopicFieldRefused&) {
        return std::nullopt;
    }
}

QString buildTopicsSyncCommand(const std::vector<RoomTopicRef>& topics, const QString& baseMark, int64_t rev)
{
    Json object = Json::object();
    object["v"] = 1;
    object["topics"] = topicListJson(topics);
    if (const QString mark = baseMark.trimmed(); !mark.isEmpty()) {
        object["baseMark"] = mark.toStdString();
    }
    if (rev > 0) {
        object["rev"] = rev;
    }
    return encodeCommandPayload(commandprefix::kTopicsSync, object);
}

std::optional<TopicsSyncCommand> parseTopicsSyncCommand(QStringView text)
{
    const std::optional<Json> object = decodeCommandPayload(text, commandprefix::kTopicsSync, LeadingSpace::skipped);
    if (!object) {
        return std::nullopt;
    }
    try {
        TopicsSyncCommand command;
        if (const Json* topics = json::member(*object, "topics")) {
            if (!topics->is_array()) {
                return std::nullopt;
            }
            command.topics = topicListOrThrow(*topics);
        }
        command.baseMark = topicText(*object, "baseMark");
        if (const Json* rev = json::member(*object, "rev")) {
            command.rev = json::truncatedInt(*rev).value_or(0);
        }
        return command;
    } catch (const TopicFieldRefused&) {
        return std::nullopt;
    }
}

QString encodeRoomTopicsState(const RoomTopicsState& state)
{
    Json object = Json::object();
    object["topics"] = topicListJson(state.topics);
    if (const QString mark = state.baseMark.trimmed(); !mark.isEmpty()) {
        object["baseMark"] = mark.toStdString();
    }
    return QString::fromStdString(dumpJson(object));
}

RoomTopicsState decodeRoomTopicsState(const QString& text)
{
    if (text.trimmed().isEmpty()) {
        return {};
    }
    const std::optional<Json> value = parseJson(text.toUtf8());
    if (!value) {
        return {};
    }
    try {
        RoomTopicsState state;
        if (value->is_array()) {
            state.topics = topicListOrThrow(*value);
            return state;
        }
        if (!value->is_object()) {
            return {};
        }
        if (const Json* topics = json::member(*value, "topics")) {
            if (!topics->is_array()) {
                return {};
            }
            state.topics = topicListOrThrow(*topics);
        }
        state.baseMark = topicText(*value, "baseMark");
        return state;
    } catch (const TopicFieldRefused&) {
        return {};
    }
}

bool shouldResendRoomTopics(bool isAuthor, bool hasTopics, const QString& listHash, const QString& membersKey,
    int64_t nowMs, int64_t sentAtMs, const QString& sentHash, const QString& sentMembersKey, bool sentPartially)
{
    if (!isAuthor || !hasTopics) {
        return false;
    }
    if (sentAtMs <= 0) {
        return true;
    }
    const int64_t window = sentPartially ? 900'000 : 21'600'000;
    return !(listHash == sentHash && membersKey == sentMembersKey && nowMs - sentAtMs < window);
}

} // namespace quorvell
