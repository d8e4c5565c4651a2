// The text field: a stock line edit inside a painted frame.

#include "design/controls.h"

#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace quorvell {

// ---- text field

DesktopTextField::DesktopTextField(Options options, QWidget* parent)
    : DControl(parent)
    , _o(std::move(options))
    , _focus(this, 180)
{
    _focus.jump(0);
    setCursor(Qt::IBeamCursor);
    if (_o.maxLines == 1) {
        _line = new QLineEdit(this);
        _line->setFrame(false);
        _line->setPlaceholderText(_o.hint);
        if (_o.maxLength) {
            _line->setMaxLength(*_o.maxLength);
        }
        if (_o.obscure) {
            _line->setEchoMode(QLineEdit::Password);
        }
        _line->setContextMenuPolicy(Qt::DefaultContextMenu);
        _line->installEventFilter(this);
        connect(_line, &QLineEdit::textChanged, this, [this](const QString& t) {
            if (_o.onChanged) {
                _o.onChanged(t);
            }
        });
        connect(_line, &QLineEdit::returnPressed, this, [this] {
            if (_o.onSubmitted) {
                _o.onSubmitted(_line->text());
            }
        });
        _line->setAccessibleName(_o.hint);
    } else {
        _multi = new QPlainTextEdit(this);
        _multi->setFrameShape(QFrame::NoFrame);
        _multi->setPlaceholderText(_o.hint);
        _multi->installEventFilter(this);
        _multi->setAccessibleName(_o.hint);
        connect(_multi, &QPlainTextEdit::textChanged, this, [this] {
            QString t = _multi->toPlainText();
            if (_o.maxLength && t.size() > *_o.maxLength) {
                t.truncate(*_o.maxLength);
                _multi->setPlainText(t);
                _multi->moveCursor(QTextCursor::End);
                return;
            }
            if (_o.onChanged) {
                _o.onChanged(t);
            }
        });
    }
    DColors::follow(this, [this] {
        _style();
        update();
    });
    _style();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QWidget* DesktopTextField::input() const
{
    return _line != nullptr ? static_cast<QWidget*>(_line) : static_cast<QWidget*>(_multi);
}

QString DesktopTextField::text() const
{
    return _line != nullptr ? _line->text() : _multi->toPlainText();
}

void DesktopTextField::setText(const QString& text)
{
    if (_line != nullptr) {
        _line->setText(text);
    } else {
        _multi->setPlainText(text);
    }
}

void DesktopTextField::_style()
{
    const auto& c = colors();
    const QString sheet
        = QStringLiteral("background: transparent; border: none; color: %1; selection-background-color: %2; "
                         "selection-color: %1; lineedit-password-character: 8226;")
              .arg(
                  qc(c.textPrimary).name(QColor::HexArgb), qc(blendOver(c.selected, c.elevated)).name(QColor::HexArgb));
    QWidget* in = input();
    in->setStyleSheet(sheet);
    QPalette pal = in->palette();
    pal.setColor(QPalette::Text, qc(c.textPrimary));
    pal.setColor(QPalette::PlaceholderText, qc(c.textSecondary));
    in->setPalette(pal);
    QFont f = DType::body().font();
    in->setFont(f);
}

QSize DesktopTextField::sizeHint() const
{
    const int lines = _line != nullptr ? 1 : std::max(_o.minLines.value_or(1), 1);
    return QSize(240, 8 * 2 + 20 * lines + 2);
}

void DesktopTextField::resizeEvent(QResizeEvent*)
{
    const double left = 12 + (_o.icon ? 16 + 8 : 0);
    input()->setGeometry(QRect(
        static_cast<int>(left), 8, std::max(0, width() - static_cast<int>(left) - 12), std::max(0, height() - 16)));
}

void DesktopTextField::showEvent(QShowEvent* event)
{
    DControl::showEvent(event);
    if (_o.autofocus && !_autofocusDone) {
        _autofocusDone = true;
        input()->setFocus(Qt::OtherFocusReason);
    }
}

bool DesktopTextField::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == input()) {
        if (event->type() == QEvent::FocusIn) {
            _setFocused(true);
        } else if (event->type() == QEvent::FocusOut) {
            _setFocused(false);
        }
    }
    return DControl::eventFilter(watched, event);
}

void DesktopTextField::_setFocused(bool on)
{
    if (on == _focused) {
        return;
    }
    _focused = on;
    _focus.set(on ? 1 : 0);
    update();
}

void DesktopTextField::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& c = colors();
    const double f = std::clamp(_focus.value(), 0.0, 1.0);
    const QRectF box = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    if (f > 0) {
        // The glow: the accent at 18 % spreading 3 px.
        p.setPen(Qt::NoPen);
        p.setBrush(qc(withAlpha(c.accentPrimary, 0.18 * f)));
        QPainterPath glow;
        glow.addRoundedRect(QRectF(rect()), 6, 6);
        p.drawPath(glow);
    }
    const QRectF frame = box.adjusted(2.25, 2.25, -2.25, -2.25);
    p.setBrush(qc(c.elevated));
    QPen pen(qc(lerpColor(c.borderSubtle, c.accentPrimary, f)), 1.0 + 0.5 * f);
    p.setPen(pen);
    p.drawRoundedRect(frame, 6, 6);
    if (_o.icon) {
        paintGlyph(p, QRectF(12, (height() - 16) / 2.0, 16, 16), *_o.icon, 16, qc(c.textSecondary));
    }
}

} // namespace quorvell
