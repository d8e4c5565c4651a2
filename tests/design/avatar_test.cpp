// The shared avatar palette, initials and the avatar view.

#include "design/avatar.h"
#include "design_fixture.h"
#include "support/golden_image.h"

#include <QPainter>

using namespace quorvell;

TEST(AvatarPalette, IndexFromTheUntrimmedId)
{
    struct Case {
        const char* id;
        int index;
    } cases[] = {{"abc", 2}, {"", 7}, {"   ", 7}, {"?", 7}};
    for (const auto& c : cases) {
        EXPECT_EQ(sharedAvatarGradientIndex(QString::fromUtf8(c.id)), c.index) << c.id;
    }
    // h = 96,354 for "abc"; a leading blank hashes differently.
    EXPECT_EQ(sharedAvatarGradientIndex(QStringLiteral(" abc")), int((32 * 29791 + 96354) % 8));
    EXPECT_EQ(sharedAvatarGradientColors(QStringLiteral("abc")), (AvatarGradient{0xFFF59E0B, 0xFFEF4444}));
    EXPECT_EQ(AvatarInitials::replyPanelColor(true, QStringLiteral("abc")), qRgba(0xF5, 0x9E, 0x0B, 46));
    EXPECT_EQ(AvatarInitials::replyPanelColor(false, QStringLiteral("abc")), qRgba(0xF5, 0x9E, 0x0B, 31));
}

TEST(AvatarPalette, InitialsAsTable)
{
    struct Case {
        QString name;
        QString fallback;
        QString label;
    } cases[] = {
        {QStringLiteral("north wind"), {}, QStringLiteral("NW")},
        {QStringLiteral("  north   wind  "), {}, QStringLiteral("NW")},
        {QStringLiteral("river"), {}, QStringLiteral("RI")},
        {QStringLiteral("   "), QStringLiteral("k7"), QStringLiteral("K7")}, {{}, {}, QStringLiteral("?")},
        {QStringLiteral("x"), {}, QStringLiteral("X")}, {QStringLiteral("éa"), {}, QStringLiteral("ÉA")},
        {QStringLiteral("e\u0301mile zola"), {}, QStringLiteral("E\u0301Z")}, // a combining mark stays with its letter
        {QStringLiteral("\U0001F44D\U0001F3FD ok"), {}, QStringLiteral("\U0001F44D\U0001F3FDO")}, // emoji with modifier
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AvatarInitials::label(c.name, c.fallback), c.label) << c.name.toStdString();
    }
}

TEST(AvatarPalette, EveryPairStaysReadableOnWhiteAndBlackAndTheCacheIsBounded)
{
    AvatarInkCache cache;
    for (const QRgb page : {0xFFFFFFFFu, 0xFF000000u}) {
        for (const auto& pair : sharedAvatarPalette()) {
            const auto ink = sharedAvatarInkFor(pair, page, &cache);
            const bool readable = contrastRatio(ink.ink, ink.fill) >= 3.0;
            const QRgb extreme = page == 0xFFFFFFFFu ? 0xFF000000u : 0xFFFFFFFFu;
            EXPECT_TRUE(readable || ink.ink == extreme) << std::hex << pair.first;
            EXPECT_EQ(sharedAvatarInkFor(pair, page), ink) << "the cache changes no result";
        }
    }
    EXPECT_EQ(cache.size(), 8) << "only the light page searches";
    for (int i = 0; i < 70; ++i) {
        sharedAvatarInkFor({qRgb(i, 10, 200), qRgb(i, 10, 200)}, 0xFFFFFFFF, &cache);
        EXPECT_LE(cache.size(), AvatarInkCache::kMaxEntries + 1);
    }
    // Dark ink on a light page, light ink on a dark one.
    EXPECT_LT(relativeLuminance(sharedAvatarInk(QStringLiteral("abc"), 0xFFFFFFFF).ink), 0.2);
    EXPECT_GT(relativeLuminance(sharedAvatarInk(QStringLiteral("abc"), 0xFF101010).ink), 0.3);
}

TEST(AvatarView, SizesRatiosAndDecodeWidths)
{
    struct Case {
        double size, ratio;
        int weight;
    } cases[] = {{22, 0.385, 800}, {28, 0.385 - 0.073 * 6 / 26, 800}, {35, 0.3485, 700},
        {36, 0.385 - 0.073 * 14 / 26, 700}, {48, 0.312, 800}, {96, 0.312, 800}};
    for (const auto& c : cases) {
        EXPECT_NEAR(Avatar::inkRatio(c.size), c.ratio, 1e-9) << c.size;
        EXPECT_EQ(Avatar::initialsWeight(c.size), c.weight) << c.size;
    }
    EXPECT_NEAR(22 * Avatar::inkRatio(22), 8.47, 1e-9);
    EXPECT_EQ(Avatar::decodeWidth(44, 2), 96);
    EXPECT_EQ(Avatar::decodeWidth(40, 2), 96);
    EXPECT_EQ(Avatar::decodeWidth(32, 1), 32);
    EXPECT_EQ(Avatar::decodeWidth(0, 2), std::nullopt);
    EXPECT_EQ(toString(AvatarShape::room), QStringLiteral("AvatarShape.room"));
}

