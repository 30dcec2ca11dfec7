#include "database/demodata_calendar.h"

#include <sqlite3.h>

#include <map>
#include <vector>

#include "automation/error.h"
#include "database/procedures_calendar.h"

namespace kv::db {

namespace {

void check(int rc, const QString& what) {
  if (rc != cld::kOk)
    throw kv::AutomationError(-2147217900, QStringLiteral("Demo calendars: %1 returned %2.").arg(what).arg(rc));
}

void execSql(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw kv::AutomationError(-2147217900, QStringLiteral("Demo calendars: %1.").arg(QString::fromUtf8(sqlite3_errmsg(db))));
}

kv::Value date(const QDate& d) { return kv::Value(kv::Date::fromQDate(d)); }

struct Definition {
  QString name;
  int type;
  QDate date;   // dated types
  int weekday;  // type 2, counted from Monday (the demo's first day of the week)
  QString comment;
};

}  // namespace

QDate easterSunday(int y) {
  const int a = y % 19, b = y / 100, c = y % 100, d = b / 4, e = b % 4, f = (b + 8) / 25, g = (b - f + 1) / 3;
  const int h = (19 * a + b - d - g + 15) % 30, i = c / 4, k = c % 4, l = (32 + 2 * e + 2 * i - h - k) % 7;
  const int m = (a + 11 * h + 22 * l) / 451;
  const int month = (h + l - 7 * m + 114) / 31, day = (h + l - 7 * m + 114) % 31 + 1;
  return QDate(y, month, day);
}

void insertDemoCalendars(sqlite3* db, const QDate& baseDate) {
  execSql(db,
          "INSERT INTO HolidayTypes (TID1, Description1) VALUES"
          " (1, 'Working day'), (2, 'Weekly holiday'), (3, 'Holiday'), (4, 'One-off holiday');"
          "INSERT INTO CalendarSettings (FirstDay) VALUES (2);"
          // The ordinary-day definition that exceptions point to (id 1).
          "INSERT INTO Holidays (ID2, Name1, TID1, Comment) VALUES (1, 'Working day', 1, 'Excepted from the holidays');");

  const int y0 = baseDate.year();
  std::vector<Definition> defs = {
      {QStringLiteral("Saturday"), 2, {}, 6, QStringLiteral("Weekend")},
      {QStringLiteral("Sunday"), 2, {}, 7, QStringLiteral("Weekend")},
      {QStringLiteral("New Year's Day"), 3, QDate(y0, 1, 1), 0, {}},
      {QStringLiteral("New Year Holiday"), 3, QDate(y0, 1, 2), 0, QStringLiteral("Second day of the year")},
      {QStringLiteral("Defender of the Fatherland Day"), 3, QDate(y0, 2, 23), 0, {}},
      {QStringLiteral("Emperor's Birthday"), 3, QDate(y0, 2, 23), 0, {}},
      {QStringLiteral("International Women's Day"), 3, QDate(y0, 3, 8), 0, {}},
      {QStringLiteral("Labour Day"), 3, QDate(y0, 5, 1), 0, {}},
      {QStringLiteral("Constitution Memorial Day"), 3, QDate(y0, 5, 3), 0, {}},
      {QStringLiteral("Children's Day"), 3, QDate(y0, 5, 5), 0, {}},
      {QStringLiteral("Victory Day"), 3, QDate(y0, 5, 9), 0, {}},
      {QStringLiteral("Russia Day"), 3, QDate(y0, 6, 12), 0, {}},
      {QStringLiteral("Juneteenth"), 3, QDate(y0, 6, 19), 0, {}},
      {QStringLiteral("Independence Day"), 3, QDate(y0, 7, 4), 0, {}},
      {QStringLiteral("Swiss National Day"), 3, QDate(y0, 8, 1), 0, {}},
      {QStringLiteral("Unity Day"), 3, QDate(y0, 11, 4), 0, {}},
      {QStringLiteral("Veterans Day"), 3, QDate(y0, 11, 11), 0, {}},
      {QStringLiteral("Christmas Day"), 3, QDate(y0, 12, 25), 0, {}},
      {QStringLiteral("Boxing Day"), 3, QDate(y0, 12, 26), 0, {}},
  };
  for (int y : {y0, y0 + 1}) {
    const QDate easter = easterSunday(y);
    defs.push_back({QStringLiteral("Good Friday %1").arg(y), 4, easter.addDays(-2), 0, QStringLiteral("Easter")});
    defs.push_back({QStringLiteral("Easter Monday %1").arg(y), 4, easter.addDays(1), 0, QStringLiteral("Easter")});
  }

  struct Known {
    int id = 0;
    int type = 0;
  };
  std::map<QString, Known> ids;
  for (const Definition& d : defs) {
    std::vector<std::pair<QString, kv::Value>> in = {{QStringLiteral("@Name1"), kv::Value(d.name)},
                                                     {QStringLiteral("@TID1"), kv::Value(std::int32_t(d.type))}};
    if (!d.comment.isEmpty()) in.emplace_back(QStringLiteral("@Comment"), kv::Value(d.comment));
    if (d.type == 2) in.emplace_back(QStringLiteral("@WD"), kv::Value(std::int32_t(d.weekday)));
    else in.emplace_back(QStringLiteral("@D1"), date(d.date));
    check(runCalendarProcedure(db, QStringLiteral("CldIUCelebrate"), in), d.name);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT ID2 FROM Holidays WHERE Name1 = ?1", -1, &st, nullptr);
    const QByteArray n = d.name.toUtf8();
    sqlite3_bind_text(st, 1, n.constData(), static_cast<int>(n.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) ids[d.name] = {sqlite3_column_int(st, 0), d.type};
    sqlite3_finalize(st);
  }

  const QStringList western = {QStringLiteral("New Year's Day"), QStringLiteral("Christmas Day")};
  const std::map<QString, QStringList> holidays = {
      {QStringLiteral("USD"),
       western + QStringList{QStringLiteral("Juneteenth"), QStringLiteral("Independence Day"), QStringLiteral("Veterans Day")}},
      {QStringLiteral("EUR"),
       western + QStringList{QStringLiteral("Good Friday"), QStringLiteral("Easter Monday"), QStringLiteral("Labour Day"),
                             QStringLiteral("Boxing Day")}},
      {QStringLiteral("GBP"),
       western + QStringList{QStringLiteral("Good Friday"), QStringLiteral("Easter Monday"), QStringLiteral("Boxing Day")}},
      {QStringLiteral("CHF"),
       western + QStringList{QStringLiteral("Good Friday"), QStringLiteral("Easter Monday"), QStringLiteral("Labour Day"),
                             QStringLiteral("Swiss National Day"), QStringLiteral("Boxing Day")}},
      {QStringLiteral("JPY"),
       {QStringLiteral("New Year's Day"), QStringLiteral("New Year Holiday"), QStringLiteral("Emperor's Birthday"),
        QStringLiteral("Constitution Memorial Day"), QStringLiteral("Children's Day")}},
      {QStringLiteral("RUB"),
       {QStringLiteral("New Year's Day"), QStringLiteral("New Year Holiday"), QStringLiteral("Defender of the Fatherland Day"),
        QStringLiteral("International Women's Day"), QStringLiteral("Labour Day"), QStringLiteral("Victory Day"),
        QStringLiteral("Russia Day"), QStringLiteral("Unity Day")}},
  };
  for (const auto& [ccy, names] : holidays) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT CcyID FROM Currencies WHERE Ccy = ?1", -1, &st, nullptr);
    const QByteArray c = ccy.toUtf8();
    sqlite3_bind_text(st, 1, c.constData(), static_cast<int>(c.size()), SQLITE_TRANSIENT);
    const int ccyId = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
    sqlite3_finalize(st);
    if (!ccyId) continue;
    for (int y : {y0, y0 + 1}) {
      const kv::Value id{std::int32_t(ccyId)}, year{std::int32_t(y)};
      check(runCalendarProcedure(db, QStringLiteral("CldIUMain"), {{QStringLiteral("@ID1"), id}, {QStringLiteral("@Year1"), year}}),
            QStringLiteral("Creating the %1 calendar").arg(ccy));
      // Dated holidays first, moved into the calendar's year; then the weekends fill
      // the days that carry no holiday yet.
      for (QString name : names) {
        if (name == QLatin1String("Good Friday") || name == QLatin1String("Easter Monday")) name += QStringLiteral(" %1").arg(y);
        const Known& def = ids.at(name);
        check(runCalendarProcedure(db, QStringLiteral("CldIUMain"),
                                   {{QStringLiteral("@TID1"), kv::Value(std::int32_t(def.type))},
                                    {QStringLiteral("@ID1"), id}, {QStringLiteral("@ID2"), kv::Value(std::int32_t(def.id))},
                                    {QStringLiteral("@Year1"), year}}),
              name);
      }
      for (const char* weekend : {"Saturday", "Sunday"})
        check(runCalendarProcedure(db, QStringLiteral("CldIUMain"),
                                   {{QStringLiteral("@TID1"), kv::Value(std::int32_t(2))}, {QStringLiteral("@ID1"), id},
                                    {QStringLiteral("@ID2"), kv::Value(std::int32_t(ids.at(QLatin1String(weekend)).id))},
                                    {QStringLiteral("@Year1"), year}}),
              QLatin1String(weekend));
      // A working Saturday: the exception that moves a day off next to a holiday.
      if (ccy == QLatin1String("RUB") && y == y0) {
        QDate sat(y, 11, 1);
        while (sat.dayOfWeek() != 6) sat = sat.addDays(1);
        check(runCalendarProcedure(db, QStringLiteral("CldIUMain"),
                                   {{QStringLiteral("@TID1"), kv::Value(std::int32_t(1))}, {QStringLiteral("@ID1"), id},
                                    {QStringLiteral("@ID2"), kv::Value(std::int32_t(1))}, {QStringLiteral("@Year1"), year},
                                    {QStringLiteral("@Day1"), kv::Value(std::int32_t(sat.dayOfYear()))},
                                    {QStringLiteral("@ODate"), date(sat)},
                                    {QStringLiteral("@Comment"), kv::Value(QStringLiteral("Working Saturday: day off moved"))}}),
              QStringLiteral("The working Saturday"));
      }
    }
  }
}

}  // namespace kv::db
