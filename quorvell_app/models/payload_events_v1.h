#pragma once

// The content events of the end-to-end payload: text message, system notice,
// receipt, attachment, sticker and call record. Readers apply defaults to
// absent optional keys, but a present key of the wrong JSON type fails the
// whole event (crypto::FormatError naming the key), which the payload decoder
// then drops.

#include "models/call_record_types.h"
#include "models/e2e_payload_v1.h"
#include "models/link_preview_v1.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

// The disappearing-message timer in seconds: a finite number, truncated,
// from 1 to 31,536,000 inclusive; anything else none. Never fails.
std::optional<int64_t> disappearSecondsFromJson(const Json* value);
constexpr int64_t kMaxDisappearSeconds = 31'536'000;

struct MsgMentionV1 {
    QString type; // "profile", "all" or "admins" once read
    int64_t start = -1;
    int64_t end = -1;
    std::optional<QString> profileId;

    bool isProfile() const { return type == QLatin1String("profile"); }
    bool isAll() const { return type == QLatin1String("all"); }
    bool operator==(const MsgMentionV1&) const = default;

    // None for a non-object or a mention the rules reject; throws for a
    // wrongly typed field (which fails the whole message).
    static std::optional<MsgMentionV1> fromJson(const Json& value);
    Json toJson() const;
};

class MsgEventV1 final : public E2eEventV1 {
public:
    static constexpr char kType[] = "msg";
    QString eventId;
    QString text;
    std::optional<QString> replyToEventId;
    std::vector<MsgMentionV1> mentions;
    std::optional<QString> topicId;
    std::optional<LinkPreviewV1> linkPreview;
    std::optional<int64_t> exp;

    Json toJson() const override;
    QString type() const override { return QString::fromLatin1(kType); }
    static MsgEventV1 fromJson(const Json& obj);
};

class SystemEventV1 final : public E2eEventV1 {
public:
    static constexpr char kType[] = "sys";
    QString eventId;
    QString text;
    std::optional<QString> action;
    std::optional<QString> actorProfileId;
    std::optional<QString> actorDisplayName;
    std::optional<QString> targetProfileId;
    std::optional<QString> targetDisplayName;
    QStringList changedKeys;

    Json toJson() const override;
    QString type() const override { return QString::fromLatin1(kType); }
    static SystemEventV1 fromJson(const Json& obj);
};

class ReceiptEventV1 final : public E2eEventV1 {
public:
    static constexpr char kType[] = "rcpt";
    QString eventId;
    QString refEventId;
    QString status;
    std::optional<QString> refKind;
    std::optional<int64_t> refSe;

    Json toJson() const override;
    QString type() const override { return QString::fromLatin1(kType); }
    static ReceiptEventV1 fromJson(const Json& obj);
};

// Send options carried from the composer into the upload queue.
struct AttachmentEventFlags {
    bool silent = false;
    bool captionAbove = false;
    bool spoiler = false;
    bool viewOnce = false;
    bool operator==(const AttachmentEventFlags&) const = default;
};

class AttachmentEventV1 final : public E2eEventV1 {
public:
    static constexpr char kType[] = "att";
    QString eventId;
    QString blobId;
    QString fileKeyB64;
    std::optional<QString> blobAccessTokenB64;
    int64_t sizeBytes = 0;
    std::optional<QString> mime;
    std::optional<QString> replyToEventId;
    std::optional<QString> mediaGroupId;
    std::optional<std::vector<int>> waveform; // each 0..100
    std::optional<QString> topicId;
    std::optional<QString> caption;
    std::optional<QString> filename;
    bool videoNote = false;
    std::optional<int64_t> durationMs;
    std::optional<QString> musicTitle;
    std::optional<QString> musicArtist;
    std::optional<int64_t> width;
    std::optional<int64_t> height;
    std::optional<QString> thumbB64;
    std::optional<int64_t> exp;
    bool captionAbove = false;
    bool spoiler = false;
    bool viewOnce = false;

    Json toJson() const override;
    QString type() const override { return QString::fromLatin1(kType); }
    static AttachmentEventV1 fromJson(const Json& obj);
};

class StickerEventV1 final : public E2eEventV1 {
public:
    static constexpr char kType[] = "sticker";
    QString eventId;
    QString packId;
    int64_t packVersion = 1;
    QString stickerId;
    QString emojiHint;
    QString label;
    bool animated = false;
    QString format = QStringLiteral("png");
    std::optional<QString> replyToEventId;
    std::optional<QString> topicId;
    std::optional<QString> blobId;
    std::optional<QString> fileKeyB64;
    std::optional<QString> blobAccessTokenB64;
    std::optional<int64_t> sizeBytes;
    std::optional<int64_t> width;
    std::optional<int64_t> height;
    std::optional<QString> inlinePngB64;
    std::optional<QString> packTitle;
    std::optional<int64_t> packStickerCount;
    std::optional<QString> packOriginPid;
    std::optional<QString> packAccess;
    std::optional<int64_t> exp;

    bool hasInlinePng() const { return inlinePngB64 && !inlinePngB64->isEmpty(); }
    bool hasInlineBlob() const { return blobId && !blobId->isEmpty(); }

    Json toJson() const override;
    QString type() const override { return QString::fromLatin1(kType); }
    static StickerEventV1 fromJson(const Json& obj);
};

class CallEventV1 final : public E2eEventV1 {
public:
    static constexpr char kType[] = "call";
    QString eventId;
    QString callId;
    QString callAttemptId;
    QString convoId;
    CallRecordDirection direction = CallRecordDirection::outgoing;
    CallRecordScope scope = CallRecordScope::oneToOne;
    CallRecordMediaType mediaType = CallRecordMediaType::audio;
    CallRecordResult result = CallRecordResult::completed;
    int64_t startedAtMs = 0;
    std::optional<int64_t> connectedAtMs;
    int64_t endedAtMs = 0;
    int64_t durationMs = 0;
    std::optional<QString> endReason;
    std::optional<CallFailureCode> failureCode;
    int64_t participantCount = 2;
    bool hadVideo = false;
    bool hadScreenShare = false;
    std::optional<Json> qualitySummary;

    Json toJson() const override;
    QString type() const override { return QString::fromLatin1(kType); }
    static CallEventV1 fromJson(const Json& obj);
};

} // namespace quorvell
