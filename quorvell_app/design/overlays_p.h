#pragma once

// What the overlay families' sources share.

#include <QWidget>

namespace quorvell::overlay_util {

// The widget an overlay opened from context covers: its window.
inline QWidget* rootOf(QWidget* context)
{
    return context->window();
}

} // namespace quorvell::overlay_util
