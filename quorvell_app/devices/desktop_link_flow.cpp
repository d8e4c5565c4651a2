#include "devices/desktop_link_flow.h"

#include "core/json.h"

#include <limits>

namespace quorvell {

namespace {

// Text field: absent or null counts as empty; any other non-text value is a
// format error.
QString storedText(const Json& obj, std::string_view key)
{
    const Json* v = json::member(obj, key);
    if (v == nullptr || v->is_null()) {
        return {};
    }
    if (!v->is_string()) {
        throw DesktopLinkRequestFormatError("desktop link request: " + std::string(key) + " is not text");
    }
    return toQString(v->get_ref<const std::string&>()).trimmed();
}

// Number field, truncated: absent or null gives none; a non-number is a
// format error.
std::optional<int64_t> storedMs(const Json& obj, std::string_view key)
{
    const Json* v = json::member(obj, key);
    if (v == nullptr || v->is_null()) {
        return std::nullopt;
    }
    const auto ms = v->is_number() ? json::truncatedInt(*v) : std::nullopt;
    if (!ms) {
        throw DesktopLinkRequestFormatError("desktop link request: " + std::string(key) + " is not a number");
    }
    return ms;
}

// A stored creation time near the end of the range must not overflow.
int64_t plusValidity(int64_t createdAtMs)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    return createdAtMs > kMax - DesktopLinkRequest::kValidityMs ? kMax : createdAtMs + DesktopLinkRequest::kValidityMs;
}

} // namespace

bool DesktopLinkRequest::isAwaitingDecision() const
{
    return status == desktop_link_status::kPending || status == desktop_link_status::kScanned;
}

DesktopLinkRequest DesktopLinkRequest::copyWith(const QString& newStatus) const
{
    DesktopLinkRequest copy = *this;
    copy.status = newStatus;
    return copy;
}

Json DesktopLinkRequest::toJson() const
{
    Json j = Json::object();
    j["request_id"] = toStd(requestId);
    j["target_profile_id"] = toStd(targetProfileId);
    j["target_device_id"] = toStd(targetDeviceId);
    j["request_nonce"] = toStd(requestNonce);
    j["device_label"] = toStd(deviceLabel);
    j["created_at_ms"] = createdAtMs;
    j["expires_at_ms"] = expiresAtMs;
    j["status"] = toStd(status);
    if (!identityKeyB64.isEmpty()) {
        j["identity_key_b64"] = toStd(identityKeyB64);
    }
    return j;
}

std::optional<DesktopLinkRequest> DesktopLinkRequest::fromJson(const Json& value, int64_t nowMs)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    DesktopLinkRequest r;
    r.requestId = storedText(value, "request_id");
    r.targetProfileId = storedText(value, "target_profile_id");
    r.targetDeviceId = storedText(value, "target_device_id");
    r.requestNonce = storedText(value, "request_nonce");
    r.deviceLabel = storedText(value, "device_label");
    const auto created = storedMs(value, "created_at_ms");
    const auto expires = storedMs(value, "expires_at_ms");
    r.status = storedText(value, "status").toLower();
    r.identityKeyB64 = storedText(value, "identity_key_b64");
    if (r.requestId.isEmpty() || r.targetProfileId.isEmpty() || r.targetDeviceId.isEmpty()
        || r.requestNonce.isEmpty()) {
        return std::nullopt;
    }
    if (r.deviceLabel.isEmpty()) {
        r.deviceLabel = QString::fromLatin1(kDefaultStoredLabel);
    }
    r.createdAtMs = created.value_or(nowMs);
    r.expiresAtMs = expires.value_or(plusValidity(r.createdAtMs));
    if (r.status.isEmpty()) {
        r.status = desktop_link_status::kPending;
    }
    return r;
}

QList<DesktopLinkRequest> DesktopLinkStateMachine::cancelAwaitingRequests(const QList<DesktopLinkRequest>& requests)
{
    QList<DesktopLinkRequest> out;
    out.reserve(requests.size());
    for (const DesktopLinkRequest& r : requests) {
        out.append(r.isAwaitingDecision() ? r.copyWith(desktop_link_status::kCancelled) : r);
    }
    return out;
}

QList<DesktopLinkRequest> DesktopLinkStateMachine::prepareForNewRequest(
    const QList<DesktopLinkRequest>& requests, const DesktopLinkRequest& request)
{
    QList<DesktopLinkRequest> out = cancelAwaitingRequests(requests);
    for (DesktopLinkRequest& r : out) {
        if (r.requestId == request.requestId) {
            r = request;
            return out;
        }
    }
    out.prepend(request);
    return out;
}

DesktopLinkRequestUpdateResult DesktopLinkStateMachine::updateRequestStatus(
    const QString& requestId, const QList<DesktopLinkRequest>& requests, const QString& newStatus)
{
    const QString id = requestId.trimmed();
    DesktopLinkRequestUpdateResult result{requests, std::nullopt};
    if (id.isEmpty()) {
        return result;
    }
    for (qsizetype i = 0; i < result.requests.size(); ++i) {
        if (result.requests[i].requestId == id) {
            result.requests[i] = result.requests[i].copyWith(newStatus);
            result.index = i;
            break;
        }
    }
    return result;
}

QList<DesktopLinkRequest> unexpiredDesktopLinkRequests(const QList<DesktopLinkRequest>& requests, int64_t nowMs)
{
    QList<DesktopLinkRequest> out;
    for (const DesktopLinkRequest& r : requests) {
        if (r.expiresAtMs > nowMs) {
            out.append(r);
        }
    }
    return out;
}

QList<DesktopLinkRequest> decodeDesktopLinkRequests(const std::optional<QString>& text, int64_t nowMs)
{
    if (!text || text->trimmed().isEmpty()) {
        return {};
    }
    const auto decoded = parseJson(text->toUtf8());
    if (!decoded || !decoded->is_array()) {
        return {};
    }
    QList<DesktopLinkRequest> requests;
    try {
        for (const Json& element : *decoded) {
            if (auto r = DesktopLinkRequest::fromJson(element, nowMs)) {
                requests.append(*r);
            }
        }
    } catch (const DesktopLinkRequestFormatError&) {
        // A wrongly typed field makes the stored list unreadable as a whole.
        return {};
    }
    return unexpiredDesktopLinkRequests(requests, nowMs);
}

QString encodeDesktopLinkRequests(const QList<DesktopLinkRequest>& requests)
{
    Json array = Json::array();
    for (const DesktopLinkRequest& r : requests) {
        array.push_back(r.toJson());
    }
    return QString::fromUtf8(dumpJsonBytes(array));
}

} // namespace quorvell
