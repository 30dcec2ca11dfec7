/*
 * Keeps stored procedures in two database tables and runs their SQL bodies. install writes a
 * definition inside a savepoint, and lookup reads it back, converting stored defaults with
 * convertParameterValue; native C++ bodies sit in a process-wide map behind a mutex. A
 * ProcedureContext holds the converted parameter values. runSqlBody gives each statement to
 * runStatement, taking the definition's kept statements or else splitting the body. runStatement
 * handles IF, RETURN and SET itself by evaluating their expressions as SELECTs, and sends every
 * other statement to runOne. runOne prepares, binds and steps each statement, taking it from the
 * statement cache when there is one.
 */
#include "ado/catalogue.h"

#include <sqlite3.h>

#include <map>
#include <mutex>

#include "ado/connection.h"
#include "ado/connection_p.h"
#include "ado/statementcache.h"
#include "automation/text.h"

namespace kv::ado {

namespace {

using StmtPtr = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// The returned pointer finalizes the statement when it goes out of scope, including when a later
// step throws; a failed prepare throws with the database's error instead.
StmtPtr prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc != SQLITE_OK) detail::throwSqlite(db, rc, QStringLiteral("Procedure catalogue"));
  return StmtPtr(st, sqlite3_finalize);
}

void execOrThrow(sqlite3* db, const char* sql) {
  char* err = nullptr;
  // The error text is freed at once and not used, because throwSqlite is handed the connection and
  // the result code.
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  sqlite3_free(err);
  if (rc != SQLITE_OK) detail::throwSqlite(db, rc, QStringLiteral("Procedure catalogue"));
}

// Only used for writes, so any row or error counts as failure; the caller resets or discards the
// statement afterwards.
void stepDone(sqlite3* db, sqlite3_stmt* st) {
  const int rc = sqlite3_step(st);
  if (rc != SQLITE_DONE) detail::throwSqlite(db, rc, QStringLiteral("Procedure catalogue"));
}

void bindText(sqlite3_stmt* st, int i, const QString& s) {
  const QByteArray b = s.toUtf8();
  // SQLITE_TRANSIENT makes SQLite copy the bytes, which is required because the QByteArray is
  // destroyed when this function returns.
  sqlite3_bind_text(st, i, b.constData(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
}

QString columnText(sqlite3_stmt* st, int c) {
  return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, c)), sqlite3_column_bytes(st, c));
}

// Function-local statics are built on first use, so registering a native body works even before
// other statics of the program are initialised.
std::mutex& nativeMutex() {
  static std::mutex m;
  return m;
}

std::map<QString, NativeBody>& nativeBodies() {
  static std::map<QString, NativeBody> m;
  return m;
}

// Skips blanks and comments at the start of a statement.
int skipLeading(const QString& s, int i = 0) {
  const int n = s.size();
  // An unterminated block comment runs to the end of the text. The returned index then equals the
  // size, which callers read as "nothing but comments".
  while (i < n) {
    if (s[i].isSpace()) {
      ++i;
    } else if (s.mid(i, 2) == QLatin1String("--")) {
      while (i < n && s[i] != QLatin1Char('\n')) ++i;
    } else if (s.mid(i, 2) == QLatin1String("/*")) {
      const int e = s.indexOf(QLatin1String("*/"), i + 2);
      i = e < 0 ? n : e + 2;
    } else {
      break;
    }
  }
  return i;
}

bool startsWithKeyword(const QString& s, int at, const char* kw) {
  const QLatin1String k(kw);
  // Requires a word boundary after the keyword. For example, "IF(" and "if @x" match IF, but
  // "IFNULL(" does not, because the next character 'N' is a letter.
  if (s.size() - at < k.size()) return false;
  if (QStringView(s).mid(at, k.size()).compare(k, Qt::CaseInsensitive) != 0) return false;
  return s.size() - at == k.size() || !(s[at + k.size()].isLetterOrNumber() || s[at + k.size()] == QLatin1Char('_'));
}

}  // namespace

