// The desktop controls: hover, press and toggle geometry, colours by state,
// accessibility.

#include "design/controls.h"
#include "design_fixture.h"

#include <QAccessible>

using namespace quorvell;

using ControlsTest = test::DesignFixture;

namespace {
const DColorSet& darkColours()
{
    return *DColorSet::builtinDark();
}
} // namespace

TEST_F(ControlsTest, SwitchGeometryByHeight)
{
    struct Case {
        double height;
        double margin;
        double thumb;
    } cases[] = {{22, 2, 18}, {24, 3, 18}, {30, 3, 24}};
    for (const auto& c : cases) {
        DesktopSwitch sw(
            false, [](bool) {}, QStringLiteral("s"), 40, c.height, &window);
        EXPECT_EQ(sw.margin(), c.margin) << c.height;
        EXPECT_EQ(sw.thumbRect(), QRectF(c.margin, c.margin, c.thumb, c.thumb)) << c.height;
    }
}

TEST_F(ControlsTest, SwitchTogglesSlidesStretchesAndReportsItsState)
{
    installDesignAccessibility();
    bool value = false;
    auto* sw = new DesktopSwitch(false, nullptr, QStringLiteral("Sounds"), 36, 22, &window);
    sw->setOnChanged([&](bool v) {
        value = v;
        sw->setValue(v);
    });
    sw->move(100, 100);
    sw->show();
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(sw);
    ASSERT_NE(a11y, nullptr);
    EXPECT_EQ(a11y->role(), QAccessible::CheckBox);
    EXPECT_EQ(a11y->text(QAccessible::Name), QStringLiteral("Sounds"));
    EXPECT_FALSE(a11y->state().checked);

    enter(sw);
    sendMouse(QEvent::MouseButtonPress, {110, 111}, Qt::LeftButton);
    frames(8);
    EXPECT_NEAR(sw->thumbRect().width(), 18 * 1.28, 0.01); // stretched while pressed
    sendMouse(QEvent::MouseButtonRelease, {110, 111}, Qt::LeftButton);
    EXPECT_TRUE(value);
    EXPECT_TRUE(a11y->state().checked);
    frames(3);
    const double midX = sw->thumbRect().x();
    EXPECT_GT(midX, 2);
    EXPECT_LT(midX, 36 - 2 - 18);
    frames(20);
    EXPECT_EQ(sw->thumbRect(), QRectF(36 - 2 - 18, 2, 18, 18));
    EXPECT_EQ(sw->trackColor(), darkColours().accentPrimary);

    // Without a callback: disabled, no press stretch.
    sw->setOnChanged(nullptr);
    EXPECT_TRUE(a11y->state().disabled);
    sendMouse(QEvent::MouseButtonPress, {110, 111}, Qt::LeftButton);
    frames(10);
    EXPECT_EQ(sw->thumbRect().width(), 18);
    sendMouse(QEvent::MouseButtonRelease, {110, 111}, Qt::LeftButton);
}

TEST_F(ControlsTest, SwitchOffTrackOnHoverAndCustomColours)
{
    DesktopSwitch sw(
        false, [](bool) {}, QStringLiteral("s"), 36, 22, &window);
    EXPECT_EQ(sw.trackTarget(), withAlpha(0xFFFFFFFF, 0.12));
    enter(&sw);
    EXPECT_EQ(sw.trackTarget(), withAlpha(0xFFFFFFFF, 0.18));
    sw.setOffColors(0xFF336699, 0xFF112233);
    EXPECT_EQ(sw.trackTarget(), lerpColor(0xFF336699, darkColours().textPrimary, 0.12));
    DColors::carry(DColorSet::builtinLight(), &window);
    leave(&sw);
    sw.setOffColors(std::nullopt, std::nullopt);
    EXPECT_EQ(sw.trackTarget(), withAlpha(0xFF000000, 0.14));
}

