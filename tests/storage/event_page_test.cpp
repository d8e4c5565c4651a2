#include "app_db_history_fixture.h"
#include "core/change_hub.h"

#include <algorithm>
#include <chrono>
#include <future>

using namespace quorvell;
using namespace quorvell::test;

namespace {

// Every field of a typed page row beside what the DbRow readers answer for
// the same row (the readers the timeline used before typed pages).
void expectSameRows(const EventPage& page, const DbRows& rows, const char* label)
{
    ASSERT_EQ(page.size(), static_cast<qsizetype>(rows.size())) << label;
    for (qsizetype i = 0; i < page.size(); ++i) {
        const EventPage::Row p = page.at(i);
        const DbRow& r = rows.at(static_cast<size_t>(i));
        SCOPED_TRACE(std::string(label) + " row " + r.text(u"event_id").toStdString());
        EXPECT_EQ(p.eventId(), r.text(u"event_id"));
        EXPECT_EQ(p.createdAtMs(), r.integer(u"created_at_ms"));
        EXPECT_EQ(p.type(), r.text(u"type"));
        EXPECT_EQ(p.senderDeviceId(), r.text(u"sender_device_id"));
        EXPECT_EQ(p.ciphertextB64(), r.text(u"ciphertext_b64"));
        EXPECT_EQ(p.localCiphertextB64(), r.optText(u"local_ciphertext_b64"));
        EXPECT_EQ(p.localState(), r.text(u"local_state"));
        EXPECT_EQ(p.payloadEventId(), r.optText(u"payload_event_id"));
        EXPECT_EQ(p.scheduledAtMs(), r.optInt(u"scheduled_at_ms"));
        EXPECT_EQ(p.disappearSeconds(), r.optInt(u"disappear_seconds"));
        EXPECT_EQ(p.expiresAtMs(), r.optInt(u"expires_at_ms"));
    }
}

QStringList pageIds(const EventPage& page)
{
    QStringList out;
    for (qsizetype i = 0; i < page.size(); ++i) {
        out << page.at(i).eventId();
    }
    return out;
}

} // namespace

TEST(EventPage, ReadsWhatTheRowReadersReadForEveryCursorCase)
{
    TestRuntime env;
    auto db = env.openStore();
    {
        auto raw = env.rawStore();
        // Plain rows, rows sharing one time, every optional column set, texts
        // beyond ASCII, and values of the wrong storage class: a BLOB in a
        // text column and texts in number columns (whole, padded and not a
        // number).
        raw->execScript(
            "INSERT INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, local_ciphertext_b64, "
            "created_at_ms, local_state, payload_event_id, read_at_ms, scheduled_at_ms, disappear_seconds, "
            "expires_at_ms) VALUES"
            "('plain', 'c', 'msg', 'peer', 'AAAA', NULL, 100, 'received', NULL, NULL, NULL, NULL, NULL),"
            "('full', 'c', 'att', 'me', 'QkJC', 'bG9jYWw=', 200, 'sent', 'p-full', 150, 900, 30, 5000),"
            "('tie-1', 'c', 'msg', 'peer', 'x', NULL, 300, 'received', 'p-1', NULL, NULL, NULL, NULL),"
            "('tie-2', 'c', 'msg', 'peer', 'x', NULL, 300, 'received', 'p-2', NULL, NULL, NULL, NULL),"
            "('tie-3', 'c', 'msg', 'peer', 'x', NULL, 300, 'received', 'p-3', NULL, NULL, NULL, NULL),"
            "('wide', 'c', 'sticker', 'pé€r-😀', 'ünï€😀', '', 400, 'failed', 'p-😀', NULL, ' 42 ', 'soon', 7.9),"
            "('blob', 'c', 'msg', 'peer', 'x', X'00ff', 500, '', 'p-blob', NULL, NULL, NULL, NULL),"
            "('other', 'd', 'msg', 'peer', 'x', NULL, 250, 'received', NULL, NULL, NULL, NULL, NULL);");
    }
    struct Case {
        const char* label;
        int limit;
        std::optional<int64_t> beforeMs;
        std::optional<QString> beforeId;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"newest", 50, std::nullopt, std::nullopt},
             {"limited", 2, std::nullopt, std::nullopt},
             {"zero time", 50, 0, std::nullopt},
             {"before time", 50, 300, std::nullopt},
             {"before cursor", 50, 300, QString("tie-2")},
             {"unknown cursor", 50, 300, QString("nope")},
             {"blank cursor", 50, 301, QString(" ")},
             {"no rows", 0, std::nullopt, std::nullopt},
         }) {
        const EventPage page = runTask(db->events().listEventPage("c", c.limit, c.beforeMs, c.beforeId));
        const DbRows rows = runTask(db->events().listEvents("c", c.limit, c.beforeMs, c.beforeId));
        expectSameRows(page, rows, c.label);
    }
    const EventPage page = runTask(db->events().listEventPage("c", 50));
    EXPECT_EQ(pageIds(page), QStringList({"blob", "wide", "tie-3", "tie-2", "tie-1", "full", "plain"}));
    EXPECT_EQ(page.at(1).ciphertextB64(), QStringLiteral("ünï€😀"));
    EXPECT_EQ(page.at(1).localCiphertextB64(), QString("")); // empty, not none
    EXPECT_EQ(page.at(1).scheduledAtMs(), 42);
    EXPECT_EQ(page.at(1).disappearSeconds(), std::nullopt);
    EXPECT_EQ(page.at(1).expiresAtMs(), 7);
    EXPECT_EQ(page.front().localCiphertextB64(), std::nullopt);
    EXPECT_EQ(pageIds(runTask(db->events().listEventPage("c", 50, 300, QString("tie-2")))),
        QStringList({"tie-1", "full", "plain"}));

    // The chronological window: the same rows oldest first, read the same
    // way, but never with a scheduled time.
    const EventPage window = runTask(db->events().listNewestEventsChronological("c"));
    QStringList oldestFirst = pageIds(page);
    std::reverse(oldestFirst.begin(), oldestFirst.end());
    EXPECT_EQ(pageIds(window), oldestFirst);
    ASSERT_EQ(window.size(), 7);
    EXPECT_EQ(window.at(1).eventId(), QStringLiteral("full"));
    EXPECT_EQ(window.at(1).localCiphertextB64(), QStringLiteral("bG9jYWw="));
    EXPECT_EQ(window.at(1).expiresAtMs(), 5000);
    EXPECT_EQ(window.at(5).ciphertextB64(), QStringLiteral("ünï€😀"));
    for (qsizetype i = 0; i < window.size(); ++i) {
        EXPECT_EQ(window.at(i).scheduledAtMs(), std::nullopt) << window.at(i).eventId().toStdString();
    }
}