// ---------------------------------------------------------------- Catalogue

void Catalogue::ensureTables(sqlite3* db) {
  // The parameter rows refer to the procedure by name with the same NOCASE collation, so "Total"
  // and "total" name one procedure in both tables.
  execOrThrow(db,
              "CREATE TABLE IF NOT EXISTS kv_Procedures ("
              " Name TEXT NOT NULL PRIMARY KEY COLLATE NOCASE,"
              " Body TEXT NOT NULL DEFAULT '',"
              " Native INTEGER NOT NULL DEFAULT 0);"
              "CREATE TABLE IF NOT EXISTS kv_ProcedureParameters ("
              " ProcName TEXT NOT NULL COLLATE NOCASE REFERENCES kv_Procedures(Name) ON DELETE CASCADE,"
              " Ordinal INTEGER NOT NULL,"
              " Name TEXT NOT NULL,"
              " Type INTEGER NOT NULL,"
              " Size INTEGER NOT NULL DEFAULT 0,"
              " Direction INTEGER NOT NULL DEFAULT 1,"
              " HasDefault INTEGER NOT NULL DEFAULT 0,"
              " DefaultValue,"
              " PRIMARY KEY (ProcName, Ordinal));");
}

void Catalogue::install(sqlite3* db, const ProcedureDefinition& def) {
  if (def.name.trimmed().isEmpty()) throw kv::AutomationError(adoerr::InvalidArgument, QStringLiteral("A procedure needs a name."));
  ensureTables(db);
  // The savepoint makes the delete and the inserts all-or-nothing. A bad parameter name found
  // halfway through is rolled back together with the rows already written.
  execOrThrow(db, "SAVEPOINT kv_install");
  try {
    {
      // Old parameters are deleted explicitly before the replace, so a definition with fewer
      // parameters leaves no stale ordinals behind.
      auto del = prepare(db, "DELETE FROM kv_ProcedureParameters WHERE ProcName = ?1");
      bindText(del.get(), 1, def.name);
      stepDone(db, del.get());
      auto ins = prepare(db, "INSERT OR REPLACE INTO kv_Procedures (Name, Body, Native) VALUES (?1, ?2, ?3)");
      bindText(ins.get(), 1, def.name);
      bindText(ins.get(), 2, def.body);
      sqlite3_bind_int(ins.get(), 3, def.native ? 1 : 0);
      stepDone(db, ins.get());
      auto par = prepare(db,
                         "INSERT INTO kv_ProcedureParameters (ProcName, Ordinal, Name, Type, Size, Direction, HasDefault, DefaultValue)"
                         " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      // Ordinals start at 1 and follow the vector's order; lookup reads the parameters back
      // ordered by them.
      int ordinal = 1;
      for (const ProcedureParameter& p : def.parameters) {
        // A name must be '@' followed by at least one character, so "@" alone is refused as well
        // as "Total".
        if (!p.name.startsWith(QLatin1Char('@')) || p.name.size() < 2)
          throw kv::AutomationError(adoerr::InvalidArgument,
                                    QStringLiteral("Parameter names begin with '@': \"%1\" of %2.").arg(p.name, def.name));
        // Resetting before binding lets one prepared statement insert every parameter row; the new
        // binds replace the previous values.
        sqlite3_reset(par.get());
        bindText(par.get(), 1, def.name);
        sqlite3_bind_int(par.get(), 2, ordinal++);
        bindText(par.get(), 3, p.name);
        sqlite3_bind_int(par.get(), 4, p.type);
        sqlite3_bind_int(par.get(), 5, p.size);
        sqlite3_bind_int(par.get(), 6, p.direction);
        // Only an Empty default counts as none. A Null default is stored with HasDefault 1, so it
        // stays a default the caller may omit.
        sqlite3_bind_int(par.get(), 7, p.defaultValue.isEmpty() ? 0 : 1);
        detail::bindValue(par.get(), 8, p.defaultValue);
        stepDone(db, par.get());
      }
    }
    execOrThrow(db, "RELEASE kv_install");
    // Reached only after the release succeeds, so a failed install never touches the stamp.
    detail::ProcedureCache::bumpInstallStamp();
  } catch (...) {
    // The result is ignored here so that the original exception, not a rollback error, reaches the
    // caller.
    sqlite3_exec(db, "ROLLBACK TO kv_install; RELEASE kv_install", nullptr, nullptr, nullptr);
    throw;
  }
}

std::optional<ProcedureDefinition> Catalogue::lookup(sqlite3* db, const QString& name) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT Name, Body, Native FROM kv_Procedures WHERE Name = ?1", -1, &raw, nullptr);
  if (rc != SQLITE_OK) {
    // A database without a catalogue has no procedures.
    if (QString::fromUtf8(sqlite3_errmsg(db)).contains(QLatin1String("no such table"))) return std::nullopt;
    detail::throwSqlite(db, rc, QStringLiteral("Procedure catalogue"));
  }
  StmtPtr st(raw, sqlite3_finalize);
  // The name is trimmed and compared NOCASE, so " total " finds "Total". The definition then
  // carries the stored spelling, which the parameter query below uses.
  bindText(st.get(), 1, name.trimmed());
  rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) detail::throwSqlite(db, rc, QStringLiteral("Procedure catalogue"));
  ProcedureDefinition def;
  def.name = columnText(st.get(), 0);
  def.body = columnText(st.get(), 1);
  def.native = sqlite3_column_int(st.get(), 2) != 0;
  auto ps = prepare(db,
                    "SELECT Name, Type, Size, Direction, HasDefault, DefaultValue FROM kv_ProcedureParameters"
                    " WHERE ProcName = ?1 ORDER BY Ordinal");
  bindText(ps.get(), 1, def.name);
  while ((rc = sqlite3_step(ps.get())) == SQLITE_ROW) {
    ProcedureParameter p;
    p.name = columnText(ps.get(), 0);
    p.type = static_cast<DataType>(sqlite3_column_int(ps.get(), 1));
    p.size = sqlite3_column_int(ps.get(), 2);
    p.direction = static_cast<ParameterDirection>(sqlite3_column_int(ps.get(), 3));
    // With HasDefault 0 the default stays Empty, meaning the caller must send a value. A stored
    // SQL NULL becomes Null, which convertParameterValue returns unchanged.
    if (sqlite3_column_int(ps.get(), 4)) {
      switch (sqlite3_column_type(ps.get(), 5)) {
        case SQLITE_INTEGER: p.defaultValue = kv::Value(static_cast<std::int64_t>(sqlite3_column_int64(ps.get(), 5))); break;
        case SQLITE_FLOAT: p.defaultValue = kv::Value(sqlite3_column_double(ps.get(), 5)); break;
        case SQLITE_TEXT: p.defaultValue = kv::Value(columnText(ps.get(), 5)); break;
        default: p.defaultValue = kv::Value::null(); break;
      }
      // Stored defaults pass through the same conversion as sent values, so they come back with
      // the parameter's declared type.
      p.defaultValue = convertParameterValue(p.defaultValue, p, def.name);
    }
    def.parameters.push_back(std::move(p));
  }
  if (rc != SQLITE_DONE) detail::throwSqlite(db, rc, QStringLiteral("Procedure catalogue"));
  return def;
}

