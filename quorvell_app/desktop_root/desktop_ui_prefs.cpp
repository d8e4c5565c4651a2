#include "desktop_root/desktop_ui_prefs.h"

#include "core/preferences_store.h"
#include "core/runtime_context.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quorvell {

namespace {

enum class UiPrefKind { flag, text, integer, real };

struct UiPrefSpec {
    const QString* key;
    UiPrefKind kind;
    QVariant fallback;
};

// Read back in this order.
const std::array<UiPrefSpec, 19>& uiPrefSpecs()
{
    static const std::array<UiPrefSpec, 19> specs = {{
        {&DesktopUiPrefs::kEnterToSend, UiPrefKind::flag, true},
        {&DesktopUiPrefs::kMessageHoverBar, UiPrefKind::flag, true},
        {&DesktopUiPrefs::kLinkPreviews, UiPrefKind::flag, true},
        {&DesktopUiPrefs::kDoubleClickReply, UiPrefKind::flag, true},
        {&DesktopUiPrefs::kThemeMode, UiPrefKind::text, QStringLiteral("dark")},
        {&DesktopUiPrefs::kPreferredCamera, UiPrefKind::text, QString()},
        {&DesktopUiPrefs::kPreferredMic, UiPrefKind::text, QString()},
        {&DesktopUiPrefs::kPreferredSpeaker, UiPrefKind::text, QString()},
        {&DesktopUiPrefs::kCustomAccent, UiPrefKind::integer, qlonglong(0)},
        {&DesktopUiPrefs::kTextScale, UiPrefKind::real, 1.0},
        {&DesktopUiPrefs::kPlayerVolume, UiPrefKind::real, 1.0},
        {&DesktopUiPrefs::kCallMiniCorner, UiPrefKind::text, QStringLiteral("topRight")},
        {&DesktopUiPrefs::kCloseToTray, UiPrefKind::flag, true},
        {&DesktopUiPrefs::kCallInOwnWindow, UiPrefKind::flag, true},
        {&DesktopUiPrefs::kCallWindowPinned, UiPrefKind::flag, false},
        {&DesktopUiPrefs::kMessageDensity, UiPrefKind::text, QStringLiteral("cozy")},
        {&DesktopUiPrefs::kBubbleShape, UiPrefKind::text, QStringLiteral("medium")},
        {&DesktopUiPrefs::kWallpaperDim, UiPrefKind::integer, 0},
        {&DesktopUiPrefs::kSenderNameColors, UiPrefKind::text, QStringLiteral("person")},
    }};
    return specs;
}

const QStringList& densities()
{
    static const QStringList list = {QStringLiteral("cozy"), QStringLiteral("compact")};
    return list;
}
const QStringList& bubbleShapes()
{
    static const QStringList list = {QStringLiteral("sharp"), QStringLiteral("medium"), QStringLiteral("round")};
    return list;
}
const QStringList& senderNameModes()
{
    static const QStringList list = {QStringLiteral("person"), QStringLiteral("preset")};
    return list;
}

// The stored value of a key after its rule, or none when it is missing or
// of another type (then the default stands).
std::optional<QVariant> readUiPref(const PreferencesStore& prefs, const UiPrefSpec& spec)
{
    const QString& key = *spec.key;
    switch (spec.kind) {
    case UiPrefKind::flag:
        if (auto v = prefs.getBool(key)) {
            return QVariant(*v);
        }
        return std::nullopt;
    case UiPrefKind::text: {
        const std::optional<QString> v = prefs.getString(key);
        if (!v) {
            return std::nullopt;
        }
        if (key == DesktopUiPrefs::kThemeMode) {
            return QVariant(DesktopUiPrefs::normalizeThemeMode(*v));
        }
        if (key == DesktopUiPrefs::kMessageDensity) {
            return QVariant(DesktopUiPrefs::oneOf(*v, densities(), QStringLiteral("cozy")));
        }
        if (key == DesktopUiPrefs::kBubbleShape) {
            return QVariant(DesktopUiPrefs::oneOf(*v, bubbleShapes(), QStringLiteral("medium")));
        }
        if (key == DesktopUiPrefs::kSenderNameColors) {
            return QVariant(DesktopUiPrefs::oneOf(*v, senderNameModes(), QStringLiteral("person")));
        }
        return QVariant(*v);
    }
    case UiPrefKind::integer: {
        const std::optional<int64_t> v = prefs.getInt(key);
        if (!v) {
            return std::nullopt;
        }
        if (key == DesktopUiPrefs::kWallpaperDim) {
            return QVariant(DesktopUiPrefs::normalizeWallpaperDim(*v));
        }
        return QVariant(qlonglong(*v));
    }
    case UiPrefKind::real: {
        const std::optional<double> v = prefs.getDouble(key);
        if (!v) {
            return std::nullopt;
        }
        if (key == DesktopUiPrefs::kTextScale) {
            return QVariant(DesktopUiPrefs::normalizeTextScale(*v));
        }
        return QVariant(DesktopUiPrefs::normalizePlayerVolume(*v));
    }
    }
    return std::nullopt;
}

void writeUiPref(PreferencesStore& prefs, const QString& key, const QVariant& value)
{
    // A failed write keeps the value in memory; nothing to tell anyone.
    switch (value.typeId()) {
    case QMetaType::Bool:
        prefs.setBool(key, value.toBool());
        break;
    case QMetaType::QString:
        prefs.setString(key, value.toString());
        break;
    case QMetaType::Double:
        prefs.setDouble(key, value.toDouble());
        break;
    default:
        prefs.setInt(key, value.toLongLong());
        break;
    }
}

} // namespace

