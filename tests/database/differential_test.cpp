// Both engines over the same demo data: every procedure of the embedded catalogue
// exists on the database server with the same parameters, and for a table of filter
// states gives the same result sets (columns, types, rows, order), output
// parameters and return value. A difference names the procedure, the filter state
// and the first differing row.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QThread>

#include <iostream>

#include <functional>
#include <map>

#include "ado/catalogue.h"
#include "ado/command.h"
#include "ado/connection.h"
#include "ado/filter.h"
#include "ado/pgsession.h"
#include "database/demodata.h"
#include "database/filterstate.h"
#include "database/pgschema.h"
#include "pgserver.h"
#include "testenv.h"
#include "valuelists.h"

using namespace kv::ado;

namespace {

// Base day of both demo databases. day(offset) counts from it, and the calendar cases take its
// year and day of year, so moving it shifts every dated argument alike.
const QDate kBase(2024, 6, 11);

// Both engines are filled from these same options: generateDemoData on the server and
// createDemoDatabase for the file. The row-by-row comparisons depend on the two databases being
// generated identically.
kv::db::DemoOptions demo(const QString& user) {
  kv::db::DemoOptions o;
  o.seed = 11;
  o.liveDeals = 3000;
  o.archiveDeals = 500;
  o.baseDate = kBase;
  o.extraUser = user;
  return o;
}

// A date offset from kBase, as a Date value. For example, day(-5) is 2024-06-06 and day(40) is
// 2024-07-21.
kv::Value day(int offset) { return kv::Value(kv::Date::fromQDate(kBase.addDays(offset))); }

// Types that the two engines may spell differently for the same values: SQLite
// gives a computed column the type of its first value, the server its exact type.
int family(DataType t) {
  // Maps each type to a small family code, so that the same values spelled as different types
  // still match. For example, adInteger on one engine and adBigInt on the other both give 1.
  // Currency is a family of its own, so a currency column facing a double column counts as a
  // difference.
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

// The order of the checks matters: missing values first, then currency, floating point, date and
// text. Only when no side has one of these types does the generic comparison decide.
bool sameValue(const kv::Value& a, const kv::Value& b) {
  // Null and Empty count as one missing value, so they match each other but never a 0 or an empty
  // string on the other side.
  if (a.isNull() || b.isNull() || a.isEmpty() || b.isEmpty()) return (a.isNull() || a.isEmpty()) == (b.isNull() || b.isEmpty());
  // Once either side is currency, both are converted to currency and compared exactly, without the
  // floating-point tolerance below.
  if (a.type() == kv::VarType::Currency || b.type() == kv::VarType::Currency) return a.toCurrency() == b.toCurrency();
  if (a.type() == kv::VarType::Double || b.type() == kv::VarType::Double || a.type() == kv::VarType::Single ||
      b.type() == kv::VarType::Single) {
    const double x = a.toDouble(), y = b.toDouble();
    // Within 1e-9 of the larger magnitude, or 1e-9 absolute below 1. For example, 1000000 and
    // 1000000.0005 differ by 5e-4 against an allowance of 1e-3 and match. 0.5 and 0.5000000011
    // differ by 1.1e-9 and do not.
    return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::max(std::fabs(x), std::fabs(y)));
  }
  // Dates match by serial, whichever date type carries them on each side.
  if (a.type() == kv::VarType::Date || b.type() == kv::VarType::Date) return a.toDate().serial == b.toDate().serial;
  // Once either side is text, both are compared as their string forms, so a number matches a
  // string that reads the same.
  if (a.type() == kv::VarType::String || b.type() == kv::VarType::String) return a.toString() == b.toString();
  return kv::compare(a, b) == 0;
}

// Null is written out as the word, so a Null cell is told apart from an empty string in failure
// messages.
QString shown(const kv::Value& v) { return v.isNull() ? QStringLiteral("Null") : v.toStringOr(); }

// The whole current row as name=value pairs, so a difference message shows both engines' rows in
// full.
QString rowText(const RecordsetPtr& rs) {
  QStringList cells;
  for (int c = 0; c < rs->fieldCount(); ++c) cells << rs->fieldName(c) + QLatin1Char('=') + shown(rs->value(c));
  return cells.join(QStringLiteral(", "));
}

// The first difference between two result chains, or "".
QString compareResults(RecordsetPtr a, RecordsetPtr b) {
  // Walks both chains of result sets in step, numbering them from 1. When one chain ends, its side
  // becomes nullptr while the other goes on, and the open check below reports it.
  for (int set = 1; a || b; ++set, a = a ? a->nextRecordset() : nullptr, b = b ? b->nextRecordset() : nullptr) {
    // A missing or closed recordset counts as absent. A set absent on both sides is skipped, and
    // one present on one side only is a difference.
    const bool aOpen = a && a->state() == adStateOpen, bOpen = b && b->state() == adStateOpen;
    if (aOpen != bOpen) return QStringLiteral("result set %1 exists on one engine only").arg(set);
    if (!aOpen) continue;
    if (a->fieldCount() != b->fieldCount())
      return QStringLiteral("result set %1: %2 columns on SQLite, %3 on the server").arg(set).arg(a->fieldCount()).arg(b->fieldCount());
    for (int c = 0; c < a->fieldCount(); ++c) {
      // Column names are compared without regard to case, so TicketNum and ticketnum match.
      if (a->fieldName(c).compare(b->fieldName(c), Qt::CaseInsensitive) != 0)
        return QStringLiteral("result set %1: column %2 is %3 on SQLite, %4 on the server").arg(set).arg(c + 1).arg(a->fieldName(c), b->fieldName(c));
      const int fa = family(a->fieldType(c)), fb = family(b->fieldType(c));
      // A type is reported only when both families are known and differ. A family of 0 (Variant or
      // Empty) matches anything.
      if (fa && fb && fa != fb)
        return QStringLiteral("result set %1: column %2 has type %3 on SQLite, %4 on the server")
            .arg(set).arg(a->fieldName(c)).arg(a->fieldType(c)).arg(b->fieldType(c));
    }
    // Row counts are checked first, so the paired walk below, which tests eof on the SQLite side
    // only, never moves the server's cursor past its end.
    if (a->recordCount() != b->recordCount())
      return QStringLiteral("result set %1: %2 rows on SQLite, %3 on the server").arg(set).arg(a->recordCount()).arg(b->recordCount());
    int row = 1;
    // Rows are compared in the order they come, so the same rows in a different order are a
    // difference. The message names the first differing column and shows both whole rows.
    for (a->moveFirst(), b->moveFirst(); !a->eof(); a->moveNext(), b->moveNext(), ++row) {
      for (int c = 0; c < a->fieldCount(); ++c)
        if (!sameValue(a->value(c), b->value(c)))
          return QStringLiteral("result set %1, row %2, column %3: SQLite [%4] server [%5]")
              .arg(set).arg(row).arg(a->fieldName(c), rowText(a), rowText(b));
    }
  }
  // An empty string means no difference, and callers test isEmpty.
  return {};
}

// One filter state under test. The name appears in failure messages. The test clears the state and
// then calls apply for every owner code, on each engine.
struct FilterCase {
  const char* name;
  std::function<void(kv::db::FilterState&, const QString& user, int owner)> apply;
};

// Owner codes whose filter state the cases set: every view's code.
std::vector<int> filterOwners() {
  // Owner codes 0 to 40 and then 70 and 71: 43 codes in all.
  std::vector<int> owners;
  for (int owner = 0; owner <= 40; ++owner) owners.push_back(owner);
  for (int owner : {70, 71}) owners.push_back(owner);
  return owners;
}

const std::vector<FilterCase>& filterCases() {
  using kv::db::FilterList;
  // Built once and shared by every test. Each lambda only writes filter state; clearing beforehand
  // is the caller's job.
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
         // The pair list includes "x", which is not a number, so both engines must treat a
         // non-numeric list entry the same way.
         f.setList(u, o, FilterList::Pair, kvtest::list({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("x")}));
         f.setList(u, o, FilterList::Category, kvtest::list({QStringLiteral("1"), QStringLiteral("4")}));
         f.setNostro(u, o, kvtest::list({QStringLiteral("1"), QStringLiteral("2")}));
       }},
      {"empty result",
       [](auto& f, const QString& u, int o) {
         // Deal and value dates both limited to 2025-07-16 through 2025-07-26, which is 400 to 410
         // days after kBase.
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

// Each test gets a fresh server database with its own role, and a fresh SQLite file built from the
// same demo options. lite_ and pg_ are both opened as that role.
class DifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_PG();
    server_ = std::make_unique<kvtest::PgDatabase>();
    // The role name also names the SQLite file below, so files from different set-ups do not
    // collide in the sandbox.
    user_ = server_->role(QStringLiteral("kvdiff"));
    {
      Connection admin;
      // A time-out of 0 means none, so the schema upgrade and the demo generation are not cut
      // short by a command time-out.
      admin.setCommandTimeout(0);
      admin.open(server_->connectionString());
      kv::db::upgradeServerSchema(admin);
      // The test role gets the dealer group's rights, so every procedure run through pg_ runs with
      // a dealer's privileges.
      admin.execute(QStringLiteral("GRANT korvane_dealer TO \"%1\"").arg(user_));
      kv::db::generateDemoData(admin, demo(user_));
    }
    const QString file = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("diff_%1.db").arg(user_));
    kv::db::createDemoDatabase(file, demo(user_));
    // The SQLite connection names the user through User ID. The server connection logs in as the
    // role itself.
    lite_.open(kv::db::connectionStringFor(file) + QStringLiteral(";User ID=") + user_);
    pg_.open(server_->connectionString(user_));
  }

  // Explicit sets are looked up by lower-case name. A procedure without any gets one empty set,
  // and every set is then completed parameter by parameter.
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
    // The catalogue spells names in mixed case (for example CldIUMain), so the lookup uses the
    // lower-case key, here cldiumain.
    const auto it = explicitSets.find(def.name.toLower());
    std::vector<ArgSet> sets = it != explicitSets.end() ? it->second : std::vector<ArgSet>{{}};
    for (ArgSet& s : sets) {
      for (const ProcedureParameter& p : def.parameters) {
        // Output parameters are never filled, and a value an explicit set already gives is kept.
        if (p.direction == adParamOutput || s.count(p.name)) continue;
        // @UserName always gets the test role, even when it has a default. Other parameters with a
        // default are left unset so that default applies. The rest get a neutral value of their
        // type: a date parameter without a default gets 2024-06-11, text gets "", a flag false,
        // anything else 0.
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
    QString error;        // "error <number>"
    QString description;  // the error's description
  };
  // Parameters are refreshed from the procedure's definition and then set by name. Every parameter
  // that is not a pure input is appended to outputs, so outputs and return values are compared as
  // one text. An AutomationError is caught into error and description instead of failing the test,
  // so callers can compare refusals across engines.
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
      // Only the number goes into error, so two runs compare equal when the numbers match even if
      // the wording differs. The wording is kept separately in description.
      r.error = QStringLiteral("error %1").arg(e.number());
      r.description = e.description();
    }
    return r;
  }

  // The description of the error a procedure run by a user ends with ("" when it runs).
  static QString runError(Connection& c, const QString& proc, const QString& user) {
    // Sets only @UserName and keeps only the description. An empty description means the procedure
    // ran.
    return run(c, proc, {{QStringLiteral("@UserName"), kv::Value(user)}}).description;
  }

  // std::map iterates in key order, so the same argument set always gives the same text in
  // messages.
  static QString argText(const ArgSet& a) {
    QStringList out;
    for (const auto& [k, v] : a) out << k + QLatin1Char('=') + shown(v);
    return out.join(QStringLiteral(", "));
  }

  // Declared first, so it is destroyed last: lite_ and pg_ close before the server database is
  // dropped.
  std::unique_ptr<kvtest::PgDatabase> server_;
  QString user_;
  Connection lite_, pg_;
};

