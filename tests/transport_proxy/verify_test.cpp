#include "endpoints/verify.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace brisolt {
namespace {

std::vector<std::uint8_t> fromHex(const std::string& hex)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// A publisher's signing key, generated per test run.
class Signer {
public:
    Signer()
        : _key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"))
    {
    }
    ~Signer() { EVP_PKEY_free(_key); }

    std::string publicKeyB64() const
    {
        std::uint8_t pub[32];
        std::size_t len = sizeof pub;
        EVP_PKEY_get_raw_public_key(_key, pub, &len);
        return encodeBase64(pub, len);
    }
    std::string sign(const std::vector<std::uint8_t>& msg) const
    {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestSignInit(md, nullptr, nullptr, nullptr, _key);
        std::uint8_t sig[64];
        std::size_t len = sizeof sig;
        EVP_DigestSign(md, sig, &len, msg.data(), msg.size());
        EVP_MD_CTX_free(md);
        return encodeBase64(sig, len);
    }
    // The wrapper for a document signed under the given version's message.
    std::string wrap(const std::string& doc, int version = 1) const
    {
        auto msg = version == 1 ? signing_message(doc) : signing_message_v2(doc);
        Json w = Json::object();
        w["doc"] = doc;
        w["sig_b64"] = sign(msg);
        return w.dump();
    }

private:
    EVP_PKEY* _key;
};

constexpr std::int64_t kNow = 1'700'000'000'000;

std::string v1Doc(const std::string& extra = {}, const std::string& paths = R"([{"kind":"direct"}])",
    const std::string& logical = R"({"keys":"https://k","relay":"https://r"})")
{
    std::string d = R"({"v":1,"issued_at_ms":1700000000000,"expires_at_ms":1800000000000,)";
    if (!logical.empty()) {
        d += R"("logical":)" + logical + ",";
    }
    return d + extra + R"("paths":)" + paths + "}";
}

std::string v2Doc(
    const std::string& services, const std::string& paths = R"([{"kind":"direct"}])", const std::string& extra = {})
{
    return R"({"v":2,"issued_at_ms":1700000000000,"expires_at_ms":1800000000000,"services":)" + services + "," + extra
        + R"("paths":)" + paths + "}";
}

int kindOf(const VerifyResult& r)
{
    if (std::holds_alternative<EndpointList>(r)) {
        return -1;
    }
    return static_cast<int>(std::get<VerifyError>(r).kind);
}

TEST(VerifyTest, Rfc8032VectorVerifiesAndATamperedOneDoesNot)
{
    auto key = fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    auto sig = fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
                       "6bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(isEd25519Point(key.data()));
    EXPECT_TRUE(ed25519Verify(key.data(), sig.data(), {}));
    sig[0] ^= 1;
    EXPECT_FALSE(ed25519Verify(key.data(), sig.data(), {}));
}

TEST(VerifyTest, PointDecodingRefusesNonCanonicalAndOffCurveValues)
{
    std::vector<std::uint8_t> yIsP(32, 0xFF);
    yIsP[0] = 0xED;
    yIsP[31] = 0x7F; // y = 2^255 - 19 = p
    EXPECT_FALSE(isEd25519Point(yIsP.data()));
    std::vector<std::uint8_t> identity(32, 0);
    identity[0] = 1; // y = 1: the neutral point (small order, still a point)
    EXPECT_TRUE(isEd25519Point(identity.data()));
    identity[31] |= 0x80; // x = 0 with sign bit set
    EXPECT_FALSE(isEd25519Point(identity.data()));
    // About half of all y values are off the curve; y = 2 is one of them.
    std::vector<std::uint8_t> two(32, 0);
    two[0] = 2;
    EXPECT_FALSE(isEd25519Point(two.data()));
}

TEST(VerifyTest, StrictBase64)
{
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"AAECAw==", true},
        {" AAECAw==\n", true},
        {"AAECAw", false},
        {"AAEC Aw==", false},
        {"AAECAx==", false},
        {"AAE=", true},
        {"AAF=", false},
        {"AA-_", false},
        {"====", false},
        {"A===", false},
        {"", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeBase64Strict(c.text).has_value(), c.ok) << c.text;
    }
    EXPECT_EQ(*decodeBase64Strict("AAECAw=="), (std::vector<std::uint8_t>{0, 1, 2, 3}));
}

