// The shell widget: keys reach the shortcuts only when the focused control
// leaves them, widths survive a restart, and the shell's look.

#include "core/preferences_store.h"
#include "design/design_fixture.h"
#include "design/texts.h"
#include "l10n/app_localizations.h"
#include "shell/desktop_shell.h"
#include "shell/nav_islands.h"
#include "shell/now_playing.h"
#include "shell/window_chrome.h"
#include "support/golden_image.h"

#include <QLineEdit>
#include <QPainter>
#include <QTemporaryDir>

using namespace quorvell;

namespace {

// A pane with a name, standing in for the section views not built yet.
class Placeholder : public QWidget {
public:
    Placeholder(QString name, QRgb DColorSet::*fill)
        : _name(std::move(name))
        , _fill(fill)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const auto& c = DColors::of(this);
        p.fillRect(rect(), qc(c.*_fill));
        if (width() < 120) {
            // A compact rail: round stand-ins for the avatars.
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(qc(c.avatarFill));
            for (int y = 16; y + 44 < height() && y < 16 + 6 * 56; y += 56) {
                p.drawEllipse(QRectF((width() - 44) / 2.0, y, 44, 44));
            }
            return;
        }
        p.setPen(qc(c.textSecondary));
        p.setFont(DType::body().font());
        p.drawText(rect().adjusted(16, 16, -16, -16), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, _name);
    }

private:
    QString _name;
    QRgb DColorSet::*_fill;
};

DesktopShell::Config placeholderConfig(ShellActions actions = {})
{
    DesktopShell::Config config;
    config.sectionBuilder = [](DesktopSection section, const DesktopShellApi& api) -> QWidget* {
        return new ListThreadSplit(api, new Placeholder(QStringLiteral("Conversations"), &DColorSet::chatList),
            new Placeholder(QStringLiteral("Thread of ") + toText(section), &DColorSet::thread));
    };
    config.detailsBuilder = [](DesktopSection, const DesktopShellApi&) -> QWidget* {
        return new Placeholder(QStringLiteral("Details"), &DColorSet::detailsPanel);
    };
    config.breadcrumbs = [](DesktopSection section) {
        return QStringList{section == DesktopSection::chats ? QStringLiteral("Chats") : toText(section),
            QStringLiteral("Design review")};
    };
    config.navIslandsBuilder = [](DesktopSection section, std::function<void(DesktopSection)> select, bool compact,
                                   QWidget* parent) -> QWidget* {
        NavIslandsData data;
        data.nickname = QStringLiteral("Mira Sol");
        data.chatsUnread = 2;
        data.connection = ConnectionStatus::connected;
        return new DesktopNavIslands(section, data, compact, {std::move(select), nullptr, nullptr}, parent);
    };
    config.nowPlayingBuilder = [](QWidget* parent) -> QWidget* {
        DesktopNowPlaying p;
        p.title = QStringLiteral("Morning standup");
        p.subtitle = QStringLiteral("Voice message");
        p.playing = true;
        p.positionUs = 42'000'000;
        p.durationUs = 95'000'000;
        p.entries = {{QStringLiteral("Morning standup"), {}}};
        return new DesktopNowPlayingIsland(p, nullptr, {}, parent);
    };
    config.actions = std::move(actions);
    return config;
}

class SearchLike : public QLineEdit {
public:
    using QLineEdit::QLineEdit;
    int cleared = 0;

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        if (e->key() == Qt::Key_Escape) {
            ++cleared;
            clear();
            e->accept();
            return;
        }
        QLineEdit::keyPressEvent(e);
    }
};

struct ShellWidgetTest : test::DesignFixture {
    QTemporaryDir dir;
    PreferencesStore prefs{dir.filePath("prefs.json")};
    void keyTo(QWidget* target, int k, Qt::KeyboardModifiers mods)
    {
        QKeyEvent press(QEvent::KeyPress, k, mods);
        QApplication::sendEvent(target, &press);
        drain();
    }
};

} // namespace

