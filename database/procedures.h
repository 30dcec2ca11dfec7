#pragma once
// The stored procedures of the deal database: helper procedures of the analysis
// control, the directory lists, the user-settings procedure and the archive probe.
// installProcedures also installs the position procedures (procedures_positions.h),
// the day-view procedures (procedures_dayviews.h) and the holiday-calendar
// procedures (procedures_calendar.h).

#include <vector>

#include "ado/catalogue.h"

struct sqlite3;

namespace kv::db {

// Catalogue-entry builders: an input parameter (no default: the caller must send
// one), and a procedure with an SQL body.
kv::ado::ProcedureParameter inParameter(const char* name, kv::ado::DataType type, kv::Value defaultValue = {}, int size = 0);
kv::ado::ProcedureDefinition sqlProcedure(const char* name, std::vector<kv::ado::ProcedureParameter> parameters,
                                          const char* body);

// Every procedure this layer defines, in catalogue form.
std::vector<kv::ado::ProcedureDefinition> standardProcedures();

// Writes them into the database's catalogue (replacing older versions).
void installProcedures(sqlite3* db);

}  // namespace kv::db