TEST(VerifyTest, ServiceNameRule)
{
    for (const std::string& ok : {std::string("relay"), std::string("a1"), std::string("x-"), std::string("a--b"),
             std::string("0"), std::string(32, 'a')}) {
        EXPECT_TRUE(is_valid_service_name(ok)) << ok;
    }
    for (std::string bad : {std::string("-a"), std::string("Relay"), std::string("a_b"), std::string("a.b"),
             std::string(""), std::string(33, 'a'), std::string("\xc3\xa9")}) {
        EXPECT_FALSE(is_valid_service_name(bad)) << bad;
    }
}

TEST(VerifyTest, AcceptsAValidV1AndV2ListAsRead)
{
    Signer s;
    auto r1 = verify_and_parse(s.wrap(v1Doc()), s.publicKeyB64(), kNow, 0);
    ASSERT_EQ(kindOf(r1), -1);
    EXPECT_EQ(std::get<EndpointList>(r1).logical->relay, "https://r");
    auto doc2 = v2Doc(R"({"relay":"https://r"})", R"([{"kind":"mirror","targets":{"relay":"https://m"}}])",
        R"("tor_bridges":["obfs4 1.2.3.4:5 cert=x"],)");
    auto r2 = verify_and_parse(s.wrap(doc2, 2), s.publicKeyB64() + "\n", kNow, 0);
    ASSERT_EQ(kindOf(r2), -1);
    EXPECT_EQ(std::get<EndpointList>(r2).tor_bridges.size(), 1u);
}

