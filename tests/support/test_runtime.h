#pragma once

// One application runtime for a test: a temporary folder behind every
// directory the runtime asks for, one virtual scheduler (and so one clock),
// an in-memory keychain, a captured diagnostic log and, when asked for, the
// real store in the folder. Each TestRuntime shares nothing with another.

#include "core/path_provider.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "core/secret.h"
#include "security/keychain_backend.h"
#include "storage/app_db.h"
#include "storage/sql_database.h"
#include "support/coro_test.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace quorvell::test {

inline SecretBuffer secret(const char* text)
{
    return SecretBuffer(QByteArray(text));
}

class TestRuntime {
public:
    static constexpr int64_t kStartMs = ManualScheduler::kDefaultStartMs;
    // How far drive() may move virtual time before it gives up.
    static constexpr int64_t kDriveBoundMs = 24LL * 3600 * 1000;
    // How long drive() waits in real time for another thread's answer.
    static constexpr int kRealBoundMs = 10000;

    explicit TestRuntime(int64_t startMs = kStartMs);
    ~TestRuntime();
    TestRuntime(const TestRuntime&) = delete;
    TestRuntime& operator=(const TestRuntime&) = delete;

    int64_t nowMs() const { return scheduler->nowMs(); }
    // Moves virtual time (the clock and every timer together).
    void advanceMs(int64_t ms) { scheduler->advanceMs(ms); }

    // A preferences store in the temporary folder, installed in the runtime.
    PreferencesStore& installPrefs();
    int countLog(const QString& needle) const;

    // The real store of this runtime, in the temporary folder.
    QString dbPath() { return AppDb::databasePath(ctx); }
    QString docsDir() const { return ctx.paths().applicationDocumentsDirectory(); }
    std::unique_ptr<AppDb> openStore(const char* pass = "pass-1", bool shared = true);
    // A raw keyed connection to the store file, for fixtures and checks.
    std::unique_ptr<SqlDatabase> rawStore(const char* pass = "pass-1");

    // Runs the task to its end in virtual time: whenever nothing on the event
    // loop is ready, time jumps to the next timer; only with no timer pending
    // does it wait (in real time, bounded) for an answer from another thread.
    // So a timer fires before another thread's answer: a test that needs the
    // answer before a time-out runs the task with runTask() and moves time
    // itself. lastWaitMs then tells how much virtual time passed. Throws
    // TaskTimedOut when the next timer lies beyond boundMs or after
    // kRealBoundMs of real waiting (stretched by QUORVELL_TEST_TIME_SCALE).
    template <class T> T drive(QCoro::Task<T> task, int64_t boundMs = kDriveBoundMs)
    {
        auto started = startTask(std::move(task));
        const int64_t start = nowMs();
        QElapsedTimer realWait;
        realWait.start();
        for (;;) {
            drainEvents();
            if (started.done()) {
                break;
            }
            if (const auto due = scheduler->nextDueMs()) {
                if (*due - start > boundMs) {
                    lastWaitMs = nowMs() - start;
                    throw TaskTimedOut();
                }
                scheduler->advanceMs(std::max<int64_t>(0, *due - nowMs()));
                realWait.restart();
                continue;
            }
            if (realWait.elapsed() > scaledWaitMs(kRealBoundMs)) {
                lastWaitMs = nowMs() - start;
                throw TaskTimedOut();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        lastWaitMs = nowMs() - start;
        return started.take();
    }

    // Handles what the event loop has ready, including what that posts.
    static void drainEvents();

    QTemporaryDir dir;
    std::shared_ptr<ManualScheduler> scheduler;
    RuntimeContext ctx;
    std::shared_ptr<InMemoryKeychainBackend> keychain;
    std::shared_ptr<PreferencesStore> prefs;
    QStringList logLines;
    int64_t lastWaitMs = 0;
};

// A GoogleTest fixture that is a TestRuntime.
class RuntimeTest : public ::testing::Test, public TestRuntime { };

} // namespace quorvell::test
