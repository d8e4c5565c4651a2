#pragma once

// A relay server for tests, on the loopback kit. It holds numbered envelopes
// per device until they are acknowledged, serves the relay WebSocket ("/ws":
// signed greeting, "welcome", deliveries, "ack", "fetch_pending", "send",
// "ping") and the relay's signed HTTP routes, and checks what the client
// really sends: every greeting and signed request is verified by rebuilding
// its canonical text and checking the signature with the device's identity
// key, the signing time against the fake's clock (401 with its "date" when
// far off) and the nonce against those the device already used. Refusals
// speak the relay's words: the error frame "auth_failed" or a 401 with
// {"code": "auth_failed", "message": ...} naming "unknown device", "bad
// signature", "timestamp out of window" or a used "nonce". An HTTP
// acknowledgement whose message id is not the one held under its number is
// a 409 conflict. Answers to requests that carry a response nonce are signed
// with a test key (responseKeys()).
//
// Tests script it: the order, repeats and gaps of each burst of deliveries
// (setDeliveryPlan), the answer to each send (setSendOutcome), failures of
// the next requests of a route (failNext), pushes of any frame, closes with a
// code, dropped sockets, and a kill and restart on the same port with the
// held envelopes kept. Further HTTP operations are added with route(): the
// handler gets the request after the scripted failures, and uses
// verifySigned() and answer().

#include "servers/loopback_server.h"
#include "support/fakes/fake_signing.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvell::test {

class FakeRelay {
public:
    using OJson = nlohmann::ordered_json;

    // One envelope held for a device.
    struct Envelope {
        int64_t seq = 0;
        std::string msgId;
        std::string ciphertextB64;
        std::string fromDeviceId; // empty: none
        int64_t deliverAtMs = 0; // held back until then (fake clock)
    };
    // One envelope a client handed over, as it sent it.
    struct SentRecord {
        std::string via; // "ws" or "http"
        std::string fromDeviceId;
        std::string toDeviceId;
        std::string msgId;
        std::string ciphertextB64;
        int64_t ttlSeconds = 0;
        std::optional<std::string> transportMetaJson;
        int64_t deliverAtMs = 0;
        bool onlineOnly = false;
        std::optional<std::string> rcptDigest;
    };
    // One acknowledgement received.
    struct AckRecord {
        std::string via; // "ws" or "http"
        std::string deviceId;
        int64_t seq = 0;
        std::string msgId;
    };
    // How the relay answers one send. WebSocket: status 200 and no code give
    // "sent_ok" (with `extra` members); a code gives "send_error" with it;
    // `noReply` answers nothing. HTTP: the status, with {"ok": true} plus
    // `extra` for 2xx, else `errorBody` as the body.
    struct SendOutcome {
        int status = 200;
        std::string code;
        OJson extra = OJson::object();
        std::string errorBody;
        bool noReply = false;
        bool store = true; // hold the envelope for a known recipient
    };
    // Gets the held numbers a burst would deliver (ascending) and whether it
    // goes over HTTP; answers the numbers to deliver, in order: reordered,
    // repeated or left out. Numbers that are not held are skipped.
    using DeliveryPlan = std::function<std::vector<int64_t>(const std::vector<int64_t>& seqs, bool overHttp)>;
    using SendScript = std::function<SendOutcome(const SentRecord&)>;
    using RouteHandler = std::function<testsrv::Response(const testsrv::RecordedRequest&)>;

    static constexpr const char* kWsPath = "/ws";

    FakeRelay();
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    // The current server (replaced by restart()).
    testsrv::LoopbackServer& http() { return *_server; }
    std::string baseUrl() const; // "http://127.0.0.1:port"
    std::string wsUrl() const; // "ws://127.0.0.1:port/ws"
    // Key id -> public key (standard base64) the answers are signed with.
    std::map<QString, QString> responseKeys() const { return _signer.publicKeys(); }

    // The fake's clock is the real one moved by clockOffsetMs.
    FakeClock clock;
    std::atomic<int64_t>& clockOffsetMs = clock.offsetMs;
    std::atomic<bool> signAnswers{true};
    std::atomic<bool> answerPings{true};
    // Deliver each new envelope at once to a greeted session of its device.
    std::atomic<bool> pushOnEnqueue{true};

    // A device the relay knows (as after registration).
    void addDevice(const std::string& deviceId, const QByteArray& identityPub);
    // The number the next envelope of the device gets (default 1).
    void setNextSeq(const std::string& deviceId, int64_t seq);
    // Holds an envelope for the device; answers its number.
    int64_t enqueue(const std::string& deviceId, const std::string& msgId, const std::string& ciphertextB64,
        const std::string& fromDeviceId = {}, int64_t deliverAtMs = 0);

