#include "diagnostics/short_reason.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorvell {
namespace {

struct FetchStateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(ShortReason, ClassifiesInRuleOrder)
{
    struct Case {
        const char* text;
        ErrorKind kind;
        const char* code;
    } cases[] = {
        {"HTTP 429 Too Many", ErrorKind::other, "rate_limited"},
        {"SocketException: Connection refused", ErrorKind::other, "network"},
        {"Failed host lookup: 'k.example'", ErrorKind::other, "network"},
        {"request timeout, host blocked", ErrorKind::other, "timeout"},
        {"HandshakeException: bad certificate", ErrorKind::other, "tls"},
        {"path blocked", ErrorKind::other, "blocked"},
        {"status 401", ErrorKind::other, "unauthorized"},
        {"Forbidden", ErrorKind::other, "forbidden"},
        {"profile not found", ErrorKind::other, "not_found"},
        {"StateLocked", ErrorKind::other, "state_locked"},
        {"FormatException: x", ErrorKind::other, "bad_format"},
        {"database is locked", ErrorKind::stateError, "db_error"},
        {"Bad state: nope", ErrorKind::stateError, "state_error"},
        {"bad input", ErrorKind::formatError, "bad_format"},
        {"null is not a String", ErrorKind::typeError, "type_error"},
        {"something", ErrorKind::other, "other"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyShortReason(QString::fromUtf8(c.text), c.kind), QString::fromUtf8(c.code)) << c.text;
    }
}

TEST(ShortReason, KindsFromExceptionTypes)
{
    EXPECT_EQ(classifyShortReason(FetchStateError("no session")), QStringLiteral("state_error"));
    try {
        (void)nlohmann::json::parse("{");
    } catch (const std::exception& e) {
        EXPECT_EQ(errorKindOf(e), ErrorKind::formatError);
    }
    try {
        (void)nlohmann::json(1).get<std::string>();
    } catch (const std::exception& e) {
        EXPECT_EQ(errorKindOf(e), ErrorKind::typeError);
    }
    EXPECT_EQ(errorKindOf(std::runtime_error("x")), ErrorKind::other);
    EXPECT_EQ(errorTypeName(FetchStateError("x")), QStringLiteral("FetchStateError"));
}

TEST(ShortReason, Tags)
{
    const std::pair<const char*, const char*> cases[] = {
        {"SocketException: Connection refused", "socketexception-conn"},
        {"!!! ???", "unknown"},
        {"", "unknown"},
        {"abcdefghijklmnopqrs tuvw", "abcdefghijklmnopqrs"}, // cut at 20 never ends with "-"
        {"  --Ab  Cd--", "ab-cd"},
        {"Ошибка 42", "42"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(shortErrorTag(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
    }
}

TEST(ShortReason, Summaries)
{
    EXPECT_EQ(summarizeDiagnosticError(QStringLiteral("  a \n\t b  "), QStringLiteral("T")), QStringLiteral("a b"));
    EXPECT_EQ(summarizeDiagnosticError(FetchStateError(" \n ")), QStringLiteral("FetchStateError"));
    EXPECT_EQ(summarizeDiagnosticError(QString(300, QLatin1Char('x')), {}).size(), 240);
}

} // namespace
} // namespace quorvell
