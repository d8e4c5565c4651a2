#include "ratchet/decrypt_worker.h"

#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "core/scheduler.h"

#include <QMetaObject>

#include <algorithm>
#include <condition_variable>
#include <coroutine>
#include <cstring>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quorvell {

namespace {
constexpr char kWorkerDied[] = "decrypt worker died";
} // namespace

struct DecryptWorker::Request {
    int64_t id = 0;
    int maxSkip = DoubleRatchetV3::kDefaultMaxSkip;
    std::optional<int> maxStored;
    DoubleRatchetStateV3 state;
    QString dh;
    int64_t pn = 0;
    int64_t n = 0;
    QByteArray ct;
    std::optional<SecretBytes<32>> pre;
    QByteArray aad;
};

struct DecryptWorker::Reply {
    int64_t id = 0;
    std::optional<std::string> err;
    std::optional<DoubleRatchetDecryptResultV3> result;
};

// What the owner and one worker thread share. The worker holds it alive; the
// owner closes it on tear-down, after which nothing the worker sends arrives.
struct DecryptWorker::Link {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::unique_ptr<Request>> queue;
    bool closed = false;
    std::function<void()> deliverReady; // guarded by mutex
    std::function<void(std::shared_ptr<Reply>)> deliverReply; // guarded by mutex

    // False when the worker is gone (closed).
    bool send(std::unique_ptr<Request> request)
    {
        std::lock_guard lock(mutex);
        if (closed) {
            return false;
        }
        queue.push_back(std::move(request));
        wake.notify_one();
        return true;
    }
    void close()
    {
        std::lock_guard lock(mutex);
        closed = true;
        deliverReady = nullptr;
        deliverReply = nullptr;
        queue.clear();
        wake.notify_all();
    }
};

// One completion that any number of coroutines may await; completed once,
// by a reply, a time-out or a tear-down.
struct DecryptWorker::Waiter {
    bool done = false;
    bool timedOut = false;
    std::shared_ptr<Reply> reply;
    std::optional<std::string> error;
    std::vector<std::coroutine_handle<>> handles;

    void resumeAll()
    {
        auto hs = std::move(handles);
        handles.clear();
        for (auto h : hs) {
            h.resume();
        }
    }
    void complete(std::shared_ptr<Reply> r)
    {
        if (!done) {
            done = true;
            reply = std::move(r);
            resumeAll();
        }
    }
    void timeout()
    {
        if (!done) {
            done = true;
            timedOut = true;
            resumeAll();
        }
    }
    // Settled at once (a later time-out or reply no longer counts), but
    // resumed on a later turn: never from inside the caller, which may be a
    // destructor or a member function a resumed coroutine would re-enter.
    static void failLater(Scheduler& scheduler, std::shared_ptr<Waiter> w, const std::string& e)
    {
        if (w->done) {
            return;
        }
        w->done = true;
        w->error = e;
        scheduler.post([w] { w->resumeAll(); });
    }

    // Holds a plain pointer: the awaiting coroutine keeps the Waiter alive,
    // and an owning member could be released twice if the compiler copies or
    // destroys the awaiter more often than the language says.
    struct Awaiter {
        Waiter* w;
        bool await_ready() const noexcept { return w->done; }
        void await_suspend(std::coroutine_handle<> h) { w->handles.push_back(h); }
        void await_resume() const noexcept { }
    };
};

namespace {

void nameThisThread()
{
    // Thread names are limited to 15 characters.
    char name[16] = {};
    const std::string_view full(DecryptWorker::kWorkerName);
    std::memcpy(name, full.data(), std::min(full.size(), sizeof name - 1));
    pthread_setname_np(pthread_self(), name);
}

std::shared_ptr<DecryptWorker::Reply> handle(DecryptWorker::Request& req)
{
    auto reply = std::make_shared<DecryptWorker::Reply>();
    reply->id = req.id;
    try {
        DoubleRatchetV3 engine(req.maxSkip, req.maxStored);
        reply->result
            = engine.decrypt(req.aad, req.ct, req.dh, req.n, req.pn, req.pre ? &*req.pre : nullptr, req.state);
    } catch (const std::exception& e) {
        reply->err = e.what();
    } catch (...) {
        reply->err = "unknown decrypt failure";
    }
    return reply;
}

void workerMain(std::shared_ptr<DecryptWorker::Link> link, std::function<void()> beforeReady,
    std::function<void(int64_t)> beforeRequest)
{
    nameThisThread();
    if (beforeReady) {
        beforeReady();
    }
    {
        std::lock_guard lock(link->mutex);
        if (link->closed) {
            return;
        }
        link->deliverReady();
    }
    for (;;) {
        std::unique_ptr<DecryptWorker::Request> req;
        {
            std::unique_lock lock(link->mutex);
            link->wake.wait(lock, [&] { return link->closed || !link->queue.empty(); });
            if (link->closed) {
                return;
            }
            req = std::move(link->queue.front());
            link->queue.pop_front();
        }
        if (beforeRequest) {
            beforeRequest(req->id);
        }
        auto reply = handle(*req);
        req.reset(); // wipe the state copy before waiting again
        std::lock_guard lock(link->mutex);
        if (link->closed) {
            return;
        }
        link->deliverReply(std::move(reply));
    }
}

} // namespace

DecryptWorker::DecryptWorker(RuntimeContext& ctx, DecryptWorkerOptions options)
    : _scheduler(ctx.scheduler())
    , _options(std::move(options))
    , _log(ctx.diag())
    , _receiver(std::make_unique<QObject>())
{
}

DecryptWorker::~DecryptWorker()
{
    // Coroutines resumed by the failures below find this object gone.
    _lifetime.expire();
    _teardown();
    if (auto w = std::exchange(_startWaiter, nullptr)) {
        Waiter::failLater(_scheduler, w, kWorkerDied);
    }
}

