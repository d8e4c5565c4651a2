#include "channels/channel_bus.h"

#include <QMetaObject>

namespace quorvell {

namespace {
const ChannelMap kEmptyMap;
} // namespace

const ChannelMap& MethodCall::args() const
{
    const auto* m = arguments.map();
    return m != nullptr ? *m : kEmptyMap;
}

struct ChannelBus::CallState {
    bool done = false;
    ChannelResult result;
    std::coroutine_handle<> handle;
    void complete(ChannelResult r)
    {
        if (done) {
            return;
        }
        done = true;
        result = std::move(r);
        if (handle) {
            auto h = handle;
            handle = {};
            h.resume();
        }
    }
};

// Holds a plain pointer: the awaiting coroutine keeps the state alive, and
// GCC 12 may destroy awaiter temporaries more often than the language says.
struct ChannelBus::CallAwaiter {
    CallState* state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { state->handle = h; }
    void await_resume() const noexcept { }
};

struct ReplySink::State {
    QPointer<ChannelBus> bus;
    std::shared_ptr<ChannelBus::CallState> call;
    bool answered = false;

    void answer(ChannelResult result)
    {
        if (answered) {
            return;
        }
        answered = true;
        if (!bus) {
            return;
        }
        auto target = call;
        bus->_post([target, result = std::move(result)]() mutable { target->complete(std::move(result)); });
    }
    ~State()
    {
        // Every copy went without an answer: the caller gets none.
        answer(ChannelResult::success());
    }
};

void ReplySink::send(ChannelResult result) const
{
    if (_state) {
        _state->answer(std::move(result));
    }
}

bool ReplySink::answered() const
{
    return _state && _state->answered;
}

void EventSink::success(ChannelValue event) const
{
    if (_bus) {
        _bus->_emit(_channel, _generation, {ChannelEvent::Kind::value, std::move(event), {}});
    }
}

void EventSink::error(QString code, std::optional<QString> message, ChannelValue details) const
{
    if (_bus) {
        _bus->_emit(_channel, _generation,
            {ChannelEvent::Kind::error, {}, {std::move(code), std::move(message), std::move(details)}});
    }
}

void EventSink::endOfStream() const
{
    if (_bus) {
        _bus->_emit(_channel, _generation, {ChannelEvent::Kind::endOfStream, {}, {}});
    }
}

bool EventSink::isActive() const
{
    return _bus && _bus->_sinkActive(_channel, _generation);
}

EventSubscription::EventSubscription(EventSubscription&& other) noexcept
    : _bus(std::move(other._bus))
    , _channel(std::move(other._channel))
    , _id(std::exchange(other._id, 0))
{
}

EventSubscription& EventSubscription::operator=(EventSubscription&& other) noexcept
{
    if (this != &other) {
        cancel();
        _bus = std::move(other._bus);
        _channel = std::move(other._channel);
        _id = std::exchange(other._id, 0);
    }
    return *this;
}

void EventSubscription::cancel()
{
    if (_bus && _id != 0) {
        _bus->_unlisten(_channel, _id);
    }
    _id = 0;
}

ChannelBus::ChannelBus(QObject* parent)
    : QObject(parent)
{
}

ChannelBus::~ChannelBus() = default;

void ChannelBus::_post(std::function<void()> fn)
{
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void ChannelBus::setMethodHandler(ChannelSide side, const QString& channel, MethodHandler handler)
{
    const int s = static_cast<int>(side);
    if (!handler) {
        _handlers[s].erase(channel);
        _order[s].removeAll(channel);
        return;
    }
    if (!_handlers[s].count(channel)) {
        _order[s].append(channel);
    }
    _handlers[s][channel] = std::move(handler);
}

bool ChannelBus::hasMethodHandler(ChannelSide side, const QString& channel) const
{
    return _handlers[static_cast<int>(side)].count(channel) != 0;
}

QStringList ChannelBus::methodChannels(ChannelSide side) const
{
    return _order[static_cast<int>(side)];
}

QCoro::Task<ChannelResult> ChannelBus::invokeMethod(
    ChannelSide target, QString channel, QString method, ChannelValue arguments)
{
    auto state = std::make_shared<CallState>();
    MethodCall call{std::move(method), std::move(arguments)};
    _post([this, target, channel, call, state] { _dispatch(target, channel, call, state); });
    co_await CallAwaiter{state.get()};
    ChannelResult result = state->result;
    co_return result;
}

void ChannelBus::send(ChannelSide target, const QString& channel, const QString& method, ChannelValue arguments)
{
    auto state = std::make_shared<CallState>();
    MethodCall call{method, std::move(arguments)};
    _post([this, target, channel, call, state] { _dispatch(target, channel, call, state); });
}

void ChannelBus::_dispatch(
    ChannelSide target, const QString& channel, const MethodCall& call, std::shared_ptr<CallState> state)
{
    const auto& handlers = _handlers[static_cast<int>(target)];
    auto it = handlers.find(channel);
    if (it == handlers.end()) {
        state->complete(ChannelResult::noHandler());
        return;
    }
    MethodHandler handler = it->second; // the handler may replace itself
    auto reply = std::make_shared<ReplySink::State>();
    reply->bus = this;
    reply->call = std::move(state);
    handler(call, ReplySink(std::move(reply)));
}

void ChannelBus::setStreamHandler(const QString& channel, StreamHandler* handler)
{
    auto& stream = _streams[channel];
    if (handler != nullptr && !_streamOrder.contains(channel)) {
        _streamOrder.append(channel);
    }
    if (handler == nullptr) {
        _streamOrder.removeAll(channel);
        if (stream.listening) {
            stream.listening = false;
            ++stream.generation;
        }
    }
    stream.handler = handler;
}

bool ChannelBus::hasStreamHandler(const QString& channel) const
{
    auto it = _streams.find(channel);
    return it != _streams.end() && it->second.handler != nullptr;
}

QStringList ChannelBus::eventChannels() const
{
    return _streamOrder;
}

int ChannelBus::listenerCount(const QString& channel) const
{
    auto it = _streams.find(channel);
    return it == _streams.end() ? 0 : static_cast<int>(it->second.listeners.size());
}

EventSubscription ChannelBus::listen(
    const QString& channel, std::function<void(const ChannelEvent&)> onEvent, ChannelValue arguments)
{
    auto& stream = _streams[channel];
    const uint64_t id = _nextListener++;
    const bool first = stream.listeners.empty() && !stream.listening;
    stream.listeners.emplace(id, std::move(onEvent));
    if (first) {
        _post([this, channel, arguments] {
            auto& s = _streams[channel];
            if (s.listeners.empty() || s.listening) {
                return;
            }
            auto listeners = s.listeners;
            if (s.handler == nullptr) {
                s.listeners.clear();
                for (auto& [lid, fn] : listeners) {
                    fn({ChannelEvent::Kind::noHandler, {}, {}});
                }
                return;
            }
            s.listening = true;
            const uint64_t generation = ++s.generation;
            if (auto error = s.handler->onListen(arguments, EventSink(this, channel, generation))) {
                auto& after = _streams[channel];
                after.listening = false;
                ++after.generation;
                auto current = after.listeners;
                after.listeners.clear();
                for (auto& [lid, fn] : current) {
                    fn({ChannelEvent::Kind::error, {}, *error});
                }
            }
        });
    }
    return EventSubscription(this, channel, id);
}

void ChannelBus::_unlisten(const QString& channel, uint64_t id)
{
    auto it = _streams.find(channel);
    if (it == _streams.end() || it->second.listeners.erase(id) == 0) {
        return;
    }
    auto& stream = it->second;
    if (stream.listeners.empty() && stream.listening) {
        stream.listening = false;
        ++stream.generation; // events already on their way are dropped
        _post([this, channel] {
            auto& s = _streams[channel];
            if (s.handler != nullptr) {
                s.handler->onCancel({});
            }
        });
    }
}

bool ChannelBus::_sinkActive(const QString& channel, uint64_t generation) const
{
    auto it = _streams.find(channel);
    return it != _streams.end() && it->second.listening && it->second.generation == generation;
}

void ChannelBus::_emit(const QString& channel, uint64_t generation, const ChannelEvent& event)
{
    _post([this, channel, generation, event] {
        if (!_sinkActive(channel, generation)) {
            return;
        }
        auto& s = _streams[channel];
        auto listeners = s.listeners;
        if (event.kind == ChannelEvent::Kind::endOfStream) {
            s.listeners.clear();
            s.listening = false;
            ++s.generation;
        }
        for (auto& [id, fn] : listeners) {
            // A listener that an earlier one cancelled hears nothing more.
            if (event.kind == ChannelEvent::Kind::endOfStream || _streams[channel].listeners.count(id)) {
                fn(event);
            }
        }
    });
}

} // namespace quorvell
