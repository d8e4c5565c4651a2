#include "devices/desktop_link_flow.h"

#include "core/json.h"
#include "support/list_fields.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

constexpr int64_t kLinkNow = 1'700'000'000'000;

Json linkJson(const char* text)
{
    auto j = parseJson(std::string_view(text));
    EXPECT_TRUE(j.has_value()) << text;
    return j.value_or(Json());
}

DesktopLinkRequest linkRequest(const char* id, QLatin1String status, int64_t expiresAtMs = kLinkNow + 1000)
{
    DesktopLinkRequest r;
    r.requestId = QString::fromLatin1(id);
    r.targetProfileId = QStringLiteral("p1");
    r.targetDeviceId = QStringLiteral("d1");
    r.requestNonce = QStringLiteral("n-") + r.requestId;
    r.deviceLabel = QStringLiteral("Quorvell Desktop");
    r.createdAtMs = expiresAtMs - DesktopLinkRequest::kValidityMs;
    r.expiresAtMs = expiresAtMs;
    r.status = status;
    return r;
}

QStringList linkIds(const QList<DesktopLinkRequest>& list)
{
    return test::fieldsOf(list, &DesktopLinkRequest::requestId);
}

QStringList linkStatuses(const QList<DesktopLinkRequest>& list)
{
    return test::fieldsOf(list, &DesktopLinkRequest::status);
}

TEST(DesktopLinkRequest, ReadsStoredEntriesWithTheirDefaults)
{
    struct Case {
        const char* name;
        const char* json;
        // Expected values when a request results (label, created, expires, status, key).
        const char* label;
        int64_t created;
        int64_t expires;
        const char* status;
        const char* key;
    };
    const Case cases[] = {
        {"complete, blanks trimmed",
            R"({"request_id":" r1 ","target_profile_id":"p1","target_device_id":"d1","request_nonce":"n1",
                "device_label":" Mac ","created_at_ms":100,"expires_at_ms":200,"status":" Pending ",
                "identity_key_b64":" a+b/c= "})",
            "Mac", 100, 200, "pending", "a+b/c="},
        {"no times: created now, valid ten minutes",
            R"({"request_id":"r1","target_profile_id":"p1","target_device_id":"d1","request_nonce":"n1"})",
            "Desktop/Web", kLinkNow, kLinkNow + 600000, "pending", ""},
        {"expiry follows a stored creation time; reals are truncated",
            R"({"request_id":"r1","target_profile_id":"p1","target_device_id":"d1","request_nonce":"n1",
                "device_label":"  ","created_at_ms":1000.9,"status":"SCANNED"})",
            "Desktop/Web", 1000, 601000, "scanned", ""},
        {"nulls count as absent",
            R"({"request_id":"r1","target_profile_id":"p1","target_device_id":"d1","request_nonce":"n1",
                "device_label":null,"created_at_ms":null,"expires_at_ms":-5.5,"status":null,"identity_key_b64":null})",
            "Desktop/Web", kLinkNow, -5, "pending", ""},
        {"a creation time at the end of the range does not overflow the expiry",
            R"({"request_id":"r1","target_profile_id":"p1","target_device_id":"d1","request_nonce":"n1",
                "created_at_ms":9223372036854775807})",
            "Desktop/Web", INT64_MAX, INT64_MAX, "pending", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = DesktopLinkRequest::fromJson(linkJson(c.json), kLinkNow);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->requestId, QStringLiteral("r1"));
        EXPECT_EQ(r->deviceLabel, QString::fromUtf8(c.label));
        EXPECT_EQ(r->createdAtMs, c.created);
        EXPECT_EQ(r->expiresAtMs, c.expires);
        EXPECT_EQ(r->status, QString::fromUtf8(c.status));
        EXPECT_EQ(r->identityKeyB64, QString::fromUtf8(c.key));
    }
}

