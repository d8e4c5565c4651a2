// The shell state over a real preferences file in virtual time.

#include "core/preferences_store.h"
#include "core/scheduler.h"
#include "shell/desktop_shell_state.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>

using namespace quorvell;

namespace {

struct ShellStateTest : ::testing::Test {
    QTemporaryDir dir;
    ManualScheduler scheduler;
    std::unique_ptr<PreferencesStore> prefs = std::make_unique<PreferencesStore>(dir.filePath("prefs.json"));
    int changes = 0;

    std::unique_ptr<DesktopShellState> make(DesktopSection section = DesktopSection::chats)
    {
        auto s = std::make_unique<DesktopShellState>(section, scheduler, prefs.get());
        s->setOnChange([this] { ++changes; });
        return s;
    }
    std::optional<double> stored(const char* key) { return prefs->getDouble(QString::fromLatin1(key)); }
    // Writes the file by hand, as another version or a broken disk might.
    void writeRaw(const QByteArray& json)
    {
        prefs.reset();
        QFile f(dir.filePath("prefs.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(json);
        f.close();
        prefs = std::make_unique<PreferencesStore>(dir.filePath("prefs.json"));
    }
};

} // namespace

TEST_F(ShellStateTest, RestoredWidthsAreClampedAndNonNumbersIgnored)
{
    struct Case {
        const char* list;
        const char* details;
        std::optional<double> listWidth;
        double detailsWidth;
    } cases[] = {
        {"200", "900", 260, 720}, {"400.5", "100", 400.5, 260},
        {"\"wide\"", "true", std::nullopt, 330}, // another type: as if missing
        {"500", "400", 500, 400}, // whole numbers count too
    };
    for (const auto& c : cases) {
        writeRaw(QByteArray("{\"quorvell.desktop_pane_list_w_v1\":") + c.list
            + ",\"quorvell.desktop_pane_details_w_v1\":" + c.details
            + ",\"quorvell.desktop_pane_details_open_v1\":true}");
        auto s = make();
        s->_restoreWidths();
        EXPECT_EQ(s->storedListWidth(), c.listWidth) << c.list;
        EXPECT_EQ(s->detailsWidth(), c.detailsWidth) << c.details;
        EXPECT_TRUE(s->detailsOpen());
        EXPECT_TRUE(std::isfinite(s->layout(1600).listWidth)) << c.list;
    }
    // Numbers that are not finite (written by another build, or by a drag
    // before the first layout) count as missing.
    for (const double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        writeRaw("{}");
        prefs->setDouble(QString::fromLatin1(DesktopShellState::kListWidthKey), bad);
        prefs->setDouble(QString::fromLatin1(DesktopShellState::kDetailsWidthKey), -bad);
        auto s = make();
        s->_restoreWidths();
        EXPECT_EQ(s->storedListWidth(), std::nullopt) << bad;
        EXPECT_EQ(s->detailsWidth(), 330) << bad;
        EXPECT_EQ(s->layout(1600).listWidth, 322) << bad;
    }
    // Open in a section without a panel: the choice is kept, the panel stays shut.
    prefs->setBool(QString::fromLatin1(DesktopShellState::kDetailsOpenKey), true);
    auto calls = make(DesktopSection::calls);
    calls->_restoreWidths();
    EXPECT_TRUE(calls->detailsOpenPref());
    EXPECT_FALSE(calls->detailsOpen());
}

TEST_F(ShellStateTest, ADragBurstWritesOnce400MsAfterTheLastMove)
{
    auto s = make();
    s->layout(1400);
    for (int i = 0; i < 20; ++i) {
        s->_dragList(2);
        scheduler.advanceMs(30);
    }
    s->_endListDrag();
    EXPECT_FALSE(stored(DesktopShellState::kListWidthKey)) << "nothing written during the drag";
    scheduler.advanceMs(369);
    EXPECT_FALSE(stored(DesktopShellState::kListWidthKey));
    scheduler.advanceMs(1);
    EXPECT_EQ(stored(DesktopShellState::kListWidthKey), 362.0);
    EXPECT_EQ(stored(DesktopShellState::kDetailsWidthKey), 330.0);
    EXPECT_EQ(prefs->getBool(QString::fromLatin1(DesktopShellState::kListCompactKey)), false);
    EXPECT_EQ(s->layout(1400).listWidth, 362);
}

TEST_F(ShellStateTest, CollapseResetAndExpandBack)
{
    auto s = make();
    prefs->setDouble(QString::fromLatin1(DesktopShellState::kListWidthKey), 400);
    s->_restoreWidths();
    s->layout(1400);
    s->_dragList(-300); // 400 - 300 = 100 < 168: collapses
    s->_endListDrag();
    EXPECT_TRUE(s->listCompact());
    EXPECT_EQ(s->layout(1400).listWidth, 76);
    s->_expandList();
    EXPECT_EQ(s->layout(1400).listWidth, 400) << "the width the list had when the drag began";

    s->_resetList();
    EXPECT_EQ(s->layout(1400).listWidth, 322);
    scheduler.advanceMs(400);
    EXPECT_FALSE(prefs->containsKey(QString::fromLatin1(DesktopShellState::kListWidthKey)));
}

TEST_F(ShellStateTest, WideningTheListSqueezesThePanelWithoutStoringIt)
{
    auto s = make();
    s->_setDetails(true);
    EXPECT_EQ(prefs->getBool(QString::fromLatin1(DesktopShellState::kDetailsOpenKey)), true) << "written at once";
    s->layout(1200);
    s->_dragList(100); // 422: the panel gives way
    EXPECT_EQ(s->shownDetailsWidth(), 1200 - 9 - 460 - 422);
    EXPECT_EQ(s->layout(1200).detailsWidth, 309);
    EXPECT_EQ(s->detailsWidth(), 330);
    s->_dragList(-100); // back to 322: the panel grows back
    EXPECT_EQ(s->layout(1200).detailsWidth, 330);
}

TEST_F(ShellStateTest, EscapeClosesThePanelThenReachesCloseChat)
{
    auto s = make();
    s->_toggleDetails();
    ASSERT_TRUE(s->detailsOpen());
    s->escape();
    EXPECT_FALSE(s->detailsOpen());
    EXPECT_EQ(prefs->getBool(QString::fromLatin1(DesktopShellState::kDetailsOpenKey)), false);
    EXPECT_EQ(s->closeChat.value(), 0);
    s->escape();
    EXPECT_EQ(s->closeChat.value(), 1);
}

TEST_F(ShellStateTest, SectionsHideAndBringBackThePanel)
{
    auto s = make();
    s->_setDetails(true);
    s->_selectSection(DesktopSection::calls);
    EXPECT_FALSE(s->detailsOpen());
    s->_selectSection(DesktopSection::chats);
    EXPECT_TRUE(s->detailsOpen());
    const int before = changes;
    s->_selectSection(DesktopSection::chats);
    EXPECT_EQ(changes, before) << "selecting the section shown changes nothing";
}

TEST_F(ShellStateTest, AWidthChangePendingAtDisposeIsWritten)
{
    auto s = make();
    s->layout(1400);
    s->_dragDetails(-50);
    EXPECT_TRUE(s->persistPending());
    s.reset(); // the window closes 100 ms after the drag
    EXPECT_EQ(stored(DesktopShellState::kDetailsWidthKey), 380.0);
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}
