#include "support/fakes/relay_http_routes.h"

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

RelayHttpRoutes::RelayHttpRoutes(FakeRelay& relay)
    : _relay(relay)
{
}

void RelayHttpRoutes::addDevice(const std::string& deviceId, const QByteArray& identityPub)
{
    _relay.addDevice(deviceId, identityPub);
}

void RelayHttpRoutes::expectSigned(const std::string& method, const std::string& path, const std::string& canonical,
    int status, std::string body, std::string contentType)
{
    FakeRelay& relay = _relay;
    relay.route(method, path, [&relay, canonical, status, body, contentType](const RecordedRequest& req) {
        const std::string why = relay.verifySigned(req, canonical);
        if (!why.empty()) {
            return relay.refusal(req, why);
        }
        if (contentType == "application/json") {
            const auto parsed = FakeRelay::OJson::parse(body, nullptr, false);
            if (!parsed.is_discarded()) {
                return relay.answer(req, status, parsed);
            }
        }
        return reply(status, body, contentType);
    });
}

void RelayHttpRoutes::answer(
    const std::string& method, const std::string& path, int status, std::string body, std::string contentType)
{
    _relay.route(
        method, path, [status, body, contentType](const RecordedRequest&) { return reply(status, body, contentType); });
}

} // namespace quorvell::test
