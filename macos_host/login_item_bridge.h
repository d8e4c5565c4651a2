#pragma once

#include "channels/channel_bus.h"

#include <QObject>
#include <QString>

// The Exec value of a desktop entry that starts `program` with no arguments:
// the path quoted, with the characters the entry format reserves escaped, so
// that a path with blanks, quotes, '$' or '%' starts the same program.
QString autostartExecValue(const QString& program);

// "quorvell/login_item": starting at login is the XDG autostart entry
// "quorvell.desktop" in the user's configuration folder. The entry is there
// and not hidden: enabled. Linux needs no approval for it.
class LoginItemBridge final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kEntryName = "quorvell.desktop";

    // `configHome` is the XDG configuration folder ($XDG_CONFIG_HOME or
    // ~/.config); `program` the executable the entry starts.
    LoginItemBridge(QString configHome, QString program, QObject* parent = nullptr);
    void attach(quorvell::ChannelBus& bus);

    QString entryPath() const;
    bool isEnabled() const;
    // Writes or removes the entry; the reason when that fails.
    std::optional<QString> setEnabled(bool enabled);

private:
    QString _configHome;
    QString _program;
};