QStringList Catalogue::names(sqlite3* db) {
  QStringList out;
  sqlite3_stmt* raw = nullptr;
  // A database without the catalogue tables fails to prepare and yields an empty list rather than
  // an error.
  if (sqlite3_prepare_v2(db, "SELECT Name FROM kv_Procedures ORDER BY Name", -1, &raw, nullptr) != SQLITE_OK) return out;
  StmtPtr st(raw, sqlite3_finalize);
  while (sqlite3_step(st.get()) == SQLITE_ROW) out << columnText(st.get(), 0);
  return out;
}

void Catalogue::registerNative(const QString& name, NativeBody body) {
  std::lock_guard<std::mutex> lock(nativeMutex());
  // Keys are trimmed and lowercased, matching native()'s lookup, so registering "Foo " and "foo"
  // replaces the same entry.
  nativeBodies()[name.trimmed().toLower()] = std::move(body);
}

NativeBody Catalogue::native(const QString& name) {
  std::lock_guard<std::mutex> lock(nativeMutex());
  auto it = nativeBodies().find(name.trimmed().toLower());
  // Returns a copy, so the caller can run the body after the lock is released; an empty function
  // means nothing is registered.
  return it == nativeBodies().end() ? NativeBody{} : it->second;
}

// ---------------------------------------------------------------- parameter values

