// The keyboard shortcuts help: its groups, key caps and dialog.

#include "shell/shortcuts_help.h"

#include "design/colors.h"
#include "design/overlays.h"
#include "design/texts.h"
#include "design/type.h"
#include "l10n/app_localizations.h"

#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace quorvell {

QList<ShortcutGroup> shortcutGroups(const AppLocalizations& t)
{
    // Written as the design writes them; keyCapTokens reads the symbols.
    return {
        {t.desktopShortcutsNavigation(),
            {{QStringLiteral("⌘ 1 … 4"), t.desktopShortcutsTabs()},
                {QStringLiteral("⌘ K"), t.desktopShortcutsSearchAll()},
                {QStringLiteral("⌥ ↑ / ↓"), t.desktopShortcutsPrevNext()},
                {QStringLiteral("⌃ ⇧ Tab / ⌃ Tab"), t.desktopShortcutsPrevNext()},
                {QStringLiteral("⌥ ⇧ ↑ / ↓"), t.desktopShortcutsUnread()},
                {QStringLiteral("⌃ ⇧ ↑ / ↓"), t.desktopShortcutsFolders()}}},
        {t.desktopShortcutsInChat(),
            {{QStringLiteral("⌘ F"), t.desktopShortcutsFindHere()}, {QStringLiteral("Enter"), t.desktopShortcutsSend()},
                {QStringLiteral("Shift Enter"), t.desktopShortcutsNewline()},
                {QStringLiteral("⌘ V"), t.desktopShortcutsPaste()}, {QStringLiteral("⌘ ⇧ M"), t.desktopShortcutsMute()},
                {QStringLiteral("Esc"), t.desktopShortcutsCloseChat()}}},
        {t.desktopSettingsGroupApp(),
            {{QStringLiteral("⌘ ,"), t.desktopSettingsTitle()}, {QStringLiteral("⌘ /"), t.desktopShortcutsThisHelp()},
                {QStringLiteral("Esc"), t.desktopShortcutsCloseWindow()},
                {QStringLiteral("⌘ W"), t.desktopShortcutsTray()}}},
    };
}

QStringList keyCapTokens(const QString& keys)
{
    QStringList out;
    for (const QString& token : keys.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (token == QStringLiteral("⌘") || token == QStringLiteral("⌃")) {
            out << QStringLiteral("Ctrl");
        } else if (token == QStringLiteral("⌥")) {
            out << QStringLiteral("Alt");
        } else if (token == QStringLiteral("⇧")) {
            out << QStringLiteral("Shift");
        } else {
            out << token;
        }
    }
    return out;
}

namespace {

DTextStyle headerStyle()
{
    return DType::mono().withSize(9.5, 13).withWeight(400);
}
DTextStyle labelStyle()
{
    return DType::body().withSize(14, 20).withWeight(400);
}
DTextStyle capStyle()
{
    return DType::body().withSize(11.5, 15).withWeight(600);
}

QFont headerFont()
{
    QFont f = headerStyle().font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.67);
    return f;
}

double capWidth(const QFontMetricsF& fm, const QString& token)
{
    return std::max(22.0, fm.horizontalAdvance(token) + 12);
}

} // namespace

ShortcutsList::ShortcutsList(QList<ShortcutGroup> groups, QWidget* parent)
    : QWidget(parent)
    , _groups(std::move(groups))
{
    DColors::follow(this, [this] { update(); });
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

double ShortcutsList::_layout(QPainter* p, double width) const
{
    const auto& c = DColors::of(this);
    const QFont hf = headerFont();
    const QFont lf = labelStyle().font();
    const QFont cf = capStyle().font();
    const QFontMetricsF capFm(cf);
    const QFontMetricsF labelFm(lf);
    const double capH = 3 + capStyle().lineHeight + 3;
    double y = 0;
    for (const auto& group : _groups) {
        y += 12;
        if (p != nullptr) {
            p->setFont(hf);
            p->setPen(qc(c.textDisabled));
            p->drawText(QRectF(2, y, width - 4, 13), Qt::AlignLeft | Qt::AlignVCenter, group.header.toUpper());
        }
        y += 13 + 8;
        for (const auto& row : group.rows) {
            const QStringList caps = keyCapTokens(row.keys);
            double capsW = 0;
            for (const QString& cap : caps) {
                capsW += 4 + capWidth(capFm, cap);
            }
            const double labelW = std::max(0.0, width - capsW - 12);
            const QRectF labelBox(0, 0, labelW, 1e6);
            const double labelH = labelFm.boundingRect(labelBox, Qt::TextWordWrap, row.label).height();
            const double rowH = std::max({20.0, labelH, capH});
            y += 5;
            if (p != nullptr) {
                p->setFont(lf);
                p->setPen(qc(c.textPrimary));
                p->drawText(QRectF(0, y, labelW, rowH), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, row.label);
                double x = width - capsW;
                p->setFont(cf);
                for (const QString& cap : caps) {
                    x += 4;
                    const double w = capWidth(capFm, cap);
                    const QRectF chip(x, y + (rowH - capH) / 2, w, capH);
                    p->setPen(QPen(qc(c.borderSubtle), 1));
                    p->setBrush(qc(c.elevated));
                    p->drawRoundedRect(chip.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
                    p->setPen(qc(c.textSecondary));
                    p->drawText(chip, Qt::AlignCenter, cap);
                    x += w;
                }
            }
            y += rowH + 5;
        }
    }
    return y;
}

int ShortcutsList::heightForWidth(int width) const
{
    return static_cast<int>(std::ceil(_layout(nullptr, width)));
}

QSize ShortcutsList::sizeHint() const
{
    const int w = std::max(width(), 400);
    return {w, heightForWidth(w)};
}

void ShortcutsList::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    _layout(&p, width());
}

DialogRoute* showShortcutsHelp(QWidget* context)
{
    const auto texts = scope::lookup(context, kLocalizations);
    if (!texts || !*texts) {
        return nullptr;
    }
    const AppLocalizations& t = **texts;
    auto* box = new QScrollArea;
    box->setFrameShape(QFrame::NoFrame);
    box->setFixedHeight(420);
    box->setWidgetResizable(true);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new ShortcutsList(shortcutGroups(t));
    box->setWidget(list);
    // The card shows through; a thin bar in the faint ink instead of the
    // platform's grey one.
    box->setAutoFillBackground(false);
    box->viewport()->setAutoFillBackground(false);
    list->setAutoFillBackground(false);
    const QColor handle = qc(DColors::of(context).textFaint);
    box->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
                       "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 32px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(handle.name(QColor::HexArgb)));
    DialogRoute* route = nullptr;
    DesktopDialog::Options o;
    auto closeIt = std::make_shared<std::function<void()>>();
    o.primary = DDialogAction{t.close(),
        [closeIt] {
            if (*closeIt) {
                (*closeIt)();
            }
        },
        DButtonKind::filled};
    route = DesktopDialog::open(context, box, DDialogSize::medium, t.desktopSettingsShortcutsLabel(), o);
    QPointer<DialogRoute> guard(route);
    *closeIt = [guard] {
        if (guard) {
            guard->pop();
        }
    };
    return route;
}

} // namespace quorvell
