#include "media/attachment_failures.h"

#include "transport/resilient_http_client.h"

#include <array>
#include <utility>

namespace quorvell {

namespace {

using Code = AttachmentFailureCode;

struct FailureMarker {
    const char* marker;
    Code code;
};

// Checked in this order; the first contained marker wins.
constexpr std::array<FailureMarker, 19> kFailureMarkers{{
    {"attach_file_missing", Code::fileMissing},
    {"attach_too_large:", Code::tooLarge},
    {"attach_upload_cancelled", Code::uploadCanceled},
    {"attach_upload_timeout", Code::uploadTimedOut},
    {"attach_file_read_timeout", Code::uploadTimedOut},
    {"attach_finalize_timeout", Code::finalizeTimedOut},
    {"attach_keys_list_timeout", Code::finalizeTimedOut},
    {"transport blocked", Code::transportBlocked},
    {"different server", Code::transportBlocked},
    {"server binding mismatch", Code::transportBlocked},
    {"group attachment send unavailable: local crypto/db not ready", Code::localUnavailable},
    {"attachment send unavailable: local crypto/db not ready", Code::localUnavailable},
    {"attachment send unavailable: transport is not ready", Code::transportUnavailable},
    {"waiting for contact identity sync", Code::contactSyncPending},
    {"contact is blocked", Code::contactBlocked},
    {"recipient profile not found on server", Code::recipientProfileNotFound},
    {"recipient has no registered devices yet", Code::recipientNoDevices},
    {"contact is unverified", Code::contactUnverified},
    {"no deliverable target devices", Code::noDeliverableTargetDevices},
}};

QString errorText(const std::exception_ptr& error)
{
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return {};
    }
}

template <class T> const T* errorAs(const std::exception_ptr& error)
{
    if (!error) {
        return nullptr;
    }
    try {
        std::rethrow_exception(error);
    } catch (const T& e) {
        return &e; // the exception object lives as long as the pointer does
    } catch (...) {
        return nullptr;
    }
}

} // namespace

QString attachmentFailureCodeText(AttachmentFailureCode code)
{
    static constexpr std::array<const char*, 20> kNames{"fileMissing", "tooLarge", "uploadCanceled", "uploadTimedOut",
        "finalizeTimedOut", "transportBlocked", "serviceUnavailable", "localUnavailable", "transportUnavailable",
        "contactSyncPending", "contactBlocked", "recipientProfileNotFound", "recipientNoDevices", "contactUnverified",
        "noDeliverableTargetDevices", "metadataScrubFailed", "serverRejectedSize", "serverStorageFull",
        "uploadQuotaExceeded", "generic"};
    return QStringLiteral("AttachmentFailureCode.") + QLatin1String(kNames[static_cast<size_t>(code)]);
}

bool _looksLikeServiceUnavailable(const QString& lowerText)
{
    static constexpr std::array<const char*, 9> kMarkers{"blob upload failed", "failed host lookup", "socketexception",
        "timeoutexception", "timed out", "connection refused", "network is unreachable", "connection reset by peer",
        "server is unavailable right now"};
    for (const char* marker : kMarkers) {
        if (lowerText.contains(QLatin1String(marker))) {
            return true;
        }
    }
    return false;
}

AttachmentFailureCode classifyAttachmentFailure(const std::exception_ptr& error, AttachmentFailureCode fallbackCode)
{
    if (auto* failure = errorAs<AttachmentFailure>(error)) {
        return failure->code();
    }
    if (errorAs<HttpTimeoutError>(error)) {
        return Code::uploadTimedOut;
    }
    if (errorAs<HttpTransportError>(error)) {
        return Code::serviceUnavailable;
    }
    const QString text = errorText(error).toLower();
    for (const auto& entry : kFailureMarkers) {
        if (text.contains(QLatin1String(entry.marker))) {
            return entry.code;
        }
    }
    if (text.contains(QLatin1String("blob upload failed: 413"))) {
        return Code::serverRejectedSize;
    }
    if (text.contains(QLatin1String("blob upload failed: 507"))) {
        return text.contains(QLatin1String("quota")) ? Code::uploadQuotaExceeded : Code::serverStorageFull;
    }
    if (_looksLikeServiceUnavailable(text)) {
        return Code::serviceUnavailable;
    }
    return fallbackCode;
}

std::optional<int64_t> parseAttachmentFailureBytes(const std::exception_ptr& error)
{
    if (auto* failure = errorAs<AttachmentFailure>(error)) {
        return failure->bytes();
    }
    const QString text = errorText(error);
    static const QString kMarker = QStringLiteral("ATTACH_TOO_LARGE:");
    const qsizetype at = text.indexOf(kMarker);
    if (at < 0) {
        return std::nullopt;
    }
    QString rest = text.mid(at + kMarker.size());
    rest.remove(QLatin1Char(')'));
    bool ok = false;
    const qlonglong value = rest.trimmed().toLongLong(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return value;
}

std::shared_ptr<const AttachmentFailure> describeAttachmentFailure(
    const std::exception_ptr& error, AttachmentFailureCode fallbackCode)
{
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const AttachmentFailure&) {
            // Share the thrown object itself: the caller gets that very failure.
            return std::shared_ptr<const AttachmentFailure>(
                std::make_shared<std::exception_ptr>(error), errorAs<AttachmentFailure>(error));
        } catch (...) {
        }
    }
    return std::make_shared<const AttachmentFailure>(
        classifyAttachmentFailure(error, fallbackCode), parseAttachmentFailureBytes(error));
}

} // namespace quorvell
