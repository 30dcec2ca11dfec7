// KorvaneExecute: commands by procedure name, completion exactly once on the owner's
// thread, failures and cancel reported through ExComplete, replaced commands never
// heard of, creation by ProgID that can fail.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <sqlite3.h>

#include <thread>

#include "ado/catalogue.h"
#include "ado/connection.h"
#include "automationerror.h"
#include "components/component.h"
#include "korvaneexecute/executor.h"

using namespace kv::korvaneexecute;
using kv::ado::ProcedureDefinition;
using kv::ado::ProcedureParameter;

namespace {

// Builds a procedure parameter; leaving def empty gives a parameter with no default, which is why
// TwoSets cannot start until @MinID is set.
ProcedureParameter param(const char* name, kv::ado::DataType type, kv::Value def = {}) {
  ProcedureParameter p;
  p.name = QLatin1String(name);
  p.type = type;
  p.defaultValue = std::move(def);
  return p;
}

// Each test gets its own temporary SQLite file with a three-row Ccy table and three installed
// procedures, plus a fresh per-thread manager pointed at it.
class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    const QString path = dir_.filePath(QStringLiteral("x.db"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    // The IDs are 826, 840 and 978: @MinID 840 keeps two rows (USD first) and 900 keeps one, the
    // counts the tests check.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE Ccy (ID INT PRIMARY KEY, Code NVARCHAR(3));"
                           "INSERT INTO Ccy VALUES (840, 'USD'), (978, 'EUR'), (826, 'GBP');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ProcedureDefinition two;
    two.name = QStringLiteral("TwoSets");
    // @Flag defaults to an int16 zero, so only @MinID must be given; the completion test passes an
    // int32 2, which is converted to SmallInt.
    two.parameters = {param("@MinID", kv::ado::adInteger), param("@Flag", kv::ado::adSmallInt, kv::Value(std::int16_t(0)))};
    two.body = QStringLiteral(
        "SELECT ID, Code FROM Ccy WHERE ID >= @MinID ORDER BY ID;"
        "SELECT @Flag AS Flag, count(*) AS N FROM Ccy");
    // The procedures go in through the raw handle, which is closed before the manager connects on
    // its own.
    kv::ado::Catalogue::install(db, two);
    ProcedureDefinition fails;
    fails.name = QStringLiteral("Fails");
    fails.body = QStringLiteral("SELECT * FROM NoSuchTable");
    kv::ado::Catalogue::install(db, fails);
    ProcedureDefinition slow;
    slow.name = QStringLiteral("Slow");
    // The recursive CTE has no stopping condition, so Slow runs until something stops it, which
    // the cancel and release tests rely on.
    slow.body = QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
    kv::ado::Catalogue::install(db, slow);
    sqlite3_close(db);

    // Drops any manager a previous test left on this thread, so forThread creates one that gets
    // this test's connection string.
    ExecuteManager::resetForThread();
    ExecuteManager::forThread().setConnectionString(QStringLiteral("Provider=SQLite;Data Source=%1").arg(path));
  }
  // Dropping the manager stops whatever still runs, and clearing the ProgID failure keeps a
  // creation test from affecting the next test.
  void TearDown() override {
    ExecuteManager::resetForThread();
    kv::com::Registry::instance().setFailing(QString::fromLatin1(ExecuteManager::kProgId), false);
  }

  static ExecuteManager& manager() { return ExecuteManager::forThread(); }

  // Lets a run that was started get under way, for about the given time (what follows
  // holds whether or not its statement has begun).
  static void letRun(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  // Delivers everything posted to this thread so far (a completion included): what is
  // posted now arrives after all of it.
  static void deliverPosted() {
    bool delivered = false;
    // The lambda is queued behind everything already posted to the application object; when it has
    // run, all of that has been delivered.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { delivered = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(QTest::qWaitFor([&] { return delivered; }, 60000));
  }

  QTemporaryDir dir_;
};

}  // namespace

// The lambda records the thread and arguments of every delivery, and the spy only marks the first
// one; after the wait, deliverPosted lets any second queued completion arrive, so one entry in
// threads proves a single completion.
TEST_F(ExecutorTest, ACompletedRunRaisesExCompleteOnceOnTheOwnerThreadWithEveryResultSet) {
  auto cmd = manager().GetCommand(QStringLiteral("TwoSets"));
  cmd->AddParameter(QStringLiteral("@MinID"), kv::Value(std::int32_t(840)));
  cmd->AddParameter(QStringLiteral("Flag"), kv::Value(std::int32_t(2)));  // '@' optional, converted to SmallInt
  std::vector<QThread*> threads;
  RecordsetList sets;
  kv::Value params;
  QObject::connect(cmd.get(), &ExecuteCommand::ExComplete, [&](const kv::Value& p, const RecordsetList& r) {
    threads.push_back(QThread::currentThread());
    params = p;
    sets = r;
  });
  QSignalSpy spy(cmd.get(), &ExecuteCommand::ExComplete);
  // An empty return from Start means the run was accepted; the work goes on while Start has
  // already returned.
  EXPECT_TRUE(cmd->Start().isEmpty());
  EXPECT_TRUE(cmd->Running());
  EXPECT_TRUE(spy.isEmpty()) << "Start returns before the run completes";
  ASSERT_TRUE(spy.wait(60000));
  deliverPosted();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.front(), QCoreApplication::instance()->thread());
  EXPECT_FALSE(cmd->Running());
  ASSERT_EQ(sets.size(), 2);
  EXPECT_EQ(sets[0]->recordCount(), 2);
  sets[0]->moveFirst();
  EXPECT_EQ(sets[0]->value(QStringLiteral("Code")).toString(), QStringLiteral("USD"));
  EXPECT_EQ(sets[1]->value(QStringLiteral("Flag")).toInt32(), 2);
  EXPECT_EQ(cmd->errorRecord().number, 0);
  // The parameters come back as (name, value, direction) records.
  const kv::Array& p = params.toArray();
  // @MinID sits at index 1 with an upper bound of 2; within each record, the name is at 0 and the
  // value at 1.
  ASSERT_EQ(p.ubound(1), 2);
  EXPECT_EQ(p.at(1).toArray().at(0).toString(), QStringLiteral("@MinID"));
  EXPECT_EQ(p.at(1).toArray().at(1).toInt32(), 840);
}

