#pragma once
// Demo data of the deposit kinds: plain deposits, long deposits (a year and more)
// and roll-overs that continue an earlier deposit.

struct sqlite3;

namespace kv::db {

// Sets the kind of every deposit of Tickets and Archive: 4 for a term of a year or
// more, 2 (a roll-over) for every fourth of the others, else 1. Adds no deal and
// draws no random number, so the deals stay those of the seed. Runs inside the
// caller's transaction.
void addDepositKinds(sqlite3* db);

}  // namespace kv::db
