#include "models/payload_events_v1.h"

#include "core/json.h"

#include <algorithm>
#include <cmath>

namespace quorvell {

using crypto::FormatError;

namespace {

// Row readers: absent and null mean "not given"; any other wrong type fails.
class Reader {
public:
    explicit Reader(const Json& obj)
        : _obj(obj)
    {
    }

    const Json* given(const char* key) const
    {
        const Json* v = json::member(_obj, key);
        return v && !v->is_null() ? v : nullptr;
    }
    QString requiredString(const char* key) const
    {
        const Json* v = given(key);
        if (!v || !v->is_string()) {
            throw FormatError(std::string(key) + ": not a string");
        }
        return toQString(v->get<std::string>());
    }
    std::optional<QString> optionalString(const char* key, bool trim = false) const
    {
        const Json* v = given(key);
        if (!v) {
            return std::nullopt;
        }
        if (!v->is_string()) {
            throw FormatError(std::string(key) + ": not a string");
        }
        QString s = toQString(v->get<std::string>());
        return trim ? s.trimmed() : s;
    }
    int64_t requiredNumber(const char* key) const
    {
        auto n = optionalNumber(key);
        if (!n) {
            throw FormatError(std::string(key) + ": not a number");
        }
        return *n;
    }
    std::optional<int64_t> optionalNumber(const char* key) const
    {
        const Json* v = given(key);
        if (!v) {
            return std::nullopt;
        }
        auto n = json::truncatedInt(*v);
        if (!n) {
            throw FormatError(std::string(key) + ": not a number");
        }
        return n;
    }
    const Json* optionalArray(const char* key) const
    {
        const Json* v = given(key);
        if (v && !v->is_array()) {
            throw FormatError(std::string(key) + ": not an array");
        }
        return v;
    }
    bool flag(const char* key) const
    {
        const Json* v = json::member(_obj, key);
        return v && v->is_boolean() && v->get<bool>();
    }

private:
    const Json& _obj;
};

void putPresent(Json& j, const char* key, const std::optional<QString>& v)
{
    if (v) {
        j[key] = toStd(*v);
    }
}
void putNonEmpty(Json& j, const char* key, const std::optional<QString>& v)
{
    if (v && !v->isEmpty()) {
        j[key] = toStd(*v);
    }
}
void putPresent(Json& j, const char* key, const std::optional<int64_t>& v)
{
    if (v) {
        j[key] = *v;
    }
}
void putPositive(Json& j, const char* key, const std::optional<int64_t>& v)
{
    if (v && *v > 0) {
        j[key] = *v;
    }
}
void putTrue(Json& j, const char* key, bool v)
{
    if (v) {
        j[key] = true;
    }
}
Json orNull(const std::optional<QString>& v)
{
    return v ? Json(toStd(*v)) : Json(nullptr);
}

} // namespace

std::optional<int64_t> disappearSecondsFromJson(const Json* value)
{
    if (!value || !value->is_number()) {
        return std::nullopt;
    }
    if (value->is_number_float() && !std::isfinite(value->get<double>())) {
        return std::nullopt;
    }
    auto n = json::truncatedInt(*value);
    if (!n || *n < 1 || *n > kMaxDisappearSeconds) {
        return std::nullopt;
    }
    return n;
}

// ---- mention

std::optional<MsgMentionV1> MsgMentionV1::fromJson(const Json& value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    Reader r(value);
    MsgMentionV1 m;
    m.type = r.optionalString("type", true).value_or(QString());
    m.start = r.optionalNumber("start").value_or(-1);
    m.end = r.optionalNumber("end").value_or(-1);
    m.profileId = r.optionalString("profile_id", true);
    if (m.profileId && m.profileId->isEmpty()) {
        m.profileId.reset();
    }
    const bool knownType
        = m.type == QLatin1String("profile") || m.type == QLatin1String("all") || m.type == QLatin1String("admins");
    if (!(m.start >= 0 && m.start < m.end) || !knownType || (m.isProfile() && !m.profileId)) {
        return std::nullopt;
    }
    return m;
}

Json MsgMentionV1::toJson() const
{
    Json j = Json::object();
    j["type"] = toStd(type);
    j["start"] = start;
    j["end"] = end;
    putPresent(j, "profile_id", profileId);
    return j;
}

// ---- msg

Json MsgEventV1::toJson() const
{
    Json j = Json::object();
    j["type"] = kType;
    j["event_id"] = toStd(eventId);
    j["text"] = toStd(text);
    putPresent(j, "reply_to_event_id", replyToEventId);
    if (!mentions.empty()) {
        Json list = Json::array();
        for (const auto& m : mentions) {
            list.push_back(m.toJson());
        }
        j["mentions"] = std::move(list);
    }
    putNonEmpty(j, "topic_id", topicId);
    if (linkPreview) {
        j["link_preview"] = linkPreview->toJson();
    }
    putPositive(j, "exp", exp);
    return j;
}

MsgEventV1 MsgEventV1::fromJson(const Json& obj)
{
    Reader r(obj);
    MsgEventV1 e;
    e.eventId = r.requiredString("event_id");
    e.text = r.requiredString("text");
    e.replyToEventId = r.optionalString("reply_to_event_id");
    if (const Json* list = r.optionalArray("mentions")) {
        for (const Json& item : *list) {
            if (auto m = MsgMentionV1::fromJson(item)) {
                e.mentions.push_back(std::move(*m));
            }
        }
    }
    e.topicId = r.optionalString("topic_id", true);
    if (const Json* lp = json::member(obj, "link_preview")) {
        e.linkPreview = LinkPreviewV1::fromJson(*lp);
    }
    e.exp = disappearSecondsFromJson(json::member(obj, "exp"));
    return e;
}

// ---- sys

Json SystemEventV1::toJson() const
{
    Json j = Json::object();
    j["type"] = kType;
    j["event_id"] = toStd(eventId);
    j["text"] = toStd(text);
    putPresent(j, "action", action);
    putPresent(j, "actor_profile_id", actorProfileId);
    putPresent(j, "actor_display_name", actorDisplayName);
    putPresent(j, "target_profile_id", targetProfileId);
    putPresent(j, "target_display_name", targetDisplayName);
    if (!changedKeys.isEmpty()) {
        Json list = Json::array();
        for (const auto& k : changedKeys) {
            list.push_back(toStd(k));
        }
        j["changed_keys"] = std::move(list);
    }
    return j;
}

SystemEventV1 SystemEventV1::fromJson(const Json& obj)
{
    Reader r(obj);
    SystemEventV1 e;
    e.eventId = r.requiredString("event_id");
    e.text = r.optionalString("text").value_or(QString());
    e.action = r.optionalString("action", true);
    e.actorProfileId = r.optionalString("actor_profile_id", true);
    e.actorDisplayName = r.optionalString("actor_display_name", true);
    e.targetProfileId = r.optionalString("target_profile_id", true);
    e.targetDisplayName = r.optionalString("target_display_name", true);
    if (const Json* list = r.optionalArray("changed_keys")) {
        for (const Json& item : *list) {
            if (item.is_string()) {
                QString k = toQString(item.get<std::string>()).trimmed();
                if (!k.isEmpty()) {
                    e.changedKeys.push_back(k);
                }
            }
        }
    }
    return e;
}

// ---- rcpt

Json ReceiptEventV1::toJson() const
{
    Json j = Json::object();
    j["type"] = kType;
    j["event_id"] = toStd(eventId);
    j["ref_event_id"] = toStd(refEventId);
    j["status"] = toStd(status);
    putNonEmpty(j, "ref_kind", refKind);
    putPositive(j, "ref_se", refSe);
    return j;
}

ReceiptEventV1 ReceiptEventV1::fromJson(const Json& obj)
{
    Reader r(obj);
    ReceiptEventV1 e;
    e.eventId = r.requiredString("event_id");
    e.refEventId = r.requiredString("ref_event_id");
    e.status = r.requiredString("status");
    e.refKind = r.optionalString("ref_kind");
    e.refSe = r.optionalNumber("ref_se");
    return e;
}

// ---- att

Json AttachmentEventV1::toJson() const
{
    Json j = Json::object();
    j["type"] = kType;
    j["event_id"] = toStd(eventId);
    j["blob_id"] = toStd(blobId);
    j["file_key_b64"] = toStd(fileKeyB64);
    putPresent(j, "blob_access_token_b64", blobAccessTokenB64);
    j["size_bytes"] = sizeBytes;
    putPresent(j, "mime", mime);
    putPresent(j, "reply_to_event_id", replyToEventId);
    putPresent(j, "media_group_id", mediaGroupId);
    if (waveform && !waveform->empty()) {
        j["waveform"] = *waveform;
    }
    putNonEmpty(j, "topic_id", topicId);
    putNonEmpty(j, "caption", caption);
    putNonEmpty(j, "filename", filename);
    putTrue(j, "video_note", videoNote);
    putPresent(j, "duration_ms", durationMs);
    putNonEmpty(j, "music_title", musicTitle);
    putNonEmpty(j, "music_artist", musicArtist);
    putPositive(j, "width", width);
    putPositive(j, "height", height);
    putNonEmpty(j, "thumb_b64", thumbB64);
    putPositive(j, "exp", exp);
    putTrue(j, "cap_above", captionAbove);
    putTrue(j, "spoiler", spoiler);
    putTrue(j, "view_once", viewOnce);
    return j;
}

AttachmentEventV1 AttachmentEventV1::fromJson(const Json& obj)
{
    Reader r(obj);
    AttachmentEventV1 e;
    e.eventId = r.requiredString("event_id");
    e.blobId = r.requiredString("blob_id");
    e.fileKeyB64 = r.requiredString("file_key_b64");
    e.blobAccessTokenB64 = r.optionalString("blob_access_token_b64");
    e.sizeBytes = r.requiredNumber("size_bytes");
    e.mime = r.optionalString("mime");
    e.replyToEventId = r.optionalString("reply_to_event_id");
    e.mediaGroupId = r.optionalString("media_group_id");
    if (const Json* list = r.optionalArray("waveform")) {
        std::vector<int> w;
        w.reserve(list->size());
        for (const Json& item : *list) {
            auto n = json::truncatedInt(item);
            if (!n) {
                throw FormatError("waveform: not a number");
            }
            w.push_back(static_cast<int>(std::clamp<int64_t>(*n, 0, 100)));
        }
        e.waveform = std::move(w);
    }
    e.topicId = r.optionalString("topic_id", true);
    e.caption = r.optionalString("caption");
    e.filename = r.optionalString("filename");
    e.videoNote = r.flag("video_note");
    e.durationMs = r.optionalNumber("duration_ms");
    e.musicTitle = r.optionalString("music_title", true);
    e.musicArtist = r.optionalString("music_artist", true);
    e.width = r.optionalNumber("width");
    e.height = r.optionalNumber("height");
    e.thumbB64 = r.optionalString("thumb_b64");
    e.exp = disappearSecondsFromJson(json::member(obj, "exp"));
    e.captionAbove = r.flag("cap_above");
    e.spoiler = r.flag("spoiler");
    e.viewOnce = r.flag("view_once");
    return e;
}

// ---- sticker

Json StickerEventV1::toJson() const
{
    Json j = Json::object();
    j["type"] = kType;
    j["event_id"] = toStd(eventId);
    j["pack_id"] = toStd(packId);
    j["pack_version"] = packVersion;
    j["sticker_id"] = toStd(stickerId);
    putNonEmpty(j, "emoji_hint", emojiHint);
    putNonEmpty(j, "label", label);
    j["animated"] = animated;
    j["format"] = toStd(format);
    putPresent(j, "reply_to_event_id", replyToEventId);
    putNonEmpty(j, "topic_id", topicId);
    putNonEmpty(j, "blob_id", blobId);
    putNonEmpty(j, "file_key_b64", fileKeyB64);
    putNonEmpty(j, "blob_access_token_b64", blobAccessTokenB64);
    putPresent(j, "size_bytes", sizeBytes);
    putPresent(j, "width", width);
    putPresent(j, "height", height);
    putNonEmpty(j, "inline_png_b64", inlinePngB64);
    putNonEmpty(j, "pack_title", packTitle);
    putPositive(j, "pack_sticker_count", packStickerCount);
    putNonEmpty(j, "pack_origin_pid", packOriginPid);
    putNonEmpty(j, "pack_access", packAccess);
    putPositive(j, "exp", exp);
    return j;
}

StickerEventV1 StickerEventV1::fromJson(const Json& obj)
{
    Reader r(obj);
    StickerEventV1 e;
    e.eventId = r.requiredString("event_id");
    e.packId = r.optionalString("pack_id").value_or(QString());
    e.packVersion = r.optionalNumber("pack_version").value_or(1);
    e.stickerId = r.optionalString("sticker_id").value_or(QString());
    e.emojiHint = r.optionalString("emoji_hint").value_or(QString());
    e.label = r.optionalString("label").value_or(QString());
    e.animated = r.flag("animated");
    e.format = r.optionalString("format").value_or(QStringLiteral("png"));
    e.replyToEventId = r.optionalString("reply_to_event_id");
    e.topicId = r.optionalString("topic_id", true);
    e.blobId = r.optionalString("blob_id");
    e.fileKeyB64 = r.optionalString("file_key_b64");
    e.blobAccessTokenB64 = r.optionalString("blob_access_token_b64");
    e.sizeBytes = r.optionalNumber("size_bytes");
    e.width = r.optionalNumber("width");
    e.height = r.optionalNumber("height");
    e.inlinePngB64 = r.optionalString("inline_png_b64");
    e.packTitle = r.optionalString("pack_title");
    e.packStickerCount = r.optionalNumber("pack_sticker_count");
    e.packOriginPid = r.optionalString("pack_origin_pid");
    if (const Json* access = json::member(obj, "pack_access"); access && access->is_string()) {
        e.packAccess = toQString(access->get<std::string>()).trimmed();
    }
    e.exp = disappearSecondsFromJson(json::member(obj, "exp"));
    return e;
}

// ---- call

Json CallEventV1::toJson() const
{
    Json j = Json::object();
    j["type"] = kType;
    j["event_id"] = toStd(eventId);
    j["call_id"] = toStd(callId);
    j["call_attempt_id"] = toStd(callAttemptId);
    j["convo_id"] = toStd(convoId);
    j["direction"] = toStd(toText(direction));
    j["scope"] = toStd(toText(scope));
    j["media_type"] = toStd(toText(mediaType));
    j["result"] = toStd(toText(result));
    j["started_at_ms"] = startedAtMs;
    j["connected_at_ms"] = connectedAtMs ? Json(*connectedAtMs) : Json(nullptr);
    j["ended_at_ms"] = endedAtMs;
    j["duration_ms"] = durationMs;
    j["end_reason"] = orNull(endReason);
    j["failure_code"] = failureCode ? Json(toStd(toText(*failureCode))) : Json(nullptr);
    j["participant_count"] = participantCount;
    j["had_video"] = hadVideo;
    j["had_screen_share"] = hadScreenShare;
    j["quality_summary"] = qualitySummary ? *qualitySummary : Json(nullptr);
    return j;
}

CallEventV1 CallEventV1::fromJson(const Json& obj)
{
    Reader r(obj);
    CallEventV1 e;
    e.eventId = r.requiredString("event_id");
    e.callId = r.requiredString("call_id");
    e.callAttemptId = r.requiredString("call_attempt_id");
    e.convoId = r.requiredString("convo_id");
    e.direction = callRecordDirectionFromValue(r.optionalString("direction").value_or(QStringLiteral("outgoing")));
    e.scope = callRecordScopeFromValue(r.optionalString("scope").value_or(QStringLiteral("one_to_one")));
    e.mediaType = callRecordMediaTypeFromValue(r.optionalString("media_type").value_or(QStringLiteral("audio")));
    e.result = callRecordResultFromValue(r.optionalString("result").value_or(QStringLiteral("completed")));
    e.startedAtMs = r.requiredNumber("started_at_ms");
    e.connectedAtMs = r.optionalNumber("connected_at_ms");
    e.endedAtMs = r.requiredNumber("ended_at_ms");
    e.durationMs = r.optionalNumber("duration_ms").value_or(0);
    e.endReason = r.optionalString("end_reason");
    e.failureCode = parseCallFailureCode(r.optionalString("failure_code"));
    e.participantCount = r.optionalNumber("participant_count").value_or(2);
    e.hadVideo = r.flag("had_video");
    e.hadScreenShare = r.flag("had_screen_share");
    if (const Json* q = json::member(obj, "quality_summary")) {
        e.qualitySummary = *q;
    }
    return e;
}

} // namespace quorvell
