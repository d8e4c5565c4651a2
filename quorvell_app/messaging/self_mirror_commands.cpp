#include "messaging/self_mirror_commands.h"

#include "messaging/command_json_p.h"
#include "models/payload_events_v1.h"

#include <algorithm>

namespace quorvell {

namespace {

using Trim = CommandFields::Trim;

using command_json::utf8;
using command_json::versioned;

void putTrimmedIfAny(Json& o, const char* key, const std::optional<QString>& value)
{
    if (value && !value->trimmed().isEmpty()) {
        o[key] = utf8(value->trimmed());
    }
}

// `_selfMirrorDisappearSeconds`: the integer-or-none rule kept within 1 to
// 31,536,000.
std::optional<int64_t> selfMirrorDisappearSeconds(const CommandFields& f, std::string_view key)
{
    const auto v = f.integerOrNone(key);
    if (!v || *v < 1 || *v > kMaxDisappearSeconds) {
        return std::nullopt;
    }
    return v;
}

// `_selfMirrorLabel`: a non-empty trimmed text; anything else none, without
// refusing the command.
std::optional<QString> selfMirrorLabel(const Json& obj, std::string_view key)
{
    const Json* v = json::member(obj, key);
    if (!v || !v->is_string()) {
        return std::nullopt;
    }
    const QString s = toQString(v->get_ref<const std::string&>()).trimmed();
    if (s.isEmpty()) {
        return std::nullopt;
    }
    return s;
}

// `_selfMirrorWaveform`: the numbers of a list, truncated and clamped to 0 to
// 100; none when the value is no list or no number remains.
std::optional<std::vector<int>> selfMirrorWaveform(const Json& obj, std::string_view key)
{
    const Json* v = json::member(obj, key);
    if (!v || !v->is_array()) {
        return std::nullopt;
    }
    std::vector<int> out;
    for (const Json& entry : *v) {
        if (!entry.is_number()) {
            continue;
        }
        const int64_t n = json::truncatedInt(entry).value_or(0);
        out.push_back(static_cast<int>(std::clamp<int64_t>(n, 0, 100)));
    }
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

} // namespace

// ---- message ----------------------------------------------------------------

QString buildSelfMirrorMessageCommand(const SelfMirrorMessageFields& fields)
{
    Json o = Json::object();
    o["kind"] = "msg";
    o["convoId"] = utf8(fields.convoId.trimmed());
    o["msgEventId"] = utf8(fields.msgEventId);
    o["text"] = utf8(fields.text);
    if (fields.replyToPayloadEventId) {
        o["replyToPayloadEventId"] = utf8(*fields.replyToPayloadEventId);
    } else {
        o["replyToPayloadEventId"] = nullptr;
    }
    o["createdAtMs"] = fields.createdAtMs;
    if (fields.linkPreview) {
        o["linkPreview"] = fields.linkPreview->toJson();
    }
    if (fields.exp && *fields.exp > 0) {
        o["exp"] = *fields.exp;
    }
    return encodeCommandPayload(commandprefix::kSelfMirrorMsg, o);
}

std::optional<Json> parseSelfMirrorMessageCommand(QStringView text)
{
    return decodeCommandPayload(text, commandprefix::kSelfMirrorMsg);
}

// ---- attachment -------------------------------------------------------------

QString buildSelfMirrorAttachmentCommand(const SelfMirrorAttachmentFields& a)
{
    Json o = versioned();
    o["convoId"] = utf8(a.convoId.trimmed());
    o["msgEventId"] = utf8(a.msgEventId.trimmed());
    o["blobId"] = utf8(a.blobId.trimmed());
    o["fileKeyB64"] = utf8(a.fileKeyB64);
    o["sizeBytes"] = a.sizeBytes;
    o["createdAtMs"] = a.createdAtMs;
    if (a.exp && *a.exp > 0) {
        o["exp"] = *a.exp;
    }
    if (a.blobAccessTokenB64 && !a.blobAccessTokenB64->trimmed().isEmpty()) {
        o["blobAccessTokenB64"] = utf8(*a.blobAccessTokenB64);
    }
    putTrimmedIfAny(o, "mime", a.mime);
    putTrimmedIfAny(o, "replyToPayloadEventId", a.replyToPayloadEventId);
    putTrimmedIfAny(o, "mediaGroupId", a.mediaGroupId);
    putTrimmedIfAny(o, "caption", a.caption);
    putTrimmedIfAny(o, "filename", a.filename);
    if (a.videoNote) {
        o["videoNote"] = true;
    }
    if (a.durationMs) {
        o["durationMs"] = *a.durationMs;
    }
    if (a.waveform && !a.waveform->empty()) {
        o["waveform"] = *a.waveform;
    }
    putTrimmedIfAny(o, "musicTitle", a.musicTitle);
    putTrimmedIfAny(o, "musicArtist", a.musicArtist);
    return encodeCommandPayload(commandprefix::kSelfMirrorAtt, o);
}

std::optional<SelfMirrorAttachmentCommand> parseSelfMirrorAttachmentCommand(QStringView text)
{
    const auto obj = decodeCommandPayload(text, commandprefix::kSelfMirrorAtt);
    if (!obj) {
        return std::nullopt;
    }
    CommandFields f(*obj);
    SelfMirrorAttachmentCommand c;
    c.convoId = f.text("convoId");
    c.msgEventId = f.text("msgEventId");
    c.blobId = f.text("blobId");
    c.fileKeyB64 = f.text("fileKeyB64", Trim::asIs);
    c.sizeBytes = f.integer("sizeBytes");
    c.createdAtMs = f.integer("createdAtMs");
    c.exp = selfMirrorDisappearSeconds(f, "exp");
    c.blobAccessTokenB64 = f.textOrNone("blobAccessTokenB64");
    c.mime = f.textOrNone("mime");
    c.replyToPayloadEventId = f.textOrNone("replyToPayloadEventId");
    c.mediaGroupId = f.textOrNone("mediaGroupId");
    c.caption = f.textOrNone("caption");
    c.filename = f.textOrNone("filename");
    c.videoNote = f.flag("videoNote");
    c.durationMs = f.integerOrNone("durationMs");
    c.waveform = selfMirrorWaveform(*obj, "waveform");
    c.musicTitle = selfMirrorLabel(*obj, "musicTitle");
    c.musicArtist = selfMirrorLabel(*obj, "musicArtist");
    if (f.refused() || c.convoId.isEmpty() || c.msgEventId.isEmpty() || c.blobId.isEmpty() || c.fileKeyB64.isEmpty()) {
        return std::nullopt;
    }
    return c;
}

// ---- sticker ----------------------------------------------------------------

QString buildSelfMirrorStickerCommand(const SelfMirrorStickerFields& s)
{
    Json o = versioned();
    o["convoId"] = utf8(s.convoId.trimmed());
    o["msgEventId"] = utf8(s.msgEventId.trimmed());
    o["packId"] = utf8(s.packId.trimmed());
    o["packVersion"] = s.packVersion;
    o["stickerId"] = utf8(s.stickerId.trimmed());
    o["createdAtMs"] = s.createdAtMs;
    if (s.exp && *s.exp > 0) {
        o["exp"] = *s.exp;
    }
    if (!s.emojiHint.trimmed().isEmpty()) {
        o["emojiHint"] = utf8(s.emojiHint.trimmed());
    }
    if (!s.label.trimmed().isEmpty()) {
        o["label"] = utf8(s.label.trimmed());
    }
    o["animated"] = s.animated;
    const QString format = s.format.trimmed();
    o["format"] = utf8(format.isEmpty() ? QStringLiteral("png") : format);
    putTrimmedIfAny(o, "replyToPayloadEventId", s.replyToPayloadEventId);
    return encodeCommandPayload(commandprefix::kSelfMirrorSticker, o);
}

std::optional<SelfMirrorStickerCommand> parseSelfMirrorStickerCommand(QStringView text)
{
    const auto obj = decodeCommandPayload(text, commandprefix::kSelfMirrorSticker);
    if (!obj) {
        return std::nullopt;
    }
    CommandFields f(*obj);
    SelfMirrorStickerCommand c;
    c.convoId = f.text("convoId");
    c.msgEventId = f.text("msgEventId");
    c.packId = f.text("packId");
    c.packVersion = f.integer("packVersion");
    c.stickerId = f.text("stickerId");
    c.createdAtMs = f.integer("createdAtMs");
    c.exp = selfMirrorDisappearSeconds(f, "exp");
    c.emojiHint = f.text("emojiHint");
    c.label = f.text("label");
    c.animated = f.boolean("animated");
    const QString format = f.text("format");
    c.format = format.isEmpty() ? QStringLiteral("png") : format;
    c.replyToPayloadEventId = f.textOrNone("replyToPayloadEventId");
    if (f.refused() || c.convoId.isEmpty() || c.msgEventId.isEmpty() || c.packId.isEmpty() || c.stickerId.isEmpty()) {
        return std::nullopt;
    }
    return c;
}

// ---- reaction ---------------------------------------------------------------

QString buildSelfMirrorReactionCommand(const std::optional<QString>& actorAvatarPath,
    const std::optional<QString>& actorName, const QString& actorProfileId, const QString& convoId, int64_t createdAtMs,
    const QString& emoji, bool removed, const QString& targetPayloadEventId)
{
    Json o = versioned();
    o["convoId"] = utf8(convoId.trimmed());
    o["targetPayloadEventId"] = utf8(targetPayloadEventId.trimmed());
    o["emoji"] = utf8(emoji);
    o["removed"] = removed;
    o["createdAtMs"] = createdAtMs;
    putTrimmedIfAny(o, "actorProfileId", actorProfileId);
    putTrimmedIfAny(o, "actorName", actorName);
    putTrimmedIfAny(o, "actorAvatarPath", actorAvatarPath);
    return encodeCommandPayload(commandprefix::kSelfMirrorReaction, o);
}

std::optional<SelfMirrorReactionCommand> parseSelfMirrorReactionCommand(QStringView text)
{
    const auto obj = decodeCommandPayload(text, commandprefix::kSelfMirrorReaction);
    if (!obj) {
        return std::nullopt;
    }
    CommandFields f(*obj);
    SelfMirrorReactionCommand c;
    c.convoId = f.text("convoId");
    c.targetPayloadEventId = f.text("targetPayloadEventId");
    c.emoji = f.text("emoji", Trim::asIs);
    c.removed = f.boolean("removed");
    f.integer("createdAtMs");
    c.actorProfileId = f.textOrNone("actorProfileId");
    c.actorName = f.textOrNone("actorName");
    c.actorAvatarPath = f.textOrNone("actorAvatarPath");
    if (f.refused() || c.convoId.isEmpty() || c.targetPayloadEventId.isEmpty() || c.emoji.isEmpty()) {
        return std::nullopt;
    }
    return c;
}

// ---- read watermark and receipts --------------------------------------------

QString buildSelfMirrorReadCommand(int64_t appliedAtMs, const QString& convoId, int64_t readUpToMs)
{
    Json o = versioned();
    o["convoId"] = utf8(convoId.trimmed());
    o["readUpToMs"] = readUpToMs;
    o["appliedAtMs"] = appliedAtMs;
    return encodeCommandPayload(commandprefix::kSelfMirrorRead, o);
}

std::optional<SelfMirrorReadCommand> parseSelfMirrorReadCommand(QStringView text)
{
    const auto obj = decodeCommandPayload(text, commandprefix::kSelfMirrorRead);
    if (!obj) {
        return std::nullopt;
    }
    CommandFields f(*obj);
    SelfMirrorReadCommand c;
    c.convoId = f.text("convoId");
    c.readUpToMs = f.integer("readUpToMs");
    c.appliedAtMs = f.integer("appliedAtMs");
    if (f.refused() || c.convoId.isEmpty() || c.readUpToMs <= 0) {
        return std::nullopt;
    }
    return c;
}

QString buildSelfMirrorReceiptCommand(
    int64_t appliedAtMs, const std::optional<QString>& peerProfileId, const QStringList& refs, const QString& status)
{
    Json o = versioned();
    Json list = Json::array();
    for (const QString& ref : refs) {
        if (!ref.trimmed().isEmpty()) {
            list.push_back(utf8(ref.trimmed()));
        }
    }
    o["refs"] = std::move(list);
    o["status"] = utf8(status);
    o["appliedAtMs"] = appliedAtMs;
    if (peerProfileId && !peerProfileId->isEmpty()) {
        o["peerProfileId"] = utf8(*peerProfileId);
    }
    return encodeCommandPayload(commandprefix::kSelfMirrorReceipt, o);
}

std::optional<SelfMirrorReceiptCommand> parseSelfMirrorReceiptCommand(QStringView text)
{
    const auto obj = decodeCommandPayload(text, commandprefix::kSelfMirrorReceipt);
    if (!obj) {
        return std::nullopt;
    }
    CommandFields f(*obj);
    SelfMirrorReceiptCommand c;
    c.refs = f.textList("refs");
    c.status = f.text("status");
    f.integer("appliedAtMs");
    f.text("peerProfileId", Trim::asIs);
    if (f.refused() || c.refs.isEmpty() || c.status.isEmpty()) {
        return std::nullopt;
    }
    return c;
}

// ---- conversation state and folders -----------------------------------------

QString buildSelfMirrorConvoStateCommand(int64_t appliedAtMs, std::optional<bool> archived,
    std::optional<AutoDeleteChange> autoDelete, const QString& convoId, std::optional<bool> muted,
    std::optional<bool> personal, std::optional<bool> pinned)
{
    Json o = versioned();
    o["convoId"] = utf8(convoId.trimmed());
    o["appliedAtMs"] = appliedAtMs;
    if (muted) {
        o["muted"] = *muted;
    }
    if (pinned) {
        o["pinned"] = *pinned;
    }
    if (archived) {
        o["archived"] = *archived;
    }
    if (personal) {
        o["personal"] = *personal;
    }
    if (autoDelete) {
        o["autoDeleteSet"] = true;
        if (autoDelete->seconds) {
            o["autoDeleteSeconds"] = *autoDelete->seconds;
        } else {
            o["autoDeleteSeconds"] = nullptr;
        }
    }
    return encodeCommandPayload(commandprefix::kSelfMirrorConvo, o);
}

std::optional<SelfMirrorConvoStateCommand> parseSelfMirrorConvoStateCommand(QStringView text)
{
    const auto obj = decodeCommandPayload(text, commandprefix::kSelfMirrorConvo);
    if (!obj) {
        return std::nullopt;
    }
    CommandFields f(*obj);
    SelfMirrorConvoStateCommand c;
    c.convoId = f.text("convoId");
    c.autoDeleteSet = f.booleanOrNumber("autoDeleteSet").value_or(false);
    c.disappearSet = f.booleanOrNumber("disappearSet").value_or(false);
    const auto present = [&](std::string_view key) {
        const Json* v = json::member(*obj, key);
        return v && !v->is_null();
    };
    if (c.autoDeleteSet && present("autoDeleteSeconds")) {
        c.autoDeleteSeconds = f.integer("autoDeleteSeconds");
    }
    if (c.disappearSet && present("disappearSeconds")) {
        const int64_t s = f.integer("disappearSeconds");
        if (s >= 1) {
            c.disappearSeconds = s;
        }
    }
    f.integer("appliedAtMs");
    c.muted = f.booleanOrNumber("muted");
    c.pinned = f.booleanOrNumber("pinned");
    c.archived = f.booleanOrNumber("archived");
    c.personal = f.booleanOrNumber("personal");
    const bool anyChange = c.muted || c.pinned || c.archived || c.personal || c.autoDeleteSet || c.disappearSet;
    if (f.refused() || c.convoId.isEmpty() || !anyChange) {
        return std::nullopt;
    }
    return c;
}

QString buildSelfMirrorFolderCommand(int64_t appliedAtMs, const QStringList& convoIds, bool deleted,
    const std::optional<QString>& emoji, const QString& folderId, const QString& name, int64_t position)
{
    Json o = versioned();
    o["folderId"] = utf8(folderId.trimmed());
    o["appliedAtMs"] = appliedAtMs;
    if (deleted) {
        o["deleted"] = true;
        return encodeCommandPayload(commandprefix::kSelfMirrorFolder, o);
    }
    o["name"] = utf8(name.trimmed());
    putTrimmedIfAny(o, "emoji", emoji);
    o["position"] = position;
    Json ids = Json::array();
    for (const QString& id : convoIds) {
        if (!id.trimmed().isEmpty()) {
            ids.push_back(utf8(id.trimmed()));
        }
    }
    o["convoIds"] = std::move(ids);
    return encodeCommandPayload(commandprefix::kSelfMirrorFolder, o);
}

std::optional<SelfMirrorFolderCommand> parseSelfMirrorFolderCommand(QStringView text)
{
    const auto obj = decodeCommandPayload(text, commandprefix::kSelfMirrorFolder);
    if (!obj) {
        return std::nullopt;
    }
    CommandFields f(*obj);
    SelfMirrorFolderCommand c;
    c.folderId = f.text("folderId");
    if (f.refused() || c.folderId.isEmpty()) {
        return std::nullopt;
    }
    if (f.flag("deleted")) {
        c.deleted = true;
        f.integer("appliedAtMs");
        return c;
    }
    c.name = f.text("name");
    c.convoIds = f.textList("convoIds");
    c.emoji = f.textOrNone("emoji");
    c.position = f.integer("position");
    if (f.refused() || c.name.isEmpty()) {
        return std::nullopt;
    }
    return c;
}

} // namespace quorvell
