#include "transport/keys_client_parse.h"

#include "core/json.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

Json answerOf(const char* text)
{
    return keys_answer::decode(QString::fromUtf8(text), QStringLiteral("op"));
}

TEST(KeysAnswerParse, AnythingButAJsonObjectIsTheInvalidPayloadError)
{
    // Broken JSON used to escape as the JSON library's own parse error.
    for (const char* body : {"", "{", "not json", "[1]", "\"text\"", "{\"a\":1}}"}) {
        SCOPED_TRACE(body);
        try {
            answerOf(body);
            ADD_FAILURE();
        } catch (const KeysError& e) {
            EXPECT_STREQ(e.what(), "op returned invalid json payload");
        }
    }
}

TEST(KeysAnswerParse, ChallengeExpiryOutsideTheIntegerRangeIsRefusedNotRead)
{
    // A number the reader cannot turn into an integer used to be dereferenced
    // as an empty optional.
    for (const char* body : {R"({"nonce_b64":"n","expires_at_ms":1e300})", R"({"nonce_b64":"n"})",
             R"({"nonce_b64":7,"expires_at_ms":5})", R"({"nonce_b64":"n","expires_at_ms":"5"})"}) {
        SCOPED_TRACE(body);
        EXPECT_THROW(keys_answer::deviceChallenge(answerOf(body)), KeysError);
    }
    const DeviceChallenge c = keys_answer::deviceChallenge(answerOf(R"({"nonce_b64":" n ","expires_at_ms":12.9})"));
    EXPECT_EQ(c.nonceB64, QStringLiteral(" n "));
    EXPECT_EQ(c.expiresAtMs, 12);
}

TEST(KeysAnswerParse, MembersOfTheWrongTypeCountAsAbsent)
{
    const Json j = answerOf(R"({"exists":1,"ok":"true","profile_id":5,"devices":{"device_id":"d"},
        "device_ids":["a",3," ",null," b "],"items":[{"profile_id":" p ","nickname":2},7,{"profile_id":""}],
        "payload":{},"reason":"locked","retry_at_ms":-4.5})");
    EXPECT_FALSE(keys_answer::flag(j, "exists"));
    EXPECT_FALSE(keys_answer::flag(j, "ok"));
    EXPECT_FALSE(keys_answer::profileOfDevice(j));
    EXPECT_TRUE(keys_answer::bundleDevices(j).empty());
    EXPECT_EQ(keys_answer::deviceIds(j), QStringList({"a", " ", " b "}));
    const auto statuses = keys_answer::deviceStatuses(j);
    ASSERT_EQ(statuses.size(), 2U);
    EXPECT_EQ(statuses[1].deviceId, QStringLiteral("b"));
    EXPECT_TRUE(statuses[1].hasBundle);
    const auto items = keys_answer::profileSearch(j);
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].profileId, QStringLiteral("p"));
    EXPECT_FALSE(items[0].nickname);
    const auto b = keys_answer::backup(j);
    EXPECT_FALSE(b.backup.payload);
    EXPECT_EQ(b.refusal.reason, QStringLiteral("locked"));
    EXPECT_EQ(b.refusal.retryAtMs, -4);
    EXPECT_FALSE(keys_answer::eliteBadge(j, QStringLiteral("asked")));
}

TEST(KeysAnswerParse, ProfileMetaRefusesATextMemberOfAnotherType)
{
    const Json ok = answerOf(R"({"exists":true,"nickname":null,"bio":"b","elite_badge":3})");
    EXPECT_EQ(keys_answer::profileMeta(ok).bio, QStringLiteral("b"));
    const auto badge = keys_answer::eliteBadge(ok, QStringLiteral("asked"));
    ASSERT_TRUE(badge);
    EXPECT_EQ(badge->profileId, QStringLiteral("asked"));
    EXPECT_FALSE(badge->badge);
    EXPECT_TRUE(badge->present);
    try {
        keys_answer::profileMeta(answerOf(R"({"exists":true,"cover_id":["x"]})"));
        ADD_FAILURE();
    } catch (const KeysError& e) {
        EXPECT_STREQ(e.what(), "getProfileMeta: cover_id is not a text");
    }
}

TEST(KeysAnswerParse, ARegistrationRefusalCarriesItsPolicyCode)
{
    EXPECT_TRUE(keys_answer::registerDeviceProof(answerOf(R"({"ok":true,"error_code":"clock_skew"})")));
    EXPECT_FALSE(keys_answer::registerDeviceProof(answerOf(R"({"ok":false,"error_code":" "})")));
    try {
        keys_answer::registerDeviceProof(answerOf(R"({"error_code":" clock_skew ","error_message":"late"})"));
        ADD_FAILURE();
    } catch (const KeysPolicyFailure& e) {
        EXPECT_EQ(e.code(), KeysPolicyFailureCode::clockSkew);
        EXPECT_EQ(e.message(), QStringLiteral("late"));
    }
}

} // namespace
} // namespace quorvell
