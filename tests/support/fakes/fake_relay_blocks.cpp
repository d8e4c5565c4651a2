#include "support/fakes/fake_relay_blocks.h"

namespace quorvell::test {

using testsrv::RecordedRequest;
using testsrv::Response;

FakeRelayBlocks::FakeRelayBlocks(FakeRelay& relay)
    : _relay(relay)
{
}

void FakeRelayBlocks::addDevice(const std::string& deviceId, const std::string& profileId)
{
    FakeRelay& relay = _relay;
    std::shared_ptr<State> state = _state;
    const std::string path = "/v1/blocks/" + deviceId;
    relay.route("GET", path, [&relay, state, deviceId, profileId](const RecordedRequest& req) {
        const std::string why
            = relay.verifySigned(req, "QUORVELL-RELAY-HTTP-BLOCKS-LIST-V1\ndevice_id=" + deviceId + "\n");
        if (!why.empty()) {
            std::lock_guard lock(state->mutex);
            state->refusals.push_back(why);
            return relay.refusal(req, why);
        }
        FakeRelay::OJson ids = FakeRelay::OJson::array();
        {
            std::lock_guard lock(state->mutex);
            for (const std::string& id : state->lists[profileId]) {
                ids.push_back(id);
            }
        }
        return relay.answer(req, 200, {{"blocked_profile_ids", ids}});
    });
    relay.route("POST", path, [&relay, state, deviceId, profileId](const RecordedRequest& req) {
        const auto body = FakeRelay::OJson::parse(req.body, nullptr, false);
        const bool wellFormed = body.is_object() && body.size() == 2 && body.contains("blocked_profile_id")
            && body["blocked_profile_id"].is_string() && body.contains("blocked") && body["blocked"].is_boolean();
        if (!wellFormed) {
            std::lock_guard lock(state->mutex);
            state->refusals.push_back("bad_body");
            return relay.answer(req, 400, {{"error", "bad_request"}});
        }
        const std::string target = body["blocked_profile_id"].get<std::string>();
        const bool blocked = body["blocked"].get<bool>();
        const std::string why = relay.verifySigned(req,
            "QUORVELL-RELAY-HTTP-BLOCKS-SET-V1\ndevice_id=" + deviceId + "\nblocked_profile_id=" + target
                + "\nblocked=" + (blocked ? "1" : "0") + "\n");
        std::lock_guard lock(state->mutex);
        if (!why.empty()) {
            state->refusals.push_back(why);
            return relay.refusal(req, why);
        }
        if (blocked) {
            state->lists[profileId].insert(target);
        } else {
            state->lists[profileId].erase(target);
        }
        return relay.answer(req, 200, FakeRelay::OJson::object());
    });
}

std::vector<std::string> FakeRelayBlocks::blocked(const std::string& profileId) const
{
    std::lock_guard lock(_state->mutex);
    const auto it = _state->lists.find(profileId);
    return it == _state->lists.end() ? std::vector<std::string>()
                                     : std::vector<std::string>(it->second.begin(), it->second.end());
}

void FakeRelayBlocks::setBlocked(const std::string& profileId, const std::vector<std::string>& ids)
{
    std::lock_guard lock(_state->mutex);
    _state->lists[profileId] = std::set<std::string>(ids.begin(), ids.end());
}

std::vector<std::string> FakeRelayBlocks::refusals() const
{
    std::lock_guard lock(_state->mutex);
    return _state->refusals;
}

} // namespace quorvell::test
