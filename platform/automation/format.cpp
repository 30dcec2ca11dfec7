/*
 * Turns a Value and a format string into display text, using named formats such as "fixed" or
 * "long date" or custom number, date and text patterns. compile() sorts the format once per thread
 * and locale into a named format or a pattern kind, splits it into ';' sections and parses them
 * into number items or date tokens. formatWithPattern() picks the path. Numbers go through
 * numberOf() into an exact decimal digit string (Dec) that renderNumber() scales, rounds and lays
 * out. Dates go through dateOf() and renderDate(), and text through renderText(). formatValue()
 * and formatNumber() are the public entry points.
 */
#include "automation/format.h"

#include <QDate>
#include <QHash>
#include <QTime>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace kv {

namespace {

// ===== decimal digits of a magnitude =====

// value = 0.d1 d2 d3 ... x 10^point; digits has no leading zeros, empty means zero.
struct Dec {
  // Significant digits, most significant first; for example 123.45 is digits "12345" with point 3.
  std::string digits;
  // Power of ten that places the digits; zero or negative means the value is below 1, e.g. 0.005
  // is "5" with point -2.
  int point = 0;

  bool isZero() const { return digits.empty(); }

  // Brings the number to one canonical form without changing its value: "00123" with point 5
  // becomes "123" with point 2, and trailing zeros go because they carry no weight in 0.ddd form.
  void strip() {
    std::size_t b = 0;
    while (b < digits.size() && digits[b] == '0') ++b;
    digits.erase(0, b);
    point -= static_cast<int>(b);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    // Zero always has point 0, so it compares and prints the same however it was reached.
    if (digits.empty()) point = 0;
  }

  // Yields `precision` significant digits. For example 1234.5 at precision 15 prints as
  // "1.23450000000000e+03", so the digits are collected up to 'e', exponent 3 gives point 4, and
  // strip leaves "12345".
  static Dec fromDouble(double d, int precision) {
    Dec r;
    d = std::fabs(d);
    // The sign is dropped here and carried separately in Number; NaN and infinities come out as
    // zero.
    if (d == 0.0 || !std::isfinite(d)) return r;
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, precision - 1);
    const char* p = buf;
    for (; p < res.ptr && *p != 'e'; ++p)
      if (*p >= '0' && *p <= '9') r.digits += *p;
    int exp = 0;
    // Steps past 'e' and a '+', since std::from_chars for integers takes a '-' but not a leading
    // '+'.
    if (p < res.ptr) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp);
    r.point = exp + 1;
    r.strip();
    return r;
  }

  // `decimals` places are implied at the right: fromUnsigned(12345, 4) gives "12345" with point 1,
  // that is 1.2345.
  static Dec fromUnsigned(unsigned long long v, int decimals) {
    Dec r;
    r.digits = std::to_string(v);
    r.point = static_cast<int>(r.digits.size()) - decimals;
    r.strip();
    return r;
  }

  // Half away from zero at `frac` decimals, as formatted output rounds.
  void roundTo(int frac) {
    // keep counts the digits left of the cut. For 1.2345 ("12345", point 1) at frac 2, keep is 3,
    // so digit '4' decides and the result is 1.23.
    int keep = point + frac;
    if (keep >= static_cast<int>(digits.size())) return;
    // The first digit lies more than one place past the last kept place, so the value is below
    // half a unit there and rounds to zero.
    if (keep < 0) {
      digits.clear();
      point = 0;
      return;
    }
    // Only the first dropped digit matters: 5 or more means at least half a unit, which rounds
    // away from zero.
    bool up = digits[keep] >= '5';
    digits.resize(keep);
    // Carry through nines. 9.996 at frac 2 keeps "999", which turns into "000", then a leading '1'
    // and point 2 give 10.00. At keep 0, 0.6 becomes "1" with point 1.
    if (up) {
      int i = keep - 1;
      while (i >= 0 && digits[i] == '9') digits[i--] = '0';
      if (i >= 0) {
        ++digits[i];
      } else {
        digits.insert(digits.begin(), '1');
        ++point;
      }
    }
    strip();
  }

  // Whole-number digits padded with zeros up to the point: "12" with point 4 gives "1200". A value
  // below 1 gives an empty string.
  std::string intDigits() const {
    if (point <= 0) return {};
    std::string r = digits.substr(0, std::min<std::size_t>(digits.size(), point));
    r.append(point - r.size(), '0');
    return r;
  }

  // Exactly n digits after the point, with zeros outside the stored digits: "5" with point -2 and
  // n 3 gives "005".
  std::string fracDigits(int n) const {
    std::string r;
    for (int k = 0; k < n; ++k) {
      int idx = point + k;
      r += (idx >= 0 && idx < static_cast<int>(digits.size())) ? digits[idx] : '0';
    }
    return r;
  }
};

// A value as a sign plus an exact decimal magnitude, so formatting never works on a binary double
// once this is built.
struct Number {
  Dec mag;
  bool negative = false;
};

