// A WebSocket upgrade written by hand, with one masked text frame appended to
// the same write, so a test sees whether bytes sent right after the head get
// through the proxy's tunnel.
#pragma once

#include "transport_proxy/proxy_client.h"

#include <string>

namespace brisolt::test {

inline std::string upgradeWithFrame(const std::string& token, const std::string& service, const std::string& text)
{
    std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                      "x-quorvell-proxy-token: "
        + token + "\r\nx-quorvell-upstream: " + service + "\r\n\r\n";
    const unsigned char mask[4] = {1, 2, 3, 4};
    std::string frame;
    frame += static_cast<char>(0x81);
    frame += static_cast<char>(0x80 | text.size());
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < text.size(); ++i) {
        frame += static_cast<char>(text[i] ^ mask[i % 4]);
    }
    return req + frame;
}

// The unmasked text frame a server sends back.
inline std::string serverTextFrame(const std::string& text)
{
    return std::string("\x81", 1) + static_cast<char>(text.size()) + text;
}

} // namespace brisolt::test
