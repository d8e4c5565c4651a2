#include "models/payload_events_v1.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

Json J(const char* text)
{
    return *parseJson(std::string_view(text));
}

std::vector<std::string> keysOf(const Json& j)
{
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

TEST(MsgEventV1, RequiredFieldsAndMentions)
{
    for (const char* bad : {R"({"type":"msg","event_id":"e"})", R"({"type":"msg","event_id":5,"text":"t"})",
             R"({"type":"msg","event_id":"e","text":"t","mentions":{}})",
             R"({"type":"msg","event_id":"e","text":"t","mentions":[{"type":"all","start":"0","end":3}]})",
             R"({"type":"msg","event_id":"e","text":"t","reply_to_event_id":1})"}) {
        EXPECT_THROW(E2eEventV1::fromJson(J(bad)), crypto::FormatError) << bad;
    }
    struct Case {
        const char* mentions;
        size_t kept;
    };
    for (const Case& c : {Case{R"([{"type":"profile","start":0,"end":5}])", 0},
             Case{R"([{"type":"all","start":3,"end":3}])", 0}, Case{R"([7,{"type":"admins","start":0,"end":4}])", 1},
             Case{R"([{"type":" profile ","start":0,"end":2,"profile_id":" p1 "}])", 1},
             Case{R"([{"type":"everyone","start":0,"end":2}])", 0}}) {
        Json j = J(R"({"type":"msg","event_id":"e","text":"hello"})");
        j["mentions"] = J(c.mentions);
        EXPECT_EQ(MsgEventV1::fromJson(j).mentions.size(), c.kept) << c.mentions;
    }
    auto m = MsgEventV1::fromJson(
        J(R"({"event_id":"e","text":"hi","mentions":[{"type":"profile","start":0,"end":2,"profile_id":" p1 "}],)"
          R"("topic_id":"  ","exp":0,"link_preview":{"url":"ftp://x"}})"));
    ASSERT_EQ(m.mentions.size(), 1u);
    EXPECT_TRUE(m.mentions[0].isProfile());
    EXPECT_EQ(m.mentions[0].profileId, "p1");
    EXPECT_FALSE(m.linkPreview);
    EXPECT_EQ(dumpJson(m.toJson()),
        R"({"type":"msg","event_id":"e","text":"hi","mentions":[{"type":"profile","start":0,"end":2,"profile_id":"p1"}]})");
}

TEST(MsgEventV1, DisappearTimerAndLinkPreview)
{
    struct Case {
        const char* value;
        std::optional<int64_t> seconds;
    };
    for (const Case& c :
        {Case{"31536000", 31536000}, Case{"31536001", std::nullopt}, Case{"0", std::nullopt}, Case{"86400.9", 86400},
            Case{"-5", std::nullopt}, Case{"\"60\"", std::nullopt}, Case{"1e300", std::nullopt}}) {
        const Json v = J(c.value);
        EXPECT_EQ(disappearSecondsFromJson(&v), c.seconds) << c.value;
    }
    EXPECT_EQ(disappearSecondsFromJson(nullptr), std::nullopt);

    MsgEventV1 m;
    m.eventId = "e";
    m.text = "t";
    m.exp = 0;
    EXPECT_FALSE(m.toJson().contains("exp"));
    m.exp = 60;
    m.linkPreview = LinkPreviewV1::fromJson(J(R"({"url":" https://www.example.org/a ","title":"T","desc":""})"));
    ASSERT_TRUE(m.linkPreview);
    EXPECT_EQ(m.linkPreview->site, "example.org");
    EXPECT_EQ(dumpJson(m.toJson()),
        R"({"type":"msg","event_id":"e","text":"t","link_preview":{"url":"https://www.example.org/a","site":"example.org","title":"T"},"exp":60})");
    auto back = MsgEventV1::fromJson(m.toJson());
    EXPECT_EQ(back.linkPreview, m.linkPreview);
    EXPECT_EQ(back.exp, 60);
    EXPECT_FALSE(LinkPreviewV1::fromJson(J(R"({"url":"https://example.org"})"))); // nothing to show
    EXPECT_FALSE(LinkPreviewV1::fromJson(J(R"j({"url":"javascript:alert(1)","title":"x"})j")));
}

TEST(SystemAndReceiptEvents, ReadAndWriteRules)
{
    auto s = SystemEventV1::fromJson(
        J(R"({"type":"sys","event_id":"e","action":" renamed ","changed_keys":[" title ",3,"","avatar"]})"));
    EXPECT_EQ(s.text, "");
    EXPECT_EQ(s.action, "renamed");
    EXPECT_EQ(s.changedKeys, QStringList({"title", "avatar"}));
    EXPECT_EQ(dumpJson(s.toJson()),
        R"({"type":"sys","event_id":"e","text":"","action":"renamed","changed_keys":["title","avatar"]})");
    EXPECT_THROW(SystemEventV1::fromJson(J(R"({"event_id":"e","changed_keys":"title"})")), crypto::FormatError);

    auto r = ReceiptEventV1::fromJson(
        J(R"({"event_id":"e","ref_event_id":"m","status":"read","ref_kind":"","ref_se":0})"));
    EXPECT_EQ(dumpJson(r.toJson()), R"({"type":"rcpt","event_id":"e","ref_event_id":"m","status":"read"})");
    r.refKind = "msg_id";
    r.refSe = 7;
    EXPECT_EQ(dumpJson(r.toJson()),
        R"({"type":"rcpt","event_id":"e","ref_event_id":"m","status":"read","ref_kind":"msg_id","ref_se":7})");
    EXPECT_THROW(ReceiptEventV1::fromJson(J(R"({"event_id":"e","ref_event_id":"m"})")), crypto::FormatError);
}

TEST(AttachmentEventV1, WaveformFlagsAndKeys)
{
    auto a = AttachmentEventV1::fromJson(J(
        R"({"type":"att","event_id":"e","blob_id":"b","file_key_b64":"k","size_bytes":10.5,)"
        R"("waveform":[150,-3,42.7],"topic_id":" t ","music_title":" song ","spoiler":true,"view_once":1,"exp":30})"));
    EXPECT_EQ(a.sizeBytes, 10);
    EXPECT_EQ(a.waveform, (std::vector<int>{100, 0, 42}));
    EXPECT_EQ(a.topicId, "t");
    EXPECT_EQ(a.musicTitle, "song");
    EXPECT_TRUE(a.spoiler);
    EXPECT_FALSE(a.viewOnce);
    EXPECT_EQ(keysOf(a.toJson()),
        (std::vector<std::string>{"type", "event_id", "blob_id", "file_key_b64", "size_bytes", "waveform", "topic_id",
            "music_title", "exp", "spoiler"}));
    a.waveform = std::vector<int>{};
    EXPECT_FALSE(a.toJson().contains("waveform"));
    for (const char* bad : {R"({"event_id":"e","blob_id":"b","file_key_b64":"k"})",
             R"({"event_id":"e","blob_id":"b","file_key_b64":"k","size_bytes":1,"waveform":[1,"2"]})",
             R"({"event_id":"e","blob_id":"b","file_key_b64":"k","size_bytes":1,"width":"9"})"}) {
        EXPECT_THROW(AttachmentEventV1::fromJson(J(bad)), crypto::FormatError) << bad;
    }
}

TEST(StickerEventV1, DefaultsAndPackAccess)
{
    auto s = StickerEventV1::fromJson(J(R"({"type":"sticker","event_id":"e"})"));
    EXPECT_EQ(s.packVersion, 1);
    EXPECT_EQ(s.format, "png");
    EXPECT_FALSE(s.animated);
    EXPECT_FALSE(s.hasInlinePng());
    EXPECT_FALSE(s.hasInlineBlob());
    EXPECT_EQ(keysOf(s.toJson()),
        (std::vector<std::string>{"type", "event_id", "pack_id", "pack_version", "sticker_id", "animated", "format"}));
    EXPECT_FALSE(StickerEventV1::fromJson(J(R"({"event_id":"e","pack_access":5})")).packAccess);
    EXPECT_EQ(StickerEventV1::fromJson(J(R"({"event_id":"e","pack_access":" public "})")).packAccess, "public");
    EXPECT_THROW(StickerEventV1::fromJson(J(R"({"event_id":"e","pack_version":"2"})")), crypto::FormatError);
}

TEST(CallEventV1, EnumsFailureCodesAndAllKeys)
{
    auto c = CallEventV1::fromJson(
        J(R"({"type":"call","event_id":"e","call_id":"c","call_attempt_id":"a","convo_id":"v",)"
          R"("direction":"INCOMING ","media_type":"Audio_Video","result":"weird","started_at_ms":1,"ended_at_ms":9,)"
          R"("failure_code":"nope","quality_summary":{"mos":4.1}})"));
    EXPECT_EQ(c.direction, CallRecordDirection::incoming);
    EXPECT_EQ(c.mediaType, CallRecordMediaType::audioVideo);
    EXPECT_EQ(c.result, CallRecordResult::completed);
    EXPECT_EQ(c.scope, CallRecordScope::oneToOne);
    EXPECT_FALSE(c.failureCode);
    EXPECT_EQ(c.participantCount, 2);
    const Json out = c.toJson();
    EXPECT_EQ(out.size(), 19u);
    EXPECT_EQ(out["direction"], "incoming");
    EXPECT_TRUE(out["failure_code"].is_null());
    EXPECT_TRUE(out["connected_at_ms"].is_null());
    EXPECT_EQ(dumpJson(out["quality_summary"]), R"({"mos":4.1})");
    EXPECT_THROW(CallEventV1::fromJson(J(R"({"event_id":"e","call_id":"c","call_attempt_id":"a","convo_id":"v",)"
                                         R"("started_at_ms":1})")),
        crypto::FormatError);
    EXPECT_EQ(parseCallFailureCode(QString(" iceConfigUnavailable ")), CallFailureCode::iceConfigUnavailable);
    EXPECT_EQ(parseCallFailureCode(QString("generic ")), CallFailureCode::generic);
    EXPECT_EQ(parseCallFailureCode(QString("GENERIC")), std::nullopt);
    EXPECT_EQ(parseCallFailureCode(QString("")), std::nullopt);
}

} // namespace
} // namespace quorvell