TEST_F(ControlsTest, ButtonColoursByKindAndStateAndPressShrink)
{
    installDesignAccessibility();
    int taps = 0;
    auto* b = new DesktopButton(
        QStringLiteral("Send"), [&] { ++taps; }, DButtonKind::filled, DButtonSize::medium, std::nullopt, false,
        &window);
    b->move(50, 50);
    b->show();
    EXPECT_EQ(b->shownFill(), darkColours().accentPrimary);
    EXPECT_EQ(b->ink(), 0xFFFFFFFFu);
    EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(b)->role(), QAccessible::Button);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(b)->text(QAccessible::Name), QStringLiteral("Send"));
    // Medium: 16 x 9 of padding around a 13 px label of 18 px line height.
    EXPECT_EQ(b->sizeHint().height(), 9 * 2 + 18);

    enter(b);
    frames(10);
    EXPECT_EQ(b->shownFill(), blendOver(0x14FFFFFF, darkColours().accentPrimary));
    const QPointF c = centreOf(b);
    sendMouse(QEvent::MouseButtonPress, c, Qt::LeftButton);
    frames(10);
    EXPECT_EQ(b->shownFill(), blendOver(0x29000000, darkColours().accentPrimary));
    EXPECT_NEAR(b->pressScale(), 0.97, 1e-9);
    sendMouse(QEvent::MouseButtonRelease, c, Qt::LeftButton);
    EXPECT_EQ(taps, 1);

    // No handler: disabled colours, no tint, no shrink, the arrow cursor.
    b->setOnTap(nullptr);
    frames(20);
    EXPECT_EQ(b->shownFill(), darkColours().borderDivider);
    EXPECT_EQ(b->ink(), darkColours().textDisabled);
    EXPECT_EQ(b->cursor().shape(), Qt::ArrowCursor);
    sendMouse(QEvent::MouseButtonPress, c, Qt::LeftButton);
    frames(10);
    EXPECT_EQ(b->pressScale(), 1.0);
    EXPECT_EQ(b->shownFill(), darkColours().borderDivider);
    sendMouse(QEvent::MouseButtonRelease, c, Qt::LeftButton);
    EXPECT_EQ(taps, 1);

    struct Case {
        DButtonKind kind;
        QRgb fill;
        QRgb ink;
    } cases[] = {
        {DButtonKind::tonal, darkColours().selected, darkColours().accentPrimary},
        {DButtonKind::ghost, 0, darkColours().textPrimary},
        {DButtonKind::danger, darkColours().danger, 0xFFFFFFFF},
    };
    for (const auto& k : cases) {
        DesktopButton other(
            QStringLiteral("x"), [] {}, k.kind, DButtonSize::small, std::nullopt, false, &window);
        EXPECT_EQ(other.shownFill(), k.fill) << toString(k.kind).toStdString();
        EXPECT_EQ(other.ink(), k.ink) << toString(k.kind).toStdString();
        EXPECT_EQ(other.sizeHint().height(), 6 * 2 + 16);
    }
    EXPECT_EQ(toString(DButtonKind::danger), QStringLiteral("DButtonKind.danger"));
}

TEST_F(ControlsTest, IconButtonsAndIslandButtons)
{
    auto* icon = new DesktopIconButton(
        DGlyph::of(IconId::search), [] {}, {QStringLiteral("Search")}, &window);
    icon->move(10, 10);
    icon->show();
    EXPECT_EQ(icon->iconColor(), darkColours().textSecondary);
    enter(icon);
    EXPECT_EQ(icon->iconColor(), darkColours().textPrimary);
    icon->setOnTap(nullptr);
    EXPECT_EQ(icon->iconColor(), darkColours().textDisabled);

    QPointF anchor;
    auto* island = new IslandIconButton(
        DGlyph::of(IconId::settings), std::nullopt, QStringLiteral("Settings"), [&](QPointF at) { anchor = at; }, 34,
        18, &window);
    island->move(200, 120);
    island->show();
    clickOn(island);
    EXPECT_EQ(anchor, QPointF(200, 154)); // bottom-left corner in the window
    island->setActive(true);
    frames(20);
    EXPECT_EQ(island->shownFill(), withAlpha(darkColours().accentPrimary, 0.20));
    island->setTurns(0.5);
    frames(40);
    EXPECT_NEAR(island->shownTurns(), 0.5, 1e-9);
}

