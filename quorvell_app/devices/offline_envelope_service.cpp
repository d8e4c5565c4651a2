#include "devices/offline_envelope_service.h"

#include "core/clock.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_inbox.h"
#include "storage/app_db_outbox.h"
#include "transport/envelope_file.h"

namespace quorvell {

namespace {

// A file with a field of the wrong JSON type is as damaged as any other
// malformed file: the caller gets the file error, not a generic one.
QCoro::Task<ParsedEnvelopeFile> parseOfflineFile(QByteArray bytes, std::optional<QString> knownKey)
{
    try {
        co_return co_await EnvelopeFile::parse(std::move(bytes), std::move(knownKey));
    } catch (const std::invalid_argument&) {
        throw EnvelopeFileException(QStringLiteral("bad_format"));
    }
}

} // namespace

OfflineEnvelopeService::OfflineEnvelopeService(RuntimeContext& ctx, OfflineEnvelopeHost& host)
    : _ctx(ctx)
    , _host(host)
{
}

QCoro::Task<std::optional<QByteArray>> OfflineEnvelopeService::exportOfflineEnvelopes(QString convoId)
{
    AppDb* db = _host.offlineStore();
    const QString profileId = _host.offlineProfileId().trimmed();
    const QString deviceId = _host.offlineDeviceId().trimmed();
    if (db == nullptr || profileId.isEmpty() || deviceId.isEmpty()) {
        throw OfflineEnvelopeStateError("state not ready");
    }
    const int64_t now = _ctx.clock().nowMs();
    const auto rows = co_await db->outbox().outboxEnvelopesForConvo(convoId.trimmed(), now - kExportWindowMs);
    if (rows.empty()) {
        co_return std::nullopt;
    }
    const auto identity = co_await _host.offlineIdentityKeyPair();
    std::vector<OfflineEnvelope> envelopes;
    envelopes.reserve(rows.size());
    for (const auto& row : rows) {
        envelopes.push_back(OfflineEnvelope{row.msgId, row.toDeviceId, row.ciphertextB64});
    }
    const size_t count = envelopes.size();
    QByteArray bytes = co_await EnvelopeFile::build(now, identity, std::move(envelopes), deviceId);
    _ctx.diag().event(QStringLiteral("offline_file"), QStringLiteral("exported"),
        {{QStringLiteral("count"), static_cast<qlonglong>(count)}});
    co_return bytes;
}

QCoro::Task<int> OfflineEnvelopeService::importOfflineEnvelopes(QByteArray fileBytes)
{
    AppDb* db = _host.offlineStore();
    const QString deviceId = _host.offlineDeviceId().trimmed();
    if (db == nullptr || deviceId.isEmpty()) {
        throw OfflineEnvelopeStateError("state not ready");
    }
    ParsedEnvelopeFile file = co_await parseOfflineFile(fileBytes, std::nullopt);
    if (const auto knownKey = co_await db->contacts().contactDeviceIdentityKey(file.fromDeviceId)) {
        // A known sender must have signed with its own key.
        file = co_await parseOfflineFile(fileBytes, knownKey);
    }
    const int64_t now = _ctx.clock().nowMs();
    int taken = 0;
    for (const auto& envelope : file.envelopes) {
        if (envelope.toDeviceId != deviceId) {
            continue;
        }
        if (co_await db->inbox().inboxHasSeen(envelope.msgId)) {
            continue;
        }
        co_await db->inbox().inboxQuarantineUpsert(
            envelope.msgId, envelope.ciphertextB64, now, std::nullopt, std::nullopt);
        ++taken;
    }
    _ctx.diag().event(QStringLiteral("offline_file"), QStringLiteral("imported"),
        {{QStringLiteral("count"), taken}, {QStringLiteral("total"), static_cast<qlonglong>(file.envelopes.size())},
            {QStringLiteral("sender_known"), file.senderKnown}});
    if (taken > 0) {
        co_await _host.offlineReplayAllQuarantine();
        _host.offlineNotifyChanged();
    }
    co_return taken;
}

} // namespace quorvell
