// The safe backup's plaintext written piece by piece and the lean sealing
// must give exactly the bytes of the whole-record path: files written before
// either existed have to open the same way.

#include "backup/backup_envelope_p.h"
#include "backup/safe_backup.h"
#include "backup_test_support.h"
#include "core/base64.h"
#include "crypto/primitives.h"
#include "support/coro_test.h"

#include <QBuffer>

#include <gtest/gtest.h>

namespace quorvell {
namespace {

using FileList = std::vector<std::pair<QString, QByteArray>>;

// A record with no random parts, with texts that need escaping and numbers
// of every kind the store and the preferences hold.
SafeBackupPlainV1 fixedPlain()
{
    SafeBackupPlainV1 p;
    p.profileId = QStringLiteral("p_owner");
    p.profileSecretB64 = QStringLiteral("c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LTEyMzQ=");
    p.deviceId = QStringLiteral("d_1");
    p.deviceKeysMaterialJson = QStringLiteral(R"({"v":1,"k":"a\"b"})");
    p.cryptoKeyB64 = QStringLiteral("a2V5LWtleS1rZXkta2V5LWtleS1rZXkta2V5LWtleS0=");
    p.serverBinding = test::kBinding;
    p.accountIdentitySeedB64 = QStringLiteral("c2VlZC1zZWVkLXNlZWQtc2VlZC1zZWVkLXNlZWQtMTI=");
    p.contacts = {SafeBackupContactV1{QStringLiteral("p_bob"), QStringLiteral("Böb \"the\" 🦊"), true},
        SafeBackupContactV1{QStringLiteral("p_eve"), std::nullopt, std::nullopt}};
    p.blockedProfiles = {QStringLiteral("p_mallory")};
    p.darkMode = true;
    p.myNickname = QStringLiteral("Ann\n\t\\");
    p.profileIconAssetPath = QStringLiteral("icons/fox.svg");
    p.profileAvatarGradientIndex = 3;
    p.profileAvatarIconScale = 1.25;
    p.profileGalleryPaths = {QStringLiteral("gallery/a.jpg")};
    p.personalConvoIds = {QStringLiteral("c_1"), QStringLiteral("c_2")};
    p.dbSnapshot = Json::parse(R"({"conversations":[{"convo_id":"c_1","title":"Caf\u00e9 \u0001","pinned":1}],
        "events":[{"event_id":"e1","convo_id":"c_1","type":"msg","created_at_ms":5,"ratio":0.1,"body":null},
                  {"event_id":"e2","convo_id":"c_1","type":"msg","created_at_ms":-9007199254740993}],
        "requests":[]})");
    p.cosmetics = Json::parse(R"({"frame_id":"gold","bubble_color_is_manual":false,"chat_wallpapers":{"c_1":"w"}})");
    p.createdAtMs = 1'700'000'000'000;
    p.prefsAll = Json::parse(R"({"font_scale_v1":{"t":"d","v":1.5},"tabs_v1":{"t":"sl","v":["a","b"]}})");
    return p;
}

// Sizes around the 3-byte groups and the reader's chunk.
FileList fixedFiles()
{
    FileList files;
    for (const qsizetype size : {0, 1, 2, 3, 4, 196'607, 196'608, 196'609, 400'001}) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>((i * 131 + size) & 0xff);
        }
        files.emplace_back(QStringLiteral("media/ü \"%1\".bin").arg(size), bytes);
    }
    return files;
}

SafeBackupPlainV1 withFiles(SafeBackupPlainV1 p, const FileList& files)
{
    std::vector<std::pair<QString, QString>> b64;
    for (const auto& [path, bytes] : files) {
        b64.emplace_back(path, QString::fromLatin1(b64Encode(bytes)));
    }
    p.filesB64 = std::move(b64);
    return p;
}

QByteArray written(const SafeBackupPlainV1& p, const FileList& files)
{
    SafeBackupPlainText text(p);
    text.beginSnapshot();
    const Json snapshot = p.dbSnapshot.value_or(Json::object());
    for (const auto& [name, rows] : snapshot.items()) {
        text.addTable(name, Json(rows));
    }
    text.endSnapshot();
    text.beginFiles();
    for (const auto& [path, bytes] : files) {
        QBuffer source;
        source.setData(bytes);
        source.open(QIODevice::ReadOnly);
        EXPECT_TRUE(text.addFile(path, source));
    }
    text.endFiles();
    return text.finish(p);
}

// A device that hands out some bytes, then fails.
class FailingDevice : public QIODevice {
public:
    FailingDevice() { open(QIODevice::ReadOnly); }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        if (_given) {
            return -1;
        }
        _given = true;
        const qint64 n = std::min<qint64>(maxSize, 10);
        std::fill(data, data + n, 'z');
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    bool _given = false;
};