TEST_F(ExecutorTest, AFailingRunCompletesWithoutResultSetsAndFillsErrorInfo) {
  auto cmd = manager().GetCommand(QStringLiteral("Fails"));
  QSignalSpy spy(cmd.get(), &ExecuteCommand::ExComplete);
  cmd->Start();
  ASSERT_TRUE(spy.wait(60000));
  deliverPosted();
  ASSERT_EQ(spy.size(), 1);
  // The second signal argument is the RecordsetList, which is empty for a failed run.
  EXPECT_TRUE(spy.front().at(1).value<RecordsetList>().isEmpty());
  const kv::Value infoValue = cmd->ErrorInfo();
  const kv::Array& info = infoValue.toArray();
  // ErrorInfo is a zero-based array of five items: the number at 0, a description naming the
  // missing table at 1, the source at 2 and the procedure at 3; index 4 is not checked here.
  EXPECT_EQ(info.lbound(1), 0);
  EXPECT_EQ(info.ubound(1), 4);
  EXPECT_EQ(info.at(0).toInt32(), kv::ado::dberr::SqlError);
  EXPECT_TRUE(info.at(1).toString().contains(QStringLiteral("NoSuchTable"))) << info.at(1).toString().toStdString();
  EXPECT_EQ(info.at(2).toString(), QStringLiteral("KorvaneExecute"));
  EXPECT_EQ(info.at(3).toString(), QStringLiteral("Fails"));
}

