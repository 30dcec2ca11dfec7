// Filter grammar parser: a hand-written scanner and a parser that loops over AND/OR
// chains (flat nodes) and recurses only into parentheses, with a nesting limit.
#include "ado/filter.h"

#include <QDate>
#include <QTime>

#include "ado/recordset.h"
#include "automation/text.h"

namespace kv::ado {

namespace {

// Turns filter text into a FilterNode tree with a Parser that holds the text and a cursor `pos_`
// that every scanning method advances. parseExpr and parseTerm loop over OR and AND chains and
// merge same-kind operands into one flat node, so recursion grows only with parentheses, capped at
// kMaxFilterNesting. Each syntax error goes through fail, which raises InvalidArgument with a
// shortened copy of the text and a 1-based position. likeMatch evaluates LIKE patterns apart from
// parsing, and filterOpText turns an operator back into its text.
bool isNameStart(QChar c) { return c.isLetter() || c == u'_'; }
bool isNameChar(QChar c) { return c.isLetterOrNumber() || c == u'_' || c == u'$'; }

// Serial days count from 1899-12-30. For example, 1899-12-29 12:00 gives day -1 and time 0.5, so
// the serial is -1.5 rather than -0.5. An invalid or absent time adds nothing.
kv::Date serialOf(const QDate& d, const QTime& t) {
  const double day = static_cast<double>(QDate(1899, 12, 30).daysTo(d));
  const double time = t.isValid() ? t.msecsSinceStartOfDay() / 86400000.0 : 0.0;
  // Days before 1899-12-30 keep the time as a positive fraction after the negative day.
  return kv::Date::fromSerial(day >= 0 ? day + time : day - time);
}

class Parser {
 public:
  explicit Parser(const QString& text) : s_(text) {}

  FilterNode parseAll() {
    skipSpace();
    if (atEnd()) fail(QStringLiteral("the filter is empty"));
    FilterNode n = parseExpr(0);
    skipSpace();
    if (!atEnd()) fail(QStringLiteral("unexpected '%1'").arg(snippet()));
    return n;
  }

 private:
  [[noreturn]] void fail(const QString& what) const { fail(what, pos_); }
  [[noreturn]] void fail(const QString& what, int at) const {
    // A text over 80 characters is shown as its first 77 plus "...". The position is reported
    // 1-based, so offset 0 reads as position 1.
    QString shown = s_.size() > 80 ? s_.left(77) + QStringLiteral("...") : s_;
    kv::raise(adoerr::InvalidArgument,
              kv::fillIn(QStringLiteral("Invalid filter \"%1\": %2 at position %3."), shown, what, at + 1));
  }

  bool atEnd() const { return pos_ >= s_.size(); }
  // At the end this returns a null QChar, so every comparison with '(', ')', ',' or a quote fails
  // there without a bounds check.
  QChar peek() const { return atEnd() ? QChar() : s_[pos_]; }
  void skipSpace() {
    while (!atEnd() && s_[pos_].isSpace()) ++pos_;
  }
  QString snippet() const {
    int end = pos_;
    while (end < s_.size() && end - pos_ < 20 && !s_[end].isSpace()) ++end;
    return s_.mid(pos_, qMax(1, end - pos_));
  }

  // A keyword at the current position, as a whole word.
  bool keyword(QStringView word) {
    // Leading space is consumed even when the word does not match, so the cursor may move on a
    // false result.
    skipSpace();
    if (pos_ + word.size() > s_.size()) return false;
    if (QStringView(s_).mid(pos_, word.size()).compare(word, Qt::CaseInsensitive) != 0) return false;
    int after = pos_ + static_cast<int>(word.size());
    // This whole-word check keeps "ORDER" or "INDEX" from being read as OR or IN followed by a
    // name.
    if (after < s_.size() && isNameChar(s_[after])) return false;
    pos_ = after;
    return true;
  }

  // For example, "a=1 OR (b=2 OR c=3)" yields one Or node with three Compare children, because the
  // parenthesised Or is merged into the outer one.
  FilterNode parseExpr(int depth) {
    FilterNode orNode;
    orNode.kind = FilterNode::Kind::Or;
    orNode.position = pos_;
    for (;;) {
      addFlat(orNode, parseTerm(depth));
      if (!keyword(u"OR")) break;
    }
    return single(std::move(orNode));
  }

