#include "transport/relay_http_records.h"

#include "core/json.h"
#include "transport/relay_json.h"

namespace quorvell {

std::optional<RelayDeviceLiveness> RelayDeviceLiveness::fromJson(const Json& obj)
{
    RelayDeviceLiveness d;
    d.deviceId = _jsonString(relayMember(obj, "device_id"));
    if (d.deviceId.isEmpty()) {
        return std::nullopt;
    }
    if (const Json* v = relayMember(obj, "last_signal_ms"); v != nullptr && !v->is_null()) {
        if (!v->is_number()) {
            throw RelayJsonTypeError("\"last_signal_ms\" is not a number");
        }
        d.lastSignalMs = json::truncatedInt(*v).value_or(0);
    }
    const Json* sup = relayMember(obj, "superseded");
    d.superseded = sup != nullptr && sup->is_boolean() && sup->get<bool>();
    return d;
}

RelayActiveDevicesSnapshot RelayActiveDevicesSnapshot::fromJson(const Json& obj)
{
    RelayActiveDevicesSnapshot s;
    s.deviceIds = relayTextList(relayMember(obj, "device_ids"));
    for (const Json* item : relayObjectList(relayMember(obj, "devices"))) {
        if (auto d = RelayDeviceLiveness::fromJson(*item)) {
            s.devices.push_back(std::move(*d));
        }
    }
    (void)_jsonString(relayMember(obj, "profile_id"));
    s.filterApplied = _jsonBool(relayMember(obj, "filter_applied"));
    if (const Json* v = relayMember(obj, "all_build_at_least"); v != nullptr && v->is_boolean()) {
        s.allBuildAtLeast = v->get<bool>();
    }
    return s;
}

std::optional<int64_t> RelayCallSessionSnapshot::_parseNullableInt(const Json* value)
{
    return quorvell::_parseNullableInt(value);
}

RelayCallSessionSnapshot RelayCallSessionSnapshot::fromJson(const Json& obj)
{
    RelayCallSessionSnapshot s;
    const Json* exists = relayMember(obj, "exists");
    s.exists = exists != nullptr && exists->is_boolean() && exists->get<bool>();
    const auto optionalText = [&obj](const char* key) -> std::optional<QString> {
        const Json* v = relayMember(obj, key);
        if (v == nullptr || v->is_null()) {
            return std::nullopt;
        }
        return _jsonString(v);
    };
    s.state = optionalText("state");
    s.lastAction = optionalText("last_action");
    s.endedAtMs = _parseNullableInt(relayMember(obj, "ended_at_ms"));
    for (const char* key :
        {"device_id", "call_id", "call_attempt_id", "peer_device_id", "direction", "last_signal_id"}) {
        (void)_jsonString(relayMember(obj, key)); // a wrong type fails the read
    }
    return s;
}

RelaySupportReplies RelaySupportReplies::fromJson(const Json& obj)
{
    RelaySupportReplies r;
    if (const Json* v = relayMember(obj, "support_cleared_at_ms"); v != nullptr && !v->is_null()) {
        if (!v->is_number()) {
            throw RelayJsonTypeError("\"support_cleared_at_ms\" is not a number");
        }
        r.clearedAtMs = json::truncatedInt(*v).value_or(0);
    }
    if (const Json* v = relayMember(obj, "replies"); v != nullptr && !v->is_null()) {
        if (!v->is_array()) {
            throw RelayJsonTypeError("\"replies\" is not a list");
        }
        for (const Json& item : *v) {
            if (item.is_object()) {
                r.replies.push_back(item);
            }
        }
    }
    return r;
}

} // namespace quorvell
