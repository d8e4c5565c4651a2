#include "backup/restore_error_classification.h"
#include "crypto/crypto_errors.h"
#include "security/security_errors.h"

#include <gtest/gtest.h>

#include <system_error>

namespace quorvell {
namespace {

using K = EncryptedRestoreFailureKind;

TEST(RestoreErrorClassification, KindsTable)
{
    struct Case {
        std::exception_ptr failure;
        K kind;
    };
    const Case cases[] = {
        {std::make_exception_ptr(crypto::AuthenticationError()), K::wrongPassword},
        {std::make_exception_ptr(std::runtime_error("GCM: bad tag")), K::wrongPassword},
        {std::make_exception_ptr(std::runtime_error("MAC check failed")), K::wrongPassword},
        {std::make_exception_ptr(std::runtime_error("Connection REFUSED by peer")), K::networkUnavailable},
        {std::make_exception_ptr(std::runtime_error("Failed host lookup: keys")), K::networkUnavailable},
        {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::timed_out))), K::networkUnavailable},
        {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::no_space_on_device))),
            K::invalidPayload},
        {std::make_exception_ptr(SecurityStateError(QStringLiteral("Unsupported safe backup"))), K::invalidPayload},
        {std::make_exception_ptr(crypto::FormatError("invalid base64url envelope")), K::invalidPayload},
        {std::make_exception_ptr(42), K::invalidPayload},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyEncryptedRestoreError(c.failure), c.kind);
    }
}

TEST(RestoreErrorClassification, DescribeWrapsOnce)
{
    const auto cause = std::make_exception_ptr(crypto::AuthenticationError());
    const auto wrapped = describeEncryptedRestoreError(cause);
    try {
        std::rethrow_exception(wrapped);
    } catch (const EncryptedRestoreException& e) {
        EXPECT_EQ(e.kind(), K::wrongPassword);
        EXPECT_STREQ(e.what(), crypto::AuthenticationError().what());
    }
    EXPECT_EQ(describeEncryptedRestoreError(wrapped), wrapped);
    EXPECT_EQ(classifyEncryptedRestoreError(std::make_exception_ptr(
                  EncryptedRestoreException(K::networkUnavailable, std::make_exception_ptr(std::runtime_error("x"))))),
        K::networkUnavailable);
}

} // namespace
} // namespace quorvell
