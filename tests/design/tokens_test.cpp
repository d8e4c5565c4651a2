// Colour tokens and themes, the type scale and the motion rules.

#include "design/colors.h"
#include "design/type.h"
#include "ui/ui_fixture.h"

#include <QFontDatabase>
#include <QFontInfo>

#include <gtest/gtest.h>

using namespace quorvell;

namespace {

// A small stand-in for the appearance settings' preset tables.
ThemePresetCatalog catalog()
{
    ThemePresetCatalog c;
    c.resolveAppThemePreset = [](const QString& id) {
        if (id == QLatin1String("ember")) {
            return AppThemePreset{id, 0xFFC2410C, 0xFFB91C1C, 0xFFFB923C, 0xFFF87171};
        }
        return AppThemePreset{QStringLiteral("first"), 0xFF2563EB, 0xFF6D35CF, 0xFF4C8DF6, 0xFF7C5CE0};
    };
    c.resolveChatBubbleStylePreset = [](const QString& raw) {
        const QString id = raw.trimmed().isEmpty() ? QStringLiteral("aurora_borealis") : raw.trimmed();
        if (id == QLatin1String("duo")) {
            return ChatBubbleStylePreset{id, {0xFF111111, 0xFF222222, std::nullopt, std::nullopt},
                {0xFF333333, 0xFF444444, std::nullopt, std::nullopt}};
        }
        return ChatBubbleStylePreset{QStringLiteral("aurora_borealis"),
            {0xFF0E9C8A, 0xFF7654DB, 0xFF2787CF, std::nullopt}, {0xFF0A7568, 0xFF553BA8, 0xFF1C5AA0, std::nullopt}};
    };
    c.resolveIndicatorColorPreset = [](const QString& id) {
        if (id == QLatin1String("green")) {
            return IndicatorColorPreset{id, false, 0xFF059669, 0xFF34D399};
        }
        return IndicatorColorPreset{QStringLiteral("theme"), true, 0, 0};
    };
    return c;
}

const DColorSet& dark()
{
    return *DColorSet::builtinDark();
}

} // namespace

TEST(ColorTokens, BuiltInSetsAndDarkness)
{
    EXPECT_EQ(dark().bg, 0xFF121212u);
    EXPECT_EQ(dark().scrim, 0x8C000000u);
    EXPECT_EQ(DColorSet::builtinLight()->mentionBg, 0x1F6D35CFu);
    EXPECT_FALSE(dark().bubbleSelfMid.has_value());
    EXPECT_TRUE(dark().isDark());
    EXPECT_FALSE(DColorSet::builtinLight()->isDark());
}

TEST(ColorTokens, CopyWithKeepsWhatIsNotGivenAndIsANewObject)
{
    const auto same = dark().copyWith({});
    EXPECT_EQ(*same, dark());
    EXPECT_NE(same.get(), DColorSet::builtinDark().get());

    DColorSet::Changes c;
    c.accentPrimary = 0xFF00FF00;
    c.bubbleSelfMid = 0xFF010203;
    const auto changed = dark().copyWith(c);
    EXPECT_EQ(changed->accentPrimary, 0xFF00FF00u);
    EXPECT_EQ(changed->bubbleSelfMid, std::optional<QRgb>(0xFF010203));
    EXPECT_EQ(changed->scrim, dark().scrim);
    // An empty replacement never clears a token.
    const auto again = changed->copyWith({});
    EXPECT_EQ(again->bubbleSelfMid, std::optional<QRgb>(0xFF010203));
}

TEST(ColorRules, LegibleAccentClampsOnlyTheValue)
{
    struct Case {
        QRgb in;
        bool dark;
        double v;
        double s;
    } cases[] = {
        {0xFF000000, true, 0.45, 0},
        {0xFF000000, false, 0.3, 0},
        {0xFFFFFFFF, true, 1.0, 0},
        {0xFFFFFFFF, false, 0.9, 0},
        {0xFF4C8DF6, true, toHsv(0xFF4C8DF6).v, toHsv(0xFF4C8DF6).s}, // inside the range: unchanged
        {0xFF0000FF, false, 0.9, 1.0},
    };
    for (const auto& c : cases) {
        const Hsv out = toHsv(legibleAccent(c.in, c.dark));
        EXPECT_NEAR(out.v, c.v, 0.5 / 255) << std::hex << c.in << " dark " << c.dark;
        EXPECT_NEAR(out.s, c.s, 0.01) << std::hex << c.in;
        if (c.s > 0) {
            EXPECT_NEAR(out.h, toHsv(c.in).h, 1.0);
        }
    }
    // Alpha stays as it was.
    EXPECT_EQ(qAlpha(legibleAccent(0x80000000, true)), 0x80);
}

