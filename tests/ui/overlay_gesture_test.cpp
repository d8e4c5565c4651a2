#include "ui/gesture_detector.h"
#include "ui/overlay_layer.h"
#include "ui/ui_fixture.h"

#include <QMouseEvent>

using namespace quorvell;

namespace {

class Clicks : public QWidget {
public:
    using QWidget::QWidget;
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

} // namespace

using OverlayLayerTest = test::UiFixture;

// Entries stay above the content in z order; a pass-through entry lets the
// pointer reach what is beneath it.
TEST_F(OverlayLayerTest, ZOrderAndPassThroughHitTesting)
{
    auto* content = new Clicks(&window);
    content->setGeometry(window.rect());
    content->show();
    auto* layer = OverlayLayer::of(content);
    EXPECT_EQ(layer, OverlayLayer::of(&window));

    auto* effect = new Clicks;
    auto* menu = new Clicks;
    menu->setGeometry(20, 20, 100, 80);
    auto* toast = new Clicks;
    toast->setGeometry(60, 60, 100, 40);
    layer->insert(effect, 30, /*passThrough*/ true, /*fillWindow*/ true);
    layer->insert(toast, 20);
    layer->insert(menu, 10);
    EXPECT_EQ(layer->entries(), (QList<QWidget*>{menu, toast, effect}));

    // Content added later stays beneath the entries.
    auto* late = new Clicks(&window);
    late->setGeometry(window.rect());
    late->show();
    drain();

    struct Case {
        QPoint pos;
        QWidget* entry;
        QWidget* receiver;
    };
    const Case cases[] = {
        {{30, 30}, menu, menu}, {{70, 70}, toast, toast}, // menu and toast overlap: the toast is above
        {{300, 200}, nullptr, late}, // only the pass-through effect there
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pos.x());
        EXPECT_EQ(layer->entryAt(c.pos), c.entry);
        EXPECT_EQ(window.childAt(c.pos), c.receiver);
    }
    window.resize(400, 300);
    EXPECT_EQ(effect->size(), QSize(400, 300));
    layer->remove(toast);
    EXPECT_EQ(layer->entryAt({70, 70}), menu);
}

namespace {

class GestureTest : public test::UiFixture {
protected:
    GestureTest()
    {
        target = new QWidget(&window);
        target->setGeometry(window.rect());
        target->show();
        gestures = new GestureDetector(target);
        QObject::connect(gestures, &GestureDetector::tap, [this](QPoint) { log.push_back("tap"); });
        QObject::connect(gestures, &GestureDetector::doubleTap, [this](QPoint) { log.push_back("double"); });
        QObject::connect(gestures, &GestureDetector::longPress, [this](QPoint) { log.push_back("long"); });
        QObject::connect(gestures, &GestureDetector::dragStart, [this](QPoint) { log.push_back("dragStart"); });
        QObject::connect(gestures, &GestureDetector::dragUpdate,
            [this](QPoint, QPoint d) { log.push_back(QStringLiteral("drag %1,%2").arg(d.x()).arg(d.y())); });
        QObject::connect(gestures, &GestureDetector::dragEnd, [this](QPoint) { log.push_back("dragEnd"); });
        QObject::connect(
            gestures, &GestureDetector::hoverChanged, [this](bool on) { log.push_back(on ? "hover" : "unhover"); });
    }
    void send(QEvent::Type type, QPoint pos, Qt::MouseButtons buttons)
    {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent e(type, pos, target->mapToGlobal(pos), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &e);
    }
    void press(QPoint p) { send(QEvent::MouseButtonPress, p, Qt::LeftButton); }
    void move(QPoint p) { send(QEvent::MouseMove, p, Qt::LeftButton); }
    void release(QPoint p) { send(QEvent::MouseButtonRelease, p, Qt::NoButton); }
    void wait(int64_t ms) { scheduler.advanceMs(ms); }

    QWidget* target;
    GestureDetector* gestures;
    std::vector<QString> log;
};

} // namespace

TEST_F(GestureTest, TapDragAndLongPressThresholds)
{
    // Moving less than the drag threshold is still a tap.
    press({10, 10});
    move({12, 11});
    release({12, 11});
    EXPECT_EQ(log, std::vector<QString>{"tap"});
    log.clear();

    // At the threshold the press becomes a drag; deltas follow the pointer.
    press({10, 10});
    move({13, 11});
    move({20, 11});
    release({20, 11});
    wait(1000);
    EXPECT_EQ(log, (std::vector<QString>{"dragStart", "drag 3,1", "drag 7,0", "dragEnd"}));
    log.clear();

    // Held in place: a long press after 500 ms, and no tap on release.
    press({10, 10});
    wait(499);
    EXPECT_TRUE(log.empty());
    wait(1);
    release({10, 10});
    EXPECT_EQ(log, std::vector<QString>{"long"});
}

TEST_F(GestureTest, DoubleTapWindowAndHover)
{
    gestures->setDoubleTapEnabled(true);
    press({10, 10});
    release({10, 10});
    wait(200);
    press({12, 12});
    release({12, 12});
    wait(1000);
    EXPECT_EQ(log, std::vector<QString>{"double"});
    log.clear();

    // Too late for a double tap: two single taps, each after the window.
    press({10, 10});
    release({10, 10});
    wait(299);
    EXPECT_TRUE(log.empty());
    wait(1);
    press({10, 10});
    release({10, 10});
    wait(300);
    EXPECT_EQ(log, (std::vector<QString>{"tap", "tap"}));
    log.clear();

    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)));
    QCoreApplication::sendEvent(target, &enter);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(target, &leave);
    EXPECT_EQ(log, (std::vector<QString>{"hover", "unhover"}));
}
