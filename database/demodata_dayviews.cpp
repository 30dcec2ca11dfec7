#include "database/demodata_dayviews.h"

#include <QString>

#include <sqlite3.h>

#include "automation/error.h"

namespace kv::db {

void addDepositKinds(sqlite3* db) {
  // Period codes from 101 on are terms of a year or more; every fourth of the other
  // deposits continues an earlier one (whose ticket may lie outside the data).
  for (const char* table : {"Tickets", "Archive"}) {
    const QByteArray sql = QStringLiteral(
                               "UPDATE %1 SET DepoType = CASE WHEN Period2 >= 101 THEN 4 WHEN DealID % 4 = 0 THEN 2 "
                               "ELSE 1 END WHERE PureDealType = 16")
                               .arg(QLatin1String(table))
                               .toUtf8();
    if (sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw kv::AutomationError(-2147217900,
                                QStringLiteral("Demo data (deposits): %1.").arg(QString::fromUtf8(sqlite3_errmsg(db))));
  }
}

}  // namespace kv::db
