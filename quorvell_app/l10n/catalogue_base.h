#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>

namespace quorvell::l10n {

// Where the catalogue's texts are shown. The texts are written for macOS
// ("Cmd F", "Show in Finder", "System Settings"); on Linux those key and
// place names are replaced while a text is read, so the data stays one
// verbatim table and the Linux wording is a documented display variant
// (data/platform_variants.json).
enum class DisplayPlatform : std::uint8_t { macos, linuxDesktop };

// The platform this program was built for.
DisplayPlatform hostDisplayPlatform();

// The eight catalogues, in the order of the supported-locale list: the one
// list of the interface's languages, which everything else reads.
enum class CatalogueLanguage : std::uint8_t { de, en, es, fr, pt, ptBr, ru, uk };
inline constexpr int kCatalogueLanguageCount = 8;
inline constexpr std::array<CatalogueLanguage, kCatalogueLanguageCount> kCatalogueLanguages
    = {CatalogueLanguage::de, CatalogueLanguage::en, CatalogueLanguage::es, CatalogueLanguage::fr,
        CatalogueLanguage::pt, CatalogueLanguage::ptBr, CatalogueLanguage::ru, CatalogueLanguage::uk};

// "de", "en", ..., "pt_BR", ...: the catalogue's locale name, which is also
// the tag of the built-in text tables.
QString localeNameOf(CatalogueLanguage language);
// The language codes of the catalogues, each once: de, en, es, fr, pt, ru, uk.
const QStringList& catalogueLanguageCodes();

// A locale as language, script and country codes.
struct LocaleCodes {
    QString language;
    QString script;
    QString country;
};

// lookupAppLocalizations for a language without a catalogue. The message
// names the locale as language[_script][_country] in double quotes.
class UnsupportedLocaleError : public std::runtime_error {
public:
    explicit UnsupportedLocaleError(const LocaleCodes& locale);
    const QString& localeText() const { return _localeText; }

private:
    QString _localeText;
};

// The engine under the generated AppLocalizations class: it holds the
// language and the display platform, nothing else, and reads the compiled-in
// tables. Objects are immutable and cheap to copy.
class CatalogueBase {
public:
    virtual ~CatalogueBase() = default;
    CatalogueBase(const CatalogueBase&) = default;
    CatalogueBase& operator=(const CatalogueBase&) = default;

    const QString& localeName() const { return _localeName; }
    CatalogueLanguage language() const { return _language; }
    DisplayPlatform platform() const { return _platform; }

protected:
    CatalogueBase(CatalogueLanguage language, DisplayPlatform platform);

    // A constant member: the stored text itself, shared, not copied.
    QString _text(std::uint32_t slot) const;
    // A formatting member: literal pieces and parameters joined in the
    // language's own order; a parameter is inserted unchanged.
    QString _format(std::uint32_t slot, std::initializer_list<QString> args) const;
    // A plural member: the form chosen for count, then formatted.
    QString _plural(std::uint32_t slot, qint64 count, std::initializer_list<QString> args) const;

    // The stored text of a slot with its placeholders written by name.
    QString _template(std::uint32_t slot, const QStringList& names) const;

private:
    std::uint32_t _message(std::uint32_t slot) const;
    QString _render(std::uint32_t message, std::initializer_list<QString> args, const QStringList* names) const;

    QString _localeName;
    CatalogueLanguage _language;
    DisplayPlatform _platform;
};

} // namespace quorvell::l10n
