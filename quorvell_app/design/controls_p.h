#pragma once

// Colours the control families paint with besides the design tokens.

#include <QColor>

namespace quorvell::control_ink {

inline constexpr QRgb kWhite = 0xFFFFFFFF;
inline constexpr QRgb kBlack = 0xFF000000;
inline constexpr QRgb kClear = 0x00000000;

} // namespace quorvell::control_ink
