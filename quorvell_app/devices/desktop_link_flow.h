#pragma once

// A computer's request to be linked to an existing account (shown to the
// phone as a QR code), its stored form, and the pure rules that decide how
// the list of requests changes.

#include "core/json_fwd.h"

#include <QLatin1String>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace quorvell {

// Statuses of a link request, stored in lower case.
namespace desktop_link_status {
inline constexpr QLatin1String kPending{"pending"};
inline constexpr QLatin1String kScanned{"scanned"};
inline constexpr QLatin1String kCancelled{"cancelled"};
inline constexpr QLatin1String kRejected{"rejected"};
inline constexpr QLatin1String kExpired{"expired"};
inline constexpr QLatin1String kInterrupted{"interrupted"};
inline constexpr QLatin1String kApplied{"applied"};
} // namespace desktop_link_status

// A stored request whose field has the wrong JSON type (a number where text
// belongs, or the reverse).
class DesktopLinkRequestFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DesktopLinkRequest {
    static constexpr int64_t kValidityMs = 600'000;
    static constexpr const char* kDefaultStoredLabel = "Desktop/Web";

    QString requestId;
    QString targetProfileId;
    QString targetDeviceId;
    QString requestNonce;
    QString deviceLabel;
    int64_t createdAtMs = 0;
    int64_t expiresAtMs = 0;
    QString status;
    QString identityKeyB64; // empty when the key could not be read

    // Waiting for the phone's answer: "pending" or "scanned".
    bool isAwaitingDecision() const;
    DesktopLinkRequest copyWith(const QString& newStatus) const;

    Json toJson() const;
    // One stored request. std::nullopt when the value is not an object or one
    // of the four ids is missing or blank; missing times count from nowMs.
    // Throws DesktopLinkRequestFormatError for a field of the wrong type.
    static std::optional<DesktopLinkRequest> fromJson(const Json& value, int64_t nowMs);

    bool operator==(const DesktopLinkRequest&) const = default;
};

struct DesktopLinkRequestUpdateResult {
    QList<DesktopLinkRequest> requests;
    std::optional<qsizetype> index; // the changed request, none when nothing changed
};

// Static rules without side effects: each takes the current list and answers
// a new one.
class DesktopLinkStateMachine {
public:
    // Every request that awaits a decision becomes "cancelled".
    static QList<DesktopLinkRequest> cancelAwaitingRequests(const QList<DesktopLinkRequest>& requests);
    // Cancels the awaiting requests, then replaces the request with the same
    // id in place or puts the new one first.
    static QList<DesktopLinkRequest> prepareForNewRequest(
        const QList<DesktopLinkRequest>& requests, const DesktopLinkRequest& request);
    // Sets the status of the request with that (trimmed) id, whatever it was.
    static DesktopLinkRequestUpdateResult updateRequestStatus(
        const QString& requestId, const QList<DesktopLinkRequest>& requests, const QString& newStatus);
};

// The stored list ("desktop_link_requests_v1"): requests expired at nowMs are
// left out, entries that give no request are dropped, and unreadable text or
// a wrongly typed field gives an empty list.
QList<DesktopLinkRequest> decodeDesktopLinkRequests(const std::optional<QString>& text, int64_t nowMs);
QString encodeDesktopLinkRequests(const QList<DesktopLinkRequest>& requests);
// The requests whose expiry is later than nowMs.
QList<DesktopLinkRequest> unexpiredDesktopLinkRequests(const QList<DesktopLinkRequest>& requests, int64_t nowMs);

} // namespace quorvell
