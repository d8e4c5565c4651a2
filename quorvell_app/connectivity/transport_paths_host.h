#pragma once

// What the transport paths service asks of the account it works for. The
// session (for now the controller) answers; tests answer with a small fake.

#include <QString>

namespace quorvell {

class KeysClient;
class PreferencesStore;
class RelayHttpApi;

class TransportPathsHost {
public:
    virtual ~TransportPathsHost() = default;

    // The preferences; none while they are not open.
    virtual PreferencesStore* transportPreferences() = 0;
    // The preferences, opened first when they are not open yet; may throw.
    virtual PreferencesStore& transportOpenPreferences() = 0;
    // The servers the built-in endpoint list names and the proxy carries.
    virtual QString transportKeysBaseUrl() const = 0;
    virtual QString transportRelayHttpBaseUrl() const = 0;
    // The account's key-server client; none before it is made (endpoint
    // lists are then fetched with a client of the service's own).
    virtual KeysClient* transportKeysClient() = 0;
    // The relay session's HTTP side, where the daily report goes; none
    // without a relay session.
    virtual RelayHttpApi* transportRelayHttpApi() = 0;
    // A stored transport setting changed ("settings:<key>").
    virtual void transportSettingChanged(const QString& key) = 0;
};

} // namespace quorvell
