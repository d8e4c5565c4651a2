#pragma once

// Runs DoubleRatchetV3::decrypt on one long-lived worker thread
// ("quorvell-decrypt"), away from the interface thread. Requests carry copies
// of everything (limits, state, message) and replies come back as values,
// matched by request id. A worker that cannot start, does not answer in time
// or cannot be reached is torn down and the request is decrypted in place
// with the same engine and the same result.

#include "core/lifetime.h"
#include "core/secret.h"
#include "ratchet/double_ratchet_v3.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvell {

class DiagLog;
class RuntimeContext;
class Scheduler;

// The worker reported a failure. what() is the text of the error raised on
// the worker, so callers classify it as they would an in-place failure.
class RemoteDecryptError : public std::runtime_error {
public:
    explicit RemoteDecryptError(const std::string& err)
        : std::runtime_error(err)
        , _err(err)
    {
    }
    const std::string& err() const { return _err; }

private:
    std::string _err;
};

struct DecryptWorkerOptions {
    static constexpr int64_t kStartTimeoutMs = 5'000;
    static constexpr int64_t kReplyTimeoutMs = 20'000;
    int64_t startTimeoutMs = kStartTimeoutMs;
    int64_t replyTimeoutMs = kReplyTimeoutMs;
    // Test seams, run on the worker thread: before it announces itself, and
    // before it handles each request (with the request id).
    std::function<void()> beforeReady;
    std::function<void(int64_t)> beforeRequest;
};

// Made by its owner (the controller), one per runtime; the owner's thread is
// the runtime's interface thread.
class DecryptWorker {
public:
    static constexpr char kWorkerName[] = "quorvell-decrypt";

    // Time-outs run on the runtime's scheduler, so tests drive them in
    // virtual time; failures go to the runtime's diagnostic log.
    explicit DecryptWorker(RuntimeContext& ctx, DecryptWorkerOptions options = {});
    // Requests still waiting fail with "decrypt worker died" on a later turn
    // of the event loop.
    ~DecryptWorker();
    DecryptWorker(const DecryptWorker&) = delete;
    DecryptWorker& operator=(const DecryptWorker&) = delete;

    // Same meaning and failures as DoubleRatchetV3::decrypt, or
    // RemoteDecryptError from the worker. Call on the owner's thread.
    QCoro::Task<DoubleRatchetDecryptResultV3> decrypt(QByteArray aad, QByteArray ciphertext, QString dhPubB64,
        int64_t n, int64_t pn, std::optional<SecretBytes<32>> messageKey, DoubleRatchetV3 engine,
        DoubleRatchetStateV3 state);

    bool running() const { return _link != nullptr && _ready; }
    bool startFailed() const { return _startFailed; }
    int startsAttempted() const { return _startsAttempted; }

    struct Request;
    struct Reply;
    struct Link;
    struct Waiter;

private:
    QCoro::Task<bool> _ensureStarted();
    QCoro::Task<bool> _start();
    // Ends the worker; the requests waiting on it fail on a later turn.
    void _teardown();
    void _onReady(uint64_t generation);
    void _onReply(uint64_t generation, std::shared_ptr<Reply> reply);

    Scheduler& _scheduler;
    DecryptWorkerOptions _options;
    DiagLog& _log;
    std::unique_ptr<QObject> _receiver; // replies are delivered through its thread
    std::shared_ptr<Link> _link; // present while a worker exists
    bool _ready = false;
    uint64_t _generation = 0;
    std::map<int64_t, std::shared_ptr<Waiter>> _pending;
    int64_t _nextRequestId = 1;
    std::shared_ptr<Waiter> _startWaiter;
    bool _startFailed = false;
    int _startsAttempted = 0;
    LifetimeGuard _lifetime;
};

} // namespace quorvell