  FilterNode parseTerm(int depth) {
    FilterNode andNode;
    andNode.kind = FilterNode::Kind::And;
    skipSpace();
    // The position is taken after skipping space, so it points at the term's first token.
    andNode.position = pos_;
    for (;;) {
      addFlat(andNode, parseFactor(depth));
      if (!keyword(u"AND")) break;
    }
    return single(std::move(andNode));
  }

  // An operand of the same kind is spliced in child by child. An And inside an Or stays one child,
  // which keeps AND binding tighter than OR.
  static void addFlat(FilterNode& parent, FilterNode&& child) {
    if (child.kind == parent.kind) {
      for (auto& c : child.children) parent.children.push_back(std::move(c));
    } else {
      parent.children.push_back(std::move(child));
    }
  }
  // A chain of one operand is unwrapped, so a lone comparison comes back as a Compare node, not an
  // And or Or holding one child.
  static FilterNode single(FilterNode&& n) {
    if (n.children.size() == 1) return std::move(n.children.front());
    return std::move(n);
  }

  FilterNode parseFactor(int depth) {
    skipSpace();
    if (atEnd()) fail(QStringLiteral("a comparison is missing"));
    if (peek() == u'(') {
      int open = pos_;
      // Each opening parenthesis adds one level. The 257th nested level fails here, before any
      // recursion.
      if (depth + 1 > kMaxFilterNesting) fail(QStringLiteral("parentheses are nested too deeply"));
      ++pos_;
      FilterNode n = parseExpr(depth + 1);
      skipSpace();
      if (peek() != u')') {
        // A parenthesis left open at the end is reported at the opening parenthesis, not at the
        // end of the text.
        if (atEnd()) fail(QStringLiteral("the parenthesis opened here is not closed"), open);
        fail(QStringLiteral("expected ')' but found '%1'").arg(snippet()));
      }
      ++pos_;
      return n;
    }
    return parseComparison();
  }

  FilterNode parseComparison() {
    FilterNode n;
    n.kind = FilterNode::Kind::Compare;
    n.position = pos_;
    n.field = parseField();
    skipSpace();
    int opAt = pos_;
    // The word operators are tried first. Two-character symbols are then tested before their
    // one-character prefixes, so "<=" is not read as "<" followed by "=".
    if (keyword(u"LIKE")) {
      n.op = FilterOp::Like;
    } else if (keyword(u"IN")) {
      n.op = FilterOp::In;
    } else {
      QChar c = peek();
      QChar c2 = pos_ + 1 < s_.size() ? s_[pos_ + 1] : QChar();
      if (c == u'=') { n.op = FilterOp::Eq; pos_ += 1; }
      else if (c == u'<' && c2 == u'>') { n.op = FilterOp::Ne; pos_ += 2; }
      else if (c == u'<' && c2 == u'=') { n.op = FilterOp::Le; pos_ += 2; }
      else if (c == u'>' && c2 == u'=') { n.op = FilterOp::Ge; pos_ += 2; }
      else if (c == u'<') { n.op = FilterOp::Lt; pos_ += 1; }
      else if (c == u'>') { n.op = FilterOp::Gt; pos_ += 1; }
      else if (atEnd()) fail(QStringLiteral("an operator is missing after '%1'").arg(n.field), opAt);
      else fail(QStringLiteral("expected an operator after '%1' but found '%2'").arg(n.field, snippet()), opAt);
    }
    if (n.op == FilterOp::In) {
      skipSpace();
      // An IN list needs at least one literal: "IN ()" fails in parseLiteral with "a value is
      // missing".
      if (peek() != u'(') fail(QStringLiteral("expected '(' after IN"));
      ++pos_;
      for (;;) {
        n.values.push_back(parseLiteral());
        skipSpace();
        if (peek() == u',') { ++pos_; continue; }
        if (peek() == u')') { ++pos_; break; }
        if (atEnd()) fail(QStringLiteral("the IN list is not closed"));
        fail(QStringLiteral("expected ',' or ')' in the IN list but found '%1'").arg(snippet()));
      }
    } else {
      n.values.push_back(parseLiteral());
      // A LIKE pattern may be text or NULL. A number, date or Boolean is refused at the
      // comparison's position.
      if (n.op == FilterOp::Like && !n.values.front().isString() && !n.values.front().isNull())
        fail(QStringLiteral("LIKE needs a 'text' pattern"), n.position);
    }
    return n;
  }

