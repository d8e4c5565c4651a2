#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <map>
#include <optional>
#include <set>

namespace quorvell {

class PreferencesStore;
class RuntimeContext;

// The desktop interface's own settings, one value per "desktop_*_v1" key,
// shared by every window of a runtime (`of(ctx)`). Until load() has read the
// store each holds its default. A setter changes the value first and then
// writes it; a failed write keeps the new value for the rest of the run.
class DesktopUiPrefs : public QObject {
    Q_OBJECT
public:
    static DesktopUiPrefs& of(RuntimeContext& ctx);

    // Reads every key once per runtime. A key set meanwhile keeps the
    // setter's value; a key stored with the wrong type falls back to its
    // default alone.
    void load(PreferencesStore* prefs);
    bool isLoaded() const { return _loaded; }
    // Where setters write (load sets it too); none: values change in memory only.
    void setStore(PreferencesStore* prefs) { _prefs = prefs; }

    bool enterToSend() const { return _values.at(kEnterToSend).toBool(); }
    bool messageHoverBar() const { return _values.at(kMessageHoverBar).toBool(); }
    bool linkPreviews() const { return _values.at(kLinkPreviews).toBool(); }
    bool doubleClickReply() const { return _values.at(kDoubleClickReply).toBool(); }
    QString themeMode() const { return _values.at(kThemeMode).toString(); }
    QString preferredCameraId() const { return _values.at(kPreferredCamera).toString(); }
    QString preferredMicId() const { return _values.at(kPreferredMic).toString(); }
    QString preferredSpeakerId() const { return _values.at(kPreferredSpeaker).toString(); }
    uint32_t customAccentArgb() const { return static_cast<uint32_t>(_values.at(kCustomAccent).toLongLong()); }
    double textScale() const { return _values.at(kTextScale).toDouble(); }
    double playerVolume() const { return _values.at(kPlayerVolume).toDouble(); }
    QString callMiniCorner() const { return _values.at(kCallMiniCorner).toString(); }
    bool closeToTray() const { return _values.at(kCloseToTray).toBool(); }
    bool callInOwnWindow() const { return _values.at(kCallInOwnWindow).toBool(); }
    bool callWindowPinned() const { return _values.at(kCallWindowPinned).toBool(); }
    QString messageDensity() const { return _values.at(kMessageDensity).toString(); }
    QString bubbleShape() const { return _values.at(kBubbleShape).toString(); }
    int wallpaperDim() const { return _values.at(kWallpaperDim).toInt(); }
    QString senderNameColors() const { return _values.at(kSenderNameColors).toString(); }
    // Mirrors the controller's switch for animating other people's profile
    // decorations; not stored.
    bool animatePeerCosmetics() const { return _animatePeerCosmetics; }

    void setEnterToSend(bool on) { _set(kEnterToSend, on); }
    void setMessageHoverBar(bool on) { _set(kMessageHoverBar, on); }
    void setLinkPreviews(bool on) { _set(kLinkPreviews, on); }
    void setDoubleClickReply(bool on) { _set(kDoubleClickReply, on); }
    void setThemeMode(const QString& mode) { _set(kThemeMode, normalizeThemeMode(mode)); }
    void setPreferredCamera(const QString& id) { _set(kPreferredCamera, id); }
    void setPreferredMic(const QString& id) { _set(kPreferredMic, id); }
    void setPreferredSpeaker(const QString& id) { _set(kPreferredSpeaker, id); }
    // 0 clears the custom accent; any other colour is made fully opaque.
    void setCustomAccent(uint32_t argb);
    void setTextScale(double scale) { _set(kTextScale, normalizeTextScale(scale)); }
    void setPlayerVolume(double volume) { _set(kPlayerVolume, normalizePlayerVolume(volume)); }
    void setCallMiniCorner(const QString& corner) { _set(kCallMiniCorner, corner); }
    void setCloseToTray(bool on) { _set(kCloseToTray, on); }
    void setCallInOwnWindow(bool on) { _set(kCallInOwnWindow, on); }
    void setCallWindowPinned(bool on) { _set(kCallWindowPinned, on); }
    void setMessageDensity(const QString& density);
    void setBubbleShape(const QString& shape);
    void setWallpaperDim(int64_t percent) { _set(kWallpaperDim, normalizeWallpaperDim(percent)); }
    void setSenderNameColors(const QString& mode);
    bool syncPeerCosmeticAnim(bool on);

    // The rules applied to stored and new values.
    static double normalizeTextScale(std::optional<double> value);
    static int normalizeWallpaperDim(std::optional<int64_t> value);
    static double normalizePlayerVolume(std::optional<double> value);
    static QString normalizeThemeMode(const QString& text);
    static QString oneOf(const QString& text, const QStringList& allowed, const QString& fallback);

    static inline const QString kEnterToSend = QStringLiteral("desktop_enter_to_send_v1");
    static inline const QString kMessageHoverBar = QStringLiteral("desktop_message_hover_bar_v1");
    static inline const QString kLinkPreviews = QStringLiteral("desktop_link_previews_v1");
    static inline const QString kDoubleClickReply = QStringLiteral("desktop_double_click_reply_v1");
    static inline const QString kThemeMode = QStringLiteral("desktop_theme_mode_v1");
    static inline const QString kPreferredCamera = QStringLiteral("desktop_preferred_camera_v1");
    static inline const QString kPreferredMic = QStringLiteral("desktop_preferred_mic_v1");
    static inline const QString kPreferredSpeaker = QStringLiteral("desktop_preferred_speaker_v1");
    static inline const QString kCustomAccent = QStringLiteral("desktop_custom_accent_v1");
    static inline const QString kTextScale = QStringLiteral("desktop_text_scale_v1");
    static inline const QString kPlayerVolume = QStringLiteral("desktop_player_volume_v1");
    static inline const QString kCallMiniCorner = QStringLiteral("desktop_call_mini_corner_v1");
    static inline const QString kCloseToTray = QStringLiteral("desktop_close_to_tray_v1");
    static inline const QString kCallInOwnWindow = QStringLiteral("desktop_call_in_own_window_v1");
    static inline const QString kCallWindowPinned = QStringLiteral("desktop_call_window_pinned_v1");
    static inline const QString kMessageDensity = QStringLiteral("desktop_message_density_v1");
    static inline const QString kBubbleShape = QStringLiteral("desktop_bubble_shape_v1");
    static inline const QString kWallpaperDim = QStringLiteral("desktop_wallpaper_dim_v1");
    static inline const QString kSenderNameColors = QStringLiteral("desktop_sender_name_colors_v1");

    DesktopUiPrefs();

Q_SIGNALS:
    // A setting changed (its key; "animate_peer_cosmetics" for the mirror).
    void changed(const QString& key);

private:
    void _set(const QString& key, const QVariant& value);
    void _apply(const QString& key, const QVariant& value);

    std::map<QString, QVariant> _values;
    std::set<QString> _setBeforeLoad;
    PreferencesStore* _prefs = nullptr;
    bool _loaded = false;
    bool _loading = false;
    bool _animatePeerCosmetics = true;
};

} // namespace quorvell
