#include "version/onboarding_state.h"

#include "core/preferences_store.h"

#include <stdexcept>

namespace quorvell {

QCoro::Task<void> markOnboardingComplete(PreferencesStore& preferences)
{
    if (!preferences.setBool(QString::fromLatin1(kOnboardingCompleteKey), true)) {
        throw std::runtime_error("preferences write failed: onboarding_complete_v1");
    }
    co_return;
}

QCoro::Task<void> resetOnboardingComplete(PreferencesStore& preferences)
{
    if (!preferences.remove(QString::fromLatin1(kOnboardingCompleteKey))) {
        throw std::runtime_error("preferences write failed: onboarding_complete_v1");
    }
    co_return;
}

} // namespace quorvell
