#pragma once
// Automation values: the variant type that every layer of the suite passes around.
//
// Empty and Null are distinct; Currency is an int64 scaled by 10^4 (round half to
// even on every conversion and every sum, overflow is error 6); Date is a day
// serial with 1899-12-30 = 0 and the time of day as the fraction. Conversions
// follow the classic rules (CInt, CLng, CCur, CDbl, CDate, CStr, CBool) and throw
// AutomationError with the classic numbers.

#include <QDateTime>
#include <QLocale>
#include <QMetaType>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "automation/error.h"
#include "kv_automation_export.h"

class QObject;

namespace kv {

// Type codes as VarType reports them.
enum class VarType : int {
  Empty = 0,
  Null = 1,
  Int16 = 2,
  Int32 = 3,
  Single = 4,
  Double = 5,
  Currency = 6,
  Date = 7,
  String = 8,
  Object = 9,
  Error = 10,
  Boolean = 11,
  Variant = 12,
  Byte = 17,
  Int64 = 20,
  Array = 0x2000,
};

// Fixed-point money: value * 10^4 in an int64.
struct KV_AUTOMATION_EXPORT Currency {
  std::int64_t scaled = 0;
  static constexpr std::int64_t kScale = 10000;
  static Currency fromScaled(std::int64_t s) { return Currency{s}; }
  // Round half to even at the fourth decimal; throws 6 on overflow.
  static Currency fromDouble(double d);
  double toDouble() const { return static_cast<double>(scaled) / kScale; }
  QString toString() const;  // invariant text, "." decimal, no trailing zeros
  friend bool operator==(Currency a, Currency b) { return a.scaled == b.scaled; }
  friend auto operator<=>(Currency a, Currency b) { return a.scaled <=> b.scaled; }
  Currency operator-() const;
};
// Checked arithmetic (6 on overflow); products and quotients round half to even.
KV_AUTOMATION_EXPORT Currency operator+(Currency a, Currency b);
KV_AUTOMATION_EXPORT Currency operator-(Currency a, Currency b);
KV_AUTOMATION_EXPORT Currency operator*(Currency a, Currency b);
KV_AUTOMATION_EXPORT Currency operator/(Currency a, Currency b);  // 11 on division by zero

// Day serial: 1899-12-30 = 0, fraction = time of day.
struct KV_AUTOMATION_EXPORT Date {
  double serial = 0.0;
  static Date fromSerial(double s) { return Date{s}; }
  static Date fromQDate(const QDate& d);
  static Date fromQDateTime(const QDateTime& dt);  // local time
  static Date today();
  static Date now();
  QDate toQDate() const;           // the integral day
  QDateTime toQDateTime() const;   // local time
  std::int32_t day() const;        // integral part (the calendar day)
  bool hasTime() const;
  // Time of day in milliseconds (0 .. 86399999); the fraction's absolute value,
  // as negative serials keep a positive time of day.
  std::int32_t timeMsecs() const;
  // The calendar date and time of day, rounded to the millisecond.
  QDate calendarDate() const;
  QTime timeOfDay() const;
  // Serials of 100-01-01 and 9999-12-31, the range of valid dates.
  static constexpr double kMinSerial = -657434.0;
  static constexpr double kMaxSerial = 2958465.999999;
  friend bool operator==(Date a, Date b) { return a.serial == b.serial; }
  friend auto operator<=>(Date a, Date b) { return a.serial <=> b.serial; }
};

struct NullTag {
  friend bool operator==(NullTag, NullTag) { return true; }
};

// A reference to an automation object. Either owning (keeps the object alive
// while any value refers to it) or weak (follows the object's lifetime).
class ObjectRef {
 public:
  ObjectRef() = default;
  explicit ObjectRef(QObject* weak) : weak_(weak) {}
  explicit ObjectRef(std::shared_ptr<QObject> owner) : owner_(std::move(owner)), weak_(owner_.get()) {}
  QObject* get() const { return weak_.data(); }
  std::shared_ptr<QObject> owner() const { return owner_; }
  bool isNothing() const { return weak_.isNull(); }
  friend bool operator==(const ObjectRef& a, const ObjectRef& b) { return a.get() == b.get(); }

