#pragma once

// A runtime with an in-memory keychain, a preferences file in a temporary
// folder, virtual time and a captured diagnostic log.

#include "core/clock.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "security/keychain_backend.h"
#include "security/serialized_secure_storage.h"
#include "support/coro_test.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace quorvell::test {

class SecurityFixture : public ::testing::Test {
protected:
    SecurityFixture()
        : clock(std::make_shared<ManualClock>(kStartMs))
        , ctx(clock)
        , scheduler(std::make_shared<ManualScheduler>(kStartMs))
        , keychain(std::make_shared<InMemoryKeychainBackend>())
    {
        ctx.setScheduler(scheduler);
        SerializedSecureStorage::installBackend(ctx, keychain);
        ctx.diag().setSink([this](const QString&, const QString& line) { logLines << line; });
    }

    // A preferences store in the temporary folder, installed in the runtime.
    PreferencesStore& installPrefs()
    {
        if (!prefs) {
            prefs = std::make_shared<PreferencesStore>(dir.filePath(QStringLiteral("prefs.json")));
            ctx.setPreferences(prefs);
        }
        return *prefs;
    }

    // Runs a task to its end, moving virtual time on in 10 ms steps while it
    // waits. virtualMs() then tells how long it waited.
    template <class T> T drive(QCoro::Task<T> task)
    {
        struct State {
            bool done = false;
            std::exception_ptr error;
            std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        };
        auto st = std::make_shared<State>();
        auto runner = [](QCoro::Task<T> t, std::shared_ptr<State> s) -> QCoro::Task<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(t);
                    s->value.emplace(true);
                } else {
                    s->value.emplace(co_await std::move(t));
                }
            } catch (...) {
                s->error = std::current_exception();
            }
            s->done = true;
        };
        const int64_t start = scheduler->nowMs();
        runner(std::move(task), st).then([] {});
        for (int step = 0; step < 100000 && !st->done; ++step) {
            QCoreApplication::processEvents();
            if (!st->done) {
                scheduler->advanceMs(10);
            }
        }
        lastWaitMs = scheduler->nowMs() - start;
        if (!st->done) {
            throw TaskTimedOut();
        }
        if (st->error) {
            std::rethrow_exception(st->error);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*st->value);
        }
    }

    int countLog(const QString& needle) const
    {
        int n = 0;
        for (const auto& l : logLines) {
            n += l.contains(needle) ? 1 : 0;
        }
        return n;
    }

    static constexpr int64_t kStartMs = 1'700'000'000'000;
    QTemporaryDir dir;
    std::shared_ptr<ManualClock> clock;
    RuntimeContext ctx;
    std::shared_ptr<ManualScheduler> scheduler;
    std::shared_ptr<InMemoryKeychainBackend> keychain;
    std::shared_ptr<PreferencesStore> prefs;
    QStringList logLines;
    int64_t lastWaitMs = 0;
};

inline KeychainException platformFailure(const char* code, const char* message = "", const char* details = "")
{
    return KeychainException(QString::fromLatin1(code), QString::fromLatin1(message), QString::fromLatin1(details));
}

} // namespace quorvell::test
