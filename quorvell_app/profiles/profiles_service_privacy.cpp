// The own audiences, peers' audiences, the presence heartbeat and the
// relay contact stamp.

#include "profiles/profiles_service.h"

#include "core/async.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "security/auth_signer.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"

namespace quorvell {

QCoro::Task<void> ProfilesService::setPrivacyAudience(QString category, QString audience)
{
    if (!isPrivacyCategory(category)) {
        co_return;
    }
    const QString fallback = audienceOf(ownPrivacyAudienceDefaults(), category);
    _privacyAudience = withAudience(_privacyAudience, category, _normalizePrivacyAudienceValue(audience, fallback));
    _privacyAudienceChosenHere = true;
    _host.profilesPreferences().setString(
        QString::fromLatin1(kAudienceMap), _encodePrivacyAudienceMap(_privacyAudience));
    _changed(_ownProfileId());
    _scheduleMyProfileMetaPublish();
}

QCoro::Task<void> ProfilesService::setDiscoverableByNickname(bool value)
{
    _discoverableByNickname = value;
    _host.profilesPreferences().setBool(QString::fromLatin1(kDiscoverable), value);
    _changed(_ownProfileId());
    _scheduleMyProfileMetaPublish();
    co_return;
}

bool ProfilesService::_myAudienceAllowsCategory(const QString& category, bool isContact) const
{
    const QString fallback = audienceOf(ownPrivacyAudienceDefaults(), category);
    return _audienceAllows(_normalizePrivacyAudienceValue(audienceOf(_privacyAudience, category), fallback), isContact);
}

QCoro::Task<bool> ProfilesService::_doesPeerAllowCategory(QString profileId, QString category)
{
    profileId = profileId.trimmed();
    AppDb* store = _host.profilesStore();
    if (store == nullptr || profileId.isEmpty() || profileId == _ownProfileId()) {
        co_return true;
    }
    auto alive = _lifetime.token();
    const std::optional<DbRow> row = co_await store->contacts().profileMetaGet(profileId);
    if (!alive) {
        co_return true;
    }
    const std::optional<QString> text
        = row ? row->optText(QStringLiteral("privacy_audience_json")) : std::optional<QString>();
    const QString audience = audienceOf(_parsePrivacyAudienceMap(text, peerPrivacyAudienceDefaults()), category);
    const bool contact = co_await _contacts.isContact(profileId);
    co_return _audienceAllows(audience, contact);
}

void ProfilesService::_noteServerContact()
{
    const int64_t now = _ctx.clock().nowMs();
    if (now - _lastServerContactAtMs > 3'599'999) {
        _lastServerContactAtMs = now;
        _host.profilesPreferences().setInt(QString::fromLatin1(kLastServerContact), now);
    }
}

} // namespace quorvell
