#include "l10n/qt_translations.h"

#include <QLibraryInfo>

namespace quorvell::l10n {

QString qtTranslationsDirectory()
{
    const auto fromEnvironment = qEnvironmentVariable("QT_TRANSLATIONS_DIR");
    if (!fromEnvironment.isEmpty()) {
        return fromEnvironment;
    }
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

std::unique_ptr<QTranslator> loadQtTranslations(const QString& localeName)
{
    QString fileLocale = localeName;
    if (localeName == QLatin1String("en")) {
        return nullptr;
    }
    if (localeName == QLatin1String("pt")) {
        fileLocale = QStringLiteral("pt_BR");
    }
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QStringLiteral("qtbase_") + fileLocale, qtTranslationsDirectory())) {
        return nullptr;
    }
    return translator;
}

} // namespace quorvell::l10n