// The number a value formats as; std::nullopt for text that is no number.
std::optional<Number> numberOf(const Value& v, const QLocale& locale) {
  // Starts as zero and not negative, which is what Empty formats as.
  Number n;
  const auto& raw = v.raw();
  switch (v.type()) {
    case VarType::Empty: return n;
    case VarType::Boolean:
      // True becomes magnitude 1 with the negative flag set, so it formats as -1. False stays
      // zero.
      if (std::get<bool>(raw)) n.mag = Dec::fromUnsigned(1, 0), n.negative = true;
      return n;
    case VarType::Byte: case VarType::Int16: case VarType::Int32: case VarType::Int64: {
      std::int64_t x = v.toInt64();
      n.negative = x < 0;
      // Negating in unsigned arithmetic gives the right magnitude even for the most negative
      // int64, whose absolute value has no signed form.
      unsigned long long m = x < 0 ? 0ull - static_cast<unsigned long long>(x) : static_cast<unsigned long long>(x);
      n.mag = Dec::fromUnsigned(m, 0);
      return n;
    }
    case VarType::Currency: {
      std::int64_t s = std::get<Currency>(raw).scaled;
      n.negative = s < 0;
      unsigned long long m = s < 0 ? 0ull - static_cast<unsigned long long>(s) : static_cast<unsigned long long>(s);
      // Currency holds the value times 10^4, so four implied decimals give its exact decimal
      // digits.
      n.mag = Dec::fromUnsigned(m, 4);
      return n;
    }
    case VarType::Single: {
      float f = std::get<float>(raw);
      n.negative = f < 0;
      // Seven significant digits are about all a float holds, so digits beyond that do not show.
      n.mag = Dec::fromDouble(f, 7);
      return n;
    }
    case VarType::String: {
      const QString& s = std::get<QString>(raw);
      // Text is read as a number in the given locale; text that is no number makes the whole
      // pattern fall back to the plain text.
      std::optional<double> d = parseNumber(s, locale);
      if (!d) return std::nullopt;
      n.negative = *d < 0;
      n.mag = Dec::fromDouble(*d, 15);
      return n;
    }
    default: {
      double d = v.toDouble();
      // Other types go through double with 15 significant digits; a non-finite result raises
      // Overflow, not zero.
      if (!std::isfinite(d)) raise(err::Overflow);
      n.negative = d < 0;
      n.mag = Dec::fromDouble(d, 15);
      return n;
    }
  }
}


// ===== sections =====

// Splits at ';' outside quotes and escapes.
QStringList splitSections(const QString& f) {
  // Quotes and backslash escapes are copied into each section unchanged, because the section
  // parsers read them again. `0;"a;b"` gives "0" and "\"a;b\"". At least one section is always
  // returned, and an empty format gives one empty section.
  QStringList out;
  QString cur;
  bool quoted = false;
  for (qsizetype i = 0; i < f.size(); ++i) {
    QChar c = f[i];
    if (c == u'"') {
      quoted = !quoted;
      cur += c;
    } else if (!quoted && c == u'\\' && i + 1 < f.size()) {
      cur += c;
      cur += f[++i];
    } else if (!quoted && c == u';') {
      out << cur;
      cur.clear();
    } else {
      cur += c;
    }
  }
  out << cur;
  return out;
}

enum class PatternKind { Number, Date, Text };

// Decides from the unquoted, unescaped characters which parser handles the whole format.
// Precedence is number placeholders, then date letters, then text markers, and anything else
// counts as a number.
PatternKind classify(const QString& f) {
  bool date = false, text = false, number = false;
  bool quoted = false;
  for (qsizetype i = 0; i < f.size(); ++i) {
    QChar c = f[i];
    if (c == u'"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (c == u'\\') {
      ++i;
      continue;
    }
    QChar l = c.toLower();
    if (l == u'0' || l == u'#') number = true;
    else if (l == u'@' || l == u'&' || l == u'<' || l == u'>' || l == u'!') text = true;
    else if (l == u'd' || l == u'm' || l == u'y' || l == u'h' || l == u'n' || l == u's' || l == u'w' || l == u'q' ||
             l == u'c' || l == u't')
      date = true;
    else if (l == u'a' && (f.mid(i, 5).compare(QStringLiteral("AM/PM"), Qt::CaseInsensitive) == 0 ||
                           f.mid(i, 3).compare(QStringLiteral("A/P"), Qt::CaseInsensitive) == 0 ||
                           f.mid(i, 4).compare(QStringLiteral("AMPM"), Qt::CaseInsensitive) == 0))
      date = true;
  }
  if (number) return PatternKind::Number;  // "0.00E+00" has a letter but is a number
  if (date) return PatternKind::Date;
  if (text) return PatternKind::Text;
  return PatternKind::Number;
}

// ===== number patterns =====

struct NumItem {
  // Comma items last only until the grouping pass below removes them.
  enum Kind { Lit, Int, Point, Frac, Exp, ExpDigit, Comma } kind;
  // For Int and Frac this is '0' or '#'. For Exp it is the letter as written, 'E' or 'e', so the
  // output repeats its case.
  QChar ch;       // placeholder character or exponent letter
  QString text;   // literal text
  bool plus = false;  // exponent shows '+'
};

struct NumPattern {
  std::vector<NumItem> items;
  // Set when a comma sits between two integer placeholders.
  bool grouping = false;
  // Count of commas after the last integer placeholder; each divides the value by 1000.
  int scaleThousands = 0;
  bool percent = false;
  bool hasPoint = false;
  bool hasExp = false;
  // expZeros is the least number of exponent digits, one per '0' after E+ or E-.
  int intCount = 0, fracCount = 0, expZeros = 0;
};

