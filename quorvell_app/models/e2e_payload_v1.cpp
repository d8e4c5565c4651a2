#include "models/e2e_payload_v1.h"

#include "core/base64.h"
#include "core/json.h"
#include "models/payload_events_v1.h"

namespace quorvell {

using crypto::FormatError;
using json::member;

namespace payload_readers {

QString requireRoomId(const Json* value)
{
    QString id;
    if (value && value->is_string()) {
        id = toQString(value->get<std::string>()).trimmed();
    }
    if (id.isEmpty()) {
        throw FormatError("room_id: empty");
    }
    return id;
}

int64_t requirePositionField(const Json* value, const std::string& key)
{
    auto n = value ? json::truncatedInt(*value) : std::nullopt;
    if (!n) {
        throw FormatError(key + ": not a number");
    }
    if (*n < 0) {
        throw FormatError(key + ": negative");
    }
    return *n;
}

namespace {
QByteArray decodeB64Field(const Json* value, const std::string& key)
{
    if (!value || !value->is_string()) {
        throw FormatError(key + ": not a string");
    }
    const auto& text = value->get_ref<const std::string&>();
    auto bytes = b64Decode(std::string_view(text), B64::standard);
    if (!bytes) {
        throw FormatError(key + ": not base64");
    }
    return *bytes;
}
} // namespace

QByteArray requireBytes(const Json* value, const std::string& key, qsizetype length)
{
    QByteArray bytes = decodeB64Field(value, key);
    if (bytes.size() != length) {
        throw FormatError(key + ": expected " + std::to_string(length) + " bytes, got " + std::to_string(bytes.size()));
    }
    return bytes;
}

std::optional<QByteArray> optionalBytes(const Json* value, const std::string& key, qsizetype length)
{
    if (!value || value->is_null()) {
        return std::nullopt;
    }
    return requireBytes(value, key, length);
}

} // namespace payload_readers

using namespace payload_readers;

namespace {
std::string b64(QByteArrayView bytes)
{
    return b64EncodeStd(bytes, B64::standard);
}
} // namespace

QString UnknownEventV1::type() const
{
    const Json* t = member(raw, "type");
    return t && t->is_string() ? toQString(t->get<std::string>()) : QString();
}

// ---- gkey

Json RoomKeyEventV1::toJson() const
{
    Json j = Json::object();
    j["type"] = kType;
    j["room_id"] = toStd(roomId);
    j["epoch"] = epoch;
    j["counter"] = counter;
    j["chain_key_b64"] = b64(QByteArrayView(reinterpret_cast<const char*>(chainKey.data()), 32));
    j["issued_at_ms"] = issuedAtMs;
    if (signingPub) {
        j["signing_pub_b64"] = b64(*signingPub);
    }
    return j;
}

RoomKeyEventV1 RoomKeyEventV1::fromJson(const Json& obj)
{
    RoomKeyEventV1 e;
    e.roomId = requireRoomId(member(obj, "room_id"));
    e.epoch = requirePositionField(member(obj, "epoch"), "epoch");
    e.counter = requirePositionField(member(obj, "counter"), "counter");
    QByteArray key = requireBytes(member(obj, "chain_key_b64"), "chain_key_b64", 32);
    SecretBytes<32>::fromByteArray(key, e.chainKey);
    secureWipe(key);
    if (const Json* issued = member(obj, "issued_at_ms"); issued && !issued->is_null()) {
        auto n = json::truncatedInt(*issued);
        if (!n) {
            throw FormatError("issued_at_ms: not a number");
        }
        e.issuedAtMs = *n;
    }
    e.signingPub = optionalBytes(member(obj, "signing_pub_b64"), "signing_pub_b64", 32);
    return e;
}

QString RoomKeyEventV1::toString() const
{
    return QStringLiteral("RoomKeyEventV1(%1, epoch=%2, counter=%3, key=<redacted>)")
        .arg(roomId)
        .arg(epoch)
        .arg(counter);
}

// ---- gmsg

Json RoomMessageEventV1::toJson() const
{
    Json j = Json::object();
    j["type"] = kType;
    j["room_id"] = toStd(roomId);
    j["epoch"] = epoch;
    j["counter"] = counter;
    j["nonce_b64"] = b64(nonce);
    j["ciphertext_b64"] = b64(ciphertext);
    if (sig) {
        j["sig_b64"] = b64(*sig);
    }
    return j;
}

RoomMessageEventV1 RoomMessageEventV1::fromJson(const Json& obj)
{
    RoomMessageEventV1 e;
    const Json* ct = member(obj, "ciphertext_b64");
    if (!ct || !ct->is_string()) {
        throw FormatError("ciphertext_b64: not a string");
    }
    auto ctBytes = b64Decode(std::string_view(ct->get_ref<const std::string&>()), B64::standard);
    if (!ctBytes) {
        throw FormatError("ciphertext_b64: not base64");
    }
    if (ctBytes->size() < 16) {
        throw FormatError("ciphertext_b64: shorter than the tag");
    }
    e.ciphertext = std::move(*ctBytes);
    e.roomId = requireRoomId(member(obj, "room_id"));
    e.epoch = requirePositionField(member(obj, "epoch"), "epoch");
    e.counter = requirePositionField(member(obj, "counter"), "counter");
    e.nonce = requireBytes(member(obj, "nonce_b64"), "nonce_b64", 24);
    e.sig = optionalBytes(member(obj, "sig_b64"), "sig_b64", 64);
    return e;
}

// ---- gkeyreq / gkeyack

Json RoomKeyRequestEventV1::toJson() const
{
    Json j = Json::object();
    j["type"] = kType;
    j["room_id"] = toStd(roomId);
    j["epoch"] = epoch;
    return j;
}

RoomKeyRequestEventV1 RoomKeyRequestEventV1::fromJson(const Json& obj)
{
    RoomKeyRequestEventV1 e;
    e.roomId = requireRoomId(member(obj, "room_id"));
    e.epoch = requirePositionField(member(obj, "epoch"), "epoch");
    return e;
}

Json RoomKeyAckEventV1::toJson() const
{
    Json j = Json::object();
    j["type"] = kType;
    j["room_id"] = toStd(roomId);
    j["epoch"] = epoch;
    if (rawV1) {
        j["raw_v1"] = true;
    }
    return j;
}

RoomKeyAckEventV1 RoomKeyAckEventV1::fromJson(const Json& obj)
{
    RoomKeyAckEventV1 e;
    e.roomId = requireRoomId(member(obj, "room_id"));
    e.epoch = requirePositionField(member(obj, "epoch"), "epoch");
    const Json* raw = member(obj, "raw_v1");
    e.rawV1 = raw && raw->is_boolean() && raw->get<bool>();
    return e;
}

// ---- dispatch

E2eEventPtr E2eEventV1::fromJson(const Json& obj)
{
    if (!obj.is_object()) {
        throw FormatError("event: not a JSON object");
    }
    const Json* typeValue = member(obj, "type");
    if (typeValue && !typeValue->is_string()) {
        throw FormatError("type: not a string");
    }
    const std::string type = typeValue ? typeValue->get<std::string>() : std::string();
    if (type == MsgEventV1::kType) {
        return std::make_shared<MsgEventV1>(MsgEventV1::fromJson(obj));
    }
    if (type == SystemEventV1::kType) {
        return std::make_shared<SystemEventV1>(SystemEventV1::fromJson(obj));
    }
    if (type == ReceiptEventV1::kType) {
        return std::make_shared<ReceiptEventV1>(ReceiptEventV1::fromJson(obj));
    }
    if (type == AttachmentEventV1::kType) {
        return std::make_shared<AttachmentEventV1>(AttachmentEventV1::fromJson(obj));
    }
    if (type == StickerEventV1::kType) {
        return std::make_shared<StickerEventV1>(StickerEventV1::fromJson(obj));
    }
    if (type == CallEventV1::kType) {
        return std::make_shared<CallEventV1>(CallEventV1::fromJson(obj));
    }
    if (type == RoomKeyEventV1::kType) {
        return std::make_shared<RoomKeyEventV1>(RoomKeyEventV1::fromJson(obj));
    }
    if (type == RoomMessageEventV1::kType) {
        return std::make_shared<RoomMessageEventV1>(RoomMessageEventV1::fromJson(obj));
    }
    if (type == RoomKeyRequestEventV1::kType) {
        return std::make_shared<RoomKeyRequestEventV1>(RoomKeyRequestEventV1::fromJson(obj));
    }
    if (type == RoomKeyAckEventV1::kType) {
        return std::make_shared<RoomKeyAckEventV1>(RoomKeyAckEventV1::fromJson(obj));
    }
    return std::make_shared<UnknownEventV1>(obj);
}

// ---- payload

Json E2ePayloadV1::toJson() const
{
    Json j = Json::object();
    j["v"] = 1;
    j["sender_device_id"] = toStd(senderDeviceId);
    j["created_at_ms"] = createdAtMs;
    Json list = Json::array();
    for (const auto& e : events) {
        if (e) {
            list.push_back(e->toJson());
        }
    }
    j["events"] = std::move(list);
    if (!caps.isEmpty()) {
        Json c = Json::array();
        for (const auto& cap : caps) {
            c.push_back(toStd(cap));
        }
        j["caps"] = std::move(c);
    }
    return j;
}

QByteArray E2ePayloadV1::encode() const
{
    // Replace, not throw: encode never fails, and every text we hold came
    // from a QString, so it is valid UTF-8 already.
    const std::string text = toJson().dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

E2ePayloadV1 E2ePayloadV1::decode(QByteArrayView bytes)
{
    auto root = parseJson(std::string_view(bytes.data(), static_cast<size_t>(bytes.size())));
    if (!root) {
        throw FormatError("e2e payload: not valid UTF-8 JSON");
    }
    if (!root->is_object()) {
        throw FormatError("e2e payload: root is not a JSON object");
    }
    const Json& obj = *root;

    std::optional<int64_t> version;
    if (const Json* v = member(obj, "v"); v && !v->is_null()) {
        version = json::truncatedInt(*v);
        if (!version) {
            throw FormatError("v: not a number");
        }
    }
    if (version != 1) {
        throw PayloadVersionError(version ? std::to_string(*version) : std::string("null"));
    }

    E2ePayloadV1 p;
    if (const Json* s = member(obj, "sender_device_id"); s && s->is_string()) {
        p.senderDeviceId = toQString(s->get<std::string>());
    }
    if (const Json* t = member(obj, "created_at_ms"); t) {
        p.createdAtMs = json::truncatedInt(*t).value_or(0);
    }
    if (const Json* list = member(obj, "events"); list && list->is_array()) {
        for (const Json& item : *list) {
            if (!item.is_object()) {
                continue;
            }
            try {
                p.events.push_back(E2eEventV1::fromJson(item));
            } catch (const std::exception&) {
                // An event that cannot be read is dropped; the payload survives.
            }
        }
    }
    if (const Json* c = member(obj, "caps"); c && c->is_array()) {
        for (const Json& item : *c) {
            if (item.is_string() && p.caps.size() < kMaxCaps) {
                p.caps.push_back(toQString(item.get<std::string>()));
            }
        }
    }
    return p;
}

QStringList E2ePayloadV1::ownCaps()
{
    return {QStringLiteral("rk2"), QStringLiteral("rc1"), QStringLiteral("msx1")};
}

} // namespace quorvell
