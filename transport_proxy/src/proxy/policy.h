// The running proxy's policy, the state shared by its connections and the
// handle the runtime keeps.
#pragma once

#include "common/json_read.h"
#include "endpoints/endpoint_list.h"
#include "paths/path_memory.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brisolt {

namespace asio = boost::asio;

struct Race {
    std::uint64_t delay_ms = 250;
    std::uint64_t max_parallel = 3;

    std::chrono::milliseconds delay() const;
    std::size_t parallel() const;
    bool operator==(const Race&) const = default;
};

// Object {"delay_ms", "max_parallel"} or array [delay_ms, max_parallel]; throws ReadError.
Race readRace(const Json& j);
Json toJson(const Race& race);

struct Policy {
    EndpointList list;
    PathMemory memory;
    std::string network_id;
    bool allow_tor = false;
    bool allow_socks = false;
    Race race;
    std::optional<std::uint64_t> response_timeout_ms;
    std::optional<std::size_t> last_good;

    static Policy make(EndpointList list);
    std::vector<std::size_t> order(std::int64_t now_ms) const;
    void note(std::size_t index, bool success, std::int64_t now_ms);
    std::optional<std::chrono::milliseconds> response_timeout() const;
};

using ClockFn = std::function<std::int64_t()>;
std::int64_t now_ms_system();

// Settings that only the C++ interface reaches (the C functions always use the
// defaults): extra trust anchors, a fixed name map and shorter connect limits.
struct ProxyOptions {
    ClockFn clock; // empty: now_ms_system
    std::string extraRootsPem; // added to the compiled-in roots
    std::map<std::string, std::string> resolveMap; // name -> address literal ("" = no address)
    std::map<PathKind, std::chrono::milliseconds> connectTimeouts; // overrides per kind
    // A client that has not sent a whole request head within headTimeout, or
    // leaves a request body idle for bodyIdleTimeout, is disconnected.
    std::chrono::milliseconds headTimeout{30'000};
    std::chrono::milliseconds bodyIdleTimeout{30'000};
};

// One sender, many receivers; fires once when the sender stops.
class StopSignal {
public:
    using Callback = std::function<void()>;
    class Registration {
    public:
        Registration() = default;
        Registration(std::shared_ptr<StopSignal> sig, std::uint64_t id)
            : _sig(std::move(sig))
            , _id(id)
        {
        }
        Registration(Registration&& o) noexcept
            : _sig(std::move(o._sig))
            , _id(o._id)
        {
        }
        Registration& operator=(Registration&& o) noexcept
        {
            reset();
            _sig = std::move(o._sig);
            _id = o._id;
            return *this;
        }
        ~Registration() { reset(); }
        void reset();

    private:
        std::shared_ptr<StopSignal> _sig;
        std::uint64_t _id = 0;
    };

    // Runs the callback at once when already stopped.
    static Registration onStop(const std::shared_ptr<StopSignal>& sig, Callback cb);
    void fire();
    bool stopped() const { return _stopped.load(); }

private:
    std::mutex _lock;
    std::atomic<bool> _stopped{false};
    std::uint64_t _nextId = 1;
    std::map<std::uint64_t, Callback> _callbacks;
};

struct PolicyCell {
    std::mutex lock; // never held across I/O
    Policy policy;
    std::atomic<std::uint64_t> generation{0};
};

struct Shared {
    std::string token;
    std::shared_ptr<PolicyCell> policy;
    std::shared_ptr<asio::ssl::context> tls;
    ClockFn clock;
    std::shared_ptr<StopSignal> stop;
    ProxyOptions options;
    // The most response-body bytes one connection has held at once (read from
    // the upstream, not yet written to the application): what a slow reader
    // can make the proxy keep.
    std::atomic<std::size_t> heldBodyPeak{0};

    // Records an outcome only while the generation is unchanged.
    void note(std::uint64_t generation, std::size_t index, bool success, std::int64_t now_ms) const;
};

class ProxyHandle {
public:
    ProxyHandle(std::shared_ptr<Shared> shared, std::uint16_t port, std::function<void()> closeListener);
    ~ProxyHandle();
    ProxyHandle(const ProxyHandle&) = delete;
    ProxyHandle& operator=(const ProxyHandle&) = delete;

    const std::string& token() const { return _shared->token; }
    std::uint16_t port() const { return _port; }
    std::uint64_t generation() const { return _shared->policy->generation.load(); }
    std::size_t heldBodyPeak() const { return _shared->heldBodyPeak.load(); }

    void update_policy(const std::function<void(Policy&)>& change);
    Policy policy() const;
    void stop();

private:
    std::shared_ptr<Shared> _shared;
    std::uint16_t _port;
    std::function<void()> _closeListener;
    bool _stopped = false;
};

// The two changes the runtime applies.
void replaceSettings(Policy& policy, const Policy& incoming);
void switchNetwork(Policy& policy, const std::string& network_id);

} // namespace brisolt
