/*
 * Stores and reads each user's deal filter settings, keyed by user name and owner id: date ranges,
 * id lists, dealers, LORO/NOSTRO codes and condition texts. It works either on a SQLite handle or
 * on a PostgreSQL connection, and every FilterState method checks server_ first. With a server
 * connection the statements run in a plain begin/commit; without one they go through the SQLite
 * API inside the compare-before-commit transaction helper. Each setter validates its input before
 * writing, then deletes the key's rows and inserts the new ones, so a set replaces the stored rows
 * rather than merging with them. Conditions are checked by translation before they are stored, and
 * on the server they are also stored as a JSON tree.
 */
#include "database/filterstate.h"

#include <sqlite3.h>

#include <memory>

#include "ado/connection.h"
#include "ado/connection_p.h"
#include "ado/filter.h"
#include "ado/pgsession.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include "automation/error.h"

namespace kv::db {

namespace {

using StmtPtr = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// The statement is wrapped with sqlite3_finalize as its deleter, so every early return or
// exception finalizes it. A prepare error is thrown with the SQLite code instead of returning a
// statement.
StmtPtr prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc != SQLITE_OK) kv::ado::detail::throwSqlite(db, rc, QStringLiteral("Filter state"));
  return StmtPtr(st, sqlite3_finalize);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes. That is needed here because the QByteArray is
// destroyed when this function returns.
void bindText(sqlite3_stmt* st, int i, const QString& s) {
  const QByteArray b = kv::ado::detail::textValue(s);
  sqlite3_bind_text(st, i, b.constData(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
}

// Meant for statements that return no rows: anything but SQLITE_DONE, a row included, is thrown.
// The reset lets a loop rebind and step the same statement again. Bindings are not cleared, so
// every loop rebinds all parameters.
void step(sqlite3* db, sqlite3_stmt* st) {
  const int rc = sqlite3_step(st);
  if (rc != SQLITE_DONE) kv::ado::detail::throwSqlite(db, rc, QStringLiteral("Filter state"));
  sqlite3_reset(st);
}

// SQL NULL gives a null QString, not an empty one. The byte count, taken after the text fetch,
// gives the exact length.
QString text(sqlite3_stmt* st, int c) {
  if (sqlite3_column_type(st, c) == SQLITE_NULL) return {};
  return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, c)), sqlite3_column_bytes(st, c));
}

// A blank or whitespace-only name is refused before any write, since every statement here selects
// rows by UserName.
void checkKey(const QString& user, const char* what) {
  if (user.trimmed().isEmpty())
    throw kv::AutomationError(kv::err::InvalidProcedureCall, QStringLiteral("%1: the user name is empty.").arg(QLatin1String(what)));
}

// The rows a write replaces: those of one user and owner in `table`, and of one kind
// when the table's key has a third column.
struct Replaced {
  const char* table;
  const char* kindColumn = nullptr;
  kv::Value kind = {};
};

// Every column of the rows of `r`, in the table's order, as one text to compare.
QByteArray rowsText(sqlite3* db, const Replaced& r, const QString& user, int owner) {
  // Only the table and column names from the Replaced literals in this file are spliced into the
  // SQL; the values are bound.
  QByteArray sql = QByteArrayLiteral("SELECT * FROM ") + r.table + " WHERE UserName = ?1 AND OwnerID = ?2";
  if (r.kindColumn) sql += QByteArrayLiteral(" AND ") + r.kindColumn + " = ?3";
  // ORDER BY rowid gives a stable order, so the same rows written in the same order yield the same
  // text.
  auto st = prepare(db, (sql + " ORDER BY rowid").constData());
  bindText(st.get(), 1, user);
  sqlite3_bind_int(st.get(), 2, owner);
  if (r.kindColumn) {
    if (r.kind.isString()) bindText(st.get(), 3, r.kind.toString());
    else sqlite3_bind_int(st.get(), 3, r.kind.toInt32());
  }
  QByteArray out;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    for (int c = 0, n = sqlite3_column_count(st.get()); c < n; ++c) {
      const int type = sqlite3_column_type(st.get(), c);
      // Each value is tagged with its storage class, so integer 5, real 5.0 and text "5" encode
      // differently. NULL is the tag alone.
      out += static_cast<char>(type);
      if (type == SQLITE_INTEGER) {
        const sqlite3_int64 i = sqlite3_column_int64(st.get(), c);
        out.append(reinterpret_cast<const char*>(&i), sizeof i);
      } else if (type == SQLITE_FLOAT) {
        const double d = sqlite3_column_double(st.get(), c);
        out.append(reinterpret_cast<const char*>(&d), sizeof d);
      } else if (type != SQLITE_NULL) {
        const void* bytes = sqlite3_column_blob(st.get(), c);
        const int len = sqlite3_column_bytes(st.get(), c);
        // Text and blobs are length-prefixed so that neighbouring values cannot run together:
        // "ab","c" and "a","bc" give different bytes.
        out.append(reinterpret_cast<const char*>(&len), sizeof len);
        out.append(static_cast<const char*>(bytes), len);
      }
    }
  }
  // An error ends stepping with a throw rather than a partial text that might compare equal.
  if (rc != SQLITE_DONE) kv::ado::detail::throwSqlite(db, rc, QStringLiteral("Filter state"));
  return out;
}

