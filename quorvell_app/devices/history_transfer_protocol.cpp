#include "devices/history_transfer_protocol.h"

#include "core/json.h"
#include "core/text.h"
#include "messaging/command_text.h"

#include <algorithm>

namespace quorvell {

namespace {

// An integer as it is, another number truncated, a decimal text parsed;
// anything else none.
std::optional<int64_t> historyInt(const Json& obj, std::string_view key)
{
    const Json* v = json::member(obj, key);
    if (v == nullptr) {
        return std::nullopt;
    }
    if (v->is_number()) {
        return json::truncatedInt(*v);
    }
    if (v->is_string()) {
        bool ok = false;
        const qint64 parsed = toQString(v->get_ref<const std::string&>()).trimmed().toLongLong(&ok);
        return ok ? std::optional<int64_t>(parsed) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<int64_t> positiveIntOrNull(const Json& obj, std::string_view key)
{
    const auto v = historyInt(obj, key);
    return v && *v > 0 ? v : std::nullopt;
}

// Text values only; anything else none.
std::optional<QString> historyText(const Json& obj, std::string_view key)
{
    const Json* v = json::member(obj, key);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return toQString(v->get_ref<const std::string&>());
}

// A required text: present and not empty.
std::optional<QString> requiredText(const Json& obj, std::string_view key)
{
    auto v = historyText(obj, key);
    if (!v || v->isEmpty()) {
        return std::nullopt;
    }
    return v;
}

std::optional<QString> nonEmptyOrNull(const Json& obj, std::string_view key)
{
    return requiredText(obj, key);
}

template <class T> QList<T> validElements(const Json& obj, std::string_view key)
{
    QList<T> out;
    const Json* list = json::member(obj, key);
    if (list == nullptr || !list->is_array()) {
        return out;
    }
    for (const Json& element : *list) {
        if (!element.is_object()) {
            continue;
        }
        if (auto parsed = T::fromJson(element)) {
            out.append(std::move(*parsed));
        }
    }
    return out;
}

void putOptionalText(Json& out, const char* key, const std::optional<QString>& value)
{
    if (value) {
        out[key] = toStd(*value);
    }
}

void putOptionalInt(Json& out, const char* key, const std::optional<int64_t>& value)
{
    if (value) {
        out[key] = *value;
    }
}

void putPositiveInt(Json& out, const char* key, const std::optional<int64_t>& value)
{
    if (value && *value > 0) {
        out[key] = *value;
    }
}

std::optional<Json> decodeHistoryCommand(const QString& text, const char* prefix)
{
    return decodeCommandPayload(text, prefix, LeadingSpace::required);
}

} // namespace

// ---- Request ----

Json PeerHistoryRequest::toJson() const
{
    Json out = Json::object();
    out["requestId"] = toStd(requestId);
    if (convoId && !convoId->isEmpty()) {
        out["convoId"] = toStd(*convoId);
    }
    putOptionalInt(out, "sinceMs", sinceMs);
    putOptionalInt(out, "untilMs", untilMs);
    out["limit"] = limit;
    putOptionalText(out, "cursor", cursor);
    return out;
}

std::optional<PeerHistoryRequest> PeerHistoryRequest::fromJson(const Json& obj)
{
    if (!obj.is_object()) {
        return std::nullopt;
    }
    auto id = requiredText(obj, "requestId");
    if (!id) {
        return std::nullopt;
    }
    PeerHistoryRequest r;
    r.requestId = *id;
    r.convoId = nonEmptyOrNull(obj, "convoId");
    r.sinceMs = historyInt(obj, "sinceMs");
    r.untilMs = historyInt(obj, "untilMs");
    r.limit = static_cast<int>(std::clamp<int64_t>(historyInt(obj, "limit").value_or(kMaxLimit), 1, kMaxLimit));
    r.cursor = historyText(obj, "cursor");
    return r;
}

// ---- Chunk event ----

Json PeerHistoryChunkEvent::toJson() const
{
    Json out = Json::object();
    out["eventId"] = toStd(eventId);
    out["convoId"] = toStd(convoId);
    out["type"] = toStd(type);
    out["senderDeviceId"] = toStd(senderDeviceId);
    out["createdAtMs"] = createdAtMs;
    out["payloadB64"] = toStd(payloadB64);
    putOptionalText(out, "payloadEventId", payloadEventId);
    putOptionalText(out, "localState", localState);
    putPositiveInt(out, "readAtMs", readAtMs);
    putPositiveInt(out, "disappearSeconds", disappearSeconds);
    putPositiveInt(out, "expiresAtMs", expiresAtMs);
    return out;
}

std::optional<PeerHistoryChunkEvent> PeerHistoryChunkEvent::fromJson(const Json& obj)
{
    auto eventId = requiredText(obj, "eventId");
    auto convoId = requiredText(obj, "convoId");
    auto type = requiredText(obj, "type");
    auto sender = requiredText(obj, "senderDeviceId");
    auto payload = requiredText(obj, "payloadB64");
    const auto createdAt = positiveIntOrNull(obj, "createdAtMs");
    if (!eventId || !convoId || !type || !sender || !payload || !createdAt) {
        return std::nullopt;
    }
    PeerHistoryChunkEvent e;
    e.eventId = *eventId;
    e.convoId = *convoId;
    e.type = *type;
    e.senderDeviceId = *sender;
    e.createdAtMs = *createdAt;
    e.payloadB64 = *payload;
    e.payloadEventId = historyText(obj, "payloadEventId");
    e.localState = historyText(obj, "localState");
    e.readAtMs = positiveIntOrNull(obj, "readAtMs");
    e.disappearSeconds = positiveIntOrNull(obj, "disappearSeconds");
    e.expiresAtMs = positiveIntOrNull(obj, "expiresAtMs");
    return e;
}

// ---- Room state ----

Json PeerHistoryGroupMember::toJson() const
{
    Json out = Json::object();
    out["profileId"] = toStd(profileId);
    out["status"] = toStd(status);
    out["role"] = toStd(role);
    if (tag && !tag->isEmpty()) {
        out["tag"] = toStd(*tag);
    }
    putOptionalInt(out, "createdAtMs", createdAtMs);
    putOptionalInt(out, "updatedAtMs", updatedAtMs);
    return out;
}

std::optional<PeerHistoryGroupMember> PeerHistoryGroupMember::fromJson(const Json& obj)
{
    auto profileId = requiredText(obj, "profileId");
    auto status = requiredText(obj, "status");
    if (!profileId || !status) {
        return std::nullopt;
    }
    PeerHistoryGroupMember m;
    m.profileId = *profileId;
    m.status = *status;
    m.role = nonEmptyOrNull(obj, "role").value_or(QStringLiteral("member"));
    m.tag = nonEmptyOrNull(obj, "tag");
    m.createdAtMs = historyInt(obj, "createdAtMs");
    m.updatedAtMs = historyInt(obj, "updatedAtMs");
    return m;
}

Json PeerHistoryGroupMeta::toJson() const
{
    Json out = Json::object();
    out["groupId"] = toStd(groupId);
    out["title"] = toStd(title);
    out["ownerProfileId"] = toStd(ownerProfileId);
    if (description && !description->isEmpty()) {
        out["description"] = toStd(*description);
    }
    if (pinnedMessageEventId && !pinnedMessageEventId->isEmpty()) {
        out["pinnedMessageEventId"] = toStd(*pinnedMessageEventId);
    }
    out["reactionsMode"] = toStd(reactionsMode);
    out["allowText"] = allowText;
    out["allowMedia"] = allowMedia;
    out["allowAddMembers"] = allowAddMembers;
    out["allowPinMessages"] = allowPinMessages;
    out["allowChangeGroupInfo"] = allowChangeGroupInfo;
    out["allowChangeTag"] = allowChangeTag;
    out["joinApprovalRequired"] = joinApprovalRequired;
    out["slowModeSeconds"] = slowModeSeconds;
    out["chatHistoryVisible"] = chatHistoryVisible;
    out["membershipVersion"] = membershipVersion;
    out["stateVersion"] = stateVersion;
    putOptionalInt(out, "createdAtMs", createdAtMs);
    putOptionalInt(out, "updatedAtMs", updatedAtMs);
    Json list = Json::array();
    for (const auto& m : members) {
        list.push_back(m.toJson());
    }
    out["members"] = std::move(list);
    return out;
}

std::optional<PeerHistoryGroupMeta> PeerHistoryGroupMeta::fromJson(const Json& obj)
{
    auto groupId = requiredText(obj, "groupId");
    auto title = historyText(obj, "title");
    auto owner = requiredText(obj, "ownerProfileId");
    if (!groupId || !title || !owner) {
        return std::nullopt;
    }
    PeerHistoryGroupMeta g;
    g.groupId = *groupId;
    g.title = *title;
    g.ownerProfileId = *owner;
    g.description = nonEmptyOrNull(obj, "description");
    g.pinnedMessageEventId = nonEmptyOrNull(obj, "pinnedMessageEventId");
    g.reactionsMode = nonEmptyOrNull(obj, "reactionsMode").value_or(QStringLiteral("all"));
    g.allowText = json::lenientBool(obj, "allowText", true);
    g.allowMedia = json::lenientBool(obj, "allowMedia", true);
    g.allowAddMembers = json::lenientBool(obj, "allowAddMembers", true);
    g.allowPinMessages = json::lenientBool(obj, "allowPinMessages", true);
    g.allowChangeGroupInfo = json::lenientBool(obj, "allowChangeGroupInfo", true);
    g.allowChangeTag = json::lenientBool(obj, "allowChangeTag", false);
    g.joinApprovalRequired = json::lenientBool(obj, "joinApprovalRequired", false);
    g.slowModeSeconds = historyInt(obj, "slowModeSeconds").value_or(0);
    g.chatHistoryVisible = json::lenientBool(obj, "chatHistoryVisible", false);
    g.membershipVersion = historyInt(obj, "membershipVersion").value_or(0);
    g.stateVersion = historyInt(obj, "stateVersion").value_or(0);
    g.createdAtMs = historyInt(obj, "createdAtMs");
    g.updatedAtMs = historyInt(obj, "updatedAtMs");
    g.members = validElements<PeerHistoryGroupMember>(obj, "members");
    return g;
}

// ---- Chunk ----

Json PeerHistoryChunk::toJson() const
{
    Json out = Json::object();
    out["requestId"] = toStd(requestId);
    Json list = Json::array();
    for (const auto& e : events) {
        list.push_back(e.toJson());
    }
    out["events"] = std::move(list);
    putOptionalText(out, "nextCursor", nextCursor);
    out["done"] = done;
    if (!groupMetas.isEmpty()) {
        Json metas = Json::array();
        for (const auto& g : groupMetas) {
            metas.push_back(g.toJson());
        }
        out["groupMetas"] = std::move(metas);
    }
    return out;
}

std::optional<PeerHistoryChunk> PeerHistoryChunk::fromJson(const Json& obj)
{
    if (!obj.is_object()) {
        return std::nullopt;
    }
    auto id = requiredText(obj, "requestId");
    const Json* events = json::member(obj, "events");
    if (!id || events == nullptr || !events->is_array()) {
        return std::nullopt;
    }
    PeerHistoryChunk c;
    c.requestId = *id;
    c.events = validElements<PeerHistoryChunkEvent>(obj, "events");
    c.nextCursor = historyText(obj, "nextCursor");
    const Json* done = json::member(obj, "done");
    c.done = done != nullptr && done->is_boolean() && done->get<bool>();
    c.groupMetas = validElements<PeerHistoryGroupMeta>(obj, "groupMetas");
    return c;
}

// ---- Command texts ----

QString encodePeerHistoryRequest(const PeerHistoryRequest& request)
{
    return encodeCommandPayload(commandprefix::kHistoryReq, request.toJson());
}

QString encodePeerHistoryChunk(const PeerHistoryChunk& chunk)
{
    return encodeCommandPayload(commandprefix::kHistoryChunk, chunk.toJson());
}

std::optional<PeerHistoryRequest> parsePeerHistoryRequest(const QString& text)
{
    const auto obj = decodeHistoryCommand(text, commandprefix::kHistoryReq);
    return obj ? PeerHistoryRequest::fromJson(*obj) : std::nullopt;
}

std::optional<PeerHistoryChunk> parsePeerHistoryChunk(const QString& text)
{
    const auto obj = decodeHistoryCommand(text, commandprefix::kHistoryChunk);
    return obj ? PeerHistoryChunk::fromJson(*obj) : std::nullopt;
}

bool isPeerHistoryCommand(const QString& text)
{
    return text.startsWith(QLatin1String(commandprefix::kHistoryReq))
        || text.startsWith(QLatin1String(commandprefix::kHistoryChunk));
}

std::optional<PeerHistoryCursor> parsePeerHistoryCursor(const std::optional<QString>& text)
{
    if (!text) {
        return std::nullopt;
    }
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    const qsizetype colon = trimmed.indexOf(QLatin1Char(':'));
    const QString timePart = colon < 0 ? trimmed : trimmed.left(colon);
    bool ok = false;
    const qint64 time = timePart.toLongLong(&ok);
    if (!ok) {
        return std::nullopt;
    }
    PeerHistoryCursor cursor{time, std::nullopt};
    if (colon >= 0) {
        const QString id = trimmed.mid(colon + 1).trimmed();
        if (!id.isEmpty()) {
            cursor.eventId = id;
        }
    }
    return cursor;
}

} // namespace quorvell
