// The painted list over many keyed rows of mixed heights.

#include "ui/painted_list.h"
#include "ui/ui_fixture.h"

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>

#include <random>

using namespace quorvell;

namespace {

struct Row {
    QString key;
    double height;
};

class RowsModel : public PaintedListModel {
public:
    std::vector<Row> rows;
    mutable int painted = 0;
    mutable int measured = 0;

    int rowCount() const override { return static_cast<int>(rows.size()); }
    QString rowKey(int row) const override { return rows[static_cast<size_t>(row)].key; }
    double measureRow(int row, double) const override
    {
        ++measured;
        return rows[static_cast<size_t>(row)].height;
    }
    void paintRow(QPainter& p, int, const QRectF& rect, const PaintedRowState& state) const override
    {
        ++painted;
        p.fillRect(rect, state.current ? Qt::blue : Qt::gray);
    }
};

// Seeded mixed heights: short rows, two-line rows and the odd tall picture.
std::vector<Row> mixedRows(int n, const QString& prefix, uint32_t seed)
{
    std::mt19937 rng(seed);
    const double heights[] = {44, 44, 44, 64, 64, 96, 240};
    std::vector<Row> out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        out.push_back({prefix + QString::number(i), heights[rng() % 7]});
    }
    return out;
}

struct PaintedListTest : test::UiFixture {
    RowsModel model;
    PaintedList* list = nullptr;
    PaintedListTest()
    {
        // Before any list exists: Qt keeps the first interface it made for a widget.
        installPaintedListAccessibility();
        window.resize(400, 600);
        list = new PaintedList(&window);
        list->setGeometry(0, 0, 400, 600);
        list->show();
    }
    int rowOfKey(const QString& key) const
    {
        for (int i = 0; i < model.rowCount(); ++i) {
            if (model.rows[static_cast<size_t>(i)].key == key) {
                return i;
            }
        }
        return -1;
    }
    void press(int key)
    {
        QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(list, &e);
    }
};

} // namespace

