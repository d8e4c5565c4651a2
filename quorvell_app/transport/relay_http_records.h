#pragma once

// Result records of the relay's account operations. Each fromJson reads the
// answer object with the relay readers and throws RelayJsonTypeError on a
// shape it cannot take.

#include "core/json_fwd.h"

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

struct RelayDeviceLiveness {
    QString deviceId;
    int64_t lastSignalMs = 0;
    bool superseded = false;

    // None for an element without a device id.
    static std::optional<RelayDeviceLiveness> fromJson(const Json& obj);
};

struct RelayActiveDevicesSnapshot {
    QStringList deviceIds;
    std::vector<RelayDeviceLiveness> devices;
    bool filterApplied = false;
    std::optional<bool> allBuildAtLeast;

    static RelayActiveDevicesSnapshot fromJson(const Json& obj);
};

struct RelayCallSessionSnapshot {
    bool exists = false;
    std::optional<QString> state;
    std::optional<QString> lastAction;
    std::optional<int64_t> endedAtMs;

    bool isEnded() const { return state == QStringLiteral("ended") || endedAtMs.has_value(); }
    static RelayCallSessionSnapshot fromJson(const Json& obj);
    static std::optional<int64_t> _parseNullableInt(const Json* value);
};

struct RelaySupportReplies {
    int64_t clearedAtMs = 0;
    std::vector<Json> replies; // the reply objects as the relay sent them

    static RelaySupportReplies fromJson(const Json& obj);
};

} // namespace quorvell
