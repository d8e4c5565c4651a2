// Key-server answer bodies through every answer reader the client uses: an
// answer that is no JSON object is the client's invalid-payload error, and
// each reader either reads or throws the error it names.

#include "core/json.h"
#include "transport/keys_client_parse.h"

#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace quorvell;
    Json answer;
    try {
        answer = keys_answer::decode(
            QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)), QStringLiteral("op"));
    } catch (const KeysError&) {
        return 0;
    }
    (void)keys_answer::flag(answer, "ok");
    (void)keys_answer::bundleDevices(answer);
    (void)keys_answer::deviceSelfStatus(answer);
    (void)keys_answer::deviceIds(answer);
    for (const KeysDeviceStatus& status : keys_answer::deviceStatuses(answer)) {
        if (status.deviceId.isEmpty()) {
            __builtin_trap();
        }
        (void)status.hasBundleMetadata();
    }
    (void)keys_answer::profileOfDevice(answer);
    (void)keys_answer::publishResult(answer);
    try {
        (void)keys_answer::deviceChallenge(answer);
    } catch (const KeysError&) {
    }
    try {
        (void)keys_answer::registerDeviceProof(answer);
    } catch (const KeysPolicyFailure& failure) {
        (void)failure.isTransientRetryable();
    }
    try {
        (void)keys_answer::createdProfile(answer);
    } catch (const KeysError&) {
    }
    (void)keys_answer::profileSearch(answer);
    (void)keys_answer::profileInactivity(answer);
    (void)keys_answer::backup(answer);
    (void)keys_answer::backupAccessSalt(answer);
    try {
        (void)keys_answer::profileMeta(answer);
    } catch (const KeysError&) {
    }
    (void)keys_answer::eliteBadge(answer, QStringLiteral("p"));
    return 0;
}
