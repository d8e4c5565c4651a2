#include "support/fakes/fake_relay.h"

#include "support/fakes/signed_request_check.h"

#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace quorvell::test {

using testsrv::ConnectionId;
using testsrv::RecordedRequest;
using testsrv::Response;

namespace {

int64_t jsonInt(const nlohmann::ordered_json& j, const char* key, int64_t fallback = -1)
{
    const auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<int64_t>() : fallback;
}

std::string errorFrame(const std::string& code, const std::string& message)
{
    return nlohmann::ordered_json{{"type", "error"}, {"code", code}, {"message", message}}.dump();
}

// The relay's own words for a refused greeting or signed request: the
// client acts on them ("unknown device", "bad signature") and explains them
// ("timestamp", "nonce").
std::string refusalText(const std::string& why)
{
    if (why == "unknown_device") {
        return "unknown device";
    }
    if (why == "clock_skew") {
        return "timestamp out of window";
    }
    if (why == "nonce_replay") {
        return "nonce already used";
    }
    return "bad signature";
}

} // namespace

FakeRelay::FakeRelay()
    : _server(std::make_unique<testsrv::LoopbackServer>())
{
    _port = _server->port();
    route("POST", "/v1/send", [this](const RecordedRequest& req) { return routeSend(req); });
    route("POST", "/v1/ack", [this](const RecordedRequest& req) { return routeAck(req); });
    route("POST", "/v1/pending_check", [this](const RecordedRequest& req) { return routePendingCheck(req); });
    route("POST", "/v1/cancel_scheduled", [this](const RecordedRequest& req) { return routeCancelScheduled(req); });
    installAll();
}

FakeRelay::~FakeRelay()
{
    _server->stop();
}

std::string FakeRelay::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(_port);
}

std::string FakeRelay::wsUrl() const
{
    return "ws://127.0.0.1:" + std::to_string(_port) + kWsPath;
}

void FakeRelay::addDevice(const std::string& deviceId, const QByteArray& identityPub)
{
    {
        std::lock_guard lock(_mutex);
        _devices[deviceId].identityPub = identityPub;
    }
    const std::string encoded = QUrl::toPercentEncoding(QString::fromStdString(deviceId)).toStdString();
    route("GET", "/v1/pending/" + encoded,
        [this, deviceId](const RecordedRequest& req) { return routePending(req, deviceId); });
}

void FakeRelay::setNextSeq(const std::string& deviceId, int64_t seq)
{
    std::lock_guard lock(_mutex);
    _devices[deviceId].nextSeq = seq;
}

int64_t FakeRelay::enqueue(const std::string& deviceId, const std::string& msgId, const std::string& ciphertextB64,
    const std::string& fromDeviceId, int64_t deliverAtMs)
{
    std::optional<ConnectionId> target;
    std::string frame;
    int64_t seq = 0;
    {
        std::lock_guard lock(_mutex);
        Device& d = _devices[deviceId];
        seq = d.nextSeq++;
        Envelope e{seq, msgId, ciphertextB64, fromDeviceId, deliverAtMs};
        d.held[seq] = e;
        if (pushOnEnqueue && d.session && deliverAtMs <= clock.nowMs()) {
            target = d.session;
            frame = deliverFrame(deviceId, e);
        }
    }
    if (target) {
        _server->push(*target, frame);
    }
    return seq;
}

std::vector<FakeRelay::Envelope> FakeRelay::held(const std::string& deviceId) const
{
    std::lock_guard lock(_mutex);
    std::vector<Envelope> out;
    if (const auto it = _devices.find(deviceId); it != _devices.end()) {
        for (const auto& [seq, e] : it->second.held) {
            out.push_back(e);
        }
    }
    return out;
}

std::vector<FakeRelay::AckRecord> FakeRelay::acks() const
{
    std::lock_guard lock(_mutex);
    return _acks;
}

std::vector<FakeRelay::SentRecord> FakeRelay::sent() const
{
    std::lock_guard lock(_mutex);
    return _sent;
}

std::vector<std::string> FakeRelay::refusals() const
{
    std::lock_guard lock(_mutex);
    return _refusals;
}

std::vector<std::pair<ConnectionId, FakeRelay::OJson>> FakeRelay::frames() const
{
    std::lock_guard lock(_mutex);
    return _frames;
}

