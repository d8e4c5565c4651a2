#pragma once

// Commands that change or add message content: forwards, polls with votes
// and closing, events with answers, delete for everyone, edits and the
// disappearing-message timer. Each has a builder (what a sender writes) and
// a parser (what a receiver accepts); parsers answer none and log nothing.

#include "core/json.h"
#include "messaging/command_text.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

struct ForwardCommand {
    QString from;
    QString text;
    std::optional<QString> pid;
    std::optional<QString> cid;
    bool operator==(const ForwardCommand&) const = default;
};

struct PollCommand {
    QString pollId;
    QString q;
    QStringList opts; // at least two
    bool multi = false;
    bool anon = false;
    bool operator==(const PollCommand&) const = default;
};

struct PollVoteCommand {
    QString pollId;
    std::vector<int64_t> opts; // each 0 or more, duplicates kept
    QString voter;
    bool operator==(const PollVoteCommand&) const = default;
};

struct PollCloseCommand {
    QString pollId;
    QString closer;
    int64_t closedAtMs = 0;
    bool operator==(const PollCloseCommand&) const = default;
};

struct EventCommand {
    QString eventId;
    QString title;
    int64_t startMs = 0;
    QString desc;
    QString loc;
    bool operator==(const EventCommand&) const = default;
};

struct EventRsvpCommand {
    QString status; // "going", "maybe" or "no"
    QString eventId;
    QString voter;
    bool operator==(const EventRsvpCommand&) const = default;
};

struct EditMessageCommand {
    QString convoId;
    QString payloadEventId;
    QString text;
    std::vector<Json> mentions; // the object entries of "mentions"
    bool operator==(const EditMessageCommand&) const = default;
};

struct ConvoTimerCommand {
    QString convoId;
    std::optional<int64_t> seconds; // 1 to 31,536,000; none = timer off
    int64_t setAtMs = 0;
    bool operator==(const ConvoTimerCommand&) const = default;
};

// Nested forwards are unwrapped at most this many times.
inline constexpr int kMaxForwardUnwrap = 8;
// A start time beyond this magnitude reads 0.
inline constexpr int64_t kMaxEventStartMs = 8'640'000'000'000'000;
inline constexpr int64_t kMaxConvoTimerSeconds = 31'536'000;

QString buildForwardCommand(const QString& authorName, const std::optional<QString>& authorProfileId,
    const QString& sourceConvoId, const QString& text);
std::optional<ForwardCommand> parseForwardCommand(QStringView text);

bool isLegacySelfForwardLabel(const QString& text);
// The name shown as the author of a forwarded text.
QString resolveForwardAuthorName(const QString& from, const std::optional<QString>& pid, const QString& forwarderName,
    const QString& ownProfileId, const QString& selfLabel, const QString& fallbackLabel,
    const std::optional<QString>& knownNameForPid = std::nullopt);

QString buildPollCommand(
    bool anon, bool multi, const QStringList& options, const QString& pollId, const QString& question);
std::optional<PollCommand> parsePollCommand(QStringView text);

QString buildPollVoteCommand(const std::vector<int64_t>& optionIndexes, const QString& pollId,
    const std::optional<QString>& voterName, const QString& voterProfileId);
std::optional<PollVoteCommand> parsePollVoteCommand(QStringView text);

QString buildPollCloseCommand(int64_t closedAtMs, const QString& closerProfileId, const QString& pollId);
std::optional<PollCloseCommand> parsePollCloseCommand(QStringView text);

QString buildEventCommand(
    const QString& description, const QString& eventId, const QString& location, int64_t startMs, const QString& title);
std::optional<EventCommand> parseEventCommand(QStringView text);

QString buildEventRsvpCommand(const QString& eventId, const QString& status, const std::optional<QString>& voterName,
    const QString& voterProfileId);
std::optional<EventRsvpCommand> parseEventRsvpCommand(QStringView text);

// Not JSON: the prefix followed by the trimmed, non-empty ids joined with ",".
QString buildDeleteForAllCommand(const QStringList& payloadEventIds);
// The ids in order (duplicates kept); empty when the text is no delete command.
QStringList parseDeleteForAllCommand(QStringView text);

QString buildEditMessageCommand(const QString& convoId, int64_t editedAtMs, const std::vector<Json>& mentions,
    const QString& payloadEventId, const QString& newText);
std::optional<EditMessageCommand> parseEditMessageCommand(QStringView text);

QString buildConvoTimerCommand(const QString& convoId, std::optional<int64_t> seconds, int64_t setAtMs);
std::optional<ConvoTimerCommand> parseConvoTimerCommand(QStringView text);

} // namespace quorvell
