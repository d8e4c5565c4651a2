#pragma once

#include "storage/app_db_area.h"
#include "storage/app_db_records.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

// Skipped message keys of the pairwise ratchet, the capability lists of peer
// devices, and the marks of devices known to sign their handshakes.
class AppDbKeys : public AppDbArea {
public:
    static constexpr int kSkippedKeysKeepPerPeer = 2000;

    explicit AppDbKeys(AppDb& db)
        : AppDbArea(db)
    {
    }

    static std::optional<SkippedKeyRow> skippedKeyGet(
        const QString& peerDeviceId, const QString& dhPubB64, int64_t msgNum, Txn& txn);
    // A key already stored keeps its first value and time.
    static void skippedKeyUpsert(
        const QString& peerDeviceId, const QString& dhPubB64, const QByteArray& mkB64, int64_t msgNum, Txn& txn);
    static void skippedKeysUpsertMany(
        const QString& peerDeviceId, const std::vector<SkippedKeyEntry>& entries, Txn& txn);
    static void skippedKeyDelete(const QString& peerDeviceId, const QString& dhPubB64, int64_t msgNum, Txn& txn);
    // Keeps the newest 2,000 keys of the peer; answers how many went.
    static int64_t skippedKeysTrimForPeer(const QString& peerDeviceId, Txn& txn);
    // Delete keys stored before the cutoff; answer how many went.
    QCoro::Task<int64_t> skippedKeysPrune(int64_t cutoffMs);
    static int64_t skippedKeysPrune(int64_t cutoffMs, Txn& txn);
    QCoro::Task<int64_t> roomSkippedKeysPrune(int64_t cutoffMs);
    static int64_t roomSkippedKeysPrune(int64_t cutoffMs, Txn& txn);

    // Never fails: a failing write leaves the previous list.
    QCoro::Task<void> deviceCapsPut(QStringList caps, QString deviceId, int64_t updatedAtMs);
    // Never fails: a failing query ends the search with what was found.
    QCoro::Task<QSet<QString>> deviceIdsWithCap(QString cap, QStringList deviceIds);

    // Never fails: none on any failure.
    QCoro::Task<std::optional<QString>> handshakeSigCapableKey(QString deviceId);
    QCoro::Task<void> handshakeSigCapableSet(QString deviceId, QString value);
};

} // namespace quorvell
