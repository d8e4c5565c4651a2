#pragma once

// History between the account's own devices: asking the other devices for
// history, answering their requests from this store page by page (at most 5
// pages of 50 rows per request, each page one chunk sent to the requesting
// device alone), and storing received chunks re-encrypted under this
// device's content key, with one progress signal per applied chunk.

#include "devices/history_transfer_protocol.h"
#include "session/session_service.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>

namespace quorvell {

class AppDb;
class CryptoProvider;
class RuntimeContext;

class HistoryTransferHost {
public:
    virtual ~HistoryTransferHost() = default;
    // The open store, or null.
    virtual AppDb* historyStore() = 0;
    // The content-key cipher, or null before the key is loaded.
    virtual const CryptoProvider* historyContentCipher() = 0;
    virtual QString historyProfileId() const = 0;
    virtual QString historyDeviceId() const = 0;
    virtual bool historyIsOwnDevice(const QString& deviceId) const = 0;
    // This device and every known own device, for the unread queries.
    virtual QStringList historyOwnDeviceIds() const = 0;
    // The profile's devices other than this one.
    virtual QCoro::Task<QStringList> historyListRecipientDevices(QString profileId, QString thisDeviceId) = 0;
    // A non-strict control message to the own profile aimed at the targets;
    // with a TTL the relay flush is forced.
    virtual QCoro::Task<void> historySendControlMessage(
        QString profileId, QString text, QStringList targetDeviceIds, std::optional<int64_t> ttlSeconds)
        = 0;
    // The conversation was cleared at or after that time.
    virtual QCoro::Task<bool> historyDroppedByClearCutoff(QString convoId, int64_t createdAtMs) = 0;
    virtual void historyKickDisappearingSweep() = 0;
    virtual void historyNotifyChanged() = 0;
};

class HistoryTransferService : public QObject, public SessionService {
    Q_OBJECT
public:
    const char* serviceName() const override { return "history_transfer"; }
    // Ends the progress stream and the answers in progress.
    void stop() override { _stopped = true; }

    static constexpr int kMaxPagesPerAnswer = 5;
    static constexpr int64_t kInFlightLimitMs = 300'000;

    HistoryTransferService(RuntimeContext& ctx, HistoryTransferHost& host, QObject* parent = nullptr);
    ~HistoryTransferService() override;

    // Never throws; sends nothing without another own device.
    QCoro::Task<void> requestPeerHistory(QString requestId, std::optional<QString> convoId = std::nullopt,
        std::optional<QString> cursor = std::nullopt, std::optional<int64_t> sinceMs = std::nullopt,
        std::optional<int64_t> ttlSeconds = std::nullopt);
    // A history command from the inbound path. Only an own device (or the
    // own profile) is heard; a request is answered in the background, a
    // chunk is applied before this returns. True: the text was a history
    // command (handled, whatever came of it).
    QCoro::Task<bool> handlePeerHistoryCommand(QString text, QString senderDeviceId, QString senderProfileId);

    QCoro::Task<void> _respondToPeerHistoryRequest(
        PeerHistoryRequest request, QString senderDeviceId, QString ownProfileId);
    QCoro::Task<void> _sendPeerHistoryChunk(PeerHistoryChunk chunk, QString ownProfileId, QString targetDeviceId);
    QCoro::Task<std::optional<PeerHistoryGroupMeta>> _buildPeerHistoryGroupMeta(QString convoId);
    QCoro::Task<void> _applyPeerHistoryChunk(PeerHistoryChunk chunk);
    QCoro::Task<void> _applyPeerHistoryGroupMeta(PeerHistoryGroupMeta meta);
    QCoro::Task<void> _desktopSettleImportedReadState(QSet<QString> convoIds);
    void _gcPeerHistoryInFlight(int64_t nowMs);

    int64_t peerHistoryBackfilledCount() const { return _backfilledCount; }
    int64_t peerHistoryGroupsHydrated() const { return _groupsHydrated; }
    int64_t peerHistoryLastChunkAtMs() const { return _lastChunkAtMs; }
    bool isAnswering(const QString& requestId, const QString& deviceId) const
    {
        return _peerHistoryInFlight.contains(requestId + QLatin1Char('@') + deviceId);
    }

Q_SIGNALS:
    // One per applied chunk.
    void peerHistoryChunks(const PeerHistoryChunkProgress& progress);

private:
    void _logHistoryFailure(const QString& name, const QString& error);

    RuntimeContext& _ctx;
    HistoryTransferHost& _host;
    QHash<QString, int64_t> _peerHistoryInFlight;
    int64_t _backfilledCount = 0;
    int64_t _groupsHydrated = 0;
    int64_t _lastChunkAtMs = 0;
    bool _stopped = false;
};

} // namespace quorvell
