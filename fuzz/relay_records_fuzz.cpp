// Relay answers through every result-record reader, the ICE configuration,
// the signed catalogues and the health answer: a reader takes the answer or
// refuses it with the error type it names, nothing else escapes.

#include "core/json.h"
#include "models/call_ice_config.h"
#include "transport/catalog_common.h"
#include "transport/cosmetics_catalog_client.h"
#include "transport/relay_call_records.h"
#include "transport/relay_http_records.h"
#include "transport/relay_json.h"
#include "transport/relay_room_records.h"
#include "transport/service_health_status.h"
#include "transport/sticker_catalog_client.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>

namespace {

using quorvell::Json;

template <class Record> void readRecord(const Json& answer)
{
    try {
        (void)Record::fromJson(answer);
    } catch (const quorvell::RelayJsonTypeError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace quorvell;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const ServiceHealthStatus health
            = ServiceHealthStatus::fromHttpResponse(QStringLiteral("relay"), QString::fromUtf8(text));
        (void)health.protocolWindowLabel();
        (void)health.releaseMetadataLabel();
    } catch (const std::exception&) { // documented as "throws", of no named type
    }
    const auto answer = parseJsonObject(text);
    if (!answer) {
        return 0;
    }
    readRecord<RelayActiveDevicesSnapshot>(*answer);
    readRecord<RelayCallSessionSnapshot>(*answer);
    readRecord<RelaySupportReplies>(*answer);
    readRecord<RelayRoom>(*answer);
    readRecord<RelayRoomMembership>(*answer);
    readRecord<RelayRoomCreateResult>(*answer);
    readRecord<RelayRoomStateMutationResult>(*answer);
    readRecord<RelayRoomMembershipMutationResult>(*answer);
    readRecord<RelayRoomMembersSnapshot>(*answer);
    readRecord<RelayRoomOwnershipTransferResult>(*answer);
    readRecord<RelayRoomDeleteResult>(*answer);
    readRecord<RelayRoomInviteLink>(*answer);
    readRecord<RelayRoomInviteLinkMutationResult>(*answer);
    readRecord<RelayRoomInviteLinksSnapshot>(*answer);
    readRecord<RelayRoomInvitePreview>(*answer);
    readRecord<RelayRoomInviteRedeemResult>(*answer);
    readRecord<RelayRoomMessageAdmissionResult>(*answer);
    readRecord<RelayRoomCall>(*answer);
    readRecord<RelayRoomCallParticipant>(*answer);
    readRecord<RelayRoomCallSnapshot>(*answer);
    readRecord<RelayRoomCallMutationResult>(*answer);
    readRecord<RelayRoomCallE2eeReadiness>(*answer);
    readRecord<RelayRoomCallMediaBackend>(*answer);
    readRecord<RelayRoomCallMediaSignalDescriptor>(*answer);
    readRecord<RelayRoomCallMediaParticipant>(*answer);
    readRecord<RelayRoomCallMediaSession>(*answer);
    readRecord<RemoteStickerCatalogManifest>(*answer);
    readRecord<RemoteCosmeticsManifest>(*answer);
    try {
        (void)RelayDeviceLiveness::fromJson(*answer);
    } catch (const RelayJsonTypeError&) {
    }
    try {
        const CallIceConfigSnapshot ice = CallIceConfigSnapshot::fromJson(*answer);
        (void)ice.hasUsableRelayServers();
        (void)ice.hasConfiguredIceServers();
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
