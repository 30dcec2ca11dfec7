// Both engines over the same demo data: every procedure of the embedded catalogue
// exists on the database server with the same parameters, and for a table of filter
// states gives the same result sets (columns, types, rows, order), output
// parameters and return value. A difference names the procedure, the filter state
// and the first differing row.
#include <gtest/gtest.h>

#include <QDir>

#include <functional>
#include <map>

#include "ado/catalogue.h"
#include "ado/command.h"
#include "ado/connection.h"
#include "ado/pgsession.h"
#include "database/demodata.h"
#include "database/filterstate.h"
#include "database/pgschema.h"
#include "pgserver.h"
#include "testenv.h"
#include "valuelists.h"

using namespace kv::ado;

namespace {

const QDate kBase(2024, 6, 11);

kv::db::DemoOptions demo(const QString& user) {
  kv::db::DemoOptions o;
  o.seed = 11;
  o.liveDeals = 3000;
  o.archiveDeals = 500;
  o.baseDate = kBase;
  o.extraUser = user;
  return o;
}

kv::Value day(int offset) { return kv::Value(kv::Date::fromQDate(kBase.addDays(offset))); }

// Types that the two engines may spell differently for the same values: SQLite
// gives a computed column the type of its first value, the server its exact type.
int family(DataType t) {
  switch (t) {
    case adSmallInt:
    case adInteger:
    case adTinyInt:
    case adUnsignedTinyInt:
    case adBigInt: return 1;
    case adSingle:
    case adDouble:
    case adNumeric: return 2;
    case adCurrency: return 3;
    case adDate:
    case adDBTimeStamp: return 4;
    case adBoolean: return 5;
    case adVariant:
    case adEmpty: return 0;  // no rows with a value to tell: matches any
    default: return 6;       // text
  }
}

bool sameValue(const kv::Value& a, const kv::Value& b) {
  if (a.isNull() || b.isNull() || a.isEmpty() || b.isEmpty()) return (a.isNull() || a.isEmpty()) == (b.isNull() || b.isEmpty());
  if (a.type() == kv::VarType::Currency || b.type() == kv::VarType::Currency) return a.toCurrency() == b.toCurrency();
  if (a.type() == kv::VarType::Double || b.type() == kv::VarType::Double || a.type() == kv::VarType::Single ||
      b.type() == kv::VarType::Single) {
    const double x = a.toDouble(), y = b.toDouble();
    return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::max(std::fabs(x), std::fabs(y)));
  }
  if (a.type() == kv::VarType::Date || b.type() == kv::VarType::Date) return a.toDate().serial == b.toDate().serial;
  if (a.type() == kv::VarType::String || b.type() == kv::VarType::String) return a.toString() == b.toString();
  return kv::compare(a, b) == 0;
}

QString shown(const kv::Value& v) { return v.isNull() ? QStringLiteral("Null") : v.toStringOr(); }

QString rowText(const RecordsetPtr& rs) {
  QStringList cells;
  for (int c = 0; c < rs->fieldCount(); ++c) cells << rs->fieldName(c) + QLatin1Char('=') + shown(rs->value(c));
  return cells.join(QStringLiteral(", "));
}

// The first difference between two result chains, or "".
QString compareResults(RecordsetPtr a, RecordsetPtr b) {
  for (int set = 1; a || b; ++set, a = a ? a->nextRecordset() : nullptr, b = b ? b->nextRecordset() : nullptr) {
    const bool aOpen = a && a->state() == adStateOpen, bOpen = b && b->state() == adStateOpen;
    if (aOpen != bOpen) return QStringLiteral("result set %1 exists on one engine only").arg(set);
    if (!aOpen) continue;
    if (a->fieldCount() != b->fieldCount())
      return QStringLiteral("result set %1: %2 columns on SQLite, %3 on the server").arg(set).arg(a->fieldCount()).arg(b->fieldCount());
    for (int c = 0; c < a->fieldCount(); ++c) {
      if (a->fieldName(c).compare(b->fieldName(c), Qt::CaseInsensitive) != 0)
        return QStringLiteral("result set %1: column %2 is %3 on SQLite, %4 on the server").arg(set).arg(c + 1).arg(a->fieldName(c), b->fieldName(c));
      const int fa = family(a->fieldType(c)), fb = family(b->fieldType(c));
      if (fa && fb && fa != fb)
        return QStringLiteral("result set %1: column %2 has type %3 on SQLite, %4 on the server")
            .arg(set).arg(a->fieldName(c)).arg(a->fieldType(c)).arg(b->fieldType(c));
    }
    if (a->recordCount() != b->recordCount())
      return QStringLiteral("result set %1: %2 rows on SQLite, %3 on the server").arg(set).arg(a->recordCount()).arg(b->recordCount());
    int row = 1;
    for (a->moveFirst(), b->moveFirst(); !a->eof(); a->moveNext(), b->moveNext(), ++row) {
      for (int c = 0; c < a->fieldCount(); ++c)
        if (!sameValue(a->value(c), b->value(c)))
          return QStringLiteral("result set %1, row %2, column %3: SQLite [%4] server [%5]")
              .arg(set).arg(row).arg(a->fieldName(c), rowText(a), rowText(b));
    }
  }
  return {};
}

