// AnyStream: a boxed asynchronous byte stream (TCP, TLS over anything, a
// SOCKS tunnel, a Tor stream) that models Asio's AsyncReadStream and
// AsyncWriteStream, so Beast and ssl::stream can run over it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace brisolt {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

using IoHandler = std::function<void(error_code, std::size_t)>;

class AsyncReadWrite {
public:
    virtual ~AsyncReadWrite() = default;
    virtual asio::any_io_executor executor() = 0;
    virtual void readSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void writeSome(std::vector<asio::const_buffer> buffers, IoHandler handler) = 0;
    // Closes every layer at once; pending operations complete with an error.
    virtual void close() = 0;
    // Bytes received and held in memory below the caller, so a read now
    // would not wait for the network (0 when unknown).
    virtual std::size_t buffered() const { return 0; }
    // Reads what is at hand without waiting: bytes already in memory or in
    // the system's receive queue. would_block when a read would have to wait
    // (also where the stream cannot tell). Never call it while an
    // asynchronous read is pending.
    virtual std::size_t readAvailable(asio::mutable_buffer, error_code& ec)
    {
        ec = asio::error::would_block;
        return 0;
    }
    // Writes, waiting until the system takes some bytes. TLS uses it only for
    // the rare record it must send while reading (a key update); layers that
    // cannot write this way say so.
    virtual std::size_t writeWaiting(asio::const_buffer, error_code& ec)
    {
        ec = asio::error::operation_not_supported;
        return 0;
    }
};

class AnyStream {
public:
    using executor_type = asio::any_io_executor;
    using lowest_layer_type = AnyStream;

    AnyStream() = default;
    explicit AnyStream(std::unique_ptr<AsyncReadWrite> impl)
        : _impl(std::move(impl))
    {
    }
    AnyStream(AnyStream&&) noexcept = default;
    AnyStream& operator=(AnyStream&&) noexcept = default;

    explicit operator bool() const { return _impl != nullptr; }
    std::size_t buffered() const { return _impl ? _impl->buffered() : 0; }
    AsyncReadWrite* get() const { return _impl.get(); }
    // The synchronous side (SyncReadStream, SyncWriteStream) exists so that
    // TLS above can decrypt what is at hand without an asynchronous round
    // trip per record: reads never wait (would_block instead).
    template <class MutableBuffers> std::size_t read_some(const MutableBuffers& buffers, error_code& ec)
    {
        return _impl->readAvailable(firstNonEmpty<asio::mutable_buffer>(buffers), ec);
    }
    template <class ConstBuffers> std::size_t write_some(const ConstBuffers& buffers, error_code& ec)
    {
        return _impl->writeWaiting(firstNonEmpty<asio::const_buffer>(buffers), ec);
    }
    executor_type get_executor() { return _impl->executor(); }
    lowest_layer_type& lowest_layer() { return *this; }
    void close()
    {
        if (_impl) {
            _impl->close();
        }
    }

    template <class MutableBuffers, class Token> auto async_read_some(const MutableBuffers& buffers, Token&& token)
    {
        const auto first = firstNonEmpty<asio::mutable_buffer>(buffers);
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [impl = _impl.get(), first](auto handler) {
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                impl->readSome(first, [h](error_code ec, std::size_t n) { (*h)(ec, n); });
            },
            token);
    }

    template <class ConstBuffers, class Token> auto async_write_some(const ConstBuffers& buffers, Token&& token)
    {
        std::vector<asio::const_buffer> list;
        std::size_t total = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer b(*it);
            if (b.size() != 0 && list.size() < 16 && total < 1024 * 1024) {
                list.push_back(b);
                total += b.size();
            }
        }
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [impl = _impl.get(), list = std::move(list)](auto handler) mutable {
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                impl->writeSome(std::move(list), [h](error_code ec, std::size_t n) { (*h)(ec, n); });
            },
            token);
    }

private:
    template <class Buffer, class Buffers> static Buffer firstNonEmpty(const Buffers& buffers)
    {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            Buffer b(*it);
            if (b.size() != 0) {
                return b;
            }
        }
        return Buffer();
    }

    std::unique_ptr<AsyncReadWrite> _impl;
};

namespace detail {
inline void closeLowest(tcp::socket& s)
{
    error_code ec;
    s.close(ec);
}
inline void closeLowest(AnyStream& s)
{
    s.close();
}
template <class Inner> void closeLowest(asio::ssl::stream<Inner>& s)
{
    closeLowest(s.next_layer());
}
template <class S> std::size_t bufferedBelow(const S&)
{
    return 0;
}
inline std::size_t bufferedBelow(const AnyStream& s)
{
    return s.buffered();
}
template <class Inner> std::size_t bufferedBelow(const asio::ssl::stream<Inner>& s)
{
    return bufferedBelow(const_cast<asio::ssl::stream<Inner>&>(s).next_layer());
}
// Only TLS over a boxed stream decrypts without waiting: its records come
// from the layer below, which never blocks (would_block when it has none).
template <class S> std::size_t readAvailable(S&, asio::mutable_buffer, error_code& ec)
{
    ec = asio::error::would_block;
    return 0;
}
inline std::size_t readAvailable(asio::ssl::stream<AnyStream>& s, asio::mutable_buffer buffer, error_code& ec)
{
    return s.read_some(buffer, ec);
}
template <class S> std::size_t writeWaiting(S& s, asio::const_buffer buffer, error_code& ec)
{
    if constexpr (requires { s.write_some(buffer, ec); }) {
        return s.write_some(buffer, ec);
    } else {
        ec = asio::error::operation_not_supported;
        return 0;
    }
}
} // namespace detail