void DecryptWorker::_onReady(uint64_t generation)
{
    if (generation == _generation && _startWaiter) {
        auto w = _startWaiter;
        w->complete(nullptr);
    }
}

void DecryptWorker::_onReply(uint64_t generation, std::shared_ptr<Reply> reply)
{
    if (generation != _generation) {
        return; // from a worker that was torn down
    }
    auto it = _pending.find(reply->id);
    if (it == _pending.end()) {
        return; // no longer waited for
    }
    auto w = it->second;
    _pending.erase(it);
    w->complete(std::move(reply));
}

void DecryptWorker::_teardown()
{
    if (_link) {
        _link->close();
        _link.reset();
    }
    _ready = false;
    ++_generation;
    auto pending = std::move(_pending);
    _pending.clear();
    for (auto& [id, w] : pending) {
        Waiter::failLater(_scheduler, w, kWorkerDied);
    }
}

QCoro::Task<bool> DecryptWorker::_start()
{
    ++_startsAttempted;
    const uint64_t generation = ++_generation;
    auto link = std::make_shared<Link>();
    QObject* receiver = _receiver.get();
    link->deliverReady = [this, receiver, generation] {
        QMetaObject::invokeMethod(
            receiver, [this, generation] { _onReady(generation); }, Qt::QueuedConnection);
    };
    link->deliverReply = [this, receiver, generation](std::shared_ptr<Reply> reply) {
        QMetaObject::invokeMethod(
            receiver, [this, generation, reply] { _onReply(generation, reply); }, Qt::QueuedConnection);
    };
    _link = link;
    _ready = false;
    auto waiter = std::make_shared<Waiter>();
    _startWaiter = waiter;

    bool spawned = true;
    try {
        std::thread(workerMain, link, _options.beforeReady, _options.beforeRequest).detach();
    } catch (const std::system_error&) {
        spawned = false;
    }
    const LifetimeToken alive = _lifetime.token();
    if (spawned) {
        const auto timer = _scheduler.singleShot(_options.startTimeoutMs, [waiter] { waiter->timeout(); });
        co_await Waiter::Awaiter{waiter.get()};
        if (!alive) {
            co_return false;
        }
        _scheduler.cancel(timer);
    }
    _startWaiter.reset();
    if (!spawned || waiter->timedOut || waiter->error || _link != link) {
        // A worker that cannot start is not tried again in this process.
        _startFailed = true;
        _log.event(QStringLiteral("ratchet"), QStringLiteral("decrypt_worker_start_failed"),
            {{QStringLiteral("spawned"), spawned}});
        _teardown();
        Waiter::failLater(_scheduler, waiter, "decrypt worker did not hand back a port");
        co_return false;
    }
    _ready = true;
    co_return true;
}

QCoro::Task<bool> DecryptWorker::_ensureStarted()
{
    if (_link && _ready) {
        co_return true;
    }
    if (_startFailed) {
        co_return false;
    }
    if (_startWaiter) {
        // A start is under way: share it.
        const LifetimeToken alive = _lifetime.token();
        auto w = _startWaiter;
        co_await Waiter::Awaiter{w.get()};
        if (!alive) {
            co_return false;
        }
        co_return _link != nullptr&& _ready;
    }
    co_return co_await _start();
}

QCoro::Task<DoubleRatchetDecryptResultV3> DecryptWorker::decrypt(QByteArray aad, QByteArray ciphertext,
    QString dhPubB64, int64_t n, int64_t pn, std::optional<SecretBytes<32>> messageKey, DoubleRatchetV3 engine,
    DoubleRatchetStateV3 state)
{
    const LifetimeToken alive = _lifetime.token();
    auto inPlace = [&]() {
        return engine.decrypt(aad, ciphertext, dhPubB64, n, pn, messageKey ? &*messageKey : nullptr, state);
    };
    const bool started = co_await _ensureStarted();
    if (!alive) {
        throw RemoteDecryptError(kWorkerDied);
    }
    if (!started || !_link) {
        co_return inPlace();
    }

    const int64_t id = _nextRequestId++;
    auto waiter = std::make_shared<Waiter>();
    _pending[id] = waiter;
    auto req = std::make_unique<Request>();
    req->id = id;
    req->maxSkip = engine.maxSkip();
    req->maxStored = engine.maxStoredSkipped();
    req->state = state.clone();
    req->dh = dhPubB64;
    req->pn = pn;
    req->n = n;
    req->ct = QByteArray(ciphertext.constData(), ciphertext.size());
    if (messageKey) {
        req->pre = cloneSecret(*messageKey);
    }
    req->aad = QByteArray(aad.constData(), aad.size());
    if (!_link->send(std::move(req))) {
        _pending.erase(id);
        _teardown();
        co_return inPlace();
    }

    const auto timer = _scheduler.singleShot(_options.replyTimeoutMs, [waiter] { waiter->timeout(); });
    co_await Waiter::Awaiter{waiter.get()};
    if (!alive) {
        throw RemoteDecryptError(kWorkerDied);
    }
    _scheduler.cancel(timer);
    if (waiter->timedOut) {
        // The request carried a copy of the state, so decrypting in place
        // starts from the same input; the stalled worker's reply is dropped.
        _log.event(QStringLiteral("ratchet"), QStringLiteral("decrypt_worker_timeout"), {});
        _pending.erase(id);
        _teardown();
        co_return inPlace();
    }
    if (waiter->error) {
        throw RemoteDecryptError(*waiter->error);
    }
    if (waiter->reply->err) {
        throw RemoteDecryptError(*waiter->reply->err);
    }
    co_return std::move(*waiter->reply->result);
}

} // namespace quorvell
