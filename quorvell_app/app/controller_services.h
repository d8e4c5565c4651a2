#pragma once

// The least the controller needs of services whose subsystems are not in the
// tree yet. Each seam names what the controller calls; the subsystem that
// comes later implements it (or adapts its own class to it) and the
// controller keeps calling the same names.

#include "connectivity/relay_session.h"

#include <QObject>

#include <qcoro/qcorotask.h>

namespace quorvell {

class PreferencesStore;
class RuntimeContext;

} // namespace quorvell
