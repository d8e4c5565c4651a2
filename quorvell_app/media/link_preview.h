#pragma once

// The link-preview card carried in message payloads: its record and JSON
// form, the text cleaning shared with the fetcher, and which preview goes
// out with a message or is shown with a received one. Pure functions.

#include "core/json_fwd.h"
#include "models/link_preview_v1.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

namespace quorvell {

inline constexpr int kLinkPreviewMaxThumbBytes = 49'152;
inline constexpr int kLinkPreviewMaxThumbB64Chars = 65'540;
inline constexpr int kLinkPreviewMaxOutgoingBytes = 92'160;

// The record itself (models/link_preview_v1.h) is what payloads carry; an
// empty title or description counts as absent.
bool isEmpty(const LinkPreviewV1& preview);
LinkPreviewV1 withoutThumbnail(const LinkPreviewV1& preview);
// The receiving side's reading of a carried preview: every text cleaned and
// bounded, the site label derived from the link (the sender's is ignored),
// a thumbnail kept only when it is a JPEG, PNG or WebP of at most 48 KiB.
std::optional<LinkPreviewV1> linkPreviewFromJson(const Json& value);

// Unsafe characters (C0/C1 controls, bidi marks, embeddings, overrides and
// isolates) become spaces, whitespace runs collapse, the text is trimmed and
// cut to maxScalars Unicode scalar values. None for a non-string or when
// nothing is left.
std::optional<QString> cleanText(const Json& value, int maxScalars);
std::optional<QString> cleanText(const QString& value, int maxScalars);
QString displayHost(const QUrl& uri);
bool looksLikeImage(const QByteArray& bytes);

// A web link found in message text.
struct ChatMessageLink {
    int start = 0;
    int end = 0;
    QString text;
    QUrl uri;
};
std::vector<ChatMessageLink> extractChatMessageLinks(const QString& text);
std::optional<ChatMessageLink> firstChatMessageLink(const QString& text);

// The one string form links are compared by.
QString linkString(const QUrl& uri);

std::optional<QUrl> linkPreviewTargetFor(const QString& messageText);
std::optional<LinkPreviewV1> linkPreviewForOutgoing(
    const std::optional<LinkPreviewV1>& preview, const QString& messageText);
std::optional<LinkPreviewV1> acceptIncomingLinkPreview(
    const std::optional<LinkPreviewV1>& preview, const QString& messageText);

} // namespace quorvell