TEST_F(ExecutorTest, ParameterErrorsComeFromAddParameterAndStartAndStartNothing) {
  auto cmd = manager().GetCommand(QStringLiteral("TwoSets"));
  // @R1 is not a parameter of TwoSets, so the lookup fails; "many" cannot become an integer for
  // @MinID, so the conversion fails before anything is stored.
  EXPECT_EQ(kvtest::errorNumber([&] { cmd->AddParameter(QStringLiteral("@R1"), kv::Value(2)); }),
            kv::ado::adoerr::ItemNotFound);
  EXPECT_EQ(kvtest::errorNumber([&] { cmd->AddParameter(QStringLiteral("@MinID"), kv::Value(QStringLiteral("many"))); }),
            kv::ado::adoerr::DataConversion);
  // @MinID has no default and was never set: nothing starts, nothing completes.
  QSignalSpy spy(cmd.get(), &ExecuteCommand::ExComplete);
  // Start reports the unset @MinID as an error number instead of returning one, and leaves the
  // command not running.
  EXPECT_NE(kvtest::errorNumber([&] { cmd->Start(); }), 0);
  EXPECT_FALSE(cmd->Running());
  // Flushing the queue shows that no completion was posted either, not merely that none had
  // arrived yet.
  deliverPosted();
  EXPECT_TRUE(spy.isEmpty());
  // An unknown procedure fails when the command is handed out.
  EXPECT_NE(kvtest::errorNumber([&] { manager().GetCommand(QStringLiteral("NoSuchProcedure")); }), 0);
  // A failed GetCommand keeps nothing under the name.
  EXPECT_EQ(manager().commandCount(QStringLiteral("NoSuchProcedure")), 0);
}

TEST_F(ExecutorTest, CancelStopsTheRunWithoutPumpingEventsAndCompletesItOnceAsAFailure) {
  auto cmd = manager().GetCommand(QStringLiteral("Slow"));
  QSignalSpy spy(cmd.get(), &ExecuteCommand::ExComplete);
  cmd->Start();
  letRun(30);
  bool timerRan = false;
  // This zero timer is queued before Cancel, so it could only run if Cancel pumped events;
  // timerRan still being false after Cancel shows that Cancel blocked without an event loop.
  QTimer::singleShot(0, [&] { timerRan = true; });
  QElapsedTimer t;
  t.start();
  // Cancel returns once the run has stopped, which is why Running is already false on the next
  // lines.
  cmd->Cancel();
  // The statement never ends by itself: Cancel stops it. Only a hang comes near the 20
  // minutes after which the database would stop it.
  EXPECT_LT(t.elapsed(), 60000);
  EXPECT_FALSE(timerRan) << "Cancel must not run the event loop";
  EXPECT_FALSE(cmd->Running());
  EXPECT_TRUE(spy.isEmpty()) << "the cancelled completion is posted, not raised inside Cancel";
  ASSERT_TRUE(spy.wait(60000));
  deliverPosted();
  ASSERT_EQ(spy.size(), 1);
  EXPECT_TRUE(spy.front().at(1).value<RecordsetList>().isEmpty());
  // The cancelled run is reported like a failure, with Cancelled as its error number.
  EXPECT_EQ(cmd->errorRecord().number, kv::ado::dberr::Cancelled);
  cmd->Cancel();  // nothing runs: nothing happens
  deliverPosted();
  EXPECT_EQ(spy.size(), 1);
}

