#pragma once
// Shared ground of the detail-window tests: a small demo deal database per test
// process, queries on it, and hand-built deal records.

#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

#include "ado/recordset.h"
#include "automation/value.h"

namespace wintest {

// Creates the demo database once per process and points the user context at it.
QString demoDatabase();

// Runs SQL on the demo database (a connection of the test's own).
kv::ado::RecordsetPtr query(const QString& sql, const std::vector<kv::Value>& params = {});
void exec(const QString& sql, const std::vector<kv::Value>& params = {});

// A one-row deal record with every deal column the ticket reads: a complete spot
// buy of EUR/USD unless `values` says otherwise; `drop` leaves columns out.
using FieldValues = std::vector<std::pair<QString, kv::Value>>;
kv::ado::RecordsetPtr dealRecord(const FieldValues& values, const QStringList& drop = {});

kv::Value date(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0);

}  // namespace wintest