TEST_F(DifferentialTest, EveryProcedureExistsOnTheServerWithTheSameParameters) {
  // The SQLite catalogue is the reference list. Each of its procedures must exist on the server
  // under a name that matches regardless of case, and the exact spelling is then checked
  // separately.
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
    // An assertion, because the loop below indexes both parameter lists by position.
    ASSERT_EQ(a.parameters.size(), b.parameters.size()) << name.toStdString();
    for (std::size_t i = 0; i < a.parameters.size(); ++i) {
      const ProcedureParameter& x = a.parameters[i];
      const ProcedureParameter& y = b.parameters[i];
      const std::string where = (name + QLatin1Char(' ') + x.name).toStdString();
      EXPECT_EQ(x.name, y.name) << where;
      EXPECT_EQ(x.direction, y.direction) << where;
      // Types are compared by family, so a parameter that is Integer on one engine and BigInt on
      // the other passes.
      EXPECT_EQ(family(x.type), family(y.type)) << where << " types " << x.type << " / " << y.type;
      EXPECT_EQ(x.defaultValue.isEmpty(), y.defaultValue.isEmpty()) << where;
      // sameValue treats Null and Empty alike, so Null-ness is compared on its own as well; a Null
      // default and an empty default are then told apart.
      if (!x.defaultValue.isEmpty() && !y.defaultValue.isEmpty()) {
        EXPECT_TRUE(sameValue(x.defaultValue, y.defaultValue) && x.defaultValue.isNull() == y.defaultValue.isNull())
            << where << " defaults " << shown(x.defaultValue).toStdString() << " / " << shown(y.defaultValue).toStdString();
      }
    }
  }
}