std::vector<FakeRelay::OJson> FakeRelay::framesOfType(const std::string& type) const
{
    std::lock_guard lock(_mutex);
    std::vector<OJson> out;
    for (const auto& [id, f] : _frames) {
        if (jsonText(f, "type") == type) {
            out.push_back(f);
        }
    }
    return out;
}

std::optional<ConnectionId> FakeRelay::session(const std::string& deviceId) const
{
    std::optional<ConnectionId> id;
    {
        std::lock_guard lock(_mutex);
        const auto it = _devices.find(deviceId);
        if (it == _devices.end()) {
            return std::nullopt;
        }
        id = it->second.session;
    }
    if (!id) {
        return std::nullopt;
    }
    const auto record = _server->webSocketRecord(*id);
    return record && record->open ? id : std::nullopt;
}

bool FakeRelay::redeliver(const std::string& deviceId, int64_t seq)
{
    const auto id = session(deviceId);
    std::string frame;
    {
        std::lock_guard lock(_mutex);
        const auto& d = _devices[deviceId];
        const auto it = d.held.find(seq);
        if (!id || it == d.held.end()) {
            return false;
        }
        frame = deliverFrame(deviceId, it->second);
    }
    return _server->push(*id, frame);
}

bool FakeRelay::deliverHeld(const std::string& deviceId, int64_t fromSeq)
{
    const auto id = session(deviceId);
    if (!id) {
        return false;
    }
    std::vector<std::string> frames;
    {
        std::lock_guard lock(_mutex);
        frames = deliveriesLocked(_devices[deviceId], fromSeq, false);
    }
    for (auto& f : frames) {
        _server->push(*id, std::move(f));
    }
    return true;
}

bool FakeRelay::pushFrame(const std::string& deviceId, const OJson& frame)
{
    const auto id = session(deviceId);
    return id && _server->push(*id, frame.dump());
}

bool FakeRelay::closeSession(const std::string& deviceId, std::uint16_t code, const std::string& reason)
{
    const auto id = session(deviceId);
    return id && _server->closeWebSocket(*id, code, reason);
}

bool FakeRelay::dropSession(const std::string& deviceId)
{
    const auto id = session(deviceId);
    return id && _server->drop(*id);
}

void FakeRelay::setDeliveryPlan(DeliveryPlan plan)
{
    std::lock_guard lock(_mutex);
    _plan = std::move(plan);
}

void FakeRelay::setSendOutcome(SendScript script)
{
    std::lock_guard lock(_mutex);
    _sendScript = std::move(script);
}

void FakeRelay::setHelloError(const std::string& code, const std::string& message)
{
    std::lock_guard lock(_mutex);
    _helloError = code;
    _helloMessage = message;
}

void FakeRelay::failNext(const std::string& method, const std::string& path, Response response, int count)
{
    std::lock_guard lock(_mutex);
    auto& queue = _faults[{method, path}];
    for (int i = 0; i < count; ++i) {
        queue.push_back(response);
    }
}

void FakeRelay::kill()
{
    _server->stop();
    std::lock_guard lock(_mutex);
    for (auto& [id, d] : _devices) {
        d.session.reset();
    }
    _sessionDevice.clear();
}

void FakeRelay::restart()
{
    kill();
    _server.reset();
    testsrv::LoopbackServer::Options options;
    options.port = _port;
    _server = std::make_unique<testsrv::LoopbackServer>(options);
    installAll();
}

void FakeRelay::route(const std::string& method, const std::string& path, RouteHandler handler)
{
    Route r{method, path, std::move(handler)};
    {
        std::lock_guard lock(_mutex);
        const auto same = std::find_if(_routes.begin(), _routes.end(),
            [&](const Route& existing) { return existing.method == method && existing.path == path; });
        if (same != _routes.end()) {
            *same = r;
        } else {
            _routes.push_back(r);
        }
    }
    install(r);
}

void FakeRelay::install(const Route& r)
{
    _server->route(r.method, r.path,
        [this, key = std::make_pair(r.method, r.path), handler = r.handler](const RecordedRequest& req) {
            std::optional<Response> fault;
            {
                std::lock_guard lock(_mutex);
                auto it = _faults.find(key);
                if (it != _faults.end() && !it->second.empty()) {
                    fault = std::move(it->second.front());
                    it->second.pop_front();
                }
            }
            if (fault) {
                _signer.finish(req, *fault, false);
                return *fault;
            }
            return handler(req);
        });
}

