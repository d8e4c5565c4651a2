// The path race: staggered connection attempts over the ordered candidates;
// the first connected stream wins.
#pragma once

#include "proxy/connect.h"

#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

namespace brisolt {

struct AttemptResult {
    Candidate candidate;
    ConnectResult outcome;
    bool taskFailed = false;
};

struct Attempt {
    explicit Attempt(asio::any_io_executor ex)
        : timer(ex)
    {
    }
    std::shared_ptr<ConnectCtl> ctl = std::make_shared<ConnectCtl>();
    asio::steady_timer timer;
};

// Lives on the request's strand; cancel() is how a stop or a dropped client
// ends a race that is still running.
struct RaceState {
    explicit RaceState(asio::any_io_executor ex)
        : wake(ex)
    {
    }
    asio::steady_timer wake;
    std::deque<AttemptResult> results;
    std::vector<std::shared_ptr<Attempt>> running;
    bool cancelled = false;
    void abortRunning();
    void cancel();
};

using RaceOutcome = std::variant<std::pair<Candidate, AnyStream>, std::string>;

inline constexpr const char* kNoPathText = "no path leads to this service";

// Candidates in policy order, skipping paths without a target for the service.
std::deque<Candidate> buildCandidates(
    const EndpointList& list, const std::vector<std::size_t>& order, std::string_view service);

asio::awaitable<RaceOutcome> race_connect(std::shared_ptr<Shared> shared, std::deque<Candidate> pending, Race race,
    std::uint64_t generation, std::int64_t now_ms, std::shared_ptr<RaceState> state);

} // namespace brisolt
