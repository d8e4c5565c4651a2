#include "contacts/contact_action_failure.h"
#include "contacts/contact_rules.h"
#include "security/qr_payload.h"
#include "transport/keys_client.h"
#include "transport/resilient_http_client.h"

#include <gtest/gtest.h>

#include <QUrl>

namespace quorvell::test {
namespace {

const QString kPeer = QStringLiteral("prof-alice-0001");

TEST(ContactRules, DisplayNameTable)
{
    struct Case {
        const char* what;
        std::optional<QString> local;
        bool custom;
        std::optional<QString> nickname;
        bool preferLocal;
        std::optional<QString> expected;
    };
    const QString nick = QStringLiteral("Alice N");
    const QString local = QStringLiteral("Ally");
    const std::vector<Case> cases{
        {"custom local name beats the nickname", local, true, nick, false, local},
        {"a non-custom local name loses to the nickname", local, false, nick, false, nick},
        {"preferLocalName takes a non-custom local name", local, false, nick, true, local},
        {"no nickname: the local name", QStringLiteral("  Ally "), false, std::nullopt, false, local},
        {"local name equal to the id: none", kPeer, true, std::nullopt, false, std::nullopt},
        {"local name \"req:\"+id: none", QStringLiteral("req:") + kPeer, false, std::nullopt, false, std::nullopt},
        {"id-like local name with the custom flag still yields the nickname", kPeer, true, nick, false, nick},
        {"blank nickname counts as none", std::nullopt, false, QStringLiteral("   "), false, std::nullopt},
    };
    for (const Case& c : cases) {
        const ContactNameSource source{kPeer, c.local, c.custom};
        EXPECT_EQ(resolvedContactDisplayName(source, c.nickname, c.preferLocal), c.expected) << c.what;
    }
    EXPECT_EQ(resolvedContactDisplayName(std::nullopt, nick), nick) << "no contact row";
}

TEST(ContactRules, RequestPrefixAndProfileIdQueries)
{
    EXPECT_EQ(stripRequestConvoPrefix(QStringLiteral(" req: req:  prof-1 ")), QStringLiteral("prof-1"));
    EXPECT_EQ(stripRequestConvoPrefix(QStringLiteral("req:")), QStringLiteral("req:"));
    EXPECT_EQ(stripRequestConvoPrefix(QStringLiteral("prof-1")), QStringLiteral("prof-1"));

    EXPECT_TRUE(isLikelyProfileIdQuery(QStringLiteral("abcd-123")));
    EXPECT_FALSE(isLikelyProfileIdQuery(QStringLiteral("abc-123"))) << "7 characters";
    EXPECT_FALSE(isLikelyProfileIdQuery(QStringLiteral("abcd1234"))) << "no dash";
    EXPECT_FALSE(isLikelyProfileIdQuery(QStringLiteral("abcd 123-"))) << "blank";
    EXPECT_FALSE(isLikelyProfileIdQuery(QString(129, QLatin1Char('a')) + QLatin1Char('-')));
}

// Every link form a person may paste or scan leads back to the profile id,
// and what this client writes is one of them.
TEST(ContactRules, ProfileLinksParseBackFromEveryAcceptedForm)
{
    const QString written = buildProfileShareLink(QStringLiteral("quorvell.app"), kPeer);
    EXPECT_EQ(written, QStringLiteral("https://quorvell.app/profile/") + kPeer);
    EXPECT_EQ(buildProfileShareLink(QStringLiteral("quorvell.app"), QStringLiteral("  ")), QString());
    EXPECT_EQ(buildProfileShareLink(QStringLiteral("quorvell.app"), QStringLiteral("a b")),
        QStringLiteral("https://quorvell.app/profile/a%20b"));

    struct Case {
        QString uri;
        std::optional<QString> id;
    };
    const std::vector<Case> cases{
        {written, kPeer},
        {QStringLiteral("quorvell://profile/") + kPeer, kPeer},
        {QStringLiteral("quorvell://profile/"), std::nullopt},
        {QStringLiteral("HTTPS://WEB.QUORVELL.APP/P/") + kPeer, kPeer},
        {QStringLiteral("http://links.quorvell.app/user/") + kPeer + QStringLiteral("/"), kPeer},
        {QStringLiteral("https://quorvell.app/profiles/") + kPeer, kPeer},
        {QStringLiteral("https://quorvell.app/install/") + kPeer, kPeer},
        {QStringLiteral("https://quorvell.app/open/") + kPeer, kPeer},
        {QStringLiteral("https://quorvell.app/app/") + kPeer, kPeer},
        {QStringLiteral("https://quorvell.app/install?profileId=") + kPeer, kPeer},
        {QStringLiteral("https://quorvell.app/?profile=") + kPeer, kPeer},
        {QStringLiteral("https://quorvell.app/?user=&id=") + kPeer, kPeer},
        {QStringLiteral("https://quorvell.app/other/") + kPeer, std::nullopt},
        {QStringLiteral("https://example.com/profile/") + kPeer, std::nullopt},
        {QStringLiteral("ftp://quorvell.app/profile/") + kPeer, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tryParseProfileShareUri(QUrl(c.uri)), c.id) << c.uri.toStdString();
    }
}

TEST(ContactRules, BlockListDifference)
{
    const BlockListDiff diff
        = diffBlockedLists({QStringLiteral(" a "), QStringLiteral("b"), QStringLiteral(""), QStringLiteral("b")},
            {QStringLiteral("b"), QStringLiteral("c")});
    EXPECT_EQ(diff.added, QStringList({QStringLiteral("a")}));
    EXPECT_EQ(diff.removed, QStringList({QStringLiteral("c")}));
    EXPECT_TRUE(diffBlockedLists({QStringLiteral("x")}, {QStringLiteral(" x")}).empty());
}

std::exception_ptr err(const char* text)
{
    return std::make_exception_ptr(std::runtime_error(text));
}

TEST(ContactActionFailures, ClassificationTable)
{
    using C = ContactActionFailureCode;
    struct Case {
        std::exception_ptr error;
        C expected;
    };
    const std::vector<Case> cases{
        {std::make_exception_ptr(HttpTimeoutError("deadline")), C::serviceUnavailable},
        {std::make_exception_ptr(HttpTransportError("refused")), C::serviceUnavailable},
        {err("No such Quorvell ID"), C::profileNotFound},
        {err("callTargetUnavailable"), C::recipientNoDevices},
        {err("Server binding mismatch"), C::transportBlocked},
        {err("Calls are disabled in Privacy settings."), C::callsDisabledGlobally},
        {err("Calls are disabled for this contact."), C::callsDisabledForContact},
        {std::make_exception_ptr(KeysError("profileExists failed: 502 bad gateway")), C::serviceUnavailable},
        {err("Relay blocks set failed: HTTP 500"), C::serviceUnavailable},
        {err("listDevices failed: 503 busy"), C::serviceUnavailable},
        {err("listDevices failed: 404 missing"), C::callsDisabledForContact}, // the fallback given below
        {err("something else"), C::callsDisabledForContact},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classifyContactActionFailure(c.error, C::callsDisabledForContact), c.expected)
            << toText(c.expected).toStdString();
    }
    EXPECT_EQ(toText(C::recipientNoDevices), QStringLiteral("ContactActionFailureCode.recipientNoDevices"));
}

TEST(ContactActionFailures, DescriptionKeepsTypedFailuresAndNamesAChangedSafetyKey)
{
    const ContactActionFailure typed(ContactActionFailureCode::profileNotFound);
    EXPECT_EQ(
        describeContactActionFailure(std::make_exception_ptr(typed)).code, ContactActionFailureCode::profileNotFound);
    EXPECT_FALSE(typed.hasCustomMessage);
    EXPECT_EQ(typed.message, QStringLiteral("Quorvell ID was not found on this server."));

    const ContactActionFailure rotated
        = describeContactActionFailure(err("Bad state: peer identity key changed for profile=p device=d"));
    EXPECT_EQ(rotated.code, ContactActionFailureCode::generic);
    EXPECT_TRUE(rotated.hasCustomMessage);
    EXPECT_EQ(
        rotated.message, QStringLiteral("This contact's safety key changed. Verify the new device before continuing."));

    const ContactActionFailure fallback
        = describeContactActionFailure(err("odd"), ContactActionFailureCode::serviceUnavailable);
    EXPECT_EQ(fallback.code, ContactActionFailureCode::serviceUnavailable);
    EXPECT_EQ(fallback.message, QStringLiteral("Server is unavailable right now. Try again in a moment."));
    EXPECT_TRUE(fallback.cause != nullptr);
}

} // namespace
} // namespace quorvell::test