NumPattern parseNumberSection(const QString& s) {
  NumPattern p;
  // Placeholders become Int, Frac or ExpDigit items by where they fall: before the first '.',
  // after it, or after the exponent marker.
  enum { IntPhase, FracPhase, ExpPhase } phase = IntPhase;
  for (qsizetype i = 0; i < s.size(); ++i) {
    QChar c = s[i];
    if (c == u'"') {
      qsizetype e = s.indexOf(u'"', i + 1);
      // An unclosed quote runs as literal text to the end of the section.
      if (e < 0) e = s.size();
      p.items.push_back({NumItem::Lit, {}, s.mid(i + 1, e - i - 1)});
      i = e;
    } else if (c == u'\\') {
      if (i + 1 < s.size()) p.items.push_back({NumItem::Lit, {}, QString(s[++i])});
    } else if (c == u'0' || c == u'#') {
      if (phase == IntPhase) {
        p.items.push_back({NumItem::Int, c, {}});
        ++p.intCount;
      } else if (phase == FracPhase) {
        p.items.push_back({NumItem::Frac, c, {}});
        ++p.fracCount;
      } else {
        p.items.push_back({NumItem::ExpDigit, c, {}});
        if (c == u'0') ++p.expZeros;
      }
    } else if (c == u'.' && phase == IntPhase) {
      p.items.push_back({NumItem::Point, c, {}});
      p.hasPoint = true;
      phase = FracPhase;
    } else if (c == u',' && phase == IntPhase) {
      p.items.push_back({NumItem::Comma, c, {}});
    } else if (c == u',' && phase == FracPhase) {
      // no meaning right of the decimal point
    } else if (c == u'%') {
      p.items.push_back({NumItem::Lit, {}, QStringLiteral("%")});
      p.percent = true;
    } else if ((c == u'E' || c == u'e') && phase != ExpPhase && i + 1 < s.size() && (s[i + 1] == u'+' || s[i + 1] == u'-')) {
      p.items.push_back({NumItem::Exp, c, {}, s[i + 1] == u'+'});
      p.hasExp = true;
      phase = ExpPhase;
      ++i;
    } else {
      p.items.push_back({NumItem::Lit, {}, QString(c)});
    }
  }
  // Commas: between integer placeholders they group; right after the last one
  // (before the point or the end of the integer part) each divides by 1000.
  int lastInt = -1, firstInt = -1;
  // Item indexes of the outermost integer placeholders, used to tell grouping commas from scaling
  // ones.
  for (int k = 0; k < static_cast<int>(p.items.size()); ++k)
    if (p.items[k].kind == NumItem::Int) {
      if (firstInt < 0) firstInt = k;
      lastInt = k;
    }
  std::vector<NumItem> items;
  for (int k = 0; k < static_cast<int>(p.items.size()); ++k) {
    const NumItem& it = p.items[k];
    if (it.kind != NumItem::Comma) {
      items.push_back(it);
      continue;
    }
    // "#,##0" has its comma between Ints, so it turns grouping on. "0,," has two commas after the
    // last Int and divides by 10^6. A comma before the first placeholder does neither and is
    // dropped.
    if (firstInt >= 0 && k > firstInt && k < lastInt) p.grouping = true;
    else if (lastInt >= 0 && k > lastInt) ++p.scaleThousands;
  }
  p.items = std::move(items);
  // A pattern such as ".00" still shows the integer digits before the point.
  if (p.intCount == 0 && p.hasPoint) {
    for (std::size_t k = 0; k < p.items.size(); ++k)
      if (p.items[k].kind == NumItem::Point) {
        // A '#' placed just before the point prints whole digits when there are any and nothing
        // for a value below 1, so 0.5 with ".00" shows ".50".
        p.items.insert(p.items.begin() + static_cast<std::ptrdiff_t>(k), NumItem{NumItem::Int, u'#', {}});
        p.intCount = 1;
        break;
      }
  }
  return p;
}

