// The virtualised list of painted rows.

#include "ui/painted_list.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace quorvell {

PaintedList::PaintedList(QWidget* parent)
    : QAbstractScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent, false);
    verticalScrollBar()->setSingleStep(40);
}

void PaintedList::setModel(const PaintedListModel* model)
{
    _model = model;
    _heights.clear();
    _hovered = -1;
    _current = -1;
    _layout();
    if (_reversed) {
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    }
    viewport()->update();
}

void PaintedList::setReversed(bool reversed)
{
    if (reversed == _reversed) {
        return;
    }
    _reversed = reversed;
    _layout();
    verticalScrollBar()->setValue(reversed ? verticalScrollBar()->maximum() : 0);
    viewport()->update();
}

void PaintedList::setColumns(int columns)
{
    columns = std::max(1, columns);
    if (columns == _columns) {
        return;
    }
    const auto anchor = _takeAnchor();
    _columns = columns;
    _heights.clear();
    _layout();
    _restoreAnchor(anchor);
}

double PaintedList::_cellWidth() const
{
    return static_cast<double>(viewport()->width()) / _columns;
}

void PaintedList::_layout()
{
    const int n = rowCount();
    const double width = _cellWidth();
    if (width != _measuredWidth) {
        _heights.clear();
        _measuredWidth = width;
    }
    _keys.assign(static_cast<size_t>(n), QString());
    const int lines = (n + _columns - 1) / _columns;
    _lineTop.assign(static_cast<size_t>(lines) + 1, 0.0);
    QHash<QString, double> kept;
    kept.reserve(n);
    for (int line = 0; line < lines; ++line) {
        double h = 0;
        for (int c = 0; c < _columns; ++c) {
            const int row = line * _columns + c;
            if (row >= n) {
                break;
            }
            QString key = _model->rowKey(row);
            auto it = _heights.constFind(key);
            const double rowH = it != _heights.constEnd() ? *it : std::max(0.0, _model->measureRow(row, width));
            kept.insert(key, rowH);
            _keys[static_cast<size_t>(row)] = std::move(key);
            h = std::max(h, rowH);
        }
        _lineTop[static_cast<size_t>(line) + 1] = _lineTop[static_cast<size_t>(line)] + h;
    }
    _heights = std::move(kept); // rows that left take their heights along
    auto* bar = verticalScrollBar();
    bar->setPageStep(viewport()->height());
    bar->setRange(0, std::max(0, static_cast<int>(std::ceil(contentHeight())) - viewport()->height()));
    if (_current >= n) {
        _current = n - 1;
    }
    if (_hovered >= n) {
        _hovered = -1;
    }
}

std::optional<PaintedList::Anchor> PaintedList::_takeAnchor() const
{
    if (rowCount() == 0 || _keys.empty()) {
        return std::nullopt;
    }
    const bool end = atEnd();
    const double top = verticalScrollBar()->value();
    const double viewH = viewport()->height();
    // The row at the edge the list grows from: the top, or the bottom when reversed.
    const double probe = _reversed ? top + viewH - 1 : top;
    for (int row = std::max(0, visibleRange().first); row <= visibleRange().second; ++row) {
        const QRectF r = _contentRect(row);
        if (r.top() <= probe && r.bottom() > probe) {
            const double offset = _reversed ? (top + viewH) - r.bottom() : r.top() - top;
            return Anchor{_keys[static_cast<size_t>(row)], offset, end};
        }
    }
    return Anchor{QString(), 0, end};
}

void PaintedList::_restoreAnchor(const std::optional<Anchor>& anchor)
{
    auto* bar = verticalScrollBar();
    if (!anchor) {
        bar->setValue(_reversed ? bar->maximum() : 0);
        return;
    }
    if (anchor->atEnd) {
        bar->setValue(_reversed ? bar->maximum() : 0);
        return;
    }
    const auto it = std::find(_keys.begin(), _keys.end(), anchor->key);
    if (it == _keys.end()) {
        return; // the anchor row left: stay at the same offset
    }
    const QRectF r = _contentRect(static_cast<int>(it - _keys.begin()));
    const double viewH = viewport()->height();
    const double top = _reversed ? r.bottom() + anchor->offset - viewH : r.top() - anchor->offset;
    _setScroll(top);
}

