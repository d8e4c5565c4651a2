#include "l10n/app_localizations.h"

#include "catalogue_lookup.h"
#include "l10n/app_localizations_delegate.h"
#include "l10n/l10n_key.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <memory>

namespace quorvell {
namespace {

using l10n::DisplayPlatform;
using l10n::LocaleCodes;

using test::catalogue;

TEST(LocaleLookup, LanguageAndCountryPickTheCatalogue)
{
    struct Case {
        const char* language;
        const char* script;
        const char* country;
        const char* localeName;
    };
    const Case cases[] = {
        {"pt", "", "BR", "pt_BR"},
        {"pt", "", "PT", "pt"},
        {"pt", "", "", "pt"},
        {"pt", "", "AO", "pt"},
        {"en", "", "US", "en"},
        {"en", "", "GB", "en"},
        {"de", "", "AT", "de"},
        {"de", "", "CH", "de"},
        {"es", "", "MX", "es"},
        {"uk", "", "UA", "uk"},
        {"fr", "", "", "fr"},
        {"ru", "Cyrl", "RU", "ru"},
        {"en", "Latn", "", "en"},
    };
    for (const auto& c : cases) {
        const LocaleCodes codes{
            QString::fromLatin1(c.language), QString::fromLatin1(c.script), QString::fromLatin1(c.country)};
        EXPECT_TRUE(l10n::isSupportedLocale(codes)) << c.language;
        EXPECT_EQ(lookupAppLocalizations(codes)->localeName(), QLatin1String(c.localeName))
            << c.language << "_" << c.country;
    }
    // From the platform's locale type.
    EXPECT_EQ(lookupAppLocalizations(QLocale(QStringLiteral("pt_BR")))->localeName(), QLatin1String("pt_BR"));
    EXPECT_EQ(lookupAppLocalizations(QLocale(QStringLiteral("pt_PT")))->localeName(), QLatin1String("pt"));
    EXPECT_EQ(lookupAppLocalizations(QLocale(QStringLiteral("de_CH")))->localeName(), QLatin1String("de"));
    EXPECT_NE(dynamic_cast<AppLocalizationsPtBr*>(catalogue("pt", "BR").get()), nullptr);
    EXPECT_EQ(dynamic_cast<AppLocalizationsPtBr*>(catalogue("pt", "PT").get()), nullptr);
}

TEST(LocaleLookup, UnsupportedLanguageFailsWithTheLocaleNamed)
{
    const LocaleCodes chinese{QStringLiteral("zh"), QStringLiteral("Hans"), QStringLiteral("CN")};
    EXPECT_FALSE(l10n::isSupportedLocale(chinese));
    try {
        lookupAppLocalizations(chinese);
        FAIL() << "no error";
    } catch (const l10n::UnsupportedLocaleError& e) {
        EXPECT_EQ(std::string(e.what()),
            "AppLocalizations.delegate failed to load unsupported locale \"zh_Hans_CN\". This is likely an "
            "issue with the localizations generation tool. Please report it with a reproducible sample "
            "application and the generator configuration that was used.");
        EXPECT_EQ(e.localeText(), QLatin1String("zh_Hans_CN"));
    }
    // A deprecated code is read in its canonical form, and is still unsupported.
    const LocaleCodes hebrew{QStringLiteral("iw"), {}, {}};
    EXPECT_EQ(l10n::canonicalLocaleCodes(hebrew).language, QLatin1String("he"));
    EXPECT_FALSE(l10n::isSupportedLocale(hebrew));
    EXPECT_THROW(lookupAppLocalizations(QLocale(QStringLiteral("zh_CN"))), l10n::UnsupportedLocaleError);
    // Callers outside the view tree fall back to English.
    EXPECT_EQ(lookupAppLocalizationsOrEnglish(QLocale(QStringLiteral("it_IT")))->localeName(), QLatin1String("en"));
}

TEST(LocaleLookup, DelegateLoadsEverySupportedLocaleAndNeverReloads)
{
    const l10n::AppLocalizationsDelegate delegate;
    QStringList names;
    for (const auto& locale : l10n::supportedLocales()) {
        ASSERT_TRUE(delegate.isSupported(locale)) << locale.name().toStdString();
        names << delegate.load(locale)->localeName();
    }
    EXPECT_EQ(names, (QStringList{"de", "en", "es", "fr", "pt", "pt_BR", "ru", "uk"}));
    EXPECT_FALSE(delegate.isSupported(QLocale(QStringLiteral("ja_JP"))));
    EXPECT_FALSE(delegate.shouldReload(delegate));
}

TEST(Catalogue, BrazilianPortugueseInheritsWhatItDoesNotOverride)
{
    const auto pt = catalogue("pt");
    const auto br = catalogue("pt", "BR");
    // Not overridden: exactly the Portuguese text.
    for (auto key : {L10nKey::saveAction, L10nKey::password, L10nKey::appTitle, L10nKey::favoritesTitle,
             L10nKey::delete_, L10nKey::onlineStatus}) {
        EXPECT_EQ(br->text(key), pt->text(key)) << AppLocalizations::keyName(key).toStdString();
    }
    EXPECT_EQ(br->saveAction(), QLatin1String("Salvar"));
    EXPECT_EQ(br->savedTo(QStringLiteral("/tmp/a")), QLatin1String("Salvo em: /tmp/a"));
    // Overridden.
    EXPECT_EQ(pt->desktopChatsSticker(), QLatin1String("Autocolante"));
    EXPECT_EQ(br->desktopChatsSticker(), QLatin1String("Figurinha"));
    EXPECT_EQ(pt->desktopProfileStatus(), QLatin1String("Estado"));
    EXPECT_EQ(br->desktopProfileStatus(), QLatin1String("Status"));
    // Names in each language's quotation marks.
    EXPECT_EQ(pt->stickerAddToThisPack(QStringLiteral("Gatos")), QString::fromUtf8("Adicionar a «Gatos»"));
    EXPECT_EQ(br->stickerAddToThisPack(QStringLiteral("Gatos")), QString::fromUtf8("Adicionar a “Gatos”"));
}

TEST(Catalogue, FormattingPlacesDropsAndKeepsParametersAsGiven)
{
    const auto en = catalogue("en");
    const auto de = catalogue("de");
    const auto fr = catalogue("fr");
    // Placed where the language wants it.
    EXPECT_EQ(en->desktopDangerEnterIdExact(QStringLiteral("ab-12")), QLatin1String("Type ab-12 to confirm"));
    EXPECT_EQ(
        de->desktopDangerEnterIdExact(QStringLiteral("ab-12")), QString::fromUtf8("Gib zur Bestätigung ab-12 ein"));
    EXPECT_EQ(en->desktopRoomAddMembersAction(3), QLatin1String("Add 3"));
    EXPECT_EQ(de->desktopRoomAddMembersAction(3), QString::fromUtf8("3 hinzufügen"));
    // A parameter that no language inserts leaves the text as it is.
    EXPECT_EQ(en->backupPasswordTooShort(12), QLatin1String("Password must be at least 8 characters."));
    EXPECT_EQ(en->socialRecoveryPickContacts(3), QLatin1String("Pick 2 to 5 contacts"));
    EXPECT_EQ(en->stickerPackFull(7), QString::fromUtf8("This pack already has 120 stickers — create a new one"));
    // Values inserted unchanged: an empty reason keeps the separator's blank,
    // a value that looks like a placeholder stays literal.
    EXPECT_EQ(en->actionFailed(QString()), QLatin1String("Action failed: "));
    EXPECT_EQ(fr->actionFailed(QStringLiteral("{reason}")), QString::fromUtf8("Échec de l’action : {reason}"));
    EXPECT_EQ(en->desktopCallDiscussionOf(QString()), QString::fromUtf8("Discussion · "));
    // Several parameters, each at its own place.
    EXPECT_EQ(en->socialRecoveryConfirmedProgress(1, 3, 2), QLatin1String("1 of 3 confirmed. 2 needed to recover."));
    EXPECT_EQ(
        en->desktopServerBackupOk(QStringLiteral("07.03.2026 18:30"), QStringLiteral("512"), QStringLiteral("p1")),
        QString::fromUtf8("Backup on the server ✓ · 07.03.2026 18:30 · 512 KB · profile p1"));
    // Line breaks stay in the text.
    EXPECT_EQ(en->deviceFpStatus(QStringLiteral("…"), en->verifiedLower()), QString::fromUtf8("fp: …\nverified"));
    EXPECT_EQ(en->desktopDetailsEmptyHint(), QLatin1String("Details about the person or room\nwill appear here."));
}

TEST(Catalogue, IntegersArePlainDigitsInEveryLanguage)
{
    for (const char* language : {"de", "en", "es", "fr", "pt", "ru", "uk"}) {
        const auto l = catalogue(language);
        EXPECT_TRUE(l->desktopUnreadTitle(1234).contains(QLatin1String("1234"))) << language;
        EXPECT_TRUE(l->desktopThreadPinnedOf(1000000, 2).contains(QLatin1String("1000000"))) << language;
        EXPECT_TRUE(l->desktopPollVoters(-5).contains(QLatin1String("-5"))) << language;
    }
    EXPECT_EQ(catalogue("en")->desktopUnreadTitle(1234), QString::fromUtf8("Quorvell — 1234 unread"));
}

TEST(Catalogue, PluralMembersChooseTheFormOfTheCount)
{
    const auto en = catalogue("en");
    const auto fr = catalogue("fr");
    const auto ru = catalogue("ru");
    const auto uk = catalogue("uk");
    EXPECT_EQ(en->desktopListDiscussion(1), QString::fromUtf8("Discussion · 1 participant"));
    EXPECT_EQ(en->desktopListDiscussion(0), QString::fromUtf8("Discussion · 0 participants"));
    EXPECT_EQ(en->desktopListDiscussion(2), QString::fromUtf8("Discussion · 2 participants"));
    // French and both Portuguese catalogues treat 0 as one.
    EXPECT_EQ(fr->desktopListDiscussion(0), QString::fromUtf8("Discussion · 0 participant"));
    EXPECT_EQ(catalogue("pt", "BR")->desktopThreadUnreadCount(0), QString::fromUtf8("0 não lida"));
    EXPECT_EQ(catalogue("pt", "BR")->desktopThreadUnreadCount(2), QString::fromUtf8("2 não lidas"));
    // Russian with four forms.
    struct Case {
        qint64 n;
        const char* text;
    };
    const Case russian[] = {
        {1, "1 участник"},
        {21, "21 участник"},
        {2, "2 участника"},
        {3, "3 участника"},
        {4, "4 участника"},
        {22, "22 участника"},
        {0, "0 участников"},
        {5, "5 участников"},
        {11, "11 участников"},
        {12, "12 участников"},
        {25, "25 участников"},
        {111, "111 участников"},
        {1000000, "1000000 участников"},
    };
    for (const auto& c : russian) {
        EXPECT_EQ(ru->desktopRoomMembersCount(c.n), QString::fromUtf8(c.text)) << c.n;
    }
    EXPECT_EQ(uk->desktopRoomMembersCount(2), QString::fromUtf8("2 учасники"));
    // A Russian member with only one and other forms: 2 and 5 take other, 21 one.
    EXPECT_EQ(ru->desktopOutgoingPhotos(21), QString::fromUtf8("21 фото"));
    EXPECT_EQ(ru->desktopOutgoingPhotos(5), QString::fromUtf8("5 фото"));
    // A million is "many" in Spanish, French and Portuguese; no text gives that
    // form, so "other" is used.
    EXPECT_EQ(fr->desktopListDiscussion(1000000), QString::fromUtf8("Discussion · 1000000 participants"));
    EXPECT_EQ(catalogue("es")->stickerPackSectionCount(1000000), QString::fromUtf8("1000000 stickers"));
    // The repeated plural member follows its key in every language.
    EXPECT_EQ(ru->stickerPackSectionCount(21), ru->desktopStickerPackCount(21));
    EXPECT_EQ(catalogue("de")->stickerPackSectionCount(1), QString::fromUtf8("1 Sticker"));
}

TEST(Catalogue, RepeatedMembersFollowTheirKeyExceptWhereStated)
{
    const auto es = catalogue("es");
    EXPECT_EQ(es->chatAttachmentVideoLabel(), QLatin1String("Video"));
    EXPECT_EQ(es->contactDetailsVideo(), QLatin1String("Video"));
    EXPECT_EQ(es->desktopOutgoingOneVideo(), QString::fromUtf8("Vídeo"));
    EXPECT_EQ(es->desktopVideoViewerTitle(), es->desktopChatsVideo());
    const auto br = catalogue("pt", "BR");
    EXPECT_EQ(br->voiceRecPause(), QLatin1String("Pausa"));
    EXPECT_EQ(br->videoNoteRecPause(), QLatin1String("Pausar"));
    EXPECT_EQ(br->desktopPlayerPause(), QLatin1String("Pausar"));
    EXPECT_EQ(catalogue("pt")->videoNoteRecDelete(), QLatin1String("Eliminar"));
    EXPECT_EQ(br->videoNoteRecDelete(), QLatin1String("Excluir"));
    EXPECT_EQ(catalogue("pt")->callControlCamera(), QString::fromUtf8("Câmera"));
    EXPECT_EQ(catalogue("pt")->desktopDevicesCamera(), QString::fromUtf8("Câmara"));
    EXPECT_EQ(catalogue("fr")->meUndo(), QLatin1String("Annuler"));
    EXPECT_EQ(catalogue("ru")->meUndo(), QString::fromUtf8("Отменить"));
    EXPECT_EQ(catalogue("pt")->serverAuthAlertDismiss(), QLatin1String("Entendi"));
    EXPECT_EQ(br->serverAuthAlertDismiss(), QLatin1String("Entendi"));
    // Members whose parameter is named differently from their key's.
    EXPECT_EQ(catalogue("de")->chatListTimeMinutes(59), QLatin1String("59 Min."));
    EXPECT_EQ(catalogue("uk")->chatListTimeMinutes(1), QString::fromUtf8("1 хв"));
    EXPECT_EQ(catalogue("uk")->desktopContactAutoDeleteMinutes(QStringLiteral("2")), QString::fromUtf8("2 хв"));
    EXPECT_EQ(catalogue("fr")->desktopCallInviteFailed(QStringLiteral("x")), QString::fromUtf8("Échec : x"));
    // Same text in every language.
    for (const char* language : {"de", "ru", "uk"}) {
        const auto l = catalogue(language);
        EXPECT_EQ(l->quorvellIdHint(), QLatin1String("XXXX-XXXX-...-CHECK"));
        EXPECT_EQ(l->iconStyleGlass(), QLatin1String("Liquid Glass"));
        EXPECT_EQ(l->desktopAppearanceLiveBadge(), QLatin1String("LIVE"));
        EXPECT_EQ(l->recoveryKit(), QLatin1String("Recovery Kit"));
    }
}

TEST(Catalogue, ConstantTextsAreHandedOutWithoutCopying)
{
    const auto en = catalogue("en");
    const auto a = en->cancel();
    const auto b = catalogue("en")->cancel();
    EXPECT_EQ(a, QLatin1String("Cancel"));
    EXPECT_EQ(a.constData(), b.constData());
    EXPECT_EQ(en->text(L10nKey::cancel), a);
    EXPECT_EQ(en->textTemplate(L10nKey::savedTo), QLatin1String("Saved to: {path}"));
    EXPECT_EQ(en->textTemplate(L10nKey::desktopContactAutoDeleteMinutes), QLatin1String("{minutes} min"));
    EXPECT_EQ(en->plural(L10nKey::desktopAbsenceDays, 7, {QStringLiteral("7")}), QLatin1String("7 days"));
}

// The Linux display variant: the stored texts name macOS keys and places.
TEST(Catalogue, LinuxVariantRewordsMacNamesButNeverParameters)
{
    const auto mac = catalogue("en", "", DisplayPlatform::macos);
    const auto onLinux = catalogue("en", "", DisplayPlatform::linuxDesktop);
    struct Case {
        std::function<QString(const AppLocalizations&)> read;
        const char* mac;
        const char* onLinux;
    };
    const Case cases[] = {
        {[](const AppLocalizations& l) { return l.desktopThreadSearchShortcut(); }, "Search in the chat  Cmd F",
            "Search in the chat  Ctrl+F"},
        {[](const AppLocalizations& l) { return l.desktopRailSettings(); }, "Settings   Cmd ,", "Settings   Ctrl+,"},
        {[](const AppLocalizations& l) { return l.desktopRailProfile(QStringLiteral("Cmd Finder")); },
            "Profile   Cmd P   ·   Cmd Finder", "Profile   Ctrl+P   ·   Cmd Finder"},
        {[](const AppLocalizations& l) { return l.desktopGalleryRevealFinder(); }, "Show in Finder",
            "Show in the file manager"},
        {[](const AppLocalizations& l) { return l.desktopPhotoRevealFailed(QStringLiteral("in Finder")); },
            "Could not show in Finder: in Finder", "Could not show in the file manager: in Finder"},
        {[](const AppLocalizations& l) { return l.desktopNotifBlockedAction(); }, "Open System Settings",
            "Open system settings"},
        {[](const AppLocalizations& l) { return l.desktopGeneralLaunchNeedsApproval(); },
            "Launch at login is switched off in System Settings, under Login Items",
            "Launch at login is not approved in the system’s startup applications"},
        // Untouched: lower-case search terms and words that only look alike.
        {[](const AppLocalizations& l) { return l.desktopSettingsShortcutsKeywords(); },
            "keys, shortcuts, fast, cmd, ctrl", "keys, shortcuts, fast, cmd, ctrl"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.read(*mac), QString::fromUtf8(c.mac));
        EXPECT_EQ(c.read(*onLinux), QString::fromUtf8(c.onLinux));
    }
    // Key names are rewritten in every language.
    EXPECT_EQ(catalogue("ru", "", DisplayPlatform::linuxDesktop)->desktopThreadSearchShortcut(),
        QString::fromUtf8("Поиск в чате  Ctrl+F"));
    EXPECT_EQ(l10n::hostDisplayPlatform(), DisplayPlatform::linuxDesktop);
}

// The counts of the data, so that a lost or doubled key shows.
TEST(Catalogue, DataCounts)
{
    QFile file(QStringLiteral(QUORVELL_L10N_DATA_DIR "/en.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto en = QJsonDocument::fromJson(file.readAll()).object();
    int own = 0, formatted = 0, plural = 0, ptBr = 0, repeated = 0, repeatedPlural = 0;
    for (auto it = en.begin(); it != en.end(); ++it) {
        const auto e = it.value().toObject();
        if (e.contains(QLatin1String("aliasOf"))) {
            ++repeated;
            repeatedPlural += e.contains(QLatin1String("forms")) ? 1 : 0;
            continue;
        }
        ++own;
        formatted += e.contains(QLatin1String("params")) ? 1 : 0;
        plural += e.contains(QLatin1String("forms")) ? 1 : 0;
        ptBr += e.value(QLatin1String("ptBrDiffers")).toBool() ? 1 : 0;
    }
    EXPECT_EQ(own, 2212);
    EXPECT_EQ(own - formatted, 1966);
    EXPECT_EQ(formatted, 246);
    EXPECT_EQ(plural, 15);
    EXPECT_EQ(ptBr, 931);
    EXPECT_EQ(repeated, 91);
    EXPECT_EQ(repeatedPlural, 1);
    EXPECT_EQ(own + repeated, kL10nKeyCount);
    int pluralMembers = 0;
    for (int i = 0; i < kL10nKeyCount; ++i) {
        pluralMembers += AppLocalizations::isPlural(static_cast<L10nKey>(i)) ? 1 : 0;
    }
    EXPECT_EQ(pluralMembers, 16);
}

} // namespace
} // namespace quorvell
