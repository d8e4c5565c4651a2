#include "media/attachment_failures.h"

#include "media/attachment_format.h"
#include "transport/resilient_http_client.h"

#include <gtest/gtest.h>

using namespace quorvell;
using Code = AttachmentFailureCode;

namespace {

std::exception_ptr stateError(const char* text)
{
    return std::make_exception_ptr(std::runtime_error(text));
}

} // namespace

TEST(AttachmentFailures, ClassifiesByTypeThenMarker)
{
    struct Case {
        std::exception_ptr error;
        Code expected;
    };
    const std::vector<Case> cases{
        {std::make_exception_ptr(AttachmentFailure(Code::contactBlocked)), Code::contactBlocked},
        {std::make_exception_ptr(HttpTimeoutError("contact is blocked")), Code::uploadTimedOut},
        {std::make_exception_ptr(HttpTransportError("refused")), Code::serviceUnavailable},
        {stateError("Bad state: ATTACH_FILE_MISSING"), Code::fileMissing},
        {stateError("attach_finalize_timeout"), Code::finalizeTimedOut},
        {stateError("app is bound to a Different Server"), Code::transportBlocked},
        {stateError("group attachment send unavailable: local crypto/db not ready"), Code::localUnavailable},
        {stateError("attachment send unavailable: transport is not ready"), Code::transportUnavailable},
        {stateError("no deliverable target devices"), Code::noDeliverableTargetDevices},
        {stateError("blob upload failed: 413 too big"), Code::serverRejectedSize},
        {stateError("blob upload failed: 507 {\"error\":\"quota\"}"), Code::uploadQuotaExceeded},
        {stateError("blob upload failed: 507 disk full"), Code::serverStorageFull},
        {stateError("blob upload failed: 500"), Code::serviceUnavailable},
        {stateError("Connection reset by peer"), Code::serviceUnavailable},
        {stateError("something else"), Code::generic},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(classifyAttachmentFailure(cases[i].error), cases[i].expected) << i;
    }
    EXPECT_EQ(
        classifyAttachmentFailure(stateError("something else"), Code::serviceUnavailable), Code::serviceUnavailable);
    EXPECT_EQ(classifyAttachmentFailure(stateError("blob upload failed: 500"), Code::localUnavailable),
        Code::serviceUnavailable);
}

TEST(AttachmentFailures, SizesAndSentences)
{
    const auto sized = describeAttachmentFailure(stateError("upload refused (ATTACH_TOO_LARGE: 5242880)"));
    EXPECT_EQ(sized->code(), Code::tooLarge);
    EXPECT_EQ(sized->bytes(), 5'242'880);
    EXPECT_EQ(sized->message(), QStringLiteral("Attachment is too large (5242880 bytes)."));

    for (const char* text : {"ATTACH_TOO_LARGE: lots", "attach_too_large: 12"}) {
        const auto unsized = describeAttachmentFailure(stateError(text));
        EXPECT_EQ(unsized->code(), Code::tooLarge) << text;
        EXPECT_EQ(unsized->bytes(), std::nullopt) << text;
        EXPECT_EQ(unsized->message(), QStringLiteral("Attachment is too large.")) << text;
    }

    // A typed failure comes back as the very same object.
    const auto original = std::make_exception_ptr(AttachmentFailure(Code::uploadCanceled));
    const auto a = describeAttachmentFailure(original, Code::serviceUnavailable);
    const auto b = describeAttachmentFailure(original);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->code(), Code::uploadCanceled);
    EXPECT_EQ(attachmentFailureCodeText(Code::uploadQuotaExceeded),
        QStringLiteral("AttachmentFailureCode.uploadQuotaExceeded"));
}
