/*
 * Connects the suite's ADO-style data layer to a PostgreSQL server through libpq. Values become
 * text parameters, '?' placeholders become $1, $2 …, and text-format results become Recordsets
 * with ADO data types. PgSession owns the link: it opens it from connection-string keys, runs a
 * setup script, and resets the link before a run when it is marked stale or was closed while idle.
 * A PgRun hands out queries one at a time through next() and takes their results in consume().
 * runSync drives a run blocking; startAsync drives it from a socket notifier and returns it
 * through a done callback. A cancelled async run leaves draining_ set, and settle() drains the
 * link before its next use.
 */
#include "ado/pgsession.h"

#include <QDate>
#include <QSocketNotifier>

#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#include "ado/connection_p.h"

namespace kv::ado::detail {

namespace {

// Type oids of the server's built-in types.
enum : Oid {
  kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kFloat4 = 700, kFloat8 = 701, kBpchar = 1042,
  kVarchar = 1043, kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184, kNumeric = 1700,
};

// Turns a libpq message into one line. Null gives an empty string. A leading "ERROR:  " or "FATAL:
// " is cut only when no newline and no "failed:" come before it, so a client-side "… failed:
// FATAL:  …" keeps its whole text. Newlines become spaces and runs of spaces shrink to one.
// Example: "ERROR:  relation \"x\" does not exist\n" gives "relation \"x\" does not exist".
QString trimmedMessage(const char* m) {
  QString s = QString::fromUtf8(m ? m : "").trimmed();
  // libpq prefixes server messages with the severity; keep the text after it.
  for (const char* p : {"ERROR:  ", "FATAL:  "}) {
    const int at = s.indexOf(QLatin1String(p));
    if (at >= 0 && !s.left(at).contains(QLatin1Char('\n')) && !s.left(at).contains(QLatin1String("failed:")))
      s = s.mid(at + static_cast<int>(std::strlen(p)));
  }
  s.replace(QLatin1Char('\n'), QLatin1Char(' '));
  while (s.contains(QLatin1String("  "))) s.replace(QLatin1String("  "), QLatin1String(" "));
  return s;
}

// Appends a full stop unless the text already ends with one, so that messages built around server
// text all end the same way.
QString withStop(QString s) {
  if (!s.endsWith(QLatin1Char('.'))) s += QLatin1Char('.');
  return s;
}

// Maps a column's type oid and type modifier to an ADO data type. *size is set only for varchar
// and bpchar that have a modifier, where modifier minus 4 is the size: a modifier of 34 gives 30.
// Otherwise *size is 0. Unlisted oids, text included, are read as wide strings.
DataType typeOf(Oid oid, int mod, int* size) {
  *size = 0;
  switch (oid) {
    case kBool: return adBoolean;
    case kInt8: return adBigInt;
    case kInt2: return adSmallInt;
    case kInt4: return adInteger;
    case kFloat4: return adSingle;
    case kFloat8: return adDouble;
    case kNumeric:
      // numeric(19,4) holds amounts (Currency); other numerics are read as doubles.
      if (mod >= 4 && ((mod - 4) & 0xffff) == 4) return adCurrency;
      return adDouble;
    case kDate:
    case kTimestamp:
    case kTimestampTz: return adDate;
    case kVarchar:
    case kBpchar:
      if (mod >= 4) *size = mod - 4;
      return adVarWChar;
    default: return adVarWChar;
  }
}

}  // namespace

namespace {

// Converts one non-null text cell to a Value of the column's type; the column name is used only in
// error messages. The atoi family yields 0 for text without leading digits instead of throwing.
// pgReadRows widens wide-string columns itself, so they reach the default case only when called
// from elsewhere.
kv::Value cell(const char* s, int len, DataType t, const char* column) {
  switch (t) {
    // Booleans arrive in text format as 't' or 'f'; anything other than 't' reads as false.
    case adBoolean: return kv::Value(s[0] == 't');
    case adSmallInt: return kv::Value(static_cast<std::int16_t>(std::atoi(s)));
    case adInteger: return kv::Value(static_cast<std::int32_t>(std::atol(s)));
    case adBigInt: return kv::Value(static_cast<std::int64_t>(std::atoll(s)));
    // The server writes numbers with a point whatever the user's locale; strtod would
    // read them in the locale's form (in de_DE "92.222" as 92).
    case adSingle: {
      float f = 0;
      // A failed parse leaves f untouched, so text that is not a number reads as 0. The same holds
      // for the double below.
      std::from_chars(s, s + len, f);
      return kv::Value(f);
    }
    case adDouble: {
      double d = 0;
      std::from_chars(s, s + len, d);
      return kv::Value(d);
    }
    case adCurrency: {
      if (const auto amount = amountFromText(s, len)) return kv::Value(*amount);
      throw kv::AutomationError(kv::err::Overflow, QStringLiteral("The column \"%1\" holds %2, which is not an amount or beyond the range of one.")
                                                       .arg(QString::fromUtf8(column), QString::fromLatin1(s, len)));
    }
    case adDate: {
      double serial = 0;
      // A time zone suffix (timestamptz) is dropped: the suite's dates are local.
      int n = len;
      // Characters 0–18 hold the date and seconds ("yyyy-mm-dd hh:mm:ss"). The sign search starts
      // after them, so the date's own hyphens are never taken for a zone. Example: "yyyy-mm-dd
      // hh:mm:ss.5+02" is cut to its first 21 characters, keeping the fraction.
      if (n > 19) {
        const char* tz = std::strpbrk(s + 19, "+-");
        if (tz) n = static_cast<int>(tz - s);
      }
      if (!dateFromText(s, n, &serial))
        throw kv::AutomationError(adoerr::DataConversion,
                                  QStringLiteral("The column \"%1\" holds \"%2\", which is not a date.")
                                      .arg(QString::fromUtf8(column), QString::fromUtf8(s, len)));
      return kv::Value(kv::Date::fromSerial(serial));
    }
    default: return kv::Value(QString::fromUtf8(s, len));
  }
}

// True only when poll reports the descriptor ready within timeoutMs; a time-out or a poll error
// both give false.
bool pollSocket(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

}  // namespace

// ---------------------------------------------------------------- values and text

std::optional<QByteArray> pgText(const kv::Value& v) {
  // Renders a Value as the text libpq sends for a parameter; nullopt means SQL NULL, for both
  // Empty and Null. Booleans become "1"/"0" and integers become decimal text. Doubles go through
  // to_chars, which writes the shortest form that reads back exactly, always with a point and
  // never in the locale's form. A value that is not finite is refused with Overflow rather than
  // sent.
  switch (v.type()) {
    case kv::VarType::Empty:
    case kv::VarType::Null: return std::nullopt;
    case kv::VarType::Boolean: return QByteArray(v.toBool() ? "1" : "0");
    case kv::VarType::Byte:
    case kv::VarType::Int16:
    case kv::VarType::Int32:
    case kv::VarType::Int64: return QByteArray::number(static_cast<qlonglong>(v.toInt64()));
    case kv::VarType::Single:
    case kv::VarType::Double: {
      char buf[64];
      const double d = v.toDouble();
      if (!std::isfinite(d)) throw kv::AutomationError(kv::err::Overflow, QStringLiteral("A number that is not finite cannot be sent to the database."));
      const auto r = std::to_chars(buf, buf + sizeof buf, d);
      return QByteArray(buf, static_cast<int>(r.ptr - buf));
    }
    case kv::VarType::Currency: {
      const std::int64_t scaled = v.toCurrency().scaled;
      // The magnitude is taken as unsigned so that the most negative int64 does not overflow when
      // negated. Example: scaled -12345 gives "-1.2345", and scaled 50 gives "0.0050".
      const std::uint64_t a = scaled < 0 ? 0 - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
      QByteArray t = scaled < 0 ? "-" : "";
      t += QByteArray::number(static_cast<qulonglong>(a / 10000));
      t += '.';
      t += QByteArray::number(static_cast<qulonglong>(a % 10000)).rightJustified(4, '0');
      return t;
    }
    case kv::VarType::Date: return dateToText(v.toDate()).toUtf8();
    case kv::VarType::String: return textValue(v.toString());
    default:
      throw kv::AutomationError(kv::err::TypeMismatch,
                                QStringLiteral("A value of type %1 cannot be sent to the database.").arg(v.typeName()));
  }
}

QByteArray pgPlaceholders(const QString& sql, int* count) {
  const QByteArray in = sql.toUtf8();
  QByteArray out;
  out.reserve(in.size() + 16);
  int n = 0;
  const int len = static_cast<int>(in.size());
  for (int i = 0; i < len; ++i) {
    const char c = in[i];
    if (c == '\'' || c == '"') {
      out += c;
      for (++i; i < len; ++i) {
        out += in[i];
        if (in[i] == c) {
          // A doubled quote is an escaped quote inside the string: 'it''s' stays one string, and
          // the scan goes on past both quotes.
          if (i + 1 < len && in[i + 1] == c) {
            out += in[++i];
            continue;
          }
          break;
        }
      }
    } else if (c == '-' && i + 1 < len && in[i + 1] == '-') {
      while (i < len && in[i] != '\n') out += in[i++];
      // The newline that ends the comment is copied here, and the loop's ++i moves past it.
      // Without a newline the comment runs to the end of the text.
      if (i < len) out += in[i];
    } else if (c == '/' && i + 1 < len && in[i + 1] == '*') {
      const int e = in.indexOf("*/", i + 2);
      const int stop = e < 0 ? len : e + 2;
      out += in.mid(i, stop - i);
      i = stop - 1;
    } else if (c == '?') {
      out += '$';
      out += QByteArray::number(++n);
    } else {
      out += c;
    }
  }
  if (count) *count = n;
  return out;
}

// Builds an open Recordset from a text-format libpq result. Each column becomes a nullable field
// with typeOf's type and size; each row is then converted cell by cell, with SQL NULL as Null. The
// cursor is put on the first row only when there is one. names keeps the UTF-8 column names so
// cell() can name the column in its errors.
RecordsetPtr pgReadRows(pg_result* r) {
  const int n = PQnfields(r);
  std::vector<DataType> types(n);
  std::vector<QByteArray> names(n);
  RecordsetPtr rs = Recordset::create();
  for (int c = 0; c < n; ++c) {
    int size = 0;
    types[c] = typeOf(PQftype(r, c), PQfmod(r, c), &size);
    names[c] = PQfname(r, c);
    rs->appendField(QString::fromUtf8(names[c]), types[c], size, adFldIsNullable | adFldMayBeNull);
  }
  rs->open();
  const int rows = PQntuples(r);
  rs->reserve(rows);
  // row and the per-column string buffers are reused for every row instead of being rebuilt for
  // each one.
  std::vector<kv::Value> row(n);
  std::vector<QString> buffers(n);
  for (int i = 0; i < rows; ++i) {
    for (int c = 0; c < n; ++c) {
      if (PQgetisnull(r, i, c)) {
        row[c] = kv::Value::null();
        continue;
      }
      const char* s = PQgetvalue(r, i, c);
      const int len = PQgetlength(r, i, c);
      if (types[c] == adVarWChar) {
        // As in the SQLite reader: one buffer per column, ASCII widened directly.
        bool ascii = true;
        for (int k = 0; k < len && ascii; ++k) ascii = static_cast<unsigned char>(s[k]) < 0x80;
        // row[c] is cleared before the column's buffer is rewritten, so the row no longer holds
        // the previous row's value while b changes.
        row[c] = kv::Value();
        QString& b = buffers[c];
        if (ascii) {
          b.resize(len);
          QChar* d = b.data();
          // ASCII bytes map one to one onto UTF-16 code units, so the UTF-8 decoder is skipped. A
          // single byte of 0x80 or above sends the whole cell through fromUtf8.
          for (int k = 0; k < len; ++k) d[k] = QChar(static_cast<char16_t>(s[k]));
        } else {
          b = QString::fromUtf8(s, len);
        }
        row[c] = kv::Value(b);
        continue;
      }
      row[c] = cell(s, len, types[c], names[c].constData());
    }
    rs->appendRow(row);
  }
  if (rs->recordCount() > 0) rs->moveFirst();
  return rs;
}

// ---------------------------------------------------------------- session

struct PgSession::AsyncState {
  // The run in flight; finishAsync hands it to done, so the caller gets it back with its outcome.
  std::unique_ptr<PgRun> run;
  std::unique_ptr<QSocketNotifier> notifier;
  std::function<void(std::unique_ptr<PgRun>)> done;
  // The first error of the run; results that arrive after it are cleared without being consumed.
  std::optional<kv::AutomationError> error;
  // Holds the time-out prelude while it is the query in flight, so its result is never passed to
  // the run's consume().
  std::optional<PgQuery> prelude;
  // Set once failAsync has sent the run's rollback. Results are then discarded, and the end of
  // that query finishes the run.
  bool rollingBack = false;
  // Copied from generation_ at start. Queued callbacks and the onReadable loop compare it with the
  // current state to detect that their run was replaced or ended.
  quint64 generation = 0;
};

PgSession::PgSession() = default;

// Closing cancels an async run without calling its done callback and joins any cancel thread.
PgSession::~PgSession() { close(); }

// Wraps the name in double quotes and doubles quotes inside it: a"b becomes "a""b".
QByteArray PgSession::quoteIdentifier(const QString& name) {
  QByteArray b = name.toUtf8();
  b.replace('"', "\"\"");
  return '"' + b + '"';
}

// Closes any current link, then builds libpq keywords from the connection string, taking the first
// non-empty alias of each key. A non-empty user or password argument overrides the string's value.
// The connect itself blocks. If the setup script fails afterwards, the link is closed and the
// error rethrown, so open either leaves a set-up session or none.
void PgSession::open(const ConnectionString& cs, const QString& user, const QString& password, int connectTimeoutSeconds,
                     const QStringList& settings, const QByteArray& setup) {
  close();
  auto first = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
      const QString v = cs.value(QLatin1String(k));
      if (!v.isEmpty()) return v;
    }
    return QString();
  };
  // keys_ and values_ own the UTF-8 bytes that the pointer arrays below point into; they are
  // cleared whenever the link is dropped.
  keys_.clear();
  values_.clear();
  auto add = [&](const char* k, const QString& v) {
    if (v.isEmpty()) return;
    keys_ << QByteArray(k);
    values_ << v.toUtf8();
  };
  const QString host = first({"Host", "Server", "Data Source"});
  add("host", host);
  add("port", first({"Port"}));
  add("dbname", first({"Database", "Initial Catalog"}));
  add("user", user.isEmpty() ? first({"User ID", "UID", "User"}) : user);
  add("password", password.isEmpty() ? first({"Password", "PWD"}) : password);
  add("sslmode", first({"SSL Mode", "SslMode"}));
  // A time-out below 2 seconds, zero and negatives included, becomes 2.
  add("connect_timeout", QString::number(std::max(2, connectTimeoutSeconds)));
  add("application_name", QStringLiteral("Korvane"));
  add("client_encoding", QStringLiteral("UTF8"));
  // ISO dates, and doubles written so that they read back exactly.
  QString options = QStringLiteral("-c datestyle=ISO,YMD -c extra_float_digits=1 -c intervalstyle=postgres");
  // Each extra setting becomes another -c server option, so settings are given as name=value
  // assignments.
  for (const QString& setting : settings) options += QStringLiteral(" -c ") + setting;
  add("options", options);

