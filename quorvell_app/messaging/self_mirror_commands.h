#pragma once

// Self-mirror commands: what one of the user's devices tells the others so
// they stay in step (sent texts, attachments and stickers, reactions, the
// read watermark, receipts, conversation settings, chat folders). Every
// parser needs its prefix at the first character; all of them are hidden
// texts.

#include "core/json.h"
#include "messaging/command_text.h"
#include "models/link_preview_v1.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

struct SelfMirrorAttachmentCommand {
    QString convoId;
    QString msgEventId;
    QString blobId;
    QString fileKeyB64;
    int64_t sizeBytes = 0;
    int64_t createdAtMs = 0;
    std::optional<QString> blobAccessTokenB64;
    std::optional<QString> mime;
    std::optional<int64_t> exp;
    std::optional<QString> replyToPayloadEventId;
    std::optional<QString> mediaGroupId;
    std::optional<QString> caption;
    std::optional<QString> filename;
    bool videoNote = false;
    std::optional<int64_t> durationMs;
    std::optional<std::vector<int>> waveform; // each 0 to 100
    std::optional<QString> musicTitle;
    std::optional<QString> musicArtist;
    bool operator==(const SelfMirrorAttachmentCommand&) const = default;
};

struct SelfMirrorStickerCommand {
    QString convoId;
    QString msgEventId;
    QString packId;
    int64_t packVersion = 0;
    QString stickerId;
    int64_t createdAtMs = 0;
    QString emojiHint;
    QString label;
    bool animated = false;
    QString format = QStringLiteral("png");
    std::optional<QString> replyToPayloadEventId;
    std::optional<int64_t> exp;
    bool operator==(const SelfMirrorStickerCommand&) const = default;
};

struct SelfMirrorReactionCommand {
    QString convoId;
    QString targetPayloadEventId;
    QString emoji;
    bool removed = false;
    std::optional<QString> actorProfileId;
    std::optional<QString> actorName;
    std::optional<QString> actorAvatarPath;
    bool operator==(const SelfMirrorReactionCommand&) const = default;
};

struct SelfMirrorReadCommand {
    QString convoId;
    int64_t readUpToMs = 0; // above 0
    int64_t appliedAtMs = 0;
    bool operator==(const SelfMirrorReadCommand&) const = default;
};

struct SelfMirrorReceiptCommand {
    QStringList refs; // at least one
    QString status;
    bool operator==(const SelfMirrorReceiptCommand&) const = default;
};

struct SelfMirrorConvoStateCommand {
    QString convoId;
    // none: unchanged
    std::optional<bool> muted;
    std::optional<bool> pinned;
    std::optional<bool> archived;
    std::optional<bool> personal;
    bool autoDeleteSet = false;
    std::optional<int64_t> autoDeleteSeconds;
    bool disappearSet = false;
    std::optional<int64_t> disappearSeconds; // 1 or more
    bool operator==(const SelfMirrorConvoStateCommand&) const = default;
};

struct SelfMirrorFolderCommand {
    QString folderId;
    bool deleted = false;
    QString name;
    std::optional<QString> emoji;
    int64_t position = 0;
    QStringList convoIds;
    bool operator==(const SelfMirrorFolderCommand&) const = default;
};

// The copy of a sent direct text (no "v"; its reader only decodes).
struct SelfMirrorMessageFields {
    QString convoId;
    QString msgEventId;
    QString text;
    std::optional<QString> replyToPayloadEventId;
    int64_t createdAtMs = 0;
    std::optional<LinkPreviewV1> linkPreview;
    std::optional<int64_t> exp; // written only when above 0
};
QString buildSelfMirrorMessageCommand(const SelfMirrorMessageFields& fields);
// `_parseSelfMirrorMessageCommand`: the decoded object, for the applier to read.
std::optional<Json> parseSelfMirrorMessageCommand(QStringView text);

// Inputs of the attachment builder; absent or empty optional values are
// left out of the command.
struct SelfMirrorAttachmentFields {
    std::optional<QString> blobAccessTokenB64;
    QString blobId;
    std::optional<QString> caption;
    QString convoId;
    int64_t createdAtMs = 0;
    std::optional<int64_t> durationMs;
    std::optional<int64_t> exp;
    QString fileKeyB64;
    std::optional<QString> filename;
    std::optional<QString> mediaGroupId;
    std::optional<QString> mime;
    QString msgEventId;
    std::optional<QString> musicArtist;
    std::optional<QString> musicTitle;
    std::optional<QString> replyToPayloadEventId;
    int64_t sizeBytes = 0;
    bool videoNote = false;
    std::optional<std::vector<int>> waveform;
};
QString buildSelfMirrorAttachmentCommand(const SelfMirrorAttachmentFields& fields);
std::optional<SelfMirrorAttachmentCommand> parseSelfMirrorAttachmentCommand(QStringView text);

struct SelfMirrorStickerFields {
    bool animated = false;
    QString convoId;
    int64_t createdAtMs = 0;
    QString emojiHint;
    std::optional<int64_t> exp;
    QString format;
    QString label;
    QString msgEventId;
    QString packId;
    int64_t packVersion = 0;
    std::optional<QString> replyToPayloadEventId;
    QString stickerId;
};
QString buildSelfMirrorStickerCommand(const SelfMirrorStickerFields& fields);
std::optional<SelfMirrorStickerCommand> parseSelfMirrorStickerCommand(QStringView text);

QString buildSelfMirrorReactionCommand(const std::optional<QString>& actorAvatarPath,
    const std::optional<QString>& actorName, const QString& actorProfileId, const QString& convoId, int64_t createdAtMs,
    const QString& emoji, bool removed, const QString& targetPayloadEventId);
std::optional<SelfMirrorReactionCommand> parseSelfMirrorReactionCommand(QStringView text);

QString buildSelfMirrorReadCommand(int64_t appliedAtMs, const QString& convoId, int64_t readUpToMs);
std::optional<SelfMirrorReadCommand> parseSelfMirrorReadCommand(QStringView text);

QString buildSelfMirrorReceiptCommand(
    int64_t appliedAtMs, const std::optional<QString>& peerProfileId, const QStringList& refs, const QString& status);
std::optional<SelfMirrorReceiptCommand> parseSelfMirrorReceiptCommand(QStringView text);

// A change of the auto-delete setting: seconds, or none for "off".
struct AutoDeleteChange {
    std::optional<int64_t> seconds;
};
// autoDelete: absent when the auto-delete setting is not part of the change.
QString buildSelfMirrorConvoStateCommand(int64_t appliedAtMs, std::optional<bool> archived,
    std::optional<AutoDeleteChange> autoDelete, const QString& convoId, std::optional<bool> muted,
    std::optional<bool> personal, std::optional<bool> pinned);
std::optional<SelfMirrorConvoStateCommand> parseSelfMirrorConvoStateCommand(QStringView text);

QString buildSelfMirrorFolderCommand(int64_t appliedAtMs, const QStringList& convoIds, bool deleted,
    const std::optional<QString>& emoji, const QString& folderId, const QString& name, int64_t position);
std::optional<SelfMirrorFolderCommand> parseSelfMirrorFolderCommand(QStringView text);

} // namespace quorvell
