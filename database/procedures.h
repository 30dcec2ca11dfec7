#pragma once
// The stored procedures of the deal database: helper procedures of the analysis
// control, the directory lists, the user-settings procedure and the archive probe.
// installProcedures also installs the position procedures (procedures_positions.h)
// and the holiday-calendar procedures (procedures_calendar.h).

#include <vector>

#include "ado/catalogue.h"

struct sqlite3;

namespace kv::db {

// Every procedure this layer defines, in catalogue form.
std::vector<kv::ado::ProcedureDefinition> standardProcedures();

// Writes them into the database's catalogue (replacing older versions).
void installProcedures(sqlite3* db);

}  // namespace kv::db