void PaintedList::reload()
{
    const auto anchor = _takeAnchor();
    const QString currentKey
        = _current >= 0 && _current < static_cast<int>(_keys.size()) ? _keys[static_cast<size_t>(_current)] : QString();
    _layout();
    _restoreAnchor(anchor);
    if (!currentKey.isEmpty()) {
        const auto it = std::find(_keys.begin(), _keys.end(), currentKey);
        _current = it == _keys.end() ? std::min(_current, rowCount() - 1) : static_cast<int>(it - _keys.begin());
    }
    viewport()->update();
    _updateAccessibility();
}

void PaintedList::invalidateRows(const QStringList& keys)
{
    for (const QString& k : keys) {
        _heights.remove(k);
    }
    reload();
}

QRectF PaintedList::_contentRect(int row) const
{
    const int line = row / _columns;
    const int col = row % _columns;
    const double w = _cellWidth();
    double y = _lineY(line);
    const double h = _lineH(line);
    if (_reversed) {
        y = contentHeight() - y - h;
    }
    return QRectF(col * w, y, w, h);
}

QRectF PaintedList::rowRect(int row) const
{
    if (row < 0 || row >= rowCount() || _lineTop.size() < 2) {
        return {};
    }
    return _contentRect(row).translated(0, -verticalScrollBar()->value());
}

int PaintedList::_lineAtContentY(double y) const
{
    // The line whose [top, bottom) holds y, in unreversed content coordinates.
    const auto it = std::upper_bound(_lineTop.begin(), _lineTop.end(), y);
    return static_cast<int>(it - _lineTop.begin()) - 1;
}

int PaintedList::rowAt(QPointF pos) const
{
    if (rowCount() == 0) {
        return -1;
    }
    double y = pos.y() + verticalScrollBar()->value();
    if (_reversed) {
        y = contentHeight() - y;
        // A point on a line's lower edge belongs to the line below it.
        y = std::nextafter(y, -1.0);
    }
    if (y < 0 || y >= contentHeight()) {
        return -1;
    }
    const int line = _lineAtContentY(y);
    const int col = std::clamp(static_cast<int>(pos.x() / _cellWidth()), 0, _columns - 1);
    const int row = line * _columns + col;
    return row < rowCount() ? row : -1;
}

std::pair<int, int> PaintedList::visibleRange() const
{
    if (rowCount() == 0) {
        return {0, -1};
    }
    const double top = verticalScrollBar()->value();
    const double bottom = top + viewport()->height();
    double a = top;
    double b = bottom;
    if (_reversed) {
        a = contentHeight() - bottom;
        b = contentHeight() - top;
    }
    const int lines = static_cast<int>(_lineTop.size()) - 1;
    const int first = std::clamp(_lineAtContentY(std::max(0.0, a)), 0, lines - 1);
    const int last = std::clamp(_lineAtContentY(std::nextafter(b, -1.0)), 0, lines - 1);
    const int lo = std::min(first, last);
    const int hi = std::max(first, last);
    return {lo * _columns, std::min(rowCount() - 1, hi * _columns + _columns - 1)};
}

bool PaintedList::atEnd() const
{
    const auto* bar = verticalScrollBar();
    return _reversed ? bar->value() >= bar->maximum() : bar->value() <= 0;
}

void PaintedList::_setScroll(double contentTop)
{
    auto* bar = verticalScrollBar();
    bar->setValue(std::clamp(static_cast<int>(std::lround(contentTop)), 0, bar->maximum()));
}

