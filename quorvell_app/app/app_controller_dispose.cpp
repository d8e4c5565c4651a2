// Teardown: stops everything the controller runs and releases what it owns,
// so that the root can quit or build a fresh controller. Every step runs even
// when an earlier one failed (a store left open or a stream left unclosed
// would outlive the controller that replaces this one); the first failure is
// reported at the end.

#include "app/app_controller.h"

#include "session/account_session.h"

#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "diagnostics/short_reason.h"
#include "ratchet/decrypt_worker.h"
#include "sessions/key_bundle_source.h"
#include "sessions/session_manager_v1.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db.h"
#include "transport/keys_client.h"

namespace quorvell {

QCoro::Task<void> AppController::dispose()
{
    QPointer<AppController> self(this);
    if (_disposed) {
        co_return;
    }
    _disposed = true;
    std::exception_ptr firstFailure;
    QString firstStep;
    auto note = [&](const char* step) {
        if (!firstFailure) {
            firstFailure = std::current_exception();
            firstStep = QString::fromLatin1(step);
        }
    };

    try {
        co_await _transportPaths->_shutdownTransportPaths();
    } catch (...) {
        note("transport_paths");
    }
    if (!self) {
        co_return;
    }

    _connectivity->_cancelRuntimeTimers();
    _foreground->_stopPowerAndConnectivityWatchers();
    // Lock-manager and own change listeners.
    disconnect(_security.get(), nullptr, this, nullptr);
    disconnect(_router.get(), nullptr, this, nullptr);
    disconnect(&_ctx.changes(), nullptr, this, nullptr);
    // The session's services stop newest first.
    _session->stop();
    _connectivity->relayReconnectKickTimer().cancel();

    if (_relay) {
        try {
            QCoro::Task<void> closing = _relay->close();
            co_await std::move(closing);
        } catch (...) {
            note("relay_close");
        }
        if (!self) {
            co_return;
        }
    }
    if (_keys) {
        try {
            _keys->close();
        } catch (...) {
            note("keys_close");
        }
    }

    // No decryption outlives the controller: the session manager goes, then
    // the worker thread ends here and requests still waiting fail on a later
    // turn.
    _ratchetV3.reset();
    _ratchetV1.reset();
    _connectivity->_closeRelayCompanions();
    _bundleSource.reset();
    _decryptWorker.reset();

    if (_db) {
        try {
            co_await _db->close();
        } catch (...) {
            note("db_close");
        }
        if (!self) {
            co_return;
        }
    }

    _security->dispose();

    // The runtime's hub outlives the controller: from here on this
    // controller raises nothing on it.
    _changesClosed = true;
    Q_EMIT streamsClosed();

    if (firstFailure) {
        try {
            std::rethrow_exception(firstFailure);
        } catch (const std::exception& e) {
            _ctx.diag().event(QStringLiteral("lifecycle"), QStringLiteral("dispose_failed"),
                {{QStringLiteral("step"), firstStep}, {QStringLiteral("err"), shortErrorTag(e)}});
        } catch (...) {
            _ctx.diag().event(
                QStringLiteral("lifecycle"), QStringLiteral("dispose_failed"), {{QStringLiteral("step"), firstStep}});
        }
        std::rethrow_exception(firstFailure);
    }
}

} // namespace quorvell