TEST(DesktopLinkRequest, DropsEntriesWithoutIdsAndRejectsWrongTypes)
{
    const char* dropped[] = {
        R"([1,2])",
        R"("r1")",
        R"(7)",
        R"({"request_id":"r1","target_profile_id":"p1","target_device_id":"d1","request_nonce":"  "})",
        R"({"target_profile_id":"p1","target_device_id":"d1","request_nonce":"n1"})",
        R"({"request_id":"r1","target_profile_id":"","target_device_id":"d1","request_nonce":"n1"})",
        R"({"request_id":"r1","target_profile_id":"p1","target_device_id":null,"request_nonce":"n1"})",
    };
    for (const char* text : dropped) {
        EXPECT_FALSE(DesktopLinkRequest::fromJson(linkJson(text), kLinkNow).has_value()) << text;
    }
    const char* wrongType[] = {
        R"({"request_id":"r1","target_profile_id":"p1","target_device_id":"d1","request_nonce":"n1","created_at_ms":"5"})",
        R"({"request_id":"r1","target_profile_id":"p1","target_device_id":"d1","request_nonce":"n1","expires_at_ms":true})",
        R"({"request_id":5,"target_profile_id":"p1","target_device_id":"d1","request_nonce":"n1"})",
        R"({"request_id":"r1","target_profile_id":"p1","target_device_id":"d1","request_nonce":"n1","status":1})",
        R"({"request_id":"r1","target_profile_id":"p1","target_device_id":"d1","request_nonce":"n1","device_label":[]})",
        // Wrong even when the entry would be dropped for its blank id.
        R"({"request_id":"","target_profile_id":"p1","target_device_id":"d1","request_nonce":"n1","identity_key_b64":3})",
    };
    for (const char* text : wrongType) {
        EXPECT_THROW(DesktopLinkRequest::fromJson(linkJson(text), kLinkNow), DesktopLinkRequestFormatError) << text;
    }
}

TEST(DesktopLinkRequest, WritesEveryFieldInOrderAndTheKeyOnlyWhenPresent)
{
    DesktopLinkRequest r = linkRequest("r1", desktop_link_status::kPending, 600100);
    EXPECT_EQ(dumpJson(r.toJson()),
        R"({"request_id":"r1","target_profile_id":"p1","target_device_id":"d1","request_nonce":"n-r1",)"
        R"("device_label":"Quorvell Desktop","created_at_ms":100,"expires_at_ms":600100,"status":"pending"})");
    r.identityKeyB64 = QStringLiteral("a+b/=");
    const Json j = r.toJson();
    EXPECT_EQ(j.back(), "a+b/=");
    EXPECT_EQ(DesktopLinkRequest::fromJson(j, kLinkNow), r);
}