void PaintedList::scrollToRow(int row)
{
    if (row < 0 || row >= rowCount()) {
        return;
    }
    const QRectF r = _contentRect(row);
    const double top = verticalScrollBar()->value();
    const double viewH = viewport()->height();
    if (r.top() < top) {
        _setScroll(r.top());
    } else if (r.bottom() > top + viewH) {
        _setScroll(r.bottom() - viewH);
    }
}

void PaintedList::setCurrentRow(int row)
{
    row = rowCount() == 0 ? -1 : std::clamp(row, 0, rowCount() - 1);
    if (row == _current) {
        return;
    }
    _current = row;
    scrollToRow(row);
    viewport()->update();
    Q_EMIT currentRowChanged(row);
    if (row >= 0 && QAccessible::isActive()) {
        QAccessibleEvent ev(this, QAccessible::Focus);
        ev.setChild(row - visibleRange().first);
        QAccessible::updateAccessibility(&ev);
    }
}

void PaintedList::paintEvent(QPaintEvent* event)
{
    if (_model == nullptr || rowCount() == 0) {
        return;
    }
    QPainter p(viewport());
    const QRect clip = event->rect();
    const auto [first, last] = visibleRange();
    const bool focused = hasFocus();
    for (int row = first; row <= last; ++row) {
        const QRectF r = rowRect(row);
        if (!r.intersects(clip)) {
            continue;
        }
        const PaintedRowState state{row == _hovered, row == _current, focused && row == _current};
        p.save();
        _model->paintRow(p, row, r, state);
        p.restore();
    }
}

void PaintedList::resizeEvent(QResizeEvent* event)
{
    const auto anchor = _takeAnchor();
    QAbstractScrollArea::resizeEvent(event);
    _layout();
    _restoreAnchor(anchor);
}

void PaintedList::scrollContentsBy(int, int)
{
    viewport()->update();
    _updateAccessibility();
}

void PaintedList::_setHovered(int row)
{
    if (row != _hovered) {
        _hovered = row;
        viewport()->update();
    }
}

void PaintedList::mouseMoveEvent(QMouseEvent* e)
{
    _setHovered(rowAt(e->position()));
}

void PaintedList::leaveEvent(QEvent*)
{
    _setHovered(-1);
}

void PaintedList::mousePressEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton) {
        _pressed = rowAt(e->position());
    }
}

void PaintedList::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton) {
        return;
    }
    const int row = rowAt(e->position());
    const int pressed = _pressed;
    _pressed = -1;
    if (row >= 0 && row == pressed) {
        setCurrentRow(row);
        Q_EMIT clicked(row, e->position() - rowRect(row).topLeft());
    }
}

void PaintedList::keyPressEvent(QKeyEvent* e)
{
    const int n = rowCount();
    if (n == 0 || e->modifiers() & ~(Qt::KeypadModifier)) {
        QAbstractScrollArea::keyPressEvent(e);
        return;
    }
    // Up and Down move visually: in a reversed list row 0 is the lowest.
    const int down = _reversed ? -_columns : _columns;
    const int from = _current < 0 ? (_reversed ? 0 : -1) : _current;
    const int perPage
        = std::max(1, static_cast<int>(viewport()->height() / std::max(1.0, contentHeight() / std::max(1, n))));
    switch (e->key()) {
    case Qt::Key_Down:
        setCurrentRow(_current < 0 ? (_reversed ? n - 1 : 0) : from + down);
        break;
    case Qt::Key_Up:
        setCurrentRow(_current < 0 ? (_reversed ? 0 : n - 1) : from - down);
        break;
    case Qt::Key_Right:
        if (_columns > 1) {
            setCurrentRow(from + 1);
        }
        break;
    case Qt::Key_Left:
        if (_columns > 1) {
            setCurrentRow(from - 1);
        }
        break;
    case Qt::Key_PageDown:
        setCurrentRow(from + (_reversed ? -perPage : perPage) * _columns);
        break;
    case Qt::Key_PageUp:
        setCurrentRow(from - (_reversed ? -perPage : perPage) * _columns);
        break;
    case Qt::Key_Home:
        setCurrentRow(_reversed ? n - 1 : 0);
        break;
    case Qt::Key_End:
        setCurrentRow(_reversed ? 0 : n - 1);
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (_current >= 0) {
            Q_EMIT activated(_current);
        }
        break;
    default:
        QAbstractScrollArea::keyPressEvent(e);
        return;
    }
    e->accept();
}