void FakeRelay::installAll()
{
    std::vector<Route> routes;
    {
        std::lock_guard lock(_mutex);
        routes = _routes;
    }
    for (const auto& r : routes) {
        install(r);
    }
    _server->webSocketScript(kWsPath, [this](ConnectionId id, const std::string& text) { return onFrame(id, text); });
}

std::string FakeRelay::verifySigned(const RecordedRequest& req, const std::string& textWithoutStamp)
{
    const std::string device = req.header("x-quorvell-device-id");
    QByteArray pub;
    {
        std::lock_guard lock(_mutex);
        const auto it = _devices.find(device);
        if (it == _devices.end() || it->second.identityPub.isEmpty()) {
            _refusals.push_back("unknown_device");
            return "unknown_device";
        }
        pub = it->second.identityPub;
    }
    std::string why = checkSignedHeaders(req, textWithoutStamp, pub, clock.nowMs());
    if (why.empty()) {
        why = takeNonce(device, req.header("x-quorvell-nonce-b64"));
    }
    if (!why.empty()) {
        noteRefusal(why);
    }
    return why;
}

std::string FakeRelay::takeNonce(const std::string& deviceId, const std::string& nonce)
{
    const int64_t now = clock.nowMs();
    std::lock_guard lock(_mutex);
    auto& seen = _nonces[deviceId];
    // A nonce older than the signing window could not pass the time check
    // again, so it need not be kept.
    for (auto it = seen.begin(); it != seen.end();) {
        it = now - it->second > 2 * kSignedRequestSkewLimitMs ? seen.erase(it) : std::next(it);
    }
    if (!seen.emplace(nonce, now).second) {
        return "nonce_replay";
    }
    return {};
}

Response FakeRelay::answer(const RecordedRequest& req, int status, const OJson& body) const
{
    return _signer.answer(req, status, body, signAnswers);
}

Response FakeRelay::refusal(const RecordedRequest& req, const std::string& why) const
{
    return answer(req, 401, {{"code", "auth_failed"}, {"message", refusalText(why)}});
}

void FakeRelay::noteRefusal(const std::string& why)
{
    std::lock_guard lock(_mutex);
    _refusals.push_back(why);
}

std::string FakeRelay::deliverFrame(const std::string& deviceId, const Envelope& e)
{
    OJson f{{"type", "deliver"}, {"device_id", deviceId}, {"seq", e.seq}, {"msg_id", e.msgId},
        {"ciphertext_b64", e.ciphertextB64}};
    if (!e.fromDeviceId.empty()) {
        f["from_device_id"] = e.fromDeviceId;
    }
    return f.dump();
}

std::vector<std::string> FakeRelay::deliveriesLocked(Device& d, int64_t fromSeq, bool overHttp)
{
    const int64_t now = clock.nowMs();
    std::vector<int64_t> seqs;
    for (const auto& [seq, e] : d.held) {
        if (seq >= fromSeq && e.deliverAtMs <= now) {
            seqs.push_back(seq);
        }
    }
    if (_plan) {
        seqs = _plan(seqs, overHttp);
    }
    std::vector<std::string> out;
    std::string deviceId;
    for (const auto& [id, dev] : _devices) {
        if (&dev == &d) {
            deviceId = id;
        }
    }
    for (const int64_t seq : seqs) {
        if (const auto it = d.held.find(seq); it != d.held.end()) {
            out.push_back(overHttp ? OJson{{"seq", seq}, {"msg_id", it->second.msgId},
                              {"ciphertext_b64", it->second.ciphertextB64}, {"from_device_id", it->second.fromDeviceId}}
                                         .dump()
                                   : deliverFrame(deviceId, it->second));
        }
    }
    return out;
}