kv::Value convertParameterValue(const kv::Value& v, const ProcedureParameter& p, const QString& procedure) {
  // Empty and Null both become Null before any type is consulted, so a missing value never fails
  // conversion.
  if (v.isEmpty() || v.isNull()) return kv::Value::null();
  QString text;
  try {
    switch (p.type) {
      case adSmallInt: return kv::Value(v.toInt16());
      case adInteger: return kv::Value(v.toInt32());
      case adBigInt: return kv::Value(v.toInt64());
      case adTinyInt:
      case adUnsignedTinyInt: return kv::Value(v.toByte());
      case adBoolean: return kv::Value(v.toBool());
      case adSingle:
      case adDouble:
      case adNumeric: return kv::Value(v.toDouble());
      case adCurrency: return kv::Value(v.toCurrency());
      case adDate:
      case adDBTimeStamp: {
        if (v.isString()) {
          const QByteArray t = v.toString().trimmed().toUtf8();
          double serial = 0;
          // Text is tried with the database's own date parser first; only text it rejects falls
          // back to the generic date conversion.
          if (detail::dateFromText(t.constData(), static_cast<int>(t.size()), &serial)) return kv::Value(kv::Date::fromSerial(serial));
        }
        return kv::Value(v.toDate());
      }
      case adBSTR:
      case adChar:
      case adWChar:
      case adVarChar:
      case adVarWChar:
      case adLongVarChar:
      // Text types leave the switch instead of returning, so that only they reach the length check
      // below.
      case adLongVarWChar: {
        if (v.isArray() || v.isObject()) kv::raise(kv::err::TypeMismatch);
        text = v.toString();
        break;
      }
      default:
        if (v.isArray() || v.isObject()) kv::raise(kv::err::TypeMismatch);
        return v;
    }
  } catch (const kv::AutomationError& e) {
    // The value is shown cut to 40 characters plus "..." so that a long text keeps the message
    // short.
    QString shown = v.isArray() ? QStringLiteral("an array") : v.isObject() ? QStringLiteral("an object") : v.toStringOr();
    if (shown.size() > 40) shown = shown.left(40) + QStringLiteral("...");
    throw kv::AutomationError(adoerr::DataConversion,
                              kv::fillIn(QStringLiteral("Parameter %1 of procedure %2: the value \"%3\" (%4) cannot be "
                                                        "converted to the parameter's type (%5)."),
                                         p.name, procedure, shown, v.typeName(), static_cast<int>(p.type)));
  }
  // A text longer than the parameter holds is refused, never cut.
  if (p.size > 0 && text.size() > p.size)
    throw kv::AutomationError(adoerr::DataConversion,
                              kv::fillIn(QStringLiteral("Parameter %1 of procedure %2 holds at most %3 characters; the "
                                                        "text sent has %4."),
                                         p.name, procedure, p.size, static_cast<int>(text.size())));
  // A size of 0 means no limit. With size 5, "abcde" passes and "abcdef" (6 characters) throws.
  return kv::Value(text);
}

// ---------------------------------------------------------------- statements