QString renderNumber(const NumPattern& p, Dec mag, bool minus, const QLocale& locale) {
  // Locale separators, with '.' and ',' where the locale gives none.
  const QString decimal = locale.decimalPoint().isEmpty() ? QStringLiteral(".") : locale.decimalPoint();
  const QString group = locale.groupSeparator().isEmpty() ? QStringLiteral(",") : locale.groupSeparator();
  // Percent multiplies by 100 and each scaling comma divides by 1000, both by moving the point.
  // Zero is left alone so that it keeps point 0.
  if (!mag.isZero()) {
    if (p.percent) mag.point += 2;
    mag.point -= 3 * p.scaleThousands;
  }
  int exponent = 0;
  if (p.hasExp && !mag.isZero()) {
    // The exponent is chosen so that `lead` digits stand before the point. 12345 with "0.00E+00"
    // has point 5, lead 1 and exponent 4, then rounds to 1.23 and prints "1.23E+04".
    const int lead = std::max(1, p.intCount);
    exponent = mag.point - lead;
    mag.point = lead;
    mag.roundTo(p.fracCount);
    // 9996 with "0.00E+00" rounds from 9.996 to 10.00, so point grows to 2, exponent goes from 3
    // to 4, and the output is 1.00E+04.
    if (mag.point > lead) {  // rounding carried into a new digit
      exponent += mag.point - lead;
      mag.point = lead;
    }
  } else {
    mag.roundTo(p.fracCount);
  }
  if (mag.isZero()) minus = false;  // nothing left to be negative after rounding

  const std::string intDigits = mag.intDigits();
  const std::string fracDigits = mag.fracDigits(p.fracCount);

  // Integer part, right to left: each placeholder takes one digit, the leftmost
  // takes the rest; '0' shows a zero where there is no digit.
  std::vector<QString> intOut(p.items.size());
  {
    // The counters run over all integer placeholders together, so digit grouping stays continuous
    // across them.
    int remaining = static_cast<int>(intDigits.size());
    int emitted = 0;
    int placeholdersLeft = p.intCount;
    for (int k = static_cast<int>(p.items.size()) - 1; k >= 0; --k) {
      if (p.items[k].kind != NumItem::Int) continue;
      --placeholdersLeft;
      // Built backwards (appending is cheap), turned round below.
      QString piece;
      auto putDigit = [&](QChar d) {
        // Because the piece is built backwards, the separator, itself reversed, goes in before the
        // digit that completes each group. For 1234567 with "#,##0" the leftmost placeholder
        // builds ",432,1", which reverses to "1,234,", and 5, 6 and 7 follow from the other
        // placeholders.
        if (p.grouping && emitted > 0 && emitted % 3 == 0)
          for (qsizetype g = group.size(); g-- > 0;) piece += group[g];
        piece += d;
        ++emitted;
      };
      // A placeholder other than the leftmost takes at most one digit. Without a digit, a '0'
      // shows a zero and a '#' shows nothing.
      if (placeholdersLeft > 0) {
        if (remaining > 0) putDigit(QChar(intDigits[--remaining]));
        else if (p.items[k].ch == u'0') putDigit(u'0');
      } else {
        // The leftmost placeholder takes all remaining digits, so a pattern never cuts off high
        // digits. With no digits at all, only a '0' prints "0".
        if (remaining == 0 && p.items[k].ch == u'0') putDigit(u'0');
        while (remaining > 0) putDigit(QChar(intDigits[--remaining]));
      }
      std::reverse(piece.begin(), piece.end());
      intOut[k] = piece;
    }
  }
  // Fraction: '#' places drop trailing zeros.
  int fracKeep = p.fracCount;
  {
    // Scans fraction placeholders from the right and drops trailing '#' places whose digit is '0'
    // while they stay contiguous from the end. "0.0##" with 1.5 has digits "500", so fracKeep goes
    // 3, 2, 1 and the output is "1.5". A nonzero digit or a '0' placeholder stops the drop.
    int idx = p.fracCount;
    for (int k = static_cast<int>(p.items.size()) - 1; k >= 0; --k) {
      if (p.items[k].kind != NumItem::Frac) continue;
      --idx;
      if (p.items[k].ch == u'#' && idx == fracKeep - 1 && fracDigits[idx] == '0') fracKeep = idx;
    }
  }
  QString out;
  // The minus sign goes before everything, literal prefixes included.
  if (minus) out += u'-';
  int fracIdx = 0;
  int expIdx = 0;
  // Exponent digits are left-padded with zeros up to expZeros: exponent 4 with "E+00" gives "04".
  QString expText = QString::number(std::abs(exponent));
  while (expText.size() < p.expZeros) expText.prepend(u'0');
  for (std::size_t k = 0; k < p.items.size(); ++k) {
    const NumItem& it = p.items[k];
    switch (it.kind) {
      case NumItem::Lit: out += it.text; break;
      case NumItem::Int: out += intOut[k]; break;
      case NumItem::Point: out += decimal; break;
      case NumItem::Frac:
        if (fracIdx < fracKeep) out += QChar(fracDigits[fracIdx]);
        ++fracIdx;
        break;
      case NumItem::Exp:
        out += it.ch;
        // A negative exponent always shows '-'. A '+' appears only for non-negative exponents
        // written as E+.
        if (exponent < 0) out += u'-';
        else if (it.plus) out += u'+';
        break;
      case NumItem::ExpDigit:
        // The exponent digits are written at the first exponent placeholder.
        if (expIdx++ == 0) out += expText;
        break;
      case NumItem::Comma: break;
    }
  }
  return out;
}

// Sections of a number pattern, parsed once.
struct NumSections {
  // One parsed pattern per section, in the order the sections are written.
  std::vector<NumPattern> parsed;
  // Marks empty sections, so that a blank section is passed over and the value falls back to the
  // first one.
  std::vector<bool> blank;
};

NumSections parseNumberSections(const QStringList& sections) {
  NumSections r;
  for (const QString& s : sections) {
    r.parsed.push_back(parseNumberSection(s));
    r.blank.push_back(s.isEmpty());
  }
  return r;
}

QString formatNumberPattern(const Number& n, const NumSections& s, const QLocale& locale) {
  std::size_t section = 0;
  bool minus = n.negative;
  // Zero is tested on the magnitude before rounding. A nonblank third section takes zero, and a
  // nonblank second one takes negatives. Either section prints its own sign, so no minus is added.
  // A value that rounds to zero in the first section loses its minus inside renderNumber.
  if (n.mag.isZero() && s.parsed.size() >= 3 && !s.blank[2]) {
    section = 2;
    minus = false;
  } else if (n.negative && s.parsed.size() >= 2 && !s.blank[1]) {
    section = 1;
    minus = false;
  }
  return renderNumber(s.parsed[section], n.mag, minus, locale);
}

// ===== date patterns =====

QString localeDateSeparator(const QLocale& locale) {
  // Takes the first character of the locale's short date pattern that is not a letter, space or
  // quote: "dd.MM.yyyy" gives ".".
  for (QChar c : shortDatePattern(locale))
    if (!c.isLetter() && !c.isSpace() && c != u'\'') return QString(c);
  return QStringLiteral("/");
}

