#pragma once

// The floor a store-bound path is measured against: a bare SQLCipher
// connection with the store's settings (key, foreign keys, busy time-out,
// WAL, the default synchronous FULL) writing one ~600-byte row per commit,
// `commits` commits per unit of work, in a fresh file whose log has grown to
// its working size first. Answers units per second.

#include "core/secret.h"
#include "storage/sql_database.h"
#include "wal_sync_counter.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <memory>

namespace quorvell::bench {

struct FloorRun {
    double perSecond = 0;
    SyncCounts syncs; // of the timed part
};

inline FloorRun sqlcipherFloor(int units, int commits)
{
    QTemporaryDir dir;
    auto db = SqlDatabase::openFile(dir.filePath(QStringLiteral("floor.db")));
    db->execScript("PRAGMA cipher_log_level = NONE;");
    db->key(SecretBuffer(QByteArray("bench-passphrase")));
    db->execScript("PRAGMA foreign_keys = ON;");
    db->execScript("PRAGMA busy_timeout = 7000;");
    db->execScript("PRAGMA journal_mode = WAL;");
    db->execScript("CREATE TABLE rows(id TEXT PRIMARY KEY, convo TEXT NOT NULL, body TEXT NOT NULL, at INTEGER);"
                   "CREATE INDEX rows_by_convo ON rows(convo, at);");
    const QString body(600, QLatin1Char('x'));
    auto insert = db->prepare("INSERT INTO rows(id, convo, body, at) VALUES(?, 'c', ?, ?);");
    // Untimed: the log grows to its checkpoint size once, as the store's long
    // used log has; a growing file costs every sync a metadata write too.
    db->execScript("CREATE TABLE warm(body TEXT);");
    auto warm = db->prepare("INSERT INTO warm(body) VALUES(?);");
    for (int i = 0; i < 1200; ++i) {
        db->execScript("BEGIN IMMEDIATE;");
        warm.reset();
        warm.bindAll(body);
        warm.run();
        db->execScript("COMMIT;");
    }
    const SyncCounts before = WalSyncCounter::now();
    QElapsedTimer wall;
    wall.start();
    for (int u = 0; u < units; ++u) {
        for (int c = 0; c < commits; ++c) {
            db->execScript("BEGIN IMMEDIATE;");
            insert.reset();
            insert.bindAll(QStringLiteral("r-%1-%2").arg(u).arg(c), body, static_cast<int64_t>(u));
            insert.run();
            db->execScript("COMMIT;");
        }
    }
    const double seconds = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    return {seconds > 0 ? units / seconds : 0, WalSyncCounter::now() - before};
}

} // namespace quorvell::bench
