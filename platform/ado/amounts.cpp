// Amounts on the embedded database: read exactly from a cell, summed exactly in SQL.
//
// The embedded database keeps amounts as 8-byte floating point, which gives every
// stored amount back exactly (those it would not are refused when bound). A sum of
// them in floating point is not exact: 40 amounts of 250,000,000,000.0003 add up to
// ...000.008 instead of ...000.012. The procedures therefore sum amounts with
// kv_amount_sum and add them with kv_amount_add, which work on whole ten-thousandths
// (as Currency does) and give the result as a number where floating point holds it
// exactly, else as its exact decimal text, which the reader of an amount column takes
// as it is. A result beyond the range of an amount fails the statement with error 6.
#include <sqlite3.h>

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "ado/connection.h"
#include "ado/connection_p.h"
#include "automation/error.h"

namespace kv::ado {

namespace detail {

// Counted without sign, so that the most negative amount, which has no positive
// twin, reads too.
std::optional<kv::Currency> amountFromText(const char* s, int len) {
  int i = 0;
  const bool neg = len > 0 && s[0] == '-';
  if (neg || (len > 0 && s[0] == '+')) ++i;
  constexpr auto scale = static_cast<std::uint64_t>(kv::Currency::kScale);
  const std::uint64_t limit = neg ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;  // in ten-thousandths
  std::uint64_t whole = 0;
  int wholeDigits = 0;
  for (; i < len && s[i] >= '0' && s[i] <= '9'; ++i, ++wholeDigits)
    if (whole <= limit / scale) whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');  // else beyond anyway
  std::uint64_t frac = 0;
  int digits = 0;
  bool roundUp = false;
  if (i < len && s[i] == '.') {
    for (++i; i < len && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (digits < 4) {
        frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
        ++digits;
      } else if (digits == 4) {
        roundUp = s[i] >= '5';
        ++digits;
      }
    }
  }
  if (i != len || wholeDigits + digits == 0 || whole > limit / scale) return std::nullopt;
  for (int d = std::min(digits, 4); d < 4; ++d) frac *= 10;
  const std::uint64_t scaled = whole * scale + frac + (roundUp ? 1 : 0);
  if (scaled > limit) return std::nullopt;
  return kv::Currency::fromScaled(neg ? static_cast<std::int64_t>(0 - scaled) : static_cast<std::int64_t>(scaled));
}

namespace {

// An amount from a value of the database, or nullopt for one that is none (text
// that is no amount, a blob, a number beyond the range).
std::optional<kv::Currency> amountOrNone(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: {
      std::int64_t scaled = 0;
      if (__builtin_mul_overflow(static_cast<std::int64_t>(sqlite3_value_int64(v)), kv::Currency::kScale, &scaled))
        return std::nullopt;
      return kv::Currency::fromScaled(scaled);
    }
    case SQLITE_FLOAT:
      try {
        return kv::Currency::fromDouble(sqlite3_value_double(v));
      } catch (const kv::AutomationError&) {
        return std::nullopt;
      }
    case SQLITE_TEXT: return amountFromText(reinterpret_cast<const char*>(sqlite3_value_text(v)), sqlite3_value_bytes(v));
    default: return std::nullopt;
  }
}

QString shownValue(sqlite3_value* v) {
  if (sqlite3_value_type(v) == SQLITE_BLOB) return QStringLiteral("a blob");
  return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_value_text(v)), sqlite3_value_bytes(v));
}

// Fails the function's statement with error 6 (the reader maps SQLITE_TOOBIG to it).
void failAmount(sqlite3_context* ctx, const QString& why) {
  const QByteArray text = why.toUtf8();
  sqlite3_result_error(ctx, text.constData(), static_cast<int>(text.size()));
  sqlite3_result_error_code(ctx, SQLITE_TOOBIG);
}

void failBeyondRange(sqlite3_context* ctx) {
  failAmount(ctx, QStringLiteral("a sum of amounts is beyond the range of an amount (922,337,203,685,477.5807)"));
}

// The amount of an argument, or false after failing the statement.
bool argumentAmount(sqlite3_context* ctx, sqlite3_value* v, std::int64_t* scaled) {
  const std::optional<kv::Currency> a = amountOrNone(v);
  if (!a) {
    failAmount(ctx, QStringLiteral("%1 is not an amount or beyond the range of one").arg(shownValue(v)));
    return false;
  }
  *scaled = a->scaled;
  return true;
}

// The result: a number where floating point gives the amount back, else its text.
void resultAmount(sqlite3_context* ctx, std::int64_t scaled) {
  const kv::Currency amount = kv::Currency::fromScaled(scaled);
  const double d = amount.toDouble();
  bool exact = false;
  try {
    exact = kv::Currency::fromDouble(d) == amount;
  } catch (const kv::AutomationError&) {
  }
  if (exact) {
    sqlite3_result_double(ctx, d);
    return;
  }
  const QByteArray text = amount.toString().toLatin1();
  sqlite3_result_text(ctx, text.constData(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

struct Sum {
  std::int64_t scaled;
  bool any;
};

// kv_amount_sum(x): the sum of the amounts of a group, Null values left out; Null for
// a group without any (as SUM).
void sumStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* sum = static_cast<Sum*>(sqlite3_aggregate_context(ctx, sizeof(Sum)));
  if (!sum) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  std::int64_t add = 0;
  if (!argumentAmount(ctx, argv[0], &add)) return;
  if (__builtin_add_overflow(sum->scaled, add, &sum->scaled)) {
    failBeyondRange(ctx);
    return;
  }
  sum->any = true;
}

void sumFinal(sqlite3_context* ctx) {
  const auto* sum = static_cast<const Sum*>(sqlite3_aggregate_context(ctx, 0));
  if (!sum || !sum->any) {
    sqlite3_result_null(ctx);
    return;
  }
  resultAmount(ctx, sum->scaled);
}

// kv_amount_add(x, y, ...): the sum of the amounts of one row; Null when any is Null
// (as +).
void addFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::int64_t total = 0;
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) {
      sqlite3_result_null(ctx);
      return;
    }
    std::int64_t add = 0;
    if (!argumentAmount(ctx, argv[i], &add)) return;
    if (__builtin_add_overflow(total, add, &total)) {
      failBeyondRange(ctx);
      return;
    }
  }
  resultAmount(ctx, total);
}

}  // namespace

kv::Currency amountOf(sqlite3_value* v, const char* colName) {
  if (const std::optional<kv::Currency> a = amountOrNone(v)) return *a;
  throw kv::AutomationError(kv::err::Overflow, QStringLiteral("The column \"%1\" holds %2, which is not an amount or beyond the range of one.")
                                                   .arg(QString::fromUtf8(colName), shownValue(v)));
}

}  // namespace detail

void registerAmountFunctions(sqlite3* db) {
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  sqlite3_create_function_v2(db, "kv_amount_sum", 1, flags, nullptr, nullptr, detail::sumStep, detail::sumFinal, nullptr);
  sqlite3_create_function_v2(db, "kv_amount_add", -1, flags, nullptr, detail::addFunction, nullptr, nullptr, nullptr);
}

}  // namespace kv::ado
