// AnyStream: a boxed asynchronous byte stream (TCP, TLS over anything, a
// SOCKS tunnel, a Tor stream) that models Asio's AsyncReadStream and
// AsyncWriteStream, so Beast and ssl::stream can run over it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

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
    AsyncReadWrite* get() const { return _impl.get(); }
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
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b(*it);
            if (b.size() != 0) {
                first = b;
                break;
            }
        }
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

    S stream;
};

template <class S, class... Args> std::unique_ptr<StreamBox<S>> makeBox(Args&&... args)
{
    return std::make_unique<StreamBox<S>>(std::forward<Args>(args)...);
}

} // namespace brisolt