FakeRelay::SendOutcome FakeRelay::takeSend(SentRecord record)
{
    SendScript script;
    {
        std::lock_guard lock(_mutex);
        _sent.push_back(record);
        script = _sendScript;
    }
    SendOutcome outcome = script ? script(record) : SendOutcome{};
    const bool accepted = outcome.status / 100 == 2 && outcome.code.empty();
    if (!accepted || !outcome.store) {
        return outcome;
    }
    std::optional<ConnectionId> target;
    std::string frame;
    {
        std::lock_guard lock(_mutex);
        const auto it = _devices.find(record.toDeviceId);
        if (it == _devices.end()) {
            return outcome;
        }
        Device& d = it->second;
        const auto sessionOpen = d.session.has_value();
        if (record.onlineOnly && !sessionOpen) {
            outcome.extra["delivery"] = "dropped_offline";
            return outcome;
        }
        // The relay keeps one envelope per message id: a send repeated after
        // a lost answer is not held twice.
        for (const auto& [seq, e] : d.held) {
            if (e.msgId == record.msgId) {
                return outcome;
            }
        }
        for (const auto& a : _acks) {
            if (a.deviceId == record.toDeviceId && a.msgId == record.msgId) {
                return outcome;
            }
        }
        const int64_t seq = d.nextSeq++;
        Envelope e{seq, record.msgId, record.ciphertextB64, record.fromDeviceId, record.deliverAtMs};
        d.held[seq] = e;
        if (pushOnEnqueue && sessionOpen && e.deliverAtMs <= clock.nowMs()) {
            target = d.session;
            frame = deliverFrame(record.toDeviceId, e);
        }
    }
    if (target) {
        _server->push(*target, frame);
    }
    return outcome;
}

std::vector<std::string> FakeRelay::onFrame(ConnectionId id, const std::string& text)
{
    OJson frame;
    try {
        frame = OJson::parse(text);
    } catch (const std::exception&) {
        return {errorFrame("bad_request", "not json")};
    }
    std::string device;
    {
        std::lock_guard lock(_mutex);
        _frames.emplace_back(id, frame);
        if (const auto it = _sessionDevice.find(id); it != _sessionDevice.end()) {
            device = it->second;
        }
    }
    const std::string type = jsonText(frame, "type");
    if (type == "hello_auth") {
        const std::string dev = jsonText(frame, "device_id");
        const int64_t ts = jsonInt(frame, "ts_ms");
        QByteArray pub;
        std::string helloError;
        std::string helloMessage;
        {
            std::lock_guard lock(_mutex);
            helloError = _helloError;
            helloMessage = _helloMessage;
            if (const auto it = _devices.find(dev); it != _devices.end()) {
                pub = it->second.identityPub;
            }
        }
        const std::string nonce = jsonText(frame, "nonce_b64");
        std::string why = pub.isEmpty() ? std::string("unknown_device")
                                        : checkEd25519Signature(pub,
                                            "QUORVELL-RELAY-HELLO-V1\ndevice_id=" + dev
                                                + "\nts_ms=" + std::to_string(ts) + "\nnonce_b64=" + nonce + "\n",
                                            ts, jsonText(frame, "signature_b64"), clock.nowMs());
        if (why.empty()) {
            why = takeNonce(dev, nonce);
        }
        if (!why.empty() || !helloError.empty()) {
            if (!why.empty()) {
                noteRefusal(why);
            }
            _server->push(id,
                helloError.empty() ? errorFrame("auth_failed", refusalText(why))
                                   : errorFrame(helloError, helloMessage));
            _server->closeWebSocket(id, 4001, "auth");
            return {};
        }
        std::optional<ConnectionId> replaced;
        int64_t nextSeq = 1;
        {
            std::lock_guard lock(_mutex);
            Device& d = _devices[dev];
            if (d.session && *d.session != id) {
                replaced = d.session;
                _sessionDevice.erase(*d.session);
            }
            d.session = id;
            _sessionDevice[id] = dev;
            nextSeq = d.nextSeq;
        }
        if (replaced) {
            _server->push(*replaced, errorFrame("session_replaced", "another connection took over"));
            _server->closeWebSocket(*replaced, 4002, "replaced");
        }
        return {OJson{{"type", "welcome"}, {"device_id", dev}, {"next_seq", nextSeq}}.dump()};
    }
    if (device.empty()) {
        return {errorFrame("auth_required", "greet first")};
    }
    if (type == "ping") {
        return answerPings ? std::vector<std::string>{OJson{{"type", "pong"}}.dump()} : std::vector<std::string>{};
    }
    if (type == "ack") {
        std::lock_guard lock(_mutex);
        const int64_t seq = jsonInt(frame, "seq");
        const std::string msgId = jsonText(frame, "msg_id");
        _acks.push_back({"ws", device, seq, msgId});
        Device& d = _devices[device];
        if (const auto it = d.held.find(seq);
            jsonText(frame, "device_id") == device && it != d.held.end() && it->second.msgId == msgId) {
            d.held.erase(it);
        }
        return {};
    }
    if (type == "fetch_pending") {
        std::lock_guard lock(_mutex);
        return deliveriesLocked(_devices[device], jsonInt(frame, "from_seq", 0), false);
    }
    if (type == "send") {
        SentRecord r;
        r.via = "ws";
        r.fromDeviceId = device;
        r.toDeviceId = jsonText(frame, "to_device_id");
        r.msgId = jsonText(frame, "msg_id");
        r.ciphertextB64 = jsonText(frame, "ciphertext_b64");
        r.ttlSeconds = jsonInt(frame, "ttl_seconds", 0);
        if (frame.contains("transport_meta_json")) {
            r.transportMetaJson = jsonText(frame, "transport_meta_json");
        }
        r.deliverAtMs = jsonInt(frame, "deliver_at_ms", 0);
        r.onlineOnly = frame.value("online_only", false);
        if (frame.contains("rcpt_digest")) {
            r.rcptDigest = jsonText(frame, "rcpt_digest");
        }
        const SendOutcome outcome = takeSend(r);
        if (outcome.noReply) {
            return {};
        }
        if (!outcome.code.empty()) {
            return {
                OJson{{"type", "send_error"}, {"msg_id", r.msgId}, {"code", outcome.code}, {"message", outcome.code}}
                    .dump()};
        }
        OJson ok{{"type", "sent_ok"}, {"msg_id", r.msgId}};
        for (const auto& [k, v] : outcome.extra.items()) {
            ok[k] = v;
        }
        return {ok.dump()};
    }
    return {};
}