TEST(VerifyTest, RefusalKinds)
{
    Signer s;
    Signer other;
    const std::string key = s.publicKeyB64();
    std::string noPad = key;
    noPad.pop_back();
    std::string seventeen;
    std::string seventeenOneEmpty;
    for (int i = 0; i < 17; ++i) {
        std::string entry = "\"s" + std::to_string(i) + "\":\"https://x\"";
        seventeen += (i ? "," : "") + entry;
        seventeenOneEmpty += (i ? "," : "") + (i == 16 ? "\"s16\":\"\"" : entry);
    }
    std::string bridges33 = "[";
    for (int i = 0; i < 33; ++i) {
        bridges33 += std::string(i ? "," : "") + "\"b\"";
    }
    bridges33 += "]";
    const std::string v2Services = R"({"relay":"https://r"})";
    const std::string v3 = R"({"v":3,"issued_at_ms":1700000000000,"expires_at_ms":1800000000000,"paths":[]})";
    auto window = [](std::int64_t issued, std::int64_t expires) {
        return R"({"v":1,"issued_at_ms":)" + std::to_string(issued) + R"(,"expires_at_ms":)" + std::to_string(expires)
            + R"(,"logical":{"keys":"k","relay":"r"},"paths":[{"kind":"direct"}]})";
    };

    struct Case {
        std::string name;
        std::string wrapper;
        std::string key;
        std::int64_t minIssued;
        int kind;
    };
    const std::vector<Case> cases = {
        {"not json", "{", key, 0, 0},
        {"doc twice", R"({"doc":"a","doc":"b","sig_b64":"x"})", key, 0, 0},
        {"trailing junk", s.wrap(v1Doc()) + " x", key, 0, 0},
        {"key without padding", s.wrap(v1Doc()), noPad, 0, 1},
        {"short signature", R"({"doc":"{}","sig_b64":"AAAA"})", key, 0, 1},
        {"other key", s.wrap(v1Doc()), other.publicKeyB64(), 0, 2},
        {"v1 doc signed as v2", s.wrap(v1Doc(), 2), key, 0, 2},
        {"v2 doc signed as v1", s.wrap(v2Doc(v2Services), 1), key, 0, 2},
        {"v3 under v1", s.wrap(v3, 1), key, 0, 4},
        {"v3 under v2", s.wrap(v3, 2), key, 0, 4},
        {"unreadable doc", s.wrap("{\"v\":1}"), key, 0, 3},
        {"expired", s.wrap(window(kNow - 10, kNow)), key, 0, 5},
        {"issued a week ahead", s.wrap(window(kNow + 604'800'000, kNow + 604'900'000)), key, 0, -1},
        {"issued a week and 1 ms ahead", s.wrap(window(kNow + 604'800'001, kNow + 604'900'000)), key, 0, 5},
        {"same issue time as held", s.wrap(v1Doc()), key, 1'700'000'000'000, 6},
        {"v1 with empty services", s.wrap(v1Doc(R"("services":{},)")), key, 0, -1},
        {"v1 with a service", s.wrap(v1Doc(R"("services":{"a":"b"},)")), key, 0, 3},
        {"v1 without logical", s.wrap(v1Doc({}, R"([{"kind":"direct"}])", "")), key, 0, 7},
        {"v1 without paths", s.wrap(v1Doc({}, "[]")), key, 0, 7},
        {"v1 empty logical keys", s.wrap(v1Doc({}, R"([{"kind":"direct"}])", R"({"keys":"","relay":"r"})")), key, 0, 7},
        {"v1 mirror without relay", s.wrap(v1Doc({}, R"([{"kind":"mirror","keys":"k"}])")), key, 0, 3},
        {"v2 with logical",
            s.wrap(v2Doc(v2Services, R"([{"kind":"direct"}])", R"("logical":{"keys":"k","relay":"r"},)"), 2), key, 0,
            3},
        {"v2 mirror without targets", s.wrap(v2Doc(v2Services, R"([{"kind":"mirror"}])"), 2), key, 0, 3},
        {"v2 no services", s.wrap(v2Doc("{}"), 2), key, 0, 7},
        {"v2 17 services", s.wrap(v2Doc("{" + seventeen + "}"), 2), key, 0, 8},
        {"v2 17 services one empty", s.wrap(v2Doc("{" + seventeenOneEmpty + "}"), 2), key, 0, 7},
        {"v2 bad name", s.wrap(v2Doc(R"({"Relay":"https://r"})"), 2), key, 0, 8},
        {"v2 unknown target", s.wrap(v2Doc(v2Services, R"([{"kind":"cdn","targets":{"keys":"https://k"}}])"), 2), key,
            0, 9},
        {"v2 33 bridges", s.wrap(v2Doc(v2Services, R"([{"kind":"direct"}])", "\"tor_bridges\":" + bridges33 + ","), 2),
            key, 0, 10},
        {"v2 bridge with tab", s.wrap(v2Doc(v2Services, R"([{"kind":"direct"}])", R"("tor_bridges":["a\tb"],)"), 2),
            key, 0, 10},
        {"v2 bridge of 2048 bytes",
            s.wrap(v2Doc(v2Services, R"([{"kind":"direct"}])", "\"tor_bridges\":[\"" + std::string(2048, 'b') + "\"],"),
                2),
            key, 0, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kindOf(verify_and_parse(c.wrapper, c.key, kNow, c.minIssued)), c.kind) << c.name;
    }
}

TEST(VerifyTest, SignatureCoversTheUnescapedDocumentText)
{
    Signer s;
    const std::string doc = v1Doc(R"("note":"caf\u00e9 \"q\"",)");
    auto r = verify_and_parse(s.wrap(doc), s.publicKeyB64(), kNow, 0);
    EXPECT_EQ(kindOf(r), -1);
    // Signing the escaped form instead does not verify.
    Json w = Json::object();
    w["doc"] = doc;
    std::string escaped = Json(doc).dump();
    w["sig_b64"] = s.sign(signing_message(escaped));
    EXPECT_EQ(kindOf(verify_and_parse(w.dump(), s.publicKeyB64(), kNow, 0)), 2);
}

} // namespace
} // namespace brisolt