// Runs `body`, which rewrites the `replaced` rows of `user` and `owner`, as one
// transaction. Inside a caller's transaction it is a savepoint, and the caller's
// commit decides. On its own it takes the write lock first and is rolled back
// instead of committed when the rows come out as they were: the filter state is
// written again before every refresh, mostly unchanged, and any commit makes every
// other connection to the database drop its memory map and its cached pages at its
// next read, so that a large database is paged in again by each of them.
template <class F>
void transaction(sqlite3* db, const QString& user, int owner, std::initializer_list<Replaced> replaced, F&& body) {
  // Autocommit on means no transaction is open on this handle, so this call owns one. Otherwise it
  // nests as a savepoint under the caller's transaction.
  const bool own = sqlite3_get_autocommit(db) != 0;
  // IMMEDIATE takes the write lock at BEGIN, so no other connection can change the rows between
  // the snapshot below and the comparison after body.
  if (sqlite3_exec(db, own ? "BEGIN IMMEDIATE" : "SAVEPOINT kv_filter", nullptr, nullptr, nullptr) != SQLITE_OK)
    kv::ado::detail::throwSqlite(db, sqlite3_errcode(db), QStringLiteral("Filter state"));
  const auto rows = [&] {
    QByteArray all;
    for (const Replaced& r : replaced) all += rowsText(db, r, user, owner);
    return all;
  };
  try {
    // Only an owned transaction takes a snapshot. Under a savepoint nothing is compared.
    const QByteArray before = own ? rows() : QByteArray();
    body();
    // An unchanged result is rolled back and the function returns. If the ROLLBACK itself reports
    // an error, the commit below is attempted instead.
    if (own && rows() == before && sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK) return;
    if (sqlite3_exec(db, own ? "COMMIT" : "RELEASE kv_filter", nullptr, nullptr, nullptr) != SQLITE_OK)
      kv::ado::detail::throwSqlite(db, sqlite3_errcode(db), QStringLiteral("Filter state"));
  } catch (...) {
    // The rollback's own result is ignored, so the exception rethrown is the original one.
    // ROLLBACK TO undoes the savepoint's changes but leaves the savepoint open, which is why
    // RELEASE follows it.
    sqlite3_exec(db, own ? "ROLLBACK" : "ROLLBACK TO kv_filter; RELEASE kv_filter", nullptr, nullptr, nullptr);
    throw;
  }
}

// The items of a list value: Empty, a scalar, a 1-D array, or a 2-D array whose
// row 0 holds the ids and row 1 the names.
std::vector<std::pair<kv::Value, kv::Value>> items(const kv::Value& v) {
  std::vector<std::pair<kv::Value, kv::Value>> out;
  if (v.isEmpty() || v.isNull()) return out;
  if (!v.isArray()) {
    // A scalar is one item with an Empty name.
    out.emplace_back(v, kv::Value());
    return out;
  }
  const kv::Array& a = v.toArray();
  if (a.isEmpty()) return out;
  if (a.dims() == 1) {
    // A 1-D array gives one unnamed item per element, from the lower bound to the upper.
    for (std::int32_t i = a.lbound(1); i <= a.ubound(1); ++i) out.emplace_back(a.at(i), kv::Value());
  } else {
    // In a 2-D array each column is one item: row lbound(1) is the id, and the next row, when
    // there is one, is the name. Rows 0..1 and columns 0..2 give three id/name pairs.
    const std::int32_t r0 = a.lbound(1);
    const bool hasNames = a.ubound(1) > r0;
    for (std::int32_t j = a.lbound(2); j <= a.ubound(2); ++j)
      out.emplace_back(a.at(r0, j), hasNames ? a.at(r0 + 1, j) : kv::Value());
  }
  return out;
}