TEST(ColorRules, AccentAltShiftsHueWrapsAndClamps)
{
    struct Case {
        Hsv in;
        double h, s, v;
    } cases[] = {
        {{350, 0.8, 0.7, 1}, 6, 0.72, 0.8},
        {{200, 1.0, 0.95, 1}, 216, 0.9, 1.0},
        {{0, 0, 0, 1}, 16, 0, 0.1},
    };
    for (const auto& c : cases) {
        const Hsv out = toHsv(desktopAccentAlt(fromHsv(c.in)));
        if (c.s > 0) {
            EXPECT_NEAR(out.h, c.h, 1.5) << c.in.h;
        }
        EXPECT_NEAR(out.s, c.s, 0.01) << c.in.h;
        EXPECT_NEAR(out.v, c.v, 0.01) << c.in.h;
    }
}

TEST(ColorRules, IndicatorColourFollowsTheThemeOrThePreset)
{
    const auto cat = catalog();
    struct Case {
        std::optional<QString> id;
        bool dark;
        QRgb want;
    } cases[] = {
        {std::nullopt, true, 0xFFABCDEF},
        {QStringLiteral("theme"), false, 0xFFABCDEF},
        {QStringLiteral("no_such"), true, 0xFFABCDEF},
        {QStringLiteral("green"), true, 0xFF34D399},
        {QStringLiteral("green"), false, 0xFF059669},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolveIndicatorColor(cat, 0xFFABCDEF, c.dark, c.id), c.want) << c.id.value_or("-").toStdString();
    }
}

TEST(ColorRules, ApplyThemePreset)
{
    const auto cat = catalog();
    // Preset accents by appearance; the bubble gradient defaults to accent -> alternate.
    auto s = applyThemePreset(cat, dark(), QStringLiteral("ember"), std::nullopt, std::nullopt, true, std::nullopt);
    EXPECT_EQ(s->accentPrimary, 0xFFFB923Cu);
    EXPECT_EQ(s->accentPrimaryAlt, 0xFFF87171u);
    EXPECT_EQ(s->bubbleSelfStart, 0xFFFB923Cu);
    EXPECT_EQ(s->bubbleSelfEnd, 0xFFF87171u);
    EXPECT_FALSE(s->bubbleSelfMid);
    EXPECT_EQ(s->deliveryIndicator, 0xFFFB923Cu);
    EXPECT_EQ(s->selected, withAlpha(0xFFFB923C, 0.16));
    EXPECT_EQ(s->mentionBg, withAlpha(0xFFFB923C, 0.18));
    EXPECT_EQ(s->unreadDot, dark().unreadDot);
    EXPECT_EQ(s->scrim, dark().scrim);

    // An unknown theme gives the first preset; light appearance.
    auto light = applyThemePreset(
        cat, *DColorSet::builtinLight(), QStringLiteral("zzz"), QString(), std::nullopt, false, std::nullopt);
    EXPECT_EQ(light->accentPrimary, 0xFF2563EBu);
    EXPECT_EQ(light->bubbleSelfEnd, 0xFF6D35CFu); // empty bubble id: accent gradient

    // Blank bubble id is normalised to aurora_borealis by the lookup.
    auto blank = applyThemePreset(cat, dark(), QString(), QStringLiteral("   "), std::nullopt, true, std::nullopt);
    EXPECT_EQ(blank->bubbleSelfStart, 0xFF0E9C8Au);
    EXPECT_EQ(blank->bubbleSelfMid, std::optional<QRgb>(0xFF2787CF));
    EXPECT_FALSE(blank->bubbleSelfMid2);
    auto duo = applyThemePreset(cat, dark(), QString(), QStringLiteral("duo"), std::nullopt, false, std::nullopt);
    EXPECT_EQ(duo->bubbleSelfStart, 0xFF333333u);
    EXPECT_FALSE(duo->bubbleSelfMid);

    // A custom accent is made legible first; the alternate follows the
    // made-legible colour; selection and mention follow it at their alphas.
    auto custom = applyThemePreset(cat, dark(), QString(), std::nullopt, 0x40000000, true, QStringLiteral("green"));
    EXPECT_NEAR(toHsv(custom->accentPrimary).v, 0.45, 0.5 / 255);
    EXPECT_EQ(custom->accentPrimaryAlt, desktopAccentAlt(custom->accentPrimary));
    EXPECT_EQ(qAlpha(custom->selected), 41);
    EXPECT_EQ(qAlpha(custom->mentionBg), 46);
    EXPECT_EQ(custom->deliveryIndicator, 0xFF34D399u);
}