  QString parseField() {
    skipSpace();
    if (peek() == u'[') {
      int open = pos_;
      // The first ']' closes the name, so a bracketed name cannot hold ']'. Space inside the
      // brackets is trimmed.
      int close = s_.indexOf(u']', pos_ + 1);
      if (close < 0) fail(QStringLiteral("the field name in brackets is not closed"), open);
      QString name = s_.mid(pos_ + 1, close - pos_ - 1).trimmed();
      if (name.isEmpty()) fail(QStringLiteral("the field name in brackets is empty"), open);
      pos_ = close + 1;
      return name;
    }
    if (atEnd()) fail(QStringLiteral("a field name is missing"));
    if (!isNameStart(peek())) fail(QStringLiteral("expected a field name but found '%1'").arg(snippet()));
    int start = pos_;
    while (!atEnd() && isNameChar(s_[pos_])) ++pos_;
    QString name = s_.mid(start, pos_ - start);
    // These words are refused only as bare names. Written in brackets, as in [AND], they are
    // accepted as field names.
    static const char16_t* reserved[] = {u"AND", u"OR", u"LIKE", u"IN", u"NULL", u"TRUE", u"FALSE"};
    for (auto r : reserved) {
      if (name.compare(QStringView(r), Qt::CaseInsensitive) == 0)
        fail(QStringLiteral("expected a field name but found '%1'").arg(name), start);
    }
    return name;
  }

  kv::Value parseLiteral() {
    skipSpace();
    if (atEnd()) fail(QStringLiteral("a value is missing"));
    const int start = pos_;
    QChar c = peek();
    if (c == u'\'') return parseText();
    if (c == u'#') return parseDate();
    if (c.isDigit() || c == u'-' || c == u'+' || c == u'.') return parseNumber();
    if (keyword(u"NULL")) return kv::Value::null();
    if (keyword(u"TRUE")) return kv::Value(true);
    if (keyword(u"FALSE")) return kv::Value(false);
    // The position is reset so the error snippet starts at the token that could not be read.
    pos_ = start;
    fail(QStringLiteral("expected a value but found '%1'").arg(snippet()));
  }

  kv::Value parseText() {
    const int open = pos_;
    ++pos_;
    QString out;
    for (;;) {
      if (atEnd()) fail(QStringLiteral("the text value is not closed with a quote"), open);
      QChar c = s_[pos_++];
      if (c == u'\'') {
        // A doubled quote inside the text stands for one: 'it''s' gives it's.
        if (peek() == u'\'') { out += u'\''; ++pos_; continue; }
        break;
      }
      out += c;
    }
    return kv::Value(out);
  }

  kv::Value parseNumber() {
    const int start = pos_;
    if (peek() == u'-' || peek() == u'+') ++pos_;
    bool digits = false, real = false;
    while (!atEnd() && s_[pos_].isDigit()) { ++pos_; digits = true; }
    if (peek() == u'.') {
      real = true;
      ++pos_;
      while (!atEnd() && s_[pos_].isDigit()) { ++pos_; digits = true; }
    }
    // An exponent counts only when digits follow 'e'. For "1e" the cursor backs up to the 'e', and
    // the check below then fails with "'1e' is not a number".
    if (digits && (peek() == u'e' || peek() == u'E')) {
      int save = pos_;
      ++pos_;
      if (peek() == u'-' || peek() == u'+') ++pos_;
      if (!atEnd() && s_[pos_].isDigit()) {
        real = true;
        while (!atEnd() && s_[pos_].isDigit()) ++pos_;
      } else {
        pos_ = save;
      }
    }
    // This refuses a sign or a dot without digits, and a number running into a name character such
    // as "12abc". The whole run is named in the error.
    if (!digits || (!atEnd() && isNameChar(s_[pos_]))) {
      while (!atEnd() && isNameChar(s_[pos_])) ++pos_;
      fail(QStringLiteral("'%1' is not a number").arg(s_.mid(start, pos_ - start)), start);
    }
    QStringView text = QStringView(s_).mid(start, pos_ - start);
    bool ok = false;
    // An integer that fits 32 bits becomes Int32, a larger one Int64: "3000000000" gives Int64. A
    // text that overflows toLongLong falls through and is read as a Double.
    if (!real) {
      qlonglong v = text.toLongLong(&ok);
      if (ok) {
        if (v >= INT32_MIN && v <= INT32_MAX) return kv::Value(static_cast<std::int32_t>(v));
        return kv::Value(static_cast<std::int64_t>(v));
      }
    }
    double d = text.toDouble(&ok);
    if (!ok) fail(QStringLiteral("'%1' is not a number").arg(text.toString()), start);
    return kv::Value(d);
  }