QStringList splitSqlStatements(const QString& text) {
  QStringList out;
  QString cur;
  const int n = text.size();
  int i = 0;
  auto flush = [&] {
    // Comments are copied into the statement text, so a piece made only of comments is dropped
    // here: skipLeading reaches its end.
    if (!cur.trimmed().isEmpty() && skipLeading(cur) < cur.size()) out << cur.trimmed();
    cur.clear();
  };
  while (i < n) {
    const QChar c = text[i];
    // Inside quotes a ';' does not split. For example, "SELECT 'a;b'; SELECT 1" gives two
    // statements, and 'it''s' stays one literal because of the doubled-close check below.
    if (c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('[') || c == QLatin1Char('`')) {
      const QChar close = c == QLatin1Char('[') ? QLatin1Char(']') : c;
      cur += c;
      ++i;
      while (i < n) {
        cur += text[i];
        if (text[i] == close) {
          // Brackets close at the first ']' with no doubling; the other quote kinds treat a
          // doubled closing character as an escaped one.
          if (close != QLatin1Char(']') && i + 1 < n && text[i + 1] == close) {
            cur += text[i + 1];
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
    } else if (c == QLatin1Char('-') && i + 1 < n && text[i + 1] == QLatin1Char('-')) {
      while (i < n && text[i] != QLatin1Char('\n')) cur += text[i++];
    } else if (c == QLatin1Char('/') && i + 1 < n && text[i + 1] == QLatin1Char('*')) {
      const int e = text.indexOf(QLatin1String("*/"), i + 2);
      const int stop = e < 0 ? n : e + 2;
      cur += text.mid(i, stop - i);
      i = stop;
    } else if (c == QLatin1Char(';')) {
      flush();
      ++i;
    } else {
      cur += c;
      ++i;
    }
  }
  flush();
  return out;
}

// ---------------------------------------------------------------- ProcedureContext

ProcedureContext::ProcedureContext(sqlite3* db, const ProcedureDefinition& def, std::vector<kv::Value> values,
                                   QString userName, const std::atomic<bool>* cancelled,
                                   detail::StatementCache* statements)
    : db_(db),
      def_(def),
      values_(std::move(values)),
      userName_(std::move(userName)),
      cancelled_(cancelled),
      statements_(statements) {
  // The values are sized to the parameter list, so indexes from paramIndex are always valid. Extra
  // values are dropped and missing ones are default-constructed.
  values_.resize(def_.parameters.size());
}

int ProcedureContext::paramIndex(const QString& name) const {
  // Names compared in place, '@' and surrounding blanks aside: this runs for every
  // value a statement binds.
  auto bareView = [](const QString& s) {
    // Views avoid copying. For example, " @Total" and "total" both reduce to "Total"/"total" and
    // compare equal ignoring case.
    QStringView v = QStringView(s).trimmed();
    if (v.startsWith(QLatin1Char('@'))) v = v.mid(1);
    return v;
  };
  const QStringView n = bareView(name);
  for (std::size_t i = 0; i < def_.parameters.size(); ++i)
    if (bareView(def_.parameters[i].name).compare(n, Qt::CaseInsensitive) == 0) return static_cast<int>(i);
  return -1;
}

const kv::Value& ProcedureContext::param(const QString& name) const {
  const int i = paramIndex(name);
  if (i < 0)
    throw kv::AutomationError(adoerr::ItemNotFound,
                              QStringLiteral("The procedure %1 has no parameter %2.").arg(def_.name, name));
  return values_[static_cast<std::size_t>(i)];
}

void ProcedureContext::setParam(const QString& name, const kv::Value& value) {
  const int i = paramIndex(name);
  if (i < 0)
    throw kv::AutomationError(adoerr::ItemNotFound,
                              QStringLiteral("The procedure %1 has no parameter %2.").arg(def_.name, name));
  // The value is converted to the parameter's type, so a SET or a native body cannot store a value
  // of the wrong type.
  values_[static_cast<std::size_t>(i)] = convertParameterValue(value, def_.parameters[static_cast<std::size_t>(i)], def_.name);
}

void ProcedureContext::checkCancelled() const { detail::checkCancelled(cancelled_); }

namespace {

struct StatementRun {
  RecordsetPtr rows;
  long changes = 0;
  bool returnedColumns = false;
};

StatementRun runOne(ProcedureContext& ctx, const QString& sql, const std::vector<kv::Value>& positional,
                    const QStringList& amounts = {}) {
  StatementRun out;
  const QByteArray utf8 = sql.toUtf8();
  const char* tail = utf8.constData();
  const char* end = tail + utf8.size();
  // The positional index is kept across all statements of the text: "UPDATE t SET a=?; UPDATE u
  // SET b=?" takes positional[0] and then positional[1].
  std::size_t nextPositional = 0;
  while (tail < end) {
    ctx.checkCancelled();
    const char* rest = nullptr;
    std::optional<detail::StatementCache::Lease> lease;
    StmtPtr own(nullptr, sqlite3_finalize);
    sqlite3_stmt* raw = nullptr;
    if (ctx.statements()) {
      // The lease keeps a cached statement for this iteration only; a statement prepared without
      // the cache is finalized by `own` when the iteration ends.
      lease.emplace(ctx.statements()->prepare(tail, static_cast<int>(end - tail), &rest, ctx.definition().name));
      raw = lease->get();
    } else {
      const int rc = sqlite3_prepare_v2(ctx.db(), tail, static_cast<int>(end - tail), &raw, &rest);
      if (rc != SQLITE_OK) detail::throwSqlite(ctx.db(), rc, QStringLiteral("Procedure %1").arg(ctx.definition().name));
      own.reset(raw);
    }
    tail = rest;
    // A tail holding only blanks or comments prepares to a null statement and is skipped.
    if (!raw) continue;
    const int np = sqlite3_bind_parameter_count(raw);
    for (int i = 1; i <= np; ++i) {
      const char* pn = sqlite3_bind_parameter_name(raw, i);
      if (!pn || pn[0] == '?') {
        if (nextPositional >= positional.size())
          throw kv::AutomationError(kv::err::WrongArgumentCount,
                                    QStringLiteral("Procedure %1: a statement has more '?' placeholders than values.").arg(ctx.definition().name));
        detail::bindValue(raw, i, positional[nextPositional++]);
        continue;
      }
      const QString pname = QString::fromUtf8(pn);
      // Only '@' names map to parameters; ':x' or '$x' placeholders get index -1 and are refused.
      const int idx = pname.startsWith(QLatin1Char('@')) ? ctx.paramIndex(pname) : -1;
      if (idx < 0)
        throw kv::AutomationError(adoerr::ItemNotFound,
                                  QStringLiteral("Procedure %1 refers to %2, which is not one of its parameters.")
                                      .arg(ctx.definition().name, pname));
      detail::bindValue(raw, i, ctx.values()[static_cast<std::size_t>(idx)]);
    }
    if (sqlite3_column_count(raw) > 0) {
      // When several statements return columns, each overwrites `rows`, so the last one wins;
      // these statements add nothing to `changes`.
      out.rows = detail::readRows(ctx.db(), raw, ctx.cancelFlag(), lease ? lease->resultSize() : nullptr, amounts);
      out.returnedColumns = true;
    } else {
      const int src = sqlite3_step(raw);
      // SQLITE_ROW is accepted too, so only the first step runs for a statement without result
      // columns.
      if (src != SQLITE_DONE && src != SQLITE_ROW)
        detail::throwSqlite(ctx.db(), src, QStringLiteral("Procedure %1").arg(ctx.definition().name));
      // Changes add up across all statements of the text.
      out.changes += sqlite3_changes(ctx.db());
    }
  }
  return out;
}

}  // namespace

RecordsetPtr ProcedureContext::query(const QString& sql, const std::vector<kv::Value>& positional, const QStringList& amounts) {
  StatementRun r = runOne(*this, sql, positional, amounts);
  recordsAffected += r.changes;
  return r.rows;
}

long ProcedureContext::exec(const QString& sql, const std::vector<kv::Value>& positional) {
  StatementRun r = runOne(*this, sql, positional);
  recordsAffected += r.changes;
  return r.changes;
}

namespace {

// Finds the ')' that closes the '(' at `open`, outside quotes; -1 when none.
int matchingParen(const QString& s, int open) {
  int depth = 0;
  for (int i = open; i < s.size(); ++i) {
    const QChar c = s[i];
    if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
      // A quoted stretch is skipped to the next identical quote, so in "(x = ')')" the ')' inside
      // quotes is not counted. A doubled quote reads as two adjacent strings and is skipped the
      // same way.
      const int e = s.indexOf(c, i + 1);
      if (e < 0) return -1;
      i = e;
    } else if (c == QLatin1Char('(')) {
      ++depth;
    } else if (c == QLatin1Char(')')) {
      if (--depth == 0) return i;
    }
  }
  return -1;
}

}  // namespace

bool ProcedureContext::runStatement(const QString& raw) {
  checkCancelled();
  const int at = skipLeading(raw);
  if (startsWithKeyword(raw, at, "IF")) {
    const int open = skipLeading(raw, at + 2);
    // The condition must start with '(' right after IF, blanks and comments aside; anything else
    // throws below.
    const int close = open < raw.size() && raw[open] == QLatin1Char('(') ? matchingParen(raw, open) : -1;
    if (close < 0)
      throw kv::AutomationError(dberr::SqlError,
                                QStringLiteral("Procedure %1: IF needs a condition in parentheses.").arg(def_.name));
    // The condition is evaluated by SQLite, with '@Name' bound, as "SELECT (<condition>)". An
    // empty result or Null counts as false.
    RecordsetPtr rs = runOne(*this, QStringLiteral("SELECT ") + raw.mid(open, close - open + 1), {}).rows;
    const kv::Value cond = (rs && rs->recordCount() > 0) ? rs->value(0) : kv::Value::null();
    if (cond.isNull() || !cond.toBool()) return false;
    // The remainder is run recursively, so it may itself be IF, RETURN or SET, and a RETURN inside
    // it ends the procedure.
    return runStatement(raw.mid(close + 1));
  }
  if (startsWithKeyword(raw, at, "RETURN")) {
    // 6 is the length of "RETURN". A bare RETURN gives a 32-bit 0.
    const QString expr = raw.mid(at + 6).trimmed();
    if (expr.isEmpty()) {
      returnValue = kv::Value(std::int32_t(0));
    } else {
      RecordsetPtr rs = runOne(*this, QStringLiteral("SELECT ") + expr, {}).rows;
      returnValue = (rs && rs->recordCount() > 0) ? rs->value(0) : kv::Value::null();
    }
    return true;  // RETURN ends the procedure
  }
  if (startsWithKeyword(raw, at, "SET")) {
    const int p = skipLeading(raw, at + 3);
    const int eq = raw.indexOf(QLatin1Char('='), p);
    const QString target = eq < 0 ? QString() : raw.mid(p, eq - p).trimmed();
    // Only an '@' target is assigned here; any other statement that begins with SET falls through
    // and goes to SQLite as written.
    if (target.startsWith(QLatin1Char('@')) && eq > 0) {
      RecordsetPtr rs = runOne(*this, QStringLiteral("SELECT ") + raw.mid(eq + 1).trimmed(), {}).rows;
      setParam(target, (rs && rs->recordCount() > 0) ? rs->value(0) : kv::Value::null());
      return false;
    }
  }
  StatementRun r = runOne(*this, raw, {});
  recordsAffected += r.changes;
  // A statement that returns columns adds a result set even when it has no rows.
  if (r.returnedColumns) results_.push_back(std::move(r.rows));
  return false;
}

void ProcedureContext::runSqlBody() {
  // Kept statements take precedence. A blank body runs nothing, whether or not statements were
  // kept.
  if (!def_.statements.isEmpty() || def_.body.trimmed().isEmpty()) {
    for (const QString& statement : def_.statements)
      if (runStatement(statement)) return;
    return;
  }
  for (const QString& statement : splitSqlStatements(def_.body))
    if (runStatement(statement)) return;
}

}  // namespace kv::ado