struct FilterCase {
  const char* name;
  std::function<void(kv::db::FilterState&, const QString& user, int owner)> apply;
};

// Owner codes whose filter state the cases set: every view's code.
std::vector<int> filterOwners() {
  std::vector<int> owners;
  for (int owner = 0; owner <= 40; ++owner) owners.push_back(owner);
  for (int owner : {70, 71}) owners.push_back(owner);
  return owners;
}

const std::vector<FilterCase>& filterCases() {
  using kv::db::FilterList;
  static const std::vector<FilterCase> cases = {
      {"no filter", [](auto&, const QString&, int) {}},
      {"deal dates", [](auto& f, const QString& u, int o) { f.setDates(u, o, 1, day(-20), day(-5)); }},
      {"value dates", [](auto& f, const QString& u, int o) { f.setDates(u, o, 2, day(0), day(40)); }},
      {"open value date range", [](auto& f, const QString& u, int o) { f.setDates(u, o, 2, day(3), kv::Value::null()); }},
      {"dealers",
       [](auto& f, const QString& u, int o) {
         f.setDealers(u, o, kvtest::list({QStringLiteral("D01"), QStringLiteral("D04")}), kvtest::list({QStringLiteral("A"), QStringLiteral("B")}));
       }},
      {"client condition", [](auto& f, const QString& u, int o) { f.setCondition(u, o, 5, QStringLiteral("ClDeal <> 2 AND PureDealType IN (2, 4, 8)")); }},
      {"like and or condition",
       [](auto& f, const QString& u, int o) { f.setCondition(u, o, 5, QStringLiteral("(Bank1ID LIKE 'b*' OR Status = 3) AND Volume1 > 100000")); }},
      {"netting and dealer conditions",
       [](auto& f, const QString& u, int o) {
         f.setCondition(u, o, 7, QStringLiteral("NETTING = 2"));
         f.setCondition(u, o, 1, QStringLiteral("DealerID <> 'D02'"));
       }},
      {"lists",
       [](auto& f, const QString& u, int o) {
         f.setList(u, o, FilterList::Currency, kvtest::list({QStringLiteral("840"), QStringLiteral("978"), QStringLiteral("643")}));
         f.setList(u, o, FilterList::DealType, kvtest::list({QStringLiteral("2"), QStringLiteral("8"), QStringLiteral("16")}));
         f.setList(u, o, FilterList::Desk, kvtest::list({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}));
       }},
      {"banks, pairs and categories",
       [](auto& f, const QString& u, int o) {
         f.setList(u, o, FilterList::Bank, kvtest::list({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("5")}));
         f.setList(u, o, FilterList::Pair, kvtest::list({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("x")}));
         f.setList(u, o, FilterList::Category, kvtest::list({QStringLiteral("1"), QStringLiteral("4")}));
         f.setNostro(u, o, kvtest::list({QStringLiteral("1"), QStringLiteral("2")}));
       }},
      {"empty result",
       [](auto& f, const QString& u, int o) {
         f.setDates(u, o, 1, day(400), day(410));
         f.setDates(u, o, 2, day(400), day(410));
       }},
  };
  return cases;
}

}  // namespace

// Values for parameters that have no default, by procedure and name; the rest take
// their defaults, the user name, the report date, or a neutral value of their type.
using ArgSet = std::map<QString, kv::Value>;

class DifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_PG();
    server_ = std::make_unique<kvtest::PgDatabase>();
    user_ = server_->role(QStringLiteral("kvdiff"));
    {
      Connection admin;
      admin.setCommandTimeout(0);
      admin.open(server_->connectionString());
      kv::db::upgradeServerSchema(admin);
      admin.execute(QStringLiteral("GRANT korvane_dealer TO \"%1\"").arg(user_));
      kv::db::generateDemoData(admin, demo(user_));
    }
    const QString file = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("diff_%1.db").arg(user_));
    kv::db::createDemoDatabase(file, demo(user_));
    lite_.open(kv::db::connectionStringFor(file) + QStringLiteral(";User ID=") + user_);
    pg_.open(server_->connectionString(user_));
  }

  std::vector<ArgSet> argSets(const ProcedureDefinition& def) {
    static const std::map<QString, std::vector<ArgSet>> explicitSets = {
        {QStringLiteral("bw_userssettings"),
         {{{QStringLiteral("@Action"), kv::Value(3)}}, {{QStringLiteral("@Action"), kv::Value(9)}}}},
        {QStringLiteral("getparentccy"), {{{QStringLiteral("@CcyName"), kv::Value(QStringLiteral("RUB"))}},
                                          {{QStringLiteral("@CcyName"), kv::Value(QStringLiteral("XXX"))}}}},
        {QStringLiteral("getchildrenccy"), {{{QStringLiteral("@ParentCcy"), kv::Value(QStringLiteral("RUB"))}},
                                            {{QStringLiteral("@ParentCcy"), kv::Value(QStringLiteral("USD"))}}}},
        {QStringLiteral("getcustomeditvalue"), {{{QStringLiteral("@CustomID"), kv::Value(1010)}}}},
        {QStringLiteral("getbrokerinfo"), {{}, {{QStringLiteral("@ParamMainInfo"), kv::Value(1)}}}},
        {QStringLiteral("storedealerf"),
         {{{QStringLiteral("@ownID"), kv::Value(99)}, {QStringLiteral("@isDelete"), kv::Value(1)},
           {QStringLiteral("@StaffID"), kv::Value(QStringLiteral("D01"))}},
          {{QStringLiteral("@ownID"), kv::Value(99)}, {QStringLiteral("@isDelete"), kv::Value(2)}}}},
        {QStringLiteral("storenostrof"),
         {{{QStringLiteral("@ownID"), kv::Value(99)}, {QStringLiteral("@isDelete"), kv::Value(1)}, {QStringLiteral("@NOSTRO"), kv::Value(2)}},
          {{QStringLiteral("@ownID"), kv::Value(99)}, {QStringLiteral("@isDelete"), kv::Value(2)}}}},
        {QStringLiteral("cnt_openposition"), {{{QStringLiteral("@DateReport"), day(0)}}, {{QStringLiteral("@DateReport"), day(-30)}},
                                              {{QStringLiteral("@DateReport"), kv::Value::null()}}}},
        // Without and with roll-overs and netting, and a report day a month back.
        {QStringLiteral("cnt_cashflow"),
         {{},
          {{QStringLiteral("@R1"), kv::Value(2)}, {QStringLiteral("@N1"), kv::Value(2)}},
          {{QStringLiteral("@N1"), kv::Value(2)}, {QStringLiteral("@DateReport"), day(-30)}}}},
        // Calendars: the demo's USD calendars (base year and next), a new one, a
        // weekday (Saturday, id 2) and a dated definition (New Year's Day, id 4) written
        // into it, an exception, a definition added and removed.
        {QStringLiteral("cldgetmain"),
         {{{QStringLiteral("@ID1"), kv::Value(840)}, {QStringLiteral("@Year1"), kv::Value(kBase.year())}},
          {{QStringLiteral("@ID1"), kv::Value(840)}, {QStringLiteral("@Year1"), kv::Value(kBase.year() + 1)}},
          {{QStringLiteral("@ID1"), kv::Value(36)}, {QStringLiteral("@Year1"), kv::Value(2028)}}}},
        {QStringLiteral("cldiumain"),
         {{{QStringLiteral("@ID1"), kv::Value(36)}, {QStringLiteral("@Year1"), kv::Value(2028)}},
          {{QStringLiteral("@TID1"), kv::Value(2)}, {QStringLiteral("@ID1"), kv::Value(36)}, {QStringLiteral("@ID2"), kv::Value(2)},
           {QStringLiteral("@Year1"), kv::Value(2028)}},
          {{QStringLiteral("@TID1"), kv::Value(3)}, {QStringLiteral("@ID1"), kv::Value(36)}, {QStringLiteral("@ID2"), kv::Value(4)},
           {QStringLiteral("@Year1"), kv::Value(2028)}},
          {{QStringLiteral("@TID1"), kv::Value(1)}, {QStringLiteral("@ID1"), kv::Value(36)}, {QStringLiteral("@ID2"), kv::Value(1)},
           {QStringLiteral("@Year1"), kv::Value(2028)}, {QStringLiteral("@Day1"), kv::Value(60)},
           {QStringLiteral("@ODate"), kv::Value(kv::Date::fromQDate(QDate(2028, 2, 29)))},
           {QStringLiteral("@Comment"), kv::Value(QStringLiteral("Leap day"))}},
          {{QStringLiteral("@TID1"), kv::Value(3)}, {QStringLiteral("@ID1"), kv::Value(36)}, {QStringLiteral("@ID2"), kv::Value(4)},
           {QStringLiteral("@Year1"), kv::Value(2028)}, {QStringLiteral("@Day1"), kv::Value(367)}}}},
        {QStringLiteral("cldiucelebrate"),
         {{{QStringLiteral("@Name1"), kv::Value(QStringLiteral("Bank Holiday"))}, {QStringLiteral("@TID1"), kv::Value(3)},
           {QStringLiteral("@D1"), day(0)}},
          {{QStringLiteral("@Name1"), kv::Value(QStringLiteral("Payday"))}, {QStringLiteral("@TID1"), kv::Value(2)},
           {QStringLiteral("@WD"), kv::Value(5)}},
          {{QStringLiteral("@ID2"), kv::Value(5)}, {QStringLiteral("@Del"), kv::Value(std::int16_t(2))}},
          {{QStringLiteral("@ID2"), kv::Value(5)}, {QStringLiteral("@Del"), kv::Value(std::int16_t(4))}}}},
    };
    const auto it = explicitSets.find(def.name.toLower());
    std::vector<ArgSet> sets = it != explicitSets.end() ? it->second : std::vector<ArgSet>{{}};
    for (ArgSet& s : sets) {
      for (const ProcedureParameter& p : def.parameters) {
        if (p.direction == adParamOutput || s.count(p.name)) continue;
        if (p.name.compare(QLatin1String("@UserName"), Qt::CaseInsensitive) == 0) s[p.name] = kv::Value(user_);
        else if (!p.defaultValue.isEmpty()) continue;
        else if (p.type == adDate) s[p.name] = day(0);
        else if (p.type == adVarWChar) s[p.name] = kv::Value(QString());
        else if (p.type == adBoolean) s[p.name] = kv::Value(false);
        else s[p.name] = kv::Value(0);
      }
    }
    return sets;
  }

  struct Run {
    RecordsetPtr result;
    QString outputs;
    QString error;
  };
  static Run run(Connection& c, const QString& proc, const ArgSet& args) {
    Run r;
    try {
      Command cmd;
      cmd.setActiveConnection(&c);
      cmd.setCommandType(adCmdStoredProc);
      cmd.setCommandText(proc);
      cmd.parameters().refresh();
      for (const auto& [name, value] : args) cmd.parameters()[name].setValue(value);
      r.result = cmd.execute();
      for (int i = 0; i < cmd.parameters().count(); ++i) {
        const Parameter& p = cmd.parameters()[i];
        if (p.direction() != adParamInput) r.outputs += p.name() + QLatin1Char('=') + shown(p.value()) + QLatin1Char(';');
      }
    } catch (const kv::AutomationError& e) {
      r.error = QStringLiteral("error %1").arg(e.number());
    }
    return r;
  }

  static QString argText(const ArgSet& a) {
    QStringList out;
    for (const auto& [k, v] : a) out << k + QLatin1Char('=') + shown(v);
    return out.join(QStringLiteral(", "));
  }

  std::unique_ptr<kvtest::PgDatabase> server_;
  QString user_;
  Connection lite_, pg_;
};