// Empty or Null gives SQL NULL, an open end of the range. Text is trimmed and tried as database
// date text first. Anything else, including text that does not parse that way, goes through
// toDate, and its failure is rethrown as TypeMismatch naming the first or second date.
kv::Value dateOrNull(const kv::Value& v, const char* which) {
  if (v.isEmpty() || v.isNull()) return kv::Value::null();
  try {
    if (v.isString()) {
      const QByteArray t = v.toString().trimmed().toUtf8();
      double serial = 0;
      if (kv::ado::detail::dateFromText(t.constData(), static_cast<int>(t.size()), &serial))
        return kv::Value(kv::Date::fromSerial(serial));
    }
    return kv::Value(v.toDate());
  } catch (const kv::AutomationError&) {
    throw kv::AutomationError(kv::err::TypeMismatch,
                              QStringLiteral("Date filter: the %1 date \"%2\" is not a date.").arg(QLatin1String(which), v.toStringOr()));
  }
}

}  // namespace

// These texts are what the ListKind column stores and is matched against on reading, so changing
// one stops the rows saved under the old text from being found.
QString filterListName(FilterList list) {
  switch (list) {
    case FilterList::DealType: return QStringLiteral("DealType");
    case FilterList::Currency: return QStringLiteral("Currency");
    case FilterList::Pair: return QStringLiteral("Pair");
    case FilterList::Bank: return QStringLiteral("Bank");
    case FilterList::TCID: return QStringLiteral("TCID");
    case FilterList::Attribute: return QStringLiteral("Attribute");
    case FilterList::Desk: return QStringLiteral("Desk");
    case FilterList::Category: return QStringLiteral("Category");
  }
  // Reached only for a value outside the listed enumerators.
  return {};
}

// server_ is set only for a PostgreSQL connection. For any other engine the methods use the SQLite
// handle taken from the connection.
FilterState::FilterState(kv::ado::Connection& connection) : db_(connection.handle()) {
  connection.ensureIdle();
  if (connection.engine() == kv::ado::Engine::PostgreSQL) server_ = &connection;
}

namespace {

// Runs `body` in one transaction on the server connection.
template <class F>
void serverTransaction(kv::ado::Connection& c, F&& body) {
  // Unlike the SQLite path there is no unchanged-rows check: this commits every time body returns.
  // Any exception rolls the transaction back and is rethrown.
  c.beginTrans();
  try {
    body();
    c.commitTrans();
  } catch (...) {
    c.rollbackTrans();
    throw;
  }
}

// Encodes a value as {"t": tag, "v": text}. Empty and Null both become tag null with no v,
// booleans become "1" or "0", dates the database date text, and strings stay as they are. Every
// other type, numbers included, becomes the text pgText gives, so every v is a JSON string.
QJsonObject valueJson(const kv::Value& v) {
  QJsonObject o;
  switch (v.type()) {
    case kv::VarType::Null:
    case kv::VarType::Empty: o[QStringLiteral("t")] = QStringLiteral("null"); break;
    case kv::VarType::Boolean:
      o[QStringLiteral("t")] = QStringLiteral("b");
      o[QStringLiteral("v")] = v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
      break;
    case kv::VarType::Date:
      o[QStringLiteral("t")] = QStringLiteral("d");
      o[QStringLiteral("v")] = kv::ado::detail::dateToText(v.toDate());
      break;
    case kv::VarType::String:
      o[QStringLiteral("t")] = QStringLiteral("s");
      o[QStringLiteral("v")] = v.toString();
      break;
    default:
      o[QStringLiteral("t")] = QStringLiteral("n");
      o[QStringLiteral("v")] = QString::fromUtf8(*kv::ado::detail::pgText(v));
      break;
  }
  return o;
}

// ADO patterns: '*' and '%' match any run; the rest is itself ('_' and '\' escaped).
QString likePatternText(const QString& p) {
  QString out;
  for (const QChar c : p) {
    // '%' stays a wildcard too, so "EUR*" and "EUR%" both give "EUR%". "A_B" gives A\_B, so the
    // underscore matches only itself.
    if (c == QLatin1Char('*') || c == QLatin1Char('%')) out += QLatin1Char('%');
    else if (c == QLatin1Char('_') || c == QLatin1Char('\\')) out += QLatin1Char('\\') + QString(c);
    else out += c;
  }
  return out;
}

// Turns a parsed filter into JSON recursively. And nodes become k "and" and every other
// non-compare kind becomes "or", with the children under c. A compare becomes k "cmp" with the
// trimmed field, the operator text and its values: Ccy = 'USD' gives f "Ccy", op "=", v [{t "s", v
// "USD"}].
QJsonObject nodeJson(const kv::ado::FilterNode& n) {
  using kv::ado::FilterNode;
  using kv::ado::FilterOp;
  QJsonObject o;
  if (n.kind != FilterNode::Kind::Compare) {
    o[QStringLiteral("k")] = n.kind == FilterNode::Kind::And ? QStringLiteral("and") : QStringLiteral("or");
    QJsonArray c;
    for (const FilterNode& child : n.children) c.append(nodeJson(child));
    o[QStringLiteral("c")] = c;
    return o;
  }
  o[QStringLiteral("k")] = QStringLiteral("cmp");
  o[QStringLiteral("f")] = n.field.trimmed();
  QString op;
  switch (n.op) {
    case FilterOp::Eq: op = QStringLiteral("="); break;
    case FilterOp::Ne: op = QStringLiteral("<>"); break;
    case FilterOp::Lt: op = QStringLiteral("<"); break;
    case FilterOp::Gt: op = QStringLiteral(">"); break;
    case FilterOp::Le: op = QStringLiteral("<="); break;
    case FilterOp::Ge: op = QStringLiteral(">="); break;
    case FilterOp::Like: op = QStringLiteral("like"); break;
    case FilterOp::In: op = QStringLiteral("in"); break;
  }
  o[QStringLiteral("op")] = op;
  QJsonArray values;
  for (const kv::Value& v : n.values)
    values.append(n.op == FilterOp::Like && v.isString() ? valueJson(kv::Value(likePatternText(v.toString()))) : valueJson(v));
  o[QStringLiteral("v")] = values;
  return o;
}

}  // namespace