Response FakeRelay::routeSend(const RecordedRequest& req)
{
    OJson body;
    try {
        body = OJson::parse(req.body);
    } catch (const std::exception&) {
        return answer(req, 400, {{"error", "bad json"}});
    }
    const std::string from = req.header("x-quorvell-device-id");
    const std::string meta = jsonText(body, "transport_meta_json");
    const int64_t ttl = jsonInt(body, "ttl_seconds", 0);
    const std::string why = verifySigned(req,
        "QUORVELL-RELAY-HTTP-SEND-V1\nfrom_device_id=" + from + "\nto_device_id=" + jsonText(body, "to_device_id")
            + "\nmsg_id=" + jsonText(body, "msg_id") + "\nciphertext_b64=" + jsonText(body, "ciphertext_b64")
            + "\nttl_seconds=" + std::to_string(ttl) + "\ntransport_meta_json=" + meta + "\n");
    if (!why.empty()) {
        return refusal(req, why);
    }
    SentRecord r;
    r.via = "http";
    r.fromDeviceId = from;
    r.toDeviceId = jsonText(body, "to_device_id");
    r.msgId = jsonText(body, "msg_id");
    r.ciphertextB64 = jsonText(body, "ciphertext_b64");
    r.ttlSeconds = ttl;
    if (body.contains("transport_meta_json")) {
        r.transportMetaJson = meta;
    }
    r.deliverAtMs = jsonInt(body, "deliver_at_ms", 0);
    r.onlineOnly = body.value("online_only", false);
    if (body.contains("rcpt_digest")) {
        r.rcptDigest = jsonText(body, "rcpt_digest");
    }
    const SendOutcome outcome = takeSend(r);
    if (outcome.status / 100 != 2) {
        Response resp = Response::text(outcome.status, outcome.errorBody);
        _signer.finish(req, resp, false);
        return resp;
    }
    OJson ok{{"ok", true}};
    for (const auto& [k, v] : outcome.extra.items()) {
        ok[k] = v;
    }
    return answer(req, outcome.status, ok);
}