TEST_F(DifferentialTest, EveryProcedureExistsOnTheServerWithTheSameParameters) {
  const QStringList names = Catalogue::names(lite_.handle());
  ASSERT_FALSE(names.isEmpty());
  const QStringList serverNames = pg_.pgSession()->procedureNames();
  for (const QString& name : names) {
    const bool found = serverNames.contains(name, Qt::CaseInsensitive);
    EXPECT_TRUE(found) << "procedure " << name.toStdString() << " has no function on the database server";
    if (!found) continue;
    const ProcedureDefinition a = *Catalogue::lookup(lite_.handle(), name);
    const ProcedureDefinition b = *pg_.pgSession()->lookupProcedure(name);
    EXPECT_EQ(a.name, b.name) << "spelling of " << name.toStdString();
    ASSERT_EQ(a.parameters.size(), b.parameters.size()) << name.toStdString();
    for (std::size_t i = 0; i < a.parameters.size(); ++i) {
      const ProcedureParameter& x = a.parameters[i];
      const ProcedureParameter& y = b.parameters[i];
      const std::string where = (name + QLatin1Char(' ') + x.name).toStdString();
      EXPECT_EQ(x.name, y.name) << where;
      EXPECT_EQ(x.direction, y.direction) << where;
      EXPECT_EQ(family(x.type), family(y.type)) << where << " types " << x.type << " / " << y.type;
      EXPECT_EQ(x.defaultValue.isEmpty(), y.defaultValue.isEmpty()) << where;
      if (!x.defaultValue.isEmpty() && !y.defaultValue.isEmpty()) {
        EXPECT_TRUE(sameValue(x.defaultValue, y.defaultValue) && x.defaultValue.isNull() == y.defaultValue.isNull())
            << where << " defaults " << shown(x.defaultValue).toStdString() << " / " << shown(y.defaultValue).toStdString();
      }
    }
  }
}

