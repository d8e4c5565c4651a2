#include "endpoints/endpoint_list.h"

#include <gtest/gtest.h>

namespace brisolt {
namespace {

TEST(EndpointListTest, MinimalListReadsAndWritesBackOnlyRequiredMembers)
{
    auto l = parseEndpointList(R"({"v":1,"issued_at_ms":5,"expires_at_ms":9,"paths":[{"kind":"direct"}]})");
    EXPECT_FALSE(l.logical);
    EXPECT_TRUE(l.services.empty());
    EXPECT_TRUE(l.tor_bridges.empty());
    EXPECT_EQ(writeEndpointList(l), R"({"v":1,"issued_at_ms":5,"expires_at_ms":9,"paths":[{"kind":"direct"}]})");
}

TEST(EndpointListTest, FullListRoundTripsInTheFixedMemberOrder)
{
    const std::string doc
        = R"({"tor_bridges":["obfs4 x"],"paths":[{"ip":"1.2.3.4","kind":"ip"},)"
          R"({"kind":"mirror","ip":"5.6.7.8","targets":{"b":"https://b","a":"https://a"},"relay":"https://r"},)"
          R"({"kind":"cdn","keys":"https://k"},{"kind":"proxy","host":"p.example"},{"kind":"socks","addr":"1.2.3.4:9"},)"
          R"({"kind":"tor","junk":1}],"services":{"relay":"https://relay"},"logical":null,)"
          R"("expires_at_ms":-1,"issued_at_ms":-2,"v":2,"unknown":{"x":[1]}})";
    auto l = parseEndpointList(doc);
    EXPECT_EQ(writeEndpointList(l),
        R"({"v":2,"issued_at_ms":-2,"expires_at_ms":-1,"services":{"relay":"https://relay"},"paths":[)"
        R"({"kind":"ip","ip":"1.2.3.4"},{"kind":"mirror","relay":"https://r","targets":{"a":"https://a","b":"https://b"},"ip":"5.6.7.8"},)"
        R"({"kind":"cdn","keys":"https://k"},{"kind":"proxy","host":"p.example","port":443},)"
        R"({"kind":"socks","addr":"1.2.3.4:9"},{"kind":"tor"}],"tor_bridges":["obfs4 x"]})");
    EXPECT_EQ(parseEndpointList(writeEndpointList(l)), l);
}

TEST(EndpointListTest, RefusesMalformedDocuments)
{
    const char* cases[] = {
        R"({"issued_at_ms":1,"expires_at_ms":2,"paths":[]})", // no v
        R"({"v":1,"v":1,"issued_at_ms":1,"expires_at_ms":2,"paths":[]})", // member twice
        R"({"v":1,"issued_at_ms":1,"expires_at_ms":2,"logical":{"keys":"k"},"paths":[]})", // logical w/o relay
        R"({"v":1,"issued_at_ms":1,"expires_at_ms":2,"services":{"relay":"a","relay":"b"},"paths":[]})",
        R"({"v":1,"issued_at_ms":1,"expires_at_ms":2,"paths":[{"kind":"mirror","targets":{"x":"a","x":"b"}}]})",
        R"({"v":1,"issued_at_ms":1,"expires_at_ms":2,"paths":[{"kind":"proxy","host":"h","port":70000}]})",
        R"({"v":1,"issued_at_ms":1,"expires_at_ms":2,"paths":[{"kind":"Direct"}]})",
        R"({"v":1,"issued_at_ms":1,"expires_at_ms":2,"paths":[{"ip":"1.2.3.4"}]})",
        R"({"v":1,"issued_at_ms":1,"expires_at_ms":2,"paths":[{"kind":"ip"}]})",
        R"({"v":-1,"issued_at_ms":1,"expires_at_ms":2,"paths":[]})",
        R"({"v":4294967296,"issued_at_ms":1,"expires_at_ms":2,"paths":[]})",
        R"({"v":1,"issued_at_ms":1.5,"expires_at_ms":2,"paths":[]})",
        R"({"v":1,"issued_at_ms":9223372036854775808,"expires_at_ms":2,"paths":[]})",
        R"({"v":1,"issued_at_ms":1,"expires_at_ms":2,"paths":[]} x)",
        R"([1,1,2,[]])",
    };
    for (const char* doc : cases) {
        EXPECT_THROW(parseEndpointList(doc), ReadError) << doc;
    }
}

TEST(EndpointListTest, RepeatedKeyMessageNamesTheKey)
{
    try {
        parseEndpointList(
            R"({"v":2,"issued_at_ms":1,"expires_at_ms":2,"services":{"relay":"a","relay":"b"},"paths":[]})");
        FAIL();
    } catch (const ReadError& e) {
        EXPECT_NE(std::string(e.what()).find("repeated key `relay`"), std::string::npos);
    }
}

TEST(EndpointListTest, DeepNestingIsRefusedNotCrashing)
{
    std::string deep(100000, '[');
    EXPECT_THROW(parseKeepingDuplicates(deep), ReadError);
}

TEST(EndpointListTest, ServiceBaseAndTargetBaseLookups)
{
    auto l = parseEndpointList(
        R"({"v":1,"issued_at_ms":1,"expires_at_ms":2,"logical":{"keys":"","relay":"R"},)"
        R"("services":{"keys":"S","Relay":"X","other":"O","empty":""},"paths":[)"
        R"({"kind":"mirror","keys":"K","targets":{"keys":"T","relay":"TR"}},{"kind":"mirror","targets":{"keys":"T"}},)"
        R"({"kind":"cdn","relay":""},{"kind":"ip","ip":"1.1.1.1"},{"kind":"mirror"}]})");
    struct Case {
        std::optional<std::string> got;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {l.service_base("keys"), std::nullopt}, // empty logical base wins over services
        {l.service_base("relay"), "R"},
        {l.service_base("Relay"), "X"},
        {l.service_base("other"), "O"},
        {l.service_base("empty"), std::nullopt},
        {l.service_base("missing"), std::nullopt},
        {l.paths[0].target_base("keys"), "K"},
        {l.paths[0].target_base("relay"), "TR"},
        {l.paths[1].target_base("keys"), "T"},
        {l.paths[2].target_base("relay"), std::nullopt}, // present but empty: no fallback
        {l.paths[3].target_base("keys"), std::nullopt},
        {l.paths[4].target_base("relay"), std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
    }
}

} // namespace
} // namespace brisolt
