#include "support/fakes/relay_http_routes.h"

#include "support/fakes/signed_request_check.h"

#include <chrono>

namespace quorvell::test {

using testsrv::RecordedRequest;
using testsrv::Response;

namespace {

Response reply(int status, std::string body, const std::string& contentType)
{
    Response r;
    r.status = status;
    r.body = std::move(body);
    if (!contentType.empty()) {
        r.headers.emplace_back("content-type", contentType);
    }
    return r;
}

} // namespace

RelayHttpRoutes::RelayHttpRoutes(testsrv::LoopbackServer& server)
    : _server(server)
{
}

void RelayHttpRoutes::addDevice(const std::string& deviceId, const QByteArray& identityPub)
{
    std::lock_guard lock(_mutex);
    _devices[deviceId] = identityPub;
}

void RelayHttpRoutes::expectSigned(const std::string& method, const std::string& path, const std::string& canonical,
    int status, std::string body, std::string contentType)
{
    _server.route(method, path, [this, canonical, status, body, contentType](const RecordedRequest& req) {
        using namespace std::chrono;
        const int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        QByteArray pub;
        {
            std::lock_guard lock(_mutex);
            const auto it = _devices.find(req.header("x-quorvell-device-id"));
            if (it != _devices.end()) {
                pub = it->second;
            }
        }
        std::string why = pub.isEmpty() ? "unknown device" : checkSignedHeaders(req, canonical, pub, now);
        if (!why.empty()) {
            std::lock_guard lock(_mutex);
            _refusals.push_back(why);
            return reply(401, "{\"message\":\"" + why + "\"}", "application/json");
        }
        return reply(status, body, contentType);
    });
}

void RelayHttpRoutes::answer(
    const std::string& method, const std::string& path, int status, std::string body, std::string contentType)
{
    _server.route(
        method, path, [status, body, contentType](const RecordedRequest&) { return reply(status, body, contentType); });
}

std::vector<std::string> RelayHttpRoutes::refusals() const
{
    std::lock_guard lock(_mutex);
    return _refusals;
}

} // namespace quorvell::test
