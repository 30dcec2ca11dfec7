#include "ado/connection.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>

#include <thread>
#include <utility>

#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ado/command.h"
#include "ado/connection_p.h"
#include "ado/recordset_p.h"
#include "ado/pgsession.h"
#include "ado/statementcache.h"

#include <libpq-fe.h>

namespace kv::ado {

// ---------------------------------------------------------------- connection strings

namespace {

// Keys whose values are hidden in error texts and in masked(); case and surrounding spaces are
// ignored, so " PWD " counts.
bool isPasswordKey(const QString& key) {
  const QString k = key.trimmed().toLower();
  return k == QLatin1String("password") || k == QLatin1String("pwd") ||
         k == QLatin1String("jet oledb:database password");
}

// Never returns; every parse error goes through here with the same error number.
[[noreturn]] void badString(const QString& why) {
  throw kv::AutomationError(dberr::BadConnectionString,
                            QStringLiteral("The connection string is malformed: %1.").arg(why));
}

}  // namespace

// Pairs are separated by ';', and spaces and empty pairs are skipped. A value is either quoted
// with ' or " (a doubled quote inside stands for one) or runs to the next ';' and is trimmed. A
// key repeated in any case replaces the earlier value at the earlier position. Example:
// Provider=SQLite; Data Source="a;b.db"; Pwd='it''s' gives three pairs, with the values SQLite,
// a;b.db and it's.
ConnectionString ConnectionString::parse(const QString& text) {
  ConnectionString cs;
  const int n = text.size();
  int i = 0;
  while (i < n) {
    while (i < n && (text[i].isSpace() || text[i] == QLatin1Char(';'))) ++i;
    if (i >= n) break;
    const int keyStart = i;
    while (i < n && text[i] != QLatin1Char('=') && text[i] != QLatin1Char(';')) ++i;
    const QString key = text.mid(keyStart, i - keyStart).trimmed();
    // A key with no '=' before the next ';' or the end is an error; a password key is shown as
    // ***.
    if (i >= n || text[i] != QLatin1Char('='))
      badString(QStringLiteral("the key \"%1\" has no value").arg(isPasswordKey(key) ? QStringLiteral("***") : key));
    // Text such as "=x" has no key; the position in the message counts from 1.
    if (key.isEmpty()) badString(QStringLiteral("a value has no key (position %1)").arg(keyStart + 1));
    ++i;  // '='
    while (i < n && text[i].isSpace() && text[i] != QLatin1Char(';')) ++i;
    QString value;
    if (i < n && (text[i] == QLatin1Char('"') || text[i] == QLatin1Char('\''))) {
      const QChar q = text[i++];
      bool closed = false;
      while (i < n) {
        if (text[i] == q) {
          // Inside the quotes a doubled quote character stands for one: 'it''s' reads as it's.
          if (i + 1 < n && text[i + 1] == q) {
            value += q;
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        value += text[i++];
      }
      if (!closed) badString(QStringLiteral("the quoted value of \"%1\" is not closed").arg(isPasswordKey(key) ? QStringLiteral("***") : key));
      while (i < n && text[i].isSpace()) ++i;
      // After the closing quote, only spaces may come before the next ';' or the end.
      if (i < n && text[i] != QLatin1Char(';'))
        badString(QStringLiteral("text follows the quoted value of \"%1\"").arg(isPasswordKey(key) ? QStringLiteral("***") : key));
    } else {
      const int vs = i;
      while (i < n && text[i] != QLatin1Char(';')) ++i;
      // An unquoted value cannot hold ';' and loses its surrounding spaces.
      value = text.mid(vs, i - vs).trimmed();
    }
    bool replaced = false;
    // The comparison ignores case, so "provider" replaces an earlier "Provider" value while the
    // first spelling of the key stays.
    for (auto& [k, v] : cs.items_) {
      if (k.compare(key, Qt::CaseInsensitive) == 0) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) cs.items_.emplace_back(key, value);
  }
  return cs;
}

// A missing key gives an empty string; contains tells a missing key apart from one given with an
// empty value.
QString ConnectionString::value(const QString& key) const {
  for (const auto& [k, v] : items_)
    if (k.compare(key, Qt::CaseInsensitive) == 0) return v;
  return {};
}

bool ConnectionString::contains(const QString& key) const {
  for (const auto& kv : items_)
    if (kv.first.compare(key, Qt::CaseInsensitive) == 0) return true;
  return false;
}

// Rebuilds the text from the parsed pairs with every password as ***. A value holding ';' or '"'
// is put in double quotes with its quotes doubled, so a"b;c becomes "a""b;c" and the result parses
// back to the same values.
QString ConnectionString::masked() const {
  QStringList parts;
  for (const auto& [k, v] : items_) {
    QString shown = isPasswordKey(k) ? QStringLiteral("***") : v;
    if (shown.contains(QLatin1Char(';')) || shown.contains(QLatin1Char('"')))
      shown = QLatin1Char('"') + shown.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
    parts << k + QLatin1Char('=') + shown;
  }
  return parts.join(QLatin1Char(';'));
}

// A string that does not parse is replaced whole by a fixed text, so no part of it is shown.
QString ConnectionString::maskText(const QString& text) {
  try {
    return parse(text).masked();
  } catch (const kv::AutomationError&) {
    return QStringLiteral("(connection string not shown)");
  }
}

// ---------------------------------------------------------------- SQLite helpers

namespace detail {

namespace {

// Counts days from 1970-01-01 to a Gregorian date. Years start in March, so a leap day is the last
// day of its year, and 400-year eras of 146097 days make negative years divide correctly. Traced:
// 1970-01-01 gives era 4, year of era 369, day of year 306 and day of era 135080, and 4 × 146097 +
// 135080 − 719468 = 0. 1899-12-30 gives -25569.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;  // days since 1970-01-01
}

constexpr std::int64_t kSerialEpoch = -25569;  // 1899-12-30 in days since 1970-01-01

// Accepts exactly n ASCII digits, with no sign or space; on failure *out is left unchanged.
bool digits(const char* s, int n, int* out) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Upper-cases ASCII letters and drops spaces up to '(' or 31 characters, then matches whole names
// only; the number after '(' becomes the size. "nvarchar(50)" gives adVarWChar with size 50 and
// "DECIMAL(10,2)" gives adEmpty with size 10. A column without a declared type (null decl) gives
// adEmpty, which readRows resolves from the first row.
DataType typeFromDecl(const char* decl, int* size) {
  *size = 0;
  if (!decl) return adEmpty;
  char buf[32];
  int n = 0;
  const char* p = decl;
  while (*p && *p != '(' && n < 31) {
    char c = *p++;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != ' ') buf[n++] = c;
  }
  buf[n] = 0;
  if (*p == '(') *size = std::atoi(p + 1);
  if (!std::strcmp(buf, "INT") || !std::strcmp(buf, "INTEGER")) return adInteger;
  if (!std::strcmp(buf, "BIGINT")) return adBigInt;
  if (!std::strcmp(buf, "SMALLINT")) return adSmallInt;
  if (!std::strcmp(buf, "TINYINT")) return adUnsignedTinyInt;
  if (!std::strcmp(buf, "BIT") || !std::strcmp(buf, "BOOLEAN")) return adBoolean;
  if (!std::strcmp(buf, "FLOAT") || !std::strcmp(buf, "REAL") || !std::strcmp(buf, "DOUBLE")) return adDouble;
  if (!std::strcmp(buf, "MONEY")) return adCurrency;
  if (!std::strcmp(buf, "DATE") || !std::strcmp(buf, "DATETIME")) return adDate;
  if (!std::strcmp(buf, "TEXT") || !std::strcmp(buf, "NVARCHAR") || !std::strcmp(buf, "VARCHAR") ||
      !std::strcmp(buf, "CHAR") || !std::strcmp(buf, "NCHAR"))
    return adVarWChar;
  return adEmpty;
}

// Used only for columns without a recognised declared type, from the storage class of the first
// row; BLOB and NULL storage give adVariant.
DataType typeFromStorage(int sqliteType) {
  switch (sqliteType) {
    case SQLITE_INTEGER: return adBigInt;
    case SQLITE_FLOAT: return adDouble;
    case SQLITE_TEXT: return adVarWChar;
    default: return adVariant;
  }
}

// Converts by the column's type rather than by what the cell stores, except that SQL NULL is
// always null. An adInteger cell beyond 32 bits, such as 3000000000, comes back as a 64-bit value.
// A date stored as a number is taken as a day serial, and one stored as text must parse with
// dateFromText. With any other type the storage decides, and a blob becomes base64 text.
kv::Value cellValue(sqlite3_value* v, DataType t, const char* colName) {
  const int storage = sqlite3_value_type(v);
  if (storage == SQLITE_NULL) return kv::Value::null();
  switch (t) {
    case adInteger: {
      const sqlite3_int64 i = sqlite3_value_int64(v);
      if (i >= INT32_MIN && i <= INT32_MAX) return kv::Value(static_cast<std::int32_t>(i));
      return kv::Value(static_cast<std::int64_t>(i));
    }
    case adBigInt: return kv::Value(static_cast<std::int64_t>(sqlite3_value_int64(v)));
    case adSmallInt: return kv::Value(static_cast<std::int16_t>(sqlite3_value_int(v)));
    case adUnsignedTinyInt: return kv::Value(static_cast<std::uint8_t>(sqlite3_value_int(v)));
    case adBoolean: return kv::Value(sqlite3_value_int64(v) != 0);
    case adDouble: return kv::Value(sqlite3_value_double(v));
    case adCurrency: return kv::Value(amountOf(v, colName));
    case adDate: {
      if (storage == SQLITE_INTEGER || storage == SQLITE_FLOAT) return kv::Value(kv::Date::fromSerial(sqlite3_value_double(v)));
      const char* s = reinterpret_cast<const char*>(sqlite3_value_text(v));
      double serial = 0;
      if (!dateFromText(s, sqlite3_value_bytes(v), &serial))
        throw kv::AutomationError(adoerr::DataConversion,
                                  QStringLiteral("The column \"%1\" holds \"%2\", which is not a date.")
                                      .arg(QString::fromUtf8(colName), QString::fromUtf8(s)));
      return kv::Value(kv::Date::fromSerial(serial));
    }
    case adVarWChar: {
      const char* s = reinterpret_cast<const char*>(sqlite3_value_text(v));
      return kv::Value(QString::fromUtf8(s, sqlite3_value_bytes(v)));
    }
    default:
      switch (storage) {
        case SQLITE_INTEGER: return kv::Value(static_cast<std::int64_t>(sqlite3_value_int64(v)));
        case SQLITE_FLOAT: return kv::Value(sqlite3_value_double(v));
        case SQLITE_TEXT:
          return kv::Value(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_value_text(v)), sqlite3_value_bytes(v)));
        case SQLITE_BLOB:
          return kv::Value(QString::fromLatin1(
              QByteArray(static_cast<const char*>(sqlite3_value_blob(v)), sqlite3_value_bytes(v)).toBase64()));
        default: return kv::Value::null();
      }
  }
}

// Appends one cell of a result row to its column: what cellValue gives, stored
// as the column stores it, without the value in between where the column holds
// numbers, dates or texts.
void appendCell(Column& col, sqlite3_value* v, DataType t, const char* colName) {
  // col.store belongs to the column the recordset made for the field. The switch writes the raw
  // number, serial or UTF-8 text into that store, and every case that breaks out falls through to
  // col.append(cellValue(...)), which gives the general conversion and its errors.
  const int storage = sqlite3_value_type(v);
  // A Var column takes its nulls through cellValue like any other cell; typed columns record the
  // null directly.
  if (storage == SQLITE_NULL && col.store != Store::Var) {
    col.append(kv::Value::null());
    return;
  }
  switch (col.store) {
    case Store::I32: {
      const sqlite3_int64 i = sqlite3_value_int64(v);
      if (i < INT32_MIN || i > INT32_MAX) break;  // the overflow error of the value model
      col.i32.push_back(static_cast<std::int32_t>(i));
      return;
    }
    case Store::I64: col.i64.push_back(static_cast<std::int64_t>(sqlite3_value_int64(v))); return;
    case Store::I16: col.i16.push_back(static_cast<std::int16_t>(sqlite3_value_int(v))); return;
    case Store::U8: col.u8.push_back(static_cast<std::uint8_t>(sqlite3_value_int(v))); return;
    case Store::Bool: col.u8.push_back(sqlite3_value_int64(v) != 0 ? 1 : 0); return;
    case Store::F64: col.f64.push_back(sqlite3_value_double(v)); return;
    // An amount is kept as the scaled integer that amountOf returns.
    case Store::Cur: col.i64.push_back(amountOf(v, colName).scaled); return;
    case Store::Date: {
      if (storage == SQLITE_INTEGER || storage == SQLITE_FLOAT) {
        col.f64.push_back(sqlite3_value_double(v));
        return;
      }
      const char* s = reinterpret_cast<const char*>(sqlite3_value_text(v));
      double serial = 0;
      if (!dateFromText(s, sqlite3_value_bytes(v), &serial)) break;  // the conversion error below
      col.f64.push_back(serial);
      return;
    }
    case Store::Str: {
      const char* s = reinterpret_cast<const char*>(sqlite3_value_text(v));
      col.soff.push_back(col.putUtf8(s, static_cast<std::size_t>(sqlite3_value_bytes(v))));
      return;
    }
    default: break;
  }
  col.append(cellValue(v, t, colName));
}

}  // namespace

