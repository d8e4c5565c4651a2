#pragma once

// Turns any error of an attachment send into the one typed failure the user
// sees: typed failures keep their code, network and time-out errors map by
// type, everything else by marker texts in its message.

#include "models/attachment_failure.h"

#include <QString>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

namespace quorvell {

QString attachmentFailureCodeText(AttachmentFailureCode code);

AttachmentFailureCode classifyAttachmentFailure(
    const std::exception_ptr& error, AttachmentFailureCode fallbackCode = AttachmentFailureCode::generic);
std::optional<int64_t> parseAttachmentFailureBytes(const std::exception_ptr& error);
// An AttachmentFailure comes back unchanged (the same object).
std::shared_ptr<const AttachmentFailure> describeAttachmentFailure(
    const std::exception_ptr& error, AttachmentFailureCode fallbackCode = AttachmentFailureCode::generic);

bool _looksLikeServiceUnavailable(const QString& lowerText);

} // namespace quorvell
