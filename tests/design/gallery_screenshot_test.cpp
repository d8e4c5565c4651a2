// Every desktop control in the dark and the light built-in set, rendered
// offscreen at device pixel ratio 1 in virtual time and compared with a
// committed golden. QUORVELL_UPDATE_GOLDEN=1 rewrites the golden.

#include "design/controls.h"
#include "design/feedback.h"
#include "design/overlays.h"
#include "design_fixture.h"
#include "support/golden_image.h"

#include <QLabel>
#include <QPainter>

using namespace quorvell;

namespace {

const QString kGolden = QStringLiteral(QUORVELL_TESTS_SOURCE_DIR "/design/golden/gallery.png");
const QString kOverlaysGolden = QStringLiteral(QUORVELL_TESTS_SOURCE_DIR "/design/golden/overlays.png");

class Panel : public QWidget {
public:
    explicit Panel(QWidget* parent)
        : QWidget(parent)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), qc(DColors::of(this).bg)); }
};

// Lays the controls of one theme out in rows; gives back the first button,
// the one that shows the keyboard focus ring.
QWidget* fill(Panel* panel)
{
    const DColorSet& set = DColors::of(panel);
    QWidget* first = nullptr;
    int y = 12;
    auto place = [&](QWidget* w, int x) {
        w->move(x, y);
        w->resize(w->sizeHint());
        w->show();
        return w->sizeHint().width();
    };
    int x = 12;
    for (auto kind : {DButtonKind::filled, DButtonKind::tonal, DButtonKind::ghost, DButtonKind::danger}) {
        auto* button = new DesktopButton(
            toString(kind).mid(12), [] {}, kind, DButtonSize::medium, std::nullopt, false, panel);
        if (first == nullptr) {
            first = button;
        }
        x += place(button, x) + 8;
    }
    y += 44;
    x = 12;
    x += place(new DesktopButton(QStringLiteral("Disabled"), nullptr, DButtonKind::filled, DButtonSize::medium,
                   std::nullopt, false, panel),
             x)
        + 8;
    x += place(new DesktopButton(
                   QStringLiteral("Search"), [] {}, DButtonKind::tonal, DButtonSize::small, DGlyph::of(IconId::search),
                   false, panel),
             x)
        + 8;
    place(new DesktopButton(
              QStringLiteral("Off"), nullptr, DButtonKind::ghost, DButtonSize::small, std::nullopt, false, panel),
        x);
    y += 44;
    x = 12;
    x += place(new DesktopIconButton(
                   DGlyph::of(IconId::settings), [] {}, {QStringLiteral("Settings")}, panel),
             x)
        + 8;
    DesktopIconButton::Options filled{QStringLiteral("More"), 32, 18, std::nullopt, set.hover, 8};
    x += place(new DesktopIconButton(
                   DGlyph::of(IconId::more), [] {}, filled, panel),
             x)
        + 8;
    x += place(new DesktopIconButton(DGlyph::of(IconId::deleteItem), nullptr, {QStringLiteral("Delete")}, panel), x)
        + 16;
    x += place(new IslandIconButton(
                   DGlyph::of(IconId::calls), std::nullopt, QStringLiteral("Calls"), nullptr, 34, 18, panel),
             x)
        + 8;
    auto* active = new IslandIconButton(DGlyph::of(IconId::notifications), DGlyph::of(IconId::notificationsOff),
        QStringLiteral("Alerts"), nullptr, 34, 18, panel);
    active->setActive(true);
    place(active, x);
    y += 48;
    x = 12;
    x += place(new DesktopSwitch(
                   true, [](bool) {}, QStringLiteral("on"), 36, 22, panel),
             x)
        + 12;
    x += place(new DesktopSwitch(
                   false, [](bool) {}, QStringLiteral("off"), 36, 22, panel),
             x)
        + 12;
    x += place(new DesktopSwitch(true, nullptr, QStringLiteral("disabled"), 44, 24, panel), x) + 12;
    auto* custom = new DesktopSwitch(
        false, [](bool) {}, QStringLiteral("custom"), 44, 24, panel);
    custom->setOffColors(set.borderDivider, set.textPrimary);
    place(custom, x);
    y += 40;
    place(new DesktopSegmented(
              {1, 2, 3}, {QStringLiteral("Day"), QStringLiteral("Week"), QStringLiteral("Month")}, 2,
              [](const QVariant&) {}, panel),
        12);
    y += 44;
    DesktopTextField::Options hint;
    hint.hint = QStringLiteral("Search chats");
    hint.icon = DGlyph::of(IconId::search);
    auto* f1 = new DesktopTextField(hint, panel);
    f1->setGeometry(12, y, 300, 38);
    f1->show();
    y += 48;
    DesktopTextField::Options secret;
    secret.obscure = true;
    auto* f2 = new DesktopTextField(secret, panel);
    f2->setText(QStringLiteral("hunter22"));
    f2->setGeometry(12, y, 300, 38);
    f2->show();
    return first;
}

} // namespace