QString localeTimeSeparator(const QLocale& locale) {
  for (QChar c : longTimePattern(locale))
    if (!c.isLetter() && !c.isSpace() && c != u'\'') return QString(c);
  return QStringLiteral(":");
}

struct DateTok {
  enum Kind { Lit, Day, DayPad, DayShort, DayLong, ShortDate, LongDate, WeekDay, Week, Month, MonthPad, MonthShort,
              MonthLong, Quarter, DayOfYear, Year2, Year4, Hour, HourPad, Minute, MinutePad, Second, SecondPad,
              // Tokens of a date pattern; runs of literal text are merged into one Lit token.
              LongTime, GeneralDate, AmPmUpper, AmPmLower, APUpper, APLower, AmPmLocale } kind;
  QString text;
};

std::vector<DateTok> parseDateSection(const QString& s, const QLocale& locale) {
  std::vector<DateTok> toks;
  auto lit = [&](const QString& t) {
    // Appends to the previous literal where there is one, so separators and quoted text form a
    // single token.
    if (!toks.empty() && toks.back().kind == DateTok::Lit) toks.back().text += t;
    else toks.push_back({DateTok::Lit, t});
  };
  for (qsizetype i = 0; i < s.size();) {
    QChar c = s[i];
    if (c == u'"') {
      qsizetype e = s.indexOf(u'"', i + 1);
      if (e < 0) e = s.size();
      lit(s.mid(i + 1, e - i - 1));
      i = e + 1;
      continue;
    }
    if (c == u'\\') {
      if (i + 1 < s.size()) lit(QString(s[i + 1]));
      i += 2;
      continue;
    }
    // The upper-case forms must match exactly. Any other mix of case matches the lower-case form,
    // so "Am/Pm" prints "am" or "pm".
    if (s.mid(i, 5) == QStringLiteral("AM/PM")) { toks.push_back({DateTok::AmPmUpper, {}}); i += 5; continue; }
    if (s.mid(i, 5).compare(QStringLiteral("am/pm"), Qt::CaseInsensitive) == 0) { toks.push_back({DateTok::AmPmLower, {}}); i += 5; continue; }
    if (s.mid(i, 3) == QStringLiteral("A/P")) { toks.push_back({DateTok::APUpper, {}}); i += 3; continue; }
    if (s.mid(i, 3).compare(QStringLiteral("a/p"), Qt::CaseInsensitive) == 0) { toks.push_back({DateTok::APLower, {}}); i += 3; continue; }
    if (s.mid(i, 4).compare(QStringLiteral("AMPM"), Qt::CaseInsensitive) == 0) { toks.push_back({DateTok::AmPmLocale, {}}); i += 4; continue; }
    // ':' and '/' always take the locale's separators, not the characters as written.
    if (c == u':') { lit(localeTimeSeparator(locale)); ++i; continue; }
    if (c == u'/') { lit(localeDateSeparator(locale)); ++i; continue; }
    QChar l = c.toLower();
    qsizetype run = 1;
    while (i + run < s.size() && s[i + run].toLower() == l) ++run;
    auto take = [&](DateTok::Kind k, qsizetype n) {
      toks.push_back({k, {}});
      i += n;
    };
    if (l == u'd') {
      static const DateTok::Kind kinds[] = {DateTok::Day, DateTok::DayPad, DateTok::DayShort, DateTok::DayLong,
                                            DateTok::ShortDate, DateTok::LongDate};
      qsizetype n = std::min<qsizetype>(run, 6);
      take(kinds[n - 1], n);
    } else if (l == u'm') {
      static const DateTok::Kind kinds[] = {DateTok::Month, DateTok::MonthPad, DateTok::MonthShort, DateTok::MonthLong};
      qsizetype n = std::min<qsizetype>(run, 4);
      take(kinds[n - 1], n);
    } else if (l == u'y') {
      // One 'y' is the day of the year, two give a two-digit year, and three or four give the full
      // year.
      if (run >= 3) take(DateTok::Year4, std::min<qsizetype>(run, 4));
      else take(run == 2 ? DateTok::Year2 : DateTok::DayOfYear, run);
    } else if (l == u'h') {
      take(run >= 2 ? DateTok::HourPad : DateTok::Hour, std::min<qsizetype>(run, 2));
    } else if (l == u'n') {
      take(run >= 2 ? DateTok::MinutePad : DateTok::Minute, std::min<qsizetype>(run, 2));
    } else if (l == u's') {
      take(run >= 2 ? DateTok::SecondPad : DateTok::Second, std::min<qsizetype>(run, 2));
    } else if (l == u'w') {
      take(run >= 2 ? DateTok::Week : DateTok::WeekDay, std::min<qsizetype>(run, 2));
    } else if (l == u'q') {
      take(DateTok::Quarter, 1);
    } else if (l == u'c') {
      take(DateTok::GeneralDate, 1);
    } else if (l == u't' && run >= 5) {
      take(DateTok::LongTime, 5);
    } else {
      lit(QString(c));
      ++i;
    }
  }
  // "m" and "mm" right after an hour, or right before a second, are minutes.
  auto isField = [](const DateTok& t) { return t.kind != DateTok::Lit; };
  // m and mm count as minutes when the nearest field before them is an hour or the nearest field
  // after them is a second, so "hh:mm" and "mm:ss" are times and "mm/dd" is a date. Literals
  // between fields are skipped. Month names (mmm, mmmm) are never changed.
  for (std::size_t k = 0; k < toks.size(); ++k) {
    if (toks[k].kind != DateTok::Month && toks[k].kind != DateTok::MonthPad) continue;
    bool minute = false;
    for (std::size_t j = k; j-- > 0;)
      if (isField(toks[j])) {
        minute = toks[j].kind == DateTok::Hour || toks[j].kind == DateTok::HourPad;
        break;
      }
    if (!minute)
      for (std::size_t j = k + 1; j < toks.size(); ++j)
        if (isField(toks[j])) {
          minute = toks[j].kind == DateTok::Second || toks[j].kind == DateTok::SecondPad;
          break;
        }
    if (minute) toks[k].kind = toks[k].kind == DateTok::Month ? DateTok::Minute : DateTok::MinutePad;
  }
  return toks;
}

