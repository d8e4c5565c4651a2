#include "l10n/app_localizations.h"
#include "l10n/l10n_key.h"
#include "l10n/screen_text_bindings.h"
#include "l10n/screen_texts.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QSet>

namespace quorvell::l10n {
namespace {

const std::span<const ScreenTextBinding> kScreens[]
    = {lockScreensBindings(), securitySettingsBindings(), safeBackupBindings()};

// Every English text of the catalogue, with the members that carry it.
QHash<QString, int> englishUses()
{
    const AppLocalizationsEn en(DisplayPlatform::macos);
    QHash<QString, int> uses;
    for (int i = 0; i < kL10nKeyCount; ++i) {
        ++uses[en.textTemplate(static_cast<L10nKey>(i))];
    }
    return uses;
}

// The screens used to look a key up by matching their own English text; a
// reworded key then silently lost its translation, and some texts belong to
// several keys ("Personal chats", "Backup password", and "Duress code" twice
// on the security screen itself). Bound by id, each screen text names exactly
// one key, whose English is the screen's own.
TEST(ScreenTextBindings, EachScreenTextNamesExactlyOneKeyWithItsWording)
{
    const AppLocalizationsEn en(DisplayPlatform::macos);
    QHash<QString, int> onSecurityScreen;
    for (const auto& screen : kScreens) {
        QSet<int> keys;
        for (const auto& b : screen) {
            const auto english = QString::fromUtf16(b.english);
            EXPECT_EQ(en.textTemplate(b.key), english) << AppLocalizations::keyName(b.key).toStdString();
            EXPECT_FALSE(keys.contains(static_cast<int>(b.key))) << AppLocalizations::keyName(b.key).toStdString();
            keys.insert(static_cast<int>(b.key));
            if (screen.data() == securitySettingsBindings().data()) {
                ++onSecurityScreen[english];
            }
        }
    }
    const auto uses = englishUses();
    EXPECT_GT(uses.value(QStringLiteral("Personal chats")), 1);
    EXPECT_GT(uses.value(QStringLiteral("Backup password")), 1);
    EXPECT_GT(uses.value(QStringLiteral("The passwords do not match.")), 1);
    EXPECT_EQ(onSecurityScreen.value(QStringLiteral("Duress code")), 2);
    EXPECT_NE(
        binding(SecuritySettingsText::duressSectionTitle).key, binding(SecuritySettingsText::duressSetupTitle).key);
    EXPECT_EQ(binding(SecuritySettingsText::securityPersonalChatsTitle).key, L10nKey::securityPersonalChatsTitle);
    EXPECT_EQ(binding(SafeBackupText::onboardingBackupPasswordTitle).key, L10nKey::onboardingBackupPasswordTitle);
    EXPECT_EQ(binding(LockScreensText::securityPasswordsMismatchFull).key, L10nKey::securityPasswordsMismatchFull);
}

TEST(ScreenTextBindings, ScreenTextsReadTheBoundKey)
{
    const AppLocalizationsDe de(DisplayPlatform::macos);
    EXPECT_EQ(screenText(de, LockScreensText::securityUnlockPasswordSubtitle, {de.securityScopeAppObject()}),
        QString::fromUtf8("Gib dein Passwort ein, um die App zu öffnen."));
    EXPECT_EQ(screenText(de, SecuritySettingsText::securityProtectionOff), de.contactAutoDeleteOff());
}

TEST(ScreenTextBindings, SafeBackupLabelTable)
{
    const AppLocalizationsEn en(DisplayPlatform::macos);
    const auto table = safeBackupBindings();
    struct Case {
        const char* label;
        const char* expected;
    };
    const Case cases[] = {
        {"Last auto-backup: never", "Last auto-backup: never"}, // the constant, not the prefix
        {"Last auto-backup: 2026-03-07 18:30", "Last auto-backup: 2026-03-07 18:30"},
        {"Last auto-backup error: disk full", "Last auto-backup error: disk full"},
        {"Contacts: 12", "Contacts: 12"},
        {"Contacts: many", "Contacts: 0"},
        {"Quorvell ID: abc", "Quorvell ID: abc"},
        {"Choose manually", "Choose manually"},
        {"Something the table lacks", "Something the table lacks"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(boundLabelText(en, table, QString::fromUtf8(c.label)), QString::fromUtf8(c.expected)) << c.label;
    }
    // In another language the bound key answers.
    const AppLocalizationsRu ru(DisplayPlatform::macos);
    EXPECT_EQ(boundLabelText(ru, table, QStringLiteral("Contacts: 3")), ru.safeBackupPreviewContacts(3));
    EXPECT_EQ(boundLabelText(ru, table, QStringLiteral("Backup password")), ru.onboardingBackupPasswordTitle());
}

} // namespace
} // namespace quorvell::l10n
