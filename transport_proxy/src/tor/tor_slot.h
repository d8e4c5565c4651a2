// The process-wide slot for a Tor client. The library ships none; whoever
// embeds one installs it here and "tor" paths connect through it.
#pragma once

#include "common/json_read.h"
#include "proxy/stream.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brisolt {

struct TorState {
    enum class Case { bootstrapping, ready, failed };
    Case state = Case::bootstrapping;
    std::uint8_t percent = 0;
    std::string reason;

    static TorState bootstrapping(std::uint8_t percent) { return {Case::bootstrapping, percent, {}}; }
    static TorState ready() { return {Case::ready, 0, {}}; }
    static TorState failed(std::string reason) { return {Case::failed, 0, std::move(reason)}; }
    bool operator==(const TorState&) const = default;
};

Json toJson(const TorState& state);
TorState readTorState(const Json& j); // throws ReadError

// A two-way byte stream to the target, used like a TCP connection.
using TorStream = AnyStream;
using TorConnectResult = std::variant<TorStream, std::string>;

class TorConnector {
public:
    virtual ~TorConnector() = default;
    // Runs on the caller's executor (the proxy's connection strand).
    virtual boost::asio::awaitable<TorConnectResult> connect(std::string host, std::uint16_t port) = 0;
    virtual TorState state() = 0;
    virtual void set_bridges(std::vector<std::string> lines) = 0;
};

namespace tor {
std::shared_ptr<TorConnector> installed();
void install(std::shared_ptr<TorConnector> connector);
bool uninstall();
std::optional<TorState> state();
std::vector<std::string> list_bridges();
void set_list_bridges(const std::vector<std::string>& lines);
} // namespace tor

} // namespace brisolt
