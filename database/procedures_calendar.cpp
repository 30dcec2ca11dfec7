#include "database/procedures_calendar.h"

#include "automation/error.h"
#include "database/procedures.h"

namespace kv::db {

using kv::ado::ProcedureContext;
using kv::ado::ProcedureDefinition;
using kv::ado::ProcedureParameter;

namespace {

// Every parameter may be left out (Null).
ProcedureParameter in(const char* name, kv::ado::DataType type, int size = 0) {
  return inParameter(name, type, kv::Value::null(), size);
}

ProcedureParameter inOut(const char* name, kv::ado::DataType type) {
  ProcedureParameter p = in(name, type);
  p.direction = kv::ado::adParamInputOutput;
  return p;
}

// The day of the year (1 = 1 January) of a text date, in SQL.
#define KV_DAY_OF_YEAR(date) "CAST(strftime('%j', " date ") AS INTEGER)"
// The date of day @Day1 of year @Year1.
#define KV_DATE_OF_DAY "date(printf('%04d-01-01', @Year1), '+' || (@Day1 - 1) || ' days')"
// The number of days of year @Year1.
#define KV_DAYS_IN_YEAR KV_DAY_OF_YEAR("printf('%04d-12-31', @Year1)")
// Every day of year @Year1 as y.d.
#define KV_DAYS_OF_YEAR                                                                            \
  "WITH RECURSIVE y(d) AS (SELECT printf('%04d-01-01', @Year1)"                                   \
  " UNION ALL SELECT date(d, '+1 day') FROM y WHERE d < printf('%04d-12-31', @Year1)) "
// The first day of the week, 1 Sunday .. 7 Saturday (Monday when none is set).
#define KV_FIRST_DAY \
  "COALESCE((SELECT CASE WHEN FirstDay BETWEEN 1 AND 7 THEN FirstDay END FROM CalendarSettings LIMIT 1), 2)"

const char* kCldAllInfo = R"SQL(
SELECT c.ID1, c.Year1, cu.Ccy FROM Calendars c JOIN Currencies cu ON cu.CcyID = c.ID1 ORDER BY c.ID1, c.Year1;
SELECT TID1, Description1 FROM HolidayTypes ORDER BY TID1;
SELECT ID2, Name1, D1, TID1, Comment, MD, MY, WD, Del FROM Holidays ORDER BY ID2;
SELECT COALESCE((SELECT FirstDay FROM CalendarSettings LIMIT 1), 2) AS FirstDay
)SQL";

// Creating a calendar takes only the currency and the year. Writing a day takes the
// definition (its id and type) and the day: given, else that of @ODate, else for a
// dated definition its day and month in this year (29 February becomes 28 February in
// a common year). A weekday definition without a day marks every such weekday of the
// year that carries no mark yet; a single day is written over whatever it carried.
// Each check is one condition, so that a call prepares few statements.
#define KV_CREATING "(@TID1 IS NULL AND @ID2 IS NULL AND @Day1 IS NULL AND @ODate IS NULL)"
#define KV_BAD_YEAR "(@Year1 IS NULL OR @Year1 < 1900 OR @Year1 > 3000)"
#define KV_NO_CURRENCY "NOT EXISTS (SELECT 1 FROM Currencies WHERE CcyID = @ID1)"
#define KV_CALENDAR "EXISTS (SELECT 1 FROM Calendars WHERE ID1 = @ID1 AND Year1 = @Year1)"
const char* kCldIUMain =
    "INSERT INTO Calendars (ID1, Year1) SELECT @ID1, @Year1"
    " WHERE " KV_CREATING " AND NOT " KV_BAD_YEAR " AND NOT " KV_NO_CURRENCY " AND NOT " KV_CALENDAR ";\n"
    // changes(): the rows the INSERT above wrote, 1 when the calendar is new.
    "IF " KV_CREATING " RETURN CASE WHEN changes() = 1 THEN 0 WHEN " KV_BAD_YEAR " THEN 5 WHEN " KV_NO_CURRENCY
    " THEN 3 ELSE 1 END;\n"
    "IF (" KV_BAD_YEAR " OR " KV_NO_CURRENCY " OR NOT " KV_CALENDAR
    " OR NOT EXISTS (SELECT 1 FROM Holidays WHERE ID2 = @ID2 AND TID1 = @TID1))"
    " RETURN CASE WHEN " KV_BAD_YEAR " THEN 5 WHEN " KV_NO_CURRENCY " THEN 3 WHEN NOT " KV_CALENDAR " THEN 2 ELSE 6 END;\n"
    "SET @Day1 = COALESCE(@Day1,"
    " CASE WHEN @ODate IS NOT NULL AND CAST(strftime('%Y', @ODate) AS INTEGER) = @Year1 THEN " KV_DAY_OF_YEAR("@ODate") " END,"
    " CASE WHEN @ODate IS NULL AND @TID1 <> 2 THEN (SELECT " KV_DAY_OF_YEAR(
        "printf('%04d-%02d-%02d', @Year1, MY, CASE WHEN MY = 2 AND MD = 29"
        " AND NOT (@Year1 % 4 = 0 AND (@Year1 % 100 <> 0 OR @Year1 % 400 = 0)) THEN 28 ELSE MD END)")
    " FROM Holidays WHERE ID2 = @ID2 AND MY BETWEEN 1 AND 12 AND MD BETWEEN 1 AND 31) END);\n"
    // No day where one is needed, a day outside the year, or a date that is not the day.
    "IF ((@Day1 IS NULL AND NOT (@TID1 = 2 AND @ODate IS NULL)) OR (@Day1 IS NOT NULL AND (@Day1 < 1 OR @Day1 > "
    KV_DAYS_IN_YEAR " OR (@ODate IS NOT NULL AND date(@ODate) <> " KV_DATE_OF_DAY ")))) RETURN 4;\n"
    KV_DAYS_OF_YEAR
    "INSERT INTO CalendarDays (ID1, Year1, Day1, ODate, TID1, ID2, Comment)"
    " SELECT @ID1, @Year1, " KV_DAY_OF_YEAR("y.d") ", y.d, 2, @ID2, NULL FROM y"
    " WHERE @Day1 IS NULL"
    " AND (CAST(strftime('%w', y.d) AS INTEGER) - (" KV_FIRST_DAY " - 1) + 7) % 7 + 1"
    " = (SELECT WD FROM Holidays WHERE ID2 = @ID2)"
    " ON CONFLICT (ID1, Year1, Day1) DO NOTHING;\n"
    "INSERT INTO CalendarDays (ID1, Year1, Day1, ODate, TID1, ID2, Comment)"
    " SELECT @ID1, @Year1, @Day1, " KV_DATE_OF_DAY ", @TID1, @ID2, NULLIF(trim(@Comment), '') WHERE @Day1 IS NOT NULL"
    " ON CONFLICT (ID1, Year1, Day1) DO UPDATE SET ODate = excluded.ODate, TID1 = excluded.TID1,"
    " ID2 = excluded.ID2, Comment = excluded.Comment;\n"
    "RETURN 0\n";

// Removal marks a definition (Del 2), a restore clears the mark (sent as Del 4).
// Otherwise the definition is added (no @ID2; @ID2 then gives its id) or changed: a
// name no other definition has (without regard to case), a type that is a holiday,
// and a weekday 1..7 for type 2 or a date for the dated types.
const char* kCldIUCelebrate = R"SQL(
IF (@Del IS NOT NULL AND NOT EXISTS (SELECT 1 FROM Holidays WHERE ID2 = @ID2)) RETURN 1;
IF (@Del = 2) UPDATE Holidays SET Del = 2 WHERE ID2 = @ID2;
IF (@Del = 4) UPDATE Holidays SET Del = NULL WHERE ID2 = @ID2;
IF (@Del IN (2, 4)) RETURN 0;
IF (@Del IS NOT NULL) RETURN 3;
SET @Name1 = trim(@Name1);
IF (@Name1 IS NULL OR @Name1 = '') RETURN 3;
IF (@TID1 IS NULL OR @TID1 = 1 OR NOT EXISTS (SELECT 1 FROM HolidayTypes WHERE TID1 = @TID1)) RETURN 3;
IF (@TID1 = 2 AND (@WD IS NULL OR @WD < 1 OR @WD > 7)) RETURN 3;
IF (@TID1 <> 2 AND @D1 IS NULL) RETURN 3;
IF (@ID2 IS NOT NULL AND NOT EXISTS (SELECT 1 FROM Holidays WHERE ID2 = @ID2)) RETURN 1;
IF (EXISTS (SELECT 1 FROM Holidays WHERE lower(Name1) = lower(@Name1) AND ID2 IS NOT @ID2)) RETURN 2;
IF (@ID2 IS NOT NULL)
  UPDATE Holidays
     SET Name1 = @Name1, Comment = NULLIF(trim(@Comment), ''), TID1 = @TID1,
         D1 = CASE WHEN @TID1 = 2 THEN NULL ELSE date(@D1) END,
         MY = CASE WHEN @TID1 = 2 THEN NULL ELSE COALESCE(@MY, CAST(strftime('%m', @D1) AS INTEGER)) END,
         MD = CASE WHEN @TID1 = 2 THEN NULL ELSE COALESCE(@MD, CAST(strftime('%d', @D1) AS INTEGER)) END,
         WD = CASE WHEN @TID1 = 2 THEN @WD END
   WHERE ID2 = @ID2;
IF (@ID2 IS NULL)
  INSERT INTO Holidays (Name1, D1, TID1, Comment, MD, MY, WD, Del)
  VALUES (@Name1, CASE WHEN @TID1 = 2 THEN NULL ELSE date(@D1) END, @TID1, NULLIF(trim(@Comment), ''),
          CASE WHEN @TID1 = 2 THEN NULL ELSE COALESCE(@MD, CAST(strftime('%d', @D1) AS INTEGER)) END,
          CASE WHEN @TID1 = 2 THEN NULL ELSE COALESCE(@MY, CAST(strftime('%m', @D1) AS INTEGER)) END,
          CASE WHEN @TID1 = 2 THEN @WD END, NULL);
IF (@ID2 IS NULL) SET @ID2 = last_insert_rowid();
RETURN 0
)SQL";

