#pragma once

#include <QString>

namespace quorvell {

// The rules that decide how a receipt's status may replace a stored one.
// Every comparison first trims and lower-cases both texts.
struct MessageReceiptState {
    static QString normalize(const QString& state);
    // 1 for "delivered", 2 for "read", 0 for anything else.
    static int rank(const QString& state);
    // True when the incoming status ranks at least as high as the stored one.
    static bool canPromote(const QString& stored, const QString& incoming);
};

// The rules of an event's delivery state ("received", "scheduled",
// "pending", "sending", "retry", "sent", "delivered", "read", "failed").
// Every comparison first trims and lower-cases both texts.
struct MessageLocalState {
    static QString normalize(const QString& state) { return MessageReceiptState::normalize(state); }
    // "pending", "sending", "retry" and "scheduled".
    static bool isOutgoingInFlight(const QString& state);
    // "failed" and "read".
    static bool isTerminal(const QString& state);
    // "pending", "sending", "retry" and "failed": the states in which the
    // conversation screen offers its send-state menu.
    static bool isOutgoingActionable(const QString& state);
    // Whether an event may move from current to target.
    static bool canPromote(const QString& current, const QString& target);
};

} // namespace quorvell