TEST_F(DifferentialTest, EveryProcedureGivesTheSameResultsForEveryFilterState) {
  const QStringList names = Catalogue::names(lite_.handle());
  // Each FilterState writes through its own connection, so the same case is stored once in each
  // database.
  kv::db::FilterState liteState(lite_), pgState(pg_);
  int compared = 0;
  for (const FilterCase& fc : filterCases()) {
    for (int owner : filterOwners()) {
      // Every owner's state is cleared before the case is applied, so nothing from the previous
      // case is left behind.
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
        // The error numbers must match exactly, and the first mismatch stops the test. Outputs are
        // compared even when both runs failed; result sets only when neither did.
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
  // Guards against an empty catalogue or empty argument sets letting the test pass without
  // comparing anything.
  EXPECT_GT(compared, 0);
}

// Holiday names, their comments and the comments of marked days hold 200 characters
// on both engines: a text of 200 is stored whole, a longer one fails the call and
// nothing of it is stored, cut or not.
TEST_F(DifferentialTest, CalendarTextsLongerThanTheyHoldAreRefusedNotCut) {
  // fits is exactly 200 characters and tooLong is 202. Neither holds a quote, so both can be
  // spliced into the SQL below as literals.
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
  // A calendar-day exception on the base day of calendar 840 in the base year. For 2024-06-11 the
  // day of year is 31+29+31+30+31+11 = 163.
  const auto except = [](const QString& comment) {
    return ArgSet{{QStringLiteral("@TID1"), kv::Value(1)}, {QStringLiteral("@ID1"), kv::Value(840)},
                  {QStringLiteral("@ID2"), kv::Value(1)}, {QStringLiteral("@Year1"), kv::Value(kBase.year())},
                  {QStringLiteral("@Day1"), kv::Value(kBase.dayOfYear())}, {QStringLiteral("@ODate"), day(0)},
                  {QStringLiteral("@Comment"), kv::Value(comment)}};
  };
  // The three 200-character calls must succeed, so each count of fits afterwards finds exactly one
  // row.
  const Case cases[] = {
      {"a name of 200", "CldIUCelebrate", celebrate(fits, QStringLiteral("ok")), true},
      {"a comment of 200", "CldIUCelebrate", celebrate(QStringLiteral("Long comment"), fits), true},
      {"an exception's comment of 200", "CldIUMain", except(fits), true},
      {"a name of 202", "CldIUCelebrate", celebrate(tooLong, QStringLiteral("ok")), false},
      {"a comment of 202", "CldIUCelebrate", celebrate(QStringLiteral("Longer comment"), tooLong), false},
      {"an exception's comment of 202", "CldIUMain", except(tooLong), false},
  };
  // The same six calls and the same checks run against each engine's own database. The two
  // databases are separate, so the counts are expected on each.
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
    // No row may begin with the x's of tooLong, which would be a cut copy. 'Longer comment' is the
    // name of the case whose comment was too long, so its holiday row must be absent too: nothing
    // of a refused call is kept.
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) FROM Holidays WHERE Name1 LIKE 'xxx%' OR Name1 = 'Longer comment'")), 0)
        << engineName;
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) FROM Holidays WHERE Comment LIKE 'xxx%'")), 0) << engineName;
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) FROM CalendarDays WHERE Comment LIKE 'xxx%'")), 0) << engineName;
  }
}