Response FakeRelay::routeAck(const RecordedRequest& req)
{
    OJson body;
    try {
        body = OJson::parse(req.body);
    } catch (const std::exception&) {
        return answer(req, 400, {{"error", "bad json"}});
    }
    const std::string device = jsonText(body, "device_id");
    const int64_t seq = jsonInt(body, "seq");
    const std::string why
        = verifySigned(req, "QUORVELL-RELAY-HTTP-ACK-V1\ndevice_id=" + device + "\nseq=" + std::to_string(seq) + "\n");
    if (!why.empty()) {
        return refusal(req, why);
    }
    const std::string msgId = jsonText(body, "msg_id");
    {
        std::lock_guard lock(_mutex);
        _acks.push_back({"http", device, seq, msgId});
        Device& d = _devices[device];
        if (const auto it = d.held.find(seq); it != d.held.end()) {
            if (it->second.msgId != msgId) {
                // The number holds another message: nothing is released.
                return answer(req, 409, {{"code", "conflict"}, {"message", "msg_id does not match seq"}});
            }
            d.held.erase(it);
        }
    }
    // Acknowledging a number no longer held is not an error: the envelope is gone either way.
    return answer(req, 200, {{"ok", true}});
}

Response FakeRelay::routePending(const RecordedRequest& req, const std::string& deviceId)
{
    const auto q = QUrlQuery(QUrl(QString::fromStdString(req.target)).query());
    const int64_t from = q.queryItemValue(QStringLiteral("from_seq")).toLongLong();
    const int64_t limit = q.queryItemValue(QStringLiteral("limit")).toLongLong();
    const std::string why = verifySigned(req,
        "QUORVELL-RELAY-HTTP-PENDING-V1\ndevice_id=" + deviceId + "\nfrom_seq=" + std::to_string(from)
            + "\nlimit=" + std::to_string(limit) + "\n");
    if (!why.empty()) {
        return refusal(req, why);
    }
    OJson items = OJson::array();
    {
        std::lock_guard lock(_mutex);
        for (const auto& item : deliveriesLocked(_devices[deviceId], from, true)) {
            if (limit > 0 && static_cast<int64_t>(items.size()) >= limit) {
                break;
            }
            items.push_back(OJson::parse(item));
        }
    }
    return answer(req, 200, {{"items", items}});
}

Response FakeRelay::routePendingCheck(const RecordedRequest& req)
{
    OJson body;
    try {
        body = OJson::parse(req.body);
    } catch (const std::exception&) {
        return answer(req, 400, {{"error", "bad json"}});
    }
    std::string joined;
    std::vector<std::string> ids;
    if (body.contains("msg_ids") && body["msg_ids"].is_array()) {
        for (const auto& id : body["msg_ids"]) {
            ids.push_back(id.is_string() ? id.get<std::string>() : std::string());
        }
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        joined += (i == 0 ? "" : ",") + ids[i];
    }
    const std::string to = jsonText(body, "to_device_id");
    const std::string why = verifySigned(req,
        "QUORVELL-RELAY-HTTP-PENDING-CHECK-V1\ndevice_id=" + jsonText(body, "device_id") + "\nto_device_id=" + to
            + "\nmsg_ids=" + joined + "\n");
    if (!why.empty()) {
        return refusal(req, why);
    }
    OJson still = OJson::array();
    {
        std::lock_guard lock(_mutex);
        const auto& d = _devices[to];
        for (const auto& id : ids) {
            for (const auto& [seq, e] : d.held) {
                if (e.msgId == id) {
                    still.push_back(id);
                    break;
                }
            }
        }
    }
    return answer(req, 200, {{"still_pending", still}});
}

Response FakeRelay::routeCancelScheduled(const RecordedRequest& req)
{
    OJson body;
    try {
        body = OJson::parse(req.body);
    } catch (const std::exception&) {
        return answer(req, 400, {{"error", "bad json"}});
    }
    const std::string device = jsonText(body, "device_id");
    const std::string to = jsonText(body, "to_device_id");
    const std::string msgId = jsonText(body, "msg_id");
    const std::string why = verifySigned(req,
        "QUORVELL-RELAY-HTTP-CANCEL-SCHEDULED-V1\ndevice_id=" + device + "\nto_device_id=" + to + "\nmsg_id=" + msgId
            + "\n");
    if (!why.empty()) {
        return refusal(req, why);
    }
    bool cancelled = false;
    {
        std::lock_guard lock(_mutex);
        auto& held = _devices[to].held;
        const int64_t now = clock.nowMs();
        for (auto it = held.begin(); it != held.end(); ++it) {
            if (it->second.msgId == msgId && it->second.fromDeviceId == device && it->second.deliverAtMs > now) {
                held.erase(it);
                cancelled = true;
                break;
            }
        }
    }
    return answer(req, 200, {{"cancelled", cancelled}});
}

} // namespace quorvell::test
