#include "l10n/builtin_text_tables.h"

#include <gtest/gtest.h>

namespace quorvell::l10n {
namespace {

TEST(BuiltinTextTables, LocaleTag)
{
    struct Case {
        const char* language;
        const char* country;
        const char* tag;
    };
    const Case cases[] = {
        {" PT ", "br", "pt_BR"},
        {"pt", "PT", "pt"},
        {"pt", "", "pt"},
        {"EN", "GB", "en"},
        {"de", "AT", "de"},
        {"it", "IT", "en"},
        {"zh", "CN", "en"},
        {"", "", "en"},
        {"ru", "", "ru"},
        {"uk", "UA", "uk"},
        {"fr", "CA", "fr"},
        {"es", "MX", "es"},
        {"pt", " br ", "pt_BR"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wave1LocaleTag(QString::fromLatin1(c.language), QString::fromLatin1(c.country)), QLatin1String(c.tag))
            << c.language << "/" << c.country;
    }
    EXPECT_EQ(wave1LocaleTagFromLocale(QLocale(QStringLiteral("pt_BR"))), QLatin1String("pt_BR"));
    EXPECT_EQ(wave1LocaleTagFromLocale(QLocale(QStringLiteral("pt_PT"))), QLatin1String("pt"));
    EXPECT_TRUE(wave1LocaleIsRussian(QLocale(QStringLiteral("ru_RU"))));
    EXPECT_FALSE(wave1LocaleIsRussian(QLocale(QStringLiteral("uk_UA"))));
}

TEST(BuiltinTextTables, SelectionOrder)
{
    const Wave1Screen chat = Wave1Screen::fullWindowChat;
    const Wave1Texts settings{QStringLiteral("Settings"), QString::fromUtf8("Настройки")};
    struct Case {
        const char* tag;
        Wave1Texts texts;
        Wave1Screen screen;
        const char* expected;
    };
    Wave1Texts withPt = settings;
    withPt.pt = QStringLiteral("Ajustes PT");
    Wave1Texts withBr = withPt;
    withBr.ptBr = QStringLiteral("Ajustes BR");
    const Wave1Texts unknown{QStringLiteral("Not a table row"), QString::fromUtf8("Не строка")};
    const Wave1Texts noRussian{QStringLiteral("Settings"), std::nullopt};
    const Case cases[] = {
        {"en", settings, chat, "Settings"},
        {"ru", settings, chat, "Настройки"},
        {"ru", noRussian, chat, "Settings"}, // no Russian column: straight to English
        {"pt_BR", settings, chat, "Configurações"}, // table, Brazilian column
        {"pt", settings, chat, "Definições"},
        {"de", settings, chat, "Einstellungen"},
        {"uk", settings, chat, "Налаштування"},
        {"pt_BR", withPt, chat, "Ajustes PT"}, // the screen's Portuguese beats the table
        {"pt_BR", withBr, chat, "Ajustes BR"},
        {"fr", unknown, chat, "Not a table row"},
        {"xx", settings, chat, "Settings"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wave1TextForLocale(QString::fromLatin1(c.tag), c.texts, c.screen), QString::fromUtf8(c.expected))
            << c.tag;
    }
    // A tag from a catalogue's locale name selects like one from a locale.
    EXPECT_EQ(wave1Text(QLocale(QStringLiteral("pt_BR")), settings, chat),
        wave1TextForLocale(QStringLiteral("pt_BR"), settings, chat));
    EXPECT_EQ(wave1BuiltinRowCount(), 127);
}

TEST(BuiltinTextTables, RowsServeOnlyTheScreensThatDeclaredThem)
{
    const Wave1Texts off{QStringLiteral("Off"), QString::fromUtf8("Выкл.")};
    // On the wallpaper picker "Off" is the animation mode: "without animation".
    EXPECT_EQ(wave1TextForLocale(u"de", off, Wave1Screen::wallpaperPicker), QLatin1String("Ohne Animation"));
    EXPECT_EQ(wave1TextForLocale(u"fr", off, Wave1Screen::wallpaperPicker), QLatin1String("Sans animation"));
    // Another screen's "Off" (a switch) is not given that word: English until
    // the screen brings its own translation.
    EXPECT_EQ(wave1TextForLocale(u"de", off, Wave1Screen::security), QLatin1String("Off"));
    EXPECT_FALSE(wave1BuiltinText(u"Off", u"de", Wave1Screen::groupCall).has_value());
    // Rows quoted for their columns.
    EXPECT_EQ(*wave1BuiltinText(u"Chats", u"pt_BR", Wave1Screen::search), QLatin1String("Conversas"));
    EXPECT_EQ(*wave1BuiltinText(u"Chats", u"pt", Wave1Screen::search), QLatin1String("Chats"));
    EXPECT_EQ(*wave1BuiltinText(u"Chat", u"fr", Wave1Screen::fullWindowChat), QLatin1String("Discussion"));
    EXPECT_EQ(
        *wave1BuiltinText(u"My QR code", u"pt", Wave1Screen::contactScreens), QString::fromUtf8("O meu código QR"));
    EXPECT_EQ(*wave1BuiltinText(u"Midnight", u"uk", Wave1Screen::wallpaperPicker), QString::fromUtf8("Нічний"));
    EXPECT_EQ(*wave1BuiltinText(u"MB", u"fr", Wave1Screen::attachmentTooLarge), QLatin1String("Mo"));
    EXPECT_EQ(*wave1BuiltinText(u"REC", u"de", Wave1Screen::attachmentPicker), QLatin1String("REC"));
    EXPECT_NE(*wave1BuiltinText(u"REC", u"uk", Wave1Screen::attachmentPicker), QLatin1String("REC"));
    // No Russian or English column.
    EXPECT_FALSE(wave1BuiltinText(u"Settings", u"ru", Wave1Screen::search).has_value());
    EXPECT_FALSE(wave1BuiltinText(u"Settings", u"en", Wave1Screen::search).has_value());
    // The preview chat keeps its emoji in every column.
    for (const char* tag : {"uk", "es", "pt", "pt_BR", "fr", "de"}) {
        const auto line = wave1BuiltinText(u"Hey, I updated Quorvell — it has living chat wallpapers now 🌌",
            QString::fromLatin1(tag), Wave1Screen::wallpaperPicker);
        ASSERT_TRUE(line.has_value());
        EXPECT_TRUE(line->endsWith(QString::fromUtf8("🌌"))) << tag;
    }
}

} // namespace
} // namespace quorvell::l10n
