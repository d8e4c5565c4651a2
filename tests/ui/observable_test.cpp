// A value with listeners.

#include "ui/observable.h"

#include <gtest/gtest.h>

using namespace quorvell;

TEST(Observable, TellsChangesOnlyAndSurvivesListenersThatRemoveOthers)
{
    ListenableFraction position(0.0);
    std::vector<double> seen;
    Observable<double>::ListenerId second = 0;
    position.addListener([&](double v) {
        seen.push_back(v);
        position.removeListener(second);
    });
    second = position.addListener([&](double) { ADD_FAILURE() << "removed before its turn"; });
    position.set(0.0);
    EXPECT_TRUE(seen.empty()) << "the same value tells nobody";
    position.set(1.4);
    EXPECT_EQ(seen, (std::vector<double>{1.4}));
    EXPECT_EQ(position.listenerCount(), 1u);
}