TEST(SafeBackupPlainText, SameBytesAsTheWholeRecord)
{
    struct Case {
        const char* name;
        SafeBackupPlainV1 plain;
        FileList files;
    };
    SafeBackupPlainV1 bare = fixedPlain();
    bare.cryptoKeyB64.reset();
    bare.accountIdentitySeedB64.reset();
    bare.profileIconAssetPath.reset();
    bare.dbSnapshot = Json::object();
    bare.cosmetics = Json::object(); // an empty map is not written
    bare.createdAtMs.reset();
    bare.prefsAll.reset();
    SafeBackupPlainV1 onlyTime = bare;
    onlyTime.createdAtMs = 0;
    const Case cases[] = {
        {"full", fixedPlain(), fixedFiles()},
        {"no files", fixedPlain(), {}},
        {"nothing optional", bare, {}},
        {"only the creation time", onlyTime, {{QStringLiteral("a"), QByteArray("x")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SafeBackupPlainV1 whole = withFiles(c.plain, c.files);
        EXPECT_EQ(written(c.plain, c.files), dumpJsonBytes(whole.toJson()));
    }
}

TEST(SafeBackupPlainText, PinnedDigestOfAFixedRecord)
{
    // Computed with the whole-record path before the text was written in
    // pieces; a change here changes what every existing reader gets.
    const std::string expected = "67cd231eb4971600364f9626ecb1b310c3c2f5353c8d581de292c8e40593de98";
    const FileList files = fixedFiles();
    EXPECT_EQ(
        hexEncode(crypto::sha256(dumpJsonBytes(withFiles(fixedPlain(), files).toJson()))).toStdString(), expected);
    EXPECT_EQ(hexEncode(crypto::sha256(written(fixedPlain(), files))).toStdString(), expected);
}

TEST(SafeBackupPlainText, AFileThatFailsToReadLeavesNoTrace)
{
    const FileList files = {{QStringLiteral("a.bin"), QByteArray("abc")}, {QStringLiteral("c.bin"), QByteArray("")}};
    const SafeBackupPlainV1 p = fixedPlain();
    for (const qsizetype failAt : {0, 1, 2}) {
        SCOPED_TRACE(failAt);
        SafeBackupPlainText text(p);
        text.beginSnapshot();
        text.endSnapshot();
        text.beginFiles();
        qsizetype i = 0;
        for (const auto& [path, bytes] : files) {
            if (i++ == failAt) {
                FailingDevice broken;
                EXPECT_FALSE(text.addFile(QStringLiteral("b.bin"), broken));
            }
            QBuffer source;
            source.setData(bytes);
            source.open(QIODevice::ReadOnly);
            ASSERT_TRUE(text.addFile(path, source));
        }
        if (failAt == 2) {
            FailingDevice broken;
            EXPECT_FALSE(text.addFile(QStringLiteral("b.bin"), broken));
        }
        text.endFiles();
        SafeBackupPlainV1 whole = withFiles(p, files);
        whole.dbSnapshot = Json::object();
        EXPECT_EQ(text.finish(p), dumpJsonBytes(whole.toJson()));
    }
}

// The envelope as the whole-buffer path built it.
QString wholeEnvelope(const QByteArray& plaintext, const QByteArray& salt, const QByteArray& nonce)
{
    QByteArray key = backup_envelope::deriveKey(SafeBackupV1::kWriteIterations, test::kGoodPassword, salt);
    const QByteArray sealed = crypto::aesGcmEncrypt(key, nonce, plaintext);
    const qsizetype ctLen = sealed.size() - static_cast<qsizetype>(crypto::kAeadTagBytes);
    Json env = Json::object();
    env["v"] = 1;
    env["kdf"] = "pbkdf2-sha256";
    env["iter"] = SafeBackupV1::kWriteIterations;
    env["salt_b64"] = b64EncodeStd(salt);
    env["nonce_b64"] = b64EncodeStd(nonce);
    env["ciphertext_b64"] = b64EncodeStd(sealed.left(ctLen));
    env["mac_b64"] = b64EncodeStd(sealed.mid(ctLen));
    return QString::fromLatin1(SafeBackupV1::kPrefix) + QString::fromLatin1(b64Encode(dumpJsonBytes(env), B64::url));
}

TEST(SafeBackupEnvelope, LeanSealingGivesTheWholeBufferText)
{
    const backup_envelope::Texts texts{SafeBackupV1::kPrefix, "n", "u", "i"};
    const QByteArray salt(backup_envelope::kSaltBytes, '\x11');
    const QByteArray nonce(static_cast<qsizetype>(crypto::kAesGcmNonceBytes), '\x22');
    // Lengths that put every remainder of 3 on the envelope, and one of
    // several encoding chunks.
    for (const qsizetype size : {0, 1, 2, 3, 4, 5, 150'001}) {
        SCOPED_TRACE(size);
        const QByteArray plaintext(size, 'p');
        QByteArray consumed = plaintext;
        consumed.detach();
        const QString text = backup_envelope::_sealConsumingWith(
            texts, test::kGoodPassword, consumed, SafeBackupV1::kWriteIterations, salt, nonce);
        EXPECT_TRUE(consumed.isEmpty());
        EXPECT_EQ(text, wholeEnvelope(plaintext, salt, nonce));
    }
}

TEST(SafeBackupEnvelope, TextSealedPlaintextOpensAsTheRecord)
{
    const SafeBackupPlainV1 p = test::samplePlain();
    const QString payload
        = test::runTask(SafeBackupV1::encryptTextToPayload(test::kGoodPassword, dumpJsonBytes(p.toJson())), 60000);
    const SafeBackupPlainV1 opened
        = test::runTask(SafeBackupV1::decryptFromPayload(test::kGoodPassword, payload), 60000);
    EXPECT_EQ(dumpJsonBytes(opened.toJson()), dumpJsonBytes(p.toJson()));
}

} // namespace
} // namespace quorvell