  // libpq takes parallel keyword and value arrays ending in null pointers. Keys whose value was
  // empty were never added, so libpq's defaults apply to them.
  std::vector<const char*> k, v;
  for (int i = 0; i < keys_.size(); ++i) {
    k.push_back(keys_[i].constData());
    v.push_back(values_[i].constData());
  }
  k.push_back(nullptr);
  v.push_back(nullptr);
  // expand_dbname 0: a database name is only a name, never more connection items.
  PGconn* c = PQconnectdbParams(k.data(), v.data(), 0);
  if (!c) throw kv::AutomationError(dberr::CannotOpen, QStringLiteral("The database server cannot be reached: out of memory."));
  if (PQstatus(c) != CONNECTION_OK) {
    const QString why = trimmedMessage(PQerrorMessage(c));
    PQfinish(c);
    keys_.clear();
    values_.clear();
    throw kv::AutomationError(dberr::CannotOpen, withStop(QStringLiteral("The database server refused the log-on: %1").arg(why)));
  }
  // Server notices (a role already granted, a transaction already open) are not
  // errors; they are left out of the program's error output.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  conn_ = c;
  user_ = QString::fromUtf8(PQuser(c));
  // -1 marks the server's statement_timeout as unknown, so the next prelude always sends a SET.
  timeoutSet_ = -1;
  setup_ = setup;
  try {
    runSetup();
  } catch (...) {
    close();
    throw;
  }
}