DesktopUiPrefs::DesktopUiPrefs()
{
    for (const UiPrefSpec& spec : uiPrefSpecs()) {
        _values[*spec.key] = spec.fallback;
    }
}

DesktopUiPrefs& DesktopUiPrefs::of(RuntimeContext& ctx)
{
    return ctx.slot<DesktopUiPrefs>();
}

void DesktopUiPrefs::load(PreferencesStore* prefs)
{
    if (_loaded) {
        return;
    }
    _loaded = true;
    if (prefs == nullptr) {
        return;
    }
    _prefs = prefs;
    for (const UiPrefSpec& spec : uiPrefSpecs()) {
        if (_setBeforeLoad.count(*spec.key) != 0) {
            // Chosen before the store could take it: it goes there now.
            writeUiPref(*prefs, *spec.key, _values[*spec.key]);
            continue;
        }
        if (const std::optional<QVariant> value = readUiPref(*prefs, spec)) {
            _apply(*spec.key, *value);
        }
    }
    _setBeforeLoad.clear();
}

void DesktopUiPrefs::_apply(const QString& key, const QVariant& value)
{
    QVariant& slot = _values[key];
    if (slot == value) {
        return;
    }
    slot = value;
    Q_EMIT changed(key);
}

void DesktopUiPrefs::_set(const QString& key, const QVariant& value)
{
    if (!_loaded) {
        _setBeforeLoad.insert(key);
    }
    _apply(key, value);
    if (_prefs != nullptr) {
        writeUiPref(*_prefs, key, value);
    }
}

void DesktopUiPrefs::setCustomAccent(uint32_t argb)
{
    _set(kCustomAccent, qlonglong(argb == 0 ? 0U : (argb | 0xFF000000U)));
}

void DesktopUiPrefs::setMessageDensity(const QString& density)
{
    _set(kMessageDensity, oneOf(density, densities(), QStringLiteral("cozy")));
}

void DesktopUiPrefs::setBubbleShape(const QString& shape)
{
    _set(kBubbleShape, oneOf(shape, bubbleShapes(), QStringLiteral("medium")));
}

void DesktopUiPrefs::setSenderNameColors(const QString& mode)
{
    _set(kSenderNameColors, oneOf(mode, senderNameModes(), QStringLiteral("person")));
}

bool DesktopUiPrefs::syncPeerCosmeticAnim(bool on)
{
    if (_animatePeerCosmetics != on) {
        _animatePeerCosmetics = on;
        Q_EMIT changed(QStringLiteral("animate_peer_cosmetics"));
    }
    return on;
}

double DesktopUiPrefs::normalizeTextScale(std::optional<double> value)
{
    if (!value || !std::isfinite(*value)) {
        return 1.0;
    }
    double best = 0.9;
    for (double step : {0.9, 1.0, 1.15, 1.3, 1.5}) {
        // A later step only when strictly nearer: a tie keeps the smaller.
        if (std::abs(step - *value) < std::abs(best - *value)) {
            best = step;
        }
    }
    return best;
}

int DesktopUiPrefs::normalizeWallpaperDim(std::optional<int64_t> value)
{
    if (!value) {
        return 0;
    }
    const double rounded = std::round(static_cast<double>(*value) / 5.0) * 5.0;
    return static_cast<int>(std::clamp(rounded, 0.0, 70.0));
}

double DesktopUiPrefs::normalizePlayerVolume(std::optional<double> value)
{
    if (!value || !std::isfinite(*value)) {
        return 1.0;
    }
    return std::clamp(*value, 0.0, 1.0);
}

QString DesktopUiPrefs::normalizeThemeMode(const QString& text)
{
    const QString mode = text.trimmed();
    if (mode == QLatin1String("light") || mode == QLatin1String("auto")) {
        return mode;
    }
    return QStringLiteral("dark");
}

QString DesktopUiPrefs::oneOf(const QString& text, const QStringList& allowed, const QString& fallback)
{
    const QString trimmed = text.trimmed();
    return allowed.contains(trimmed) ? trimmed : fallback;
}

} // namespace quorvell
