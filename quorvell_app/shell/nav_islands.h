#pragma once

#include "design/controls.h"
#include "shell/desktop_shell_state.h"

#include <QWidget>

#include <functional>

namespace quorvell {

class Avatar;

enum class ConnectionStatus { connected, connecting, offline };

// What the islands show, one record per rail snapshot.
struct NavIslandsData {
    int chatsUnread = 0; // conversations with unread messages, not messages
    int roomsUnread = 0;
    QString nickname;
    QImage avatar;
    QString frameId;
    int supportUnread = 0;
    bool supportAwaitingReply = false;
    ConnectionStatus connection = ConnectionStatus::connecting;
};

namespace nav_islands {
// "99+" from 100 on; nothing for 0.
QString badgeText(int count);
// The wide layout: the row is never narrower than 232 (clipped instead).
double rowWidth(double offered);
double utilityWidth(double offered);
} // namespace nav_islands

// One round button of the islands: a glyph (or the own avatar), a badge or
// a dot, a scale that answers hover and press, and a turn per tap for the
// settings gear.
class NavButton : public DControl {
    Q_OBJECT
public:
    NavButton(QString label, QString tooltip, DGlyph icon, std::function<void()> onTap, bool compact,
        QWidget* parent = nullptr);
    void setSelected(bool selected);
    void setBadge(int count, bool dot);
    void setSpinOnTap(bool spin) { _spinOnTap = spin; }
    void setContent(QWidget* content); // instead of the glyph
    // The connection dot at the content's bottom-right corner.
    void setStatusDot(std::optional<QRgb> color);
    bool selected() const { return _selected; }
    int spins() const { return _spins; }
    QString badgeText() const { return nav_islands::badgeText(_badge); }
    int badge() const { return _badge; }
    bool dot() const { return _dot; }
    // The glyph's box in button coordinates (badges sit against it).
    QRectF glyphBox() const;
    QRectF contentBox() const;
    double shownScale() const { return _scale.value(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _refresh();
    DGlyph _icon;
    std::function<void()> _onTap;
    bool _compact;
    bool _selected = false;
    bool _spinOnTap = false;
    int _spins = 0;
    int _badge = 0;
    bool _dot = false;
    QWidget* _content = nullptr;
    std::optional<QRgb> _statusDot;
    DValueTween _scale;
    DValueTween _turns;
    DColorTween _fill;
    class DesktopTooltip* _tooltip = nullptr;
};

// The two frosted islands at the foot of the list: the own profile and
// settings, and the chats and rooms tabs with a sliding selection pill.
class DesktopNavIslands : public QWidget {
    Q_OBJECT
public:
    // Room around the islands for their shadows and the badges that stick out.
    static constexpr int kMargin = 16;
    struct Callbacks {
        std::function<void(DesktopSection)> onSection;
        std::function<void()> onProfile;
        std::function<void()> onSettings;
    };
    DesktopNavIslands(
        DesktopSection section, NavIslandsData data, bool compact, Callbacks callbacks, QWidget* parent = nullptr);
    void setSection(DesktopSection section);
    NavButton* tab(int index) const { return _tabs.value(index); }
    NavButton* settingsButton() const { return _settings; }
    NavButton* profileButton() const { return _profile; }
    // The pill as drawn now (tabs island coordinates), and its opacity.
    QRectF pillRect() const;
    double pillOpacity() const { return _pillOpacity.value(); }
    QRgb statusColor() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _relayout();
    QRectF _slot(int index) const;
    int _selectedIndex() const;
    DesktopSection _section;
    NavIslandsData _data;
    bool _compact;
    Callbacks _cb;
    QRectF _utility;
    QRectF _tabsBox;
    NavButton* _profile;
    NavButton* _settings;
    QList<NavButton*> _tabs;
    Avatar* _avatar;
    QWidget* _badges;
    DValueTween _pillX;
    DValueTween _pillOpacity;
};

} // namespace quorvell