// Runs setup_ as a single simple-protocol query, which may hold several statements; it is called
// after open and after every reset. If it fails, a transaction it left open is rolled back before
// the throw, so the link is idle again.
void PgSession::runSetup() {
  if (setup_.isEmpty()) return;
  PGresult* r = PQexec(conn_, setup_.constData());
  const ExecStatusType st = PQresultStatus(r);
  const QString why = trimmedMessage(PQresultErrorMessage(r));
  PQclear(r);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return;
  if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) PQclear(PQexec(conn_, "ROLLBACK"));
  throw kv::AutomationError(dberr::CannotOpen, withStop(QStringLiteral("The session cannot be set up after the log-on: %1").arg(why)));
}

// An async run is cancelled first (its done is never called). The cancel thread is joined so that
// no thread outlives the link. A pending drain is dropped because the link itself goes away.
void PgSession::close() {
  if (async_) cancel();
  draining_ = false;
  finishCancel();
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  keys_.clear();
  values_.clear();
}

QString PgSession::databaseName() const { return conn_ ? QString::fromUtf8(PQdb(conn_)) : QString(); }

// Prepares the link before each run. First it settles what a cancelled run left; that drain may
// mark the link stale. The link is reused when its status is OK, it is not stale and the idle
// check finds it alive. Otherwise PQreset reconnects with the same parameters, the time-out
// setting is forgotten and setup runs again.
void PgSession::ensureConnected() {
  if (conn_) settle();
  if (!conn_) throw kv::AutomationError(dberr::ConnectionClosed, QStringLiteral("Operation is not allowed when the connection is closed."));
  if (PQstatus(conn_) == CONNECTION_OK && !stale_ && !idleLinkClosed()) return;
  stale_ = false;
  PQreset(conn_);
  timeoutSet_ = -1;
  if (PQstatus(conn_) != CONNECTION_OK)
    throw kv::AutomationError(dberr::CannotOpen,
                              withStop(QStringLiteral("The connection to the database server was lost and cannot be opened again: %1")
                                           .arg(trimmedMessage(PQerrorMessage(conn_)))));
  runSetup();
}

