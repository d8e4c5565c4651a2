#include "tor/tor_slot.h"

#include <mutex>
#include <shared_mutex>

namespace brisolt {
namespace {

struct Slot {
    std::shared_mutex connectorLock;
    std::shared_ptr<TorConnector> connector;
    std::shared_mutex bridgesLock;
    std::vector<std::string> bridges;
    std::mutex bridgeUpdates; // serializes bridge changes with installation
};

Slot& slot()
{
    static Slot* s = new Slot(); // process-wide, never destroyed (worker threads may outlive statics)
    return *s;
}

} // namespace

Json toJson(const TorState& state)
{
    Json out = Json::object();
    switch (state.state) {
    case TorState::Case::bootstrapping:
        out["state"] = "bootstrapping";
        out["percent"] = state.percent;
        break;
    case TorState::Case::ready:
        out["state"] = "ready";
        break;
    case TorState::Case::failed:
        out["state"] = "failed";
        out["reason"] = state.reason;
        break;
    }
    return out;
}

TorState readTorState(const Json& j)
{
    Members m(j, {"state", "percent", "reason"}, "tor state");
    std::string s = readString(m.required("state"), "state");
    if (s == "bootstrapping") {
        return TorState::bootstrapping(static_cast<std::uint8_t>(readU64(m.required("percent"), "percent", 255)));
    }
    if (s == "ready") {
        return TorState::ready();
    }
    if (s == "failed") {
        return TorState::failed(readString(m.required("reason"), "reason"));
    }
    throw ReadError("tor state: unknown state");
}

namespace tor {

std::shared_ptr<TorConnector> installed()
{
    std::shared_lock lock(slot().connectorLock);
    return slot().connector;
}

void install(std::shared_ptr<TorConnector> connector)
{
    std::lock_guard updates(slot().bridgeUpdates);
    std::vector<std::string> lines;
    {
        std::shared_lock lock(slot().bridgesLock);
        lines = slot().bridges;
    }
    if (!lines.empty() && connector) {
        connector->set_bridges(lines);
    }
    std::unique_lock lock(slot().connectorLock);
    slot().connector = std::move(connector);
}

bool uninstall()
{
    std::shared_ptr<TorConnector> old;
    {
        std::unique_lock lock(slot().connectorLock);
        old.swap(slot().connector);
    }
    return old != nullptr;
}

std::optional<TorState> state()
{
    auto c = installed();
    if (!c) {
        return std::nullopt;
    }
    return c->state();
}

std::vector<std::string> list_bridges()
{
    std::shared_lock lock(slot().bridgesLock);
    return slot().bridges;
}

void set_list_bridges(const std::vector<std::string>& lines)
{
    std::lock_guard updates(slot().bridgeUpdates);
    {
        std::unique_lock lock(slot().bridgesLock);
        if (slot().bridges == lines) {
            return;
        }
        slot().bridges = lines;
    }
    if (auto c = installed()) {
        c->set_bridges(lines);
    }
}

} // namespace tor
} // namespace brisolt