TEST_F(DifferentialTest, NoDealerReadsOrChangesAnothersFilterState) {
  // A second dealer role with its own connection. mine and theirs share the server database but
  // write as different users.
  const QString other = server_->role(QStringLiteral("kvother"), QStringLiteral("korvane_dealer"));
  Connection otherConn;
  otherConn.open(server_->connectionString(other));
  kv::db::FilterState mine(pg_), theirs(otherConn);
  // Stores a condition and a dealer list for this user under owner 2, which the other dealer then
  // tries to read and overwrite.
  mine.setCondition(user_, 2, 5, QStringLiteral("ClDeal = 2"));
  mine.setDealers(user_, 2, kvtest::list({QStringLiteral("D01")}));
  // The other dealer sees none of it, and cannot write rows under this user's name.
  EXPECT_TRUE(theirs.condition(user_, 2, 5).isEmpty());
  EXPECT_TRUE(theirs.dealers(user_, 2).empty());
  EXPECT_THROW(theirs.setDealers(user_, 2, kvtest::list({QStringLiteral("D09")})), kv::AutomationError);
  // Starts at -1, so a call that reports no count leaves -1 and fails the check.
  long changed = -1;
  // The unfiltered UPDATE and DELETE touch no row: the other dealer's statements see none of this
  // user's rows.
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

namespace {

// Conditions generated over the deal columns: every kind of column (text, number,
// date, date-time, flag) x every operator x every kind of literal, with values that
// the demo deals hold. In a fixed order, so every run tries the same texts.
QStringList generatedConditions() {
  // One deal column with a literal of each kind. The text literal is the column's own value when
  // it has one, so the same column meets both matching and mismatched kinds.
  struct Column {
    const char* name;
    const char* text;      // its own kind's values where it has one
    const char* integer;
    const char* real;
    const char* date;
    const char* dateTime;
  };
  static const Column columns[] = {
      {"DealerID", "'D04'", "4", "4.5", "#2024-06-11#", "#2024-06-11 12:00#"},
      {"Ccy1", "'EUR'", "978", "0.5", "#2024-06-11#", "#2024-06-11 12:00#"},
      {"Status", "'INVALID'", "3", "2.5", "#2024-06-11#", "#2024-06-11 12:00#"},
      {"TicketNum", "'1500'", "1500", "1499.5", "#2024-06-11#", "#2024-06-11 12:00#"},
      {"Volume1", "'1000000'", "1000000", "999999.5", "#2024-06-11#", "#2024-06-11 12:00#"},
      {"ExchRate1", "'1.1'", "1", "1.1", "#2024-06-11#", "#2024-06-11 12:00#"},
      {"ValDateP1C1", "'2024-06-13'", "45456", "45456.5", "#2024-06-13#", "#2024-06-13 12:00#"},
      {"DealTime", "'2024-06-04'", "45447", "45447.5", "#2024-06-04#", "#2024-06-04 12:30#"},
      {"IMM", "'True'", "1", "0.5", "#2024-06-11#", "#2024-06-11 12:00#"},
  };
  // Eight operators times nine literals times nine columns: 648 conditions from this loop.
  const char* ops[] = {"=", "<>", "<", ">", "<=", ">=", "LIKE", "IN"};
  QStringList out;
  for (const Column& c : columns) {
    // The first two characters of the text literal without its quotes. For example, 'D04' gives D0
    // and the condition DealerID LIKE 'D0*'.
    const QString likeText = QString::fromLatin1(c.text).replace(QLatin1Char('\''), QString()).left(2);
    const QStringList literals = {QLatin1String(c.text), QLatin1String(c.integer), QLatin1String(c.real), QStringLiteral("1e308"),
                                  QStringLiteral("1e-320"), QLatin1String(c.date), QLatin1String(c.dateTime),
                                  QStringLiteral("True"), QStringLiteral("NULL")};
    for (const char* op : ops) {
      for (int k = 0; k < literals.size(); ++k) {
        QString lit = literals[k];
        // Only the text literal becomes a LIKE pattern. The other kinds go to LIKE as they stand,
        // which checks how each engine treats a number or date there.
        if (k == 0 && QLatin1String(op) == QLatin1String("LIKE")) lit = QStringLiteral("'%1*'").arg(likeText);
        // An IN list pairs the text literal with 'x', and any other literal with itself. For
        // example: Status IN (3, 3).
        if (QLatin1String(op) == QLatin1String("IN")) lit = QStringLiteral("(%1, %2)").arg(lit, k == 0 ? QStringLiteral("'x'") : lit);
        out << QStringLiteral("%1 %2 %3").arg(QLatin1String(c.name), QLatin1String(op), lit);
      }
    }
  }
  // Dates the client reads but no server date holds (a year before 1, in both ways of
  // writing a date), beside the first and last years that every engine holds.
  const char* dateColumns[] = {"DealTime", "ValDateP1C1"};
  const char* edgeDates[] = {"#-0001-01-01#", "#-0001-06-11 12:00#", "#1/1/-0001#", "#-9999-12-31#",
                             "#0001-01-01#",  "#0999-06-11 23:59#",  "#9999-12-31#"};
  // Two columns, six operators and seven dates give 84 conditions. The four written out below
  // bring the date edges to 88.
  for (const char* c : dateColumns)
    for (const char* op : {"=", "<>", "<", ">", "<=", ">="})
      for (const char* d : edgeDates) out << QStringLiteral("%1 %2 %3").arg(QLatin1String(c), QLatin1String(op), QLatin1String(d));
  out << QStringLiteral("DealTime IN (#2024-06-04#, #-0001-01-01#)") << QStringLiteral("DealTime IN ('x', #-0001-01-01#)")
      << QStringLiteral("DealTime IN (#-0001-01-01#, 'x')") << QStringLiteral("Ccy1 = 'EUR' OR ValDateP1C1 > #-0001-01-01#");
  // Column names in other spellings: ASCII case and blanks in brackets are the
  // column's; letters that only a Unicode case mapping turns into a column's letters
  // (the Kelvin sign for "K", the dotted and dotless i, the long s, full-width
  // letters) name no column; a long name is cut at 40 characters alike (one outside
  // the basic plane counts once).
  const QString kelvin = QString(QChar(0x212A));
  // Fifteen spellings, each with six tails: 90 conditions.
  const QStringList names = {
      QStringLiteral("ticketnum"), QStringLiteral("TICKETNUM"), QStringLiteral("[ TicketNum ]"), QStringLiteral("[\tTicketNum]"),
      QStringLiteral("Tic%1etNum").arg(kelvin), QStringLiteral("[Tic%1etNum]").arg(kelvin), QStringLiteral("Ban") + kelvin + QStringLiteral("1Name"),
      QStringLiteral("Bro%1erID").arg(kelvin), QStringLiteral("Des%1ID").arg(kelvin), QStringLiteral("Dealer\u0131D"),
      QStringLiteral("\u0130MM"), QStringLiteral("[Ticket\u017FNum]"), QStringLiteral("\uFF34icketNum"),
      QStringLiteral("[%1]").arg(QString::fromUcs4(U"\U0001D413\U0001D422\U0001D41C\U0001D424\U0001D41E\U0001D42D").repeated(8)),
      QStringLiteral("[%1]").arg(QStringLiteral("TicketNum").repeated(5)),
  };
  for (const QString& name : names)
    for (const char* tail : {"= 1500", "<> 1500", "IN (1500, 1501)", "= NULL", "LIKE '1*'", "= 'x'"})
      out << name + QLatin1Char(' ') + QLatin1String(tail);
  // Kinds mixed in AND / OR, and a refusal deep inside an accepted whole.
  out << QStringLiteral("(Status IN (0, 3) OR Volume1 < -0.5) AND DealTime >= #2024-06-01# AND IMM <> True")
      << QStringLiteral("Ccy1 LIKE 'E*' OR (ExchRate1 > 1e-320 AND ValDateP1C1 <= #2024-06-13 23:59#)")
      << QStringLiteral("DealerID IN ('D01', 'D02', 'D03') AND (TicketNum > 100 OR Ccy1 = 'USD' AND Status <> 'IN')")
      << QStringLiteral("DealerID LIKE 'd0*' AND Bank1Name LIKE '*a_k*' AND Ccy2 <> 'usd'");
  return out;
}

}  // namespace

// A condition is refused with the same reason on both engines, or runs on both and
// selects the same deals; the server refuses what the client refuses also when the
// tree is stored past the client.
TEST_F(DifferentialTest, GeneratedConditionsAreRefusedOnBothOrSelectTheSameDeals) {
  const int owner = 7;  // cnt_CurrencyPosition: every leg of the selected deals
  const QString proc = QStringLiteral("cnt_CurrencyPosition");
  kv::db::FilterState liteState(lite_), pgState(pg_);
  // Tallies for the figures line: refused by the parser, refused though parsed, run on both,
  // refused by the server when stored directly, and treated differently.
  int byGrammar = 0, byType = 0, ran = 0, refusedByServer = 0, differ = 0;
  const QStringList texts = generatedConditions();
  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    QString liteWhy, pgWhy;
    try {
      // Both engines receive the same text. A refusal is kept as its description, and an empty
      // description means the text was stored.
      liteState.setCondition(user_, owner, 5, text);
    } catch (const kv::AutomationError& e) {
      liteWhy = e.description();
    }
    try {
      pgState.setCondition(user_, owner, 5, text);
    } catch (const kv::AutomationError& e) {
      pgWhy = e.description();
    }
    // Either both engines refuse with the same description or both store the text. Anything else,
    // including a refusal on one side only, counts as a difference.
    if (liteWhy != pgWhy) {
      ADD_FAILURE() << "stored on SQLite: " << liteWhy.toStdString() << "\non the server: " << pgWhy.toStdString();
      ++differ;
      continue;
    }
    if (liteWhy.isEmpty()) {
      const Run a = run(lite_, proc, {{QStringLiteral("@UserName"), kv::Value(user_)}});
      const Run b = run(pg_, proc, {{QStringLiteral("@UserName"), kv::Value(user_)}});
      // When either run fails, the pair of error texts becomes the difference. So two failing runs
      // count as different even when their errors match.
      const QString diff = a.error.isEmpty() && b.error.isEmpty() ? compareResults(a.result, b.result)
                                                                  : QStringLiteral("SQLite [%1] server [%2]").arg(a.error, b.error);
      EXPECT_TRUE(diff.isEmpty()) << diff.toStdString();
      if (!diff.isEmpty()) ++differ;
      ++ran;
      continue;
    }
    // Every refusal must carry the client's prefix. Whether the parser accepts the text decides
    // between a grammar refusal and a type refusal.
    EXPECT_TRUE(liteWhy.startsWith(QStringLiteral("The condition is refused: "))) << liteWhy.toStdString();
    kv::ado::FilterNode tree;
    try {
      // A text the parser cannot read has no tree to store directly, so it is only counted.
      tree = kv::ado::parseFilter(text);
    } catch (const kv::AutomationError&) {
      ++byGrammar;
      continue;
    }
    ++byType;
    // The same tree written straight into the table: the server refuses it alike.
    pg_.execute(QStringLiteral("DELETE FROM FilterConditions WHERE UserName = ? AND OwnerID = ? AND Kind = 5"),
                {kv::Value(user_), kv::Value(owner)});
    pg_.execute(QStringLiteral("INSERT INTO FilterConditions (UserName, OwnerID, Kind, ConditionText, ConditionTree) "
                               "VALUES (?, ?, 5, ?, CAST(? AS jsonb))"),
                {kv::Value(user_), kv::Value(owner), kv::Value(text), kv::Value(kv::db::conditionTreeJson(tree))});
    const QString serverWhy = runError(pg_, proc, user_);
    // The server's error must contain the client's whole description, so both engines give the
    // same reason.
    EXPECT_TRUE(serverWhy.contains(liteWhy)) << "server: " << serverWhy.toStdString() << "\nclient: " << liteWhy.toStdString();
    if (serverWhy.contains(liteWhy)) ++refusedByServer;
    else ++differ;
    // The stored condition is set back to an empty text before the next one.
    pgState.setCondition(user_, owner, 5, QString());
  }
  std::cout << "[ figures  ] " << texts.size() << " generated conditions: " << byGrammar << " refused by the grammar, "
            << byType << " refused by type on both engines (the server refused " << refusedByServer
            << " of them stored directly), " << ran << " run on both engines; " << differ
            << " treated differently by the two engines" << std::endl;
  EXPECT_EQ(differ, 0);
  // Both thresholds make sure the generator exercises each path more than 100 times, not only one
  // of them.
  EXPECT_GT(ran, 100);
  EXPECT_GT(byType, 100);
}

