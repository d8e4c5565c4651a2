// Per language, a few texts through the compiled catalogue where a wrong
// translation shows: the French blank before a colon, each language's
// quotation marks and units, plural forms, and Brazilian Portuguese overriding
// or inheriting the Portuguese text.
#include "l10n/app_localizations.h"

#include "catalogue_lookup.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace quorvell {
namespace {

using l10n::DisplayPlatform;
using l10n::LocaleCodes;

using test::catalogue;

struct Case {
    const char* what;
    std::function<QString(const AppLocalizations&)> text;
    const char* expected;
};

void expectTexts(const char* language, const char* country, std::initializer_list<Case> cases)
{
    const auto l10n = catalogue(language, country);
    for (const auto& c : cases) {
        EXPECT_EQ(c.text(*l10n), QString::fromUtf8(c.expected)) << language << country << ": " << c.what;
    }
}

TEST(Translations, French)
{
    expectTexts("fr", "",
        {
            {"blank before the colon of a failure",
                [](auto& l) { return l.desktopChatsSendFailed(QStringLiteral("x")); }, "Impossible d’envoyer : x"},
            {"blank before a question mark", [](auto& l) { return l.desktopChatsDeleteChatTitle(); },
                "Supprimer la discussion ?"},
            {"« » with blanks inside", [](auto& l) { return l.desktopChatsAddToFolder(QStringLiteral("Travail")); },
                "Dans le dossier « Travail »"},
            {"octet units", [](auto& l) { return l.desktopStorageMb(QStringLiteral("1.5")); }, "1.5 Mo"},
            {"octet units in the attachment text",
                [](auto& l) { return l.desktopOutgoingTooLargeOne(QStringLiteral("a.zip"), QStringLiteral("20")); },
                "« a.zip » dépasse 20 Mo"},
            {"0 is singular", [](auto& l) { return l.desktopChatsMissedCalls(0); }, "0 appel manqué"},
            {"Maj for Shift", [](auto& l) { return l.desktopSendShiftEnter(); }, "Envoyer · Maj+Entrée"},
            {"enthusiasm, not arousal", [](auto& l) { return l.emojiPanelGifExcited(); }, "Enthousiasme"},
        });
}

TEST(Translations, German)
{
    expectTexts("de", "",
        {
            {"„ “ quotation marks, verb last",
                [](auto& l) { return l.desktopChatsRemoveFromFolder(QStringLiteral("Arbeit")); },
                "Aus „Arbeit“ entfernen"},
            {"plain colon", [](auto& l) { return l.desktopChatsSendFailed(QStringLiteral("x")); },
                "Senden fehlgeschlagen: x"},
            {"blank before the percent sign", [](auto& l) { return l.desktopUpdateDownloading(42); }, "Lädt 42 %"},
            {"count before the verb", [](auto& l) { return l.desktopRoomAddMembersAction(3); }, "3 hinzufügen"},
            {"one and other alike",
                [](auto& l) { return l.desktopStickerPackCount(1) + "|" + l.desktopStickerPackCount(2); },
                "1 Sticker|2 Sticker"},
            {"no pronoun without something to refer to", [](auto& l) { return l.contactNotVerified(); },
                "Der Sicherheitscode dieses Kontakts hat sich geändert. Prüfe ihn, um weiter zu senden."},
        });
}

TEST(Translations, Spanish)
{
    expectTexts("es", "",
        {
            {"« » without blanks", [](auto& l) { return l.desktopChatsForwardedPartly(QStringLiteral("Equipo")); },
                "Reenviado a «Equipo», pero no todo"},
            {"article before a clock time", [](auto& l) { return l.desktopScheduleTodayAt(QStringLiteral("09:05")); },
                "hoy a las 09:05"},
            {"verb before the count", [](auto& l) { return l.desktopOutgoingUnreadableMany(2); },
                "no se pudieron leer 2 archivos"},
            {"1,000,000 takes the other form", [](auto& l) { return l.desktopChatsMissedCalls(1000000); },
                "1000000 llamadas perdidas"},
        });
}

TEST(Translations, PortugueseAndBrazilianPortuguese)
{
    expectTexts("pt", "",
        {
            {"« » quotation marks", [](auto& l) { return l.desktopChatsAddToFolder(QStringLiteral("Casa")); },
                "Para a pasta «Casa»"},
            {"European word", [](auto& l) { return l.desktopChatsSticker(); }, "Autocolante"},
            {"European verb", [](auto& l) { return l.desktopChatsDeleteForAll(); }, "Eliminar para todos"},
            {"0 is singular", [](auto& l) { return l.desktopThreadUnreadCount(0); }, "0 por ler"},
            {"ficheiro, encriptados", [](auto& l) { return l.desktopDropEncrypted(); },
                "Os ficheiros são encriptados antes do envio"},
            {"palavra-passe", [](auto& l) { return l.wrongPassword(); }, "Palavra-passe incorreta"},
            {"autocolantes", [](auto& l) { return l.noStickersFound(); }, "Nenhum autocolante encontrado"},
            {"a link preview, not a card", [](auto& l) { return l.desktopGeneralLinkPreviewsOff(); },
                "As ligações são enviadas sem pré-visualização e nenhuma página é aberta"},
        });
    expectTexts("pt", "BR",
        {
            {"“ ” quotation marks", [](auto& l) { return l.desktopChatsAddToFolder(QStringLiteral("Casa")); },
                "Para a pasta “Casa”"},
            {"Brazilian word", [](auto& l) { return l.desktopChatsSticker(); }, "Figurinha"},
            {"Brazilian verb", [](auto& l) { return l.desktopChatsDeleteForAll(); }, "Excluir para todos"},
            {"Brazilian plural", [](auto& l) { return l.desktopStickerPackCount(2); }, "2 figurinhas"},
            {"figurinhas where the European text says autocolantes",
                [](auto& l) { return l.desktopEmojiTabStickers() + "|" + l.stickersRecent(); },
                "Figurinhas|Figurinhas recentes"},
            {"senha where the European text says palavra-passe", [](auto& l) { return l.recoveryPasswordTitle(); },
                "Senha do Recovery Kit"},
            {"arquivos, criptografados", [](auto& l) { return l.desktopDropEncrypted(); },
                "Os arquivos são criptografados antes do envio"},
        });
    // A key that is not marked as differing reads exactly the Portuguese text.
    const auto pt = catalogue("pt");
    const auto br = catalogue("pt", "BR");
    EXPECT_EQ(br->desktopRoomNoMembers(), pt->desktopRoomNoMembers());
    EXPECT_EQ(br->saveAction(), QStringLiteral("Salvar"));
    EXPECT_NE(br->desktopSettingsTitle(), pt->desktopSettingsTitle());
}

TEST(Translations, RussianAndUkrainian)
{
    expectTexts("ru", "",
        {
            {"one", [](auto& l) { return l.desktopStickerPackCount(21); }, "21 стикер"},
            {"few", [](auto& l) { return l.desktopStickerPackCount(3); }, "3 стикера"},
            {"many", [](auto& l) { return l.desktopStickerPackCount(11); }, "11 стикеров"},
            {"one word for every count", [](auto& l) { return l.desktopOutgoingPhotos(5); }, "5 фото"},
            {"« » quotation marks", [](auto& l) { return l.desktopChatsAddToFolder(QStringLiteral("Дом")); },
                "В папку «Дом»"},
            {"label and colon before the count", [](auto& l) { return l.desktopTrayUnread(4); }, "Непрочитанных: 4"},
            {"Cyrillic units", [](auto& l) { return l.desktopStorageGb(QStringLiteral("1.00")); }, "1.00 ГБ"},
            {"a contact's keys, not its personality", [](auto& l) { return l.attachmentContactSyncPending(); },
                "Ждём синхронизации ключей контакта. Попросите его прислать ещё одно сообщение и попробуйте снова."},
            {"a device's keys", [](auto& l) { return l.desktopPairingIdentityResetFailed(); },
                "Не удалось пересоздать ключи устройства. Перезапустите приложение и попробуйте снова."},
        });
    expectTexts("uk", "",
        {
            {"one", [](auto& l) { return l.desktopAbsenceDays(21); }, "21 день"},
            {"few", [](auto& l) { return l.desktopAbsenceDays(22); }, "22 дні"},
            {"many", [](auto& l) { return l.desktopAbsenceDays(14); }, "14 днів"},
            {"« » quotation marks", [](auto& l) { return l.desktopChatsRemoveFromFolder(QStringLiteral("Дім")); },
                "Прибрати з «Дім»"},
            {"label and colon before the count", [](auto& l) { return l.desktopTrayUnread(4); }, "Непрочитаних: 4"},
            {"Cyrillic units", [](auto& l) { return l.desktopSupportMb(QStringLiteral("5")); }, "5 МБ"},
        });
}

TEST(Translations, LinuxWordingInEveryLanguage)
{
    struct Row {
        const char* language;
        const char* country;
        const char* expected;
    };
    const Row rows[] = {
        {"de", "", "Im Dateimanager anzeigen"},
        {"es", "", "Mostrar en el gestor de archivos"},
        {"fr", "", "Afficher dans le gestionnaire de fichiers"},
        {"pt", "", "Mostrar no gestor de ficheiros"},
        {"pt", "BR", "Mostrar no gerenciador de arquivos"},
        {"ru", "", "Показать в файловом менеджере"},
        {"uk", "", "Показати у файловому менеджері"},
    };
    for (const auto& r : rows) {
        const auto onLinux
            = lookupAppLocalizations(LocaleCodes{QString::fromLatin1(r.language), {}, QString::fromLatin1(r.country)},
                DisplayPlatform::linuxDesktop);
        EXPECT_EQ(onLinux->desktopGalleryRevealFinder(), QString::fromUtf8(r.expected)) << r.language << r.country;
        EXPECT_FALSE(onLinux->desktopTranslateNeedsDownload().contains(QStringLiteral("→"))) << r.language << r.country;
        EXPECT_TRUE(catalogue(r.language, r.country)->desktopGalleryRevealFinder().contains(QStringLiteral("Finder")));
    }
}

} // namespace
} // namespace quorvell
