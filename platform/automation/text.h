#pragma once
// Messages built in one substitution pass: "%1", "%2" ... of the pattern are replaced
// by the arguments at once, so a "%1" inside an argument (a text a user typed, a file
// name, a value) stays as it is. Chained QString::arg calls would substitute into it.

#include <QString>

#include <type_traits>

namespace kv {

namespace detail {
inline QString fillInText(const QString& s) { return s; }
inline QString fillInText(QStringView s) { return s.toString(); }
inline QString fillInText(QLatin1String s) { return s; }
inline QString fillInText(const char* s) { return QString::fromUtf8(s); }
template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
QString fillInText(T v) {
  if constexpr (std::is_same_v<T, bool>) return QString::number(static_cast<int>(v));
  else return QString::number(v);
}
}  // namespace detail

template <typename... Args>
QString fillIn(const QString& pattern, const Args&... args) {
  return pattern.arg(detail::fillInText(args)...);
}

}  // namespace kv
