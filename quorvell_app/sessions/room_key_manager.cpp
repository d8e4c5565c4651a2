// Room sender keys on the store.
#include "sessions/room_key_manager.h"

#include "crypto/crypto_errors.h"
#include "crypto/primitives.h"
#include "storage/app_db.h"
#include "storage/app_db_room_keys.h"

#include <algorithm>

namespace quorvell {

namespace {

std::optional<SecretBytes<32>> key32(const std::optional<QByteArray>& bytes)
{
    SecretBytes<32> k;
    if (!bytes || !SecretBytes<32>::fromByteArray(*bytes, k)) {
        return std::nullopt;
    }
    return k;
}

QByteArray bytesOf(const SecretBytes<32>& k)
{
    return k.toByteArray();
}

} // namespace

QString RoomKeyGrant::toString() const
{
    return QStringLiteral("RoomKeyGrant(%1, epoch=%2, counter=%3, key=<redacted>)").arg(roomId).arg(epoch).arg(counter);
}

QStringList RoomKeyManager::canonicalMembers(const QStringList& deviceIds)
{
    QStringList out;
    for (const auto& raw : deviceIds) {
        const QString id = raw.trimmed();
        if (!id.isEmpty() && !id.contains(QLatin1Char(','))) {
            out << id;
        }
    }
    out.removeDuplicates();
    std::sort(out.begin(), out.end());
    return out;
}

QCoro::Task<std::optional<QString>> RoomKeyManager::rotationReason(QStringList members, int64_t nowMs, QString roomId)
{
    auto& rk = _store;
    const auto row = co_await rk.roomSendKeyGet(roomId);
    if (!row) {
        co_return QStringLiteral("first_use");
    }
    const QStringList snapshot = co_await rk.roomMemberSnapshotGet(roomId);
    if (snapshot != members) {
        co_return QStringLiteral("membership");
    }
    if (row->createdAtMs > 0 && nowMs - row->createdAtMs > kMaxEpochAgeMs) {
        co_return QStringLiteral("age");
    }
    if (row->counter >= kMaxSendsPerEpoch) {
        co_return QStringLiteral("exhausted");
    }
    if (!row->signingSeed || row->signingSeed->size() != 32) {
        co_return QStringLiteral("unsigned");
    }
    co_return std::nullopt;
}

QCoro::Task<void> RoomKeyManager::rotate(QStringList members, int64_t nowMs, QString roomId)
{
    const RoomKeyChain chain;
    const QByteArray chainKey = bytesOf(chain.randomKey());
    const QByteArray seed = bytesOf(RoomMessageSignature::newSeed());
    const QStringList canonical = canonicalMembers(members);
    // Closures stay out of co_await expressions: GCC 12 may destroy them twice.
    auto write = _store.runInTransaction([=](AppDb::Txn& txn) {
        const auto row = AppDbRoomKeys::roomSendKeyGet(roomId, txn);
        const int64_t epoch = row ? row->epoch + 1 : 1;
        AppDbRoomKeys::roomSendKeyPut(roomId, epoch, chainKey, nowMs, seed, txn);
        // Nobody holds the new epoch yet.
        AppDbRoomKeys::roomKeyDeliveryClear(roomId, txn);
        AppDbRoomKeys::roomMemberSnapshotPut(roomId, canonical, nowMs, txn);
    });
    co_await std::move(write);
}

QCoro::Task<RoomSendOutcome> RoomKeyManager::prepareSend(
    QStringList memberDeviceIds, QString selfDeviceId, int64_t nowMs, QString roomId)
{
    const QStringList members = canonicalMembers(memberDeviceIds);
    const auto reason = co_await rotationReason(members, nowMs, roomId);
    if (reason) {
        co_await rotate(members, nowMs, roomId);
    }
    const auto row = co_await _store.roomSendKeyGet(roomId);
    if (!row) {
        throw crypto::StateError("room send key missing after rotation: " + roomId.toStdString());
    }
    QStringList others = members;
    others.removeAll(selfDeviceId);
    const QStringList missing = co_await recipientsMissingKey(others, roomId);
    if (!missing.isEmpty()) {
        co_return RoomSendBlocked{missing, reason};
    }
    const auto chainKey = key32(row->chainKey);
    if (!chainKey) {
        throw crypto::StateError("room send key is corrupt: " + roomId.toStdString());
    }
    auto step = RoomKeyChain::step(*chainKey, roomId);
    RoomSendSlot slot;
    slot.signingSeed = key32(row->signingSeed);
    slot.roomId = roomId;
    slot.senderDeviceId = selfDeviceId;
    slot.epoch = row->epoch;
    slot.counter = row->counter;
    slot.messageKey = std::move(step.messageKey);
    slot.nextChainKey = std::move(step.nextChainKey);
    co_return RoomSendReady{std::move(slot)};
}

QCoro::Task<QStringList> RoomKeyManager::recipientsMissingKey(QStringList deviceIds, QString roomId)
{
    auto& rk = _store;
    const auto row = co_await rk.roomSendKeyGet(roomId);
    if (!row) {
        co_return QStringList{};
    }
    QStringList missing;
    for (const auto& id : canonicalMembers(deviceIds)) {
        const auto confirmed = co_await rk.roomKeyConfirmedEpoch(roomId, id);
        if (!confirmed || *confirmed < row->epoch) {
            missing << id;
        }
    }
    co_return missing;
}

QCoro::Task<bool> RoomKeyManager::commitSend(const RoomSendSlot& slot)
{
    return _store.roomSendKeyAdvance(slot.roomId, slot.epoch, bytesOf(slot.nextChainKey), slot.counter + 1);
}

QCoro::Task<std::optional<RoomKeyGrant>> RoomKeyManager::keyGrantFor(QString roomId)
{
    const auto row = co_await _store.roomSendKeyGet(roomId);
    if (!row) {
        co_return std::nullopt;
    }
    RoomKeyGrant grant{roomId, row->epoch, row->counter, row->chainKey, std::nullopt};
    if (const auto seed = key32(row->signingSeed)) {
        grant.signingPub = RoomMessageSignature::publicKeyForSeed(*seed);
    }
    co_return grant;
}

QCoro::Task<bool> RoomKeyManager::acceptKeyGrant(QByteArray chainKey, int64_t counter, int64_t epoch, int64_t nowMs,
    QString roomId, QString senderDeviceId, std::optional<QByteArray> signingPub)
{
    if (chainKey.size() != 32 || (signingPub && signingPub->size() != 32)) {
        co_return false;
    }
    auto& rk = _store;
    if (co_await rk.roomRecvKeyGet(roomId, senderDeviceId, epoch)) {
        co_return false; // the first grant of an epoch is the one kept
    }
    co_await rk.roomRecvKeyPut(roomId, senderDeviceId, epoch, chainKey, counter, nowMs, signingPub);
    co_return true;
}

QCoro::Task<std::optional<RoomRecvSlot>> RoomKeyManager::openInbound(
    int64_t counter, int64_t epoch, QString roomId, QString senderDeviceId)
{
    auto& rk = _store;
    const auto skipped = co_await rk.roomSkippedKeyGet(roomId, senderDeviceId, epoch, counter);
    const auto row = co_await rk.roomRecvKeyGet(roomId, senderDeviceId, epoch);
    RoomRecvSlot slot;
    slot.signingPub = row ? row->signingPub : std::nullopt;
    slot.roomId = roomId;
    slot.from = senderDeviceId;
    slot.epoch = epoch;
    slot.counter = counter;
    if (auto mk = key32(skipped)) {
        slot.messageKey = std::move(*mk);
        slot.fromSkipped = true;
        co_return slot;
    }
    if (!row) {
        co_return std::nullopt;
    }
    const auto chainKey = key32(row->chainKey);
    if (!chainKey || counter < row->counter) {
        co_return std::nullopt;
    }
    auto advance = RoomKeyChain::advanceTo(*chainKey, row->counter, roomId, counter);
    if (!advance) {
        co_return std::nullopt;
    }
    slot.messageKey = std::move(advance->messageKey);
    slot.nextChainKey = std::move(advance->nextChainKey);
    slot.skipped = std::move(advance->skipped);
    co_return slot;
}

QCoro::Task<void> RoomKeyManager::commitInbound(int64_t nowMs, const RoomRecvSlot& slot)
{
    // Copied out now: the slot may be gone before the writes finish.
    std::vector<std::pair<int64_t, QByteArray>> skipped;
    for (const auto& [position, key] : slot.skipped) {
        skipped.emplace_back(position, bytesOf(key));
    }
    std::optional<QByteArray> next;
    if (slot.nextChainKey) {
        next = bytesOf(*slot.nextChainKey);
    }
    return _commitInbound(
        nowMs, slot.roomId, slot.from, slot.epoch, slot.counter, slot.fromSkipped, std::move(skipped), std::move(next));
}

QCoro::Task<void> RoomKeyManager::_commitInbound(int64_t nowMs, QString roomId, QString from, int64_t epoch,
    int64_t counter, bool fromSkipped, std::vector<std::pair<int64_t, QByteArray>> skipped,
    std::optional<QByteArray> nextChainKey)
{
    auto& rk = _store;
    if (fromSkipped) {
        co_await rk.roomSkippedKeyDelete(roomId, from, epoch, counter);
        co_return;
    }
    for (const auto& [position, key] : skipped) {
        co_await rk.roomSkippedKeyPut(roomId, from, epoch, position, key, nowMs);
    }
    if (nextChainKey) {
        co_await rk.roomRecvKeyAdvance(roomId, from, epoch, *nextChainKey, counter + 1, nowMs);
    }
}

QCoro::Task<bool> RoomKeyManager::isSpentPosition(
    int64_t counter, int64_t epoch, QString roomId, QString senderDeviceId)
{
    auto& rk = _store;
    const auto row = co_await rk.roomRecvKeyGet(roomId, senderDeviceId, epoch);
    if (!row || counter >= row->counter) {
        co_return false;
    }
    co_return !(co_await rk.roomSkippedKeyGet(roomId, senderDeviceId, epoch, counter)).has_value();
}

} // namespace quorvell
