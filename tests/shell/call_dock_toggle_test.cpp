// The call dock toggle: colours by state, taps, the chevron and the golden.

#include "design/design_fixture.h"
#include "shell/call_dock_toggle.h"
#include "support/golden_image.h"

#include <QAccessible>

using namespace quorvell;

TEST(CallDockColours, ByStyleHoverAndPress)
{
    const DColorSet& c = *DColorSet::builtinDark();
    struct Case {
        const char* name;
        CallDockStyle style;
        bool hovered, pressed;
        CallDockColors expected;
    } cases[] = {
        {"end call", {false, true}, false, false, {c.danger, c.danger, withAlpha(c.danger, 0.16)}},
        {"end call hovered", {false, true}, true, false, {c.danger, c.danger, withAlpha(c.danger, 0.16)}},
        {"end call pressed", {false, true}, true, true, {c.danger, c.danger, withAlpha(c.danger, 0.28)}},
        {"sharing", {true, false, true}, false, false, {0xFFFFFFFF, 0xFFFFFFFF, withAlpha(c.accentPrimary, 0.78)}},
        {"sharing hovered", {true, false, true}, true, false,
            {0xFFFFFFFF, 0xFFFFFFFF, withAlpha(c.accentPrimary, 0.88)}},
        {"mic on", {true}, false, false, {c.textPrimary, c.textSecondary, withAlpha(c.textPrimary, 0.05)}},
        {"mic muted", {false}, false, false, {c.danger, c.textSecondary, withAlpha(c.textPrimary, 0.05)}},
        {"camera off in an audio call", {false, false, false, true}, true, false,
            {c.textPrimary, c.textSecondary, withAlpha(c.textPrimary, 0.08)}},
        {"pressed", {true}, true, true, {c.textPrimary, c.textSecondary, withAlpha(c.textPrimary, 0.12)}},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(callDockColors(k.style, k.hovered, k.pressed, c), k.expected) << k.name;
    }
}

using CallDockTest = test::DesignFixture;

TEST_F(CallDockTest, DisabledToggleAndChevronTakeNoTapsAndTheGoldenInBothThemes)
{
    installCallDockAccessibility();
    int taps = 0;
    int picks = 0;
    window.resize(720, 150);
    QList<CallDockToggle*> disabledOnes;
    for (int half = 0; half < 2; ++half) {
        auto* panel = new QWidget(&window);
        panel->setGeometry(half * 360, 0, 360, 150);
        panel->setAutoFillBackground(true);
        DColors::carry(half == 0 ? DColorSet::builtinDark() : DColorSet::builtinLight(), panel);
        QPalette pal = panel->palette();
        pal.setColor(QPalette::Window, qc(DColors::of(panel).bg));
        panel->setPalette(pal);
        auto add = [&](CallDockToggle::Options o, int x, int y) {
            auto* t = new CallDockToggle(std::move(o), panel);
            t->move(x, y);
            return t;
        };
        add({DGlyph::of(IconId::notificationsOff), QStringLiteral("Mute"), QStringLiteral("Ctrl D"), {false}, true,
                [&] { ++taps; }, [&](QWidget*) { ++picks; }},
            12, 12);
        add({DGlyph::of(IconId::camera), QStringLiteral("Camera"), {}, {false, false, false, true}, true, [] {}}, 180,
            12);
        add({DGlyph::of(IconId::media), QStringLiteral("Sharing"), {}, {true, false, true}, true, [] {}}, 12, 60);
        add({DGlyph::of(IconId::close), QStringLiteral("End"), {}, {false, true}, true, [] {}}, 140, 60);
        disabledOnes << add({DGlyph::of(IconId::notifications), QStringLiteral("Mic"), {}, {true}, false,
                                [&] { ++taps; }, [&](QWidget*) { ++picks; }},
            12, 104);
        panel->show();
    }
    settle();
    test::compareWithGolden(window, QStringLiteral(QUORVELL_TESTS_SOURCE_DIR "/shell/golden/call_dock.png"),
        QStringLiteral(QUORVELL_TEST_BINARY_DIR "/call_dock_actual.png"));

    auto* off = disabledOnes.first();
    clickOn(off);
    clickOn(off->chevron());
    EXPECT_EQ(taps + picks, 0) << "a disabled toggle and its chevron take no taps";
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(off);
    EXPECT_TRUE(a11y->state().disabled);
    EXPECT_TRUE(a11y->state().checked);
}
