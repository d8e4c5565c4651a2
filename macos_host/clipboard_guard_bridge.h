#pragma once

#include "channels/channel_bus.h"

#include <QByteArray>
#include <QObject>

class QClipboard;

// Answers "changeCount" on "quorvell/clipboard_guard": a number that grows
// whenever anything is written to the system clipboard. Qt's clipboard
// signal raises it; each poll also compares a hash of the clipboard's
// formats and text with the previous poll, which catches a change whose
// signal never arrived (another program took the selection while this one
// did not own it). The host takes the first hash once the window's first
// frame is painted and the controller has started (reading the clipboard asks
// the window system and waits for its answers), or the first poll takes it
// if it comes sooner.
class ClipboardGuardBridge final : public QObject {
    Q_OBJECT
public:
    explicit ClipboardGuardBridge(QClipboard* clipboard, QObject* parent = nullptr);
    void attach(quorvell::ChannelBus& bus);
    int64_t changeCount();
    // Hashes the clipboard as the base the next poll compares with, unless a
    // base was already taken.
    void takeBaseline();

private:
    QByteArray contentHash() const;

    QClipboard* _clipboard;
    int64_t _count = 0;
    bool _signalledSincePoll = false;
    QByteArray _lastHash;
    bool _hasBaseline = false;
};