// Blank text gives an empty result, meaning no tree. translateCondition is called only for its
// exceptions and its result is dropped, so a condition the deal columns cannot express is refused
// before it is parsed.
QString conditionTreeJson(const QString& text) {
  if (text.trimmed().isEmpty()) return {};
  translateCondition(text, dealConditionColumns());  // refuses what cannot be applied
  return conditionTreeJson(kv::ado::parseFilter(text));
}

QString conditionTreeJson(const kv::ado::FilterNode& root) {
  return QString::fromUtf8(QJsonDocument(nodeJson(root)).toJson(QJsonDocument::Compact));
}

FilterState::FilterState(sqlite3* db) : db_(db) {}

void FilterState::setDates(const QString& user, int owner, int kind, const kv::Value& from, const kv::Value& to) {
  checkKey(user, "Date filter");
  if (kind != 1 && kind != 2)
    throw kv::AutomationError(kv::err::InvalidProcedureCall, QStringLiteral("Date filter: the kind must be 1 (deal date) or 2 (value date), not %1.").arg(kind));
  // Both ends are converted before any transaction starts, so a bad date throws without touching
  // the stored filter.
  const kv::Value f = dateOrNull(from, "first");
  const kv::Value t = dateOrNull(to, "second");
  if (server_) {
    serverTransaction(*server_, [&] {
      server_->execute(QStringLiteral("DELETE FROM FilterDates WHERE UserName = ? AND OwnerID = ? AND Kind = ?"),
                       {kv::Value(user), kv::Value(owner), kv::Value(kind)});
      // When both ends are open there is no filter: the delete alone removes it, and no all-NULL
      // row is stored.
      if (f.isNull() && t.isNull()) return;
      server_->execute(QStringLiteral("INSERT INTO FilterDates (UserName, OwnerID, Kind, DateFrom, DateTo) VALUES (?, ?, ?, ?, ?)"),
                       {kv::Value(user), kv::Value(owner), kv::Value(kind), f, t});
    });
    return;
  }
  // The comparison covers only this user's rows of this kind, so writing the same range again ends
  // in a rollback, not a commit.
  transaction(db_, user, owner, {{"FilterDates", "Kind", kv::Value(kind)}}, [&] {
    auto del = prepare(db_, "DELETE FROM FilterDates WHERE UserName = ?1 AND OwnerID = ?2 AND Kind = ?3");
    bindText(del.get(), 1, user);
    sqlite3_bind_int(del.get(), 2, owner);
    sqlite3_bind_int(del.get(), 3, kind);
    step(db_, del.get());
    if (f.isNull() && t.isNull()) return;
    auto ins = prepare(db_, "INSERT INTO FilterDates (UserName, OwnerID, Kind, DateFrom, DateTo) VALUES (?1, ?2, ?3, ?4, ?5)");
    bindText(ins.get(), 1, user);
    sqlite3_bind_int(ins.get(), 2, owner);
    sqlite3_bind_int(ins.get(), 3, kind);
    kv::ado::detail::bindValue(ins.get(), 4, f);
    kv::ado::detail::bindValue(ins.get(), 5, t);
    step(db_, ins.get());
  });
}

