#include "runtime/runtime.h"

#include "proxy/proxy.h"

#include <boost/asio/executor_work_guard.hpp>

#include <pthread.h>

#include <mutex>
#include <thread>

namespace brisolt {
namespace {

struct ProxySlot {
    std::mutex lock;
    std::unique_ptr<ProxyHandle> handle;
};

ProxySlot& proxySlot()
{
    static auto* slot = new ProxySlot(); // lives until the process ends
    return *slot;
}

} // namespace

namespace runtime {

asio::io_context& runtime()
{
    // The context and the guard that keeps it busy live until the process
    // ends: the run time is never torn down. Both stay reachable from this
    // static, so leak checkers see a live object, not a lost one.
    struct Runtime {
        asio::io_context ctx{2};
        asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
    };
    static Runtime* rt = [] {
        auto* r = new Runtime();
        asio::io_context* ctx = &r->ctx;
        for (int i = 0; i < 2; ++i) {
            std::thread t([ctx] {
                pthread_setname_np(pthread_self(), "brisolt");
                for (;;) {
                    try {
                        ctx->run();
                        return;
                    } catch (...) {
                        // A fault in one task must not end the worker.
                    }
                }
            });
            t.detach();
        }
        return r;
    }();
    return rt->ctx;
}

asio::io_context& handle()
{
    return runtime();
}

std::variant<Started, Error> start(PolicyInput input, ProxyOptions options)
{
    std::lock_guard g(proxySlot().lock);
    if (proxySlot().handle) {
        return Error::alreadyRunning;
    }
    auto& io = runtime();
    try {
        proxySlot().handle = proxy::start(io, input.toPolicy(), std::move(options));
    } catch (const boost::system::system_error&) {
        return Error::startFailed;
    }
    return Started{proxySlot().handle->token(), proxySlot().handle->port()};
}

std::optional<Error> update(PolicyInput input)
{
    std::lock_guard g(proxySlot().lock);
    if (!proxySlot().handle) {
        return Error::notRunning;
    }
    runtime();
    Policy incoming = input.toPolicy();
    proxySlot().handle->update_policy([&incoming](Policy& p) { replaceSettings(p, incoming); });
    return std::nullopt;
}

std::optional<Error> set_network(const std::string& network_id)
{
    std::lock_guard g(proxySlot().lock);
    if (!proxySlot().handle) {
        return Error::notRunning;
    }
    runtime();
    proxySlot().handle->update_policy([&network_id](Policy& p) { switchNetwork(p, network_id); });
    return std::nullopt;
}

std::optional<Status> status()
{
    std::lock_guard g(proxySlot().lock);
    if (!proxySlot().handle) {
        return std::nullopt;
    }
    runtime();
    Status s;
    s.port = proxySlot().handle->port();
    Policy p = proxySlot().handle->policy();
    if (p.last_good) {
        s.current = *p.last_good;
        if (*p.last_good < p.list.paths.size()) {
            s.current_kind = as_str(p.list.paths[*p.last_good].kind());
        }
    }
    s.network_id = p.network_id;
    s.memory = std::move(p.memory);
    s.issued_at_ms = p.list.issued_at_ms;
    s.tor = tor::state();
    return s;
}

bool stop()
{
    std::unique_ptr<ProxyHandle> h;
    {
        std::lock_guard g(proxySlot().lock);
        h = std::move(proxySlot().handle);
        if (h) {
            h->stop();
        }
    }
    return h != nullptr;
}

} // namespace runtime
} // namespace brisolt