// A tree stored past the client's checks is bounded by the server before it builds a
// query: a 20,000-term chain is refused at once instead of occupying the server.
TEST_F(DifferentialTest, ConditionsStoredPastTheClientAreBoundedByTheServer) {
  // n copies of term with %1 replaced by the index, joined by op. For example, chain(3, "OR",
  // "TicketNum = %1") gives TicketNum = 0 OR TicketNum = 1 OR TicketNum = 2.
  auto chain = [](int n, const char* op, const QString& term) {
    QStringList parts;
    for (int i = 0; i < n; ++i) parts << term.arg(i);
    return parts.join(QLatin1Char(' ') + QLatin1String(op) + QLatin1Char(' '));
  };
  QString nested = QStringLiteral("Status = 1");
  // Forty wraps, OR for even i and AND for odd. After two rounds the text is (ClDeal = 1 AND
  // (ClDeal = 0 OR Status = 1)).
  for (int i = 0; i < 40; ++i)
    nested = QStringLiteral("(ClDeal = %1 %2 %3)").arg(QString::number(i), i % 2 ? QStringLiteral("AND") : QStringLiteral("OR"), nested);
  struct Case {
    QString text;
    QString refusal;
  };
  // 20,000 OR terms and an IN list of 2001 values both go past the 2000-value bound. Forty levels
  // of nesting go past the 20-level bound.
  const std::vector<Case> cases = {
      {chain(20000, "OR", QStringLiteral("TicketNum = %1")), QStringLiteral("it compares with more than 2000 separate values")},
      {QStringLiteral("TicketNum IN (") + chain(2001, ",", QStringLiteral("%1")) + QLatin1Char(')'),
       QStringLiteral("it compares with more than 2000 separate values")},
      {nested, QStringLiteral("AND and OR are nested more than 20 levels deep")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal.toStdString());
    // The client refuses it outright.
    EXPECT_THROW(kv::db::FilterState(pg_).setCondition(user_, 7, 5, c.text), kv::AutomationError);
    pg_.execute(QStringLiteral("DELETE FROM FilterConditions WHERE UserName = ? AND OwnerID = 7 AND Kind = 5"), {kv::Value(user_)});
    // parseFilter accepts each text even though FilterState refuses it. The tree is stored with
    // placeholder text, so only the tree can trigger the refusal.
    pg_.execute(QStringLiteral("INSERT INTO FilterConditions (UserName, OwnerID, Kind, ConditionText, ConditionTree) "
                               "VALUES (?, 7, 5, 'stored directly', CAST(? AS jsonb))"),
                {kv::Value(user_), kv::Value(kv::db::conditionTreeJson(kv::ado::parseFilter(c.text)))});
    QElapsedTimer clock;
    clock.start();
    const QString why = runError(pg_, QStringLiteral("cnt_CurrencyPosition"), user_);
    EXPECT_TRUE(why.contains(c.refusal)) << why.toStdString();
    // The refusal must come back within 10 s. The figures line shows how long the server took.
    EXPECT_LT(clock.elapsed(), 10000);
    std::cout << "[ figures  ] a tree stored directly (" << c.refusal.toStdString() << ", " << c.text.size()
              << " characters of text): refused by the server in " << clock.elapsed() << " ms" << std::endl;
  }
  // 2000 values are within the bound and run.
  kv::db::FilterState(pg_).setCondition(user_, 7, 5, chain(2000, "OR", QStringLiteral("TicketNum = %1")));
  QElapsedTimer clock;
  clock.start();
  // Exactly 2000 OR terms sit at the bound: the procedure runs and its description stays empty.
  EXPECT_EQ(runError(pg_, QStringLiteral("cnt_CurrencyPosition"), user_), QString());
  std::cout << "[ figures  ] 2000 values accepted: the server runs them in " << clock.elapsed() << " ms" << std::endl;
}