TEST_F(PaintedListTest, HundredThousandRowsMeasureOnceAndPaintOnlyWhatShows)
{
    model.rows = mixedRows(100'000, QStringLiteral("r"), 7);
    list->setModel(&model);
    double total = 0;
    for (const auto& r : model.rows) {
        total += r.height;
    }
    EXPECT_EQ(list->contentHeight(), total);
    EXPECT_EQ(model.measured, 100'000);

    list->verticalScrollBar()->setValue(static_cast<int>(total / 2));
    model.painted = 0;
    QImage shot(400, 600, QImage::Format_ARGB32_Premultiplied);
    list->render(&shot);
    const auto [first, last] = list->visibleRange();
    EXPECT_EQ(model.painted, last - first + 1);
    EXPECT_LE(model.painted, 600 / 44 + 2);
    // Hit-testing agrees with the boxes, edges included.
    for (int row = first; row <= last; ++row) {
        const QRectF r = list->rowRect(row);
        if (r.top() >= 0) {
            EXPECT_EQ(list->rowAt({10, r.top()}), row);
        }
        if (r.bottom() - 1 < 600) {
            EXPECT_EQ(list->rowAt({10, r.bottom() - 0.5}), row);
        }
    }
    // A reload with nothing changed measures nothing again.
    model.measured = 0;
    list->reload();
    EXPECT_EQ(model.measured, 0);
}

TEST_F(PaintedListTest, InsertsAndGrowthAboveKeepTheAnchor)
{
    model.rows = mixedRows(2'000, QStringLiteral("r"), 11);
    list->setModel(&model);
    list->verticalScrollBar()->setValue(30'000);
    const int anchorRow = list->rowAt({10, 0});
    const QString key = model.rows[static_cast<size_t>(anchorRow)].key;
    const double y = list->rowRect(anchorRow).top();

    auto above = mixedRows(50, QStringLiteral("new"), 3);
    model.rows.insert(model.rows.begin(), above.begin(), above.end());
    list->reload();
    EXPECT_EQ(list->rowRect(rowOfKey(key)).top(), y) << "an insert above moves nothing in view";

    model.rows[5].height = 500; // a picture above the view finished loading
    list->invalidateRows({model.rows[5].key});
    EXPECT_EQ(list->rowRect(rowOfKey(key)).top(), y);

    model.rows.erase(model.rows.begin() + 10, model.rows.begin() + 20);
    list->reload();
    EXPECT_EQ(list->rowRect(rowOfKey(key)).top(), y) << "nor does a removal above";
}

TEST_F(PaintedListTest, ReversedModeStartsAndStaysAtTheBottom)
{
    model.rows = mixedRows(500, QStringLiteral("m"), 5); // row 0 is the newest, drawn lowest
    list->setReversed(true);
    list->setModel(&model);
    EXPECT_TRUE(list->atEnd());
    EXPECT_EQ(list->rowAt({10, 599}), 0);
    EXPECT_EQ(list->rowRect(0).bottom(), 600);

    model.rows.insert(model.rows.begin(), Row{QStringLiteral("fresh"), 64}); // a new message arrives
    list->reload();
    EXPECT_TRUE(list->atEnd());
    EXPECT_EQ(list->rowAt({10, 599}), 0) << "at the bottom the newest row shows";

    // Scrolled up to read: a new message keeps the view where it is, and so
    // does a page of older messages loaded above.
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() - 3'000);
    const int anchorRow = list->rowAt({10, 599});
    const QString key = model.rows[static_cast<size_t>(anchorRow)].key;
    const double bottom = list->rowRect(anchorRow).bottom();
    model.rows.insert(model.rows.begin(), Row{QStringLiteral("fresher"), 96});
    list->reload();
    EXPECT_NEAR(list->rowRect(rowOfKey(key)).bottom(), bottom, 1);
    auto older = mixedRows(100, QStringLiteral("old"), 9);
    model.rows.insert(model.rows.end(), older.begin(), older.end());
    list->reload();
    EXPECT_NEAR(list->rowRect(rowOfKey(key)).bottom(), bottom, 1);
}

TEST_F(PaintedListTest, KeyboardMovesTheCurrentRowIntoViewAndActivates)
{
    model.rows = mixedRows(300, QStringLiteral("k"), 2);
    list->setModel(&model);
    list->setFocus();
    QList<int> activated;
    QObject::connect(list, &PaintedList::activated, list, [&](int row) { activated << row; });
    press(Qt::Key_Down);
    EXPECT_EQ(list->currentRow(), 0);
    press(Qt::Key_Down);
    press(Qt::Key_Down);
    EXPECT_EQ(list->currentRow(), 2);
    press(Qt::Key_Up);
    EXPECT_EQ(list->currentRow(), 1);
    press(Qt::Key_End);
    EXPECT_EQ(list->currentRow(), 299);
    const QRectF last = list->rowRect(299);
    EXPECT_GE(last.top(), 0);
    EXPECT_LE(last.bottom(), 600) << "the current row is scrolled into view";
    press(Qt::Key_Return);
    EXPECT_EQ(activated, QList<int>{299});
    press(Qt::Key_Home);
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_EQ(list->verticalScrollBar()->value(), 0);

    // A grid moves by cells sideways and by lines up and down.
    list->setColumns(4);
    press(Qt::Key_Right);
    EXPECT_EQ(list->currentRow(), 1);
    press(Qt::Key_Down);
    EXPECT_EQ(list->currentRow(), 5);
    EXPECT_EQ(list->rowRect(5).left(), 100);
}

TEST_F(PaintedListTest, ScreenReadersSeeTheRowsInView)
{
    model.rows = {{QStringLiteral("Alice"), 50}, {QStringLiteral("Bob"), 50}, {QStringLiteral("Carol"), 700}};
    list->setModel(&model);
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(list);
    ASSERT_NE(a11y, nullptr);
    EXPECT_EQ(a11y->role(), QAccessible::List);
    ASSERT_EQ(a11y->childCount(), 3);
    EXPECT_EQ(a11y->child(1)->text(QAccessible::Name), QStringLiteral("Bob"));
    EXPECT_EQ(a11y->child(1)->role(), QAccessible::ListItem);
    EXPECT_EQ(a11y->child(1), a11y->child(1)) << "one interface per row";
    list->verticalScrollBar()->setValue(200);
    EXPECT_EQ(a11y->childCount(), 1) << "only Carol is in view";
    EXPECT_EQ(a11y->child(0)->text(QAccessible::Name), QStringLiteral("Carol"));
}
