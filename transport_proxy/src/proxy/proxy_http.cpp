// Reading what a client sends (request framing, body pieces with an idle
// time-out) and the answers the proxy gives itself.

#include "proxy/proxy_conn_p.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace brisolt::proxy_conn {
namespace {

constexpr std::size_t kDrainLimit = 1024 * 1024;
// After refusing a request whose body was not read, the client gets this long
// to take the answer before the connection goes (closing with unread input
// would reset it and could destroy the answer in flight).
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerLimit = 1024 * 1024;

asio::awaitable<void> drainBody(
    tcp::socket& sock, beast::flat_buffer& buf, Parser& parser, std::chrono::milliseconds idle, error_code& ec)
{
    std::array<char, 16 * 1024> scratch{};
    std::size_t total = 0;
    while (!parser.is_done() && total <= kDrainLimit) {
        parser.get().body().data = scratch.data();
        parser.get().body().size = scratch.size();
        co_await readBodyPiece(sock, buf, parser, idle, ec);
        if (ec) {
            co_return;
        }
        total += scratch.size() - parser.get().body().size;
    }
}

} // namespace

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

bool isMalformed(error_code ec)
{
    static const auto& category = http::make_error_code(http::error::bad_method).category();
    return ec && ec.category() == category && ec != http::error::end_of_stream && ec != http::error::partial_message
        && ec != http::error::need_more && ec != http::error::need_buffer;
}

bool framingAcceptable(const http::fields& fields)
{
    std::vector<std::string> codings;
    bool present = false;
    for (const auto& f : fields) {
        if (f.name() != http::field::transfer_encoding) {
            continue;
        }
        present = true;
        std::string_view v(f.value().data(), f.value().size());
        while (!v.empty()) {
            auto comma = v.find(',');
            auto item = v.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
                item.remove_prefix(1);
            }
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
                item.remove_suffix(1);
            }
            if (!item.empty()) {
                codings.emplace_back(item);
            }
            v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
        }
    }
    if (!present) {
        return true;
    }
    if (codings.empty() || !iequals(codings.back(), "chunked")
        || fields.find(http::field::content_length) != fields.end()) {
        return false;
    }
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        if (iequals(codings[i], "chunked") || iequals(codings[i], "identity")) {
            return false;
        }
    }
    return true;
}

asio::awaitable<void> readBodyPiece(tcp::socket& sock, beast::flat_buffer& buf, Parser& parser,
    std::chrono::milliseconds idle, error_code& ec, const bool* holdCancel)
{
    auto ex = co_await asio::this_coro::executor;
    struct Watch {
        bool active = true;
        bool fired = false;
    };
    auto watch = std::make_shared<Watch>();
    asio::steady_timer timer(ex, idle);
    timer.async_wait([watch, s = &sock, holdCancel](error_code tec) {
        if (!tec && watch->active) {
            watch->fired = true;
            if (holdCancel == nullptr || !*holdCancel) {
                error_code cec;
                s->cancel(cec);
            }
        }
    });
    co_await http::async_read_some(sock, buf, parser, asio::redirect_error(use_awaitable, ec));
    watch->active = false;
    timer.cancel();
    if (ec == http::error::need_buffer) {
        ec = {};
    }
    if (watch->fired && ec) {
        ec = asio::error::timed_out;
    }
}

asio::awaitable<void> writeReply(tcp::socket& sock, unsigned version, unsigned status, const char* text, bool keep)
{
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    res.body() = text;
    res.prepare_payload();
    res.keep_alive(keep);
    error_code ec;
    co_await http::async_write(sock, res, asio::redirect_error(use_awaitable, ec));
}

asio::awaitable<bool> reply(tcp::socket& sock, beast::flat_buffer& buf, Parser& parser, unsigned status,
    const char* text, std::chrono::milliseconds idle, bool drain)
{
    error_code ec;
    if (!parser.is_done() && drain) {
        co_await drainBody(sock, buf, parser, idle, ec);
    }
    const bool keep = !ec && parser.is_done() && parser.get().keep_alive();
    co_await writeReply(sock, parser.get().version(), status, text, keep);
    co_return keep&& sock.is_open();
}

asio::awaitable<void> lingerClose(tcp::socket& sock)
{
    auto ex = co_await asio::this_coro::executor;
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    auto active = std::make_shared<bool>(true);
    asio::steady_timer limit(ex, kLingerTime);
    limit.async_wait([active, s = &sock](error_code tec) {
        if (!tec && *active) {
            error_code cec;
            s->cancel(cec);
        }
    });
    std::array<char, 16 * 1024> sink{};
    std::size_t total = 0;
    while (!ec && total < kLingerLimit && sock.is_open()) {
        total += co_await sock.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
    }
    *active = false;
    limit.cancel();
    sock.close(ec);
}

} // namespace brisolt::proxy_conn
