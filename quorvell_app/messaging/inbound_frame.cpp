#include "messaging/inbound_frame.h"

#include <algorithm>

namespace quorvell {

QString deviceCapsText(const QStringList& caps)
{
    QStringList distinct = caps;
    distinct.removeDuplicates();
    std::sort(distinct.begin(), distinct.end());
    return distinct.join(QLatin1Char(','));
}

QString provisionalConvoId(const QString& deviceId)
{
    return QLatin1StringView(kProvisionalConvoPrefix) + deviceId;
}

bool needsProvisionalMerge(const QString& deviceId, const QString& profileId)
{
    return provisionalConvoId(deviceId) != profileId;
}

bool isProfileReverifyDue(int64_t nowMs, int64_t lastLookupAtMs)
{
    return nowMs - lastLookupAtMs >= kProfileReverifySpacingMs;
}

bool SilenceRecoveryPlanner::isEligibleConvoId(QStringView convoId)
{
    if (convoId.trimmed().isEmpty() || convoId == QLatin1StringView("demo")) {
        return false;
    }
    for (const char* prefix : {"group:", "dev:", "demo:"}) {
        if (convoId.startsWith(QLatin1StringView(prefix))) {
            return false;
        }
    }
    return true;
}

InboundStaleRefresh decideInboundStaleRefresh(int64_t nowMs, int64_t lastOkAtMs, int64_t lastTryAtMs)
{
    InboundStaleRefresh d;
    d.lastOkAgeMs = lastOkAtMs == 0 ? -1 : nowMs - lastOkAtMs;
    if (lastOkAtMs != 0 && nowMs - lastOkAtMs < kPeerDevicesFreshMs) {
        return d;
    }
    if (lastTryAtMs != 0 && nowMs - lastTryAtMs < kPeerDeviceRefreshSpacingMs) {
        return d;
    }
    d.refresh = true;
    return d;
}

bool shouldRefreshOnNewSenderDevice(bool backgroundMode, const QString& peerProfileId, const QString& deviceId,
    const QStringList& storedDeviceIds, int64_t nowMs, int64_t lastRefreshAtMs)
{
    const QString peer = peerProfileId.trimmed();
    const QString device = deviceId.trimmed();
    if (backgroundMode || peer.isEmpty() || device.isEmpty() || peer.startsWith(QLatin1StringView("group:"))
        || peer.startsWith(QLatin1StringView("dev:"))) {
        return false;
    }
    for (const QString& known : storedDeviceIds) {
        if (known.trimmed() == device) {
            return false;
        }
    }
    return nowMs - lastRefreshAtMs >= kPeerDeviceRefreshSpacingMs;
}

DeviceRemapAction decideDeviceRemap(
    const QString& cachedProfileId, const QString& freshProfileId, std::optional<bool> cachedProfileHasVerifiedDevice)
{
    if (freshProfileId.isEmpty()) {
        return DeviceRemapAction::none;
    }
    if (freshProfileId == cachedProfileId) {
        return DeviceRemapAction::confirm;
    }
    if (!cachedProfileHasVerifiedDevice || *cachedProfileHasVerifiedDevice) {
        return DeviceRemapAction::keepVerified;
    }
    return DeviceRemapAction::remap;
}

} // namespace quorvell
