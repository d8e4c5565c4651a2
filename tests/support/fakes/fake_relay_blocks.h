#pragma once

// The relay's per-user block list for tests, added to the fake relay through
// its route registration: "GET /v1/blocks/<device>" lists the blocked
// profiles of the device's account and "POST /v1/blocks/<device>" sets one;
// each request must be signed by the device over the relay's canonical text,
// and a POST body must carry exactly "blocked_profile_id" and "blocked".

#include "support/fakes/fake_relay.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quorvell::test {

class FakeRelayBlocks {
public:
    explicit FakeRelayBlocks(FakeRelay& relay);

    // Routes the device's requests to its account's list (the device must be
    // known to the relay for its signatures).
    void addDevice(const std::string& deviceId, const std::string& profileId);
    // The account's list, sorted; replaced as another device of it would.
    std::vector<std::string> blocked(const std::string& profileId) const;
    void setBlocked(const std::string& profileId, const std::vector<std::string>& ids);
    // Requests that did not follow the contract ("bad_body", signature refusals).
    std::vector<std::string> refusals() const;

private:
    struct State {
        std::mutex mutex;
        std::map<std::string, std::set<std::string>> lists;
        std::vector<std::string> refusals;
    };
    FakeRelay& _relay;
    std::shared_ptr<State> _state = std::make_shared<State>();
};

} // namespace quorvell::test
