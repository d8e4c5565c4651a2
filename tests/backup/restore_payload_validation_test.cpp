#include "backup/restore_payload_validation.h"
#include "backup_test_support.h"
#include "security/security_errors.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

const QString kLabel = QStringLiteral("Safe backup");

template <class Fn> QString messageOf(Fn fn)
{
    try {
        fn();
    } catch (const SecurityStateError& e) {
        return e.message();
    }
    return QStringLiteral("passed");
}

TEST(RestorePayloadValidation, RelativePathTable)
{
    struct Case {
        const char* in;
        const char* out; // nullptr: refused
    };
    const Case cases[] = {
        {"avatars/me.png", "avatars/me.png"},
        {"  ./avatars//me.png/ ", "avatars/me.png"},
        {"avatars\\me.png", "avatars/me.png"},
        {"a/b/../c", "a/c"},
        {"a/../../b", nullptr},
        {"../x", nullptr},
        {"..", nullptr},
        {".", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {"/etc/passwd", nullptr},
        {"\\\\server\\share", nullptr},
        {"C:\\Users\\x", nullptr},
        {"c:x", nullptr},
        {"a/..", nullptr},
        {"..\\..\\x", nullptr},
        {"a/./b/.", "a/b"},
    };
    for (const auto& c : cases) {
        const auto got = normalizeSafeBackupRelativePath(QString::fromUtf8(c.in));
        if (c.out == nullptr) {
            EXPECT_FALSE(got) << c.in << " -> " << got.value_or(QString()).toStdString();
        } else {
            EXPECT_EQ(got, QString::fromUtf8(c.out)) << c.in;
        }
    }
}

TEST(RestorePayloadValidation, ServerBinding)
{
    auto check = [](const char* binding) {
        return messageOf([&] { _validateServerBinding(kLabel, QString::fromUtf8(binding)); });
    };
    EXPECT_EQ(check("keys=https://k.example;relay=https://r.example"), QStringLiteral("passed"));
    EXPECT_EQ(check(" relay=http://r.example:8080/api ; keys=https://k.example "), QStringLiteral("passed"));
    EXPECT_EQ(
        check("keys=ftp://k.example;relay=https://r.example"), QStringLiteral("Safe backup invalid server_binding"));
    EXPECT_EQ(check("keys=https://;relay=https://r.example"), QStringLiteral("Safe backup invalid server_binding"));
    EXPECT_EQ(check("keys=https://k.example"), QStringLiteral("Safe backup invalid server_binding"));
    EXPECT_EQ(
        check("Keys=https://k.example;relay=https://r.example"), QStringLiteral("Safe backup invalid server_binding"));
    EXPECT_EQ(check("   "), QStringLiteral("Safe backup missing server_binding"));
    EXPECT_EQ(messageOf([] { validateServerBindingValue(QStringLiteral("relay=https://r")); }),
        QStringLiteral("Desktop sync payload invalid server_binding"));
}

TEST(RestorePayloadValidation, IdentityChecksInOrder)
{
    const auto k = test::sampleKit();
    EXPECT_EQ(messageOf([&] {
        validateRestoreIdentityPayload(
            kLabel, QStringLiteral(" "), k.profileSecretB64, k.deviceId, k.deviceKeysMaterialJson, k.serverBinding);
    }),
        QStringLiteral("Safe backup missing profile_id"));
    EXPECT_EQ(messageOf([&] {
        validateRestoreIdentityPayload(
            kLabel, k.profileId, k.profileSecretB64, QString(), k.deviceKeysMaterialJson, k.serverBinding);
    }),
        QStringLiteral("Safe backup missing device_id"));
    EXPECT_EQ(messageOf([&] {
        validateRestoreIdentityPayload(
            kLabel, k.profileId, k.profileSecretB64, k.deviceId, k.deviceKeysMaterialJson, k.serverBinding);
    }),
        QStringLiteral("passed"));
}

TEST(RestorePayloadValidation, SnapshotCheckAndCleaning)
{
    auto check = [](const char* text) {
        const Json j = Json::parse(text);
        return messageOf([&] { validateSafeBackupDbSnapshot(&j, kLabel); });
    };
    const QString invalid = QStringLiteral("Safe backup invalid db_snapshot");
    EXPECT_EQ(check(R"({"events":{"id":"e"}})"), invalid);
    EXPECT_EQ(check(R"({"events":[{"event_id":"e","local_state":["x"]}]})"), invalid);
    EXPECT_EQ(check(R"({"events":[{"id":"e","not_a_column":["x"]}]})"), QStringLiteral("passed"));
    EXPECT_EQ(check(R"({"no_such_table":[{"a":["b"]}]})"), QStringLiteral("passed"));
    EXPECT_EQ(check(R"({"no_such_table":[3]})"), invalid);
    EXPECT_EQ(check(R"({" ":[]})"), invalid);

    const Json cleaned = sanitizeSafeBackupDbSnapshot(Json::parse(
        R"({" events ":[{" event_id ":"e","not_a_column":["x"],"type":"msg"}],"no_such_table":[{"a":1}]})"));
    EXPECT_EQ(cleaned, Json::parse(R"({"events":[{"event_id":"e","type":"msg"}]})"));
}

TEST(RestorePayloadValidation, FileMap)
{
    using Files = std::vector<std::pair<QString, QString>>;
    auto check = [](Files files) { return messageOf([&] { validateSafeBackupFiles(&files, kLabel); }); };
    EXPECT_EQ(check({{QStringLiteral("a/b.png"), QStringLiteral("AAAA")}}), QStringLiteral("passed"));
    EXPECT_EQ(check({{QStringLiteral("../b.png"), QStringLiteral("AAAA")}}),
        QStringLiteral("Safe backup invalid files_b64 path"));
    EXPECT_EQ(check({{QStringLiteral("a//b.png"), QStringLiteral("AAAA")},
                  {QStringLiteral("a\\b.png"), QStringLiteral("AAAA")}}),
        QStringLiteral("Safe backup duplicate files_b64 path"));
    EXPECT_EQ(check({{QStringLiteral("./a/b.png"), QStringLiteral("not base64!")}}),
        QStringLiteral("Safe backup invalid files_b64[a/b.png]"));
    EXPECT_EQ(messageOf([] { validateSafeBackupFiles(nullptr, kLabel); }), QStringLiteral("passed"));
}

} // namespace
} // namespace quorvell
