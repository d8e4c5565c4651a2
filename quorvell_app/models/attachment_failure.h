#pragma once

// The typed failure of every attachment step: a code, an optional byte count
// and the user message the code chooses. The blob client raises it for a
// cancelled or timed-out upload; the attachment services raise the rest.

#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace quorvell {

enum class AttachmentFailureCode {
    fileMissing,
    tooLarge,
    uploadCanceled,
    uploadTimedOut,
    finalizeTimedOut,
    transportBlocked,
    serviceUnavailable,
    localUnavailable,
    transportUnavailable,
    contactSyncPending,
    contactBlocked,
    recipientProfileNotFound,
    recipientNoDevices,
    contactUnverified,
    noDeliverableTargetDevices,
    metadataScrubFailed,
    serverRejectedSize,
    serverStorageFull,
    uploadQuotaExceeded,
    generic,
};

// The message shown for a code ("Upload canceled.", ...).
QString attachmentFailureMessage(AttachmentFailureCode code, std::optional<int64_t> bytes = std::nullopt);

class AttachmentFailure : public std::runtime_error {
public:
    explicit AttachmentFailure(AttachmentFailureCode code, std::optional<int64_t> bytes = std::nullopt);
    AttachmentFailureCode code() const { return _code; }
    std::optional<int64_t> bytes() const { return _bytes; }
    QString message() const { return attachmentFailureMessage(_code, _bytes); }

private:
    AttachmentFailureCode _code;
    std::optional<int64_t> _bytes;
};

} // namespace quorvell
