#include "printers.h"

#include <QByteArray>
#include <QColor>
#include <QDate>
#include <QDateTime>
#include <QImage>
#include <QMetaType>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QTime>
#include <QVariant>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <variant>

#include "automation/value.h"

namespace {

// A double in its shortest form that reads back as the same double.
void putDouble(double d, std::ostream* os) {
  char buf[32];
  // With no format given, to_chars writes the shortest text that reads back as the same double, so
  // 0.1 prints as "0.1" and not with the seventeen digits of its binary value; 32 bytes hold the
  // longest such text.
  const auto res = std::to_chars(buf, buf + sizeof buf, d);
  os->write(buf, res.ptr - buf);
}

// Whether a character decomposes into ASCII alone: a letter or sign that prints as
// the ASCII one it is not. Accented letters (an ASCII letter and a combining mark)
// print as themselves.
bool looksAscii(char32_t c) {
  // A character with no decomposition is not ASCII-like. The Kelvin sign decomposes to "K" alone
  // and counts as ASCII-like; é decomposes to e and U+0301, and the mark at or above 0x80 makes it
  // print as itself.
  const QString d = QChar::decomposition(c);
  if (d.isEmpty()) return false;
  for (const QChar x : d)
    if (x.unicode() >= 0x80) return false;
  return true;
}

void putCodePoint(char32_t c, std::ostream* os) {
  // These five come first so that they print as C-style escapes: a bare quote or backslash inside
  // the quoted text would make it ambiguous.
  switch (c) {
    case U'"': *os << "\\\""; return;
    case U'\\': *os << "\\\\"; return;
    case U'\n': *os << "\\n"; return;
    case U'\r': *os << "\\r"; return;
    case U'\t': *os << "\\t"; return;
    default: break;
  }
  // Control characters, unpaired halves and blanks other than the space would be
  // invisible or look like others; so would a character that stands for an ASCII one
  // (the Kelvin sign for K, a full-width T, the long s).
  const bool shown = c < 0x80 ? c >= 0x20 && c < 0x7F
                              : QChar::isPrint(c) && QChar::category(c) != QChar::Separator_Space &&
                                    QChar::category(c) != QChar::Other_Format && !looksAscii(c);
  if (!shown) {
    char buf[16];
    std::snprintf(buf, sizeof buf, c > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(c));
    *os << buf;
    return;
  }
  // A shown character goes out as its UTF-8 bytes: é is written as the two bytes C3 A9.
  const QByteArray utf8 = QString::fromUcs4(&c, 1).toUtf8();
  os->write(utf8.constData(), utf8.size());
}

void putText(QStringView s, std::ostream* os) {
  *os << '"';
  for (qsizetype i = 0; i < s.size(); ++i) {
    const QChar c = s[i];
    if (c.isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
      putCodePoint(QChar::surrogateToUcs4(c, s[i + 1]), os);
      ++i;
    } else {
      putCodePoint(c.unicode(), os);
    }
  }
  *os << '"';
}

}  // namespace

void PrintTo(const QString& s, std::ostream* os) {
  // A null QString prints as (null) and an empty one as "", so a failure tells the two apart.
  if (s.isNull()) *os << "(null)";
  else putText(s, os);
}

void PrintTo(QStringView s, std::ostream* os) { putText(s, os); }

// The character is followed by its code, so a tab prints as '\t' (U+0009) and look-alike
// characters are still told apart.
void PrintTo(QChar c, std::ostream* os) {
  *os << '\'';
  putCodePoint(c.unicode(), os);
  *os << "' (U+";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", c.unicode());
  *os << buf << ')';
}

void PrintTo(const QByteArray& b, std::ostream* os) {
  *os << '"';
  for (const char ch : b) {
    const auto u = static_cast<unsigned char>(ch);
    // Bytes print one by one: UTF-8 "é" prints as "\xc3\xa9", whereas the same text as a QString
    // prints as é.
    if (ch == '"' || ch == '\\') *os << '\\' << ch;
    else if (u >= 0x20 && u < 0x7F) *os << ch;
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      *os << buf;
    }
  }
  *os << '"';
}

void PrintTo(const QDate& d, std::ostream* os) {
  if (!d.isValid()) *os << "(invalid date)";
  else *os << d.toString(Qt::ISODate).toStdString();
}

