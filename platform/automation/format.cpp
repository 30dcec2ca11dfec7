#include "automation/format.h"

namespace kv {

QString formatValue(const Value& v, const QString& format, const QLocale& locale) {
  Q_UNUSED(format);
  Q_UNUSED(locale);
  return v.toStringOr();
}

QString formatNumber(double v, int digits, bool groupDigits, const QLocale& locale) {
  QLocale l = locale;
  if (!groupDigits) l.setNumberOptions(QLocale::OmitGroupSeparator);
  return l.toString(v, 'f', digits);
}

}  // namespace kv
