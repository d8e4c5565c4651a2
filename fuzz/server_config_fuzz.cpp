// Arbitrary configuration documents through the canonical texts, the block
// verdicts and the flag records. The only failure allowed out is the type
// error of a text value or signature field of the wrong kind.

#include "server_config/config_signatures.h"
#include "server_config/feature_share_flags.h"
#include "server_config/flag_families.h"
#include "server_config/rollout.h"

#include <cstddef>
#include <cstdint>

using namespace quorvell;

namespace {

const ConfigKeys& fuzzKeys()
{
    return ConfigKeys::builtIn();
}

template <class Family> void build(const Json& doc)
{
    for (bool verified : {false, true}) {
        try {
            const Family f = Family::fromConfigResponse(doc, verified);
            (void)f.toString();
            (void)f.hash();
        } catch (const ConfigTypeError&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto doc = parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!doc) {
        (void)rolloutBucketFor("client2-voice_lane_share-v1|",
            QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
        return 0;
    }
    for (const auto& spec : signedConfigBlocks()) {
        try {
            (void)verifyBlockSignature(*doc, spec.block, fuzzKeys());
        } catch (const ConfigTypeError&) {
        }
        auto it = doc->is_object() ? doc->find(spec.block) : doc->end();
        if (doc->is_object() && it != doc->end() && it->is_object()) {
            try {
                (void)canonicalText(spec, *it);
            } catch (const ConfigTypeError&) {
            }
        }
    }
    (void)verifiedPayloadIssuedAtMs(*doc, fuzzKeys());
    build<TransportFlags>(*doc);
    build<ServerAuthFlags>(*doc);
    build<PrekeyFlags>(*doc);
    build<StickerFlags>(*doc);
    build<MediaFlags>(*doc);
    build<PrivacyFlags>(*doc);
    build<DisappearingFlags>(*doc);
    build<CallFlags>(*doc);
    build<MultideviceFlags>(*doc);
    build<HandshakeFlags>(*doc);
    build<Rooms2Flags>(*doc);
    build<RoomFlags>(*doc);
    build<IdentityFlags>(*doc);
    build<ReliabilityFlags>(*doc);
    build<SupportConfig>(*doc);
    build<Client2Flags>(*doc);
    build<Client3Flags>(*doc);
    build<Heal1Flags>(*doc);
    build<Calls2Flags>(*doc);
    try {
        (void)AppUpdateInfo::fromSignedConfig(*doc, true);
    } catch (const ConfigTypeError&) {
    }
    return 0;
}
