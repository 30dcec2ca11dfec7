#pragma once
// Demo data of the deposit kinds: plain deposits, long deposits (a year and more)
// and roll-overs that continue an earlier deposit.

namespace kv::db {

// The kind (DepoType) of a demo deposit by its ticket number and tenor code: 4 for
// a term of a year or more (codes from 101 on), 2 a roll-over for every fourth
// ticket of the others (it continues a deposit that may lie outside the data),
// else 1. Draws no random number, so the seed's deals stay as they are.
int depositKind(int ticketNum, int tenorCode);

}  // namespace kv::db
