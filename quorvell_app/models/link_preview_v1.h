#pragma once

// The link preview record a text message may carry ("link_preview").

#include "core/json.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace quorvell {

struct LinkPreviewV1 {
    static constexpr int kMaxUrlChars = 1024;

    QString url;
    QString site; // the URL's display host
    QString title;
    QString desc;
    std::optional<QByteArray> thumb; // image bytes

    bool operator==(const LinkPreviewV1&) const = default;

    // Never fails: none unless the value is an object whose "url" (trimmed,
    // cut to 1024 characters) is an http(s) URL with a host, and the preview
    // has a title, a description or a thumbnail.
    static std::optional<LinkPreviewV1> fromJson(const Json& value);
    // "url", "site", then "title" and "desc" when non-empty, "thumb" (standard
    // base64) when present.
    Json toJson() const;
};

} // namespace quorvell