void PrintTo(const QTime& t, std::ostream* os) {
  if (!t.isValid()) *os << "(invalid time)";
  else *os << t.toString(Qt::ISODateWithMs).toStdString();
}

void PrintTo(const QDateTime& dt, std::ostream* os) {
  if (!dt.isValid()) *os << "(invalid date and time)";
  else *os << dt.toString(Qt::ISODateWithMs).toStdString();
}

void PrintTo(const QVariant& v, std::ostream* os) {
  // The form is QVariant(type name, value); an int 5 falls through to the QString conversion and
  // prints QVariant(int, 5). Types with no conversion to QString print "...".
  if (!v.isValid()) {
    *os << "QVariant()";
    return;
  }
  *os << "QVariant(" << v.metaType().name() << ", ";
  // Only a null of type std::nullptr_t prints null; a null of any other type goes through the
  // branches below.
  if (v.isNull() && v.metaType() == QMetaType::fromType<std::nullptr_t>()) *os << "null";
  else if (v.metaType() == QMetaType::fromType<kv::Value>()) kvtest::printValue(v.value<kv::Value>(), os);
  else if (v.metaType() == QMetaType::fromType<QString>()) PrintTo(v.toString(), os);
  else if (v.metaType() == QMetaType::fromType<QByteArray>()) PrintTo(v.toByteArray(), os);
  else if (v.metaType() == QMetaType::fromType<double>()) putDouble(v.toDouble(), os);
  else if (v.metaType() == QMetaType::fromType<QDate>()) PrintTo(v.toDate(), os);
  else if (v.metaType() == QMetaType::fromType<QTime>()) PrintTo(v.toTime(), os);
  else if (v.metaType() == QMetaType::fromType<QDateTime>()) PrintTo(v.toDateTime(), os);
  else if (v.metaType() == QMetaType::fromType<QStringList>()) {
    *os << '{';
    const QStringList list = v.toStringList();
    for (qsizetype i = 0; i < list.size(); ++i) {
      if (i) *os << ", ";
      PrintTo(list[i], os);
    }
    *os << '}';
  } else if (v.metaType() == QMetaType::fromType<QVariantList>()) {
    *os << '{';
    const QVariantList list = v.toList();
    for (qsizetype i = 0; i < list.size(); ++i) {
      if (i) *os << ", ";
      PrintTo(list[i], os);
    }
    *os << '}';
  } else if (v.canConvert<QString>()) {
    *os << v.toString().toStdString();
  } else {
    *os << "...";
  }
  *os << ')';
}

void PrintTo(const QColor& c, std::ostream* os) {
  // Alpha 255 prints #rrggbb; otherwise alpha comes first, so half-transparent red prints as
  // #80ff0000.
  if (!c.isValid()) *os << "(invalid color)";
  else *os << c.name(c.alpha() == 255 ? QColor::HexRgb : QColor::HexArgb).toStdString();
}

void PrintTo(const QPoint& p, std::ostream* os) { *os << '(' << p.x() << ", " << p.y() << ')'; }

void PrintTo(const QPointF& p, std::ostream* os) {
  *os << '(';
  putDouble(p.x(), os);
  *os << ", ";
  putDouble(p.y(), os);
  *os << ')';
}

void PrintTo(const QSize& s, std::ostream* os) { *os << s.width() << 'x' << s.height(); }

void PrintTo(const QSizeF& s, std::ostream* os) {
  putDouble(s.width(), os);
  *os << 'x';
  putDouble(s.height(), os);
}

void PrintTo(const QRect& r, std::ostream* os) {
  // Size first, then top-left: a 10 by 20 rectangle at (3, 4) prints as 10x20+(3, 4).
  PrintTo(r.size(), os);
  *os << '+';
  PrintTo(r.topLeft(), os);
}

void PrintTo(const QRectF& r, std::ostream* os) {
  PrintTo(r.size(), os);
  *os << '+';
  PrintTo(r.topLeft(), os);
}

void PrintTo(const QImage& i, std::ostream* os) {
  if (i.isNull()) *os << "QImage()";
  else *os << "QImage(" << i.width() << 'x' << i.height() << ", format " << static_cast<int>(i.format()) << ')';
}

