#include "transport/relay_protocol.h"

#include "core/base64.h"
#include "core/json.h"
#include "crypto/primitives.h"
#include "ratchet/wire_v3.h"
#include "storage/app_db_delivery_records.h"
#include "transport/transport_util_p.h"

#include <map>
#include <set>

namespace quorvell {

namespace {

using transport_util::u8;

QString dump(const Json& j)
{
    return QString::fromStdString(j.dump());
}

using relay::FrameParseError;

const Json* member(const Json& obj, const char* name)
{
    const auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

QString requiredString(const Json& obj, const char* name)
{
    const Json* v = member(obj, name);
    if (!v || !v->is_string()) {
        throw FrameParseError(std::string("frame member ") + name + " is not a string");
    }
    return QString::fromStdString(v->get<std::string>());
}

// A number truncated toward zero; beyond the signed 64-bit range it clamps to
// the range (a relay sequence near 2^64 must not turn negative).
int64_t requiredInteger(const Json& obj, const char* name)
{
    const Json* v = member(obj, name);
    const std::optional<int64_t> n = v != nullptr ? json::truncatedInt(*v) : std::nullopt;
    if (!n) {
        throw FrameParseError(std::string("frame member ") + name + " is not a number");
    }
    return *n;
}

// A string, or null / absent (then the fallback); any other kind fails.
QString lenientString(const Json& obj, const char* name, const QString& fallback)
{
    const Json* v = member(obj, name);
    if (!v || v->is_null()) {
        return fallback;
    }
    if (!v->is_string()) {
        throw FrameParseError(std::string("frame member ") + name + " is not a string");
    }
    return QString::fromStdString(v->get<std::string>());
}

std::optional<QString> optionalString(const Json& obj, const char* name)
{
    const Json* v = member(obj, name);
    if (v && v->is_string()) {
        return QString::fromStdString(v->get<std::string>());
    }
    return std::nullopt;
}

} // namespace

QString ClientMsg::helloAuth(const QString& clientBuild, const QString& deviceId, const QString& nonceB64,
    const QString& signatureB64, int64_t tsMs)
{
    Json j = Json::object();
    j["type"] = "hello_auth";
    j["device_id"] = u8(deviceId);
    j["ts_ms"] = tsMs;
    j["nonce_b64"] = u8(nonceB64);
    j["signature_b64"] = u8(signatureB64);
    if (!clientBuild.isEmpty()) {
        j["client_build"] = u8(clientBuild);
    }
    return dump(j);
}

QString ClientMsg::ack(const QString& deviceId, const QString& msgId, int64_t seq)
{
    Json j = Json::object();
    j["type"] = "ack";
    j["device_id"] = u8(deviceId);
    j["seq"] = seq;
    j["msg_id"] = u8(msgId);
    return dump(j);
}

QString ClientMsg::ping()
{
    return QStringLiteral(R"({"type":"ping"})");
}

QString ClientMsg::fetchPending(const QString& deviceId, int64_t fromSeq)
{
    Json j = Json::object();
    j["type"] = "fetch_pending";
    j["device_id"] = u8(deviceId);
    j["from_seq"] = fromSeq;
    return dump(j);
}

QString ClientMsg::send(const QString& ciphertextB64, int64_t deliverAtMs, const QString& msgId, bool onlineOnly,
    const std::optional<QString>& rcptDigest, const QString& toDeviceId,
    const std::optional<QString>& transportMetaJson, int64_t ttlSeconds)
{
    Json j = Json::object();
    j["type"] = "send";
    j["to_device_id"] = u8(toDeviceId);
    j["msg_id"] = u8(msgId);
    j["ciphertext_b64"] = u8(ciphertextB64);
    j["ttl_seconds"] = ttlSeconds;
    if (transportMetaJson && !transportMetaJson->trimmed().isEmpty()) {
        j["transport_meta_json"] = u8(transportMetaJson->trimmed());
    }
    if (deliverAtMs > 0) {
        j["deliver_at_ms"] = deliverAtMs;
    }
    if (onlineOnly) {
        j["online_only"] = true;
    }
    if (rcptDigest && !rcptDigest->isEmpty()) {
        j["rcpt_digest"] = u8(*rcptDigest);
    }
    return dump(j);
}

bool relay::endsSession(const QString& code)
{
    return code == u"bad_handshake" || code == u"auth_required" || code == u"auth_failed"
        || code == u"session_replaced";
}

ServerMsg parseServerMsg(const QString& text)
{
    // The shared reader refuses nesting past its depth limit before building
    // anything: a frame of a few kilobytes of brackets is a parse failure of
    // this frame, never a crash.
    const std::optional<Json> parsed = parseJson(text.toUtf8());
    if (!parsed) {
        throw FrameParseError("frame is not JSON");
    }
    const Json& j = *parsed;
    if (!j.is_object()) {
        throw FrameParseError("frame is not a JSON object");
    }
    const QString type = lenientString(j, "type", QString());
    if (type == u"welcome") {
        requiredString(j, "device_id");
        return relay::Welcome{requiredInteger(j, "next_seq")};
    }
    if (type == u"sent_ok") {
        relay::SentOk m;
        m.msgId = requiredString(j, "msg_id");
        m.delivery = optionalString(j, "delivery");
        const Json* stale = member(j, "device_set_stale");
        m.deviceSetStale = stale && stale->is_boolean() && stale->get<bool>();
        if (const Json* ids = member(j, "device_ids"); ids && ids->is_array()) {
            QStringList list;
            for (const auto& id : *ids) {
                if (id.is_string()) {
                    list.append(QString::fromStdString(id.get<std::string>()));
                }
            }
            m.deviceIds = list;
        }
        return m;
    }
    if (type == u"deliver") {
        requiredString(j, "device_id");
        relay::Deliver m;
        m.seq = requiredInteger(j, "seq");
        m.msgId = requiredString(j, "msg_id");
        m.ciphertextB64 = requiredString(j, "ciphertext_b64");
        m.fromDeviceId = optionalString(j, "from_device_id");
        return m;
    }
    if (type == u"error") {
        return relay::ErrorMsg{lenientString(j, "code", QStringLiteral("unknown")), lenientString(j, "message", {})};
    }
    if (type == u"send_error") {
        return relay::SendErrorMsg{lenientString(j, "msg_id", {}), lenientString(j, "code", QStringLiteral("unknown")),
            lenientString(j, "message", {})};
    }
    if (type == u"pong") {
        return relay::Pong{};
    }
    return relay::Unknown{};
}

} // namespace quorvell

namespace quorvell::relay {

QString deviceSetDigest(const QStringList& deviceIds)
{
    std::set<QString> ids;
    for (const QString& id : deviceIds) {
        const QString t = id.trimmed();
        if (!t.isEmpty()) {
            ids.insert(t);
        }
    }
    QStringList sorted(ids.begin(), ids.end());
    const QByteArray text = (QStringLiteral("md-set-v1\n") + sorted.join(u'\n')).toUtf8();
    return QString::fromLatin1(crypto::sha256(text).left(16).toHex());
}

bool isOnlineOnlyOutboxRow(const OutboxRow& row)
{
    return row.transportHint.value_or(QString()) == u"online_only";
}

SendErrorClass classifyRelaySendError(const QString& code)
{
    static const std::map<QString, QString> permanent{
        {QStringLiteral("bad_request"), QStringLiteral("relay_bad_request")},
        {QStringLiteral("bad_ciphertext"), QStringLiteral("relay_bad_ciphertext")},
        {QStringLiteral("auth_failed"), QStringLiteral("relay_auth_failed")},
        {QStringLiteral("blocked"), QStringLiteral("recipient_blocked")},
        {QStringLiteral("unknown_recipient"), QStringLiteral("relay_unknown_recipient")}};
    if (const auto it = permanent.find(code); it != permanent.end()) {
        return {true, it->second};
    }
    if (code == u"over_capacity") {
        return {false, QStringLiteral("relay_over_capacity")};
    }
    if (code == u"store_error") {
        return {false, QStringLiteral("relay_store_error")};
    }
    return {false, QStringLiteral("relay_unavailable")};
}

namespace {

std::optional<RatchetWireDecodedV3> decodeWire(const QString& ciphertextB64)
{
    try {
        const auto bytes = b64Decode(ciphertextB64.toLatin1());
        if (!bytes) {
            return std::nullopt;
        }
        return RatchetWireV3::tryDecode(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

bool isHandshakeWire(const QString& ciphertextB64)
{
    const auto wire = decodeWire(ciphertextB64);
    return wire && wire->kind == RatchetWireKindV3::prekey;
}

std::optional<QString> senderDeviceIdFromWireHeader(const QString& ciphertextB64)
{
    const auto wire = decodeWire(ciphertextB64);
    if (!wire || !wire->header.is_object()) {
        return std::nullopt;
    }
    const auto it = wire->header.find("sender_device_id");
    if (it == wire->header.end() || !it->is_string()) {
        return std::nullopt;
    }
    const QString id = QString::fromStdString(it->get<std::string>()).trimmed();
    return id.isEmpty() ? std::nullopt : std::optional<QString>(id);
}

} // namespace quorvell::relay