// A null pointer means the caller cannot be cancelled; the flag is read with relaxed order because
// only its own value matters.
void checkCancelled(const std::atomic<bool>* cancelled) {
  if (cancelled && cancelled->load(std::memory_order_relaxed))
    throw kv::AutomationError(dberr::Cancelled, QStringLiteral("Operation cancelled."));
}

// Accepts "YYYY-MM-DD", optionally followed by ' ' or 'T' and "HH:MM", then ":SS", then '.' and
// any number of fraction digits. Lengths 11 to 15 and 17 to 18 are refused, the month must be 1 to
// 12 and the day 1 to 31. "1900-01-01 12:00" gives 2 + 0.5 = 2.5, and "1899-12-29 06:00" gives -1
// - 0.25 = -1.25.
bool dateFromText(const char* s, int len, double* serial) {
  int y, m, d;
  if (len < 10 || !digits(s, 4, &y) || s[4] != '-' || !digits(s + 5, 2, &m) || s[7] != '-' || !digits(s + 8, 2, &d))
    return false;
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  double frac = 0;
  if (len > 10) {
    if ((s[10] != ' ' && s[10] != 'T') || len < 16) return false;
    int hh, mm, ss = 0;
    if (!digits(s + 11, 2, &hh) || s[13] != ':' || !digits(s + 14, 2, &mm)) return false;
    double fracSec = 0;
    if (len >= 19) {
      if (s[16] != ':' || !digits(s + 17, 2, &ss)) return false;
      if (len > 19) {
        if (s[19] != '.') return false;
        double scale = 0.1;
        for (int i = 20; i < len; ++i) {
          if (s[i] < '0' || s[i] > '9') return false;
          fracSec += (s[i] - '0') * scale;
          scale /= 10;
        }
      }
    } else if (len != 16) {
      return false;
    }
    if (hh > 23 || mm > 59 || ss > 59) return false;
    frac = (hh * 3600 + mm * 60 + ss + fracSec) / 86400.0;
  }
  const double days = static_cast<double>(daysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) - kSerialEpoch);
  // Day serials before 1899-12-30 carry the time as a positive fraction after the
  // negative integral day, as automation dates do.
  *serial = days >= 0 ? days + frac : days - frac;
  return true;
}