// Tells whether the server closed an idle link. While a run is in flight or a drain is pending,
// waiting data belongs to a query, so the answer is false without looking. At most four
// non-blocking reads are made and notifications are discarded. A read that fails or leaves the
// link bad means closed.
bool PgSession::idleLinkClosed() {
  if (async_ || draining_) return false;
  // An idle session hears from the server only when the session ends (the server
  // stopped or restarted, the session was terminated): read what is there.
  for (int turn = 0; turn < 4; ++turn) {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    const PGTransactionStatusType before = PQtransactionStatus(conn_);
    const bool read = PQconsumeInput(conn_) != 0;
    while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
    if (read && PQstatus(conn_) == CONNECTION_OK) continue;
    // A transaction of the caller's went with the link: that is an error of this
    // run, not something a new link could hide; the run after it connects again.
    if (before == PQTRANS_INTRANS || before == PQTRANS_INERROR) {
      stale_ = true;
      throw kv::AutomationError(dberr::ConnectionLost,
                                withStop(QStringLiteral("The connection to the database server was lost (%1); the next run connects again")
                                             .arg(trimmedMessage(PQerrorMessage(conn_)))));
    }
    // No transaction was open, so a fresh link loses nothing and ensureConnected resets silently.
    return true;
  }
  return PQstatus(conn_) != CONNECTION_OK;
}

// Always throws. A link that is no longer OK gives ConnectionLost, with "no answer" when libpq has
// no message. Otherwise it gives SqlError with libpq's message, prefixed by context when one is
// given.
void PgSession::throwConnectionError(const QString& context) {
  const QString why = trimmedMessage(PQerrorMessage(conn_));
  if (PQstatus(conn_) != CONNECTION_OK)
    throw kv::AutomationError(dberr::ConnectionLost,
                              withStop(QStringLiteral("The connection to the database server was lost (%1); the next run connects again")
                                           .arg(why.isEmpty() ? QStringLiteral("no answer") : why)));
  throw kv::AutomationError(dberr::SqlError, withStop(context.isEmpty() ? why : QStringLiteral("%1: %2").arg(context, why)));
}

