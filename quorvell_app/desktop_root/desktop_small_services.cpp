#include "desktop_root/desktop_small_services.h"

#include "channels/channel_bus.h"
#include "channels/host_channels.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace quorvell {

QCoro::Task<void> desktopUpdateCheck(ChannelBus& bus)
{
    try {
        co_await bus.invokeMethod(
            ChannelSide::host, QString::fromLatin1(host_channels::kUpdates), QStringLiteral("check"));
    } catch (...) {
        // Nothing to tell: a failed check leaves no trace.
    }
}

DesktopLogFolderOpeners desktopLogFolderOpeners()
{
    DesktopLogFolderOpeners openers;
    openers.reveal = [](const QString& fileUrl) {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
            QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("org.freedesktop.FileManager1"),
            QStringLiteral("ShowItems"));
        call << QStringList{fileUrl} << QString();
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
        return reply.type() == QDBusMessage::ReplyMessage;
    };
    openers.open = [](const QString& folderUrl) { return QDesktopServices::openUrl(QUrl(folderUrl)); };
    return openers;
}

void openDesktopLogFolder(const QString& logFolder, const DesktopLogFolderOpeners& openers)
{
    const QString log = QDir(logFolder).filePath(QStringLiteral("diag.log"));
    if (QFileInfo::exists(log) && openers.reveal && openers.reveal(QUrl::fromLocalFile(log).toString())) {
        return;
    }
    QDir().mkpath(logFolder);
    if (openers.open) {
        openers.open(QUrl::fromLocalFile(logFolder).toString());
    }
}

} // namespace quorvell
