#pragma once

// The delivery-state steps that several areas run inside their own jobs on
// the store thread (outbox marks, receipts, resend sweeps): the state update
// under the promotion rule, its log row, the diagnostic snapshot and the
// attempt log. Callers hold the transaction.

#include "storage/app_db_delivery_records.h"
#include "storage/sql_database.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace quorvell {

class RuntimeContext;

namespace delivery_state {

// Makes sure local_kv exists (it is made at first use, not with the schema).
void ensureLocalKv(SqlDatabase& db);

// The event's local_state ("" when NULL), or none when there is no event.
std::optional<QString> eventLocalState(SqlDatabase& db, const QString& eventId);

// Moves the event to localState when MessageLocalState::canPromote allows
// it: writes the text unchanged, records the transition, raises the
// conversation's local-state change on ctx (when given). False when the
// event is missing or the rule refuses.
bool updateEventLocalState(SqlDatabase& db, RuntimeContext* ctx, int64_t nowMs, const QString& eventId,
    const QString& localState, const std::optional<QString>& reasonCode);

// Appends a state-log row unless the normalised states are equal, and in
// both cases refreshes the snapshot.
void _recordMessageStateTransition(SqlDatabase& db, int64_t nowMs, std::optional<QString> convoId,
    const QString& eventId, const QString& newState, const std::optional<QString>& previousState,
    const std::optional<QString>& reasonCode);

// Rewrites the event's diagnostic snapshot from its outbox rows.
void _upsertMessageDiagSnapshot(SqlDatabase& db, int64_t nowMs, const QString& eventId,
    std::optional<QString> convoId = std::nullopt, std::optional<QString> correlationId = std::nullopt,
    std::optional<QString> messageState = std::nullopt);

std::optional<QString> _lookupConvoIdForEvent(SqlDatabase& db, const QString& eventId);
// The newest non-empty correlation id of the event's outbox rows.
std::optional<QString> _lookupCorrelationIdForEvent(SqlDatabase& db, const QString& eventId);

// Inserts the attempt row and refreshes its event's snapshot.
void messageAttemptLogAppend(SqlDatabase& db, int64_t nowMs, const MessageAttempt& attempt);

} // namespace delivery_state

} // namespace quorvell