using GalleryScreenshot = test::DesignFixture;

TEST_F(GalleryScreenshot, EveryControlInBothThemesMatchesTheGolden)
{
    window.resize(720, 330);
    auto* dark = new Panel(&window);
    dark->setGeometry(0, 0, 360, 330);
    DColors::carry(DColorSet::builtinDark(), dark);
    auto* light = new Panel(&window);
    light->setGeometry(360, 0, 360, 330);
    DColors::carry(DColorSet::builtinLight(), light);
    QWidget* darkFirst = fill(dark);
    QWidget* lightFirst = fill(light);
    dark->show();
    light->show();
    drain();
    // A first frame measures the segmented strips; then everything settles.
    window.repaint();
    drain();
    frames(30);
    drain();

    // One widget holds the focus at a time: each half is shot with its own
    // first button reached by Tab.
    darkFirst->setFocus(Qt::TabFocusReason);
    drain();
    const QImage darkShot = test::renderWidget(window);
    lightFirst->setFocus(Qt::TabFocusReason);
    drain();
    QImage shot = test::renderWidget(window);
    {
        QPainter p(&shot);
        p.drawImage(QPoint(0, 0), darkShot, QRect(0, 0, 360, 330));
    }
    test::compareImageWithGolden(shot, kGolden, QStringLiteral(QUORVELL_TEST_BINARY_DIR "/gallery_actual.png"));
}

// A dialog with its text and actions, a context menu beside it, a tooltip
// and a snackbar, at rest, in the dark set, none covering another.
TEST_F(GalleryScreenshot, OverlaysMatchTheGolden)
{
    window.resize(960, 520);
    auto* page = new Panel(&window);
    page->setGeometry(window.rect());
    page->show();
    auto* field = new DesktopTextField({QStringLiteral("Room name")}, page);
    field->setGeometry(24, 24, 260, 38);
    field->show();
    auto* tipped = new DesktopIconButton(
        DGlyph::of(IconId::settings), [] {}, {QStringLiteral("Settings")}, page);
    tipped->move(900, 24);
    tipped->show();
    drain();

    auto* body = new QLabel(QStringLiteral("You will stop getting its messages. What was said stays on this computer "
                                           "until you delete it."));
    body->setWordWrap(true);
    body->setFont(DType::body().font());
    QPalette palette = body->palette();
    palette.setColor(QPalette::WindowText, qc(DColorSet::builtinDark()->textSecondary));
    body->setPalette(palette);
    DesktopDialog::Options o;
    o.primary = DDialogAction{QStringLiteral("Leave"), [] {}, DButtonKind::danger};
    o.secondary = DDialogAction{QStringLiteral("Cancel"), [] {}, DButtonKind::filled};
    DesktopDialog::open(page, body, DDialogSize::small, QStringLiteral("Leave this room?"), o);
    settle();

    CtxMenuItem copy{QStringLiteral("Copy text"), DGlyph::of(IconId::copy), QStringLiteral("Ctrl C"), [] {}};
    CtxMenuItem pin{QStringLiteral("Pin"), DGlyph::of(IconId::pin), {}, [] {}};
    CtxMenuItem more{QStringLiteral("More"), DGlyph::of(IconId::more), {}, {}};
    more.subItems = QList<CtxMenuItem>{pin};
    CtxMenuItem off{QStringLiteral("Forward"), DGlyph::of(IconId::forwardMessage), {}, {}, false, false};
    CtxMenuItem del{QStringLiteral("Delete"), DGlyph::of(IconId::deleteItem), {}, [] {}, true};
    ContextMenu::open(page, {24, 80}, CtxSections{{copy, more, off}, {del}}, {});
    settle();
    enter(tipped);
    scheduler.advanceMs(500);
    DesktopSnackbar::show(
        page, QStringLiteral("Link copied"), {DSnackKind::success, 8000, QStringLiteral("Undo"), [] {}});
    settle();
    test::compareWithGolden(window, kOverlaysGolden, QStringLiteral(QUORVELL_TEST_BINARY_DIR "/overlays_actual.png"));
}
