#include "core/change_hub.h"
#include "ui/change_listener.h"
#include "ui/route_stack.h"
#include "ui/ui_fixture.h"

using namespace quorvell;

namespace {

class ChangeListenerTest : public test::UiFixture {
protected:
    ChangeListenerTest()
    {
        page = new QWidget(&window);
        page->show();
        new ChangeListener(hub, page, {QStringLiteral("contacts")},
            [this](const QList<Change>& changes) { calls.push_back(changes); });
    }
    ChangeHub hub;
    QWidget* page;
    std::vector<QList<Change>> calls;
};

} // namespace

// A shown widget hears the changes it asked for, one call per hub event;
// others pass it by.
TEST_F(ChangeListenerTest, ShownWidgetHearsWhatItAskedFor)
{
    hub.add(QStringLiteral("contacts"), QStringLiteral("c1"));
    hub.add(QStringLiteral("local_state"), QStringLiteral("x"));
    hub.add(QStringLiteral("contacts"), QStringLiteral("c2"));
    EXPECT_TRUE(calls.empty()) << "the hub delivers on a later turn";
    drain();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (QList<Change>{{"contacts", "c1"}, {"contacts", "c2"}}));

    hub.add(QStringLiteral("local_state"), QStringLiteral("y"));
    drain();
    EXPECT_EQ(calls.size(), 1u);
}

// Hidden (by an ancestor, or under a covering route) the widget re-reads
// nothing; it gets what it missed in one call when it shows again.
TEST_F(ChangeListenerTest, HiddenWidgetCatchesUpOnceWhenShown)
{
    window.hide();
    for (const char* id : {"c1", "c2", "c1"}) {
        hub.add(QStringLiteral("contacts"), QString::fromLatin1(id));
        drain();
    }
    EXPECT_TRUE(calls.empty());
    window.show();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (QList<Change>{{"contacts", "c1"}, {"contacts", "c2"}}));
    drain();
    EXPECT_EQ(calls.size(), 1u);

    // Under an opaque route.
    auto* stack = new RouteStack(&window);
    stack->setGeometry(window.rect());
    stack->show();
    auto* listPage = new QWidget;
    std::vector<QList<Change>> heard;
    new ChangeListener(hub, listPage, {}, [&](const QList<Change>& c) { heard.push_back(c); });
    stack->pushRoute(listPage);
    stack->pushRoute(new QWidget, RouteOptions{RouteTransition::none});
    frames(2);
    ASSERT_TRUE(stack->routeAt(0)->isCovered());
    hub.add(QStringLiteral("rooms"), QStringLiteral("r1"));
    drain();
    EXPECT_TRUE(heard.empty());
    ASSERT_TRUE(stack->pop());
    frames(2);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], (QList<Change>{{"rooms", "r1"}}));
}

// The handler may delete the widget it listens for.
TEST_F(ChangeListenerTest, HandlerMayDeleteItsWidget)
{
    auto* doomed = new QWidget(&window);
    doomed->show();
    int heard = 0;
    new ChangeListener(hub, doomed, {}, [&](const QList<Change>&) {
        ++heard;
        delete doomed;
    });
    hub.add(QStringLiteral("contacts"), QStringLiteral("c1"));
    drain();
    EXPECT_EQ(heard, 1);
    hub.add(QStringLiteral("contacts"), QStringLiteral("c2"));
    drain();
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(calls.size(), 2u);
}
