#include "ui/ui_environment.h"

#include "ui/reduced_motion.h"

#include <stdexcept>

namespace quorvell {

const UiEnvironment& UiEnvironment::of(const QWidget* widget)
{
    const std::any* v = scope_detail::find(widget, &kUiEnvironment);
    if (v == nullptr) {
        throw std::logic_error("no UiEnvironment above this widget");
    }
    return std::any_cast<const UiEnvironment&>(*v);
}

int64_t UiEnvironment::duration(const QWidget* widget, int64_t ms)
{
    const auto& env = of(widget);
    return env.motion != nullptr ? env.motion->duration(ms) : ms;
}

} // namespace quorvell
