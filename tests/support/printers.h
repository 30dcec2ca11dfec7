#pragma once
// Readable values in the messages of failed expectations: texts as text, dates as
// dates, the value model's values with their type. GoogleTest looks a PrintTo up in
// the namespace of the printed type, so the toolkit's types have theirs here in the
// global namespace and the value model's in kv; lists of them print element by
// element through these. Every unit of the test programs sees this header: the tests'
// precompiled header holds it, or it is included by force (tests/CMakeLists.txt).

#include <iosfwd>

class QByteArray;
class QChar;
class QColor;
class QDate;
class QDateTime;
class QImage;
class QPoint;
class QPointF;
class QRect;
class QRectF;
class QSize;
class QSizeF;
class QString;
class QStringView;
class QTime;
class QVariant;

namespace kv {
struct Currency;
struct Date;
class Value;
class Array;
enum class VarType;
}  // namespace kv

// The printers belong to each test program: none is exported.
#pragma GCC visibility push(hidden)

// "text" with quotes, backslashes, control characters and blanks other than the
// space escaped ("\n", "\u00a0"); a null QString prints as (null).
void PrintTo(const QString& s, std::ostream* os);
void PrintTo(QStringView s, std::ostream* os);
void PrintTo(QChar c, std::ostream* os);
// Bytes as a quoted text, those outside printable ASCII as \xNN.
void PrintTo(const QByteArray& b, std::ostream* os);
// ISO forms ("2024-06-11", "12:30:00.000", "2024-06-11T12:30:00.000+03:00").
void PrintTo(const QDate& d, std::ostream* os);
void PrintTo(const QTime& t, std::ostream* os);
void PrintTo(const QDateTime& dt, std::ostream* os);
// The type and the content: QVariant(QString, "EUR"), QVariant(double, 1.5).
void PrintTo(const QVariant& v, std::ostream* os);
// #rrggbb, with the alpha first where it is not opaque (#80ff0000).
void PrintTo(const QColor& c, std::ostream* os);
// (x, y), 100x20, 100x20+(x, y)
void PrintTo(const QPoint& p, std::ostream* os);
void PrintTo(const QPointF& p, std::ostream* os);
void PrintTo(const QSize& s, std::ostream* os);
void PrintTo(const QSizeF& s, std::ostream* os);
void PrintTo(const QRect& r, std::ostream* os);
void PrintTo(const QRectF& r, std::ostream* os);
// QImage(100x20, format 4)
void PrintTo(const QImage& i, std::ostream* os);

namespace kvtest {
void printCurrency(const kv::Currency& c, std::ostream* os);
void printDate(const kv::Date& d, std::ostream* os);
void printValue(const kv::Value& v, std::ostream* os);
void printArray(const kv::Array& a, std::ostream* os);
void printVarType(kv::VarType t, std::ostream* os);
}  // namespace kvtest

// The value model's printers stand in its namespace, where GoogleTest looks for them;
// each program's copy is inline, so that no two modules define a function of it.
namespace kv {

// 900719925474.0993
inline void PrintTo(const Currency& c, std::ostream* os) { kvtest::printCurrency(c, os); }
// 2024-06-11 12:30:00.000 (serial 45454.520833333336)
inline void PrintTo(const Date& d, std::ostream* os) { kvtest::printDate(d, os); }
// Currency 1.05, Double 0.30000000000000004, String "EUR", Date 2024-06-11 (serial
// 45454), Null ...
inline void PrintTo(const Value& v, std::ostream* os) { kvtest::printValue(v, os); }
// Array(1 To 3) {Long 1, Long 2, Long 3}
inline void PrintTo(const Array& a, std::ostream* os) { kvtest::printArray(a, os); }
// Currency (6), Array of Variant (8204)
inline void PrintTo(VarType t, std::ostream* os) { kvtest::printVarType(t, os); }

}  // namespace kv

#pragma GCC visibility pop