 private:
  std::shared_ptr<QObject> owner_;
  QPointer<QObject> weak_;
};

class Value;

// Array with 1 or 2 dimensions and lower bounds. Cells are stored with the first
// index varying fastest (column-major, as automation arrays are).
class KV_AUTOMATION_EXPORT Array {
 public:
  Array() = default;
  Array(std::int32_t lower, std::int32_t upper);                      // 1-D
  Array(std::int32_t lower1, std::int32_t upper1, std::int32_t lower2, std::int32_t upper2);  // 2-D
  int dims() const { return static_cast<int>(lower_.size()); }
  std::int32_t lbound(int dim = 1) const;  // 9 on a bad dimension
  std::int32_t ubound(int dim = 1) const;
  std::size_t size() const { return cells_.size(); }
  bool isEmpty() const { return cells_.empty(); }
  // Subscripts are checked (9).
  const Value& at(std::int32_t i) const;
  Value& at(std::int32_t i);
  const Value& at(std::int32_t i, std::int32_t j) const;
  Value& at(std::int32_t i, std::int32_t j);
  // ReDim Preserve of the last dimension.
  void redimPreserve(std::int32_t newUpperLast);
  const std::vector<Value>& cells() const { return cells_; }
  std::vector<Value>& cells() { return cells_; }
  friend KV_AUTOMATION_EXPORT bool operator==(const Array& a, const Array& b);

 private:
  std::size_t offset(std::int32_t i) const;
  std::size_t offset(std::int32_t i, std::int32_t j) const;
  std::vector<std::int32_t> lower_, upper_;
  std::vector<Value> cells_;
};

class KV_AUTOMATION_EXPORT Value {
 public:
  Value() = default;  // Empty
  static Value null() { Value v; v.data_ = NullTag{}; return v; }
  static Value empty() { return Value(); }
  Value(bool b) : data_(b) {}
  Value(std::uint8_t b) : data_(b) {}
  Value(std::int16_t i) : data_(i) {}
  Value(std::int32_t i) : data_(i) {}
  Value(std::int64_t i) : data_(i) {}
  // qint64 is "long long" where std::int64_t is "long": both are Int64. Unsigned
  // 32-bit values do not fit Long and become Int64 as well.
  template <class T, std::enable_if_t<std::is_same_v<T, long long> && !std::is_same_v<long long, std::int64_t>, int> = 0>
  Value(T i) : data_(static_cast<std::int64_t>(i)) {}
  Value(std::uint32_t i) : data_(static_cast<std::int64_t>(i)) {}
  Value(std::uint16_t i) : data_(static_cast<std::int32_t>(i)) {}
  Value(float f) : data_(f) {}
  Value(double d) : data_(d) {}
  Value(Currency c) : data_(c) {}
  Value(Date d) : data_(d) {}
  Value(const QString& s) : data_(s) {}
  Value(QString&& s) : data_(std::move(s)) {}
  Value(const char* s) : data_(QString::fromUtf8(s)) {}
  Value(ObjectRef o) : data_(std::move(o)) {}
  Value(Array a) : data_(std::make_shared<Array>(std::move(a))) {}
  static Value object(QObject* weak) { return Value(ObjectRef(weak)); }
  static Value nothing() { return Value(ObjectRef()); }

  VarType type() const;
  QString typeName() const;  // "Empty", "Null", "Integer", "Long", "Currency", ...
  bool isEmpty() const { return std::holds_alternative<std::monostate>(data_); }
  bool isNull() const { return std::holds_alternative<NullTag>(data_); }
  bool isArray() const { return std::holds_alternative<std::shared_ptr<Array>>(data_); }
  bool isObject() const { return std::holds_alternative<ObjectRef>(data_); }
  bool isString() const { return std::holds_alternative<QString>(data_); }
  bool isNumeric() const;  // a number type, Boolean, Date or a string that parses as a number
  bool isNumberType() const;  // Byte..Int64, Single, Double, Currency