// Classifies a failed result. SQLSTATE 57014, a cancelled statement, becomes Cancelled when
// cancel() asked for it and Timeout otherwise, since statement_timeout ends statements the same
// way. A bad link or a state of class 08 or 57P becomes ConnectionLost. Anything else is SqlError:
// the primary message with the detail in parentheses.
kv::AutomationError PgSession::resultError(pg_result* r) const {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const QString msg = trimmedMessage(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY));
  if (state && !std::strcmp(state, "57014")) {
    if (cancelRequested_) return kv::AutomationError(dberr::Cancelled, QStringLiteral("Operation cancelled."));
    return kv::AutomationError(dberr::Timeout, QStringLiteral("Query timeout expired."));
  }
  if (PQstatus(conn_) != CONNECTION_OK || (state && (state[0] == '0' && state[1] == '8')) ||
      (state && !std::strncmp(state, "57P", 3)))
    return kv::AutomationError(dberr::ConnectionLost,
                               withStop(QStringLiteral("The connection to the database server was lost (%1); the next run connects again")
                                            .arg(msg.isEmpty() ? trimmedMessage(PQerrorMessage(conn_)) : msg)));
  QString text = msg.isEmpty() ? trimmedMessage(PQresultErrorMessage(r)) : msg;
  if (const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) text += QStringLiteral(" (%1)").arg(trimmedMessage(detail));
  return kv::AutomationError(dberr::SqlError, withStop(text));
}

// Returns the statement_timeout SET to send before a run, or nullopt when the server already has
// the wanted value. Negative time-outs count as 0. timeoutSet_ is updated at once; error paths
// reset it to -1 so the next run sends the SET again. Example: 30 seconds gives "SET
// statement_timeout = 30000", and a following run with 30 sends nothing.
std::optional<PgQuery> PgSession::prelude(int timeoutSeconds) {
  const int wanted = std::max(0, timeoutSeconds);
  if (wanted == timeoutSet_) return std::nullopt;
  PgQuery q;
  // No time-out of the command's own leaves the database's default in force (the deal
  // database sets one), so that no statement runs on the server without end.
  q.sql = wanted == 0 ? QByteArray("SET statement_timeout TO DEFAULT")
                      : "SET statement_timeout = " + QByteArray::number(static_cast<qlonglong>(wanted) * 1000);
  q.simple = true;
  timeoutSet_ = wanted;
  return q;
}

// Queues a query without waiting for its results. A simple query uses the simple protocol and may
// hold several statements without parameters. Otherwise the extended protocol is used, with text
// parameters and text results; nullopt values are sent as NULL, and with no types the server
// infers them. A query that cannot be queued throws.
void PgSession::send(const PgQuery& q) {
  int ok = 0;
  if (q.simple) {
    ok = PQsendQuery(conn_, q.sql.constData());
  } else {
    std::vector<const char*> vals;
    vals.reserve(q.values.size());
    for (const auto& v : q.values) vals.push_back(v ? v->constData() : nullptr);
    ok = PQsendQueryParams(conn_, q.sql.constData(), static_cast<int>(vals.size()),
                           q.types.empty() ? nullptr : reinterpret_cast<const Oid*>(q.types.data()), vals.data(), nullptr,
                           nullptr, 0);
  }
  if (!ok) throwConnectionError({});
}

// Drives a run blocking. The prelude goes first, and its results are not consumed; then each query
// from next() runs until next() returns nullopt. Every result of a query is read even after an
// error, so the link is idle for the next command, and only the first error is kept. On error the
// time-out setting may be forgotten, the run's open transaction rolled back and the error
// rethrown.
void PgSession::runSync(PgRun& run, int timeoutSeconds) {
  ensureConnected();
  if (async_)
    throw kv::AutomationError(dberr::StillExecuting,
                              QStringLiteral("Operation cannot be performed while the connection is executing asynchronously."));
  cancelRequested_ = false;
  std::optional<PgQuery> q = prelude(timeoutSeconds);
  bool preludeRun = q.has_value();
  if (!q) q = run.next();
  std::optional<kv::AutomationError> error;
  while (q) {
    send(*q);
    // A null result marks the end of this query; reading up to it leaves the link free for the
    // next send.
    while (PGresult* r = PQgetResult(conn_)) {
      const ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
        if (!error) error = resultError(r);
      } else if (!error && !preludeRun) {
        try {
          run.consume(r);
        } catch (const kv::AutomationError& e) {
          error = e;
        }
      }
      PQclear(r);
    }
    // A link that dropped without an error result still fails the run.
    if (!error && PQstatus(conn_) != CONNECTION_OK) {
      try {
        throwConnectionError({});
      } catch (const kv::AutomationError& e) {
        error = e;
      }
    }
    if (error) break;
    // Only the first query sent can be the prelude.
    preludeRun = false;
    try {
      q = run.next();
    } catch (const kv::AutomationError& e) {
      error = e;
      break;
    }
  }
  if (error) {
    if (error->number() == dberr::ConnectionLost || PQstatus(conn_) != CONNECTION_OK) timeoutSet_ = -1;
    // The run names its own rollback statement for the transaction it opened; the result is
    // discarded.
    if (PQstatus(conn_) == CONNECTION_OK && run.inTransaction) PQclear(PQexec(conn_, run.rollback.constData()));
    if (error->number() == dberr::Timeout || error->number() == dberr::Cancelled) timeoutSet_ = -1;
    throw *error;
  }
}