// Reverses dateFromText's layout: the day is the serial truncated toward zero, and the time is the
// absolute fraction rounded to whole seconds. -1.25 gives 1899-12-29 06:00:00. A time that rounds
// to 0 seconds gives the date alone, and one that rounds up to a full day is held at 23:59:59.
QString dateToText(kv::Date d) {
  const double s = d.serial;
  const double whole = s >= 0 ? std::floor(s) : std::ceil(s);
  double frac = std::fabs(s - whole);
  const QDate day = QDate(1899, 12, 30).addDays(static_cast<qint64>(whole));
  const QString dayText = day.toString(QStringLiteral("yyyy-MM-dd"));
  long secs = std::lround(frac * 86400.0);
  if (secs <= 0) return dayText;
  if (secs >= 86400) secs = 86399;
  return dayText + QStringLiteral(" %1:%2:%3")
                       .arg(secs / 3600, 2, 10, QLatin1Char('0'))
                       .arg((secs / 60) % 60, 2, 10, QLatin1Char('0'))
                       .arg(secs % 60, 2, 10, QLatin1Char('0'));
}

// Strings are sent as UTF-8, and a NUL character is refused before binding.
QByteArray textValue(const QString& s) {
  if (s.contains(QChar(u'\0')))
    throw kv::AutomationError(adoerr::DataConversion,
                              QStringLiteral("A text value holds a NUL character (code 0), which the database cannot store: "
                                             "remove it and send the text again."));
  return s.toUtf8();
}

// open turns on extended result codes, so the low byte gives the primary code. An interrupt,
// caused by the progress handler or by stopRun, becomes Cancelled; runSync and startAsync report
// it as Timeout when the deadline was the cause.
void throwSqlite(sqlite3* db, int rc, const QString& context) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_INTERRUPT) throw kv::AutomationError(dberr::Cancelled, QStringLiteral("Operation cancelled."));
  // Without a handle the generic text for the code is used.
  QString msg = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
  // Too big: a value beyond what the database holds, or a sum of amounts beyond the
  // range of one.
  const int number = primary == SQLITE_TOOBIG ? kv::err::Overflow : dberr::SqlError;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
    msg = QStringLiteral("the database is locked by another connection or program (%1)").arg(msg);
  QString text = context.isEmpty() ? msg : QStringLiteral("%1: %2").arg(context, msg);
  if (!text.endsWith(QLatin1Char('.'))) text += QLatin1Char('.');
  throw kv::AutomationError(number, text);
}