TEST_F(ControlsTest, SegmentedThumbAppearsAfterMeasuringAndSlides)
{
    QVariant chosen;
    auto* seg = new DesktopSegmented(
        {1, 2, 3}, {QStringLiteral("Day"), QStringLiteral("Week"), QStringLiteral("Month")}, 1,
        [&](const QVariant& v) { chosen = v; }, &window);
    seg->move(20, 400);
    seg->show();
    EXPECT_EQ(seg->sizeHint().height(), 28);
    // Before the first frame: no measured rectangles, no thumb.
    EXPECT_FALSE(seg->measured());
    EXPECT_FALSE(seg->thumbRect());
    seg->repaint();
    drain();
    ASSERT_TRUE(seg->measured());
    ASSERT_TRUE(seg->thumbRect());
    EXPECT_EQ(*seg->thumbRect(), seg->segmentRect(0));

    const QRectF third = seg->segmentRect(2);
    click(QPointF(seg->mapTo(&window, third.center().toPoint())));
    EXPECT_EQ(chosen, QVariant(3));
    seg->setCurrent(3);
    frames(5);
    const QRectF mid = *seg->thumbRect();
    EXPECT_GT(mid.left(), seg->segmentRect(0).left());
    EXPECT_LT(mid.left(), third.left());
    frames(30);
    EXPECT_EQ(*seg->thumbRect(), third);

    // A current value that is not among the values: no thumb.
    seg->setCurrent(42);
    EXPECT_FALSE(seg->thumbRect());
}

TEST_F(ControlsTest, TextFieldFocusRingAndPasswordMask)
{
    QString submitted;
    DesktopTextField::Options o;
    o.hint = QStringLiteral("Search");
    o.obscure = true;
    o.maxLength = 5;
    o.onSubmitted = [&](const QString& t) { submitted = t; };
    auto* field = new DesktopTextField(o, &window);
    field->setGeometry(20, 20, 240, 38);
    field->show();
    EXPECT_EQ(field->lineEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field->lineEdit()->placeholderText(), QStringLiteral("Search"));
    field->lineEdit()->setFocus();
    drain();
    EXPECT_TRUE(field->focused());
    field->setText(QStringLiteral("secret-long"));
    EXPECT_EQ(field->text(), QStringLiteral("secre"));
    key(Qt::Key_Return);
    EXPECT_EQ(submitted, QStringLiteral("secre"));
    field->lineEdit()->clearFocus();
    drain();
    EXPECT_FALSE(field->focused());
}

TEST_F(ControlsTest, SecondaryClickFiresAtPointerDownBeforeTheRow)
{
    class Row : public QWidget {
    public:
        using QWidget::QWidget;
        int presses = 0;

    protected:
        void mousePressEvent(QMouseEvent*) override { ++presses; }
    };
    auto* row = new Row(&window);
    row->setGeometry(0, 200, 300, 40);
    row->show();
    QPointF at;
    new SecondaryClickArea(row, [&](QPointF p) { at = p; });
    sendMouse(QEvent::MouseButtonPress, {50, 210}, Qt::RightButton);
    EXPECT_EQ(at, QPointF(50, 210));
    EXPECT_EQ(row->presses, 0);
    sendMouse(QEvent::MouseButtonPress, {50, 210}, Qt::LeftButton);
    EXPECT_EQ(row->presses, 1);
}

// Tab walks the controls that do something, in order, skipping those without
// an action; a control reached by Tab shows the ring, a clicked one takes no
// focus at all.
TEST_F(ControlsTest, TabReachesEveryActiveControlWithAVisibleRing)
{
    int taps = 0;
    auto* button = new DesktopButton(
        QStringLiteral("Send"), [&] { ++taps; }, DButtonKind::filled, DButtonSize::medium, std::nullopt, false,
        &window);
    auto* disabled = new DesktopButton(
        QStringLiteral("Off"), nullptr, DButtonKind::filled, DButtonSize::medium, std::nullopt, false, &window);
    auto* icon = new DesktopIconButton(
        DGlyph::of(IconId::settings), [&] { ++taps; }, {QStringLiteral("Settings")}, &window);
    auto* idleIcon = new DesktopIconButton(DGlyph::of(IconId::more), nullptr, {QStringLiteral("More")}, &window);
    auto* island = new IslandIconButton(
        DGlyph::of(IconId::calls), std::nullopt, QStringLiteral("Calls"), [&](QPointF) { ++taps; }, 34, 18, &window);
    auto* sw = new DesktopSwitch(
        false, [&](bool) { ++taps; }, QStringLiteral("Sounds"), 36, 22, &window);
    auto* segmented = new DesktopSegmented(
        {1, 2}, {QStringLiteral("A"), QStringLiteral("B")}, 1, [&](const QVariant&) { ++taps; }, &window);
    auto* field = new DesktopTextField({QStringLiteral("Name")}, &window);
    int x = 10;
    for (QWidget* w : std::initializer_list<QWidget*>{button, disabled, icon, idleIcon, island, sw, segmented, field}) {
        w->move(x, 20);
        w->resize(w->sizeHint());
        w->show();
        x += w->width() + 10;
    }
    drain();

    clickOn(button);
    EXPECT_EQ(taps, 1);
    EXPECT_FALSE(button->hasFocus()) << "a click leaves the focus where it was";

    button->setFocus(Qt::TabFocusReason);
    const QList<QWidget*> expected{icon, island, sw, segmented, field->input(), button};
    for (QWidget* next : expected) {
        key(Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), next) << next->metaObject()->className();
        if (auto* control = qobject_cast<DControl*>(next)) {
            EXPECT_TRUE(control->showsFocusRing()) << next->metaObject()->className();
        }
    }
    button->clearFocus();
    button->setFocus(Qt::OtherFocusReason);
    EXPECT_FALSE(button->showsFocusRing()) << "focus handed over in code shows no ring";

    // Losing its action takes a control out of the Tab chain.
    button->setOnTap(nullptr);
    EXPECT_FALSE(button->hasFocus());
    EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
}

