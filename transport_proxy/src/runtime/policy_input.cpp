#include "runtime/policy_input.h"

namespace brisolt {
namespace {

std::optional<std::uint64_t> optionalU64(const Json* j, std::string_view what)
{
    if (j == nullptr || j->is_null()) {
        return std::nullopt;
    }
    return readU64(*j, what);
}

} // namespace

PolicyInput PolicyInput::make(EndpointList list)
{
    PolicyInput in;
    in.list = std::move(list);
    in.race = Race{250, 3};
    return in;
}

Policy PolicyInput::toPolicy() const
{
    Policy p = Policy::make(list);
    p.memory = memory;
    p.network_id = network_id;
    p.allow_tor = allow_tor;
    p.allow_socks = allow_socks;
    p.race = race;
    p.response_timeout_ms = response_timeout_ms;
    return p;
}

PolicyInput readPolicyInput(std::string_view text)
{
    Json j = parseKeepingDuplicates(text);
    Members m(j, {"list", "memory", "network_id", "allow_tor", "allow_socks", "race", "response_timeout_ms"}, "policy");
    PolicyInput in;
    in.list = readEndpointList(m.required("list"));
    if (const Json* mem = m.get("memory")) {
        in.memory = readPathMemory(*mem);
    }
    if (const Json* n = m.get("network_id")) {
        in.network_id = readString(*n, "network_id");
    }
    if (const Json* t = m.get("allow_tor")) {
        in.allow_tor = readBool(*t, "allow_tor");
    }
    if (const Json* s = m.get("allow_socks")) {
        in.allow_socks = readBool(*s, "allow_socks");
    }
    if (const Json* r = m.get("race")) {
        in.race = readRace(*r);
    }
    in.response_timeout_ms = optionalU64(m.get("response_timeout_ms"), "response_timeout_ms");
    return in;
}

Json toJson(const PolicyInput& input)
{
    Json out = Json::object();
    out["list"] = toJson(input.list);
    out["memory"] = toJson(input.memory);
    out["network_id"] = input.network_id;
    out["allow_tor"] = input.allow_tor;
    out["allow_socks"] = input.allow_socks;
    out["race"] = toJson(input.race);
    out["response_timeout_ms"] = input.response_timeout_ms ? Json(*input.response_timeout_ms) : Json(nullptr);
    return out;
}

Json toJson(const Status& status)
{
    Json out = Json::object();
    out["port"] = status.port;
    out["current"] = status.current ? Json(*status.current) : Json(nullptr);
    out["current_kind"] = status.current_kind ? Json(*status.current_kind) : Json(nullptr);
    out["network_id"] = status.network_id;
    out["memory"] = toJson(status.memory);
    out["issued_at_ms"] = status.issued_at_ms;
    if (status.tor) {
        out["tor"] = toJson(*status.tor);
    }
    return out;
}

Status readStatus(std::string_view text)
{
    Json j = parseKeepingDuplicates(text);
    Members m(j, {"port", "current", "current_kind", "network_id", "memory", "issued_at_ms", "tor"}, "status");
    Status s;
    s.port = static_cast<std::uint16_t>(readU64(m.required("port"), "port", 65535));
    s.current = optionalU64(m.get("current"), "current");
    if (const Json* k = m.get("current_kind"); k != nullptr && !k->is_null()) {
        s.current_kind = readString(*k, "current_kind");
    }
    s.network_id = readString(m.required("network_id"), "network_id");
    s.memory = readPathMemory(m.required("memory"));
    s.issued_at_ms = readI64(m.required("issued_at_ms"), "issued_at_ms");
    if (const Json* t = m.get("tor")) {
        s.tor = readTorState(*t);
    }
    return s;
}

} // namespace brisolt
