#include "session/account_session.h"

#include "core/preferences_store.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

// Writes each call into a shared journal as "<name>.<step>".
class JournalService final : public SessionService {
public:
    JournalService(QStringList& journal, QString name)
        : _journal(journal)
        , _name(std::move(name))
    {
        _journal << _name + QStringLiteral(".created");
    }
    ~JournalService() override { _journal << _name + QStringLiteral(".destroyed"); }
    const char* serviceName() const override { return "journal"; }
    void startLocal() override { _journal << _name + QStringLiteral(".local"); }
    void startNetwork() override { _journal << _name + QStringLiteral(".network"); }
    void stop() override { _journal << _name + QStringLiteral(".stop"); }

private:
    QStringList& _journal;
    QString _name;
};

TEST(AccountSessionTest, ServicesStartPhaseByPhaseInOrderAndStopInReverse)
{
    QStringList journal;
    {
        AccountSession session;
        session.add<JournalService>(journal, QStringLiteral("a"));
        session.add<JournalService>(journal, QStringLiteral("b"));
        session.startNetwork(); // before the local phase: nothing
        session.startLocal();
        session.startLocal();
        session.startNetwork();
        EXPECT_EQ(session.phase(), AccountSession::Phase::network);
        session.stop();
        session.stop();
        session.startLocal(); // a stopped session does not start again
    }
    const QStringList expected{"a.created", "b.created", "a.local", "b.local", "a.network", "b.network", "b.stop",
        "a.stop", "b.destroyed", "a.destroyed"};
    EXPECT_EQ(journal, expected);
}

TEST(AccountSessionTest, ASessionDroppedWithoutStopStopsItsServicesFirst)
{
    QStringList journal;
    {
        AccountSession session;
        session.add<JournalService>(journal, QStringLiteral("a"));
        session.add<JournalService>(journal, QStringLiteral("b"));
        session.startLocal(); // a start-up that failed after its local phase
    }
    const QStringList expected{
        "a.created", "b.created", "a.local", "b.local", "b.stop", "a.stop", "b.destroyed", "a.destroyed"};
    EXPECT_EQ(journal, expected);
}

// Looks at the account's resources when it stops and when it goes.
class ResourceWatcher final : public SessionService {
public:
    ResourceWatcher(const AccountResources& resources, QStringList& journal)
        : _resources(resources)
        , _journal(journal)
    {
    }
    ~ResourceWatcher() override { _note(QStringLiteral("destroyed")); }
    const char* serviceName() const override { return "watcher"; }
    void stop() override { _note(QStringLiteral("stop")); }

private:
    void _note(const QString& step) { _journal << step + (_resources.prefs ? " with prefs" : " without prefs"); }
    const AccountResources& _resources;
    QStringList& _journal;
};

TEST(AccountSessionTest, TheResourcesOutliveTheServicesAndGoWithTheSession)
{
    QStringList journal;
    std::weak_ptr<PreferencesStore> prefs;
    {
        AccountSession session;
        session.resources().prefs = std::make_shared<PreferencesStore>(QStringLiteral("/nonexistent/prefs.json"));
        prefs = session.resources().prefs;
        session.add<ResourceWatcher>(session.resources(), journal);
        session.startLocal();
    }
    EXPECT_EQ(journal, QStringList({"stop with prefs", "destroyed with prefs"}));
    EXPECT_TRUE(prefs.expired());
}

TEST(AccountSessionTest, NoServiceJoinsAStartedSession)
{
    QStringList journal;
    AccountSession session;
    session.startLocal();
    EXPECT_THROW(session.add<JournalService>(journal, QStringLiteral("late")), std::logic_error);
}

} // namespace
} // namespace quorvell::test
