/*
 * Builds the demo calendar rows for a base year. It makes a fixed list of holiday types and a
 * holiday table whose ids follow push order: the working day, two weekend days, the dated holidays
 * of the base year, then Good Friday and Easter Monday of the base year and the next. Each
 * currency whose code resolves to a non-zero id gets two calendars with their marked days. The
 * days of one calendar are gathered in a map by day of year, so a later mark on the same day
 * replaces an earlier one and the rows come out in date order.
 */
#include "database/demodata_calendar.h"

#include <map>

namespace kv::db {

// Computes Gregorian Easter by integer arithmetic alone. For 2024 this gives a=10, b=20, c=24,
// h=4, l=5 and m=0, so month = 123/31 = 3 and day = 123%31+1 = 31, which is 31 March.
QDate easterSunday(int y) {
  const int a = y % 19, b = y / 100, c = y % 100, d = b / 4, e = b % 4, f = (b + 8) / 25, g = (b - f + 1) / 3;
  const int h = (19 * a + b - d - g + 15) % 30, i = c / 4, k = c % 4, l = (32 + 2 * e + 2 * i - h - k) % 7;
  const int m = (a + 11 * h + 22 * l) / 451;
  const int month = (h + l - 7 * m + 114) / 31, day = (h + l - 7 * m + 114) % 31 + 1;
  return QDate(y, month, day);
}

DemoCalendars demoCalendars(const QDate& baseDate, const std::function<int(const QString& code)>& currencyId) {
  DemoCalendars out;
  out.types = {{1, QStringLiteral("Working day")}, {2, QStringLiteral("Weekly holiday")}, {3, QStringLiteral("Holiday")},
               {4, QStringLiteral("One-off holiday")}};
  const int y0 = baseDate.year();
  auto& hols = out.holidays;
  // The ordinary working day that exceptions point to.
  hols.push_back({1, QStringLiteral("Working day"), 1, {}, 0, QStringLiteral("Excepted from the holidays")});
  // Weekdays counted from Monday (the first day of the week here): 6 Saturday, 7 Sunday.
  hols.push_back({2, QStringLiteral("Saturday"), 2, {}, 6, QStringLiteral("Weekend")});
  hols.push_back({3, QStringLiteral("Sunday"), 2, {}, 7, QStringLiteral("Weekend")});
  struct Dated {
    const char* name;
    int month, day;
    const char* comment;
  };
  const Dated dated[] = {
      {"New Year's Day", 1, 1, nullptr},          {"New Year Holiday", 1, 2, "Second day of the year"},
      {"Defender of the Fatherland Day", 2, 23, nullptr}, {"Emperor's Birthday", 2, 23, nullptr},
      {"International Women's Day", 3, 8, nullptr}, {"Labour Day", 5, 1, nullptr},
      {"Constitution Memorial Day", 5, 3, nullptr}, {"Children's Day", 5, 5, nullptr},
      {"Victory Day", 5, 9, nullptr},             {"Russia Day", 6, 12, nullptr},
      {"Juneteenth", 6, 19, nullptr},             {"Independence Day", 7, 4, nullptr},
      {"Swiss National Day", 8, 1, nullptr},      {"Unity Day", 11, 4, nullptr},
      {"Veterans Day", 11, 11, nullptr},          {"Christmas Day", 12, 25, nullptr},
      {"Boxing Day", 12, 26, nullptr},
  };
  // Ids continue from the current size, so the seventeen dated holidays get ids 4 to 20. Their
  // dates stay in the base year and are moved into each calendar's year later.
  for (const Dated& d : dated)
    hols.push_back({static_cast<int>(hols.size()) + 1, QLatin1String(d.name), 3, QDate(y0, d.month, d.day), 0,
                    d.comment ? QLatin1String(d.comment) : QString()});
  // Easter moves: one-off holidays of each year.
  for (int y : {y0, y0 + 1}) {
    const QDate easter = easterSunday(y);
    // The year is part of the name so that the lookup below can tell the two years' entries apart.
    hols.push_back({static_cast<int>(hols.size()) + 1, QStringLiteral("Good Friday %1").arg(y), 4, easter.addDays(-2), 0,
                    QStringLiteral("Easter")});
    hols.push_back({static_cast<int>(hols.size()) + 1, QStringLiteral("Easter Monday %1").arg(y), 4, easter.addDays(1), 0,
                    QStringLiteral("Easter")});
  }
  // Finds a holiday by exact name. A name not in the table yields the first entry, the working
  // day.
  auto holiday = [&](const QString& name) -> const DemoCalendars::Holiday& {
    for (const auto& h : hols)
      if (h.name == name) return h;
    return hols.front();
  };

  const QStringList western = {QStringLiteral("New Year's Day"), QStringLiteral("Christmas Day")};
  const std::map<QString, QStringList> names = {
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
  // std::map iterates by code, so the calendars are made in the order CHF, EUR, GBP, JPY, RUB,
  // USD, whatever the order written above.
  for (const auto& [code, list] : names) {
    const int ccy = currencyId(code);
    if (!ccy) continue;
    for (int y : {y0, y0 + 1}) {
      out.calendars.push_back({ccy, y});
      std::map<int, DemoCalendars::Day> marks;  // by day of the year
      for (QString name : list) {
        // The lists name the Easter holidays without a year. Appending y picks the entry of the
        // calendar's year, for example "Good Friday 2025" for the second calendar.
        if (name == QLatin1String("Good Friday") || name == QLatin1String("Easter Monday")) name += QStringLiteral(" %1").arg(y);
        const auto& h = holiday(name);
        // Dated holidays carry the base year, and shifting by the difference moves 25 December of
        // y0 to 25 December of y0+1. The Easter entries already lie in y, so they move by zero
        // years.
        const QDate d = h.date.addYears(y - h.date.year());
        marks[d.dayOfYear()] = {ccy, y, d.dayOfYear(), d, h.type, h.id, {}};
      }
      for (QDate d(y, 1, 1); d.year() == y; d = d.addDays(1)) {
        // Only Saturdays and Sundays without a holiday mark become weekend days, so a holiday that
        // falls on a weekend keeps its own type and holiday id.
        if (d.dayOfWeek() < 6 || marks.count(d.dayOfYear())) continue;
        const auto& weekend = holiday(d.dayOfWeek() == 6 ? QStringLiteral("Saturday") : QStringLiteral("Sunday"));
        marks[d.dayOfYear()] = {ccy, y, d.dayOfYear(), d, 2, weekend.id, {}};
      }
      // A working Saturday: the exception that moves a day off next to a holiday.
      if (code == QLatin1String("RUB") && y == y0) {
        // This is the first Saturday on or after 1 November of the base year (2 November in 2024).
        // Its mark replaces any weekend mark with type 1, pointing at holiday 1.
        QDate sat(y, 11, 1);
        while (sat.dayOfWeek() != 6) sat = sat.addDays(1);
        marks[sat.dayOfYear()] = {ccy, y, sat.dayOfYear(), sat, 1, 1, QStringLiteral("Working Saturday: day off moved")};
      }
      for (const auto& [day, mark] : marks) out.days.push_back(mark);
    }
  }
  return out;
}

}  // namespace kv::db
