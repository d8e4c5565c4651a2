#pragma once

// Chat pins as both sides of a conversation share them: the pin sync
// command, the stored list, merging on first adoption and the resend rule.
// Plain logic: parsers answer none and never throw, builders never fail.

#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

struct PinnedRef {
    QString eventId;
    QString previewText;
    int64_t pinnedAtMs = 0;
    bool operator==(const PinnedRef&) const = default;
};

struct PinSyncCommand {
    std::vector<PinnedRef> pins;
    int64_t rev = 0;
    QString convo;
    bool operator==(const PinSyncCommand&) const = default;
};

inline constexpr int kChatPinsLimit = 50;

// convoId: the conversation on the sender's side (the peer's profile id for
// a direct chat), empty for rooms.
QString buildPinSyncCommand(const std::vector<PinnedRef>& pins, const QString& convoId, int64_t rev);
std::optional<PinSyncCommand> parsePinSyncCommand(QStringView text);

QString encodeStoredChatPins(const std::vector<PinnedRef>& pins);
std::vector<PinnedRef> decodeStoredChatPins(const std::optional<QString>& text);

// The first 16 hexadecimal characters of SHA-256 over the sorted, trimmed,
// non-empty recipient ids joined by ",".
QString chatPinsRecipientsKeyOf(const QStringList& recipientIds);

bool shouldResendChatPins(int64_t nowMs, const QString& recipientsKey, int64_t rev, int64_t sentAtMs,
    bool sentPartially, const QString& sentRecipientsKey, int64_t sentRev);

// The first list wins per event id; newest first, at most 50.
std::vector<PinnedRef> mergeChatPins(const std::vector<PinnedRef>& first, const std::vector<PinnedRef>& second);
// Whether the merge holds pins the inbound list lacks (they must go back).
bool mergeAddsPins(const std::vector<PinnedRef>& merged, const std::vector<PinnedRef>& inbound);
bool needsFirstAdoptionMerge(bool room, const std::vector<PinnedRef>& localPins, int64_t localRevision);

// The revision an inbound command is adopted under: its own when given,
// else the receive time; one from a clock more than five minutes ahead is
// pulled back.
int64_t inboundPinsRevision(int64_t commandRev, int64_t givenTimeMs, int64_t localNowMs);

} // namespace quorvell
