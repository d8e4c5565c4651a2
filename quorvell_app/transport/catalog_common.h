#pragma once

// What the signed catalog and feed clients share: the base address they
// resolve their relative paths against, the manifest field readers and the
// text of a failed answer.

#include "core/json_fwd.h"
#include "transport/http_message.h"

#include <QString>
#include <QStringList>
#include <QUrl>

namespace quorvell {

// The trimmed text with a "/" appended when it has none, as a URL; throws
// std::invalid_argument "baseUrl: must not be empty" for a blank text.
QUrl _normalizeBaseUrl(const QString& baseUrl);

// An answer's body as text: in its declared charset, Latin-1 when none.
QString catalogBodyText(const HttpResponse& response);

// A list of texts: each element read as a text (null: empty, another type
// throws RelayJsonTypeError), empties dropped; a value that is no list: none.
QStringList catalogTextList(const Json* value);

} // namespace quorvell