// Empty and Null both bind SQL NULL, and every integer type binds as 64-bit. A date binds as the
// text dateToText makes, which cellValue and appendCell read back through dateFromText. Any other
// value type is refused with TypeMismatch.
void bindValue(sqlite3_stmt* st, int index, const kv::Value& v) {
  int rc = SQLITE_OK;
  switch (v.type()) {
    case kv::VarType::Empty:
    case kv::VarType::Null: rc = sqlite3_bind_null(st, index); break;
    case kv::VarType::Boolean: rc = sqlite3_bind_int(st, index, v.toBool() ? 1 : 0); break;
    case kv::VarType::Byte:
    case kv::VarType::Int16:
    case kv::VarType::Int32:
    case kv::VarType::Int64: rc = sqlite3_bind_int64(st, index, v.toInt64()); break;
    case kv::VarType::Single:
    case kv::VarType::Double: rc = sqlite3_bind_double(st, index, v.toDouble()); break;
    case kv::VarType::Currency: {
      // Amounts are stored as 8-byte floating point, which gives every amount below
      // 274,877,906,944 back exactly. A larger one that would read back as another
      // amount (or beyond the range, next to its ends) is refused, never changed.
      const kv::Currency amount = v.toCurrency();
      const double d = amount.toDouble();
      bool exact = false;
      try {
        // An amount beyond the range that fromDouble accepts throws there, and counts as not
        // exact.
        exact = kv::Currency::fromDouble(d) == amount;
      } catch (const kv::AutomationError&) {
      }
      if (!exact)
        throw kv::AutomationError(kv::err::Overflow,
                                  QStringLiteral("The amount %1 cannot be stored and read back unchanged by the embedded "
                                                 "database, which keeps amounts exactly below 274,877,906,944.")
                                      .arg(amount.toString()));
      rc = sqlite3_bind_double(st, index, d);
      break;
    }
    case kv::VarType::Date: {
      const QByteArray t = dateToText(v.toDate()).toUtf8();
      rc = sqlite3_bind_text(st, index, t.constData(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      break;
    }
    case kv::VarType::String: {
      const QByteArray t = textValue(v.toString());
      rc = sqlite3_bind_text(st, index, t.constData(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      break;
    }
    default:
      throw kv::AutomationError(kv::err::TypeMismatch,
                                QStringLiteral("A value of type %1 cannot be sent to the database.").arg(v.typeName()));
  }
  // Binding errors keep the handle's message, with "Binding a parameter" in front.
  if (rc != SQLITE_OK) throwSqlite(sqlite3_db_handle(st), rc, QStringLiteral("Binding a parameter"));
}

// The first sqlite3_step runs before the recordset is built, so a column without a declared type
// can take the storage class of its first value. A column named in amounts, in any case, is an
// amount whatever its declaration. size, when given, carries the previous result's row count and
// text sizes for reserving the columns up front, and is updated at the end for the next run.
RecordsetPtr readRows(sqlite3* db, sqlite3_stmt* st, const std::atomic<bool>* cancelled, ResultSize* size,
                      const QStringList& amounts) {
  const int n = sqlite3_column_count(st);
  std::vector<DataType> types(n);
  std::vector<int> sizes(n);
  // Copies: the first step may prepare the statement again (a LIKE pattern bound to
  // a parameter does), which frees the texts the column calls returned.
  std::vector<QByteArray> nameTexts(n);
  std::vector<const char*> names(n);
  for (int c = 0; c < n; ++c) {
    types[c] = typeFromDecl(sqlite3_column_decltype(st, c), &sizes[c]);
    nameTexts[c] = QByteArray(sqlite3_column_name(st, c));
    names[c] = nameTexts[c].constData();
  }
  int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) throwSqlite(db, rc, {});
  // Columns without a declared type take the type of their first value; computed
  // amounts are amounts.
  for (int c = 0; c < n; ++c) {
    if (!amounts.isEmpty() && amounts.contains(QString::fromUtf8(names[c]), Qt::CaseInsensitive)) types[c] = adCurrency;
    else if (types[c] == adEmpty) types[c] = rc == SQLITE_ROW ? typeFromStorage(sqlite3_column_type(st, c)) : adVariant;
  }

  RecordsetPtr rs = Recordset::create();
  for (int c = 0; c < n; ++c)
    rs->appendField(QString::fromUtf8(names[c]), types[c], sizes[c], adFldIsNullable | adFldMayBeNull);
  rs->open();
  // The cells go straight into the columns of the shared table: numbers, dates and
  // texts without a value in between.
  Recordset::Table& table = rs->storage();
  // Reserves only when the previous run left a row count and the same number of columns: after
  // 10,000 rows last time, every column reserves 10,000 and text columns also their previous arena
  // size.
  const bool sized = size && size->rows > 0 && size->textUnits.size() == static_cast<std::size_t>(n);
  if (sized)
    for (int c = 0; c < n; ++c) {
      table.cols[c].reserve(size->rows);
      if (table.cols[c].store == Store::Str) table.cols[c].arena.reserve(size->textUnits[c]);
    }
  long count = 0;
  while (rc == SQLITE_ROW) {
    // A recordset holds at most 2,147,483,647 rows; the row after that is refused.
    if (table.rows == static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
      throw kv::AutomationError(adoerr::InvalidArgument, QStringLiteral("The recordset cannot hold more rows."));
    for (int c = 0; c < n; ++c) appendCell(table.cols[c], sqlite3_column_value(st, c), types[c], names[c]);
    ++table.rows;
    // Cancellation is checked every 1024 rows, when the count's low ten bits are zero; the
    // progress handler also interrupts the steps themselves.
    if ((++count & 1023) == 0) checkCancelled(cancelled);
    rc = sqlite3_step(st);
  }
  if (rc != SQLITE_DONE) throwSqlite(db, rc, {});
  if (size) {
    // A result much smaller than the last one gives back what was reserved for it.
    if (sized && table.rows < size->rows / 2)
      for (Column& col : table.cols) col.shrink();
    // Recorded for the next run: with 10,000 reserved and 4,000 read, 4,000 is below 5,000, so the
    // columns were shrunk above and the next run reserves 4,000.
    size->rows = table.rows;
    size->textUnits.resize(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) size->textUnits[c] = table.cols[c].arena.size();
  }
  // A non-empty recordset is left on its first row.
  if (rs->recordCount() > 0) rs->moveFirst();
  return rs;
}

}  // namespace detail

// ---------------------------------------------------------------- Connection

namespace detail {

// One asynchronous run. The worker writes outcome, and the owner reads it only after joining the
// thread. generation tells this run apart from one that replaced it. command and hadCommand let
// deliver drop the completion of a command destroyed meanwhile, while runs started without a
// command always deliver.
struct AsyncRun {
  std::thread thread;
  std::atomic<bool> cancelled{false};
  quint64 generation = 0;
  Connection::Outcome outcome;
  QPointer<Command> command;
  bool hadCommand = false;
  Connection::Apply apply;
};

// Copies the write-ahead log of a connection whose commits do not sync into the
// database on a thread of its own (a passive checkpoint: readers and writers go on),
// instead of on the committing thread once the log has grown past a threshold.
struct BackgroundCheckpoint : std::enable_shared_from_this<BackgroundCheckpoint> {
  static constexpr int kLogPages = 1000;  // the engine's own default threshold
  // The database file on which the checkpoint thread opens a handle of its own.
  QByteArray path;
  // True from the commit that starts a checkpoint until its thread ends, so at most one runs at a
  // time and restoreSync can wait for it.
  std::atomic<bool> running{false};

  // Installed as the write-ahead log hook and called after each commit with the log's size in
  // pages; exchange lets only the first commit past the threshold start a thread, and only while
  // none runs.
  static int onCommit(void* arg, sqlite3*, const char*, int logPages) {
    auto* self = static_cast<BackgroundCheckpoint*>(arg);
    if (logPages >= kLogPages && !self->running.exchange(true)) self->start();
    return SQLITE_OK;
  }

  void start() {
    // The thread holds a shared pointer to this object, so the object stays alive after the
    // connection drops its own; running is cleared only after the handle is closed.
    std::thread([self = shared_from_this()] {
      sqlite3* db = nullptr;
      // A fresh handle learns that the database is in log mode on its first read.
      if (sqlite3_open_v2(self->path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
          sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK)
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      // Also reached when the open failed; closing a null handle does nothing.
      sqlite3_close_v2(db);
      self->running.store(false);
    }).detach();
  }
};

namespace {

// Called by SQLite about every 1000 virtual-machine instructions (set in open). A non-zero return
// interrupts the statement, which fails with SQLITE_INTERRUPT and becomes Cancelled in
// throwSqlite. The deadline is in steady-clock ticks, with 0 meaning none. timedOut is set before
// returning so callers can report a timeout instead.
int progressHandler(void* arg) {
  auto* ps = static_cast<ProgressState*>(arg);
  const std::atomic<bool>* c = ps->cancelled.load(std::memory_order_acquire);
  if (c && c->load(std::memory_order_relaxed)) return 1;
  const long long deadline = ps->deadlineNs.load(std::memory_order_relaxed);
  if (deadline != 0 && std::chrono::steady_clock::now().time_since_epoch().count() > deadline) {
    ps->timedOut.store(true);
    return 1;
  }
  return 0;
}

// Returns the name stored as the function's user data at open; SQLITE_TRANSIENT makes SQLite copy
// it.
void userFunction(sqlite3_context* ctx, int, sqlite3_value**) {
  const auto* name = static_cast<const QByteArray*>(sqlite3_user_data(ctx));
  sqlite3_result_text(ctx, name->constData(), static_cast<int>(name->size()), SQLITE_TRANSIENT);
}

// The cancel pointer is stored last with release order and read in the handler with acquire order,
// so a handler that sees the pointer also sees the deadline and the reset flag. A timeout of 0 or
// less sets no deadline.
void armProgress(ProgressState& ps, const std::atomic<bool>* cancelled, int timeoutSeconds) {
  ps.timedOut = false;
  ps.deadlineNs = timeoutSeconds > 0
                      ? (std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds)).time_since_epoch().count()
                      : 0;
  ps.cancelled.store(cancelled, std::memory_order_release);
}

// Cleared when a run ends, so later statements on the handle are not stopped by an old flag or
// deadline.
void disarmProgress(ProgressState& ps) {
  ps.cancelled.store(nullptr, std::memory_order_release);
  ps.deadlineNs = 0;
}

kv::AutomationError timeoutError() {
  return kv::AutomationError(dberr::Timeout, QStringLiteral("Query timeout expired."));
}

}  // namespace
}  // namespace detail

// Registers the two pointer types so they can travel in ExecuteComplete across queued connections.
Connection::Connection(QObject* parent) : QObject(parent), progress_(std::make_unique<detail::ProgressState>()) {
  qRegisterMetaType<kv::ado::ErrorPtr>();
  qRegisterMetaType<kv::ado::RecordsetPtr>();
}

Connection::~Connection() { close(); }

// Can be changed only while closed; open without an argument reads it.
void Connection::setConnectionString(const QString& text) {
  if (isOpen()) throw kv::AutomationError(adoerr::IllegalOperation, QStringLiteral("The connection string cannot be changed while the connection is open."));
  connectionString_ = text;
}

// The last connection to close copies the log into the database: a connection
// whose commits did not sync does so with full syncs like any other.
void Connection::restoreSync(sqlite3* db) {
  // Only a connection whose open set up deferred sync has anything to restore; the hook is removed
  // first so no new checkpoint starts while waiting.
  if (!checkpoint_) return;
  sqlite3_wal_hook(db, nullptr, nullptr);
  // A checkpoint under way on its thread ends first: its handle closed, this connection
  // is the last one and copies the rest of the log and removes it.
  while (checkpoint_->running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  checkpoint_.reset();
}

// Whether a background checkpoint thread is running at this moment.
bool Connection::checkpointRunning() const { return checkpoint_ && checkpoint_->running.load(); }

void Connection::setDeferredSync(bool on) {
  if (isOpen()) throw kv::AutomationError(adoerr::IllegalOperation, QStringLiteral("The commit sync cannot be changed while the connection is open."));
  deferredSync_ = on;
}

void Connection::setMode(int mode) {
  if (isOpen()) throw kv::AutomationError(adoerr::IllegalOperation, QStringLiteral("The mode cannot be changed while the connection is open."));
  mode_ = mode;
}

// The provider picks the engine, in any case: PostgreSQL or Postgres for the server, SQLite for a
// file. The fourth argument is ignored. connectionString_ is replaced only when a string is passed
// and the open succeeds.
void Connection::open(const QString& connectionString, const QString& user, const QString& password, int) {
  if (isOpen()) throw kv::AutomationError(adoerr::ObjectOpen, QStringLiteral("The connection is already open."));
  const QString text = connectionString.isEmpty() ? connectionString_ : connectionString;
  if (text.trimmed().isEmpty())
    throw kv::AutomationError(dberr::ConnectionInvalid, QStringLiteral("The connection string is empty."));
  const ConnectionString cs = ConnectionString::parse(text);
  const QString provider = cs.value(QStringLiteral("Provider"));
  if (provider.isEmpty())
    throw kv::AutomationError(dberr::ProviderNotFound,
                              QStringLiteral("The connection string names no provider; use Provider=SQLite or Provider=PostgreSQL."));
  if (provider.compare(QLatin1String("PostgreSQL"), Qt::CaseInsensitive) == 0 ||
      provider.compare(QLatin1String("Postgres"), Qt::CaseInsensitive) == 0) {
    // Given at log-on, so that a session that connects again keeps them.
    QStringList settings;
    // Statements the session runs after connecting; only read mode sets any here.
    QByteArray setup;
    if (mode_ == adModeRead) {
      // Read-only by default, and where the database offers it (the deal database
      // does) registered as read-only, which the session cannot undo: the setting
      // alone would yield to BEGIN READ WRITE.
      settings << QStringLiteral("default_transaction_read_only=on");
      setup = "BEGIN READ WRITE; DO $$BEGIN IF to_regprocedure('public.kv_read_only_session()') IS NOT NULL THEN "
              "PERFORM public.kv_read_only_session(); END IF; END$$; COMMIT";
    } else if (deferredSync_) {
      settings << QStringLiteral("synchronous_commit=off");
    }
    auto session = std::make_unique<detail::PgSession>();
    session->open(cs, user, password, connectionTimeout_, settings, setup);
    // The server path leaves db_ null, which is how engine() and the other methods tell the two
    // engines apart.
    pg_ = std::move(session);
    userName_ = pg_->userName();
    inTransaction_ = false;
    if (!connectionString.isEmpty()) connectionString_ = connectionString;
    return;
  }
  if (provider.compare(QLatin1String("SQLite"), Qt::CaseInsensitive) != 0)
    throw kv::AutomationError(dberr::ProviderNotFound,
                              QStringLiteral("Provider cannot be found: \"%1\". The providers for the deal database are SQLite and PostgreSQL.")
                                  .arg(provider));
  QString file = cs.value(QStringLiteral("Data Source"));
  // "Data Source" is looked up first, then "DataSource".
  if (file.isEmpty()) file = cs.value(QStringLiteral("DataSource"));
  if (file.isEmpty())
    throw kv::AutomationError(dberr::BadConnectionString, QStringLiteral("The connection string names no Data Source (the database file)."));
  const QFileInfo fi(file);
  // The file must already exist; the open flags carry no create flag either.
  if (!fi.exists() || !fi.isFile())
    throw kv::AutomationError(dberr::CannotOpen, QStringLiteral("The database file \"%1\" does not exist.").arg(file));

  // Mode 1 (read) opens read-write with writes refused by the query_only pragma:
  // a read-only handle could not join a database in WAL mode.
  const bool readOnly = mode_ == adModeRead;
  sqlite3* db = nullptr;
  // No per-call mutex: the handle is used by one thread at a time (the owner, or
  // the worker of the pending run while the owner refuses other calls); only
  // sqlite3_interrupt crosses threads, which SQLite allows.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(QFile::encodeName(file).constData(), &db, flags, nullptr);
  // Closes the handle, which sqlite3_open_v2 may return even when it fails, then throws
  // CannotOpen.
  auto fail = [&](const QString& why) {
    sqlite3_close_v2(db);
    throw kv::AutomationError(dberr::CannotOpen, QStringLiteral("The database \"%1\" cannot be opened: %2").arg(file, why));
  };
  if (rc != SQLITE_OK) fail(QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) + QLatin1Char('.'));
  sqlite3_extended_result_codes(db, 1);
  // The busy wait uses the connection timeout in milliseconds; a negative timeout gives no wait.
  sqlite3_busy_timeout(db, std::max(0, connectionTimeout_) * 1000);
  // Probe: reading the schema fails at once for a file that is not a database and
  // after the busy wait for one that another program holds locked.
  rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if ((rc & 0xff) == SQLITE_NOTADB) fail(QStringLiteral("the file is not a database."));
  if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) fail(QStringLiteral("the database is locked by another program."));
  if (rc != SQLITE_OK) fail(QString::fromUtf8(sqlite3_errmsg(db)) + QLatin1Char('.'));
  // Foreign keys are enforced per handle, so each connection turns them on for itself.
  sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  // Reads through a memory map instead of a copy per page.
  sqlite3_exec(db, "PRAGMA mmap_size = 1073741824", nullptr, nullptr, nullptr);
  if (readOnly) {
    sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
    // The pragma cannot be lifted from inside the session: setting it is refused.
    sqlite3_set_authorizer(
        db,
        [](void*, int action, const char* name, const char* argument, const char*, const char*) {
          return action == SQLITE_PRAGMA && name && argument && sqlite3_stricmp(name, "query_only") == 0 ? SQLITE_DENY
                                                                                                        : SQLITE_OK;
        },
        nullptr);
  }
  if (deferredSync_ && !readOnly) {
    // Without the log a commit that skips the sync could corrupt the file on a power
    // failure: other journal modes keep full syncs.
    sqlite3_stmt* mode = nullptr;
    bool wal = false;
    // journal_mode without an argument only reports the mode; a failed query leaves wal false,
    // which keeps full syncs.
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode, nullptr) == SQLITE_OK && sqlite3_step(mode) == SQLITE_ROW)
      wal = qstricmp(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "wal") == 0;
    sqlite3_finalize(mode);
    if (wal) {
      // No sync at all, not even of the log's header when the log starts over: the
      // log's checksums drop frames that did not reach the disk, and the database file
      // itself is written only by checkpoints, which run with full syncs on a
      // connection of their own (and on close, see restoreSync).
      sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
      checkpoint_ = std::make_shared<detail::BackgroundCheckpoint>();
      // The main database's file name, which the checkpoint thread opens on its own handle.
      checkpoint_->path = sqlite3_db_filename(db, "main");
      sqlite3_wal_hook(db, &detail::BackgroundCheckpoint::onCommit, checkpoint_.get());
    }
  }

  // The user name comes from the argument, then User ID, then UID, then the USER or LOGNAME
  // environment variable, and last the fixed text "user".
  QString name = user;
  if (name.isEmpty()) name = cs.value(QStringLiteral("User ID"));
  if (name.isEmpty()) name = cs.value(QStringLiteral("UID"));
  if (name.isEmpty()) name = qEnvironmentVariable("USER", qEnvironmentVariable("LOGNAME", QStringLiteral("user")));
  userName_ = name;
  // kv_user(): the user the connection logged on as, for procedure bodies.
  auto* userData = new QByteArray(userName_.toUtf8());
  sqlite3_create_function_v2(db, "kv_user", 0, SQLITE_UTF8 | SQLITE_DETERMINISTIC, userData, detail::userFunction,
                             nullptr, nullptr, [](void* p) { delete static_cast<QByteArray*>(p); });
  registerAmountFunctions(db);
  // Every 1000 instructions the handler checks progress_, which armProgress sets for each run;
  // progress_ lives as long as the connection, and closeInBackground removes the handler before
  // handing the handle to another thread.
  sqlite3_progress_handler(db, 1000, detail::progressHandler, progress_.get());
  db_ = db;
  // The statement cache is bound to this handle and is reset before the handle closes, both in
  // close and in closeInBackground.
  statements_ = std::make_unique<detail::StatementCache>(db_);
  if (!connectionString.isEmpty()) connectionString_ = connectionString;
}

