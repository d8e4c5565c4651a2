#pragma once

// Preference "onboarding_complete_v1": true once onboarding finished through
// a restore; absent otherwise.

#include <qcoro/qcorotask.h>

namespace quorvell {

class PreferencesStore;

inline constexpr const char* kOnboardingCompleteKey = "onboarding_complete_v1";

// Both throw std::runtime_error when the preferences cannot be written.
QCoro::Task<void> markOnboardingComplete(PreferencesStore& preferences);
QCoro::Task<void> resetOnboardingComplete(PreferencesStore& preferences);

} // namespace quorvell