namespace {

class OneFrame : public AvatarFrameCatalog {
public:
    bool hasFrame(const QString& id) const override { return id == QLatin1String("ring"); }
    void paintFrame(QPainter& p, const QRectF& square, const QString&) const override
    {
        p.setPen(QPen(QColor(0xFFF59E0B), 3));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(square.adjusted(1.5, 1.5, -1.5, -1.5));
    }
};

} // namespace

using AvatarScreenshot = test::DesignFixture;

TEST_F(AvatarScreenshot, SeedsFramesBadgesAndTheGoldenInBothThemes)
{
    scope::provide<std::shared_ptr<const AvatarFrameCatalog>>(&window, kAvatarFrames, std::make_shared<OneFrame>());
    // Same seed, different names: same colours; a blank seed: the name's.
    Avatar a({QStringLiteral("Ann"), QStringLiteral("id-1")}, &window);
    Avatar b({QStringLiteral("Bob"), QStringLiteral("id-1")}, &window);
    Avatar c({QStringLiteral("Bob"), QStringLiteral("  ")}, &window);
    EXPECT_EQ(a.ink(), b.ink());
    EXPECT_EQ(c.ink(), sharedAvatarInk(QStringLiteral("Bob"), DColorSet::builtinDark()->bg));
    Avatar unknownFrame({QStringLiteral("Ann"), {}, 44, AvatarShape::round, {}, QStringLiteral("nope")}, &window);
    EXPECT_EQ(unknownFrame.pictureRect(), QRectF(0, 0, 44, 44)) << "no frame, no inset";
    Avatar room({QStringLiteral("Ops"), {}, 40, AvatarShape::room, {}, {}, {}, {}, true}, &window);
    EXPECT_EQ(room.onlineDotRect().right(), 41) << "a room's dot sits a pixel outside";
    Avatar person({QStringLiteral("Ann"), {}, 40, AvatarShape::round, {}, {}, {}, {}, true}, &window);
    EXPECT_EQ(person.onlineDotRect().right(), 40);

    QImage photo(64, 48, QImage::Format_RGB32);
    {
        QPainter pp(&photo);
        QLinearGradient g(0, 0, 64, 48);
        g.setColorAt(0, QColor(0xFF3B82F6));
        g.setColorAt(1, QColor(0xFF10B981));
        pp.fillRect(photo.rect(), g);
    }
    window.resize(520, 240);
    for (int half = 0; half < 2; ++half) {
        auto* panel = new QWidget(&window);
        panel->setGeometry(0, half * 120, 520, 120);
        panel->setAutoFillBackground(true);
        DColors::carry(half == 0 ? DColorSet::builtinDark() : DColorSet::builtinLight(), panel);
        QPalette pal = panel->palette();
        pal.setColor(QPalette::Window, qc(DColors::of(panel).chatList));
        panel->setPalette(pal);
        const QRgb page = DColors::of(panel).chatList;
        int x = 12;
        auto put = [&](Avatar::Options o) {
            o.pageColor = page;
            auto* av = new Avatar(std::move(o), panel);
            av->move(x, (120 - av->height()) / 2);
            x += av->width() + 14;
        };
        put({QStringLiteral("north wind"), {}, 22});
        put({QStringLiteral("river"), {}, 32, AvatarShape::round, {}, {}, {}, {}, true});
        put({QStringLiteral("Quorvell Ops"), {}, 40, AvatarShape::room, {}, {}, {}, {}, true});
        put({{}, QStringLiteral("blank"), 44});
        put({QStringLiteral("Ann Lee"), {}, 48, AvatarShape::round, {}, QStringLiteral("ring"), {}, {}, false, true});
        put({QStringLiteral("Photo"), {}, 64, AvatarShape::round, photo, {}, {}, {}, true});
        put({QStringLiteral("Design room"), {}, 72, AvatarShape::room, photo, QStringLiteral("ring")});
        panel->show();
    }
    settle();
    test::compareWithGolden(window, QStringLiteral(QUORVELL_TESTS_SOURCE_DIR "/design/golden/avatars.png"),
        QStringLiteral(QUORVELL_TEST_BINARY_DIR "/avatars_actual.png"));
}