QString pad2(int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }

// Sunday = 1 .. Saturday = 7.
int weekdaySundayFirst(const QDate& d) { return d.dayOfWeek() % 7 + 1; }

// Week of the year: weeks start on Sunday; the week holding 1 January is week 1.
int weekOfYear(const QDate& d) {
  QDate jan1(d.year(), 1, 1);
  // Days of the partial first week before 1 January. With 1 January on a Wednesday the offset is
  // 3, so 5 January, a Sunday, gives (4 + 3) / 7 + 1 = 2.
  int offset = weekdaySundayFirst(jan1) - 1;
  return (d.dayOfYear() - 1 + offset) / 7 + 1;
}

QString generalDateText(const Date& d, const QLocale& locale) { return Value(d).toString(locale); }

QString renderDate(const std::vector<DateTok>& toks, const Date& date, const QLocale& locale) {
  const QDate d = date.calendarDate();
  const QTime t = date.timeOfDay();
  // Any AM/PM-style token switches every hour field in the pattern to 12-hour form. Only d and dd
  // count as a day for the month-name choice.
  bool twelve = false, hasDay = false;
  for (const auto& tk : toks) {
    if (tk.kind == DateTok::AmPmUpper || tk.kind == DateTok::AmPmLower || tk.kind == DateTok::APUpper ||
        tk.kind == DateTok::APLower || tk.kind == DateTok::AmPmLocale)
      twelve = true;
    if (tk.kind == DateTok::Day || tk.kind == DateTok::DayPad) hasDay = true;
  }
  // In 12-hour form, hour 0 shows as 12 and 13 as 1. pm is taken from the 24-hour value.
  const int hour = twelve ? (t.hour() % 12 == 0 ? 12 : t.hour() % 12) : t.hour();
  const bool pm = t.hour() >= 12;
  QString out;
  for (const auto& tk : toks) {
    switch (tk.kind) {
      case DateTok::Lit: out += tk.text; break;
      case DateTok::Day: out += QString::number(d.day()); break;
      case DateTok::DayPad: out += pad2(d.day()); break;
      case DateTok::DayShort: out += locale.dayName(d.dayOfWeek(), QLocale::ShortFormat); break;
      case DateTok::DayLong: out += locale.dayName(d.dayOfWeek(), QLocale::LongFormat); break;
      case DateTok::ShortDate: out += locale.toString(d, shortDatePattern(locale)); break;
      case DateTok::LongDate: out += locale.toString(d, locale.dateFormat(QLocale::LongFormat)); break;
      case DateTok::WeekDay: out += QString::number(weekdaySundayFirst(d)); break;
      case DateTok::Week: out += QString::number(weekOfYear(d)); break;
      case DateTok::Month: out += QString::number(d.month()); break;
      case DateTok::MonthPad: out += pad2(d.month()); break;
      // With a day in the pattern the month name takes its in-date form ("2 March"
      // in the genitive where the language has one), else the standalone name.
      case DateTok::MonthShort:
        out += hasDay ? locale.monthName(d.month(), QLocale::ShortFormat)
                      : locale.standaloneMonthName(d.month(), QLocale::ShortFormat);
        break;
      case DateTok::MonthLong:
        out += hasDay ? locale.monthName(d.month(), QLocale::LongFormat)
                      : locale.standaloneMonthName(d.month(), QLocale::LongFormat);
        break;
      case DateTok::Quarter: out += QString::number((d.month() - 1) / 3 + 1); break;
      case DateTok::DayOfYear: out += QString::number(d.dayOfYear()); break;
      case DateTok::Year2: out += pad2(d.year() % 100); break;
      case DateTok::Year4: out += QString::number(d.year()); break;
      case DateTok::Hour: out += QString::number(hour); break;
      case DateTok::HourPad: out += pad2(hour); break;
      case DateTok::Minute: out += QString::number(t.minute()); break;
      case DateTok::MinutePad: out += pad2(t.minute()); break;
      case DateTok::Second: out += QString::number(t.second()); break;
      case DateTok::SecondPad: out += pad2(t.second()); break;
      case DateTok::LongTime: out += locale.toString(t, longTimePattern(locale)); break;
      case DateTok::GeneralDate: out += generalDateText(date, locale); break;
      case DateTok::AmPmUpper: out += pm ? QStringLiteral("PM") : QStringLiteral("AM"); break;
      case DateTok::AmPmLower: out += pm ? QStringLiteral("pm") : QStringLiteral("am"); break;
      case DateTok::APUpper: out += pm ? QStringLiteral("P") : QStringLiteral("A"); break;
      case DateTok::APLower: out += pm ? QStringLiteral("p") : QStringLiteral("a"); break;
      case DateTok::AmPmLocale: out += pm ? locale.pmText() : locale.amText(); break;
    }
  }
  return out;
}