namespace kvtest {

using kv::Array;
using kv::Currency;
using kv::Date;
using kv::Value;
using kv::VarType;

void printCurrency(const Currency& c, std::ostream* os) { *os << c.toString().toStdString(); }

void printDate(const Date& d, std::ostream* os) {
  // A serial that is NaN or infinite is printed as it is, because it names no calendar day.
  if (!std::isfinite(d.serial)) {
    *os << "(date serial " << d.serial << ')';
    return;
  }
  const QDate day = d.calendarDate();
  const QTime time = d.timeOfDay();
  if (day.isValid()) *os << day.toString(Qt::ISODate).toStdString();
  // The time is printed only when the date has one, and the serial always follows, so two dates
  // printing the same day still differ when their serials differ.
  if (d.hasTime() && time.isValid()) *os << ' ' << time.toString(QStringLiteral("HH:mm:ss.zzz")).toStdString();
  *os << " (serial ";
  putDouble(d.serial, os);
  *os << ')';
}

void printValue(const Value& v, std::ostream* os) {
  if (v.isArray()) {
    printArray(v.toArray(), os);
    return;
  }
  const auto& raw = v.raw();
  *os << v.typeName().toStdString();  // an object's class, or Nothing
  // Empty, Null and objects print their type name alone; every other kind adds a space and its
  // value.
  if (v.isEmpty() || v.isNull() || v.isObject()) return;
  *os << ' ';
  if (const auto* b = std::get_if<bool>(&raw)) *os << (*b ? "True" : "False");
  else if (const auto* u = std::get_if<std::uint8_t>(&raw)) *os << static_cast<int>(*u);
  else if (const auto* i16 = std::get_if<std::int16_t>(&raw)) *os << *i16;
  else if (const auto* i32 = std::get_if<std::int32_t>(&raw)) *os << *i32;
  else if (const auto* i64 = std::get_if<std::int64_t>(&raw)) *os << *i64;
  else if (const auto* f = std::get_if<float>(&raw)) putDouble(*f, os);
  else if (const auto* d = std::get_if<double>(&raw)) putDouble(*d, os);
  else if (const auto* c = std::get_if<Currency>(&raw)) printCurrency(*c, os);
  else if (const auto* date = std::get_if<Date>(&raw)) printDate(*date, os);
  else if (const auto* s = std::get_if<QString>(&raw)) PrintTo(*s, os);
}

void printArray(const Array& a, std::ostream* os) {
  *os << "Array(";
  // Each dimension prints its bounds, e.g. Array(1 To 3, 0 To 1).
  for (int dim = 1; dim <= a.dims(); ++dim) {
    if (dim > 1) *os << ", ";
    *os << a.lbound(dim) << " To " << a.ubound(dim);
  }
  *os << ") {";
  constexpr std::size_t kShown = 32;
  const std::vector<Value>& cells = a.cells();
  for (std::size_t i = 0; i < cells.size() && i < kShown; ++i) {
    if (i) *os << ", ";
    printValue(cells[i], os);
  }
  // Past 32 cells only the count follows: an array of 100 cells prints 32 values and then ", ...
  // (100 cells)".
  if (cells.size() > kShown) *os << ", ... (" << cells.size() << " cells)";
  *os << '}';
}

void printVarType(VarType t, std::ostream* os) {
  static const std::pair<VarType, const char*> names[] = {
      {VarType::Empty, "Empty"},     {VarType::Null, "Null"},         {VarType::Int16, "Integer"},
      {VarType::Int32, "Long"},      {VarType::Single, "Single"},     {VarType::Double, "Double"},
      {VarType::Currency, "Currency"}, {VarType::Date, "Date"},       {VarType::String, "String"},
      {VarType::Object, "Object"},   {VarType::Error, "Error"},       {VarType::Boolean, "Boolean"},
      {VarType::Variant, "Variant"}, {VarType::Byte, "Byte"},         {VarType::Int64, "LongLong"}};
  const int code = static_cast<int>(t);
  const int array = static_cast<int>(VarType::Array);
  // The Array flag is a bit on the element type's code; it is printed as "Array of" and masked off
  // before the lookup, and a code with no name in the table prints "?" followed by the number.
  if (code & array) *os << "Array of ";
  const char* name = "?";
  for (const auto& [type, n] : names)
    if (static_cast<int>(type) == (code & ~array)) name = n;
  *os << name << " (" << code << ')';
}

}  // namespace kvtest
