#pragma once

#include <QAbstractScrollArea>
#include <QHash>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <optional>
#include <vector>

class QPainter;

namespace quorvell {

// How a row is to be drawn now.
struct PaintedRowState {
    bool hovered = false;
    bool current = false; // the keyboard's row
    bool focused = false; // current, and the list has the keyboard focus
};

// The rows of a painted list, read by index. Keys are stable across
// changes: the list keeps measured heights and its scroll anchor by key.
// No widget per row: a row is measured, painted and hit-tested here.
class PaintedListModel {
public:
    virtual ~PaintedListModel() = default;
    virtual int rowCount() const = 0;
    virtual QString rowKey(int row) const = 0;
    virtual double measureRow(int row, double width) const = 0;
    virtual void paintRow(QPainter& painter, int row, const QRectF& rect, const PaintedRowState& state) const = 0;
    // What a screen reader says for the row.
    virtual QString rowAccessibleText(int row) const { return rowKey(row); }
};

// A virtualised list of painted rows of measured heights: only the rows in
// view are painted; an insert or a height change above the view keeps what
// is shown in place; the reversed mode starts at the bottom (row 0 lowest,
// as in a timeline) and stays there while at the bottom; grid mode puts
// `columns` cells side by side. Arrows, Page Up/Down, Home and End move the
// keyboard's current row; Enter activates it.
class PaintedList : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit PaintedList(QWidget* parent = nullptr);

    // The model outlives the list or is replaced before it goes.
    void setModel(const PaintedListModel* model);
    const PaintedListModel* model() const { return _model; }
    // Re-reads the model (rows added, removed, changed), keeping the anchor.
    void reload();
    // Re-measures the rows with these keys (their content changed).
    void invalidateRows(const QStringList& keys);

    void setReversed(bool reversed);
    bool reversed() const { return _reversed; }
    void setColumns(int columns);
    int columns() const { return _columns; }

    int rowCount() const { return _model ? _model->rowCount() : 0; }
    double contentHeight() const { return _lineTop.empty() ? 0 : _lineTop.back(); }
    // The row's box in viewport coordinates.
    QRectF rowRect(int row) const;
    // The row under a viewport point, or -1.
    int rowAt(QPointF viewportPos) const;
    // The rows at least partly in view, top to bottom of the content.
    std::pair<int, int> visibleRange() const;
    int hoveredRow() const { return _hovered; }
    int currentRow() const { return _current; }
    void setCurrentRow(int row);
    void scrollToRow(int row);
    bool atEnd() const; // at the bottom in reversed mode, else at the top

Q_SIGNALS:
    void clicked(int row, QPointF rowPos);
    void activated(int row);
    void currentRowChanged(int row);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct Anchor {
        QString key;
        double offset; // from the viewport's top (bottom when reversed)
        bool atEnd;
    };
    std::optional<Anchor> _takeAnchor() const;
    void _restoreAnchor(const std::optional<Anchor>& anchor);
    void _layout();
    double _cellWidth() const;
    // Content y of the row's line (top), before reversal.
    double _lineY(int line) const { return _lineTop[static_cast<size_t>(line)]; }
    double _lineH(int line) const
    {
        return _lineTop[static_cast<size_t>(line) + 1] - _lineTop[static_cast<size_t>(line)];
    }
    int _lineAtContentY(double y) const;
    QRectF _contentRect(int row) const; // in content coordinates, reversal applied
    void _setScroll(double contentTop);
    void _setHovered(int row);
    void _updateAccessibility();

    const PaintedListModel* _model = nullptr;
    bool _reversed = false;
    int _columns = 1;
    double _measuredWidth = -1;
    QHash<QString, double> _heights; // by key, for _measuredWidth
    std::vector<double> _lineTop; // prefix sums, size lines + 1
    std::vector<QString> _keys;
    int _hovered = -1;
    int _current = -1;
    int _pressed = -1;
};

// Accessibility for painted lists: the list and its rows in view.
void installPaintedListAccessibility();

} // namespace quorvell
