#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace quorvell {

class ChannelBus;

// The manual update check: asks the host, never fails to its caller (here
// the package manager updates, and the host says so).
QCoro::Task<void> desktopUpdateCheck(ChannelBus& bus);

// Shows the diagnostics log: the file selected in the file manager when it
// exists (FileManager1's ShowItems), else the folder, made if missing and
// opened with the desktop's handler. `reveal` and `open` stand in for the
// desktop in tests; errors are ignored.
struct DesktopLogFolderOpeners {
    std::function<bool(const QString& fileUrl)> reveal;
    std::function<bool(const QString& folderUrl)> open;
};
DesktopLogFolderOpeners desktopLogFolderOpeners();
void openDesktopLogFolder(const QString& logFolder, const DesktopLogFolderOpeners& openers);

} // namespace quorvell