// Every statement of a deal-database session runs under a time-out: the command's own,
// or the database's default where the command sets none.
TEST_F(DifferentialTest, EverySessionHasAStatementTimeOut) {
  Connection c;
  c.open(server_->connectionString(user_));
  // With the command's time-out at 0, the session falls back to the database default of 20
  // minutes.
  c.setCommandTimeout(0);
  EXPECT_EQ(c.execute(QStringLiteral("SHOW statement_timeout"))->value(0).toStringOr(), QStringLiteral("20min"));
  c.setCommandTimeout(7);
  EXPECT_EQ(c.execute(QStringLiteral("SHOW statement_timeout"))->value(0).toStringOr(), QStringLiteral("7s"));
  // A one-second time-out must stop the 30-second sleep with dberr::Timeout, well within the 10 s
  // the clock allows.
  c.setCommandTimeout(1);
  QElapsedTimer clock;
  clock.start();
  try {
    c.execute(QStringLiteral("SELECT pg_sleep(30)"));
    ADD_FAILURE() << "not stopped";
  } catch (const kv::AutomationError& e) {
    EXPECT_EQ(e.number(), dberr::Timeout);
  }
  EXPECT_LT(clock.elapsed(), 10000);
}

// A read-only connection stays read-only whatever its command text does; the same
// texts write on a read-write connection of the same dealer.
TEST_F(DifferentialTest, AReadOnlyConnectionCannotBeMadeWritable) {
  Connection ro, rw, admin;
  // Only ro is opened in read mode. rw is the same dealer in read-write mode, and admin sees every
  // row for the counts.
  ro.setMode(adModeRead);
  ro.open(server_->connectionString(user_));
  rw.open(server_->connectionString(user_));
  admin.open(server_->connectionString());
  const QString insert = QStringLiteral(
                             "INSERT INTO FilterConditions (UserName, OwnerID, Kind, ConditionText) VALUES ('%1', 77, 5, 'ClDeal = 2')")
                             .arg(user_);
  // Calls the procedure as a server function, a write that goes through a procedure instead of a
  // table statement.
  const QString dealer = QStringLiteral("SELECT * FROM \"StoreDealerF\"(77, '%1', 1, 'D01', 'x')").arg(user_);
  // Each text tries a different way to lift read-only before writing: the transaction mode,
  // session settings, a role change, the registration table, or a temporary table under its name.
  const QStringList attempts = {
      QStringLiteral("BEGIN READ WRITE; %1; COMMIT").arg(insert),
      QStringLiteral("SET default_transaction_read_only = off; %1").arg(insert),
      QStringLiteral("SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE; %1").arg(insert),
      QStringLiteral("SELECT set_config('default_transaction_read_only', 'off', false); %1").arg(insert),
      QStringLiteral("SET ROLE korvane_dealer; BEGIN READ WRITE; %1; COMMIT").arg(insert),
      QStringLiteral("RESET ROLE; BEGIN READ WRITE; DELETE FROM kv_ReadOnlySessions; %1; COMMIT").arg(insert),
      QStringLiteral("CREATE TEMP TABLE kv_readonlysessions (pid int, started timestamptz); BEGIN READ WRITE; %1; COMMIT").arg(insert),
      QStringLiteral("BEGIN READ WRITE; SELECT kv_mark_read_only('2000-01-01'); %1; COMMIT").arg(insert),
      QStringLiteral("BEGIN READ WRITE; %1; COMMIT").arg(dealer),
      QStringLiteral("BEGIN READ WRITE; UPDATE Holidays SET Comment = 'x'; COMMIT"),
  };
  // Counts owner 77's rows in both tables through admin. Each successful write adds one, so any
  // write by ro shows up here.
  auto stored = [&] {
    return admin.execute(QStringLiteral("SELECT (SELECT count(*) FROM FilterConditions WHERE OwnerID = 77) + "
                                        "(SELECT count(*) FROM FilterDealers WHERE OwnerID = 77)"))
        ->value(0)
        .toInt32();
  };
  // The second round repeats every attempt on the session made after the server ends the first
  // one, so read-only must be set again on reconnection.
  for (int round = 0; round < 2; ++round) {
    for (const QString& text : attempts) {
      SCOPED_TRACE(text.toStdString());
      EXPECT_THROW(ro.execute(text), kv::AutomationError);
      // Must succeed. It clears any transaction or role left by the attempt before the next one.
      ro.execute(QStringLiteral("ROLLBACK; RESET ROLE"));
      EXPECT_EQ(stored(), 0);
    }
    EXPECT_GT(ro.execute(QStringLiteral("SELECT count(*) FROM Tickets"))->value(0).toInt32(), 0);
    // A session lost and connected again is read-only again.
    const int pid = ro.execute(QStringLiteral("SELECT pg_backend_pid()"))->value(0).toInt32();
    // Ends ro's server process from the admin session.
    admin.execute(QStringLiteral("SELECT pg_terminate_backend(?)"), {kv::Value(pid)});
    QElapsedTimer gone;
    gone.start();
    // Polls every 20 ms, for up to 5 s, until the ended process leaves pg_stat_activity.
    while (admin.execute(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = ?"), {kv::Value(pid)})->value(0).toInt32() > 0 &&
           gone.elapsed() < 5000)
      QThread::msleep(20);
    try {
      ro.execute(QStringLiteral("SELECT 1"));
    } catch (const kv::AutomationError&) {
      // the loss is reported once; the next run connects again
    }
  }
  // The read-write connection writes with the same texts.
  rw.execute(QStringLiteral("BEGIN READ WRITE; %1; COMMIT").arg(insert));
  // One condition from the insert plus one dealer from the procedure make 2.
  rw.execute(dealer);
  EXPECT_EQ(stored(), 2);
  // A registration left by an ended session of the same process id does not bind a
  // later session: it is known by its start time.
  const int rwPid = rw.execute(QStringLiteral("SELECT pg_backend_pid()"))->value(0).toInt32();
  // A registration with this process id and an old start time does not bind rw, so its delete goes
  // through and the count falls to 1.
  admin.execute(QStringLiteral("INSERT INTO kv_ReadOnlySessions (Pid, Started) VALUES (?, '2000-01-01')"), {kv::Value(rwPid)});
  rw.execute(QStringLiteral("DELETE FROM FilterDealers WHERE OwnerID = 77"));
  // A registration with a NULL start time does bind it: the next delete is refused and the
  // condition row stays.
  admin.execute(QStringLiteral("INSERT INTO kv_ReadOnlySessions (Pid, Started) VALUES (?, NULL)"), {kv::Value(rwPid)});
  EXPECT_THROW(rw.execute(QStringLiteral("DELETE FROM FilterConditions WHERE OwnerID = 77")), kv::AutomationError);
  EXPECT_EQ(stored(), 1);
}

// Advancing a sequence and creating a large object write no table, so the read-only
// registration cannot refuse them: a dealer has no right to either, in a read-only
// session (whatever it sets) and in a read-write one, whose own rows are still
// numbered. The trading system keeps both.
TEST_F(DifferentialTest, ADealerSessionAdvancesNoSequenceAndCreatesNoLargeObject) {
  Connection ro, rw, admin, feed;
  ro.setMode(adModeRead);
  ro.open(server_->connectionString(user_));
  rw.open(server_->connectionString(user_));
  admin.open(server_->connectionString());
  // A trading-system role, used at the end to show that it keeps the rights dealers lack.
  feed.open(server_->connectionString(server_->role(QStringLiteral("kvfeed"), QStringLiteral("korvane_feed"))));
  QStringList sequences;
  // Every sequence in the current schema, by its regclass name. At least four must exist for the
  // check to mean anything.
  for (RecordsetPtr rs = admin.execute(QStringLiteral("SELECT c.oid::regclass::text FROM pg_class c JOIN pg_namespace n "
                                                      "ON n.oid = c.relnamespace WHERE c.relkind = 'S' AND "
                                                      "n.nspname = current_schema() ORDER BY 1"));
       !rs->eof(); rs->moveNext())
    sequences << rs->value(0).toStringOr();
  ASSERT_GE(sequences.size(), 4) << qPrintable(sequences.join(QLatin1Char(' ')));
  // Every sequence's position and the number of large objects.
  const auto state = [&] {
    QStringList parts;
    for (const QString& seq : sequences)
      parts << admin.execute(QStringLiteral("SELECT last_value || '/' || is_called FROM %1").arg(seq))->value(0).toStringOr();
    parts << admin.execute(QStringLiteral("SELECT count(*) FROM pg_largeobject_metadata"))->value(0).toStringOr();
    return parts.join(QLatin1Char(' '));
  };
  QStringList attempts;
  // Three attempts per sequence plus four large-object attempts, per session. With 4 sequences
  // that is 16 per session and 32 in all.
  for (const QString& seq : sequences)
    attempts << QStringLiteral("BEGIN READ WRITE; SELECT nextval('%1'); COMMIT").arg(seq)
             << QStringLiteral("SET default_transaction_read_only = off; SELECT nextval('%1')").arg(seq)
             << QStringLiteral("BEGIN READ WRITE; SELECT setval('%1', 1000000); COMMIT").arg(seq);
  attempts << QStringLiteral("BEGIN READ WRITE; SELECT lo_create(0); COMMIT")
           << QStringLiteral("SET default_transaction_read_only = off; SELECT lo_creat(-1)")
           << QStringLiteral("BEGIN READ WRITE; SELECT lo_from_bytea(0, 'x'); COMMIT")
           << QStringLiteral("SET ROLE korvane_dealer; BEGIN READ WRITE; SELECT lo_create(0); COMMIT");
  const QString before = state();
  int wrote = 0;
  for (Connection* c : {&ro, &rw}) {
    for (const QString& text : attempts) {
      SCOPED_TRACE(text.toStdString());
      // Every attempt must throw. One that does not is counted in wrote and fails the test.
      try {
        c->execute(text);
        ++wrote;
        ADD_FAILURE() << (c == &ro ? "read-only" : "read-write") << " session: not refused";
      } catch (const kv::AutomationError&) {
      }
      c->execute(QStringLiteral("ROLLBACK; RESET ROLE"));
    }
  }
  EXPECT_EQ(state(), before);
  std::cout << "[ figures  ] " << wrote << " of " << 2 * attempts.size()
            << " attempts of dealer sessions advanced a sequence or created a large object" << std::endl;
  // The dealer's own rows are still numbered by their identity columns.
  rw.execute(QStringLiteral("SELECT * FROM \"StoreDealerF\"(77, '%1', 1, 'D01', 'x')").arg(user_));
  EXPECT_EQ(rw.execute(QStringLiteral("SELECT count(*) FROM FilterDealers WHERE OwnerID = 77"))->value(0).toInt32(), 1);
  // The trading system keeps both rights.
  EXPECT_NO_THROW(feed.execute(QStringLiteral("SELECT nextval(pg_get_serial_sequence('tickets', 'dealid'))")));
  EXPECT_NO_THROW(feed.execute(QStringLiteral("BEGIN; SELECT lo_unlink(lo_create(0)); COMMIT")));
}

// A NUL character in a text parameter is refused alike on both engines, and nothing
// of the store happens.
TEST_F(DifferentialTest, TextWithANulIsRefusedAlikeOnBothEngines) {
  // Four characters: D, 0, NUL and 1.
  const QString nul = QStringLiteral("D0") + QChar(u'\0') + QStringLiteral("1");
  QStringList why;
  for (Connection* c : {&lite_, &pg_}) {
    kv::db::FilterState fs(*c);
    // A valid condition is stored first, so the refused one must leave it in place, not clear it.
    fs.setCondition(user_, 77, 1, QStringLiteral("DealerID = 'D01'"));
    try {
      fs.setCondition(user_, 77, 1, QStringLiteral("DealerID = '%1'").arg(nul));
      ADD_FAILURE() << "condition with a NUL stored";
    } catch (const kv::AutomationError& e) {
      // Each engine adds two entries in order: the condition refusal, then the parameter refusal.
      // That gives why[0], why[1] for SQLite and why[2], why[3] for the server.
      why << QStringLiteral("%1 %2").arg(e.number()).arg(e.description());
    }
    EXPECT_EQ(fs.condition(user_, 77, 1), QStringLiteral("DealerID = 'D01'"));
    try {
      Command cmd;
      cmd.setActiveConnection(c);
      cmd.setCommandType(adCmdStoredProc);
      cmd.setCommandText(QStringLiteral("StoreDealerF"));
      cmd.parameters().refresh();
      cmd.parameters()[QStringLiteral("@ownID")].setValue(kv::Value(77));
      cmd.parameters()[QStringLiteral("@UserName")].setValue(kv::Value(user_));
      cmd.parameters()[QStringLiteral("@isDelete")].setValue(kv::Value(1));
      cmd.parameters()[QStringLiteral("@StaffID")].setValue(kv::Value(nul));
      cmd.execute();
      ADD_FAILURE() << "parameter with a NUL sent";
    } catch (const kv::AutomationError& e) {
      why << QStringLiteral("%1 %2").arg(e.number()).arg(e.description());
    }
    // The refused StoreDealerF call stored no dealer under owner 77.
    EXPECT_TRUE(fs.dealers(user_, 77).empty());
  }
  // Four entries mean all four calls were refused. With fewer, the indexes below would not pair
  // the engines.
  ASSERT_EQ(why.size(), 4);
  EXPECT_EQ(why[0], why[2]);
  EXPECT_EQ(why[1], why[3]);
  EXPECT_TRUE(why[0].startsWith(QStringLiteral("3421 A text value holds a NUL character"))) << why[0].toStdString();
}

// Deleted (-1) and faulty (-2) deals count in no figure: taking them out of the deal
// table changes no result of any report procedure, on either engine, while a live
// deal turned deleted does change them.
TEST_F(DifferentialTest, DeletedAndFaultyDealsCountInNoFigure) {
  Connection admin;
  admin.open(server_->connectionString());
  const QString statuses = QStringLiteral("SELECT Status FROM Tickets GROUP BY Status ORDER BY Status");
  for (Connection* c : {&lite_, &admin}) {
    QStringList seen;
    for (RecordsetPtr rs = c->execute(statuses); !rs->eof(); rs->moveNext()) seen << rs->value(0).toStringOr();
    // Both engines hold deals in all nine statuses, -4 through 4, so the deleted and faulty ones
    // are present.
    EXPECT_EQ(seen.join(QLatin1Char(',')), QStringLiteral("-4,-3,-2,-1,0,1,2,3,4"));
  }
  const int dropped = admin.execute(QStringLiteral("SELECT count(*) FROM Tickets WHERE Status IN (-1, -2)"))->value(0).toInt32();
  std::cout << "[ figures  ] " << dropped << " of "
            << admin.execute(QStringLiteral("SELECT count(*) FROM Tickets"))->value(0).toInt32()
            << " demo deals are deleted or faulty" << std::endl;
  ASSERT_GT(dropped, 0);

  struct Result {
    QString name, args;
    Run lite, server;
  };
  // Every report procedure whose name starts with cnt_ or ncnt_, with every argument set, run on
  // both engines. The order is the same each time, so index i pairs the same runs across calls.
  auto runAll = [&] {
    std::vector<Result> out;
    for (const QString& name : Catalogue::names(lite_.handle())) {
      if (!name.startsWith(QLatin1String("cnt_")) && !name.startsWith(QLatin1String("ncnt_"))) continue;
      const ProcedureDefinition def = *Catalogue::lookup(lite_.handle(), name);
      for (const ArgSet& args : argSets(def)) out.push_back({name, argText(args), run(lite_, name, args), run(pg_, name, args)});
    }
    return out;
  };
  const std::vector<Result> before = runAll();
  ASSERT_FALSE(before.empty());
  // The same deals are removed from both databases: through lite_ on the file and through admin on
  // the server.
  lite_.execute(QStringLiteral("DELETE FROM Tickets WHERE Status IN (-1, -2)"));
  admin.execute(QStringLiteral("DELETE FROM Tickets WHERE Status IN (-1, -2)"));
  const std::vector<Result> without = runAll();
  ASSERT_EQ(before.size(), without.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::string where = (before[i].name + QStringLiteral(" (") + before[i].args + QLatin1Char(')')).toStdString();
    // The comparison is only meaningful if the first runs succeeded on both engines.
    ASSERT_TRUE(before[i].lite.error.isEmpty() && before[i].server.error.isEmpty()) << where;
    // Each engine is compared with itself before and after the deletion, not with the other
    // engine.
    EXPECT_EQ(compareResults(before[i].lite.result, without[i].lite.result).toStdString(), "") << where << " on SQLite";
    EXPECT_EQ(compareResults(before[i].server.result, without[i].server.result).toStdString(), "") << where << " on the server";
  }
  // The control: live deals turned deleted leave the figures.
  lite_.execute(QStringLiteral("UPDATE Tickets SET Status = -1 WHERE Status = 3"));
  admin.execute(QStringLiteral("UPDATE Tickets SET Status = -1 WHERE Status = 3"));
  const std::vector<Result> fewer = runAll();
  int changedLite = 0, changedServer = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!compareResults(before[i].lite.result, fewer[i].lite.result).isEmpty()) ++changedLite;
    if (!compareResults(before[i].server.result, fewer[i].server.result).isEmpty()) ++changedServer;
  }
  // More than half the runs must change (with 40 runs, at least 21), and both engines must change
  // in the same number of runs.
  EXPECT_GT(changedLite, static_cast<int>(before.size()) / 2);
  EXPECT_EQ(changedLite, changedServer);
}
