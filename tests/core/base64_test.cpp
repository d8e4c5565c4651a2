#include "core/base64.h"

#include <gtest/gtest.h>

using namespace quorvell;

// RFC 4648 section 10 vectors, in every variant that applies.
TEST(Base64, Rfc4648VectorsRoundTrip)
{
    const std::vector<std::pair<QByteArray, QByteArray>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, enc] : cases) {
        EXPECT_EQ(b64Encode(plain, B64::standard), enc);
        EXPECT_EQ(b64Decode(QByteArrayView(enc), B64::standard), plain);
        QByteArray unpadded = enc;
        unpadded.replace("=", "");
        EXPECT_EQ(b64Encode(plain, B64::urlNoPad), unpadded);
        EXPECT_EQ(b64Decode(QByteArrayView(unpadded), B64::urlNoPad), plain);
    }
}

TEST(Base64, AlphabetsDiffer)
{
    const QByteArray bytes("\xfb\xff\xbf", 3);
    EXPECT_EQ(b64Encode(bytes, B64::standard), "+/+/");
    EXPECT_EQ(b64Encode(bytes, B64::url), "-_-_");
    EXPECT_FALSE(b64Decode(QByteArrayView("-_-_"), B64::standard));
    EXPECT_FALSE(b64Decode(QByteArrayView("+/+/"), B64::url));
    EXPECT_EQ(b64DecodeAny(QByteArrayView("-_-_")), bytes);
    EXPECT_EQ(b64DecodeAny(QByteArrayView("+/+/")), bytes);
}

TEST(Base64, StrictDecodeRefusesMalformedText)
{
    const std::vector<std::pair<const char*, B64>> bad = {
        {"Zg", B64::standard}, // padding missing
        {"Zg==", B64::urlNoPad}, // padding where none is allowed
        {"Zg=", B64::standard}, // short padding
        {"Z", B64::standardNoPad}, // dangling character
        {"Zh==", B64::standard}, // non-zero trailing bits
        {"Zm9v\n", B64::standard}, // stray byte
        {"Zm 9v", B64::standard},
        {"Zg===", B64::standard},
    };
    for (const auto& [text, variant] : bad) {
        EXPECT_FALSE(b64Decode(QByteArrayView(text), variant)) << text;
    }
}

TEST(Base64, Hex)
{
    EXPECT_EQ(hexEncode(QByteArray("\x01\xab", 2)), "01ab");
    EXPECT_EQ(hexDecode(QByteArrayView("01AB")), QByteArray("\x01\xab", 2));
    EXPECT_FALSE(hexDecode(QByteArrayView("0g")));
    EXPECT_FALSE(hexDecode(QByteArrayView("abc")));
}
