#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace quorvell {

// What can be wrong with a password that is to seal a safe backup or a
// recovery kit, in the order the problems are listed.
enum class BackupPasswordProblem { tooShort, tooLong, nonAscii, outerWhitespace, missingUppercase, missingSpecial };

// The problems of one password, in the enumeration's order; empty means the
// password is acceptable.
struct BackupPasswordValidation {
    std::vector<BackupPasswordProblem> problems;

    bool ok() const { return problems.empty(); }
    // The problems' texts joined by "\n".
    QString problemText() const;
};

// The fixed English sentence of one problem.
QString backupPasswordProblemText(BackupPasswordProblem problem);

class BackupPasswordPolicy {
public:
    static constexpr int kMinLength = 8;
    static constexpr int kMaxLength = 128;
    // The only characters that count as special.
    static constexpr const char* kSpecialCharacters = "!@#$%^&*()_+-=[]{};':\"\\|,.<>/?";

    static BackupPasswordValidation validate(const QString& password);
    // Raises SecurityStateError with the joined problem texts.
    static void validateOrThrow(const QString& password);

    static bool _isPrintableAscii(const QString& text);
    static bool containsCharCode(char32_t codePoint);
};

} // namespace quorvell
