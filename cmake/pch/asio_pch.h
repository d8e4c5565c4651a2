// Precompiled for the transport proxy and the loopback test servers:
// Boost.Asio with TLS and coroutines, Beast's HTTP and WebSocket.
#pragma once

// Boost 1.74's Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