template <class S> class StreamBox final : public AsyncReadWrite {
public:
    template <class... Args>
    explicit StreamBox(Args&&... args)
        : stream(std::forward<Args>(args)...)
    {
    }
    asio::any_io_executor executor() override { return stream.get_executor(); }
    void readSome(asio::mutable_buffer buffer, IoHandler handler) override
    {
        stream.async_read_some(buffer, std::move(handler));
    }
    void writeSome(std::vector<asio::const_buffer> buffers, IoHandler handler) override
    {
        if (buffers.size() == 1) {
            stream.async_write_some(buffers.front(), std::move(handler));
        } else {
            stream.async_write_some(buffers, std::move(handler));
        }
    }
    void close() override { detail::closeLowest(stream); }
    std::size_t buffered() const override { return detail::bufferedBelow(stream); }
    std::size_t readAvailable(asio::mutable_buffer buffer, error_code& ec) override
    {
        return detail::readAvailable(stream, buffer, ec);
    }
    std::size_t writeWaiting(asio::const_buffer buffer, error_code& ec) override
    {
        return detail::writeWaiting(stream, buffer, ec);
    }

    S stream;
};

// A TCP socket that reads ahead: TLS asks for one record (about 16 KiB) at a
// time, so a large transfer would otherwise cost a system call, a readiness
// wait and often a thread wake-up per record. Reads pull up to kReadAhead
// bytes at once and later reads are served from memory; those complete
// through defer, which keeps them on the calling I/O thread.
class BufferedSocket final : public AsyncReadWrite {
public:
    static constexpr std::size_t kReadAhead = 256 * 1024;

    explicit BufferedSocket(asio::any_io_executor ex)
        : stream(std::move(ex))
        , _state(std::make_shared<State>())
    {
    }
    asio::any_io_executor executor() override { return stream.get_executor(); }
    void readSome(asio::mutable_buffer buffer, IoHandler handler) override
    {
        auto& st = *_state;
        if (buffer.size() == 0 || st.begin < st.end) {
            const std::size_t n = st.take(buffer);
            asio::defer(stream.get_executor(), [h = std::move(handler), n]() mutable { h(error_code{}, n); });
            return;
        }
        if (buffer.size() >= kReadAhead) {
            stream.async_read_some(buffer, std::move(handler));
            return;
        }
        if (!st.data) {
            st.data = std::make_unique<char[]>(kReadAhead);
        }
        stream.async_read_some(asio::buffer(st.data.get(), kReadAhead),
            [state = _state, buffer, h = std::move(handler)](error_code ec, std::size_t n) mutable {
                state->begin = 0;
                state->end = ec ? 0 : n;
                h(ec, ec ? 0 : state->take(buffer));
            });
    }
    void writeSome(std::vector<asio::const_buffer> buffers, IoHandler handler) override
    {
        if (buffers.size() == 1) {
            stream.async_write_some(buffers.front(), std::move(handler));
        } else {
            stream.async_write_some(buffers, std::move(handler));
        }
    }
    void close() override { detail::closeLowest(stream); }
    std::size_t buffered() const override { return _state->end - _state->begin; }
    std::size_t readAvailable(asio::mutable_buffer buffer, error_code& ec) override
    {
        ec = {};
        auto& st = *_state;
        if (buffer.size() == 0 || st.begin < st.end) {
            return st.take(buffer);
        }
        if (!stream.is_open()) {
            ec = asio::error::bad_descriptor;
            return 0;
        }
        // What the system has already received, without waiting for more.
        const std::size_t n = refill(ec);
        return n == 0 ? 0 : st.take(buffer);
    }
    std::size_t writeWaiting(asio::const_buffer buffer, error_code& ec) override
    {
        return stream.write_some(buffer, ec);
    }

    tcp::socket stream;

private:
    // Fills the read-ahead buffer with what the system holds, without waiting:
    // the bytes taken, or 0 with would_block, eof or the error.
    std::size_t refill(error_code& ec)
    {
        auto& st = *_state;
        if (!st.data) {
            st.data = std::make_unique<char[]>(kReadAhead);
        }
        ec = {};
        const ssize_t n = ::recv(stream.native_handle(), st.data.get(), kReadAhead, MSG_DONTWAIT);
        if (n > 0) {
            st.begin = 0;
            st.end = static_cast<std::size_t>(n);
            return st.end;
        }
        if (n == 0) {
            ec = asio::error::eof;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            ec = asio::error::would_block;
        } else {
            ec = error_code(errno, asio::error::get_system_category());
        }
        return 0;
    }

    // Shared with a pending read, which may complete after the socket is gone.
    struct State {
        std::unique_ptr<char[]> data;
        std::size_t begin = 0;
        std::size_t end = 0;

        std::size_t take(asio::mutable_buffer to)
        {
            const std::size_t n = std::min(to.size(), end - begin);
            if (n != 0) {
                std::memcpy(to.data(), data.get() + begin, n);
                begin += n;
            }
            return n;
        }
    };
    std::shared_ptr<State> _state;
};

template <class S, class... Args> std::unique_ptr<StreamBox<S>> makeBox(Args&&... args)
{
    return std::make_unique<StreamBox<S>>(std::forward<Args>(args)...);
}

} // namespace brisolt
