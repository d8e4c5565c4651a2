#include "models/link_preview_v1.h"

#include "core/base64.h"
#include "core/json.h"

#include <QUrl>

namespace quorvell {

namespace {
QString textMember(const Json& obj, const char* key)
{
    const Json* v = json::member(obj, key);
    return v && v->is_string() ? toQString(v->get<std::string>()).trimmed() : QString();
}
} // namespace

std::optional<LinkPreviewV1> LinkPreviewV1::fromJson(const Json& value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    const QString raw = textMember(value, "url").left(kMaxUrlChars);
    const QUrl url(raw, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || url.host().isEmpty()) {
        return std::nullopt;
    }
    LinkPreviewV1 p;
    p.url = raw;
    p.site = url.host();
    if (p.site.startsWith(QLatin1String("www."))) {
        p.site = p.site.mid(4);
    }
    p.title = textMember(value, "title");
    p.desc = textMember(value, "desc");
    if (const Json* t = json::member(value, "thumb"); t && t->is_string()) {
        auto bytes = b64Decode(std::string_view(t->get_ref<const std::string&>()), B64::standard);
        if (bytes && !bytes->isEmpty()) {
            p.thumb = std::move(*bytes);
        }
    }
    if (p.title.isEmpty() && p.desc.isEmpty() && !p.thumb) {
        return std::nullopt;
    }
    return p;
}

Json LinkPreviewV1::toJson() const
{
    Json j = Json::object();
    j["url"] = toStd(url);
    j["site"] = toStd(site);
    if (!title.isEmpty()) {
        j["title"] = toStd(title);
    }
    if (!desc.isEmpty()) {
        j["desc"] = toStd(desc);
    }
    if (thumb) {
        j["thumb"] = b64EncodeStd(*thumb, B64::standard);
    }
    return j;
}

} // namespace quorvell