TEST_F(ShellWidgetTest, AFocusedControlTakesItsKeysFirst)
{
    QStringList said;
    auto* shell = new DesktopShell(placeholderConfig({nullptr, [&] { said << QStringLiteral("spotlight"); }, nullptr}),
        scheduler, &prefs, &window);
    shell->setGeometry(window.rect());
    shell->show();
    shell->state()._setDetails(true);
    // A search field that clears itself on Escape keeps the key.
    QPointer<SearchLike> field = new SearchLike(shell->sectionView());
    field->show();
    field->setFocus();
    drain();
    keyTo(field, Qt::Key_Escape, Qt::NoModifier);
    EXPECT_EQ(field->cleared, 1);
    EXPECT_TRUE(shell->state().detailsOpen()) << "the panel stays: the field took Escape";

    // Keys it leaves alone reach the shell.
    keyTo(field, Qt::Key_Down, Qt::AltModifier);
    EXPECT_EQ(shell->state().chatCycle.value(), 1);
    keyTo(field, Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(said, QStringList{"spotlight"});
    keyTo(field, Qt::Key_3, Qt::ControlModifier);
    EXPECT_EQ(shell->state().section(), DesktopSection::calls);
    drain();
    EXPECT_TRUE(field.isNull()) << "the section view it lived in was replaced";

    // Nothing focused inside: the shell itself holds the focus.
    shell->setFocus();
    keyTo(shell, Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(shell->state().section(), DesktopSection::chats);
}

TEST_F(ShellWidgetTest, EscapeClosesThePanelThenReachesCloseChat)
{
    auto* shell = new DesktopShell(placeholderConfig(), scheduler, &prefs, &window);
    shell->setGeometry(window.rect());
    shell->show();
    shell->setFocus();
    shell->state()._setDetails(true);
    settle();
    EXPECT_GT(shell->detailsPanel()->slotWidth(), 0);
    keyTo(shell, Qt::Key_Escape, Qt::NoModifier);
    settle();
    EXPECT_EQ(shell->detailsPanel()->slotWidth(), 0);
    EXPECT_FALSE(shell->detailsDivider()->isVisible());
    EXPECT_EQ(shell->state().closeChat.value(), 0);
    keyTo(shell, Qt::Key_Escape, Qt::NoModifier);
    EXPECT_EQ(shell->state().closeChat.value(), 1);
}

TEST_F(ShellWidgetTest, PanesKeepTheirWidthsAcrossARestart)
{
    window.resize(1280, 800);
    {
        auto shell = std::make_unique<DesktopShell>(placeholderConfig(), scheduler, &prefs, &window);
        shell->setGeometry(window.rect());
        shell->show();
        shell->state()._setDetails(true);
        settle();
        auto* split = static_cast<ListThreadSplit*>(shell->sectionView());
        const QPointF grip = centreOf(split->divider());
        sendMouse(QEvent::MouseButtonPress, grip, Qt::LeftButton);
        QMouseEvent move(QEvent::MouseMove, QPointF(4, 10), grip + QPointF(-60, 0),
            window.mapToGlobal(grip + QPointF(-60, 0)), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(split->divider(), &move);
        sendMouse(QEvent::MouseButtonRelease, grip + QPointF(-60, 0), Qt::LeftButton);
        EXPECT_EQ(shell->state().shownListWidth(), 262);
        EXPECT_EQ(split->listPane()->width(), 262);
        // Closed 100 ms after the drag: the width is still written.
        scheduler.advanceMs(100);
    }
    auto again = std::make_unique<DesktopShell>(placeholderConfig(), scheduler, &prefs, &window);
    again->setGeometry(window.rect());
    again->show();
    settle();
    EXPECT_EQ(again->state().shownListWidth(), 262);
    EXPECT_TRUE(again->state().detailsOpen());
    EXPECT_GT(again->detailsPanel()->width(), 300);
}

// The shell at 1280 x 800 with the details panel open and the list compact,
// in both built-in sets, side by side.
TEST_F(ShellWidgetTest, ShellMatchesTheGoldenInBothThemes)
{
    window.resize(1280, 1600);
    prefs.setBool(QString::fromLatin1(DesktopShellState::kDetailsOpenKey), true);
    prefs.setBool(QString::fromLatin1(DesktopShellState::kListCompactKey), true);
    auto* dark = new DesktopShell(placeholderConfig(), scheduler, &prefs, &window);
    dark->setGeometry(0, 0, 1280, 800);
    DColors::carry(DColorSet::builtinDark(), dark);
    auto* light = new DesktopShell(placeholderConfig(), scheduler, &prefs, &window);
    light->setGeometry(0, 800, 1280, 800);
    DColors::carry(DColorSet::builtinLight(), light);
    dark->show();
    light->show();
    settle();
    EXPECT_EQ(dark->state().shownListWidth(), 76);
    test::compareWithGolden(window, QStringLiteral(QUORVELL_TESTS_SOURCE_DIR "/shell/golden/shell.png"),
        QStringLiteral(QUORVELL_TEST_BINARY_DIR "/shell_actual.png"));
}

TEST_F(ShellWidgetTest, ViewsBuiltForTheShellSpeakTheWindowsLanguage)
{
    std::shared_ptr<const AppLocalizations> de(lookupAppLocalizations(QLocale(QLocale::German)));
    scope::provide(&window, kLocalizations, de);
    auto* shell = new DesktopShell(placeholderConfig(), scheduler, &prefs, &window);
    shell->setGeometry(window.rect());
    shell->show();
    settle();
    auto* islands = shell->findChild<DesktopNavIslands*>();
    ASSERT_NE(islands, nullptr);
    EXPECT_EQ(islands->settingsButton()->accessibleName(), de->settingsTitle());
    auto* player = shell->findChild<DesktopNowPlayingIsland*>();
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->playButton()->accessibleName(), de->mvPause());
}