    std::vector<Envelope> held(const std::string& deviceId) const;
    std::vector<AckRecord> acks() const;
    std::vector<SentRecord> sent() const;
    // Why requests or greetings were refused, in order ("bad_signature",
    // "clock_skew", "unknown_device", "nonce_replay").
    std::vector<std::string> refusals() const;
    // Every frame a session sent, parsed, with its connection.
    std::vector<std::pair<testsrv::ConnectionId, OJson>> frames() const;
    // Frames of one type ("hello_auth", "ack", "fetch_pending", "send", "ping").
    std::vector<OJson> framesOfType(const std::string& type) const;

    // The greeted session of the device, if one is open.
    std::optional<testsrv::ConnectionId> session(const std::string& deviceId) const;
    // Sends the held envelope with this number again (a redelivery or a
    // duplicate); false when it is not held or no session is open.
    bool redeliver(const std::string& deviceId, int64_t seq);
    // Sends every held envelope from fromSeq through the delivery plan.
    bool deliverHeld(const std::string& deviceId, int64_t fromSeq = 0);
    bool pushFrame(const std::string& deviceId, const OJson& frame);
    bool closeSession(const std::string& deviceId, std::uint16_t code, const std::string& reason = {});
    bool dropSession(const std::string& deviceId);

    void setDeliveryPlan(DeliveryPlan plan);
    void setSendOutcome(SendScript script);
    // Answers the greeting with this error frame and closes (empty: accept).
    void setHelloError(const std::string& code, const std::string& message = {});
    // The next `count` requests to this method and path get `response`
    // instead of their handler (the "date" header is added).
    void failNext(const std::string& method, const std::string& path, testsrv::Response response, int count = 1);

    // Stops the server: every connection goes, new ones are refused. The
    // held envelopes, acknowledgements and records stay.
    void kill();
    // A fresh server on the same port with the same routes and state.
    void restart();

    // ---- For operations added by other tests ----

    // Adds or replaces an HTTP route; it survives restart().
    void route(const std::string& method, const std::string& path, RouteHandler handler);
    // Checks the four signature headers: the device must be known and the
    // signature valid over textWithoutStamp plus the "ts_ms" and "nonce_b64"
    // lines. Empty when accepted; else the refusal (also recorded).
    std::string verifySigned(const testsrv::RecordedRequest& req, const std::string& textWithoutStamp);
    // A JSON answer with "date", signed when the request asks for it.
    testsrv::Response answer(const testsrv::RecordedRequest& req, int status, const OJson& body) const;
    // The 401 for a refusal of verifySigned (its message names the reason
    // the way the relay does: "unknown device", "bad signature", "timestamp
    // out of window", "nonce already used").
    testsrv::Response refusal(const testsrv::RecordedRequest& req, const std::string& why) const;

private:
    struct Device {
        QByteArray identityPub;
        int64_t nextSeq = 1;
        std::map<int64_t, Envelope> held;
        std::optional<testsrv::ConnectionId> session;
    };
    struct Route {
        std::string method;
        std::string path;
        RouteHandler handler;
    };

    void install(const Route& r);
    void installAll();
    std::vector<std::string> onFrame(testsrv::ConnectionId id, const std::string& text);
    std::vector<std::string> deliveriesLocked(Device& d, int64_t fromSeq, bool overHttp);
    static std::string deliverFrame(const std::string& deviceId, const Envelope& e);
    SendOutcome takeSend(SentRecord record);
    void noteRefusal(const std::string& why);
    // "" the first time the device signs with this nonce, else "nonce_replay".
    std::string takeNonce(const std::string& deviceId, const std::string& nonce);

    testsrv::Response routeSend(const testsrv::RecordedRequest& req);
    testsrv::Response routeAck(const testsrv::RecordedRequest& req);
    testsrv::Response routePending(const testsrv::RecordedRequest& req, const std::string& deviceId);
    testsrv::Response routePendingCheck(const testsrv::RecordedRequest& req);
    testsrv::Response routeCancelScheduled(const testsrv::RecordedRequest& req);

    ResponseSigner _signer{clock, "rk1"};
    mutable std::mutex _mutex;
    std::map<std::string, Device> _devices;
    std::map<testsrv::ConnectionId, std::string> _sessionDevice;
    std::vector<AckRecord> _acks;
    std::vector<SentRecord> _sent;
    std::vector<std::string> _refusals;
    std::vector<std::pair<testsrv::ConnectionId, OJson>> _frames;
    std::map<std::pair<std::string, std::string>, std::deque<testsrv::Response>> _faults;
    std::vector<Route> _routes;
    DeliveryPlan _plan;
    SendScript _sendScript;
    std::string _helloError;
    std::string _helloMessage;
    std::map<std::string, std::map<std::string, int64_t>> _nonces; // device -> nonce -> when first seen
    std::uint16_t _port = 0;
    std::unique_ptr<testsrv::LoopbackServer> _server;
};

} // namespace quorvell::test