// The order matters: the worker is stopped before anything it uses goes, the cached statements are
// finalized before the handle closes, and restoreSync runs while the handle is still open.
void Connection::close() {
  stopRun();
  procedures_.reset();
  statements_.reset();
  if (db_) {
    restoreSync(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  pg_.reset();
  inTransaction_ = false;
}

// Returns null for an unknown procedure. A cache entry is reused only while its stamp is
// unchanged; for the server the stamp is always 0, so entries stay until forgetProcedures.
std::shared_ptr<const ProcedureDefinition> Connection::procedureDefinition(const QString& name) {
  ensureIdle();
  if (!procedures_) procedures_ = std::make_unique<detail::ProcedureCache>();
  // The embedded database: this process's installs, and the data version, which
  // moves when another connection commits (it may have changed the catalogue).
  // The server: the session's definitions, dropped when a call fails.
  std::uint64_t stamp = 0;
  if (db_) {
    // The top bits carry this process's install counter and the low 40 bits carry the data
    // version: install stamp 3 and data version 17 give (3 << 40) | 17, and a change in either
    // misses the cache.
    stamp = detail::ProcedureCache::installStamp() << 40;
    const char* rest = nullptr;
    static const char kVersion[] = "PRAGMA data_version";
    const detail::StatementCache::Lease l = statements_->prepare(kVersion, sizeof kVersion - 1, &rest, {});
    const int rc = sqlite3_step(l.get());
    if (rc != SQLITE_ROW) detail::throwSqlite(db_, rc, QStringLiteral("Procedure catalogue"));
    stamp |= static_cast<std::uint64_t>(sqlite3_column_int64(l.get(), 0)) & ((std::uint64_t(1) << 40) - 1);
  }
  if (auto def = procedures_->find(name, stamp)) return def;
  std::optional<ProcedureDefinition> found = pg_ ? pg_->lookupProcedure(name) : Catalogue::lookup(db_, name);
  if (!found) return nullptr;
  // SQL bodies are split into statements once, when the definition is read, not on every call.
  if (!found->native) found->statements = splitSqlStatements(found->body);
  auto def = std::make_shared<const ProcedureDefinition>(std::move(*found));
  procedures_->store(name, def, stamp);
  return def;
}

void Connection::forgetProcedures() {
  if (procedures_) procedures_->clear();
}

Engine Connection::engine() const {
  if (db_) return Engine::SQLite;
  if (pg_) return Engine::PostgreSQL;
  return Engine::None;
}

bool Connection::databaseFileMoved() const {
  if (!db_) return false;
  int moved = 0;
  // A failed file control also counts as moved.
  return sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0;
}

int Connection::state() const {
  if (!isOpen()) return adStateClosed;
  // Executing while a worker run exists or the server session is busy.
  return (run_ || (pg_ && pg_->busy())) ? (adStateOpen | adStateExecuting) : adStateOpen;
}

void Connection::ensureOpen() const {
  if (!isOpen()) throw kv::AutomationError(dberr::ConnectionClosed, QStringLiteral("Operation is not allowed when the connection is closed."));
}

void Connection::ensureIdle() const {
  ensureOpen();
  if (run_ || (pg_ && pg_->busy()))
    throw kv::AutomationError(dberr::StillExecuting,
                              QStringLiteral("Operation cannot be performed while the connection is executing asynchronously."));
}

// Works like close, except that the handle's close, with any final checkpoint, runs on a detached
// thread, so the caller does not wait for it. The procedure cache is not reset here.
void Connection::closeInBackground() {
  stopRun();
  pg_.reset();
  inTransaction_ = false;
  if (!db_) return;
  sqlite3* db = std::exchange(db_, nullptr);
  // Nothing else uses the handle any more; the progress handler it holds is ours and
  // stays unused, as no statement runs.
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  restoreSync(db);
  // The cached statements are finalized on the closing thread, before the close: the
  // handle has no mutex, so finalizing them here later would race with the close.
  std::thread([db, statements = std::move(statements_)]() mutable {
    statements.reset();
    sqlite3_close_v2(db);
  }).detach();
}

void Connection::beginTrans() {
  ensureIdle();
  if (inTransaction_) throw kv::AutomationError(adoerr::IllegalOperation, QStringLiteral("A transaction is already open on this connection."));
  // On SQLite the transaction is the savepoint kv_trans, inside which procedures open kv_proc; on
  // the server it is BEGIN.
  execute(db_ ? QStringLiteral("SAVEPOINT kv_trans") : QStringLiteral("BEGIN"));
  inTransaction_ = true;
}

void Connection::commitTrans() {
  ensureIdle();
  if (!inTransaction_) throw kv::AutomationError(adoerr::IllegalOperation, QStringLiteral("No transaction is open on this connection."));
  // Cleared before the commit runs, so after a failed commit the connection no longer counts as
  // being in a transaction.
  inTransaction_ = false;
  execute(db_ ? QStringLiteral("RELEASE kv_trans") : QStringLiteral("COMMIT"));
}

void Connection::rollbackTrans() {
  ensureIdle();
  if (!inTransaction_) throw kv::AutomationError(adoerr::IllegalOperation, QStringLiteral("No transaction is open on this connection."));
  inTransaction_ = false;
  // Rolling back to the savepoint and then releasing it ends the outer transaction with nothing
  // written.
  if (db_) execute(QStringLiteral("ROLLBACK TO kv_trans; RELEASE kv_trans"));
  else if (pg_ && pg_->isOpen()) {
    try {
      execute(QStringLiteral("ROLLBACK"));
    } catch (const kv::AutomationError&) {
      // A lost connection has dropped the transaction already.
    }
  }
}

// On the server, the session's run is cancelled and its command forgotten. For SQLite, the flag is
// set and the running statement interrupted, then the owner thread waits for the worker to return.
// That frees the handle before progress is disarmed and the run dropped, and the run's queued
// completion then finds run_ empty or replaced and does nothing.
void Connection::stopRun() {
  if (pg_) {
    pg_->cancel();
    pgCommand_ = nullptr;
  }
  if (!run_) return;
  run_->cancelled.store(true);
  if (db_) sqlite3_interrupt(db_);
  if (run_->thread.joinable()) run_->thread.join();
  detail::disarmProgress(*progress_);
  run_.reset();
}

void Connection::cancel() { stopRun(); }

// The command of the pending run, or null when nothing is pending, when the run was started
// without a command, or when the command is gone.
Command* Connection::pendingCommand() const {
  if (pg_) return pg_->busy() ? pgCommand_.data() : nullptr;
  return run_ ? run_->command.data() : nullptr;
}

void Connection::deliver(const Outcome& out, Command* cmd, bool hadCommand, const Apply& apply) {
  if (hadCommand && !cmd) return;  // the command is gone: nobody to tell
  // apply runs before the signal, so handlers of ExecuteComplete see the parameters already
  // filled.
  if (apply) apply(out);
  // Never null: a run without rows hands over a closed recordset, and so does a failed
  // run, whatever result sets it read before it failed.
  RecordsetPtr first = out.results.empty() || out.error ? Recordset::create() : out.results.front();
  emit ExecuteComplete(out.recordsAffected, out.error, out.error ? adStatusErrorsOccurred : adStatusOK, cmd, first, this);
}

void Connection::runSyncPg(detail::PgRun& run, int timeoutSeconds) {
  ensureIdle();
  pg_->runSync(run, timeoutSeconds);
}

void Connection::startAsyncPg(std::unique_ptr<detail::PgRun> run, int timeoutSeconds, Command* command, Apply applyOnOwner) {
  ensureOpen();
  // done is handed to the session and runs on completion. It does nothing if the connection is
  // gone, and it clears pgCommand_ before delivering so that a handler may start a new run.
  pg_->cancel();  // a new run replaces the pending one; its completion is dropped
  pgCommand_ = command;
  const bool hadCommand = command != nullptr;
  QPointer<Connection> self(this);
  auto done = [self, hadCommand, apply = std::move(applyOnOwner)](std::unique_ptr<detail::PgRun> finished) {
    if (!self) return;
    Command* cmd = self->pgCommand_.data();
    self->pgCommand_ = nullptr;
    self->deliver(finished->outcome, cmd, hadCommand, apply);
  };
  try {
    pg_->startAsync(std::move(run), timeoutSeconds, std::move(done));
  } catch (...) {
    // If starting fails, the command is not left recorded as pending.
    pgCommand_ = nullptr;
    throw;
  }
}

// The job runs on the calling thread with a local cancel flag that nothing here sets, so only the
// deadline can interrupt it; an interrupt caused by the deadline is reported as Timeout instead of
// Cancelled.
Connection::Outcome Connection::runSync(const Job& job, int timeoutSeconds) {
  ensureIdle();
  std::atomic<bool> cancelled{false};
  detail::armProgress(*progress_, &cancelled, timeoutSeconds);
  try {
    Outcome o = job(db_, cancelled);
    detail::disarmProgress(*progress_);
    return o;
  } catch (const kv::AutomationError& e) {
    detail::disarmProgress(*progress_);
    if (e.number() == dberr::Cancelled && progress_->timedOut) throw detail::timeoutError();
    throw;
  }
}

void Connection::startAsync(Job job, int timeoutSeconds, Command* command, Apply applyOnOwner) {
  ensureOpen();
  // The previous run is stopped and joined first; the progress state is then armed for the new run
  // before its thread starts, so its first statement already sees the deadline.
  stopRun();  // a new run replaces the pending one; its completion is dropped
  auto run = std::make_unique<detail::AsyncRun>();
  run->generation = ++generation_;
  run->command = command;
  run->hadCommand = command != nullptr;
  run->apply = std::move(applyOnOwner);
  detail::AsyncRun* r = run.get();
  detail::armProgress(*progress_, &r->cancelled, timeoutSeconds);
  run_ = std::move(run);
  const quint64 gen = r->generation;
  sqlite3* db = db_;
  detail::ProgressState* ps = progress_.get();
  // The worker turns every error into outcome.error instead of throwing, as nothing on this thread
  // would catch it; any other std::exception becomes SqlError.
  r->thread = std::thread([this, r, gen, db, ps, job = std::move(job)] {
    Outcome o;
    try {
      o = job(db, r->cancelled);
    } catch (const kv::AutomationError& e) {
      if (e.number() == dberr::Cancelled && ps->timedOut) o.error = std::make_shared<kv::AutomationError>(detail::timeoutError());
      else o.error = std::make_shared<kv::AutomationError>(e);
    } catch (const std::exception& e) {
      o.error = std::make_shared<kv::AutomationError>(dberr::SqlError, QString::fromUtf8(e.what()));
    }
    r->outcome = std::move(o);
    // A cancelled run posts nothing, because stopRun has joined it or is about to.
    if (r->cancelled.load()) return;  // nobody waits for a cancelled run
    QMetaObject::invokeMethod(
        this,
        [this, gen] {
          // Runs on the connection's thread. A completion from a run cancelled or replaced
          // meanwhile does nothing. run_ is moved out before deliver, so a handler of
          // ExecuteComplete finds the connection idle and can start another run.
          if (!run_ || run_->generation != gen || run_->cancelled.load()) return;  // cancelled or replaced
          if (run_->thread.joinable()) run_->thread.join();
          detail::disarmProgress(*progress_);
          std::unique_ptr<detail::AsyncRun> done = std::move(run_);
          deliver(done->outcome, done->command.data(), done->hadCommand, done->apply);
        },
        Qt::QueuedConnection);
  });
}

namespace detail {

// Prepares and runs the text one statement at a time from the remaining tail. '?' placeholders are
// numbered across the whole text: "INSERT INTO t VALUES (?); SELECT * FROM t WHERE id = ?" with
// values 1 and 2 binds 1 to the first statement and 2 to the second. Named parameters are refused;
// a numbered '?', whose name starts with '?', is bound by position.
Connection::Outcome runText(sqlite3* db, const QString& sql, const std::vector<kv::Value>& params,
                            const std::atomic<bool>& cancelled, bool keepRows) {
  Connection::Outcome out;
  const QByteArray utf8 = sql.toUtf8();
  const char* tail = utf8.constData();
  const char* end = tail + utf8.size();
  std::size_t nextParam = 0;
  while (tail < end) {
    detail::checkCancelled(&cancelled);
    sqlite3_stmt* st = nullptr;
    const char* rest = nullptr;
    int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &st, &rest);
    if (rc != SQLITE_OK) detail::throwSqlite(db, rc, {});
    tail = rest;
    // Whitespace or a comment prepares to no statement and is skipped.
    if (!st) continue;  // blank or comment
    // Finalizes the statement on every path, including a throw while binding or reading.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    const int np = sqlite3_bind_parameter_count(st);
    for (int i = 1; i <= np; ++i) {
      const char* pname = sqlite3_bind_parameter_name(st, i);
      if (pname && pname[0] != '?')
        throw kv::AutomationError(dberr::SqlError,
                                  QStringLiteral("The statement names the parameter %1; use '?' placeholders.").arg(QString::fromUtf8(pname)));
      if (nextParam >= params.size())
        throw kv::AutomationError(kv::err::WrongArgumentCount,
                                  QStringLiteral("The statement has more '?' placeholders than values given (%1).").arg(params.size()));
      detail::bindValue(st, i, params[nextParam++]);
    }
    // A statement with result columns is read whole even when rows are not kept; any other
    // statement is stepped once and its changed-row count added to the total.
    if (sqlite3_column_count(st) > 0) {
      RecordsetPtr rs = detail::readRows(db, st, &cancelled);
      if (keepRows) out.results.push_back(std::move(rs));
    } else {
      rc = sqlite3_step(st);
      if (rc != SQLITE_DONE && rc != SQLITE_ROW) detail::throwSqlite(db, rc, {});
      out.recordsAffected += sqlite3_changes(db);
    }
  }
  // The count is checked after every statement has run, so having too few placeholders is reported
  // only then.
  if (nextParam != params.size())
    throw kv::AutomationError(kv::err::WrongArgumentCount,
                              QStringLiteral("%1 values were given for %2 '?' placeholders.").arg(params.size()).arg(nextParam));
  for (std::size_t i = 0; i + 1 < out.results.size(); ++i) out.results[i]->setNextRecordset(out.results[i + 1]);
  return out;
}

}  // namespace detail

namespace {

// SQL text on the server: one statement with '?' values, or several without.
class PgTextRun : public detail::PgRun {
 public:
  // pgPlaceholders rewrites the '?' marks and counts them; the number of values must match before
  // anything is sent.
  PgTextRun(const QString& sql, const std::vector<kv::Value>& params, bool keepRows) : keepRows_(keepRows) {
    int count = 0;
    query_.sql = detail::pgPlaceholders(sql, &count);
    if (static_cast<std::size_t>(count) != params.size())
      throw kv::AutomationError(kv::err::WrongArgumentCount,
                                QStringLiteral("%1 values were given for %2 '?' placeholders.").arg(params.size()).arg(count));
    for (const kv::Value& v : params) query_.values.push_back(detail::pgText(v));
    // Without values the query goes as a simple query, which fits the rule that only text without
    // values may hold several statements.
    query_.simple = params.empty();
  }
  // The whole text is one query, handed out once.
  std::optional<detail::PgQuery> next() override {
    if (sent_) return std::nullopt;
    sent_ = true;
    return query_;
  }
  // Called for each result. A result with rows becomes a recordset, chained to the one before as
  // it arrives; any other result adds its affected-row count, which atol reads as 0 when
  // PQcmdTuples gives an empty text.
  void consume(pg_result* r) override {
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      if (keepRows_) {
        outcome.results.push_back(detail::pgReadRows(r));
        if (outcome.results.size() > 1) outcome.results[outcome.results.size() - 2]->setNextRecordset(outcome.results.back());
      }
    } else {
      outcome.recordsAffected += std::atol(PQcmdTuples(r));
    }
  }

 private:
  detail::PgQuery query_;
  bool keepRows_;
  bool sent_ = false;
};

}  // namespace