TEST_F(ControlsTest, SpaceAndEnterActivateTheFocusedControl)
{
    int taps = 0;
    bool value = false;
    auto* button = new DesktopButton(
        QStringLiteral("Send"), [&] { ++taps; }, DButtonKind::filled, DButtonSize::medium, std::nullopt, false,
        &window);
    auto* icon = new DesktopIconButton(
        DGlyph::of(IconId::settings), [&] { ++taps; }, {QStringLiteral("Settings")}, &window);
    auto* island = new IslandIconButton(
        DGlyph::of(IconId::calls), std::nullopt, QStringLiteral("Calls"), [&](QPointF) { ++taps; }, 34, 18, &window);
    auto* sw = new DesktopSwitch(false, nullptr, QStringLiteral("Sounds"), 36, 22, &window);
    sw->setOnChanged([&](bool v) {
        value = v;
        sw->setValue(v);
    });
    for (const int k : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
        for (QWidget* w : std::initializer_list<QWidget*>{button, icon, island}) {
            w->show();
            w->setFocus(Qt::TabFocusReason);
            const int before = taps;
            key(k);
            EXPECT_EQ(taps, before + 1) << w->metaObject()->className() << " key " << k;
        }
        sw->show();
        sw->setFocus(Qt::TabFocusReason);
        const bool was = value;
        key(k);
        EXPECT_NE(value, was) << "key " << k;
    }
    // A held key repeats no tap.
    button->setFocus(Qt::TabFocusReason);
    const int before = taps;
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QString(), /*autorep*/ true);
    QApplication::sendEvent(button, &repeat);
    EXPECT_EQ(taps, before);
}

TEST_F(ControlsTest, ArrowsMoveTheSegmentedSelectionAndStopAtTheEnds)
{
    QList<QVariant> chosen;
    DesktopSegmented* segmented = nullptr;
    segmented = new DesktopSegmented(
        {1, 2, 3}, {QStringLiteral("Day"), QStringLiteral("Week"), QStringLiteral("Month")}, 1,
        [&](const QVariant& v) {
            chosen << v;
            segmented->setCurrent(v);
        },
        &window);
    segmented->show();
    segmented->setFocus(Qt::TabFocusReason);
    struct Step {
        int key;
        int current;
    } steps[] = {{Qt::Key_Right, 2}, {Qt::Key_Right, 3}, {Qt::Key_Right, 3}, {Qt::Key_Down, 3}, {Qt::Key_Left, 2},
        {Qt::Key_Up, 1}, {Qt::Key_Left, 1}};
    for (const auto& s : steps) {
        key(s.key);
        EXPECT_EQ(segmented->current().toInt(), s.current) << "key " << s.key;
    }
    EXPECT_EQ(chosen, (QList<QVariant>{2, 3, 2, 1})) << "no change reported at either end";
    EXPECT_TRUE(segmented->showsFocusRing());

    segmented->setLayoutDirection(Qt::RightToLeft);
    key(Qt::Key_Left);
    EXPECT_EQ(segmented->current().toInt(), 2) << "left moves on in a right-to-left layout";
}
