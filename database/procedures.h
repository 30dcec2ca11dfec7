#pragma once
// The stored procedures of the deal database: helper procedures of the analysis
// control, the directory lists, the user-settings procedure and the archive probe.

#include <vector>

#include "ado/catalogue.h"

struct sqlite3;

namespace kv::db {

// Every procedure this layer defines, in catalogue form.
std::vector<kv::ado::ProcedureDefinition> standardProcedures();

// Writes them into the database's catalogue (replacing older versions).
void installProcedures(sqlite3* db);

// An input parameter of a catalogue entry (a default of Empty means none).
kv::ado::ProcedureParameter inParameter(const char* name, kv::ado::DataType type, kv::Value def = {}, int size = 0);

}  // namespace kv::db
