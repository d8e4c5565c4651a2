// Precompiled for the application modules, App and the host: the standard
// library and Qt Core parts nearly every source includes, QCoro's task and
// the full JSON header (sources only; headers use core/json_fwd.h).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#if __has_include(<qcoro/qcorotask.h>)
#include <qcoro/qcorotask.h>
#endif

#include <nlohmann/json.hpp>