// Starts a run without blocking. An async run in flight is cancelled, its done never called. The
// prelude or the run's first query is sent, and a read notifier on the socket drives onReadable.
// When there is nothing to send, completion is queued, so done never runs inside startAsync. If
// send throws, the new state is dropped and async_ stays empty.
void PgSession::startAsync(std::unique_ptr<PgRun> run, int timeoutSeconds, std::function<void(std::unique_ptr<PgRun>)> done) {
  if (async_) cancel();
  ensureConnected();
  cancelRequested_ = false;
  auto st = std::make_unique<AsyncState>();
  st->run = std::move(run);
  st->done = std::move(done);
  st->generation = ++generation_;
  std::optional<PgQuery> q = prelude(timeoutSeconds);
  const bool isPrelude = q.has_value();
  if (!q) q = st->run->next();
  if (!q) {
    // Nothing to send: complete on the next turn of the event loop.
    async_ = std::move(st);
    const quint64 gen = async_->generation;
    // If a later run or a cancel replaced or cleared async_ before this call runs, the generation
    // differs and nothing happens.
    QMetaObject::invokeMethod(this, [this, gen] { if (async_ && async_->generation == gen) finishAsync(); }, Qt::QueuedConnection);
    return;
  }
  // The prelude is remembered only when it is the query just sent, so that its result is kept from
  // consume().
  st->prelude = isPrelude ? q : std::nullopt;
  send(*q);
  st->notifier = std::make_unique<QSocketNotifier>(PQsocket(conn_), QSocketNotifier::Read);
  connect(st->notifier.get(), &QSocketNotifier::activated, this, &PgSession::onReadable);
  async_ = std::move(st);
}

// Reads what the socket holds, then handles each complete result without blocking; PQisBusy false
// means PQgetResult will not wait. A null result ends the current query: a rollback then finishes
// the run, an error fails it, and otherwise the next query is sent. The generation check stops the
// loop once failAsync, finishAsync or a done callback that starts a new run has changed async_.
void PgSession::onReadable() {
  if (!async_) return;
  const quint64 gen = async_->generation;
  if (!PQconsumeInput(conn_)) {
    try {
      throwConnectionError({});
    } catch (const kv::AutomationError& e) {
      failAsync(e);
    }
    return;
  }
  while (async_ && async_->generation == gen && !PQisBusy(conn_)) {
    PGresult* r = PQgetResult(conn_);
    if (r) {
      const ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
        if (!async_->error) async_->error = resultError(r);
      } else if (!async_->error && !async_->prelude && !async_->rollingBack) {
        try {
          async_->run->consume(r);
        } catch (const kv::AutomationError& e) {
          async_->error = e;
        }
      }
      PQclear(r);
      continue;
    }
    // The current query is complete.
    if (async_->rollingBack) {
      finishAsync();
      return;
    }
    if (async_->error) {
      failAsync(*async_->error);
      return;
    }
    // From now on results belong to the run's own queries.
    async_->prelude.reset();
    std::optional<PgQuery> q;
    try {
      q = async_->run->next();
      if (!q) {
        finishAsync();
        return;
      }
      send(*q);
    } catch (const kv::AutomationError& e) {
      failAsync(e);
      return;
    }
  }
  // A link that dropped with no results left to read fails the run here.
  if (async_ && async_->generation == gen && PQstatus(conn_) != CONNECTION_OK) {
    try {
      throwConnectionError({});
    } catch (const kv::AutomationError& e) {
      failAsync(e);
    }
  }
}

// Stores the error in the run's outcome. The time-out setting is forgotten after a time-out,
// cancel or lost link. When the link is alive and the run opened a transaction, its rollback is
// sent once, and onReadable finishes the run when that query ends. If no rollback is needed, or it
// cannot be queued, the run finishes at once.
void PgSession::failAsync(const kv::AutomationError& e) {
  async_->error = e;
  async_->run->outcome.error = std::make_shared<kv::AutomationError>(e);
  if (e.number() == dberr::Timeout || e.number() == dberr::Cancelled || e.number() == dberr::ConnectionLost) timeoutSet_ = -1;
  if (PQstatus(conn_) == CONNECTION_OK && async_->run->inTransaction && !async_->rollingBack) {
    async_->rollingBack = true;
    PgQuery rb;
    rb.sql = async_->run->rollback;
    rb.simple = true;
    try {
      send(rb);
      return;  // finishes when the rollback completes
    } catch (const kv::AutomationError&) {
    }
  }
  finishAsync();
}

// async_ is emptied before done is called, so done may start another run on this session. The
// run's outcome gets the stored error unless failAsync already set one. Without a done callback
// the run is dropped.
void PgSession::finishAsync() {
  std::unique_ptr<AsyncState> st = std::move(async_);
  st->notifier.reset();
  if (st->error && !st->run->outcome.error) st->run->outcome.error = std::make_shared<kv::AutomationError>(*st->error);
  if (st->done) st->done(std::move(st->run));
}

// Waits up to budgetMs in total for the link to finish what a cancelled run left, discarding every
// result, then rolls back a transaction still open. A broken link counts as finished, since
// ensureConnected notices it. Only running out of time, or a rollback that cannot be queued, marks
// the link stale for a reset. Example: with 5000, both reads share the five seconds, and left() at
// 0 makes each poll return at once.
void PgSession::drain(int budgetMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
  auto left = [&] {
    return static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
  };
  auto readAll = [&]() -> bool {
    for (;;) {
      // True when the link is broken or every result has been read; false only when the poll timed
      // out or failed.
      if (PQstatus(conn_) != CONNECTION_OK) return true;
      while (PQisBusy(conn_)) {
        if (!pollSocket(PQsocket(conn_), POLLIN, left())) return false;
        if (!PQconsumeInput(conn_)) return true;
      }
      PGresult* r = PQgetResult(conn_);
      if (!r) return true;
      PQclear(r);
    }
  };
  bool ok = readAll();
  if (ok && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    ok = PQsendQuery(conn_, "ROLLBACK") && readAll();
  }
  // The server did not answer in time: the next run opens a new link.
  if (!ok) stale_ = true;
}

