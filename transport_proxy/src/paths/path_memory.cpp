#include "paths/path_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace brisolt {
namespace {

std::int64_t saturatingSub(std::int64_t a, std::int64_t b)
{
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return r;
}

NetworkMemory readNetworkMemory(const Json& j)
{
    Members m(j, {"last_ok", "last_ok_at_ms", "failed_at_ms"}, "network memory");
    NetworkMemory n;
    if (const Json* lo = m.get("last_ok"); lo != nullptr && !lo->is_null()) {
        n.last_ok = readU64(*lo, "last_ok");
    }
    n.last_ok_at_ms = readI64(m.required("last_ok_at_ms"), "last_ok_at_ms");
    if (const Json* f = m.get("failed_at_ms")) {
        if (!f->is_object()) {
            throw ReadError("failed_at_ms: expected an object");
        }
        for (const auto& [name, value] : f->items()) {
            if (name.empty() || name.size() > 20
                || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                throw ReadError("failed_at_ms: path index expected");
            }
            errno = 0;
            unsigned long long idx = std::strtoull(name.c_str(), nullptr, 10);
            if (errno == ERANGE) {
                throw ReadError("failed_at_ms: path index out of range");
            }
            n.failed_at_ms[idx] = readI64(value, "failed_at_ms");
        }
    }
    return n;
}

} // namespace

std::vector<std::size_t> PathMemory::order(const std::string& network_id, const std::vector<PathSpec>& paths,
    const std::function<bool(PathKind)>& allowed, std::int64_t now_ms) const
{
    const NetworkMemory* net = nullptr;
    if (auto it = networks.find(network_id); it != networks.end()) {
        net = &it->second;
    }
    std::vector<std::size_t> result;
    result.reserve(paths.size());
    std::vector<std::size_t> demoted;
    if (net != nullptr && net->last_ok && *net->last_ok < paths.size() && allowed(paths[*net->last_ok].kind())) {
        result.push_back(static_cast<std::size_t>(*net->last_ok));
    }
    for (PathKind kind : kAllPathKinds) {
        if (!allowed(kind)) {
            continue;
        }
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (paths[i].kind() != kind) {
                continue;
            }
            if (std::find(result.begin(), result.end(), i) != result.end()) {
                continue;
            }
            if (net != nullptr) {
                if (auto f = net->failed_at_ms.find(i); f != net->failed_at_ms.end()) {
                    auto elapsed = static_cast<std::uint64_t>(saturatingSub(now_ms, f->second));
                    if (elapsed < static_cast<std::uint64_t>(kDemotionWindowMs)) {
                        demoted.push_back(i);
                        continue;
                    }
                }
            }
            result.push_back(i);
        }
    }
    result.insert(result.end(), demoted.begin(), demoted.end());
    return result;
}

void PathMemory::trim(const std::string& keep)
{
    const std::size_t limit = networks.count(keep) != 0 ? kNetworksKept : kNetworksKept - 1;
    while (networks.size() > limit) {
        auto victim = networks.end();
        for (auto it = networks.begin(); it != networks.end(); ++it) {
            if (it->first == keep) {
                continue;
            }
            if (victim == networks.end() || it->second.last_ok_at_ms < victim->second.last_ok_at_ms) {
                victim = it;
            }
        }
        if (victim == networks.end()) {
            return;
        }
        networks.erase(victim);
    }
}

void PathMemory::report(const std::string& network_id, std::uint64_t index, bool ok, std::int64_t now_ms)
{
    trim(network_id);
    NetworkMemory& n = networks[network_id];
    if (ok) {
        n.last_ok = index;
        n.last_ok_at_ms = now_ms;
        n.failed_at_ms.erase(index);
    } else {
        n.failed_at_ms[index] = now_ms;
        if (n.last_ok == index) {
            n.last_ok.reset();
        }
    }
}

Json toJson(const PathMemory& memory)
{
    Json nets = Json::object();
    for (const auto& [id, n] : memory.networks) {
        Json failed = Json::object();
        for (const auto& [idx, at] : n.failed_at_ms) {
            failed[std::to_string(idx)] = at;
        }
        Json nj = Json::object();
        nj["last_ok"] = n.last_ok ? Json(*n.last_ok) : Json(nullptr);
        nj["last_ok_at_ms"] = n.last_ok_at_ms;
        nj["failed_at_ms"] = std::move(failed);
        nets[id] = std::move(nj);
    }
    Json out = Json::object();
    out["networks"] = std::move(nets);
    return out;
}

PathMemory readPathMemory(const Json& j)
{
    Members m(j, {"networks"}, "path memory");
    PathMemory mem;
    if (const Json* nets = m.get("networks")) {
        if (!nets->is_object()) {
            throw ReadError("networks: expected an object");
        }
        for (const auto& [id, value] : nets->items()) {
            mem.networks[id] = readNetworkMemory(value); // a repeated id keeps the later value
        }
    }
    return mem;
}

std::string PathMemory::to_json() const
{
    try {
        return writeCompact(toJson(*this));
    } catch (const std::exception&) {
        return "{}";
    }
}

PathMemory PathMemory::from_json(std::string_view text)
{
    try {
        return readPathMemory(parseKeepingDuplicates(text));
    } catch (const std::exception&) {
        return PathMemory{};
    }
}

} // namespace brisolt