TEST(EventPage, APageAfterTheStoreWasReplacedReadsTheNewStore)
{
    TestRuntime env;
    auto first = env.openStore();
    addEvent(*first, eventRow("old", "c", 100));
    ASSERT_EQ(pageIds(runTask(first->events().listEventPage("c", 10))), QStringList({"old"}));

    // The recovery's steps: close, set the file aside, open a fresh store.
    runTask(first->close());
    runTask(AppDb::quarantineLocalDatabaseFiles(env.ctx));
    auto second = env.openStore();
    ASSERT_FALSE(second->isSharedConnectionWith(*first));
    addEvent(*second, eventRow("new", "c", 50));
    EXPECT_EQ(pageIds(runTask(second->events().listEventPage("c", 10))), QStringList({"new"}));
    EXPECT_EQ(column(runTask(second->events().listEvents("c", 10)), "event_id"), QStringList({"new"}));
    // The closed store answers nothing stale, from any statement it kept.
    try {
        runTask(first->events().listEventPage("c", 10));
        ADD_FAILURE() << "a closed store answered a page";
    } catch (const SqlError& e) {
        EXPECT_TRUE(e.isClosed()) << e.what();
    }

    // An object that adopts another's connection reads through it.
    first->adoptConnectionFrom(*second);
    EXPECT_EQ(pageIds(runTask(first->events().listEventPage("c", 10))), QStringList({"new"}));
    runTask(second->close());
}

// Pages are read on the caller's thread from the store's reader: a snapshot
// of the last commit, answered before the event loop runs again.
TEST(EventPage, APageSeesEveryFinishedCommitAndNoTransactionStillOpen)
{
    TestRuntime env;
    auto db = env.openStore();
    addEvent(*db, eventRow("first", "c", 100));

    // A write awaited, then a page: the page has it.
    auto page = db->events().listEventPage("c", 10);
    ASSERT_TRUE(page.isReady()) << "the page waited for the store thread";
    EXPECT_EQ(pageIds(runTask(std::move(page))), QStringList({"first"}));

    // A transaction held open on the store thread with a row written.
    std::promise<void> written;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const int waitMs = scaledWaitMs(10000);
    auto txn = startTask(db->runInTransaction([&written, released, waitMs](AppDb::Txn& txn) {
        txn.db().exec("INSERT INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, created_at_ms, "
                      "local_state) VALUES('second', 'c', 'msg', 'peer', 'x', 200, 'received');");
        written.set_value();
        released.wait_for(std::chrono::milliseconds(waitMs));
    }));
    ASSERT_EQ(written.get_future().wait_for(std::chrono::milliseconds(waitMs)), std::future_status::ready);
    // Meanwhile a page answers at once, with the state before the transaction.
    auto during = db->events().listEventPage("c", 10);
    EXPECT_TRUE(during.isReady()) << "the page waited for the open transaction";
    release.set_value();
    EXPECT_EQ(pageIds(runTask(std::move(during))), QStringList({"first"}));

    // Once the commit is awaited, the next page has the row.
    txn.await();
    EXPECT_EQ(pageIds(runTask(db->events().listEventPage("c", 10))), QStringList({"second", "first"}));
    runTask(db->close());
}

// A change raised inside a store job reaches its listeners after the job's
// commit, so a listener that reads a page at once finds what it announced.
TEST(EventPage, AListenerReadingOnALocalStateChangeFindsTheCommittedState)
{
    TestRuntime env;
    auto db = env.openStore();
    addEvent(*db, eventRow("m", "c", 100, "msg", "me", "sending"));
    QStringList seen;
    QObject::connect(&env.ctx.changes(), &ChangeHub::changed, &env.ctx.changes(), [&](const QList<Change>&) {
        auto page = db->events().listEventPage("c", 10);
        if (page.isReady()) {
            seen << runTask(std::move(page)).front().localState();
        }
    });
    RuntimeContext* ctx = &env.ctx;
    runTask(db->runInTransaction([ctx](AppDb::Txn& txn) {
        txn.db().exec("UPDATE events SET local_state = 'sent' WHERE event_id = 'm';");
        // Raised before the commit; it must not reach the listener before it.
        AppDb::noteLocalStateChanged(*ctx, QStringLiteral("c"));
    }));
    TestRuntime::drainEvents();
    EXPECT_EQ(seen, QStringList({"sent"}));
    runTask(db->close());
}
