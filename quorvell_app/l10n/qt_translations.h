#pragma once

#include <QString>
#include <QTranslator>

#include <memory>

namespace quorvell::l10n {

// Qt's own texts for its standard controls (context menus of text fields,
// dialog buttons) in a catalogue's language, from the translations Qt ships
// (Debian: qt6-translations-l10n). European Portuguese has no file of its
// own there and takes the Brazilian one; English needs none. Answers nullptr
// when no file is found; the caller installs the translator on the
// application.
std::unique_ptr<QTranslator> loadQtTranslations(const QString& localeName);

// The folder searched: the QT_TRANSLATIONS_DIR setting of the environment
// when present, else Qt's own translations folder.
QString qtTranslationsDirectory();

} // namespace quorvell::l10n