// Drops the async run without calling done and sets cancelRequested_, so a 57014 result reads as
// Cancelled. The time-out setting is forgotten. With a live link, a cancel request goes out from a
// thread and draining_ is set, so that settle() drains the link before it is used again. Any
// earlier cancel thread is joined first because only one is kept; the thread frees its own cancel
// object.
void PgSession::cancel() {
  if (!async_) return;
  std::unique_ptr<AsyncState> st = std::move(async_);
  st->notifier.reset();
  cancelRequested_ = true;
  timeoutSet_ = -1;
  if (PQstatus(conn_) != CONNECTION_OK) return;
  // The cancel request opens a connection of its own to the server, which can take
  // longer than a user should wait: it goes out from a thread, and the connection
  // is drained before its next use.
  finishCancel();
  if (PGcancel* c = PQgetCancel(conn_)) {
    cancelThread_ = std::thread([c] {
      char buf[256];
      PQcancel(c, buf, sizeof buf);
      PQfreeCancel(c);
    });
  }
  draining_ = true;
}

// Sends data to a COPY … FROM STDIN statement in one piece, blocking. A statement that does not
// put the link into COPY IN is thrown as a result error. Every result is then read; the first
// server error is thrown, and a failed send with no server error is thrown as a connection or
// "Copying rows" error.
void PgSession::copyIn(const QByteArray& copySql, const QByteArray& data) {
  ensureConnected();
  if (async_)
    throw kv::AutomationError(dberr::StillExecuting,
                              QStringLiteral("Operation cannot be performed while the connection is executing asynchronously."));
  PGresult* r = PQexec(conn_, copySql.constData());
  if (PQresultStatus(r) != PGRES_COPY_IN) {
    const kv::AutomationError e = resultError(r);
    PQclear(r);
    throw e;
  }
  PQclear(r);
  bool ok = PQputCopyData(conn_, data.constData(), static_cast<int>(data.size())) == 1;
  // Ending the copy with a message makes the server fail the COPY, so no partial set of rows is
  // kept. The copy is ended even when the data failed, to bring the link out of COPY IN.
  ok = PQputCopyEnd(conn_, ok ? nullptr : "the rows could not be sent") == 1 && ok;
  std::optional<kv::AutomationError> error;
  while (PGresult* res = PQgetResult(conn_)) {
    if (PQresultStatus(res) != PGRES_COMMAND_OK && !error) error = resultError(res);
    PQclear(res);
  }
  if (error) throw *error;
  if (!ok) throwConnectionError(QStringLiteral("Copying rows"));
}

void PgSession::finishCancel() {
  if (cancelThread_.joinable()) cancelThread_.join();
}

// Acts only once after a cancel. The cancel thread is joined first so the request has gone out,
// then the link is drained with a five-second budget.
void PgSession::settle() {
  if (!draining_) return;
  draining_ = false;
  finishCancel();
  drain(5000);
}

// ---------------------------------------------------------------- catalogue

namespace {

// Maps a type name as format_type writes it. Unlike typeOf, every numeric becomes Currency
// whatever its scale, and every timestamp variant becomes a date; unknown names are wide strings.
DataType typeFromName(const QString& t) {
  if (t == QLatin1String("integer")) return adInteger;
  if (t == QLatin1String("smallint")) return adSmallInt;
  if (t == QLatin1String("bigint")) return adBigInt;
  if (t == QLatin1String("boolean")) return adBoolean;
  if (t == QLatin1String("double precision")) return adDouble;
  if (t == QLatin1String("real")) return adSingle;
  if (t.startsWith(QLatin1String("numeric"))) return adCurrency;
  if (t == QLatin1String("date") || t.startsWith(QLatin1String("timestamp"))) return adDate;
  return adVarWChar;
}

// The value of a default expression as the server writes it back: NULL::type,
// 'text'::type, a number, (-1).
kv::Value defaultFromText(QString t) {
  t = t.trimmed();
  while (t.startsWith(QLatin1Char('(')) && t.endsWith(QLatin1Char(')'))) t = t.mid(1, t.size() - 2).trimmed();
  if (t.startsWith(QLatin1String("NULL"), Qt::CaseInsensitive)) return kv::Value::null();
  if (t.startsWith(QLatin1Char('\''))) {
    QString s;
    for (int i = 1; i < t.size(); ++i) {
      if (t[i] == QLatin1Char('\'')) {
        if (i + 1 < t.size() && t[i + 1] == QLatin1Char('\'')) {
          s += QLatin1Char('\'');
          ++i;
          continue;
        }
        break;
      }
      s += t[i];
    }
    return kv::Value(s);
  }
  if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return kv::Value(true);
  if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) return kv::Value(false);
  const int cast = t.indexOf(QLatin1String("::"));
  if (cast >= 0) t = t.left(cast).trimmed();
  while (t.startsWith(QLatin1Char('(')) && t.endsWith(QLatin1Char(')'))) t = t.mid(1, t.size() - 2).trimmed();
  bool ok = false;
  const qlonglong i = t.toLongLong(&ok);
  if (ok) return kv::Value(static_cast<std::int64_t>(i));
  const double d = t.toDouble(&ok);
  if (ok) return kv::Value(d);
  return kv::Value(t);
}