void PaintedList::focusInEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusInEvent(e);
    viewport()->update();
}

void PaintedList::focusOutEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusOutEvent(e);
    viewport()->update();
}

void PaintedList::_updateAccessibility()
{
    if (QAccessible::isActive()) {
        QAccessibleEvent ev(this, QAccessible::VisibleDataChanged);
        QAccessible::updateAccessibility(&ev);
    }
}

// ---- accessibility

namespace {

class PaintedRowAccessible;

class PaintedListAccessible : public QAccessibleWidget {
public:
    explicit PaintedListAccessible(PaintedList* list)
        : QAccessibleWidget(list, QAccessible::List)
    {
    }
    ~PaintedListAccessible() override
    {
        for (const QAccessible::Id id : std::as_const(_rows)) {
            QAccessible::deleteAccessibleInterface(id);
        }
    }
    PaintedList* list() const { return static_cast<PaintedList*>(widget()); }
    int childCount() const override
    {
        const auto [first, last] = list()->visibleRange();
        return std::max(0, last - first + 1);
    }
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;

private:
    // One interface per row asked for, kept while the list lives.
    mutable QHash<int, QAccessible::Id> _rows;
};

class PaintedRowAccessible : public QAccessibleInterface {
public:
    PaintedRowAccessible(PaintedList* list, int row)
        : _list(list)
        , _row(row)
    {
    }
    bool isValid() const override { return _list != nullptr && _row < _list->rowCount(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return _list ? _list->window()->windowHandle() : nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(_list.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && isValid() && _list->model()) {
            return _list->model()->rowAccessibleText(_row);
        }
        return {};
    }
    void setText(QAccessible::Text, const QString&) override { }
    QRect rect() const override
    {
        if (!isValid()) {
            return {};
        }
        const QRect local = _list->rowRect(_row).toAlignedRect();
        return QRect(_list->viewport()->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        s.selectable = true;
        s.focusable = true;
        s.focused = isValid() && _list->hasFocus() && _list->currentRow() == _row;
        s.selected = isValid() && _list->currentRow() == _row;
        return s;
    }
    int row() const { return _row; }

private:
    QPointer<PaintedList> _list;
    int _row;
};

QAccessibleInterface* PaintedListAccessible::child(int index) const
{
    const int row = list()->visibleRange().first + index;
    if (index < 0 || index >= childCount()) {
        return nullptr;
    }
    if (const auto it = _rows.constFind(row); it != _rows.constEnd()) {
        return QAccessible::accessibleInterface(*it);
    }
    auto* iface = new PaintedRowAccessible(list(), row);
    _rows.insert(row, QAccessible::registerAccessibleInterface(iface));
    return iface;
}

int PaintedListAccessible::indexOfChild(const QAccessibleInterface* child) const
{
    if (child == nullptr || child->role() != QAccessible::ListItem) {
        return -1;
    }
    return static_cast<const PaintedRowAccessible*>(child)->row() - list()->visibleRange().first;
}

QAccessibleInterface* paintedListFactory(const QString& className, QObject* object)
{
    if (className == QLatin1String("quorvell::PaintedList")) {
        if (auto* list = qobject_cast<PaintedList*>(object)) {
            return new PaintedListAccessible(list);
        }
    }
    return nullptr;
}

} // namespace

void installPaintedListAccessibility()
{
    // Installing twice would ask twice; Qt keeps a list of factories.
    static bool installed = false;
    if (!installed) {
        installed = true;
        QAccessible::installFactory(paintedListFactory);
    }
}

} // namespace quorvell
