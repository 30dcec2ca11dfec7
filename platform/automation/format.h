#pragma once
// Formatting of values with the format strings the hosts pass ("#,##0.00",
// "0.0000", "Percent", "Short Date", "d  MMMM" ...), in the user's locale with
// Sunday as the first day of the week.

#include <QLocale>
#include <QString>

#include "automation/value.h"
#include "kv_automation_export.h"

namespace kv {

// Format(value, format): named formats ("General Number", "Currency", "Fixed",
// "Standard", "Percent", "Scientific", "Yes/No", "True/False", "On/Off",
// "General Date", "Long Date", "Medium Date", "Short Date", "Long Time",
// "Medium Time", "Short Time") and user patterns with up to four sections
// (positive;negative;zero;null). Empty format = CStr-like general format.
// Null gives "" (or the fourth section). Uses the given locale (default: the
// user's locale).
KV_AUTOMATION_EXPORT QString formatValue(const Value& v, const QString& format, const QLocale& locale = QLocale());

// FormatNumber(value, digits, leadingDigit, parensForNegative, groupDigits).
KV_AUTOMATION_EXPORT QString formatNumber(double v, int digits = 2, bool groupDigits = true, const QLocale& locale = QLocale());

}  // namespace kv