void FilterState::setList(const QString& user, int owner, FilterList list, const kv::Value& ids) {
  checkKey(user, "List filter");
  const auto entries = items(ids);
  const QString kind = filterListName(list);
  if (server_) {
    serverTransaction(*server_, [&] {
      server_->execute(QStringLiteral("DELETE FROM FilterLists WHERE UserName = ? AND OwnerID = ? AND ListKind = ?"),
                       {kv::Value(user), kv::Value(owner), kv::Value(kind)});
      // Seq numbers the items from 0 in the given order, which list() reads back by. Duplicate ids
      // are stored as separate items.
      int seq = 0;
      for (const auto& [id, name] : entries)
        server_->execute(QStringLiteral("INSERT INTO FilterLists (UserName, OwnerID, ListKind, Seq, ItemID, ItemName) VALUES (?, ?, ?, ?, ?, ?)"),
                         {kv::Value(user), kv::Value(owner), kv::Value(kind), kv::Value(seq++), kv::Value(id.toStringOr()),
                          name.isEmpty() || name.isNull() ? kv::Value::null() : kv::Value(name.toStringOr())});
    });
    return;
  }
  transaction(db_, user, owner, {{"FilterLists", "ListKind", kv::Value(kind)}}, [&] {
    auto del = prepare(db_, "DELETE FROM FilterLists WHERE UserName = ?1 AND OwnerID = ?2 AND ListKind = ?3");
    bindText(del.get(), 1, user);
    sqlite3_bind_int(del.get(), 2, owner);
    bindText(del.get(), 3, kind);
    step(db_, del.get());
    // One insert statement serves every item: step resets it and each pass rebinds all six
    // parameters. An empty list leaves only the delete, which clears this kind.
    auto ins = prepare(db_, "INSERT INTO FilterLists (UserName, OwnerID, ListKind, Seq, ItemID, ItemName) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    int seq = 0;
    for (const auto& [id, name] : entries) {
      bindText(ins.get(), 1, user);
      sqlite3_bind_int(ins.get(), 2, owner);
      bindText(ins.get(), 3, kind);
      sqlite3_bind_int(ins.get(), 4, seq++);
      bindText(ins.get(), 5, id.toStringOr());
      if (name.isEmpty() || name.isNull()) sqlite3_bind_null(ins.get(), 6);
      else bindText(ins.get(), 6, name.toStringOr());
      step(db_, ins.get());
    }
  });
}

void FilterState::setDealers(const QString& user, int owner, const kv::Value& ids, const kv::Value& names) {
  checkKey(user, "Dealer filter");
  // Ids and names come as separate lists paired by position. The i-th name goes with the i-th id,
  // names beyond the ids are dropped, and an id without a name is stored with a single space. Only
  // the first element of each name item is used.
  const auto idItems = items(ids);
  const auto nameItems = items(names);
  if (server_) {
    serverTransaction(*server_, [&] {
      server_->execute(QStringLiteral("DELETE FROM FilterDealers WHERE UserName = ? AND OwnerID = ?"), {kv::Value(user), kv::Value(owner)});
      for (std::size_t i = 0; i < idItems.size(); ++i)
        server_->execute(QStringLiteral("INSERT INTO FilterDealers (UserName, OwnerID, StaffID, ShortName) VALUES (?, ?, ?, ?)"),
                         {kv::Value(user), kv::Value(owner), kv::Value(idItems[i].first.toStringOr()),
                          kv::Value(i < nameItems.size() ? nameItems[i].first.toStringOr() : QStringLiteral(" "))});
    });
    return;
  }
  // The key has no third column, so the comparison covers all of the user's dealer rows.
  transaction(db_, user, owner, {{"FilterDealers"}}, [&] {
    auto del = prepare(db_, "DELETE FROM FilterDealers WHERE UserName = ?1 AND OwnerID = ?2");
    bindText(del.get(), 1, user);
    sqlite3_bind_int(del.get(), 2, owner);
    step(db_, del.get());
    auto ins = prepare(db_, "INSERT INTO FilterDealers (UserName, OwnerID, StaffID, ShortName) VALUES (?1, ?2, ?3, ?4)");
    for (std::size_t i = 0; i < idItems.size(); ++i) {
      bindText(ins.get(), 1, user);
      sqlite3_bind_int(ins.get(), 2, owner);
      bindText(ins.get(), 3, idItems[i].first.toStringOr());
      bindText(ins.get(), 4, i < nameItems.size() ? nameItems[i].first.toStringOr() : QStringLiteral(" "));
      step(db_, ins.get());
    }
  });
}

void FilterState::setNostro(const QString& user, int owner, const kv::Value& codes) {
  checkKey(user, "LORO/NOSTRO filter");
  std::vector<int> values;
  // Every code is converted before any write, so one code that cannot be converted throws
  // TypeMismatch and leaves the stored codes as they were. The names of a 2-D array are ignored.
  for (const auto& [code, name] : items(codes)) {
    (void)name;
    try {
      values.push_back(code.toInt32());
    } catch (const kv::AutomationError&) {
      throw kv::AutomationError(kv::err::TypeMismatch,
                                QStringLiteral("LORO/NOSTRO filter: \"%1\" is not a code (2, 1 or 0).").arg(code.toStringOr()));
    }
  }
  if (server_) {
    serverTransaction(*server_, [&] {
      server_->execute(QStringLiteral("DELETE FROM FilterNostro WHERE UserName = ? AND OwnerID = ?"), {kv::Value(user), kv::Value(owner)});
      for (int v : values)
        server_->execute(QStringLiteral("INSERT INTO FilterNostro (UserName, OwnerID, NOSTRO) VALUES (?, ?, ?)"),
                         {kv::Value(user), kv::Value(owner), kv::Value(v)});
    });
    return;
  }
  transaction(db_, user, owner, {{"FilterNostro"}}, [&] {
    auto del = prepare(db_, "DELETE FROM FilterNostro WHERE UserName = ?1 AND OwnerID = ?2");
    bindText(del.get(), 1, user);
    sqlite3_bind_int(del.get(), 2, owner);
    step(db_, del.get());
    auto ins = prepare(db_, "INSERT INTO FilterNostro (UserName, OwnerID, NOSTRO) VALUES (?1, ?2, ?3)");
    for (int v : values) {
      bindText(ins.get(), 1, user);
      sqlite3_bind_int(ins.get(), 2, owner);
      sqlite3_bind_int(ins.get(), 3, v);
      step(db_, ins.get());
    }
  });
}

void FilterState::setCondition(const QString& user, int owner, int kind, const QString& text) {
  checkKey(user, "Condition");
  if (kind != 1 && kind != 5 && kind != 7)
    throw kv::AutomationError(kv::err::InvalidProcedureCall,
                              QStringLiteral("Condition: the kind must be 1 (dealer), 5 (client) or 7 (netting), not %1.").arg(kind));
  if (server_) {
    // On the server the text is translated first, for its exceptions, and its JSON tree is built
    // outside the transaction. Blank text still deletes this kind below and stores nothing.
    translateCondition(text, dealConditionColumns());  // refuses what cannot be applied
    const QString tree = conditionTreeJson(text);
    serverTransaction(*server_, [&] {
      server_->execute(QStringLiteral("DELETE FROM FilterConditions WHERE UserName = ? AND OwnerID = ? AND Kind = ?"),
                       {kv::Value(user), kv::Value(owner), kv::Value(kind)});
      if (text.trimmed().isEmpty()) return;
      // The trimmed text and its tree are stored together. CAST(? AS jsonb) makes the server parse
      // the tree text as JSON.
      server_->execute(QStringLiteral("INSERT INTO FilterConditions (UserName, OwnerID, Kind, ConditionText, ConditionTree)"
                                      " VALUES (?, ?, ?, ?, CAST(? AS jsonb))"),
                       {kv::Value(user), kv::Value(owner), kv::Value(kind), kv::Value(text.trimmed()), kv::Value(tree)});
    });
    return;
  }
  // checkCondition validates the text against this database before the transaction, so a refused
  // condition leaves the stored one in place.
  checkCondition(db_, text);  // refuses what cannot be applied
  transaction(db_, user, owner, {{"FilterConditions", "Kind", kv::Value(kind)}}, [&] {
    auto del = prepare(db_, "DELETE FROM FilterConditions WHERE UserName = ?1 AND OwnerID = ?2 AND Kind = ?3");
    bindText(del.get(), 1, user);
    sqlite3_bind_int(del.get(), 2, owner);
    sqlite3_bind_int(del.get(), 3, kind);
    step(db_, del.get());
    if (text.trimmed().isEmpty()) return;
    auto ins = prepare(db_, "INSERT INTO FilterConditions (UserName, OwnerID, Kind, ConditionText) VALUES (?1, ?2, ?3, ?4)");
    bindText(ins.get(), 1, user);
    sqlite3_bind_int(ins.get(), 2, owner);
    sqlite3_bind_int(ins.get(), 3, kind);
    bindText(ins.get(), 4, text.trimmed());
    step(db_, ins.get());
  });
}

// Takes the user name as given, without checkKey. All five tables are cleared in one transaction.
// On SQLite, when the user had no rows at all, the transaction is rolled back and nothing is
// committed.
void FilterState::clear(const QString& user, int owner) {
  if (server_) {
    serverTransaction(*server_, [&] {
      for (const char* table : {"FilterDates", "FilterLists", "FilterDealers", "FilterNostro", "FilterConditions"})
        server_->execute(QStringLiteral("DELETE FROM %1 WHERE UserName = ? AND OwnerID = ?").arg(QLatin1String(table)),
                         {kv::Value(user), kv::Value(owner)});
    });
    return;
  }
  transaction(db_, user, owner, {{"FilterDates"}, {"FilterLists"}, {"FilterDealers"}, {"FilterNostro"}, {"FilterConditions"}}, [&] {
    for (const char* sql : {"DELETE FROM FilterDates WHERE UserName = ?1 AND OwnerID = ?2",
                            "DELETE FROM FilterLists WHERE UserName = ?1 AND OwnerID = ?2",
                            "DELETE FROM FilterDealers WHERE UserName = ?1 AND OwnerID = ?2",
                            "DELETE FROM FilterNostro WHERE UserName = ?1 AND OwnerID = ?2",
                            "DELETE FROM FilterConditions WHERE UserName = ?1 AND OwnerID = ?2"}) {
      auto st = prepare(db_, sql);
      bindText(st.get(), 1, user);
      sqlite3_bind_int(st.get(), 2, owner);
      step(db_, st.get());
    }
  });
}

// No row gives nullopt. The server path returns the two column values as the recordset gives them.
// On SQLite each end is parsed from its stored date text, and NULL or text that does not parse
// gives a Null end.
std::optional<FilterState::DateRange> FilterState::dates(const QString& user, int owner, int kind) const {
  if (server_) {
    auto rs = server_->execute(QStringLiteral("SELECT DateFrom, DateTo FROM FilterDates WHERE UserName = ? AND OwnerID = ? AND Kind = ?"),
                               {kv::Value(user), kv::Value(owner), kv::Value(kind)});
    if (rs->recordCount() == 0) return std::nullopt;
    return DateRange{rs->value(0), rs->value(1)};
  }
  auto st = prepare(db_, "SELECT DateFrom, DateTo FROM FilterDates WHERE UserName = ?1 AND OwnerID = ?2 AND Kind = ?3");
  bindText(st.get(), 1, user);
  sqlite3_bind_int(st.get(), 2, owner);
  sqlite3_bind_int(st.get(), 3, kind);
  if (sqlite3_step(st.get()) != SQLITE_ROW) return std::nullopt;
  DateRange r;
  for (int c = 0; c < 2; ++c) {
    kv::Value v = kv::Value::null();
    if (sqlite3_column_type(st.get(), c) != SQLITE_NULL) {
      const QByteArray t = text(st.get(), c).toUtf8();
      double serial = 0;
      if (kv::ado::detail::dateFromText(t.constData(), static_cast<int>(t.size()), &serial)) v = kv::Date::fromSerial(serial);
    }
    (c == 0 ? r.from : r.to) = v;
  }
  return r;
}

namespace {
// Reads column 0 as the id and column 1, when the query has one, as the name, both as text. A
// one-column query gives empty names.
std::vector<FilterState::Item> serverItems(kv::ado::Connection& c, const QString& sql, const std::vector<kv::Value>& params) {
  std::vector<FilterState::Item> out;
  auto rs = c.execute(sql, params);
  for (rs->moveFirst(); rs->state() == 1 && !rs->eof(); rs->moveNext())
    out.push_back({rs->value(0).toStringOr(), rs->fieldCount() > 1 ? rs->value(1).toStringOr() : QString()});
  return out;
}
}  // namespace

// Items come back in Seq order, the order in which setList stored them.
std::vector<FilterState::Item> FilterState::list(const QString& user, int owner, FilterList list) const {
  if (server_)
    return serverItems(*server_,
                       QStringLiteral("SELECT ItemID, ItemName FROM FilterLists WHERE UserName = ? AND OwnerID = ? AND ListKind = ? ORDER BY Seq"),
                       {kv::Value(user), kv::Value(owner), kv::Value(filterListName(list))});
  auto st = prepare(db_, "SELECT ItemID, ItemName FROM FilterLists WHERE UserName = ?1 AND OwnerID = ?2 AND ListKind = ?3 ORDER BY Seq");
  bindText(st.get(), 1, user);
  sqlite3_bind_int(st.get(), 2, owner);
  bindText(st.get(), 3, filterListName(list));
  std::vector<Item> out;
  while (sqlite3_step(st.get()) == SQLITE_ROW) out.push_back({text(st.get(), 0), text(st.get(), 1)});
  return out;
}

std::vector<FilterState::Item> FilterState::dealers(const QString& user, int owner) const {
  if (server_)
    return serverItems(*server_, QStringLiteral("SELECT StaffID, ShortName FROM FilterDealers WHERE UserName = ? AND OwnerID = ? ORDER BY Seq"),
                       {kv::Value(user), kv::Value(owner)});
  // On SQLite the dealers come back in rowid order, which is the order setDealers inserted them.
  auto st = prepare(db_, "SELECT StaffID, ShortName FROM FilterDealers WHERE UserName = ?1 AND OwnerID = ?2 ORDER BY rowid");
  bindText(st.get(), 1, user);
  sqlite3_bind_int(st.get(), 2, owner);
  std::vector<Item> out;
  while (sqlite3_step(st.get()) == SQLITE_ROW) out.push_back({text(st.get(), 0), text(st.get(), 1)});
  return out;
}

std::vector<int> FilterState::nostro(const QString& user, int owner) const {
  if (server_) {
    std::vector<int> out;
    for (const Item& i : serverItems(*server_, QStringLiteral("SELECT NOSTRO FROM FilterNostro WHERE UserName = ? AND OwnerID = ? ORDER BY Seq"),
                                     {kv::Value(user), kv::Value(owner)}))
      out.push_back(i.id.toInt());
    return out;
  }
  auto st = prepare(db_, "SELECT NOSTRO FROM FilterNostro WHERE UserName = ?1 AND OwnerID = ?2 ORDER BY rowid");
  bindText(st.get(), 1, user);
  sqlite3_bind_int(st.get(), 2, owner);
  std::vector<int> out;
  while (sqlite3_step(st.get()) == SQLITE_ROW) out.push_back(sqlite3_column_int(st.get(), 0));
  return out;
}

// When no condition is stored, the result is an empty string.
QString FilterState::condition(const QString& user, int owner, int kind) const {
  if (server_) {
    auto rs = server_->execute(QStringLiteral("SELECT ConditionText FROM FilterConditions WHERE UserName = ? AND OwnerID = ? AND Kind = ?"),
                               {kv::Value(user), kv::Value(owner), kv::Value(kind)});
    return rs->recordCount() > 0 ? rs->value(0).toStringOr() : QString();
  }
  auto st = prepare(db_, "SELECT ConditionText FROM FilterConditions WHERE UserName = ?1 AND OwnerID = ?2 AND Kind = ?3");
  bindText(st.get(), 1, user);
  sqlite3_bind_int(st.get(), 2, owner);
  sqlite3_bind_int(st.get(), 3, kind);
  return sqlite3_step(st.get()) == SQLITE_ROW ? text(st.get(), 0) : QString();
}

// The stored text is translated anew on each call, with the deal columns for alias.
SqlCondition FilterState::conditionSql(const QString& user, int owner, int kind, const QString& alias) const {
  return translateCondition(condition(user, owner, kind), dealConditionColumns(alias));
}

}  // namespace kv::db
