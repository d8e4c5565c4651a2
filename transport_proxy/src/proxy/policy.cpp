#include "proxy/policy.h"

#include "tor/tor_slot.h"

#include <algorithm>

namespace brisolt {

std::chrono::milliseconds Race::delay() const
{
    return std::chrono::milliseconds(std::clamp<std::uint64_t>(delay_ms, 10, 5000));
}

std::size_t Race::parallel() const
{
    if (max_parallel == 0) {
        return 1;
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(max_parallel, 8));
}

Race readRace(const Json& j)
{
    Race r;
    if (j.is_array()) {
        if (j.size() > 2) {
            throw ReadError("race: at most two elements");
        }
        if (j.size() >= 1) {
            r.delay_ms = readU64(j[0], "delay_ms");
        }
        if (j.size() == 2) {
            r.max_parallel = readU64(j[1], "max_parallel");
        }
        return r;
    }
    Members m(j, {"delay_ms", "max_parallel"}, "race");
    if (const Json* d = m.get("delay_ms")) {
        r.delay_ms = readU64(*d, "delay_ms");
    }
    if (const Json* p = m.get("max_parallel")) {
        r.max_parallel = readU64(*p, "max_parallel");
    }
    return r;
}

Json toJson(const Race& race)
{
    return Json{{"delay_ms", race.delay_ms}, {"max_parallel", race.max_parallel}};
}

Policy Policy::make(EndpointList list)
{
    Policy p;
    p.list = std::move(list);
    return p;
}

std::vector<std::size_t> Policy::order(std::int64_t now_ms) const
{
    auto allowed = [this](PathKind k) {
        if (k == PathKind::tor) {
            return allow_tor;
        }
        if (k == PathKind::socks) {
            return allow_socks;
        }
        return true;
    };
    auto result = memory.order(network_id, list.paths, allowed, now_ms);
    if (last_good) {
        auto it = std::find(result.begin(), result.end(), *last_good);
        if (it != result.end()) {
            std::rotate(result.begin(), it, it + 1);
        }
    }
    return result;
}

void Policy::note(std::size_t index, bool success, std::int64_t now_ms)
{
    memory.report(network_id, index, success, now_ms);
    if (success) {
        last_good = index;
    } else if (last_good == index) {
        last_good.reset();
    }
}

std::optional<std::chrono::milliseconds> Policy::response_timeout() const
{
    if (!response_timeout_ms) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(std::clamp<std::uint64_t>(*response_timeout_ms, 1000, 600000));
}

std::int64_t now_ms_system()
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

void StopSignal::Registration::reset()
{
    if (_sig) {
        std::lock_guard g(_sig->_lock);
        _sig->_callbacks.erase(_id);
    }
    _sig.reset();
}

StopSignal::Registration StopSignal::onStop(const std::shared_ptr<StopSignal>& sig, Callback cb)
{
    {
        std::lock_guard g(sig->_lock);
        if (!sig->_stopped.load()) {
            std::uint64_t id = sig->_nextId++;
            sig->_callbacks.emplace(id, std::move(cb));
            return Registration(sig, id);
        }
    }
    cb();
    return {};
}

void StopSignal::fire()
{
    std::map<std::uint64_t, Callback> callbacks;
    {
        std::lock_guard g(_lock);
        if (_stopped.exchange(true)) {
            return;
        }
        callbacks.swap(_callbacks);
    }
    for (auto& [id, cb] : callbacks) {
        cb();
    }
}

void Shared::note(std::uint64_t gen, std::size_t index, bool success, std::int64_t now_ms) const
{
    std::lock_guard g(policy->lock);
    if (policy->generation.load() == gen) {
        policy->policy.note(index, success, now_ms);
    }
}

ProxyHandle::ProxyHandle(std::shared_ptr<Shared> shared, std::uint16_t port, std::function<void()> closeListener)
    : _shared(std::move(shared))
    , _port(port)
    , _closeListener(std::move(closeListener))
{
}

ProxyHandle::~ProxyHandle()
{
    stop();
}

void ProxyHandle::update_policy(const std::function<void(Policy&)>& change)
{
    std::lock_guard g(_shared->policy->lock);
    change(_shared->policy->policy);
    _shared->policy->generation.fetch_add(1);
    tor::set_list_bridges(_shared->policy->policy.list.tor_bridges);
}

Policy ProxyHandle::policy() const
{
    std::lock_guard g(_shared->policy->lock);
    return _shared->policy->policy;
}

void ProxyHandle::stop()
{
    if (_stopped) {
        return;
    }
    _stopped = true;
    _shared->stop->fire();
    if (_closeListener) {
        _closeListener();
    }
}

void replaceSettings(Policy& policy, const Policy& incoming)
{
    const bool sameList = policy.list == incoming.list;
    policy.list = incoming.list;
    policy.network_id = incoming.network_id;
    policy.allow_tor = incoming.allow_tor;
    policy.allow_socks = incoming.allow_socks;
    policy.race = incoming.race;
    policy.response_timeout_ms = incoming.response_timeout_ms;
    if (!sameList) {
        policy.memory = PathMemory{};
        policy.last_good.reset();
    }
}

void switchNetwork(Policy& policy, const std::string& network_id)
{
    if (policy.network_id == network_id) {
        return;
    }
    policy.network_id = network_id;
    policy.last_good.reset();
}

} // namespace brisolt
