// The menus by lock state, the key caps, editing commands and the help.

#include "design/design_fixture.h"
#include "design/overlays.h"
#include "design/texts.h"
#include "l10n/app_localizations.h"
#include "shell/app_menu.h"
#include "shell/shortcuts_help.h"
#include "support/golden_image.h"
#include "ui/painted_list.h"

#include <QLineEdit>
#include <QPainter>

using namespace quorvell;

TEST(KeyCaps, EveryTokenIsAChipReadingCtrlAltShift)
{
    struct Case {
        const char* keys;
        QStringList chips;
    } cases[] = {
        {"⌃ ⇧ Tab / ⌃ Tab", {"Ctrl", "Shift", "Tab", "/", "Ctrl", "Tab"}},
        {"Shift Enter", {"Shift", "Enter"}},
        {"⌥ ⇧ ↑ / ↓", {"Alt", "Shift", "↑", "/", "↓"}},
        {"⌘ 1 … 4", {"Ctrl", "1", "…", "4"}},
        {"Esc", {"Esc"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keyCapTokens(QString::fromUtf8(c.keys)), c.chips) << c.keys;
    }
}

namespace {

// "menu: item, item | item" per menu, groups split by a bar.
QStringList describe(const QList<AppMenu>& ms)
{
    QStringList out;
    for (const auto& m : ms) {
        QStringList groups;
        for (const auto& g : m.groups) {
            QStringList items;
            for (const auto& i : g) {
                items << i.title + (i.key.isEmpty() ? QString() : QStringLiteral(" [%1]").arg(i.key.toString()));
            }
            groups << items.join(QStringLiteral(", "));
        }
        out << m.title + QStringLiteral(": ") + groups.join(QStringLiteral(" | "));
    }
    return out;
}

} // namespace

TEST(AppMenus, ItemsWhileLockedAndUnlocked)
{
    const auto en = lookupAppLocalizations(QLocale(QLocale::English));
    const auto noop = [] {};
    const AppMenuCallbacks unlocked{noop, noop, noop, noop, noop};
    const AppMenuCallbacks locked{nullptr, nullptr, nullptr, noop, noop}; // the updater still configured
    const AppMenuCallbacks fresh{nullptr, nullptr, nullptr, nullptr, noop};
    const QStringList edit{
        "Edit: Undo [Ctrl+Z], Redo [Ctrl+Shift+Z] | Cut [Ctrl+X], Copy [Ctrl+C], Paste [Ctrl+V] | Select All [Ctrl+A]"};
    auto expect = [&](const AppMenuCallbacks& cb, const QString& app, const QString& help) {
        const QStringList d = describe(menus(*en, cb));
        ASSERT_EQ(d.size(), 5);
        EXPECT_EQ(d[0], app);
        EXPECT_EQ(d[1], edit[0]);
        EXPECT_EQ(d[4], help);
    };
    expect(unlocked,
        QStringLiteral("Quorvell: %1 | %2 | %3 [Ctrl+,] | Quit [Ctrl+Q]")
            .arg(en->desktopSettingsAboutLabel(), en->desktopMenuCheckUpdates(), en->desktopMenuSettings()),
        QStringLiteral("Help: %1 [Ctrl+/], %2").arg(en->desktopSettingsShortcutsLabel(), en->desktopMenuWebsite()));
    expect(locked, QStringLiteral("Quorvell: About Quorvell | %1 | Quit [Ctrl+Q]").arg(en->desktopMenuCheckUpdates()),
        QStringLiteral("Help: %1").arg(en->desktopMenuWebsite()));
    expect(fresh, QStringLiteral("Quorvell: About Quorvell | Quit [Ctrl+Q]"),
        QStringLiteral("Help: %1").arg(en->desktopMenuWebsite()));
    EXPECT_EQ(lookupAppLocalizations(QLocale(QLocale::Russian))->desktopMenuCopy(), QStringLiteral("Копировать"));
}

using EditIntentTest = test::DesignFixture;

TEST_F(EditIntentTest, CommandsReachTheFocusedFieldAndNothingElse)
{
    auto* field = new QLineEdit(QStringLiteral("hello"), &window);
    field->show();
    field->setFocus();
    drain();
    editIntent(MenuRole::selectAll);
    EXPECT_EQ(field->selectedText(), QStringLiteral("hello"));
    editIntent(MenuRole::cut);
    EXPECT_EQ(field->text(), QString());
    editIntent(MenuRole::undo);
    EXPECT_EQ(field->text(), QStringLiteral("hello"));

    auto* list = new PaintedList(&window);
    list->show();
    list->setFocus();
    drain();
    EXPECT_NO_THROW(editIntent(MenuRole::copy)) << "a list edits no text: nothing happens";
    EXPECT_EQ(field->text(), QStringLiteral("hello"));
}

// The help dialog in German and Russian, each in the dark and the light
// set, as a 2 x 2 sheet.
TEST_F(EditIntentTest, ShortcutsHelpInGermanAndRussianMatchesTheGolden)
{
    const QSize cell(760, 720);
    QImage sheet(cell.width() * 2, cell.height() * 2, QImage::Format_ARGB32);
    sheet.fill(Qt::black);
    const char* languages[] = {"de", "ru"};
    for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 2; ++col) {
            QWidget host;
            scope::provide(&host, kUiEnvironment, UiEnvironment{&scheduler, &clock, &motion, &images});
            DColors::carry(col == 0 ? DColorSet::builtinDark() : DColorSet::builtinLight(), &host);
            scope::provide<std::shared_ptr<const AppLocalizations>>(&host, kLocalizations,
                std::shared_ptr<const AppLocalizations>(
                    lookupAppLocalizations(QLocale(QString::fromLatin1(languages[row])))));
            host.resize(cell);
            host.setAutoFillBackground(true);
            QPalette pal = host.palette();
            pal.setColor(QPalette::Window, qc(DColors::of(&host).bg));
            host.setPalette(pal);
            host.show();
            drain();
            DialogRoute* route = showShortcutsHelp(&host);
            ASSERT_NE(route, nullptr);
            settle();
            // Every control of the dialog is reachable by Tab.
            ASSERT_FALSE(route->footerButtons().isEmpty());
            route->footerButtons().first()->setFocus(Qt::TabFocusReason);
            drain();
            QPainter(&sheet).drawImage(QPoint(col * cell.width(), row * cell.height()), test::renderWidget(host));
            route->pop();
            settle();
        }
    }
    test::compareImageWithGolden(sheet, QStringLiteral(QUORVELL_TESTS_SOURCE_DIR "/shell/golden/shortcuts_help.png"),
        QStringLiteral(QUORVELL_TEST_BINARY_DIR "/shortcuts_help_actual.png"));
}
