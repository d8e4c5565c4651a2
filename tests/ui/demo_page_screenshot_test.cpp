// A small page built from the framework (a route stack with a page and a
// barrier dialog, icons from the icon font, an overlay entry) rendered
// offscreen at device pixel ratio 1 in virtual time and compared with a
// committed golden image. QUORVELL_UPDATE_GOLDEN=1 rewrites the golden.

#include "ui/icons.h"
#include "ui/overlay_layer.h"
#include "ui/route_stack.h"
#include "ui/ui_fixture.h"

#include "support/golden_image.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>

using namespace quorvell;

namespace {

const QString kGolden = QStringLiteral(QUORVELL_TESTS_SOURCE_DIR "/ui/golden/demo_page.png");

QFont textFont(int px, bool bold)
{
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(px);
    f.setBold(bold);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

class DemoPage : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect(), QColor(0xFF1A1B1E));
        p.setPen(QColor(0xFFECEDEF));
        p.setFont(textFont(15, true));
        p.drawText(QRectF(16, 12, width() - 32, 24), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Chats"));
        const IconId icons[] = {IconId::search, IconId::settings, IconId::verified, IconId::deleteItem};
        for (int i = 0; i < 4; ++i) {
            const QRectF cell(16 + i * 40, 40, 32, 32);
            p.setBrush(QColor(0xFF2A2C31));
            p.setPen(Qt::NoPen);
            p.drawRoundedRect(cell, 8, 8);
            paintIcon(p, cell, icons[i], 20, QColor(0xFF6FA8F7));
        }
    }
};

class DialogCard : public QWidget {
public:
    QSize sizeHint() const override { return {150, 60}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(0xFF26282D));
        p.setPen(QPen(QColor(0xFF3A3D44), 1));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
        paintIcon(p, QRectF(10, 14, 32, 32), IconId::check, 22, QColor(0xFF34D399));
        p.setPen(QColor(0xFFECEDEF));
        p.setFont(textFont(13, false));
        p.drawText(QRectF(48, 0, 96, 60), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Saved"));
    }
};

class Toast : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(0xE6F7F7F9));
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(QRectF(rect()), 10, 10);
    }
};

} // namespace

using DemoPageScreenshot = test::UiFixture;

TEST_F(DemoPageScreenshot, MatchesTheGolden)
{
    window.resize(240, 220);
    auto* stack = new RouteStack(&window);
    stack->setGeometry(window.rect());
    stack->show();
    stack->pushRoute(new DemoPage);
    RouteOptions dialog{RouteTransition::zoom, 280, 170, false, true, QColor(0, 0, 0, 115)};
    stack->pushRoute(new DialogCard, dialog);
    frames(25);
    auto* toast = new Toast;
    toast->setGeometry(40, 184, 160, 24);
    OverlayLayer::of(stack)->insert(toast, 10, /*passThrough*/ true);
    drain();

    test::compareWithGolden(window, kGolden, QStringLiteral(QUORVELL_TEST_BINARY_DIR "/demo_page_actual.png"));
}
