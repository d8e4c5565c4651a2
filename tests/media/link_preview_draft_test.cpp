#include "media/link_preview_draft.h"

#include "support/test_runtime.h"

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;

namespace {

class LinkPreviewDraftTest : public RuntimeTest {
protected:
    LinkPreviewDraftTest()
    {
        QObject::connect(&draft, &OutgoingLinkPreviewDraft::changed, [this] { ++notified; });
    }

    static QCoro::Task<std::optional<LinkPreviewV1>> answer(LinkPreviewDraftTest* self, QUrl uri)
    {
        self->loaded.push_back(uri.toString(QUrl::FullyEncoded));
        co_await self->scheduler->sleep(self->loadMs);
        if (self->failNext) {
            self->failNext = false;
            co_return std::nullopt;
        }
        co_return LinkPreviewV1{
            uri.toString(QUrl::FullyEncoded), QStringLiteral("site"), QStringLiteral("T"), {}, std::nullopt};
    }

    void settle(int64_t ms)
    {
        advanceMs(ms);
        drainEvents();
    }

    QStringList loaded;
    int notified = 0;
    int64_t loadMs = 100;
    bool failNext = false;
    OutgoingLinkPreviewDraft draft{*scheduler, [this](QUrl uri) { return answer(this, uri); }};
};

} // namespace

TEST_F(LinkPreviewDraftTest, DebouncesAndRemembers)
{
    draft.update(QStringLiteral("https://a.example"));
    settle(200);
    draft.update(QStringLiteral("https://b.example"));
    settle(399);
    EXPECT_TRUE(loaded.isEmpty());
    settle(1);
    EXPECT_TRUE(draft.loading());
    EXPECT_EQ(loaded, QStringList{QStringLiteral("https://b.example")}); // only the last link
    settle(100);
    EXPECT_FALSE(draft.loading());
    ASSERT_TRUE(draft.preview());

    // Typing on after the link changes nothing.
    const int before = notified;
    draft.update(QStringLiteral("https://b.example and more"));
    EXPECT_EQ(notified, before);

    // Back to a remembered link: shown at once, not loaded again.
    draft.update(QStringLiteral("https://c.example"));
    draft.update(QStringLiteral("https://b.example"));
    EXPECT_TRUE(draft.preview());
    settle(1000);
    EXPECT_EQ(loaded.size(), 1);

    // A load that ends after the user moved on is remembered but leaves the
    // newer link's state alone.
    draft.update(QStringLiteral("https://d.example"));
    settle(400);
    draft.update(QStringLiteral("https://e.example"));
    settle(400);
    EXPECT_TRUE(draft.loading());
    settle(100);
    draft.update(QStringLiteral("https://d.example"));
    EXPECT_TRUE(draft.preview());
}

TEST_F(LinkPreviewDraftTest, DismissResetAndDispose)
{
    draft.update(QStringLiteral("look https://a.example"));
    settle(500);
    ASSERT_TRUE(draft.takeFor(QStringLiteral("look https://a.example")));
    draft.dismiss();
    EXPECT_FALSE(draft.preview());
    EXPECT_FALSE(draft.takeFor(QStringLiteral("look https://a.example")));
    draft.update(QString());
    draft.update(QStringLiteral("https://a.example"));
    EXPECT_FALSE(draft.preview());
    draft.reset();
    draft.update(QStringLiteral("https://a.example"));
    EXPECT_TRUE(draft.preview());

    // A link whose load failed is loaded again next time it becomes the target.
    failNext = true;
    draft.update(QStringLiteral("https://f.example"));
    settle(500);
    EXPECT_FALSE(draft.preview());
    draft.update(QString());
    draft.update(QStringLiteral("https://f.example"));
    settle(500);
    EXPECT_TRUE(draft.preview());
    EXPECT_EQ(loaded.count(QStringLiteral("https://f.example")), 2);

    draft.update(QStringLiteral("https://g.example"));
    settle(450);
    draft.dispose();
    const int before = notified;
    settle(1000);
    draft.reset();
    EXPECT_EQ(notified, before);
}

TEST_F(LinkPreviewDraftTest, RemembersTwentyFourLinks)
{
    for (int i = 0; i < 25; ++i) {
        draft.update(QStringLiteral("https://n%1.example").arg(i));
        settle(500);
    }
    draft.update(QStringLiteral("https://n0.example"));
    EXPECT_FALSE(draft.preview());
    draft.update(QStringLiteral("https://n1.example"));
    EXPECT_TRUE(draft.preview());
}
