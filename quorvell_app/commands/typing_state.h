#pragma once

// Who is typing where, in memory only: per conversation until when someone
// types, the latest typer and each typer's own expiry. Plain logic; the
// service drives it with the scheduler's time and owns the sweep timer.

#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace quorvell {

class TypingState {
public:
    // A start raises the conversation's and the sender's expiry; a stop
    // ends only the sender's typing (the conversation stays typing while
    // another typer's start holds). True when something changed.
    bool start(const QString& key, const QString& senderProfileId, int64_t expiresAtMs);
    bool stop(const QString& key, const QString& senderProfileId);
    // Ends every typer of the conversation (a message from it arrived).
    bool clear(const QString& key);
    // Drops what expired at or before now; true when something went.
    bool purge(int64_t nowMs);

    bool empty() const { return _expiry.isEmpty(); }
    bool isTyping(const QString& key, int64_t nowMs) const;
    // Current typers, latest expiry first, without the own profile.
    QStringList typers(const QString& key, int64_t nowMs, const QString& ownProfileId) const;
    std::optional<QString> lastTyper(const QString& key, int64_t nowMs) const;

private:
    QHash<QString, int64_t> _expiry;
    QHash<QString, QString> _lastTyper;
    QHash<QString, QHash<QString, int64_t>> _typers;
};

} // namespace quorvell
