#include "proxy/race.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace brisolt {
namespace {

// Hands an attempt's result to the race once; later results of the same
// attempt (after a time-out or an abort) are dropped, closing their streams.
bool deliver(const std::shared_ptr<RaceState>& rs, const std::shared_ptr<Attempt>& att, AttemptResult result)
{
    if (att->ctl->finished) {
        return false;
    }
    att->ctl->finished = true;
    att->timer.cancel();
    rs->running.erase(std::remove(rs->running.begin(), rs->running.end(), att), rs->running.end());
    rs->results.push_back(std::move(result));
    rs->wake.cancel();
    return true;
}

asio::awaitable<void> runAttempt(
    std::shared_ptr<Shared> shared, Candidate candidate, std::shared_ptr<Attempt> att, std::shared_ptr<RaceState> rs)
{
    AttemptResult result{candidate, std::string(), false};
    try {
        result.outcome = co_await connect_inner(shared, candidate.spec, candidate.target, att->ctl);
    } catch (const std::exception& e) {
        result.taskFailed = true;
        result.outcome = std::string("connection attempt: ") + e.what();
    } catch (...) {
        result.taskFailed = true;
        result.outcome = std::string("connection attempt: unknown failure");
    }
    deliver(rs, att, std::move(result));
}

void startAttempt(const std::shared_ptr<Shared>& shared, asio::any_io_executor ex, Candidate candidate,
    const std::shared_ptr<RaceState>& rs)
{
    auto att = std::make_shared<Attempt>(ex);
    rs->running.push_back(att);
    att->timer.expires_after(connectTimeout(*shared, candidate.spec.kind()));
    att->timer.async_wait([rs, att, candidate](error_code ec) {
        if (ec || att->ctl->finished) {
            return;
        }
        att->ctl->abort();
        deliver(rs, att, AttemptResult{candidate, std::string("timeout"), false});
    });
    asio::co_spawn(ex, runAttempt(shared, std::move(candidate), att, rs), asio::detached);
}

} // namespace

void RaceState::abortRunning()
{
    for (auto& att : running) {
        att->ctl->finished = true;
        att->timer.cancel();
        att->ctl->abort();
    }
    running.clear();
}

void RaceState::cancel()
{
    cancelled = true;
    abortRunning();
    wake.cancel();
}

std::deque<Candidate> buildCandidates(
    const EndpointList& list, const std::vector<std::size_t>& order, std::string_view service)
{
    std::deque<Candidate> out;
    for (std::size_t index : order) {
        if (index >= list.paths.size()) {
            continue;
        }
        const PathSpec& spec = list.paths[index];
        if (auto target = Target::resolve(list, spec, service)) {
            out.push_back(Candidate{std::move(*target), spec, index});
        }
    }
    return out;
}

asio::awaitable<RaceOutcome> race_connect(std::shared_ptr<Shared> shared, std::deque<Candidate> pending, Race race,
    std::uint64_t generation, std::int64_t now_ms, std::shared_ptr<RaceState> rs)
{
    auto ex = co_await asio::this_coro::executor;
    using Clock = asio::steady_timer::clock_type;
    const std::size_t limit = race.parallel();
    const auto delay = race.delay();
    std::string lastError = kNoPathText;
    auto nextStart = Clock::now();

    for (;;) {
        if (rs->cancelled) {
            co_return std::string("cancelled");
        }
        // Outcomes first: a finished attempt frees its slot only once it has been handled.
        if (!rs->results.empty()) {
            AttemptResult r = std::move(rs->results.front());
            rs->results.pop_front();
            if (auto* stream = std::get_if<AnyStream>(&r.outcome)) {
                rs->abortRunning();
                rs->results.clear();
                co_return std::make_pair(std::move(r.candidate), std::move(*stream));
            }
            const std::string& err = std::get<std::string>(r.outcome);
            if (r.taskFailed) {
                lastError = err;
            } else {
                lastError = std::string(as_str(r.candidate.spec.kind())) + ": " + err;
                shared->note(generation, r.candidate.index, false, now_ms);
            }
            nextStart = Clock::now();
            continue;
        }
        while (!pending.empty() && rs->running.size() < limit && (rs->running.empty() || Clock::now() >= nextStart)) {
            Candidate c = std::move(pending.front());
            pending.pop_front();
            startAttempt(shared, ex, std::move(c), rs);
            nextStart = Clock::now() + delay;
        }
        if (rs->running.empty()) {
            co_return lastError;
        }
        const bool slotWait = !pending.empty() && rs->running.size() < limit;
        rs->wake.expires_at(slotWait ? nextStart : Clock::time_point::max());
        error_code ec;
        co_await rs->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

} // namespace brisolt