TEST_F(DifferentialTest, EveryProcedureGivesTheSameResultsForEveryFilterState) {
  const QStringList names = Catalogue::names(lite_.handle());
  kv::db::FilterState liteState(lite_), pgState(pg_);
  int compared = 0;
  for (const FilterCase& fc : filterCases()) {
    for (int owner : filterOwners()) {
      liteState.clear(user_, owner);
      pgState.clear(user_, owner);
      fc.apply(liteState, user_, owner);
      fc.apply(pgState, user_, owner);
    }
    for (const QString& name : names) {
      std::optional<ProcedureDefinition> def = Catalogue::lookup(lite_.handle(), name);
      ASSERT_TRUE(def);
      for (const ArgSet& args : argSets(*def)) {
        const Run a = run(lite_, name, args);
        const Run b = run(pg_, name, args);
        const std::string where = QStringLiteral("%1 (%2) with filter \"%3\"").arg(name, argText(args), QLatin1String(fc.name)).toStdString();
        ASSERT_EQ(a.error, b.error) << where;
        EXPECT_EQ(a.outputs, b.outputs) << where;
        if (a.error.isEmpty()) {
          const QString diff = compareResults(a.result, b.result);
          EXPECT_TRUE(diff.isEmpty()) << where << ": " << diff.toStdString();
        }
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 0);
}

// Holiday names, their comments and the comments of marked days hold 200 characters
// on both engines: a text of 200 is stored whole, a longer one fails the call and
// nothing of it is stored, cut or not.
TEST_F(DifferentialTest, CalendarTextsLongerThanTheyHoldAreRefusedNotCut) {
  const QString fits(200, QLatin1Char('n'));
  const QString tooLong = QString(200, QLatin1Char('x')) + QStringLiteral("yz");
  struct Case {
    const char* what;
    const char* proc;
    ArgSet args;
    bool stored;
  };
  const auto celebrate = [](const QString& name, const QString& comment) {
    return ArgSet{{QStringLiteral("@Name1"), kv::Value(name)}, {QStringLiteral("@Comment"), kv::Value(comment)},
                  {QStringLiteral("@TID1"), kv::Value(3)}, {QStringLiteral("@D1"), day(0)}};
  };
  const auto except = [](const QString& comment) {
    return ArgSet{{QStringLiteral("@TID1"), kv::Value(1)}, {QStringLiteral("@ID1"), kv::Value(840)},
                  {QStringLiteral("@ID2"), kv::Value(1)}, {QStringLiteral("@Year1"), kv::Value(kBase.year())},
                  {QStringLiteral("@Day1"), kv::Value(kBase.dayOfYear())}, {QStringLiteral("@ODate"), day(0)},
                  {QStringLiteral("@Comment"), kv::Value(comment)}};
  };
  const Case cases[] = {
      {"a name of 200", "CldIUCelebrate", celebrate(fits, QStringLiteral("ok")), true},
      {"a comment of 200", "CldIUCelebrate", celebrate(QStringLiteral("Long comment"), fits), true},
      {"an exception's comment of 200", "CldIUMain", except(fits), true},
      {"a name of 202", "CldIUCelebrate", celebrate(tooLong, QStringLiteral("ok")), false},
      {"a comment of 202", "CldIUCelebrate", celebrate(QStringLiteral("Longer comment"), tooLong), false},
      {"an exception's comment of 202", "CldIUMain", except(tooLong), false},
  };
  for (auto* engine : {&lite_, &pg_}) {
    const char* engineName = engine == &lite_ ? "embedded" : "server";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(engineName) + ": " + c.what);
      const Run r = run(*engine, QLatin1String(c.proc), c.args);
      EXPECT_EQ(r.error.isEmpty(), c.stored) << r.error.toStdString();
    }
    // What was stored is whole; nothing of the long texts is there.
    const auto count = [&](const QString& sql) { return engine->execute(sql)->value(0).toInt32(); };
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) FROM Holidays WHERE Name1 = '%1'").arg(fits)), 1) << engineName;
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) FROM Holidays WHERE Comment = '%1'").arg(fits)), 1) << engineName;
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) FROM CalendarDays WHERE Comment = '%1'").arg(fits)), 1) << engineName;
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) FROM Holidays WHERE Name1 LIKE 'xxx%' OR Name1 = 'Longer comment'")), 0)
        << engineName;
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) FROM Holidays WHERE Comment LIKE 'xxx%'")), 0) << engineName;
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) FROM CalendarDays WHERE Comment LIKE 'xxx%'")), 0) << engineName;
  }
}

