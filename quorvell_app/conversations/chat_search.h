#pragma once

// In-chat search: what a hit is, the decrypted-text cache shared by the
// searches of one account, and the matching of one text.

#include <QHash>
#include <QList>
#include <QString>

#include <cstdint>
#include <deque>
#include <optional>

namespace quorvell {

struct ChatSearchableView;

// One occurrence of the query.
struct ChatSearchHit {
    QString eventId;
    std::optional<QString> payloadEventId;
    // The message's searchable text as displayed, spoilers masked.
    QString text;
    // Offset of the occurrence in text.
    int start = 0;
    int64_t createdAtMs = 0;
    std::optional<QString> senderProfileId;
    bool isOwn = false;

    bool operator==(const ChatSearchHit&) const = default;
};

// A delete-for-everyone command found among the searched events, for its
// authorization.
struct ChatDeleteCommandRef {
    QString localState;
    QString senderDeviceId;
    QString text;
};

// What an event's decryption gives search: its text, and for an attachment
// its caption and whether it is a voice message.
struct ChatSearchPlain {
    QString text;
    bool attachment = false;
    QString caption;
    bool voice = false;
};

// Decrypted texts by event and ciphertext, oldest dropped first beyond the
// bound; a changed ciphertext under the same event id misses.
class ChatSearchTextCache {
public:
    static constexpr int kMaxEntries = 12'000;

    static QString keyFor(const QString& eventId, const QString& ciphertextB64);
    const ChatSearchPlain* find(const QString& key) const;
    void insert(const QString& key, ChatSearchPlain plain);
    int size() const { return static_cast<int>(_order.size()); }

private:
    QHash<QString, ChatSearchPlain> _entries;
    std::deque<QString> _order;
};

// The displayed offsets of the non-overlapping occurrences of `needle`
// (lower case) in the view's plain text, at most `maxHits`.
QList<int> chatSearchOccurrences(const ChatSearchableView& view, const QString& needle, int maxHits);

} // namespace quorvell
