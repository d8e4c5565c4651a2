#include "models/attachment_failure.h"

namespace quorvell {

QString attachmentFailureMessage(AttachmentFailureCode code, std::optional<int64_t> bytes)
{
    switch (code) {
    case AttachmentFailureCode::fileMissing:
        return QStringLiteral("File is not available anymore.");
    case AttachmentFailureCode::tooLarge:
        return bytes ? QStringLiteral("Attachment is too large (%1 bytes).").arg(*bytes)
                     : QStringLiteral("Attachment is too large.");
    case AttachmentFailureCode::uploadCanceled:
        return QStringLiteral("Upload canceled.");
    case AttachmentFailureCode::uploadTimedOut:
        return QStringLiteral("Upload timed out.");
    case AttachmentFailureCode::finalizeTimedOut:
        return QStringLiteral("Upload finished, but send confirmation timed out.");
    case AttachmentFailureCode::transportBlocked:
        return QStringLiteral("This action is unavailable because the app is bound to a different server.");
    case AttachmentFailureCode::serviceUnavailable:
        return QStringLiteral("Attachment transfer is unavailable right now.");
    case AttachmentFailureCode::localUnavailable:
        return QStringLiteral("Attachment sending is not ready on this device.");
    case AttachmentFailureCode::transportUnavailable:
        return QStringLiteral("Attachment transport is not ready.");
    case AttachmentFailureCode::contactSyncPending:
        return QStringLiteral("Waiting for contact identity sync.");
    case AttachmentFailureCode::contactBlocked:
        return QStringLiteral("Contact is blocked.");
    case AttachmentFailureCode::recipientProfileNotFound:
        return QStringLiteral("Recipient profile was not found on this server.");
    case AttachmentFailureCode::recipientNoDevices:
        return QStringLiteral("Recipient has no registered devices yet.");
    case AttachmentFailureCode::contactUnverified:
        return QStringLiteral("Contact is not verified.");
    case AttachmentFailureCode::noDeliverableTargetDevices:
        return QStringLiteral("Could not deliver the attachment to any recipient device.");
    case AttachmentFailureCode::metadataScrubFailed:
        return QStringLiteral("Could not remove location and camera data from this file, so it was not sent.");
    case AttachmentFailureCode::serverRejectedSize:
        return QStringLiteral("The server does not accept files this large.");
    case AttachmentFailureCode::serverStorageFull:
        return QStringLiteral("The server is low on space. Try again later.");
    case AttachmentFailureCode::uploadQuotaExceeded:
        return QStringLiteral("File storage limit reached. Try again later.");
    case AttachmentFailureCode::generic:
        break;
    }
    return QStringLiteral("Could not send attachment. Try again.");
}

AttachmentFailure::AttachmentFailure(AttachmentFailureCode code, std::optional<int64_t> bytes)
    : std::runtime_error(attachmentFailureMessage(code, bytes).toStdString())
    , _code(code)
    , _bytes(bytes)
{
}

} // namespace quorvell
