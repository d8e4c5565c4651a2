#include "backup/backup_password_policy.h"

#include "security/security_errors.h"

#include <cstring>

namespace quorvell {

QString backupPasswordProblemText(BackupPasswordProblem problem)
{
    switch (problem) {
    case BackupPasswordProblem::tooShort:
        return QStringLiteral("Password must be at least 8 characters.");
    case BackupPasswordProblem::tooLong:
        return QStringLiteral("Password must be no longer than 128 characters.");
    case BackupPasswordProblem::nonAscii:
        return QStringLiteral("Use only Latin letters, digits, and ASCII symbols.");
    case BackupPasswordProblem::outerWhitespace:
        return QStringLiteral("Remove leading or trailing spaces from the password.");
    case BackupPasswordProblem::missingUppercase:
        return QStringLiteral("Add at least one uppercase A-Z letter.");
    case BackupPasswordProblem::missingSpecial:
        return QStringLiteral("Add at least one special character, such as !, #, or ?.");
    }
    return {};
}

QString BackupPasswordValidation::problemText() const
{
    QStringList lines;
    for (const auto p : problems) {
        lines << backupPasswordProblemText(p);
    }
    return lines.join(QLatin1Char('\n'));
}

bool BackupPasswordPolicy::_isPrintableAscii(const QString& text)
{
    for (const char32_t cp : text.toUcs4()) {
        if (cp < 32 || cp > 126) {
            return false;
        }
    }
    return true;
}

bool BackupPasswordPolicy::containsCharCode(char32_t codePoint)
{
    return codePoint != 0 && codePoint < 128 && std::strchr(kSpecialCharacters, static_cast<int>(codePoint)) != nullptr;
}

BackupPasswordValidation BackupPasswordPolicy::validate(const QString& password)
{
    BackupPasswordValidation v;
    if (password.size() < kMinLength) {
        v.problems.push_back(BackupPasswordProblem::tooShort);
    } else if (password.size() > kMaxLength) {
        v.problems.push_back(BackupPasswordProblem::tooLong);
    }
    if (!_isPrintableAscii(password)) {
        v.problems.push_back(BackupPasswordProblem::nonAscii);
    }
    if (password != password.trimmed()) {
        v.problems.push_back(BackupPasswordProblem::outerWhitespace);
    }
    bool upper = false;
    bool special = false;
    for (const char32_t cp : password.toUcs4()) {
        upper = upper || (cp >= U'A' && cp <= U'Z');
        special = special || containsCharCode(cp);
    }
    if (!upper) {
        v.problems.push_back(BackupPasswordProblem::missingUppercase);
    }
    if (!special) {
        v.problems.push_back(BackupPasswordProblem::missingSpecial);
    }
    return v;
}

void BackupPasswordPolicy::validateOrThrow(const QString& password)
{
    const auto v = validate(password);
    if (!v.ok()) {
        throw SecurityStateError(v.problemText());
    }
}

} // namespace quorvell