// The date a value formats as; std::nullopt for text that is no date.
std::optional<Date> dateOf(const Value& v, const QLocale& locale) {
  switch (v.type()) {
    case VarType::Date: return std::get<Date>(v.raw());
    case VarType::String: {
      const QString& s = std::get<QString>(v.raw());
      // Text is tried first as a date in the locale, then as a number that converts to a date.
      // Errors raised while reading the number are swallowed here, so such text yields nullopt and
      // prints as it is.
      if (auto d = parseDate(s, locale)) return d;
      std::optional<double> n;
      try {
        n = parseNumber(s, locale);
      } catch (const AutomationError&) {
      }
      if (!n) return std::nullopt;
      return Value(*n).toDate();
    }
    default: return v.toDate();
  }
}

// ===== text patterns =====

QString renderText(const QString& pattern, const QString& value) {
  // The first pass reads the flags from anywhere in the pattern. For case, the last '<' or '>'
  // wins.
  bool leftToRight = false;
  int placeholders = 0;
  enum Case { Keep, Lower, Upper } cs = Keep;
  for (QChar c : pattern) {
    if (c == u'@' || c == u'&') ++placeholders;
    else if (c == u'!') leftToRight = true;
    else if (c == u'<') cs = Lower;
    else if (c == u'>') cs = Upper;
  }
  QString s = cs == Lower ? value.toLower() : cs == Upper ? value.toUpper() : value;
  // Characters fill the placeholders from the right (or from the left with '!');
  // surplus characters go to the first placeholder met.
  const int n = static_cast<int>(s.size());
  std::vector<QString> fill(static_cast<std::size_t>(placeholders));
  if (placeholders > 0) {
    if (leftToRight) {
      // Left-to-right fill with '!'. "!@@@" with "ab" gives "ab ", and surplus characters join the
      // last placeholder.
      for (int k = 0; k < placeholders; ++k) fill[k] = k < n ? QString(s[k]) : QString();
      if (n > placeholders) fill[placeholders - 1] += s.mid(placeholders);
    } else {
      // Right-to-left fill. "@@@" with "ab" gives '', 'a', 'b', and the empty '@' becomes a space:
      // " ab". "@@" with "abcd" puts 'd' in the last slot and the surplus "abc" in the first:
      // "abcd".
      int extra = std::max(0, n - placeholders);
      int si = n - 1;
      for (int k = placeholders - 1; k >= 0; --k) {
        if (k == 0 && extra > 0) {
          fill[0] = s.left(si + 1);
          break;
        }
        fill[k] = si >= 0 ? QString(s[si--]) : QString();
      }
    }
  }
  QString out;
  int ph = 0;
  bool quoted = false;
  for (qsizetype i = 0; i < pattern.size(); ++i) {
    QChar c = pattern[i];
    if (c == u'"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) {
      out += c;
      continue;
    }
    if (c == u'\\') {
      if (i + 1 < pattern.size()) out += pattern[++i];
      continue;
    }
    if (c == u'@' || c == u'&') {
      const QString& f = fill[ph++];
      // An empty '@' shows a space and an empty '&' shows nothing.
      out += f.isEmpty() && c == u'@' ? QStringLiteral(" ") : f;
    } else if (c != u'!' && c != u'<' && c != u'>') {
      out += c;
    }
  }
  // A pattern without placeholders prints its literal text and then the whole value.
  if (placeholders == 0) out += s;
  return out;
}

// ===== named formats =====

QString namedDate(const QString& name, const Date& d, const QLocale& locale) {
  if (name == u"general date") return generalDateText(d, locale);
  if (name == u"long date") return locale.toString(d.calendarDate(), locale.dateFormat(QLocale::LongFormat));
  if (name == u"medium date") return locale.toString(d.calendarDate(), QStringLiteral("dd-MMM-yy"));
  if (name == u"short date") return locale.toString(d.calendarDate(), shortDatePattern(locale));
  if (name == u"long time") return locale.toString(d.timeOfDay(), longTimePattern(locale));
  if (name == u"medium time") return locale.toString(d.timeOfDay(), QStringLiteral("hh:mm AP"));
  // Any other name gets the short time form; callers pass only names that isNamedDate accepts.
  return locale.toString(d.timeOfDay(), QStringLiteral("HH:mm"));  // short time
}

bool isNamedDate(const QString& n) {
  return n == u"general date" || n == u"long date" || n == u"medium date" || n == u"short date" ||
         n == u"long time" || n == u"medium time" || n == u"short time";
}

// Declared ahead because namedFormat maps number names to patterns and formats through this
// function.
QString formatWithPattern(const Value& v, const QString& pattern, const QLocale& locale);

bool isNamedFormat(const QString& n) {
  return isNamedDate(n) || n == u"fixed" || n == u"standard" || n == u"percent" || n == u"scientific" ||
         n == u"general number" || n == u"currency" || n == u"yes/no" || n == u"true/false" || n == u"on/off";
}

