#pragma once

// Where the session manager gets a peer profile's published device bundles
// without a request signature (the key server's bundle endpoint).

#include "core/json.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <vector>

namespace quorvell {

class KeyBundleSource {
public:
    virtual ~KeyBundleSource() = default;
    // One JSON object per device of the profile ("device_id",
    // "identity_key_pub_b64", "signed_prekey_pub_b64", "signed_prekey_sig_b64",
    // "signed_prekey_id", "one_time_prekey"). Request failures propagate.
    virtual QCoro::Task<std::vector<Json>> fetchBundle(QString profileId) = 0;
};

} // namespace quorvell