TEST_F(DifferentialTest, NoDealerReadsOrChangesAnothersFilterState) {
  const QString other = server_->role(QStringLiteral("kvother"), QStringLiteral("korvane_dealer"));
  Connection otherConn;
  otherConn.open(server_->connectionString(other));
  kv::db::FilterState mine(pg_), theirs(otherConn);
  mine.setCondition(user_, 2, 5, QStringLiteral("ClDeal = 2"));
  mine.setDealers(user_, 2, kvtest::list({QStringLiteral("D01")}));
  // The other dealer sees none of it, and cannot write rows under this user's name.
  EXPECT_TRUE(theirs.condition(user_, 2, 5).isEmpty());
  EXPECT_TRUE(theirs.dealers(user_, 2).empty());
  EXPECT_THROW(theirs.setDealers(user_, 2, kvtest::list({QStringLiteral("D09")})), kv::AutomationError);
  long changed = -1;
  otherConn.execute(QStringLiteral("UPDATE FilterConditions SET ConditionText = 'x'"), {}, &changed);
  EXPECT_EQ(changed, 0);
  otherConn.execute(QStringLiteral("DELETE FROM FilterDealers"), {}, &changed);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(mine.dealers(user_, 2).size(), 1u);
  EXPECT_EQ(mine.condition(user_, 2, 5), QStringLiteral("ClDeal = 2"));
  // A procedure asked for another user's state sees nothing of it either.
  Command cmd;
  cmd.setActiveConnection(&otherConn);
  cmd.setCommandType(adCmdStoredProc);
  cmd.setCommandText(QStringLiteral("StoreDealerF"));
  cmd.parameters().refresh();
  cmd.parameters()[QStringLiteral("@ownID")].setValue(kv::Value(2));
  cmd.parameters()[QStringLiteral("@UserName")].setValue(kv::Value(user_));
  cmd.parameters()[QStringLiteral("@isDelete")].setValue(kv::Value(1));
  EXPECT_THROW(cmd.execute(), kv::AutomationError);
  EXPECT_EQ(mine.dealers(user_, 2).size(), 1u);
}