  kv::Value parseDate() {
    const int open = pos_;
    // The first '#' after the opening one closes the date.
    int close = s_.indexOf(u'#', pos_ + 1);
    if (close < 0) fail(QStringLiteral("the date value is not closed with '#'"), open);
    QString body = s_.mid(pos_ + 1, close - pos_ - 1).trimmed();
    pos_ = close + 1;
    QString datePart = body, timePart;
    // A 'T' is looked for first, then the first space. Because sep must be above 0, a separator at
    // the very start does not split the text.
    int sep = body.indexOf(u'T');
    if (sep < 0) sep = body.indexOf(u' ');
    if (sep > 0) {
      datePart = body.left(sep);
      timePart = body.mid(sep + 1).trimmed();
    }
    QDate d = QDate::fromString(datePart, u"yyyy-MM-dd");
    // The ISO form is tried first, then the US forms without and with leading zeros.
    if (!d.isValid()) d = QDate::fromString(datePart, u"M/d/yyyy");
    if (!d.isValid()) d = QDate::fromString(datePart, u"MM/dd/yyyy");
    QTime t;
    if (!timePart.isEmpty()) {
      // The formats are tried in this order and the first valid parse wins, so "13:05" matches
      // "H:mm".
      for (auto fmt : {u"H:mm:ss", u"H:mm", u"H:mm:ss.zzz", u"h:mm:ss AP", u"h:mm AP"}) {
        t = QTime::fromString(timePart, QString::fromUtf16(fmt));
        if (t.isValid()) break;
      }
    }
    // A date written without a time leaves `t` invalid, and serialOf then adds no fraction.
    if (!d.isValid() || (!timePart.isEmpty() && !t.isValid()))
      fail(QStringLiteral("'#%1#' is not a date (write #yyyy-mm-dd# or #mm/dd/yyyy#)").arg(body), open);
    return kv::Value(serialOf(d, t));
  }

  const QString& s_;
  int pos_ = 0;
};

}  // namespace

FilterNode parseFilter(const QString& text) { return Parser(text).parseAll(); }

QString filterOpText(FilterOp op) {
  switch (op) {
    case FilterOp::Eq: return QStringLiteral("=");
    case FilterOp::Ne: return QStringLiteral("<>");
    case FilterOp::Lt: return QStringLiteral("<");
    case FilterOp::Gt: return QStringLiteral(">");
    case FilterOp::Le: return QStringLiteral("<=");
    case FilterOp::Ge: return QStringLiteral(">=");
    case FilterOp::Like: return QStringLiteral("LIKE");
    case FilterOp::In: return QStringLiteral("IN");
  }
  // Reached only for a value outside the listed enumerators; it gives an empty text.
  return {};
}

bool likeMatch(QStringView text, QStringView pattern) {
  // Greedy matching with one back-tracking point (the last wildcard seen).
  qsizetype t = 0, p = 0, starP = -1, starT = 0;
  auto isStar = [](QChar c) { return c == u'%' || c == u'*'; };
  while (t < text.size()) {
    if (p < pattern.size() && isStar(pattern[p])) {
      starP = ++p;
      starT = t;
    } else if (p < pattern.size() && pattern[p].toCaseFolded() == text[t].toCaseFolded()) {
      ++p;
      ++t;
    } else if (starP >= 0) {
      p = starP;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && isStar(pattern[p])) ++p;
  return p == pattern.size();
}

}  // namespace kv::ado