using DColorsCarrier = test::UiFixture;

TEST_F(DColorsCarrier, NearestCarrierWinsAndReplacementNotifiesByIdentity)
{
    auto* child = new QWidget(&window);
    // Without a carrier: the built-in set of the platform, never a themed one.
    const DColorSet& fallback = DColors::of(child);
    EXPECT_TRUE(fallback == dark() || fallback == *DColorSet::builtinLight());
    EXPECT_EQ(DColors::maybeOf(child), nullptr);

    int notified = 0;
    DColors::follow(child, [&] { ++notified; });
    DColors::carry(DColorSet::builtinLight(), &window);
    EXPECT_EQ(&DColors::of(child), DColorSet::builtinLight().get());
    EXPECT_EQ(notified, 1);
    // An equal but new set still reaches dependants.
    DColors::carry(DColorSet::builtinLight()->copyWith({}), &window);
    EXPECT_EQ(notified, 2);
    DColors::carry(nullptr, &window); // none: unchanged
    EXPECT_EQ(notified, 2);
    DColors::carry(DColorSet::builtinDark(), child);
    EXPECT_EQ(&DColors::of(child), DColorSet::builtinDark().get());
    EXPECT_EQ(notified, 3);
}

TEST(DesktopTheme, PaletteFromTokens)
{
    const QPalette p = desktopMaterialTheme(dark(), true).palette;
    EXPECT_EQ(p.color(QPalette::Window).rgba(), dark().bg);
    EXPECT_EQ(p.color(QPalette::Base).rgba(), dark().elevated);
    EXPECT_EQ(p.color(QPalette::Text).rgba(), dark().textPrimary);
    EXPECT_EQ(p.color(QPalette::PlaceholderText).rgba(), dark().textSecondary);
}

TEST(TypeScale, StylesAndPackagedFonts)
{
    EXPECT_EQ(DType::rowName().size, 13.5);
    EXPECT_EQ(DType::display().weight, 800);
    EXPECT_DOUBLE_EQ(DType::title().height(), 22.0 / 16.0);
    EXPECT_EQ(DType::mono().families.first(), QStringLiteral("Menlo"));
    EXPECT_EQ(DType::mono().families.at(1), QStringLiteral("JetBrains Mono"));
    // The families come from Debian packages installed by scripts/setup.
    const QStringList installed = QFontDatabase::families();
    for (const char* family : {"Manrope", "Inter", "JetBrains Mono", "Noto Color Emoji"}) {
        EXPECT_TRUE(installed.contains(QString::fromLatin1(family))) << family;
    }
    EXPECT_EQ(QFontInfo(DType::body().font()).family(), QStringLiteral("Manrope"));
    EXPECT_EQ(QFontInfo(DType::mono().font()).family(), QStringLiteral("JetBrains Mono"));
}

TEST(MotionRules, EasedPicksTheCurveByDirectionAndClamps)
{
    const Curve dec = curves::emphasizedDecelerate();
    const Curve out = curves::flipped(curves::emphasizedAccelerate());
    EXPECT_DOUBLE_EQ(DMotion::eased(0.4, AnimationStatus::forward), dec(0.4));
    EXPECT_DOUBLE_EQ(DMotion::eased(0.4, AnimationStatus::reverse), out(0.4));
    EXPECT_DOUBLE_EQ(DMotion::eased(0.4, AnimationStatus::forward, curves::standard()), curves::standard()(0.4));
    // A spring that overshoots gives the curve's end.
    EXPECT_DOUBLE_EQ(DMotion::eased(1.2, AnimationStatus::forward), 1.0);
    EXPECT_DOUBLE_EQ(DMotion::eased(0, AnimationStatus::dismissed), 0.0);
    EXPECT_DOUBLE_EQ(DMotion::eased(1, AnimationStatus::completed), 1.0);
}

using MotionDurations = test::UiFixture;

TEST_F(MotionDurations, ZeroWhileReducedAndReadEveryTime)
{
    auto* child = new QWidget(&window);
    EXPECT_FALSE(DMotion::reduced(child));
    EXPECT_EQ(DMotion::of(child, 280), 280);
    motion.setReduced(true);
    EXPECT_TRUE(DMotion::reduced(child));
    EXPECT_EQ(DMotion::of(child, 280), 0);
}
