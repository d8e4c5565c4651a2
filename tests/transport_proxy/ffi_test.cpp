#include "brisolt.h"

#include "runtime/runtime.h"
#include "servers/loopback_server.h"
#include "transport_proxy/proxy_client.h"
#include "transport_proxy/ws_helpers.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace brisolt {
namespace {

namespace ts = quorvell::testsrv;

std::string take(char* s)
{
    std::string out = s == nullptr ? std::string() : std::string(s);
    brisolt_string_free(s);
    return out;
}

class FfiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        upstream.route("GET", "/v1/x", [](const ts::RecordedRequest&) { return ts::Response::text(200, "ok"); });
        upstream.webSocket("/ws");
    }
    void TearDown() override { brisolt_stop(); }

    std::string listJson(std::int64_t issued = 1) const
    {
        const std::string base = upstream.baseUrl();
        return R"({"v":1,"issued_at_ms":)" + std::to_string(issued)
            + R"(,"expires_at_ms":9999999999999,"logical":{"keys":")" + base + R"(","relay":")" + base
            + R"("},"paths":[{"kind":"direct"}]})";
    }
    std::string policy(std::int64_t issued = 1) const { return R"({"list":)" + listJson(issued) + "}"; }

    ts::LoopbackServer upstream; // plain http: the C interface has no test roots
};

TEST_F(FfiTest, CodesOutsideARun)
{
    EXPECT_EQ(take(brisolt_version()), "0.2.0");
    brisolt_string_free(nullptr);
    EXPECT_EQ(brisolt_update(policy().c_str()), 102);
    EXPECT_EQ(brisolt_set_network("wifi"), 102);
    EXPECT_EQ(brisolt_stop(), 102);
    EXPECT_EQ(brisolt_status_json(), nullptr);

    std::uint16_t port = 0;
    char* token = nullptr;
    EXPECT_EQ(brisolt_start(policy().c_str(), nullptr, &token), 100);
    EXPECT_EQ(brisolt_start(policy().c_str(), &port, nullptr), 100);
    EXPECT_EQ(brisolt_start(nullptr, &port, &token), 100);
    EXPECT_EQ(brisolt_start("{\"list\":\"\xff\"}", &port, &token), 100);
    EXPECT_EQ(brisolt_start("{}", &port, &token), 104);
    EXPECT_EQ(brisolt_start(("{\"list\":" + listJson() + ",\"list\":" + listJson() + "}").c_str(), &port, &token), 104);
    EXPECT_EQ(brisolt_update("{"), 104) << "the text is read before the state";
    EXPECT_EQ(brisolt_update(nullptr), 100);
    EXPECT_EQ(brisolt_set_network(nullptr), 100);
    EXPECT_EQ(brisolt_endpoints_verify(nullptr, "k", 0, 0, nullptr), 100);
    EXPECT_EQ(brisolt_endpoints_verify("{", "k", 0, 0, nullptr), 1);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(token, nullptr);
}

TEST_F(FfiTest, StartServeInspectUpdateStop)
{
    std::uint16_t port = 0;
    char* rawToken = nullptr;
    ASSERT_EQ(brisolt_start(policy().c_str(), &port, &rawToken), 0);
    const std::string token = take(rawToken);
    EXPECT_EQ(token.size(), 32u);
    EXPECT_NE(port, 0);

    auto status = readStatus(take(brisolt_status_json()));
    EXPECT_EQ(status.port, port);
    EXPECT_FALSE(status.current);
    EXPECT_FALSE(status.current_kind);
    EXPECT_FALSE(status.tor);
    EXPECT_EQ(status.issued_at_ms, 1);

    // A second start is refused and leaves the running proxy alone.
    std::uint16_t port2 = 7;
    char* token2 = nullptr;
    EXPECT_EQ(brisolt_start(policy(5).c_str(), &port2, &token2), 101);
    EXPECT_EQ(port2, 7);
    EXPECT_EQ(token2, nullptr);
    EXPECT_EQ(brisolt_start("{}", &port2, &token2), 104);

    auto res = test::httpRequest(
        port, "GET", "/v1/x", {{"x-quorvell-proxy-token", token}, {"x-quorvell-upstream", "relay"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("x-quorvell-path"), "direct");

    test::RawClient ws(port);
    ws.send(test::upgradeWithFrame(token, "keys", "echo me"));
    EXPECT_NE(ws.readUntil("\r\n\r\n").find(" 101 "), std::string::npos);
    EXPECT_EQ(ws.readUntil(test::serverTextFrame("echo me")), test::serverTextFrame("echo me"));

    const std::string statusText = take(brisolt_status_json());
    EXPECT_EQ(
        statusText.rfind(R"({"port":)" + std::to_string(port) + R"(,"current":0,"current_kind":"direct",)", 0), 0u)
        << statusText;
    status = readStatus(statusText);
    EXPECT_EQ(status.memory.networks.at("").last_ok, 0u);

    EXPECT_EQ(brisolt_update("not json"), 104);
    EXPECT_EQ(brisolt_update(policy().c_str()), 0);
    EXPECT_EQ(readStatus(take(brisolt_status_json())).current, 0u) << "same list keeps what was learned";
    EXPECT_EQ(brisolt_set_network(""), 0);
    EXPECT_EQ(brisolt_set_network("cell"), 0);
    status = readStatus(take(brisolt_status_json()));
    EXPECT_EQ(status.network_id, "cell");
    EXPECT_FALSE(status.current);
    EXPECT_EQ(status.memory.networks.count(""), 1u);
    EXPECT_EQ(brisolt_update(policy(2).c_str()), 0);
    status = readStatus(take(brisolt_status_json()));
    EXPECT_TRUE(status.memory.networks.empty()) << "a changed list starts afresh";
    EXPECT_EQ(status.issued_at_ms, 2);
    EXPECT_EQ(status.network_id, "");

    EXPECT_EQ(brisolt_stop(), 0);
    EXPECT_TRUE(ws.waitClosed());
    EXPECT_FALSE(test::canConnect(port));
    EXPECT_EQ(brisolt_stop(), 102);

    ASSERT_EQ(brisolt_start(policy().c_str(), &port2, &rawToken), 0);
    EXPECT_NE(take(rawToken), token);
}

TEST_F(FfiTest, SharedLibraryExportsTheEightFunctions)
{
    void* lib = dlopen(BRISOLT_FFI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"brisolt_version", "brisolt_string_free", "brisolt_start", "brisolt_update",
             "brisolt_set_network", "brisolt_status_json", "brisolt_stop", "brisolt_endpoints_verify"}) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    EXPECT_EQ(dlsym(lib, "_ZN7brisolt16verify_and_parseESt17basic_string_viewIcSt11char_traitsIcEES3_ll"), nullptr);
    auto version = reinterpret_cast<char* (*)()>(dlsym(lib, "brisolt_version"));
    auto release = reinterpret_cast<void (*)(char*)>(dlsym(lib, "brisolt_string_free"));
    char* v = version();
    EXPECT_STREQ(v, "0.2.0");
    release(v);
    dlclose(lib);
}

} // namespace
} // namespace brisolt