// Procedures of the catalogue are functions in the schemas of the search path that
// hand their result sets back through the output parameter "@RESULTS".
const char* kCatalogueFilter =
    " FROM pg_proc p"
    " WHERE p.pronamespace IN (SELECT oid FROM pg_namespace WHERE nspname = ANY (current_schemas(false)))"
    "   AND '@RESULTS' = ANY (p.proargnames) AND p.proname NOT LIKE 'kv\\_%'";

}  // namespace

// Finds one catalogue procedure by name, ignoring case, with one row per argument. Types come from
// proallargtypes when output arguments exist and from proargtypes otherwise, and a missing
// proargmodes counts as all input. Rows with different oids mean overloads and throw. @RESULTS and
// @RETURN_VALUE are left out, and names get an '@' when they lack one. Modes o and b become Output
// and InputOutput; any other mode is input. No rows gives nullopt.
std::optional<ProcedureDefinition> PgSession::lookupProcedure(const QString& name) {
  class LookupRun : public PgRun {
   public:
    explicit LookupRun(QString n) : name(std::move(n)) {}
    std::optional<PgQuery> next() override {
      if (sent) return std::nullopt;
      sent = true;
      PgQuery q;
      q.sql = QByteArray(
                  "SELECT p.proname, a.ord, a.name, a.mode::text, format_type(a.typ, NULL),"
                  " pg_get_function_arg_default(p.oid, a.ord::int), p.oid"
                  " FROM pg_proc p"
                  " CROSS JOIN LATERAL unnest(coalesce(p.proallargtypes, p.proargtypes::oid[]), p.proargnames,"
                  "   coalesce(p.proargmodes, array_fill('i'::\"char\", ARRAY[p.pronargs::int])))"
                  "   WITH ORDINALITY AS a(typ, name, mode, ord)"
                  " WHERE p.pronamespace IN (SELECT oid FROM pg_namespace WHERE nspname = ANY (current_schemas(false)))"
                  "   AND '@RESULTS' = ANY (p.proargnames) AND p.proname NOT LIKE 'kv\\_%' AND lower(p.proname) = lower($1)"
                  " ORDER BY p.oid, a.ord");
      q.values.push_back(name.trimmed().toUtf8());
      return q;
    }
    void consume(pg_result* r) override { rows = pgReadRows(r); }
    QString name;
    bool sent = false;
    RecordsetPtr rows;
  };
  LookupRun run(name);
  // Catalogue queries run with a 30-second statement time-out.
  runSync(run, 30);
  if (!run.rows || run.rows->recordCount() == 0) return std::nullopt;
  ProcedureDefinition def;
  kv::Value firstOid;
  for (run.rows->moveFirst(); !run.rows->eof(); run.rows->moveNext()) {
    const kv::Value oid = run.rows->value(6);
    // firstOid is empty only on the first row, so each later row's oid is compared with it.
    if (firstOid.isEmpty()) firstOid = oid;
    else if (kv::compare(firstOid, oid) != 0)
      throw kv::AutomationError(dberr::SqlError,
                                QStringLiteral("The database server has more than one procedure named %1.").arg(name.trimmed()));
    def.name = run.rows->value(0).toString();
    const QString pname = run.rows->value(2).toStringOr();
    const QString mode = run.rows->value(3).toStringOr();
    if (pname == QLatin1String("@RESULTS") || pname == QLatin1String("@RETURN_VALUE")) continue;
    ProcedureParameter p;
    p.name = pname.startsWith(QLatin1Char('@')) ? pname : QLatin1Char('@') + pname;
    p.type = typeFromName(run.rows->value(4).toStringOr());
    p.direction = mode == QLatin1String("o")   ? adParamOutput
                  : mode == QLatin1String("b") ? adParamInputOutput
                                               : adParamInput;
    const kv::Value d = run.rows->value(5);
    // The default is parsed from the server's text and then converted to the parameter's type.
    if (!d.isNull() && !d.isEmpty()) p.defaultValue = convertParameterValue(defaultFromText(d.toString()), p, def.name);
    def.parameters.push_back(std::move(p));
  }
  def.native = false;
  return def;
}

// Returns each catalogue procedure name once, sorted ignoring case. The filter skips names that
// begin with kv_; the backslash makes the underscore literal in LIKE.
QStringList PgSession::procedureNames() {
  class NamesRun : public PgRun {
   public:
    std::optional<PgQuery> next() override {
      if (sent) return std::nullopt;
      sent = true;
      PgQuery q;
      q.sql = QByteArray("SELECT DISTINCT p.proname::text") + kCatalogueFilter;
      return q;
    }
    void consume(pg_result* r) override {
      for (int i = 0; i < PQntuples(r); ++i) names << QString::fromUtf8(PQgetvalue(r, i, 0));
    }
    bool sent = false;
    QStringList names;
  };
  NamesRun run;
  runSync(run, 30);
  run.names.sort(Qt::CaseInsensitive);
  return run.names;
}

}  // namespace kv::ado::detail
