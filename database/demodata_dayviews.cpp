/*
 * Chooses a demo deposit's kind from its ticket and tenor alone.
 */
#include "database/demodata_dayviews.h"

namespace kv::db {

int depositKind(int ticketNum, int tenorCode) {
  if (tenorCode >= 101) return 4;
  return ticketNum % 4 == 0 ? 2 : 1;
}

}  // namespace kv::db