  // Classic conversions; throw AutomationError (13 mismatch, 6 overflow, 94 Null).
  bool toBool() const;                // CBool
  std::uint8_t toByte() const;        // CByte
  std::int16_t toInt16() const;       // CInt (round half to even)
  std::int32_t toInt32() const;       // CLng (round half to even)
  std::int64_t toInt64() const;
  float toSingle() const;             // CSng
  double toDouble() const;            // CDbl
  Currency toCurrency() const;        // CCur
  Date toDate() const;                // CDate
  QString toString() const;           // CStr (Empty -> "", Null -> 94), user's locale
  QString toString(const QLocale& locale) const;  // CStr in the given locale
  QObject* toObject() const;          // 13 when not an object; Nothing -> nullptr
  const Array& toArray() const;       // 13 when not an array
  Array& toArray();                   // copy-on-write

  // Lenient reads for display and for code that "ignores errors": Null/Empty and
  // failed conversions give the fallback.
  QString toStringOr(const QString& fallback = {}) const;
  double toDoubleOr(double fallback = 0.0) const;
  std::int32_t toInt32Or(std::int32_t fallback = 0) const;
  bool toBoolOr(bool fallback = false) const;

  // Converts to the given type by the classic rules (VarType::Variant returns a copy).
  Value convertTo(VarType t) const;

  // Exact equality of type and content (for tests and containers).
  bool sameAs(const Value& other) const;

  // Qt bridges. QDate/QDateTime map to Date, qint64 to Int64, double to Double.
  QVariant toQVariant() const;
  static Value fromQVariant(const QVariant& v);

  const auto& raw() const { return data_; }

 private:
  std::variant<std::monostate, NullTag, bool, std::uint8_t, std::int16_t, std::int32_t,
               std::int64_t, float, double, Currency, Date, QString, ObjectRef,
               std::shared_ptr<Array>>
      data_;
};

// Comparison of two values as the comparison operators do: numbers numerically,
// strings binary or without case, Date as its serial. Null on either side has no
// order: compare() then returns std::nullopt.
enum class CompareMode { Binary, Text };
KV_AUTOMATION_EXPORT std::optional<int> compare(const Value& a, const Value& b, CompareMode mode = CompareMode::Binary);
KV_AUTOMATION_EXPORT int compareStrings(const QString& a, const QString& b, CompareMode mode);

// Arithmetic with the classic type promotion (Currency stays Currency, Null
// propagates, Empty counts as 0 or ""). Errors: 6 overflow, 11 division by zero,
// 13 mismatch.
KV_AUTOMATION_EXPORT Value add(const Value& a, const Value& b);
KV_AUTOMATION_EXPORT Value subtract(const Value& a, const Value& b);
KV_AUTOMATION_EXPORT Value multiply(const Value& a, const Value& b);
KV_AUTOMATION_EXPORT Value divide(const Value& a, const Value& b);
KV_AUTOMATION_EXPORT Value negate(const Value& a);

// Text to number and date by the classic rules: first in the given locale (its
// decimal point and digit grouping, groups of three), then in the invariant
// form; "&H"/"&O" prefixes for hexadecimal and octal. Surrounding blanks are
// ignored. std::nullopt when the text is no number / no date.
KV_AUTOMATION_EXPORT std::optional<double> parseNumber(const QString& text, const QLocale& locale);
KV_AUTOMATION_EXPORT std::optional<double> parseNumber(const QString& text);  // user's locale
// Exact decimal parse for money (no detour through double).
KV_AUTOMATION_EXPORT std::optional<Currency> parseCurrency(const QString& text, const QLocale& locale);
// Dates: ISO "yyyy-mm-dd[ hh:mm[:ss]]", the locale's numeric order (d/m/y, m/d/y
// or y/m/d with any of / - . as separator), month names (locale or English),
// two-digit years (00-29 -> 2000s, 30-99 -> 1900s), optional time with AM/PM.
KV_AUTOMATION_EXPORT std::optional<Date> parseDate(const QString& text, const QLocale& locale);
KV_AUTOMATION_EXPORT std::optional<Date> parseDate(const QString& text);  // user's locale

// The user's short date format with four-digit years, and the long time format
// without a time-zone part (Qt patterns), as the locale-dependent conversions use.
QString shortDatePattern(const QLocale& locale);
QString longTimePattern(const QLocale& locale);

// Banker's rounding of a double to an integer (as CInt/CLng do).
KV_AUTOMATION_EXPORT double roundHalfEven(double x);
// Round(x, digits) with half to even.
KV_AUTOMATION_EXPORT double roundHalfEven(double x, int digits);

}  // namespace kv

Q_DECLARE_METATYPE(kv::Value)
