#include "desktop_root/desktop_small_services.h"

#include "channels/channel_bus.h"
#include "channels/host_channels.h"
#include "support/coro_test.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

TEST(DesktopSmallServices, TheUpdateCheckAsksTheHostAndSwallowsFailures)
{
    ChannelBus bus;
    QStringList methods;
    runTask(desktopUpdateCheck(bus)); // nobody answers: no trace
    bus.setMethodHandler(
        ChannelSide::host, QString::fromLatin1(host_channels::kUpdates), [&](const MethodCall& call, ReplySink reply) {
            methods << call.method;
            reply.error(QStringLiteral("not_configured"));
        });
    runTask(desktopUpdateCheck(bus));
    EXPECT_EQ(methods, QStringList{QStringLiteral("check")});
}

TEST(DesktopSmallServices, TheLogFolderShowsTheLogOrOpensTheFolder)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("logs"));
    QStringList revealed;
    QStringList opened;
    bool revealWorks = true;
    const DesktopLogFolderOpeners openers{[&](const QString& url) {
                                              revealed << url;
                                              return revealWorks;
                                          },
        [&](const QString& url) {
            opened << url;
            return true;
        }};
    openDesktopLogFolder(folder, openers);
    EXPECT_TRUE(revealed.isEmpty());
    EXPECT_EQ(opened, QStringList{QUrl::fromLocalFile(folder).toString()});
    EXPECT_TRUE(QDir(folder).exists()) << "made when missing";

    QFile log(QDir(folder).filePath(QStringLiteral("diag.log")));
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    log.close();
    openDesktopLogFolder(folder, openers);
    EXPECT_EQ(revealed, QStringList{QUrl::fromLocalFile(log.fileName()).toString()});
    EXPECT_EQ(opened.size(), 1);
    revealWorks = false; // no file manager on the bus
    openDesktopLogFolder(folder, openers);
    EXPECT_EQ(opened.size(), 2);
}

} // namespace
} // namespace quorvell::test
