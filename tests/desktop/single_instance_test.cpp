#include "desktop/single_instance.h"

#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "support/coro_test.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>

#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace quorvell;
using quorvell::test::runTask;
using quorvell::test::spinUntil;

namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    QString support() const { return root.filePath("support"); }
    QString runtime() const
    {
        const QString dir = root.filePath("run");
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return dir;
    }
    QString tmp() const
    {
        const QString dir = root.filePath("tmp");
        QDir().mkpath(dir);
        return dir;
    }
    // This user's own socket directory in the temporary one.
    QString ownDir() const { return tmp() + "/quorvell-" + QString::number(::getuid()); }
    std::unique_ptr<SingleInstance> guard() { return SingleInstance::forApp(support(), runtime(), tmp()); }

    static void send(const QString& path, const QByteArray& bytes)
    {
        QLocalSocket s;
        s.connectToServer(path);
        ASSERT_TRUE(s.waitForConnected(1000));
        s.write(bytes);
        s.flush();
        s.waitForBytesWritten(1000);
        s.disconnectFromServer();
        if (s.state() != QLocalSocket::UnconnectedState) {
            s.waitForDisconnected(1000);
        }
    }
};

} // namespace

TEST_F(SingleInstanceTest, SocketNameAndPrivateDirectory)
{
    auto g = guard();
    const QString instanceDir = support() + "/single_instance";
    EXPECT_TRUE(QFileInfo(instanceDir).isDir());
    const QString path = g->socketPath();
    EXPECT_TRUE(path.startsWith(runtime() + "/qrvl-")) << path.toStdString();
    EXPECT_TRUE(path.endsWith(".sock"));
    EXPECT_EQ(QFileInfo(path).fileName().size(), QStringLiteral("qrvl-0123456789.sock").size());
    EXPECT_EQ(path, SingleInstance::socketPathFor(instanceDir, runtime()));

    // A runtime directory others can enter is not trusted, and an unset one
    // is no better: the socket goes into this user's own directory inside the
    // temporary one, never into the shared directory itself.
    QFile::setPermissions(runtime(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther
            | QFileDevice::ExeOther);
    auto fallback = SingleInstance::forApp(support(), root.filePath("run"), tmp());
    EXPECT_EQ(fallback->socketPath(), SingleInstance::socketPathFor(instanceDir, ownDir()));
    struct stat st { };
    ASSERT_EQ(::lstat(QFile::encodeName(ownDir()).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    auto unset = SingleInstance::forApp(support(), QString(), tmp());
    EXPECT_EQ(unset->socketPath(), fallback->socketPath());
    EXPECT_TRUE(runTask(unset->becomePrimary([]() -> QCoro::Task<void> { co_return; })));
    auto second = SingleInstance::forApp(support(), QString(), tmp());
    EXPECT_FALSE(runTask(second->becomePrimary([]() -> QCoro::Task<void> { co_return; })));
}

// Someone else got to the own directory's name first, or left it open: it is
// refused, and the process runs unguarded rather than put its socket there.
TEST_F(SingleInstanceTest, OwnSocketDirectoryThatIsNotPrivateIsRefused)
{
    const QString elsewhere = root.filePath("elsewhere");
    QDir().mkpath(elsewhere);
    QFile::setPermissions(elsewhere, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    struct Case {
        const char* name;
        std::function<bool()> prepare; // false: the case can't be set up here
    };
    const Case cases[] = {
        {"open to others", [&] { return QDir().mkpath(ownDir()) && ::chmod(QFile::encodeName(ownDir()), 0755) == 0; }},
        {"open to everyone",
            [&] { return QDir().mkpath(ownDir()) && ::chmod(QFile::encodeName(ownDir()), 0777) == 0; }},
        {"a link to a private directory", [&] { return QFile::link(elsewhere, ownDir()); }},
        {"a file", [&] { return QFile(ownDir()).open(QIODevice::WriteOnly); }},
        {"another user's",
            [&] {
                // Only a privileged test run can give a directory away.
                return ::geteuid() == 0 && QDir().mkpath(ownDir()) && ::chmod(QFile::encodeName(ownDir()), 0700) == 0
                    && ::chown(QFile::encodeName(ownDir()), 65534, 65534) == 0;
            }},
    };
    int ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(ownDir());
        QDir(ownDir()).removeRecursively();
        if (!c.prepare()) {
            continue;
        }
        ++ran;
        RuntimeContext ctx;
        QStringList log;
        ctx.diag().setSink([&](const QString&, const QString& line) { log << line; });
        auto g = SingleInstance::forApp(support(), QString(), tmp(), &ctx.diag());
        EXPECT_TRUE(g->socketPath().isEmpty());
        EXPECT_TRUE(runTask(g->becomePrimary([]() -> QCoro::Task<void> { co_return; })));
        runTask(g->sendFocus());
        EXPECT_EQ(log, QStringList({"event=startup.single_instance_unguarded err=socket_directory_not_private"}));
        EXPECT_TRUE(QDir(tmp()).entryList({"qrvl-*"}, QDir::AllEntries | QDir::System).isEmpty());
    }
    EXPECT_GE(ran, 4);
    QFile::remove(ownDir());
}

TEST_F(SingleInstanceTest, FirstBecomesPrimaryAndOnlyUserMayConnect)
{
    auto g = guard();
    EXPECT_TRUE(runTask(g->becomePrimary([]() -> QCoro::Task<void> { co_return; })));
    struct stat st { };
    ASSERT_EQ(::stat(QFile::encodeName(g->socketPath()).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u) << "the socket is restricted to its user";

    auto second = guard();
    EXPECT_FALSE(runTask(second->becomePrimary([]() -> QCoro::Task<void> { co_return; })));
}

TEST_F(SingleInstanceTest, MessagesThatCountAsFocus)
{
    auto g = guard();
    int focus = 0;
    ASSERT_TRUE(runTask(g->becomePrimary([&]() -> QCoro::Task<void> {
        ++focus;
        co_return;
    })));
    struct Case {
        QByteArray bytes;
        int expected;
    };
    const std::vector<Case> cases
        = {{"focus", 1}, {"focus\n", 1}, {"", 1}, {"  focus  ", 1}, {"hello", 0}, {"focus please", 0}};
    for (const auto& c : cases) {
        focus = 0;
        send(g->socketPath(), c.bytes);
        // A focus request sent after the case is accepted after it; once its
        // focus has come and no accepted connection is still open, the case's
        // connection has been handled too, and any call it made is counted.
        send(g->socketPath(), "focus");
        const auto allClosed = [&] {
            const auto sockets = g->findChildren<QLocalSocket*>();
            return std::all_of(sockets.begin(), sockets.end(),
                [](const QLocalSocket* s) { return s->state() == QLocalSocket::UnconnectedState; });
        };
        ASSERT_TRUE(spinUntil([&] { return focus >= c.expected + 1 && allClosed(); }, 2000)) << c.bytes.toStdString();
        EXPECT_EQ(focus, c.expected + 1) << c.bytes.toStdString();
    }
}

TEST_F(SingleInstanceTest, FocusActionFailureIsSwallowed)
{
    auto g = guard();
    int calls = 0;
    ASSERT_TRUE(runTask(g->becomePrimary([&]() -> QCoro::Task<void> {
        ++calls;
        throw std::runtime_error("window manager not ready");
        co_return;
    })));
    send(g->socketPath(), "focus");
    send(g->socketPath(), "focus");
    EXPECT_TRUE(spinUntil([&] { return calls == 2; }));
}

// What a process that ended uncleanly leaves behind: the probe is refused at
// once (not left to run out its time), the file is replaced and the new
// process serves the socket.
TEST_F(SingleInstanceTest, StaleSocketFromCrashedPrimaryIsRefusedAndReplaced)
{
    struct Case {
        const char* name;
        std::function<bool(const QString&)> leave;
    };
    const Case cases[] = {
        {"a bound socket nobody listens on",
            [](const QString& path) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                const QByteArray name = QFile::encodeName(path);
                if (fd < 0 || static_cast<size_t>(name.size()) >= sizeof(addr.sun_path)) {
                    return false;
                }
                std::memcpy(addr.sun_path, name.constData(), static_cast<size_t>(name.size()));
                const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
                ::close(fd); // the file stays, as after a kill
                return bound;
            }},
        {"a plain file in its place",
            [](const QString& path) {
                QFile stale(path);
                return stale.open(QIODevice::WriteOnly);
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeContext ctx;
        QStringList log;
        ctx.diag().setSink([&](const QString&, const QString& line) { log << line; });
        auto g = SingleInstance::forApp(support(), runtime(), tmp(), &ctx.diag());
        QFile::remove(g->socketPath());
        ASSERT_TRUE(c.leave(g->socketPath()));
        ASSERT_TRUE(QFileInfo::exists(g->socketPath()));
        EXPECT_TRUE(runTask(g->becomePrimary([]() -> QCoro::Task<void> { co_return; })));
        EXPECT_EQ(log, QStringList({"event=startup.single_instance_stale probe=refused"}));
        QLocalSocket probe;
        probe.connectToServer(g->socketPath());
        EXPECT_TRUE(probe.waitForConnected(1000));
        probe.abort();
        g.reset();
    }
}

TEST_F(SingleInstanceTest, SendFocusWithoutPrimaryDoesNotFail)
{
    auto g = guard();
    runTask(g->sendFocus());
}

// Two real processes of the application: the second start hands over to the
// first and exits with status 0; the first receives the focus request.
TEST(SingleInstanceProcess, SecondStartExitsZeroAndFocusesFirst)
{
    QTemporaryDir home;
    const QString runDir = home.filePath("run");
    QDir().mkpath(runDir);
    QFile::setPermissions(runDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_CACHE_HOME", home.filePath("cache"));
    env.insert("XDG_RUNTIME_DIR", runDir);
    env.insert("QT_QPA_PLATFORM", "offscreen");

    QProcess first;
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::MergedChannels);
    first.start(QUORVELL_HOST_BINARY, {});
    ASSERT_TRUE(first.waitForStarted(5000));
    QByteArray firstOut;
    const bool mounted = spinUntil(
        [&] {
            firstOut += first.readAll();
            return firstOut.contains("event=startup.root_mounted");
        },
        20000);
    ASSERT_TRUE(mounted) << firstOut.toStdString();
    // The application controller is started behind the window, once its
    // first frame has been painted.
    EXPECT_TRUE(spinUntil(
        [&] {
            firstOut += first.readAll();
            return firstOut.contains("event=startup.controller_created");
        },
        10000))
        << firstOut.toStdString();
    const auto paintedAt = firstOut.indexOf("event=startup.first_paint painted=true");
    EXPECT_GE(paintedAt, 0) << firstOut.toStdString();
    EXPECT_LT(paintedAt, firstOut.indexOf("event=startup.controller_created"));
    EXPECT_LT(firstOut.indexOf("event=startup.root_mounted"), paintedAt);

    QProcess second;
    second.setProcessEnvironment(env);
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QUORVELL_HOST_BINARY, {});
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAll().contains("event=startup.second_instance_exit"));

    EXPECT_TRUE(spinUntil(
        [&] {
            firstOut += first.readAll();
            return firstOut.contains("event=startup.single_instance_focus");
        },
        10000))
        << firstOut.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);
    first.kill();
    first.waitForFinished(5000);
}