TEST_F(ExecutorTest, AReplacedCommandNeverReachesItsFormerListener) {
  // What a view does on a second refresh: cancel, release and drop the first
  // command, then start a new one. Only the new one's completion arrives.
  std::vector<QString> heard;
  auto listen = [&](const std::shared_ptr<ExecuteCommand>& c, const QString& name) {
    return QObject::connect(c.get(), &ExecuteCommand::ExComplete,
                            [&heard, name](const kv::Value&, const RecordsetList&) { heard.push_back(name); });
  };
  auto first = manager().GetCommand(QStringLiteral("Slow"));
  const auto link = listen(first, QStringLiteral("first"));
  first->Start();
  letRun(20);
  first->Cancel();
  // This succeeds because Cancel has left the command idle; a running command would be kept.
  EXPECT_TRUE(manager().ReleaseCommand(kv::Value(QStringLiteral("Slow"))));
  // Any cancelled completion of the first command may still be queued, so cutting the link and
  // dropping the last outside reference must leave only "second" in heard.
  QObject::disconnect(link);
  first.reset();

  auto second = manager().GetCommand(QStringLiteral("TwoSets"));
  second->AddParameter(QStringLiteral("@MinID"), kv::Value(0));
  listen(second, QStringLiteral("second"));
  QSignalSpy spy(second.get(), &ExecuteCommand::ExComplete);
  second->Start();
  ASSERT_TRUE(spy.wait(60000));
  deliverPosted();
  EXPECT_EQ(heard, std::vector<QString>{QStringLiteral("second")});
}

TEST_F(ExecutorTest, DroppingARunningCommandInsideAnotherCompletionIsSafeAndSilent) {
  auto slow = manager().GetCommand(QStringLiteral("Slow"));
  auto quick = manager().GetCommand(QStringLiteral("TwoSets"));
  quick->AddParameter(QStringLiteral("@MinID"), kv::Value(0));
  int slowHeard = 0;
  QObject::connect(slow.get(), &ExecuteCommand::ExComplete, [&](const kv::Value&, const RecordsetList&) { ++slowHeard; });
  QSignalSpy spy(quick.get(), &ExecuteCommand::ExComplete);
  // The quick command's listener drops both commands, its own included.
  QObject::connect(quick.get(), &ExecuteCommand::ExComplete, [&](const kv::Value&, const RecordsetList&) {
    manager().ReleaseCommand(kv::Value(QStringLiteral("TwoSets")));
    quick.reset();
    slow.reset();
  });
  slow->Start();
  quick->Start();
  ASSERT_TRUE(spy.wait(60000));
  deliverPosted();
  // Slow was never cancelled, so it is still running under the manager and has reported nothing.
  EXPECT_EQ(slowHeard, 0);
  // The manager still held the running one under its name; dropping it there too
  // stops it.
  EXPECT_EQ(manager().commandCount(QStringLiteral("Slow")), 1);
  // Names are matched without regard to case (see the SLOW count below); false means nothing was
  // dropped, since the only Slow command is still running.
  EXPECT_FALSE(manager().ReleaseCommand(kv::Value(QStringLiteral("slow")))) << "a running command is kept";
}

TEST_F(ExecutorTest, ReleaseCommandDropsTheIdleCommandsOfANameOnly) {
  auto a = manager().GetCommand(QStringLiteral("Slow"));
  auto b = manager().GetCommand(QStringLiteral("slow"));
  // "Slow", "slow" and "SLOW" all name the same procedure, so both commands count.
  EXPECT_EQ(manager().commandCount(QStringLiteral("SLOW")), 2);
  b->Start();
  // True because the idle command a was dropped; b is running and stays.
  EXPECT_TRUE(manager().ReleaseCommand(kv::Value(QStringLiteral("Slow"))));
  EXPECT_EQ(manager().commandCount(QStringLiteral("Slow")), 1) << "the running command stays";
  b->Cancel();
  // Cancel has made b idle, so this second release drops it.
  EXPECT_TRUE(manager().ReleaseCommand(kv::Value(QStringLiteral("Slow"))));
  EXPECT_EQ(manager().commandCount(QStringLiteral("Slow")), 0);
  EXPECT_FALSE(manager().ReleaseCommand(kv::Value(QStringLiteral("Slow"))));
  // Delivers b's posted cancellation before TearDown drops the manager.
  deliverPosted();
}