std::unique_ptr<detail::PgRun> detail::makePgTextRun(const QString& sql, const std::vector<kv::Value>& params, bool keepRows) {
  return std::make_unique<PgTextRun>(sql, params, keepRows);
}

// Runs SQL text without a Command: the engine picks PgTextRun or runText, no apply callback is
// given, and the asynchronous path returns null and completes through ExecuteComplete with a null
// command.
RecordsetPtr Connection::execute(const QString& sql, const std::vector<kv::Value>& params, long* recordsAffected,
                                 int options) {
  ensureOpen();
  const bool async = options != adOptionUnspecified && (options & adAsyncExecute);
  const bool keepRows = options == adOptionUnspecified || !(options & adExecuteNoRecords);
  if (pg_) {
    auto run = detail::makePgTextRun(sql, params, keepRows);
    if (async) {
      startAsyncPg(std::move(run), commandTimeout_, nullptr, {});
      return nullptr;
    }
    runSyncPg(*run, commandTimeout_);
    if (recordsAffected) *recordsAffected = run->outcome.recordsAffected;
    return run->outcome.results.empty() ? Recordset::create() : run->outcome.results.front();
  }
  Job job = [sql, params, keepRows](sqlite3* db, const std::atomic<bool>& cancelled) {
    return detail::runText(db, sql, params, cancelled, keepRows);
  };
  if (async) {
    startAsync(std::move(job), commandTimeout_, nullptr, {});
    return nullptr;
  }
  Outcome o = runSync(job, commandTimeout_);
  if (recordsAffected) *recordsAffected = o.recordsAffected;
  return o.results.empty() ? Recordset::create() : o.results.front();
}

}  // namespace kv::ado
