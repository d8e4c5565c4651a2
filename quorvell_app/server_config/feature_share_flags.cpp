#include "server_config/feature_share_flags.h"

#include "server_config/config_signatures.h"
#include "server_config/rollout.h"

#include <functional>

namespace quorvell {

template <class Feature>
FeatureShareFlags<Feature> FeatureShareFlags<Feature>::fromConfigResponse(const Json& document, bool verified)
{
    if (!verified || !document.is_object()) {
        return defaults();
    }
    auto it = document.find(Traits::block);
    if (it == document.end() || !it->is_object()) {
        return defaults();
    }
    FeatureShareFlags f;
    for (size_t i = 0; i < kCount; ++i) {
        f._shares[i] = clampShare(signed_value::readInt(*it, Traits::members[i].key));
    }
    return f;
}

template <class Feature> bool FeatureShareFlags<Feature>::enabledFor(Feature feature, const QString& id) const
{
    std::string prefix(Traits::block);
    prefix += '-';
    prefix += featureKey(feature);
    prefix += "-v1|";
    return rolloutEnabled(shareOf(feature), prefix, id);
}

template <class Feature> DiagFields FeatureShareFlags<Feature>::toLogFields() const
{
    DiagFields out;
    for (size_t i = 0; i < kCount; ++i) {
        if (_shares[i] > 0) {
            out.emplace_back(QString::fromLatin1(Traits::members[i].key), QVariant(_shares[i]));
        }
    }
    return out;
}

template <class Feature> QString FeatureShareFlags<Feature>::toString() const
{
    QString s = QString::fromLatin1(Traits::recordName) + QStringLiteral("({");
    bool first = true;
    for (const auto& [k, v] : toLogFields()) {
        if (!first) {
            s += QStringLiteral(", ");
        }
        first = false;
        s += k + QStringLiteral(": ") + v.toString();
    }
    return s + QStringLiteral("})");
}

template <class Feature> size_t FeatureShareFlags<Feature>::hash() const
{
    size_t h = 17;
    for (int share : _shares) {
        h = h * 31 + std::hash<int>{}(share);
    }
    return h;
}

template class FeatureShareFlags<Client2Feature>;
template class FeatureShareFlags<Client3Feature>;
template class FeatureShareFlags<Heal1Feature>;
template class FeatureShareFlags<Calls2Feature>;

} // namespace quorvell
