#include "ui/scoped_value.h"

#include <QColor>
#include <QWidget>

#include <gtest/gtest.h>

using namespace quorvell;

namespace {
const ScopeKey<QColor> kAccent{"accent"};
const ScopeKey<QString> kSettingsScope{"settings_scope"};
} // namespace

TEST(ScopedValue, NearestProviderWinsThroughTheParentChain)
{
    QWidget root;
    auto* panel = new QWidget(&root);
    auto* row = new QWidget(panel);
    EXPECT_EQ(scope::lookup(row, kAccent), std::nullopt);
    scope::provide(&root, kAccent, QColor(Qt::red));
    scope::provide(&root, kSettingsScope, QStringLiteral("app"));
    EXPECT_EQ(scope::lookup(row, kAccent), QColor(Qt::red));
    scope::provide(panel, kAccent, QColor(Qt::blue));
    EXPECT_EQ(scope::lookup(row, kAccent), QColor(Qt::blue));
    EXPECT_EQ(scope::lookup(&root, kAccent), QColor(Qt::red));
    // Other keys pass through a provider of another key.
    EXPECT_EQ(scope::of(row, kSettingsScope, QString()), "app");
}

TEST(ScopedValue, WatchersHearChangesOfTheValueTheyResolveTo)
{
    QWidget root;
    auto* panel = new QWidget(&root);
    auto* row = new QWidget(panel);
    auto* other = new QWidget(&root);
    std::vector<std::optional<QColor>> seen;
    scope::watch<QColor>(row, kAccent, [&](const std::optional<QColor>& c) { seen.push_back(c); });

    scope::provide(&root, kAccent, QColor(Qt::red));
    scope::provide(&root, kAccent, QColor(Qt::red)); // same value: silent
    scope::provide(panel, kAccent, QColor(Qt::blue)); // nearer provider
    scope::provide(&root, kAccent, QColor(Qt::green)); // shadowed: silent
    scope::remove(panel, kAccent); // back to the root's
    row->setParent(other); // moved under another parent: still the root's
    scope::provide(other, kAccent, QColor(Qt::black));
    EXPECT_EQ(seen,
        (std::vector<std::optional<QColor>>{QColor(Qt::red), QColor(Qt::blue), QColor(Qt::green), QColor(Qt::black)}));
}