// `name` is a named format in lower case.
QString namedFormat(const Value& v, const QString& name, const QLocale& locale) {
  // Date names on a value that is no date fall back to its plain text.
  if (isNamedDate(name)) {
    auto d = dateOf(v, locale);
    if (!d) return v.toString(locale);
    return namedDate(name, *d, locale);
  }
  QString pattern;
  if (name == u"fixed") pattern = QStringLiteral("0.00");
  else if (name == u"standard") pattern = QStringLiteral("#,##0.00");
  else if (name == u"percent") pattern = QStringLiteral("0.00%");
  else if (name == u"scientific") pattern = QStringLiteral("0.00E+00");
  // These four names go through the pattern path, and so through the per-thread compile cache.
  if (!pattern.isEmpty()) return formatWithPattern(v, pattern, locale);
  auto n = numberOf(v, locale);
  if (!n) return v.toString(locale);
  // These three names test only whether the magnitude is zero, so True, stored as -1, shows "Yes".
  const bool zero = n->mag.isZero();
  if (name == u"yes/no") return zero ? QStringLiteral("No") : QStringLiteral("Yes");
  if (name == u"true/false") return zero ? QStringLiteral("False") : QStringLiteral("True");
  if (name == u"on/off") return zero ? QStringLiteral("Off") : QStringLiteral("On");
  if (name == u"currency") {
    // Exact for Currency values; other values through their 15-digit decimal form.
    Dec m = n->mag;
    // Rounds the exact decimal to cents before any double is made: 1.005 as "1005" with point 1
    // rounds to 1.01. A value that rounds to zero loses its sign, so no negative zero appears.
    m.roundTo(2);
    const QString text = QString::fromStdString((m.intDigits().empty() ? std::string("0") : m.intDigits()) + "." + m.fracDigits(2));
    double d = QLocale::c().toDouble(text);
    return locale.toCurrencyString(n->negative && !m.isZero() ? -d : d, QString(), 2);
  }
  // General Number: the number as it converts to text, without grouping.
  if (v.type() == VarType::String) return Value(*parseNumber(std::get<QString>(v.raw()), locale)).toString(locale);
  if (v.type() == VarType::Date || v.type() == VarType::Boolean) return Value(v.toDouble()).toString(locale);
  return v.toString(locale);
}

// A format string taken apart once; kept per thread for the formats in use.
struct Compiled {
  // Trimmed and lower-cased, so " Fixed " matches the name "fixed".
  QString named;  // lower-case name of a named format, else empty
  PatternKind kind = PatternKind::Number;
  // Splitting keeps quotes and escapes. A date pattern parses only the first section, and a text
  // pattern renders only the first.
  QStringList sections;
  NumSections numbers;
  std::vector<DateTok> date;
};

std::shared_ptr<const Compiled> compile(const QString& format, const QLocale& locale) {
  // One cache per thread, so no locking is needed. Date tokens hold locale separators, so the key
  // pairs the format with the locale name, and character 0x1F keeps the two parts apart.
  thread_local QHash<QString, std::shared_ptr<const Compiled>> cache;
  const QString key = format + QChar(0x1F) + locale.name();
  if (auto it = cache.constFind(key); it != cache.constEnd()) return it.value();
  auto c = std::make_shared<Compiled>();
  const QString lower = format.trimmed().toLower();
  if (isNamedFormat(lower)) {
    c->named = lower;
  } else {
    c->sections = splitSections(format);
    c->kind = classify(format);
    if (c->kind == PatternKind::Date) c->date = parseDateSection(c->sections[0], locale);
    else c->numbers = parseNumberSections(c->sections);
  }
  // A full cache is emptied at once and not pruned entry by entry.
  if (cache.size() >= 256) cache.clear();  // hosts use a handful of formats
  cache.insert(key, c);
  return c;
}

QString formatWithPattern(const Value& v, const QString& format, const QLocale& locale) {
  // Arrays and objects raise TypeMismatch before the format is looked at, even an empty one.
  if (v.isArray() || v.isObject()) raise(err::TypeMismatch);
  if (format.isEmpty()) return v.isNull() ? QString() : v.toString(locale);
  const auto c = compile(format, locale);
  if (v.isNull()) {
    // Only a fourth section gives Null a text.
    if (c->named.isEmpty() && c->sections.size() >= 4) return renderNumber(parseNumberSection(c->sections[3]), Dec{}, false, locale);
    return QString();
  }
  // Empty gives empty text under every non-empty format, unlike its plain conversion.
  if (v.isEmpty()) return QString();
  if (!c->named.isEmpty()) return namedFormat(v, c->named, locale);
  switch (c->kind) {
    case PatternKind::Date: {
      auto d = dateOf(v, locale);
      if (!d) return v.toString(locale);
      return renderDate(c->date, *d, locale);
    }
    case PatternKind::Text:
      return renderText(c->sections[0], v.toString(locale));
    case PatternKind::Number:
    default: {
      auto n = numberOf(v, locale);
      if (!n) return v.toString(locale);  // text that is no number stays as it is
      return formatNumberPattern(*n, c->numbers, locale);
    }
  }
}

}  // namespace

QString formatValue(const Value& v, const QString& format, const QLocale& locale) {
  return formatWithPattern(v, format, locale);
}

QString formatNumber(double v, int digits, bool groupDigits, const QLocale& locale) {
  // A negative digit count means two decimals. digits 3 with grouping gives "#,##0.000", and
  // digits 0 gives no point, so the value rounds to a whole number.
  if (digits < 0) digits = 2;
  QString pattern = groupDigits ? QStringLiteral("#,##0") : QStringLiteral("0");
  if (digits > 0) pattern += u'.' + QString(digits, u'0');
  return formatValue(Value(v), pattern, locale);
}

}  // namespace kv
