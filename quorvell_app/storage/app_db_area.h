#pragma once

#include "storage/app_db.h"

namespace quorvell {

// Base of the store's operation classes, one per area of tables (key-value,
// ratchet sessions, keys, room keys, receipts, ...). An area belongs to one
// AppDb object, which makes it; it keeps nothing of its own and reaches the
// database only through its object, so it follows the object's connection
// (adoptConnectionFrom) and ends with it.
//
// An asynchronous operation hands its statements to run() or transact() as
// one job; an operation on the caller's transaction is a static member that
// takes the Txn. After a co_await an operation touches its area only when
// guard() is still alive.
class AppDbArea {
public:
    AppDbArea(const AppDbArea&) = delete;
    AppDbArea& operator=(const AppDbArea&) = delete;

protected:
    using Txn = AppDb::Txn;
    using OnFailure = AppDb::OnFailure;

    explicit AppDbArea(AppDb& db)
        : _db(db)
    {
    }
    ~AppDbArea() = default;

    // Runs job(SqlDatabase&) on the store thread (see AppDb::OnFailure).
    template <class Job> auto run(const char* name, Job job, OnFailure onFailure = OnFailure::toCaller)
    {
        return _db.run(name, std::move(job), onFailure);
    }
    // Runs a short read job(SqlDatabase&) on the caller's thread on the
    // store's reader, or on the store thread without one (see AppDb::read).
    template <class Job> auto read(const char* name, Job job, OnFailure onFailure = OnFailure::toCaller)
    {
        return _db.read(name, std::move(job), onFailure);
    }
    // Runs job(Txn&) in one transaction on the store thread.
    template <class Job> auto transact(const char* name, Job job, OnFailure onFailure = OnFailure::toCaller)
    {
        return _db.transact(name, std::move(job), onFailure);
    }

    // "?,?,...,?" with n marks, for an IN list of bound values (at most
    // AppDb::kChunkSize of them per statement: see AppDb::chunkIds).
    static QString placeholders(qsizetype n)
    {
        QString s;
        s.reserve(n * 2);
        for (qsizetype i = 0; i < n; ++i) {
            s += i ? QStringLiteral(",?") : QStringLiteral("?");
        }
        return s;
    }

    AppDb& store() const { return _db; }
    // The runtime the store belongs to (its change hub, its log).
    RuntimeContext& runtime() const { return _db._ctx; }
    // The store's clock, for times taken on the store thread.
    std::shared_ptr<Clock> clock() const { return _db._clock; }
    // Expires with the store object (and so with this area).
    LifetimeToken guard() const { return _db._lifetime.token(); }

    // The object's in-memory counters.
    void noteOutgoingInsert(const QString& eventId, const QString& convoId)
    {
        ++_db._outgoingInsertSeq;
        _db._lastOutgoingInsertEventId = eventId;
        ++_db._outgoingInsertCountByConvo[convoId];
    }
    void noteRoomReceiptChange() { ++_db._roomReceiptSeq; }
    // Make sure of the tables that appear at first use.
    QCoro::Task<void> ensureRoomTopics() { return _db._ensureRoomTopics(); }
    QCoro::Task<void> ensureDesktopRoomNotes() { return _db._ensureDesktopRoomNotes(); }
    // Raises the local-state change of a conversation on the change hub.
    void notifyStateChanged(const QString& convoId) { AppDb::noteLocalStateChanged(_db._ctx, convoId); }

private:
    AppDb& _db;
};

} // namespace quorvell
