#pragma once
// A database of the test on the PostgreSQL test cluster as the windows read it: the
// server schema, a dealer role and the demo data; the windows logged on to it.
#include <QString>

#include <memory>

#include "ado/connection.h"
#include "analysisservices/services.h"
#include "database/demodata.h"
#include "database/pgschema.h"
#include "pgserver.h"

namespace kvtest {

// Fills `db` with the schema and the demo data `options` and gives it a dealer (a log-on
// role named after `rolePrefix`, in korvane_dealer, the demo's extra user); returns the
// dealer's name.
inline QString fillWithDemoDeals(PgDatabase& db, const QString& rolePrefix, kv::db::DemoOptions options) {
  const QString dealer = db.role(rolePrefix);
  kv::ado::Connection admin;
  admin.setCommandTimeout(0);
  admin.open(db.connectionString());
  kv::db::upgradeServerSchema(admin);
  admin.execute(QStringLiteral("GRANT korvane_dealer TO \"%1\"").arg(dealer));
  options.extraUser = dealer;
  kv::db::generateDemoData(admin, options);
  return dealer;
}

// For a window test on the server: the database of a test suite in `slot` (a `Copy`
// with `db` and `dealer`, made the first time), and the user context logged on to it
// as its dealer.
template <class Copy>
Copy& logOnToServerCopy(std::unique_ptr<Copy>& slot) {
  if (!slot) slot = std::make_unique<Copy>();
  auto& context = kv::analysisservices::UserContext::instance();
  context.setConnectionString(slot->db.connectionString(slot->dealer));
  context.setUserName(slot->dealer);
  return *slot;
}

}  // namespace kvtest