// Every day of the calendar's year with its mark, in date order. The first, empty
// SELECT gives the columns their declared types (ODate a date, not the text the
// generated days are); the days come from the second.
const char* kCldGetMain =
    "IF (NOT EXISTS (SELECT 1 FROM Calendars WHERE ID1 = @ID1 AND Year1 = @Year1)) RETURN 2;\n"
    KV_DAYS_OF_YEAR
    "SELECT c.ODate, c.TID1, h.Name1, h.Comment AS Comment2, c.Comment"
    "  FROM CalendarDays c LEFT JOIN Holidays h ON h.ID2 = c.ID2 WHERE 0"
    " UNION ALL"
    " SELECT y.d, c.TID1, h.Name1, h.Comment, c.Comment FROM y"
    "  LEFT JOIN CalendarDays c ON c.ID1 = @ID1 AND c.Year1 = @Year1 AND c.Day1 = " KV_DAY_OF_YEAR("y.d")
    "  LEFT JOIN Holidays h ON h.ID2 = c.ID2"
    " ORDER BY 1;\n"
    "RETURN 0\n";

}  // namespace

std::vector<ProcedureDefinition> calendarProcedures() {
  using namespace kv::ado;
  std::vector<ProcedureDefinition> out;
  out.push_back(sqlProcedure("CldAllInfo", {}, kCldAllInfo));
  out.push_back(sqlProcedure("CldGetMain", {in("@ID1", adInteger), in("@Year1", adInteger)}, kCldGetMain));
  out.push_back(sqlProcedure("CldIUMain",
                     {inOut("@TID1", adInteger), inOut("@ID1", adInteger), in("@ID2", adInteger),
                      inOut("@Year1", adInteger), inOut("@Day1", adInteger), in("@ODate", adDate),
                      in("@Comment", adVarWChar, cld::kTextLength)},
                     kCldIUMain));
  out.push_back(sqlProcedure("CldIUCelebrate",
                     {inOut("@ID2", adInteger), in("@Name1", adVarWChar, cld::kTextLength), in("@Comment", adVarWChar, cld::kTextLength),
                      inOut("@TID1", adInteger), in("@D1", adDate), in("@MY", adInteger), in("@MD", adInteger),
                      in("@WD", adInteger), in("@Del", adSmallInt)},
                     kCldIUCelebrate));
  return out;
}

}  // namespace kv::db