TEST(DesktopLinkRequest, DecodingTheStoredListDropsExpiredAndUnreadableEntries)
{
    const QString valid = QStringLiteral(R"({"request_id":"ok","target_profile_id":"p","target_device_id":"d",)"
                                         R"("request_nonce":"n","expires_at_ms":%1})")
                              .arg(kLinkNow + 1);
    struct Case {
        const char* name;
        std::optional<QString> text;
        QStringList ids;
    };
    const Case cases[] = {
        {"absent", std::nullopt, {}},
        {"blank", QStringLiteral("  "), {}},
        {"not JSON", QStringLiteral("[{\"request_id\":"), {}},
        {"not an array", QStringLiteral("{\"request_id\":\"ok\"}"), {}},
        {"bad entries dropped, good ones kept",
            QStringLiteral("[%1, 5, {\"request_id\":\"x\"}, {\"request_id\":\"y\",\"target_profile_id\":\"p\","
                           "\"target_device_id\":\"d\",\"request_nonce\":\" \"}]")
                .arg(valid),
            {QStringLiteral("ok")}},
        {"expiry at now or before is dropped, without times kept",
            QStringLiteral("[{\"request_id\":\"old\",\"target_profile_id\":\"p\",\"target_device_id\":\"d\","
                           "\"request_nonce\":\"n\",\"expires_at_ms\":%1,\"status\":\"applied\"}, %2,"
                           "{\"request_id\":\"fresh\",\"target_profile_id\":\"p\",\"target_device_id\":\"d\","
                           "\"request_nonce\":\"n\"}]")
                .arg(kLinkNow)
                .arg(valid),
            {QStringLiteral("ok"), QStringLiteral("fresh")}},
        {"one wrongly typed field empties the list",
            QStringLiteral("[%1, {\"request_id\":\"x\",\"target_profile_id\":\"p\",\"target_device_id\":\"d\","
                           "\"request_nonce\":\"n\",\"created_at_ms\":\"12\"}]")
                .arg(valid),
            {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(linkIds(decodeDesktopLinkRequests(c.text, kLinkNow)), c.ids);
    }

    const QList<DesktopLinkRequest> list
        = {linkRequest("a", desktop_link_status::kPending), linkRequest("b", desktop_link_status::kRejected)};
    EXPECT_EQ(decodeDesktopLinkRequests(encodeDesktopLinkRequests(list), kLinkNow), list);
}

TEST(DesktopLinkStateMachine, CancellingTouchesOnlyRequestsAwaitingADecision)
{
    using namespace desktop_link_status;
    const QList<DesktopLinkRequest> list = {linkRequest("a", kPending), linkRequest("b", kScanned),
        linkRequest("c", kRejected), linkRequest("d", kApplied), linkRequest("e", kInterrupted)};
    const auto out = DesktopLinkStateMachine::cancelAwaitingRequests(list);
    EXPECT_EQ(linkStatuses(out), (QStringList{kCancelled, kCancelled, kRejected, kApplied, kInterrupted}));
    EXPECT_EQ(linkIds(out), linkIds(list));
    EXPECT_EQ(out[0].requestNonce, list[0].requestNonce);
    EXPECT_EQ(list[0].status, kPending); // the input is left alone
}

TEST(DesktopLinkStateMachine, ANewRequestCancelsTheAwaitingOnesAndGoesFirstOrInPlace)
{
    using namespace desktop_link_status;
    const QList<DesktopLinkRequest> list = {linkRequest("a", kPending), linkRequest("b", kApplied)};

    const auto added = DesktopLinkStateMachine::prepareForNewRequest(list, linkRequest("c", kPending));
    EXPECT_EQ(linkIds(added), (QStringList{QStringLiteral("c"), QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(linkStatuses(added), (QStringList{kPending, kCancelled, kApplied}));

    DesktopLinkRequest again = linkRequest("b", kPending);
    again.deviceLabel = QStringLiteral("renewed");
    const auto replaced = DesktopLinkStateMachine::prepareForNewRequest(list, again);
    EXPECT_EQ(linkIds(replaced), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(linkStatuses(replaced), (QStringList{kCancelled, kPending}));
    EXPECT_EQ(replaced[1].deviceLabel, QStringLiteral("renewed"));
}

TEST(DesktopLinkStateMachine, UpdatingAStatusFindsTheTrimmedIdWhateverItsStatus)
{
    using namespace desktop_link_status;
    const QList<DesktopLinkRequest> list = {linkRequest("a", kPending), linkRequest("b", kApplied)};

    const auto hit = DesktopLinkStateMachine::updateRequestStatus(QStringLiteral(" b "), list, kCancelled);
    EXPECT_EQ(hit.index, 1);
    EXPECT_EQ(linkStatuses(hit.requests), (QStringList{kPending, kCancelled}));

    for (const QString& id : {QStringLiteral("zz"), QStringLiteral("  "), QString()}) {
        const auto miss = DesktopLinkStateMachine::updateRequestStatus(id, list, kCancelled);
        EXPECT_FALSE(miss.index.has_value()) << id.toStdString();
        EXPECT_EQ(miss.requests, list);
    }
}

} // namespace
} // namespace quorvell
