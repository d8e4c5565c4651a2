#include "l10n/qt_translations.h"

#include <gtest/gtest.h>

namespace quorvell::l10n {
namespace {

// Qt's own control texts come from the translations installed with Qt.
TEST(QtTranslations, LoadsTheToolkitTextsOfTheCatalogueLanguage)
{
    struct Case {
        const char* localeName;
        const char* cancel;
    };
    const Case cases[]
        = {{"de", "Abbrechen"}, {"fr", "Annuler"}, {"ru", "Отмена"}, {"pt_BR", "Cancelar"}, {"pt", "Cancelar"}};
    for (const auto& c : cases) {
        const auto translator = loadQtTranslations(QString::fromLatin1(c.localeName));
        ASSERT_NE(translator, nullptr) << c.localeName << " in " << qtTranslationsDirectory().toStdString();
        EXPECT_EQ(translator->translate("QPlatformTheme", "Cancel"), QString::fromUtf8(c.cancel)) << c.localeName;
    }
    EXPECT_EQ(loadQtTranslations(QStringLiteral("en")), nullptr);
    EXPECT_EQ(loadQtTranslations(QStringLiteral("xx")), nullptr);
}

} // namespace
} // namespace quorvell::l10n
