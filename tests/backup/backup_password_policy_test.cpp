#include "backup/backup_password_policy.h"
#include "security/security_errors.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

using P = BackupPasswordProblem;

TEST(BackupPasswordPolicy, ProblemsTable)
{
    struct Case {
        QString password;
        std::vector<P> problems;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("Abcdefg#"), {}},
        {QStringLiteral("Ab cdef#g"), {}}, // a blank inside is fine
        {QStringLiteral("abcde"), {P::tooShort, P::missingUppercase, P::missingSpecial}},
        {QString(), {P::tooShort, P::missingUppercase, P::missingSpecial}},
        {QStringLiteral("A#") + QString(127, QLatin1Char('a')), {P::tooLong}},
        {QStringLiteral("A#") + QString(126, QLatin1Char('a')), {}},
        {QStringLiteral("Abcdéfg#"), {P::nonAscii}},
        {QStringLiteral(" Abcdefg#"), {P::outerWhitespace}},
        {QStringLiteral("Abcdefg#\t"), {P::nonAscii, P::outerWhitespace}},
        {QStringLiteral("Abcdefg~"), {P::missingSpecial}},
        {QStringLiteral("abcdefg#"), {P::missingUppercase}},
        {QStringLiteral("ABCDEFG\\"), {}},
        {QString::fromUtf8("Abcdefg#\xF0\x9F\x98\x80"), {P::nonAscii}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BackupPasswordPolicy::validate(c.password).problems, c.problems) << c.password.toStdString();
    }
}

TEST(BackupPasswordPolicy, ThrowsTheJoinedTexts)
{
    try {
        BackupPasswordPolicy::validateOrThrow(QString());
        FAIL() << "no error";
    } catch (const SecurityStateError& e) {
        EXPECT_EQ(e.message(),
            QStringLiteral("Password must be at least 8 characters.\nAdd at least one uppercase A-Z letter.\nAdd at "
                           "least one special character, such as !, #, or ?."));
    }
    EXPECT_NO_THROW(BackupPasswordPolicy::validateOrThrow(QStringLiteral("Abcdefg?")));
    // Exactly the thirty listed characters count as special.
    int special = 0;
    for (char32_t c = 32; c < 127; ++c) {
        special += BackupPasswordPolicy::containsCharCode(c) ? 1 : 0;
    }
    EXPECT_EQ(special, 30);
}

} // namespace
} // namespace quorvell
