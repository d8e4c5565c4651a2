// Kept room wires, resend marks and the convergence queries of the delivery
// backstops.
#include "storage/app_db_rooms.h"

#include "storage/app_db_sql_p.h"

namespace quorvell {

using namespace app_db_sql;

namespace {

constexpr const char* kWireGet
    = "SELECT epoch, room_id, wire_b64 FROM room_outbound_wires WHERE payload_event_id = ? LIMIT 1;";
constexpr const char* kMarkResent = "INSERT OR REPLACE INTO room_outbound_resends(payload_event_id, member_profile_id, "
                                    "resent_at_ms) VALUES(?, ?, ?);";
constexpr const char* kEnvelopesClear = "DELETE FROM room_outbound_envelopes; DELETE FROM room_outbound_resends;";
constexpr const char* kPruneWireMarks = "DELETE FROM room_outbound_resends WHERE payload_event_id IN "
                                        "(SELECT payload_event_id FROM room_outbound_wires WHERE created_at_ms < ?);";
constexpr const char* kPruneWires
    = "DELETE FROM room_outbound_wires WHERE created_at_ms < ? OR NOT EXISTS "
      "(SELECT 1 FROM events e WHERE e.payload_event_id = room_outbound_wires.payload_event_id);";
constexpr const char* kPruneEnvelopeMarks
    = "DELETE FROM room_outbound_resends WHERE payload_event_id IN "
      "(SELECT payload_event_id FROM room_outbound_envelopes WHERE created_at_ms < ?);";
constexpr const char* kPruneEnvelopes = "DELETE FROM room_outbound_envelopes WHERE created_at_ms < ?;";
// A message's effective time is its schedule when set, else its creation:
// COALESCE(scheduled_at_ms, created_at_ms).
constexpr const char* kRoomsUndelivered
    = "SELECT convo_id FROM events WHERE substr(convo_id, 1, 6) = 'group:' AND "
      "local_state = 'sent' AND COALESCE(scheduled_at_ms, created_at_ms) < ? GROUP BY convo_id;";
constexpr const char* kConvosUndelivered
    = "SELECT convo_id FROM events WHERE substr(convo_id, 1, 6) <> 'group:' AND substr(convo_id, 1, 4) <> 'req:' "
      "AND type IN ('msg', 'att', 'sticker') AND local_state = 'sent' AND COALESCE(scheduled_at_ms, created_at_ms) < ? "
      "GROUP BY convo_id;";
constexpr const char* kRoomsRecent
    = "SELECT DISTINCT convo_id FROM events WHERE substr(convo_id, 1, 6) = 'group:' AND sender_device_id = ? "
      "AND type IN ('msg', 'att', 'sticker') AND COALESCE(scheduled_at_ms, created_at_ms) > ? AND "
      "COALESCE(scheduled_at_ms, created_at_ms) < ? LIMIT 30;";
constexpr const char* kMissingReceipt
    = "SELECT e.event_id, e.payload_event_id, e.created_at_ms FROM events e WHERE e.convo_id = ? "
      "AND e.sender_device_id = ? AND e.type IN ('msg', 'att', 'sticker') AND COALESCE(e.payload_event_id, '') <> '' "
      "AND COALESCE(e.scheduled_at_ms, e.created_at_ms) < ? AND NOT EXISTS (SELECT 1 FROM room_message_receipts r "
      "WHERE r.payload_event_id = e.payload_event_id AND r.reader_profile_id = ?) "
      "ORDER BY e.created_at_ms ASC, e.rowid ASC LIMIT 1;";
constexpr const char* kOwed
    = "SELECT e.payload_event_id, e.created_at_ms FROM events e "
      "JOIN room_outbound_wires w ON w.payload_event_id = e.payload_event_id "
      "WHERE e.convo_id = ? AND e.sender_device_id = ? AND e.created_at_ms >= ? "
      "AND COALESCE(e.scheduled_at_ms, e.created_at_ms) < ? "
      "AND NOT EXISTS (SELECT 1 FROM room_message_receipts r WHERE r.payload_event_id = e.payload_event_id "
      "AND r.reader_profile_id = ?) "
      "AND NOT EXISTS (SELECT 1 FROM room_outbound_resends s WHERE s.payload_event_id = e.payload_event_id "
      "AND s.member_profile_id = ?) "
      "ORDER BY e.created_at_ms ASC, e.rowid ASC LIMIT 10;";

template <class... A> QStringList idsOf(SqlDatabase& db, const char* sql, const A&... args)
{
    auto st = db.prepare(sql);
    st.bindAll(args...);
    return trimmedNonEmptyColumn(st);
}

} // namespace

QCoro::Task<std::optional<RoomOutboundWire>> AppDbRooms::roomOutboundWireGet(QString payloadEventId)
{
    return run("room_outbound_wire_get", [payloadEventId](SqlDatabase& db) -> std::optional<RoomOutboundWire> {
        const auto row = queryRow(db, QLatin1String(kWireGet), payloadEventId);
        if (!row) {
            return std::nullopt;
        }
        return RoomOutboundWire{row->integer(u"epoch"), row->text(u"room_id"), row->text(u"wire_b64")};
    });
}

QCoro::Task<void> AppDbRooms::roomOutboundMarkResent(int64_t atMs, QString memberProfileId, QString payloadEventId)
{
    return run("room_outbound_mark_resent",
        [=](SqlDatabase& db) { db.exec(kMarkResent, payloadEventId, memberProfileId, atMs); });
}

QCoro::Task<void> AppDbRooms::roomOutboundEnvelopesClear()
{
    return run("room_outbound_envelopes_clear", [](SqlDatabase& db) { db.execScript(kEnvelopesClear); });
}

QCoro::Task<void> AppDbRooms::roomOutboundPrune(int64_t cutoffMs)
{
    auto wires = run(
        "room_outbound_prune_wires",
        [cutoffMs](SqlDatabase& db) {
            db.exec(kPruneWireMarks, cutoffMs);
            db.exec(kPruneWires, cutoffMs);
        },
        OnFailure::swallow);
    co_await std::move(wires);
    auto envelopes = run(
        "room_outbound_prune_envelopes",
        [cutoffMs](SqlDatabase& db) {
            db.exec(kPruneEnvelopeMarks, cutoffMs);
            db.exec(kPruneEnvelopes, cutoffMs);
        },
        OnFailure::swallow);
    co_await std::move(envelopes);
}

QCoro::Task<QStringList> AppDbRooms::roomIdsWithUndeliveredSends(int64_t beforeMs)
{
    return run("room_ids_undelivered", [beforeMs](SqlDatabase& db) { return idsOf(db, kRoomsUndelivered, beforeMs); });
}

QCoro::Task<QStringList> AppDbRooms::convoIdsWithUndeliveredSends(int64_t beforeMs)
{
    return run(
        "convo_ids_undelivered", [beforeMs](SqlDatabase& db) { return idsOf(db, kConvosUndelivered, beforeMs); });
}

QCoro::Task<QStringList> AppDbRooms::roomIdsWithRecentSends(int64_t sinceMs, QString ownDeviceId, int64_t beforeMs)
{
    return run("room_ids_recent_sends",
        [=](SqlDatabase& db) { return trimmedUnique(idsOf(db, kRoomsRecent, ownDeviceId, sinceMs, beforeMs)); });
}

QCoro::Task<std::optional<DbRow>> AppDbRooms::roomSendsMissingReceiptFrom(
    QString memberProfileId, QString roomConvoId, QString ownDeviceId, int64_t beforeMs)
{
    return run("room_sends_missing_receipt", [=](SqlDatabase& db) {
        return queryRow(db, QLatin1String(kMissingReceipt), roomConvoId, ownDeviceId, beforeMs, memberProfileId);
    });
}

QCoro::Task<DbRows> AppDbRooms::roomSendsOwedTo(
    int64_t sinceMs, QString memberProfileId, QString roomConvoId, QString ownDeviceId, int64_t beforeMs)
{
    return run("room_sends_owed_to", [=](SqlDatabase& db) {
        return queryRows(
            db, QLatin1String(kOwed), roomConvoId, ownDeviceId, sinceMs, beforeMs, memberProfileId, memberProfileId);
    });
}

} // namespace quorvell
