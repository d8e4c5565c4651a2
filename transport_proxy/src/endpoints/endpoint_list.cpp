#include "endpoints/endpoint_list.h"

#include <limits>

namespace brisolt {
namespace {

const char* const kKindTexts[] = {"direct", "ip", "mirror", "cdn", "proxy", "socks", "tor"};

std::optional<std::string> optionalText(const Members& m, std::string_view name)
{
    const Json* j = m.get(name);
    if (j == nullptr || j->is_null()) {
        return std::nullopt;
    }
    return readString(*j, name);
}

std::map<std::string, std::string> optionalMap(const Members& m, std::string_view name)
{
    const Json* j = m.get(name);
    if (j == nullptr) {
        return {};
    }
    return uniqueKeys(*j);
}

std::optional<std::string> nonEmpty(const std::string& s)
{
    if (s.empty()) {
        return std::nullopt;
    }
    return s;
}

// "keys"/"relay" of a mirror or cdn path first, then its targets map.
template <class T> std::optional<std::string> mirrorBase(const T& p, std::string_view service)
{
    if (service == "keys" && p.keys) {
        return nonEmpty(*p.keys);
    }
    if (service == "relay" && p.relay) {
        return nonEmpty(*p.relay);
    }
    auto it = p.targets.find(std::string(service));
    if (it == p.targets.end()) {
        return std::nullopt;
    }
    return nonEmpty(it->second);
}

Json mapJson(const std::map<std::string, std::string>& m)
{
    Json out = Json::object();
    for (const auto& [k, v] : m) {
        out[k] = v;
    }
    return out;
}

} // namespace

const char* as_str(PathKind kind)
{
    return kKindTexts[static_cast<int>(kind)];
}

std::optional<PathKind> pathKindFromText(std::string_view text)
{
    for (PathKind k : kAllPathKinds) {
        if (text == as_str(k)) {
            return k;
        }
    }
    return std::nullopt;
}

std::optional<std::string> PathSpec::target_base(std::string_view service) const
{
    if (const auto* m = std::get_if<Mirror>(&v)) {
        return mirrorBase(*m, service);
    }
    if (const auto* c = std::get_if<Cdn>(&v)) {
        return mirrorBase(*c, service);
    }
    return std::nullopt;
}

EndpointList EndpointList::v1(
    std::int64_t issuedAtMs, std::int64_t expiresAtMs, Logical logical, std::vector<PathSpec> paths)
{
    EndpointList l;
    l.v = 1;
    l.issued_at_ms = issuedAtMs;
    l.expires_at_ms = expiresAtMs;
    l.logical = std::move(logical);
    l.paths = std::move(paths);
    return l;
}

EndpointList EndpointList::v2(std::int64_t issuedAtMs, std::int64_t expiresAtMs,
    std::map<std::string, std::string> services, std::vector<PathSpec> paths)
{
    EndpointList l;
    l.v = 2;
    l.issued_at_ms = issuedAtMs;
    l.expires_at_ms = expiresAtMs;
    l.services = std::move(services);
    l.paths = std::move(paths);
    return l;
}

std::optional<std::string> EndpointList::service_base(std::string_view service) const
{
    if (logical && service == "keys") {
        return nonEmpty(logical->keys);
    }
    if (logical && service == "relay") {
        return nonEmpty(logical->relay);
    }
    auto it = services.find(std::string(service));
    if (it == services.end()) {
        return std::nullopt;
    }
    return nonEmpty(it->second);
}

PathSpec readPathSpec(const Json& j)
{
    Members m(j, {"kind", "ip", "keys", "relay", "targets", "host", "port", "addr"}, "path");
    auto kind = pathKindFromText(readString(m.required("kind"), "kind"));
    if (!kind) {
        throw ReadError("path: unknown kind");
    }
    PathSpec p;
    switch (*kind) {
    case PathKind::direct:
        p.v = PathSpec::Direct{};
        break;
    case PathKind::ip:
        p.v = PathSpec::Ip{readString(m.required("ip"), "ip")};
        break;
    case PathKind::mirror:
        p.v = PathSpec::Mirror{
            optionalText(m, "keys"), optionalText(m, "relay"), optionalMap(m, "targets"), optionalText(m, "ip")};
        break;
    case PathKind::cdn:
        p.v = PathSpec::Cdn{optionalText(m, "keys"), optionalText(m, "relay"), optionalMap(m, "targets")};
        break;
    case PathKind::proxy: {
        PathSpec::Proxy px;
        px.host = readString(m.required("host"), "host");
        if (const Json* port = m.get("port")) {
            px.port = static_cast<std::uint16_t>(readU64(*port, "port", 65535));
        }
        p.v = px;
        break;
    }
    case PathKind::socks:
        p.v = PathSpec::Socks{readString(m.required("addr"), "addr")};
        break;
    case PathKind::tor:
        p.v = PathSpec::Tor{};
        break;
    }
    return p;
}

EndpointList readEndpointList(const Json& j)
{
    Members m(
        j, {"v", "issued_at_ms", "expires_at_ms", "logical", "services", "paths", "tor_bridges"}, "endpoint list");
    EndpointList l;
    l.v = static_cast<std::uint32_t>(readU64(m.required("v"), "v", std::numeric_limits<std::uint32_t>::max()));
    l.issued_at_ms = readI64(m.required("issued_at_ms"), "issued_at_ms");
    l.expires_at_ms = readI64(m.required("expires_at_ms"), "expires_at_ms");
    if (const Json* lj = m.get("logical"); lj != nullptr && !lj->is_null()) {
        Members lm(*lj, {"keys", "relay"}, "logical");
        l.logical = Logical{readString(lm.required("keys"), "keys"), readString(lm.required("relay"), "relay")};
    }
    if (const Json* sj = m.get("services")) {
        l.services = uniqueKeys(*sj);
    }
    const Json& pj = m.required("paths");
    if (!pj.is_array()) {
        throw ReadError("paths: expected an array");
    }
    for (const auto& p : pj) {
        l.paths.push_back(readPathSpec(p));
    }
    if (const Json* tj = m.get("tor_bridges")) {
        if (!tj->is_array()) {
            throw ReadError("tor_bridges: expected an array");
        }
        for (const auto& t : *tj) {
            l.tor_bridges.push_back(readString(t, "tor_bridges"));
        }
    }
    return l;
}

EndpointList parseEndpointList(std::string_view text)
{
    return readEndpointList(parseKeepingDuplicates(text));
}

Json toJson(const PathSpec& path)
{
    Json out = Json::object();
    out["kind"] = as_str(path.kind());
    auto mirrorMembers = [&out](const auto& p) {
        if (p.keys) {
            out["keys"] = *p.keys;
        }
        if (p.relay) {
            out["relay"] = *p.relay;
        }
        if (!p.targets.empty()) {
            out["targets"] = mapJson(p.targets);
        }
    };
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, PathSpec::Ip>) {
                out["ip"] = p.ip;
            } else if constexpr (std::is_same_v<T, PathSpec::Mirror>) {
                mirrorMembers(p);
                if (p.ip) {
                    out["ip"] = *p.ip;
                }
            } else if constexpr (std::is_same_v<T, PathSpec::Cdn>) {
                mirrorMembers(p);
            } else if constexpr (std::is_same_v<T, PathSpec::Proxy>) {
                out["host"] = p.host;
                out["port"] = p.port;
            } else if constexpr (std::is_same_v<T, PathSpec::Socks>) {
                out["addr"] = p.addr;
            }
        },
        path.v);
    return out;
}

Json toJson(const EndpointList& list)
{
    Json out = Json::object();
    out["v"] = list.v;
    out["issued_at_ms"] = list.issued_at_ms;
    out["expires_at_ms"] = list.expires_at_ms;
    if (list.logical) {
        out["logical"] = Json{{"keys", list.logical->keys}, {"relay", list.logical->relay}};
    }
    if (!list.services.empty()) {
        out["services"] = mapJson(list.services);
    }
    Json paths = Json::array();
    for (const auto& p : list.paths) {
        paths.push_back(toJson(p));
    }
    out["paths"] = std::move(paths);
    if (!list.tor_bridges.empty()) {
        out["tor_bridges"] = list.tor_bridges;
    }
    return out;
}

std::string writeEndpointList(const EndpointList& list)
{
    return writeCompact(toJson(list));
}

} // namespace brisolt
