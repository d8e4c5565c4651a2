#pragma once

#include <QLocale>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace quorvell::l10n {

// Screens that carry their texts at the place of use (English and Russian,
// sometimes more) rather than in the catalogue. Each row of the built-in
// fallback table belongs to the screens that declared it: the same English
// word can mean different things on two screens ("Off" as a wallpaper
// animation mode is "without animation", not "switched off"), so a row never
// fills a text of a screen it was not written for.
enum class Wave1Screen : std::uint8_t {
    abuseReport,
    appController,
    attachmentPicker,
    attachmentTooLarge,
    backup,
    callHistory,
    chatListPreview,
    contactScreens,
    deliveryReliability,
    diagnostics,
    fullWindowChat,
    groupCall,
    mediaGallery,
    officialChat,
    personalChats,
    profileIconPicker,
    roomDetailsPickers,
    roomInvite,
    roomPolicy,
    search,
    security,
    viewOnceMedia,
    wallpaperPicker,
};

// The texts a screen gives for one label: English always, the others where
// the screen has them.
struct Wave1Texts {
    QString en;
    std::optional<QString> ru;
    std::optional<QString> uk;
    std::optional<QString> es;
    std::optional<QString> pt;
    std::optional<QString> ptBr;
    std::optional<QString> fr;
    std::optional<QString> de;
};

// One of "en", "ru", "uk", "es", "pt", "pt_BR", "fr", "de" (the catalogue's
// locale names): codes are trimmed, the language lower-cased, the country
// upper-cased; "pt" with "BR" is "pt_BR"; any other language is "en".
QString wave1LocaleTag(QStringView languageCode, QStringView countryCode = {});
QString wave1LocaleTagFromLocale(const QLocale& locale);
bool wave1LocaleIsRussian(const QLocale& locale);

// The text for a tag: the screen's own text for that language ("pt_BR" falls
// back to the screen's Portuguese), else the screen's row of the built-in
// table (Brazilian column, then Portuguese), else English.
QString wave1TextForLocale(QStringView tag, const Wave1Texts& texts, Wave1Screen screen);
QString wave1Text(const QLocale& locale, const Wave1Texts& texts, Wave1Screen screen);

// The built-in row of a screen for an English text, column by tag ("uk",
// "es", "pt", "pt_BR", "fr", "de"); nothing for other tags or other screens.
std::optional<QString> wave1BuiltinText(QStringView english, QStringView tag, Wave1Screen screen);
int wave1BuiltinRowCount();

} // namespace quorvell::l10n
