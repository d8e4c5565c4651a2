#include "core/diag_log.h"

#include "core/clock.h"

#include <gtest/gtest.h>

using namespace quorvell;

namespace {
class DiagLogTest : public ::testing::Test {
protected:
    ManualClock clock{1'700'000'000'000};
    DiagLog log{clock};
    QStringList lines;
    void SetUp() override
    {
        log.setSink([this](const QString& tag, const QString& line) {
            EXPECT_EQ(tag, "Qvl/Diag");
            lines << line;
        });
    }
    QString only(const QString& area, const QString& name, const DiagFields& fields)
    {
        lines.clear();
        log.event(area, name, fields);
        return lines.value(0);
    }
};
} // namespace

TEST_F(DiagLogTest, SecretsNeverReachTheLine)
{
    // A distinctive value per field; none of the forbidden ones may appear.
    const QStringList forbidden = {"text", "body", "plaintext", "payload", "message", "msg_text", "token", "fcm_token",
        "apns_token", "auth", "authorization", "password", "secret", "key", "private_key", "priv_key", "Token",
        " text ", "PASSWORD", "db_secret", "identity_key", "room_KEY", "decrypted_plaintext_len"};
    DiagFields fields;
    int i = 0;
    for (const QString& k : forbidden) {
        fields.emplace_back(k, QStringLiteral("leak%1x").arg(i++));
    }
    fields.emplace_back("keys", 3);
    fields.emplace_back("monkey", "ok");
    const QString line = only("keys", "rotate", fields);
    ASSERT_FALSE(line.isEmpty());
    EXPECT_FALSE(line.contains("leak")) << line.toStdString();
    EXPECT_TRUE(line.contains("keys=3"));
    EXPECT_TRUE(line.contains("monkey=ok"));
}

TEST_F(DiagLogTest, ValueRules)
{
    struct Case {
        QVariant in;
        QVariant out;
    };
    const QString b23(23, QLatin1Char('A'));
    const QString b24(24, QLatin1Char('A'));
    const QString spaced = QString(100, QLatin1Char('x')) + QLatin1Char(' ') + QString(99, QLatin1Char('y'));
    const QString b200(200, QLatin1Char('Z'));
    const std::vector<Case> cases = {
        {QVariant(), QVariant()},
        {5, 5},
        {true, true},
        {2.5, 2.5},
        {b23, b23},
        {b24, "<b64:24>"},
        {"550e8400-e29b-41d4-a716-446655440000", "<b64:36>"},
        {spaced, spaced.left(117) + "..."},
        {b200, "<b64:200>"},
        {"a\nb\rc", "a b c"},
    };
    for (const auto& c : cases) {
        const QVariant got = DiagLog::sanitizeValue(c.in);
        EXPECT_EQ(got, c.out) << c.in.toString().toStdString();
        EXPECT_EQ(got.typeId(), c.out.typeId()) << "numbers and booleans keep their type";
    }
}

TEST_F(DiagLogTest, Pfx)
{
    EXPECT_EQ(DiagLog::pfx(QVariant()), "");
    EXPECT_EQ(DiagLog::pfx(QString()), "");
    EXPECT_EQ(DiagLog::pfx("a-b-c"), "abc");
    EXPECT_EQ(DiagLog::pfx("550e8400-e29b-41d4"), "550e8400");
    EXPECT_EQ(DiagLog::pfx(QVariant(qint64(1234567890))), "12345678");
}

TEST_F(DiagLogTest, TokenBucketPerAreaAndName)
{
    for (int i = 0; i < 31; ++i) {
        log.event("inbox", "x", {});
    }
    EXPECT_EQ(lines.size(), 30);
    log.event("relay", "x", {});
    EXPECT_EQ(lines.size(), 31) << "same name under another area has its own bucket";
    log.event("", "x", {});
    log.event("inbox", "", {});
    EXPECT_EQ(lines.size(), 31);

    clock.advanceMs(2500);
    log.event("inbox", "x", {});
    log.event("inbox", "x", {});
    log.event("inbox", "x", {});
    EXPECT_EQ(lines.size(), 33) << "2.5 s refill two tokens";
    clock.advanceMs(600);
    log.event("inbox", "x", {});
    EXPECT_EQ(lines.size(), 33) << "the half second is not carried over";
    clock.advanceMs(400);
    log.event("inbox", "x", {});
    EXPECT_EQ(lines.size(), 34);
}

TEST_F(DiagLogTest, BucketUsedEvenWhenAllFieldsDropped)
{
    for (int i = 0; i < 30; ++i) {
        log.event("a", "b", {{"password", "x"}});
    }
    lines.clear();
    log.event("a", "b", {{"n", 1}});
    EXPECT_TRUE(lines.isEmpty());
}

TEST_F(DiagLogTest, EvictsStalestBucket)
{
    // Fill 256 kinds, the first one refilled longest ago.
    log.event("k", "0", {});
    clock.advanceMs(5);
    for (int i = 1; i < 256; ++i) {
        log.event("k", QString::number(i), {});
    }
    // Exhaust kind 1 so that, were it evicted, it would come back full.
    for (int i = 0; i < 40; ++i) {
        log.event("k", "1", {});
    }
    lines.clear();
    log.event("k", "new", {});
    EXPECT_EQ(lines.size(), 1) << "a new kind is allowed";
    lines.clear();
    log.event("k", "1", {});
    EXPECT_TRUE(lines.isEmpty()) << "kind 1 kept its empty bucket: kind 0 was the stalest";
}

TEST_F(DiagLogTest, OpLineFormatAndRedaction)
{
    const QString line = only("call", "ice",
        {{"state", "new state"}, {"blank", "  "}, {"n", QVariant()}, {"device_id", "dev123"}, {"callId", "c1"},
            {"sdp", "v=0"}, {"peer", DiagLog::pfx("abcdef12-3456")}, {" state ", "later"}});
    EXPECT_EQ(line, "event=call.ice state=later device_id=<redacted> callId=<redacted> sdp=<redacted> peer=abcdef12");
}

TEST(CallLog, DropsNonOpLinesAndCutsLongOnes)
{
    EXPECT_EQ(scrubCallLogLine("plain"), "");
    const QString longLine = "[OP] event=x v=" + QString(300, QLatin1Char('a'));
    const QString out = scrubCallLogLine(longLine);
    EXPECT_EQ(out.size(), 241);
    EXPECT_TRUE(out.endsWith(QChar(0x2026)));
    EXPECT_EQ(scrubCallLogLine("[OP] event=x nonce=abc,signature=zz;paid=1 keep=1"),
        "event=x nonce=<redacted>,signature=<redacted>;paid=<redacted> keep=1");
}