TEST_F(ExecutorTest, OneManagerPerThreadCreatedByProgIdWhoseFailureIsTriedAgain) {
  ExecuteManager* mine = &manager();
  EXPECT_EQ(&ExecuteManager::forThread(), mine);
  ExecuteManager* other = nullptr;
  // The other thread drops its manager on the thread that created it, before the join.
  std::thread([&] { other = &ExecuteManager::forThread(); ExecuteManager::resetForThread(); }).join();
  EXPECT_NE(other, mine);

  // With this thread's manager gone, the next forThread must create one through the ProgID, which
  // the registry is now told to refuse.
  ExecuteManager::resetForThread();
  kv::com::Registry::instance().setFailing(QString::fromLatin1(ExecuteManager::kProgId), true);
  QString description;
  EXPECT_EQ(kvtest::errorNumber([] { ExecuteManager::forThread(); }, &description), kv::err::CannotCreateObject);
  EXPECT_TRUE(description.contains(QStringLiteral("KorvaneExecute.ExecuteManager"))) << description.toStdString();
  kv::com::Registry::instance().setFailing(QString::fromLatin1(ExecuteManager::kProgId), false);
  // The refusal is not remembered: once the registry allows it, creation succeeds.
  EXPECT_NO_THROW(ExecuteManager::forThread());
}

TEST_F(ExecutorTest, ADroppedCommandLeavesItsOpenConnectionToTheNextCommand) {
  auto first = manager().GetCommand(QStringLiteral("TwoSets"));
  first->AddParameter(QStringLiteral("@MinID"), kv::Value(0));
  QSignalSpy spy(first.get(), &ExecuteCommand::ExComplete);
  first->Start();
  ASSERT_TRUE(spy.wait(60000));
  // While the first command exists it still holds its connection, even after completing, so none
  // is idle.
  EXPECT_EQ(manager().idleConnections(), 0);
  manager().ReleaseCommand(kv::Value(QStringLiteral("TwoSets")));
  first.reset();
  // Releasing and dropping the command hands its open connection back to the manager: one idle.
  EXPECT_EQ(manager().idleConnections(), 1);
  // The next command runs on it, and its run is its own.
  auto second = manager().GetCommand(QStringLiteral("TwoSets"));
  EXPECT_EQ(manager().idleConnections(), 0);
  // With @MinID 900, only 978 of 826, 840 and 978 qualifies, so the first set has one record.
  second->AddParameter(QStringLiteral("@MinID"), kv::Value(900));
  QSignalSpy again(second.get(), &ExecuteCommand::ExComplete);
  second->Start();
  ASSERT_TRUE(again.wait(60000));
  deliverPosted();
  ASSERT_EQ(again.size(), 1);
  EXPECT_EQ(again.front().at(1).value<RecordsetList>().front()->recordCount(), 1);
  EXPECT_EQ(spy.size(), 1) << "the first command hears nothing of the second run";
  // A running command stays with the manager when its caller lets it go; a
  // manager that goes stops it at once.
  auto slow = manager().GetCommand(QStringLiteral("Slow"));
  slow->Start();
  letRun(20);
  // The running Slow command is kept by the manager, while the idle TwoSets command is dropped and
  // its connection goes back to idle.
  manager().ReleaseCommand(kv::Value(QStringLiteral("Slow")));
  manager().ReleaseCommand(kv::Value(QStringLiteral("TwoSets")));
  second.reset();
  slow.reset();
  EXPECT_EQ(manager().idleConnections(), 1);
  EXPECT_EQ(manager().commandCount(QStringLiteral("Slow")), 1);
  QElapsedTimer t;
  t.start();
  // Dropping the manager stops the running Slow statement; the bound only catches a hang.
  ExecuteManager::resetForThread();
  EXPECT_LT(t.elapsed(), 60000);
}
