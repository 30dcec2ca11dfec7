// Compiled filters (bitmaps filled column by column) and multi-key sorting.
#include <QHash>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "ado/recordset_p.h"
#include "automation/text.h"

namespace kv::ado {

namespace {

// Raises InvalidArgument with the filter text quoted. A text over 80 characters is cut to its
// first 77 plus "...", so what is shown is at most 80 long, and the parser's zero-based position
// is reported one-based.
[[noreturn]] void badFilter(const QString& text, const QString& what, int position) {
  QString shown = text.size() > 80 ? text.left(77) + QStringLiteral("...") : text;
  kv::raise(adoerr::InvalidArgument,
            kv::fillIn(QStringLiteral("Invalid filter \"%1\": %2 at position %3."), shown, what, position + 1));
}

// Fills bits for rows [begin, end) from a per-row test.
template <class F>
inline void fillBits(std::uint32_t begin, std::uint32_t end, std::uint64_t* out, F&& test) {
  // Rows are numbered relative to begin, so word w of out holds rows begin+64w to begin+64w+63 and
  // ceil(n/64) words are written. For example, 70 rows fill two words, with 64 and 6 bits.
  const std::uint32_t n = end - begin;
  std::uint32_t w = 0;
  for (std::uint32_t base = 0; base < n; base += 64, ++w) {
    const std::uint32_t cnt = std::min<std::uint32_t>(64, n - base);
    const std::uint32_t first = begin + base;
    std::uint64_t word = 0;
    // Full words loop to a constant 64. The last, partial word stops at cnt, so its bits past end
    // stay zero, as NullLeaf also keeps them.
    if (cnt == 64) {
      for (std::uint32_t j = 0; j < 64; ++j) word |= static_cast<std::uint64_t>(test(first + j)) << j;
    } else {
      for (std::uint32_t j = 0; j < cnt; ++j) word |= static_cast<std::uint64_t>(test(first + j)) << j;
    }
    out[w] = word;
  }
}

// Comparisons with Null are false: clears the bits of null rows.
void maskNulls(const Column& c, std::uint32_t begin, std::uint32_t end, std::uint64_t* out) {
  // Needs begin to be a multiple of 64 (the Predicate contract), so that null word first+w lines
  // up with out[w]. Words past the end of nulls hold no nulls and are left as they are. Typed
  // vectors still hold some value at a null row, so this runs after every typed comparison, Ne
  // included.
  const std::size_t words = (end - begin + 63) / 64;
  const std::size_t first = begin >> 6;
  for (std::size_t w = 0; w < words && first + w < c.nulls.size(); ++w) out[w] &= ~c.nulls[first + w];
}

// Turns a comparison operator into one fillBits pass with the comparison fixed per case, so the
// operator is chosen once per call and not once per row. Operators other than the six comparisons
// (such as LIKE or IN) set no bits here.
template <class Cmp, class F>
void fillOp(FilterOp op, std::uint32_t b, std::uint32_t e, std::uint64_t* out, F&& get, const Cmp& lit) {
  switch (op) {
    case FilterOp::Eq: fillBits(b, e, out, [&](std::uint32_t i) { return get(i) == lit; }); break;
    case FilterOp::Ne: fillBits(b, e, out, [&](std::uint32_t i) { return get(i) != lit; }); break;
    case FilterOp::Lt: fillBits(b, e, out, [&](std::uint32_t i) { return get(i) < lit; }); break;
    case FilterOp::Gt: fillBits(b, e, out, [&](std::uint32_t i) { return get(i) > lit; }); break;
    case FilterOp::Le: fillBits(b, e, out, [&](std::uint32_t i) { return get(i) <= lit; }); break;
    case FilterOp::Ge: fillBits(b, e, out, [&](std::uint32_t i) { return get(i) >= lit; }); break;
    default: fillBits(b, e, out, [](std::uint32_t) { return false; }); break;
  }
}

// Maps an element type to the column vector that holds it. U8 and Bool share u8, I64 and Cur share
// i64, and F64 and Date share f64, so a leaf picks its vector by T alone.
template <class T>
const std::vector<T>& dataOf(const Column& c);
template <> const std::vector<std::int8_t>& dataOf(const Column& c) { return c.i8; }
template <> const std::vector<std::uint8_t>& dataOf(const Column& c) { return c.u8; }
template <> const std::vector<std::int16_t>& dataOf(const Column& c) { return c.i16; }
template <> const std::vector<std::int32_t>& dataOf(const Column& c) { return c.i32; }
template <> const std::vector<std::int64_t>& dataOf(const Column& c) { return c.i64; }
template <> const std::vector<float>& dataOf(const Column& c) { return c.f32; }
template <> const std::vector<double>& dataOf(const Column& c) { return c.f64; }

// How a leaf reads the stored numbers: as they are, Currency's scaled integers as
// amounts (compared as doubles), or date serials as points in time.
enum class Read { Raw, Scaled, PointInTime };

// A date serial as a point on one time line. Before 1899-12-30 the value model keeps
// the time as a positive fraction after the negative day (-1.25 is 29 Dec 06:00,
// -1.75 the same day's 18:00), so the raw serials of those days run backwards
// within each day; this gives the day plus the time for every serial.
inline double pointInTime(double serial) { return serial >= 0 ? serial : 2 * std::trunc(serial) - serial; }

// Only a double target can rescale. Scaled turns the stored 10^4 multiple into an amount (12345
// reads as 1.2345). PointInTime maps -1.25 (06:00) to -0.75 and -1.75 (18:00) to -0.25, so the
// earlier hour compares lower. Raw reads and integer targets are a plain cast.
template <class T, class C>
inline C readAs(const T* d, std::uint32_t i, Read read) {
  if constexpr (std::is_same_v<C, double>) {
    if (read == Read::Scaled) return static_cast<double>(d[i]) / 10000.0;
    if (read == Read::PointInTime) return pointInTime(static_cast<double>(d[i]));
  }
  return static_cast<C>(d[i]);
}

// Column of numbers of type T compared as C (int64 or double), read as `read` says.
template <class T, class C>
class NumLeaf : public Predicate {
 public:
  // Holds a reference to the column, so the column and the table's column vector must stay in
  // place while the leaf is evaluated.
  NumLeaf(const Column& c, FilterOp op, C lit, Read read) : c_(c), op_(op), lit_(lit), read_(read) {}
  void eval(std::uint32_t b, std::uint32_t e, std::uint64_t* out) const override {
    const T* d = dataOf<T>(c_).data();
    const Read read = read_;
    // Raw reads get their own lambda without the per-row check of read, and any other read goes
    // through readAs. Null rows are compared on whatever they store and cleared afterwards by
    // maskNulls.
    if (read == Read::Raw) fillOp(op_, b, e, out, [d](std::uint32_t i) { return static_cast<C>(d[i]); }, lit_);
    else fillOp(op_, b, e, out, [d, read](std::uint32_t i) { return readAs<T, C>(d, i, read); }, lit_);
    maskNulls(c_, b, e, out);
  }

 private:
  const Column& c_;
  FilterOp op_;
  C lit_;
  Read read_;
};

// Numeric column tested for membership in a set of literals (IN lists and merged OR terms), with
// cells read as read says.
template <class T, class C>
class NumSetLeaf : public Predicate {
 public:
  // The literal set is sorted and made unique once, so eval can search it. Duplicates from merged
  // OR terms collapse, for example {3, 1, 3} becomes {1, 3}.
  NumSetLeaf(const Column& c, std::vector<C> set, Read read) : c_(c), set_(std::move(set)), read_(read) {
    std::sort(set_.begin(), set_.end());
    set_.erase(std::unique(set_.begin(), set_.end()), set_.end());
  }
  void eval(std::uint32_t b, std::uint32_t e, std::uint64_t* out) const override {
    const T* d = dataOf<T>(c_).data();
    const C* s = set_.data();
    const std::size_t n = set_.size();
    const Read read = read_;
    auto get = [&](std::uint32_t i) -> C { return readAs<T, C>(d, i, read); };
    // Sets of up to eight members are scanned linearly per row; larger sets use binary search on
    // the sorted members.
    if (n <= 8) {
      fillBits(b, e, out, [&](std::uint32_t i) {
        const C x = get(i);
        for (std::size_t k = 0; k < n; ++k)
          if (s[k] == x) return true;
        return false;
      });
    } else {
      fillBits(b, e, out, [&](std::uint32_t i) { return std::binary_search(s, s + n, get(i)); });
    }
    maskNulls(c_, b, e, out);
  }

 private:
  const Column& c_;
  std::vector<C> set_;
  Read read_;
};

// Booleans compare as their numbers: True -1, False 0.
class BoolLeaf : public Predicate {
 public:
  BoolLeaf(const Column& c, FilterOp op, int lit) : c_(c), op_(op), lit_(lit) {}
  void eval(std::uint32_t b, std::uint32_t e, std::uint64_t* out) const override {
    const std::uint8_t* d = c_.u8.data();
    // Stored booleans are 0 or nonzero, and any nonzero reads as -1. With literal 0, "F < 0"
    // matches the True rows and "F > 0" matches nothing.
    fillOp(op_, b, e, out, [d](std::uint32_t i) { return d[i] ? -1 : 0; }, lit_);
    maskNulls(c_, b, e, out);
  }

 private:
  const Column& c_;
  FilterOp op_;
  int lit_;
};

// Text column against one literal; every operator here ignores case.
class StrLeaf : public Predicate {
 public:
  StrLeaf(const Column& c, FilterOp op, QString lit) : c_(c), op_(op), lit_(std::move(lit)) {}
  void eval(std::uint32_t b, std::uint32_t e, std::uint64_t* out) const override {
    // lit views lit_, which lives as long as the leaf, so the view captured by the lambdas stays
    // valid through every fillBits pass.
    const QStringView lit(lit_);
    const qsizetype len = lit.size();
    switch (op_) {
      case FilterOp::Eq:
        fillBits(b, e, out, [&](std::uint32_t i) {
          QStringView s = c_.str(i);
          // A length mismatch rejects the row before the case-insensitive character comparison
          // runs. The Ne case below is its exact negation.
          return s.size() == len && s.compare(lit, Qt::CaseInsensitive) == 0;
        });
        break;
      case FilterOp::Ne:
        fillBits(b, e, out, [&](std::uint32_t i) {
          QStringView s = c_.str(i);
          return s.size() != len || s.compare(lit, Qt::CaseInsensitive) != 0;
        });
        break;
      case FilterOp::Like:
        // LIKE passes the cell and the pattern text to likeMatch. Null rows are cleared after the
        // switch, as in every other case.
        fillBits(b, e, out, [&](std::uint32_t i) { return likeMatch(c_.str(i), lit); });
        break;
      default: {
        const FilterOp op = op_;
        fillBits(b, e, out, [&](std::uint32_t i) {
          // The remaining operators order strings by Qt's case-insensitive comparison. The
          // operator is copied to a local that the per-row lambda switches on.
          const int r = c_.str(i).compare(lit, Qt::CaseInsensitive);
          switch (op) {
            case FilterOp::Lt: return r < 0;
            case FilterOp::Gt: return r > 0;
            case FilterOp::Le: return r <= 0;
            case FilterOp::Ge: return r >= 0;
            default: return false;
          }
        });
      }
    }
    maskNulls(c_, b, e, out);
  }

 private:
  const Column& c_;
  FilterOp op_;
  QString lit_;
};

class StrSetLeaf : public Predicate {
 public:
  StrSetLeaf(const Column& c, std::vector<QString> set) : c_(c), set_(std::move(set)) {
    // Members are case-folded, then sorted and deduplicated with QString's own ordering. Each row
    // is located with lower_bound under a case-insensitive less, and accepted only if the member
    // found there is case-insensitively equal.
    for (auto& s : set_) s = s.toCaseFolded();
    std::sort(set_.begin(), set_.end());
    set_.erase(std::unique(set_.begin(), set_.end()), set_.end());
  }
  void eval(std::uint32_t b, std::uint32_t e, std::uint64_t* out) const override {
    auto less = [](const QString& a, QStringView x) { return QStringView(a).compare(x, Qt::CaseInsensitive) < 0; };
    fillBits(b, e, out, [&](std::uint32_t i) {
      QStringView s = c_.str(i);
      auto it = std::lower_bound(set_.begin(), set_.end(), s, less);
      return it != set_.end() && QStringView(*it).compare(s, Qt::CaseInsensitive) == 0;
    });
    maskNulls(c_, b, e, out);
  }

 private:
  const Column& c_;
  std::vector<QString> set_;
};

// Two cells of a variant column: the value model's comparison, strings without case,
// except that a date beside a date or a number (a serial) compares as a point in time.
std::optional<int> compareCells(const kv::Value& a, const kv::Value& b) {
  const bool aDate = a.type() == kv::VarType::Date, bDate = b.type() == kv::VarType::Date;
  // A date pairs with a date or any number type. Both sides go through pointInTime, so a serial
  // before 1899-12-30 orders by its actual time of day.
  if ((aDate || bDate) && (aDate || a.isNumberType()) && (bDate || b.isNumberType())) {
    const double x = pointInTime(a.toDouble()), y = pointInTime(b.toDouble());
    return (x > y) - (x < y);
  }
  // Every other pair, including two numbers, uses the value model's comparison in text mode. An
  // empty result or a thrown AutomationError is left to the callers, VarLeaf::cmp and
  // variantRanks.
  return kv::compare(a, b, kv::CompareMode::Text);
}

// Variant columns: compareCells.
class VarLeaf : public Predicate {
 public:
  VarLeaf(const Column& c, FilterOp op, std::vector<kv::Value> lits) : c_(c), op_(op), lits_(std::move(lits)) {}
  // No maskNulls here, because a Var cell holds its own Null, which test rejects directly.
  void eval(std::uint32_t b, std::uint32_t e, std::uint64_t* out) const override {
    fillBits(b, e, out, [&](std::uint32_t i) { return test(c_.var[i]); });
  }

 private:
  // An empty result means the pair is not comparable, and test treats it as no match for every
  // comparison operator. So Ne does not match a cell that cannot be compared with the literal.
  static std::optional<int> cmp(const kv::Value& a, const kv::Value& b) {
    if (a.isNull() || b.isNull()) return std::nullopt;
    try {
      return compareCells(a, b);
    } catch (const kv::AutomationError&) {
      return std::nullopt;  // values of kinds that do not compare never match
    }
  }
  bool test(const kv::Value& v) const {
    if (v.isNull()) return false;
    // LIKE matches only cells that already hold a string; a cell of another kind is not converted
    // to text for the pattern.
    if (op_ == FilterOp::Like) return v.isString() && likeMatch(v.toStringOr(), lits_.front().toStringOr());
    // IN matches when any literal compares equal. Compiler::leaf drops Null literals and builds no
    // VarLeaf when none remain, so lits_ is not empty here.
    if (op_ == FilterOp::In) {
      for (const auto& l : lits_) {
        auto r = cmp(v, l);
        if (r && *r == 0) return true;
      }
      return false;
    }
    auto r = cmp(v, lits_.front());
    if (!r) return false;
    switch (op_) {
      case FilterOp::Eq: return *r == 0;
      case FilterOp::Ne: return *r != 0;
      case FilterOp::Lt: return *r < 0;
      case FilterOp::Gt: return *r > 0;
      case FilterOp::Le: return *r <= 0;
      case FilterOp::Ge: return *r >= 0;
      default: return false;
    }
  }
  const Column& c_;
  FilterOp op_;
  std::vector<kv::Value> lits_;
};

// Tests for Null or not Null; built for "= NULL", "<> NULL" and boolean IN lists that cover both
// values.
class NullLeaf : public Predicate {
 public:
  NullLeaf(const Column& c, bool wantNull) : c_(c), wantNull_(wantNull) {}
  void eval(std::uint32_t b, std::uint32_t e, std::uint64_t* out) const override {
    // Var cells carry their own Null and are tested per row. Typed columns copy the null bitmap
    // word by word instead.
    if (c_.store == Store::Var) {
      fillBits(b, e, out, [&](std::uint32_t i) { return c_.var[i].isNull() == wantNull_; });
      return;
    }
    const std::size_t words = (e - b + 63) / 64;
    const std::size_t first = b >> 6;
    for (std::size_t w = 0; w < words; ++w) {
      // Rows beyond the stored null words were never marked, so they count as not null.
      const std::uint64_t n = first + w < c_.nulls.size() ? c_.nulls[first + w] : 0;
      out[w] = wantNull_ ? n : ~n;
    }
    // Bits past the end must stay clear.
    const std::uint32_t tail = (e - b) & 63;
    // Inverting for "not null" also sets bits past end, so the last word is cut. For example, 70
    // rows give a tail of 6, and the last word keeps only its low 6 bits.
    if (tail && words) out[words - 1] &= (std::uint64_t{1} << tail) - 1;
  }

 private:
  const Column& c_;
  bool wantNull_;
};

// Matches no row. Used for comparisons whose only literal is Null and for IN lists that can match
// nothing.
class ConstLeaf : public Predicate {
 public:
  void eval(std::uint32_t b, std::uint32_t e, std::uint64_t* out) const override {
    std::fill(out, out + (e - b + 63) / 64, 0);
  }
};

// Joins its parts with AND or OR. Compiler::node returns a lone part without wrapping it.
class Combine : public Predicate {
 public:
  Combine(bool isAnd, std::vector<std::unique_ptr<Predicate>> parts) : and_(isAnd), parts_(std::move(parts)) {}
  void eval(std::uint32_t b, std::uint32_t e, std::uint64_t* out) const override {
    const std::size_t words = (e - b + 63) / 64;
    // The first part writes straight into out, and each later part goes into tmp and is folded in,
    // so one scratch buffer serves any number of parts.
    parts_.front()->eval(b, e, out);
    std::vector<std::uint64_t> tmp(words);
    for (std::size_t p = 1; p < parts_.size(); ++p) {
      // For AND, once no row in the range is left the remaining parts cannot set any bit, so they
      // are not evaluated.
      if (and_ && std::all_of(out, out + words, [](std::uint64_t w) { return w == 0; })) return;
      parts_[p]->eval(b, e, tmp.data());
      if (and_) for (std::size_t w = 0; w < words; ++w) out[w] &= tmp[w];
      else for (std::size_t w = 0; w < words; ++w) out[w] |= tmp[w];
    }
  }

 private:
  bool and_;
  std::vector<std::unique_ptr<Predicate>> parts_;
};

// --- literal conversion -------------------------------------------------------

struct Compiler {
  // Both members are references, so the table must outlive the compile, and every leaf keeps a
  // reference to its column beyond it.
  const Table& t;
  const QString& text;

  // An unknown name raises through badFilter, which does not return, so the index used below is
  // never negative.
  const Column& column(const FilterNode& n) const {
    int i = t.fieldIndex(n.field);
    if (i < 0) badFilter(text, QStringLiteral("there is no field '%1'").arg(n.field), n.position);
    return t.cols[static_cast<std::size_t>(i)];
  }

  // A string literal is shown in single quotes. Other values print as text, with the type name as
  // the fallback passed to toStringOr.
  [[noreturn]] void mismatch(const FilterNode& n, const kv::Value& lit) const {
    badFilter(text,
              QStringLiteral("the value %1 cannot be compared with field '%2'")
                  .arg(lit.isString() ? QStringLiteral("'%1'").arg(lit.toStringOr()) : lit.toStringOr(lit.typeName()),
                       n.field),
              n.position);
  }

  // The literal as a number for a numeric or date column.
  double number(const FilterNode& n, const Column& c, const kv::Value& lit) const {
    try {
      if (auto p = std::get_if<kv::Date>(&lit.raw())) return p->serial;
      if (auto p = std::get_if<bool>(&lit.raw())) return *p ? -1.0 : 0.0;
      if (auto p = std::get_if<std::int32_t>(&lit.raw())) return *p;
      if (auto p = std::get_if<std::int64_t>(&lit.raw())) return static_cast<double>(*p);
      if (auto p = std::get_if<double>(&lit.raw())) return *p;
      if (c.store == Store::Date) return lit.toDate().serial;
      return lit.toDouble();
    } catch (const kv::AutomationError&) {
      mismatch(n, lit);
    }
  }

  // Only the two integer alternatives count. A double such as 3.0 is not integral here, so it
  // sends the whole comparison to doubles.
  bool integral(const kv::Value& lit) const {
    return std::holds_alternative<std::int32_t>(lit.raw()) || std::holds_alternative<std::int64_t>(lit.raw());
  }

  // Precondition: lit holds an int32 or int64, since std::get throws otherwise. Callers check
  // integral first.
  std::int64_t asInt(const kv::Value& lit) const {
    if (auto p = std::get_if<std::int32_t>(&lit.raw())) return *p;
    return std::get<std::int64_t>(lit.raw());
  }

  template <class T>
  std::unique_ptr<Predicate> intLeaf(const FilterNode& n, const Column& c, const std::vector<kv::Value>& lits) const {
    // Literals that are all integers compare exactly as int64. A single non-integer makes every
    // literal a double: "F IN (1, 2.5)" on an I32 column tests each cell as a double against {1.0,
    // 2.5}.
    bool allInt = std::all_of(lits.begin(), lits.end(), [&](const kv::Value& v) { return integral(v); });
    if (n.op == FilterOp::In) {
      if (allInt) {
        std::vector<std::int64_t> s;
        for (auto& l : lits) s.push_back(asInt(l));
        return std::make_unique<NumSetLeaf<T, std::int64_t>>(c, std::move(s), Read::Raw);
      }
      std::vector<double> s;
      for (auto& l : lits) s.push_back(number(n, c, l));
      return std::make_unique<NumSetLeaf<T, double>>(c, std::move(s), Read::Raw);
    }
    // "F = 2.5" on an integer column becomes a double comparison that no integer equals, while "F
    // > 2.5" still matches 3 and above.
    if (allInt) return std::make_unique<NumLeaf<T, std::int64_t>>(c, n.op, asInt(lits.front()), Read::Raw);
    return std::make_unique<NumLeaf<T, double>>(c, n.op, number(n, c, lits.front()), Read::Raw);
  }

  // Floating-point columns; a date column compares points in time, its literals
  // (dates, or numbers as serials) read the same way.
  template <class T>
  std::unique_ptr<Predicate> realLeaf(const FilterNode& n, const Column& c, const std::vector<kv::Value>& lits,
                                      Read read = Read::Raw) const {
    // For a date column the literal is mapped by pointInTime like the cells, so both sides lie on
    // the same time line.
    const auto literal = [&](const kv::Value& l) {
      const double d = number(n, c, l);
      return read == Read::PointInTime ? pointInTime(d) : d;
    };
    if (n.op == FilterOp::In) {
      std::vector<double> s;
      for (auto& l : lits) s.push_back(literal(l));
      return std::make_unique<NumSetLeaf<T, double>>(c, std::move(s), read);
    }
    return std::make_unique<NumLeaf<T, double>>(c, n.op, literal(lits.front()), read);
  }

  // Currency: exact on the scaled integer when every literal has at most four
  // decimals, else as doubles.
  std::unique_ptr<Predicate> currencyLeaf(const FilterNode& n, const Column& c,
                                          const std::vector<kv::Value>& lits) const {
    // Currency literals keep their exact scaled integer, and others are scaled by 10^4 and
    // rounded. 1.23 gives 12300 and stays exact. 1.23456 gives 12345.6, off by 0.4, which sends
    // every literal to the double path.
    std::vector<std::int64_t> scaled;
    bool exact = true;
    for (auto& l : lits) {
      if (auto p = std::get_if<kv::Currency>(&l.raw())) { scaled.push_back(p->scaled); continue; }
      const double d = number(n, c, l) * 10000.0;
      const double r = std::nearbyint(d);
      // The tolerance allows the noise of the multiplication (an absolute 1e-7 plus a few ulps
      // relative). The 9.2e18 bound keeps the rounded value inside int64 before the cast.
      if (std::fabs(d - r) > 1e-7 + std::fabs(d) * 4e-16 || std::fabs(r) > 9.2e18) { exact = false; break; }
      scaled.push_back(static_cast<std::int64_t>(r));
    }
    if (exact) {
      if (n.op == FilterOp::In) return std::make_unique<NumSetLeaf<std::int64_t, std::int64_t>>(c, std::move(scaled), Read::Raw);
      return std::make_unique<NumLeaf<std::int64_t, std::int64_t>>(c, n.op, scaled.front(), Read::Raw);
    }
    // On the double path, literals stay unscaled amounts and each cell is divided by 10^4 when
    // read (Read::Scaled).
    if (n.op == FilterOp::In) {
      std::vector<double> s;
      for (auto& l : lits) s.push_back(number(n, c, l));
      return std::make_unique<NumSetLeaf<std::int64_t, double>>(c, std::move(s), Read::Scaled);
    }
    return std::make_unique<NumLeaf<std::int64_t, double>>(c, n.op, number(n, c, lits.front()), Read::Scaled);
  }

  QString textOf(const FilterNode& n, const kv::Value& lit) const {
    // A string literal is used as it is. Other kinds are converted to text, and a failed
    // conversion raises mismatch.
    if (auto p = std::get_if<QString>(&lit.raw())) return *p;
    try {
      return lit.toString();
    } catch (const kv::AutomationError&) {
      mismatch(n, lit);
    }
  }

  std::unique_ptr<Predicate> leaf(const FilterNode& n) const {
    const Column& c = column(n);
    // Null literals: "= NULL" and "<> NULL" test for Null; other comparisons with
    // Null are false; Null members of an IN list match nothing.
    std::vector<kv::Value> lits;
    // Null literals are removed first, and what is left decides the leaf. An empty rest means the
    // node compared only with Null.
    for (auto& v : n.values)
      if (!v.isNull()) lits.push_back(v);
    if (lits.empty()) {
      if (n.op == FilterOp::Eq) return std::make_unique<NullLeaf>(c, true);
      if (n.op == FilterOp::Ne) return std::make_unique<NullLeaf>(c, false);
      return std::make_unique<ConstLeaf>();
    }
    // Variant columns handle every operator themselves, LIKE included, so this test comes before
    // the check that LIKE needs a text column.
    if (c.store == Store::Var) return std::make_unique<VarLeaf>(c, n.op, lits);
    if (n.op == FilterOp::Like) {
      if (c.store != Store::Str)
        badFilter(text, QStringLiteral("LIKE needs a text field but '%1' is not one").arg(n.field), n.position);
      return std::make_unique<StrLeaf>(c, n.op, textOf(n, lits.front()));
    }
    switch (c.store) {
      case Store::I8: return intLeaf<std::int8_t>(n, c, lits);
      case Store::U8: return intLeaf<std::uint8_t>(n, c, lits);
      case Store::I16: return intLeaf<std::int16_t>(n, c, lits);
      case Store::I32: return intLeaf<std::int32_t>(n, c, lits);
      case Store::I64: return intLeaf<std::int64_t>(n, c, lits);
      case Store::F32: return realLeaf<float>(n, c, lits);
      case Store::F64: return realLeaf<double>(n, c, lits);
      case Store::Date: return realLeaf<double>(n, c, lits, Read::PointInTime);
      case Store::Cur: return currencyLeaf(n, c, lits);
      case Store::Bool: {
        // mismatch does not return, so every path of this lambda that returns yields -1 or 0.
        auto boolNum = [&](const kv::Value& l) {
          try {
            if (auto p = std::get_if<bool>(&l.raw())) return *p ? -1 : 0;
            return l.toBool() ? -1 : 0;
          } catch (const kv::AutomationError&) {
            mismatch(n, l);
          }
        };
        // A boolean IN reduces to at most two values. Having both True and False matches every
        // non-null row, having one is an equality test, and having none matches nothing.
        if (n.op == FilterOp::In) {
          bool t = false, f = false;
          for (auto& l : lits) (boolNum(l) ? t : f) = true;
          if (t && f) return std::make_unique<NullLeaf>(c, false);
          if (!t && !f) return std::make_unique<ConstLeaf>();
          return std::make_unique<BoolLeaf>(c, FilterOp::Eq, t ? -1 : 0);
        }
        return std::make_unique<BoolLeaf>(c, n.op, boolNum(lits.front()));
      }
      case Store::Str: {
        if (n.op == FilterOp::In) {
          std::vector<QString> s;
          for (auto& l : lits) s.push_back(textOf(n, l));
          return std::make_unique<StrSetLeaf>(c, std::move(s));
        }
        return std::make_unique<StrLeaf>(c, n.op, textOf(n, lits.front()));
      }
      case Store::Var: break;
    }
    // Reached only for Store::Var, which the earlier test already sent to VarLeaf.
    return std::make_unique<ConstLeaf>();
  }

  std::unique_ptr<Predicate> node(const FilterNode& n) const {
    // Compare nodes become leaves, while And and Or nodes compile their children and join them.
    if (n.kind == FilterNode::Kind::Compare) return leaf(n);
    std::vector<std::unique_ptr<Predicate>> parts;
    if (n.kind == FilterNode::Kind::Or) {
      // "F = 1 OR F = 2 OR ..." (and IN lists) on one field become one set test,
      // so thousands of terms cost one pass over the column.
      std::vector<FilterNode> merged;
      QHash<int, std::size_t> byField;
      std::vector<const FilterNode*> rest;
      for (const auto& c : n.children) {
        // Only Eq or In terms without Null literals merge, because a Null literal turns a term
        // into a null test. Other operators, nested And/Or and LIKE are compiled on their own
        // below.
        const bool setLike = c.kind == FilterNode::Kind::Compare && (c.op == FilterOp::Eq || c.op == FilterOp::In) &&
                             std::none_of(c.values.begin(), c.values.end(), [](const kv::Value& v) { return v.isNull(); });
        if (!setLike) {
          rest.push_back(&c);
          continue;
        }
        const int col = t.fieldIndex(c.field);
        // An unknown field raises here with the usual message, rather than being merged under
        // index -1.
        if (col < 0) column(c);  // raises
        // The first term on a field becomes the merged node, keeping its position for errors, with
        // its operator turned into In. Later terms on that field append their values. "A = 1 OR B
        // = 2 OR A = 3" yields A IN (1, 3) and B IN (2).
        auto it = byField.find(col);
        if (it == byField.end()) {
          byField.insert(col, merged.size());
          FilterNode m = c;
          m.op = FilterOp::In;
          merged.push_back(std::move(m));
        } else {
          auto& vals = merged[*it].values;
          vals.insert(vals.end(), c.values.begin(), c.values.end());
        }
      }
      // Merged sets go first and the other terms after them; an OR of bitmaps does not depend on
      // order.
      for (const auto& m : merged) parts.push_back(leaf(m));
      for (const auto* c : rest) parts.push_back(node(*c));
    } else {
      for (const auto& c : n.children) parts.push_back(node(c));
    }
    // A lone part is returned as is, with no Combine around it.
    if (parts.size() == 1) return std::move(parts.front());
    return std::make_unique<Combine>(n.kind == FilterNode::Kind::And, std::move(parts));
  }
};

// --- sorting -----------------------------------------------------------------------

inline std::uint64_t orderedBits(double d) {
  // -0.0 compares equal to 0, so the assignment stores +0 and both values get the same key.
  if (d == 0) d = 0;  // -0 sorts with 0
  std::uint64_t u = std::bit_cast<std::uint64_t>(d);
  // Maps double order onto unsigned order. A positive value gets its sign bit set, so it lies
  // above all negatives. A negative value has every bit inverted, so a larger magnitude gives a
  // smaller key: -1.0 maps to 0x400F... and 1.0 to 0xBFF0....
  return (u & 0x8000000000000000ull) ? ~u : (u | 0x8000000000000000ull);
}
// Flipping the sign bit turns signed order into unsigned order: -1 becomes 0x7FFF...FFFF and 0
// becomes 0x8000...0000.
inline std::uint64_t orderedInt(std::int64_t v) { return static_cast<std::uint64_t>(v) ^ 0x8000000000000000ull; }

// Dense ranks of the strings of `rows` without case (0 = Null, 1.. the values).
std::vector<std::uint64_t> stringRanks(const Column& c, const std::vector<std::uint32_t>& rows) {
  // Each distinct case-folded text gets an id in the order it is first seen. Null rows get
  // UINT32_MAX and later rank 0.
  std::unordered_map<std::u16string, std::uint32_t> ids;
  std::vector<std::uint32_t> idOf(rows.size());
  std::u16string key;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (c.isNull(rows[i])) { idOf[i] = UINT32_MAX; continue; }
    QStringView s = c.str(rows[i]);
    key.resize(static_cast<std::size_t>(s.size()));
    // Folding is done per UTF-16 unit, so the key has the cell's length, and texts differing only
    // in case share one map entry.
    for (qsizetype k = 0; k < s.size(); ++k) key[static_cast<std::size_t>(k)] = s[k].toCaseFolded().unicode();
    auto [it, added] = ids.try_emplace(key, static_cast<std::uint32_t>(ids.size()));
    idOf[i] = it->second;
  }
  // Keys of an unordered_map keep their addresses, so pointers to them stand in for the strings
  // while ranking.
  std::vector<const std::u16string*> distinct(ids.size());
  for (auto& [k, id] : ids) distinct[id] = &k;
  std::vector<std::uint32_t> order(distinct.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Ids are sorted by the folded texts' code units and ranked from 1. For "b", "A", "a" and Null,
  // the ids are b=0 and a=1, the ranks are a=1 and b=2, and the keys are 2, 1, 1, 0.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return *distinct[a] < *distinct[b]; });
  std::vector<std::uint64_t> rankOfId(distinct.size());
  for (std::size_t r = 0; r < order.size(); ++r) rankOfId[order[r]] = r + 1;
  std::vector<std::uint64_t> keys(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keys[i] = idOf[i] == UINT32_MAX ? 0 : rankOfId[idOf[i]];
  return keys;
}

// Dense ranks of variant values (Null and Empty first, then by compareCells; values
// that do not compare order by their type code).
std::vector<std::uint64_t> variantRanks(const Column& c, const std::vector<std::uint32_t>& rows) {
  // Null and Empty rank before every other value and equal to each other. Comparable pairs use
  // compareCells, and a pair that does not compare, by empty result or exception, falls back to
  // the type codes.
  auto less = [&](std::uint32_t a, std::uint32_t b) {
    const kv::Value& x = c.var[a];
    const kv::Value& y = c.var[b];
    const bool xn = x.isNull() || x.isEmpty(), yn = y.isNull() || y.isEmpty();
    if (xn || yn) return xn && !yn;
    try {
      auto r = compareCells(x, y);
      if (r) return *r < 0;
    } catch (const kv::AutomationError&) {
    }
    return static_cast<int>(x.type()) < static_cast<int>(y.type());
  };
  std::vector<std::uint32_t> idx(rows.size());
  for (std::uint32_t i = 0; i < idx.size(); ++i) idx[i] = i;
  // Positions are stable-sorted, so values the comparison calls equal keep their input order next
  // to each other.
  std::stable_sort(idx.begin(), idx.end(), [&](std::uint32_t a, std::uint32_t b) { return less(rows[a], rows[b]); });
  std::vector<std::uint64_t> keys(rows.size());
  std::uint64_t rank = 0;
  for (std::size_t k = 0; k < idx.size(); ++k) {
    // The rank rises only where the previous value is strictly less, so equal values share a rank:
    // 5, 5, 9 get ranks 1, 1, 2.
    if (k == 0 || less(rows[idx[k - 1]], rows[idx[k]])) ++rank;
    keys[idx[k]] = rank;
  }
  return keys;
}

// One ordered 64-bit key per row for a column; Null first (a separate key when
// the column has nulls and its values use the whole 64-bit range).
void columnKeys(const Column& c, const std::vector<std::uint32_t>& rows, bool descending,
                std::vector<std::vector<std::uint64_t>>& out) {
  // Typed columns keep a value in every row, nulls included, so they set nullKey and get a
  // separate 0/1 key whenever the column has nulls. Texts and variants place Null through their
  // ranks instead.
  const std::size_t n = rows.size();
  std::vector<std::uint64_t> k(n);
  bool nullKey = false;
  switch (c.store) {
    case Store::I8: for (std::size_t i = 0; i < n; ++i) k[i] = orderedInt(c.i8[rows[i]]) ; nullKey = true; break;
    case Store::U8: for (std::size_t i = 0; i < n; ++i) k[i] = orderedInt(c.u8[rows[i]]); nullKey = true; break;
    // Bool keys are the stored 0/1, so False sorts before True.
    case Store::Bool: for (std::size_t i = 0; i < n; ++i) k[i] = c.u8[rows[i]]; nullKey = true; break;
    case Store::I16: for (std::size_t i = 0; i < n; ++i) k[i] = orderedInt(c.i16[rows[i]]); nullKey = true; break;
    case Store::I32: for (std::size_t i = 0; i < n; ++i) k[i] = orderedInt(c.i32[rows[i]]); nullKey = true; break;
    case Store::I64:
    case Store::Cur: for (std::size_t i = 0; i < n; ++i) k[i] = orderedInt(c.i64[rows[i]]); nullKey = true; break;
    case Store::F32: for (std::size_t i = 0; i < n; ++i) k[i] = orderedBits(c.f32[rows[i]]); nullKey = true; break;
    case Store::F64: for (std::size_t i = 0; i < n; ++i) k[i] = orderedBits(c.f64[rows[i]]); nullKey = true; break;
    // Dates go through pointInTime before the bit mapping, so times within a day before 1899-12-30
    // order by time.
    case Store::Date: for (std::size_t i = 0; i < n; ++i) k[i] = orderedBits(pointInTime(c.f64[rows[i]])); nullKey = true; break;
    case Store::Str: k = stringRanks(c, rows); break;
    case Store::Var: k = variantRanks(c, rows); break;
  }
  if (nullKey && c.hasNulls()) {
    std::vector<std::uint64_t> nk(n);
    // The null key is pushed before the value key, so it decides first: nulls (0) come before
    // values (1) when ascending. Descending inverts both keys, which puts nulls last.
    for (std::size_t i = 0; i < n; ++i) nk[i] = c.isNull(rows[i]) ? 0 : 1;
    if (descending) for (auto& x : nk) x = ~x;
    out.push_back(std::move(nk));
  }
  // Inverting every bit reverses the unsigned order, which gives the descending keys.
  if (descending) for (auto& x : k) x = ~x;
  out.push_back(std::move(k));
}

template <std::size_t K>
void sortByKeys(const std::vector<std::vector<std::uint64_t>>& keys, std::vector<std::uint32_t>& rows) {
  // Each entry holds its K keys next to its row. Equal keys fall back to the row number, which is
  // table order.
  struct Entry {
    std::uint64_t k[K];
    std::uint32_t row;
  };
  std::vector<Entry> e(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < K; ++j) e[i].k[j] = keys[j][i];
    e[i].row = rows[i];
  }
  std::sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) {
    for (std::size_t j = 0; j < K; ++j)
      if (a.k[j] != b.k[j]) return a.k[j] < b.k[j];
    return a.row < b.row;
  });
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = e[i].row;
}


// --- packed keys ---------------------------------------------------------------------
//
// Most sorts fit every key and the row number into one 64-bit (or 128-bit) integer:
// each key takes only the bits its values need (the row's ordered value less the
// smallest one; whole-number doubles such as dates count as integers; texts and
// variants by rank), the row number breaks ties. Sorting those integers is one
// comparison (or a radix sort) per step, and nothing is kept per key column.

using u128 = unsigned __int128;

// Sizing of one sort key inside a packed integer, filled by planField and read by eachOrdered and
// packField.
struct PackedField {
  // Points into the table's columns.
  const Column* col = nullptr;
  bool descending = false;
  bool nulls = false;     // rows of the sort hold nulls: they take 0, below every value
  bool integral = false;  // a floating column whose values are whole numbers
  std::vector<std::uint64_t> ranks;  // texts and variants: the rank of each position
  // Smallest ordered value over the value rows; subtracted so the field starts at 0 (or at 1 when
  // nulls take 0).
  std::uint64_t min = 0;
  std::uint64_t top = 0;  // the largest key of the field
  // Bit width of top. A field whose values are all equal gets 0 bits and adds nothing to the key.
  int bits = 0;
};

// Below 2^53 every whole double converts to int64 exactly. A midnight date such as 45000.0 is
// whole, and 45000.5 is not.
inline bool wholeNumber(double d) { return std::fabs(d) < 9007199254740992.0 && d == std::floor(d); }

// Calls f(i, ordered value) for every position i of `rows`, nulls included (their
// value is whatever the column holds there).
template <class F>
void eachOrdered(const PackedField& p, const std::vector<std::uint32_t>& rows, F&& f) {
  const Column& c = *p.col;
  const std::size_t n = rows.size();
  switch (c.store) {
    case Store::I8: for (std::size_t i = 0; i < n; ++i) f(i, orderedInt(c.i8[rows[i]])); break;
    case Store::U8: for (std::size_t i = 0; i < n; ++i) f(i, orderedInt(c.u8[rows[i]])); break;
    case Store::Bool: for (std::size_t i = 0; i < n; ++i) f(i, std::uint64_t(c.u8[rows[i]])); break;
    case Store::I16: for (std::size_t i = 0; i < n; ++i) f(i, orderedInt(c.i16[rows[i]])); break;
    case Store::I32: for (std::size_t i = 0; i < n; ++i) f(i, orderedInt(c.i32[rows[i]])); break;
    case Store::I64:
    case Store::Cur: for (std::size_t i = 0; i < n; ++i) f(i, orderedInt(c.i64[rows[i]])); break;
    case Store::F32:
      // Whole floating values are read as int64 and ordered as integers, so a narrow range gives a
      // narrow field: serials 45000 to 45364 span 364 and need 9 bits.
      if (p.integral) for (std::size_t i = 0; i < n; ++i) f(i, orderedInt(static_cast<std::int64_t>(c.f32[rows[i]])));
      else for (std::size_t i = 0; i < n; ++i) f(i, orderedBits(c.f32[rows[i]]));
      break;
    case Store::F64:
    case Store::Date:
      // The integral branch skips pointInTime for dates, because a whole negative serial is
      // already its own point in time: 2·trunc(d) − d = d.
      if (p.integral) for (std::size_t i = 0; i < n; ++i) f(i, orderedInt(static_cast<std::int64_t>(c.f64[rows[i]])));
      else if (c.store == Store::Date) for (std::size_t i = 0; i < n; ++i) f(i, orderedBits(pointInTime(c.f64[rows[i]])));
      else for (std::size_t i = 0; i < n; ++i) f(i, orderedBits(c.f64[rows[i]]));
      break;
    case Store::Str:
    // Ranked columns give the rank planField computed for position i, not for the row number.
    case Store::Var: for (std::size_t i = 0; i < n; ++i) f(i, p.ranks[i]); break;
  }
}

// Sizes the field of one sort key; false when its values need more than 64 bits.
bool planField(PackedField& p, const std::vector<std::uint32_t>& rows) {
  const Column& c = *p.col;
  const bool ranked = c.store == Store::Str || c.store == Store::Var;
  // Texts and variants are ranked once for the rows of this sort. Null already has its place in
  // those ranks, so p.nulls stays false for them.
  if (c.store == Store::Str) p.ranks = stringRanks(c, rows);
  if (c.store == Store::Var) p.ranks = variantRanks(c, rows);
  // Null handling is added only when a row of this sort is null, not merely some row of the
  // column.
  p.nulls = !ranked && c.hasNulls() && std::any_of(rows.begin(), rows.end(), [&](std::uint32_t r) { return c.isNull(r); });
  // Null rows hold arbitrary stored values, so when nulls take key 0 those rows are left out of
  // the whole-number check and the min/max.
  const auto valueRow = [&](std::size_t i) { return !p.nulls || !c.isNull(rows[i]); };
  if (c.store == Store::F32 || c.store == Store::F64 || c.store == Store::Date) {
    p.integral = true;
    for (std::size_t i = 0; i < rows.size() && p.integral; ++i) {
      if (!valueRow(i)) continue;
      p.integral = wholeNumber(c.store == Store::F32 ? c.f32[rows[i]] : c.f64[rows[i]]);
    }
  }
  std::uint64_t lo = UINT64_MAX, hi = 0;
  eachOrdered(p, rows, [&](std::size_t i, std::uint64_t v) {
    if (!valueRow(i)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  });
  // When every row is null, nothing was seen, and the field has range 0 plus the null shift below.
  if (lo > hi) lo = hi = 0;  // nulls only
  p.min = lo;
  p.top = hi - lo;
  // Nulls take key 0 and values shift up by one, so the range grows by one. A full 64-bit range
  // cannot grow, and the packed sort is given up. For values 10 to 20 with nulls, top is 10, then
  // 11, which needs 4 bits.
  if (p.nulls) {
    if (p.top == UINT64_MAX) return false;
    ++p.top;
  }
  p.bits = static_cast<int>(std::bit_width(p.top));
  return true;
}

// Adds the field's key of every position below the bits packed so far.
template <class Key>
void packField(const PackedField& p, const std::vector<std::uint32_t>& rows, std::vector<Key>& keys) {
  const Column& c = *p.col;
  // Earlier fields are shifted up by this field's width before its key enters the low bits, so the
  // first sort key ends in the most significant bits and decides first.
  const std::uint64_t offset = p.nulls ? 1 : 0;
  eachOrdered(p, rows, [&](std::size_t i, std::uint64_t v) {
    std::uint64_t k = (p.nulls && c.isNull(rows[i])) ? 0 : v - p.min + offset;
    // Descending mirrors the key inside the field's range, so a null (0) becomes top and sorts
    // after every value.
    if (p.descending) k = p.top - k;
    keys[i] = (keys[i] << p.bits) | k;
  });
}

// A stable least-significant-digit radix sort of `keys` over their low `bits` bits.
void radixSort(std::vector<std::uint64_t>& keys, int bits) {
  // Uses 11-bit digits, so 2048 buckets per pass; 40 bits need 4 passes.
  constexpr int kDigit = 11;
  constexpr std::size_t kBuckets = std::size_t(1) << kDigit;
  const int passes = (bits + kDigit - 1) / kDigit;
  std::vector<std::size_t> counts(static_cast<std::size_t>(passes) * kBuckets, 0);
  // One read of the keys builds the histograms of all passes at once.
  for (std::uint64_t k : keys)
    for (int d = 0; d < passes; ++d) ++counts[static_cast<std::size_t>(d) * kBuckets + ((k >> (d * kDigit)) & (kBuckets - 1))];
  std::vector<std::uint64_t> other(keys.size());
  for (int d = 0; d < passes; ++d) {
    std::size_t* count = counts.data() + static_cast<std::size_t>(d) * kBuckets;
    const int shift = d * kDigit;
    // If the first key's digit bucket holds every key, all keys share that digit and the pass
    // cannot change the order, so it is skipped. keys is not empty, since the caller sends at
    // least 4096.
    if (count[(keys.front() >> shift) & (kBuckets - 1)] == keys.size()) continue;  // one digit for all
    std::size_t sum = 0;
    // Turns the counts into exclusive prefix sums, so each bucket's count becomes the start of its
    // slot: counts 3, 0, 2 become 0, 3, 3.
    for (std::size_t b = 0; b < kBuckets; ++b) sum += std::exchange(count[b], sum);
    // Keys are placed in input order within a bucket, which keeps each pass stable, so higher
    // digits keep the order set by lower ones.
    for (std::uint64_t k : keys) other[count[(k >> shift) & (kBuckets - 1)]++] = k;
    keys.swap(other);
  }
}

// Sorts with packed keys; false (rows untouched) when they do not fit 128 bits.
bool sortPacked(const Table& t, const std::vector<SortKey>& sortKeys, std::vector<std::uint32_t>& rows) {
  std::vector<PackedField> fields(sortKeys.size());
  // The row number fills the lowest bits, with the width of the largest row: 1000 needs 10 bits.
  // rows has at least two entries, as sortRows checks.
  int total = static_cast<int>(std::bit_width(*std::max_element(rows.begin(), rows.end())));
  const int rowBits = total;
  for (std::size_t f = 0; f < sortKeys.size(); ++f) {
    fields[f].col = &t.cols[static_cast<std::size_t>(sortKeys[f].col)];
    fields[f].descending = sortKeys[f].descending;
    // Every field is planned before any key is built, so a false return leaves rows as they were.
    if (!planField(fields[f], rows)) return false;
    total += fields[f].bits;
    if (total > 128) return false;
  }
  // Recovers the row number from the low bits after sorting.
  const std::uint64_t rowMask = rowBits == 64 ? UINT64_MAX : (std::uint64_t(1) << rowBits) - 1;
  if (total <= 64) {
    std::vector<std::uint64_t> keys(rows.size(), 0);
    for (const PackedField& f : fields) packField(f, rows, keys);
    // The row number in the low bits makes every key distinct and breaks ties by table order.
    for (std::size_t i = 0; i < rows.size(); ++i) keys[i] = (keys[i] << rowBits) | rows[i];
    // Large inputs use the radix sort over the used bits only, and smaller ones a comparison sort
    // of the integers.
    if (keys.size() >= 4096) radixSort(keys, total);
    else std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint32_t>(keys[i] & rowMask);
    return true;
  }
  // Keys wider than 64 bits use 128-bit integers and a comparison sort; fields shift in just as
  // above.
  std::vector<u128> keys(rows.size(), 0);
  for (const PackedField& f : fields) packField(f, rows, keys);
  for (std::size_t i = 0; i < rows.size(); ++i) keys[i] = (keys[i] << rowBits) | rows[i];
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(keys[i]) & rowMask);
  return true;
}

}  // namespace

// The returned tree holds references into the table's columns. It must not outlive the table, nor
// be evaluated after columns are added or removed.
std::unique_ptr<Predicate> compileFilter(const Table& t, const FilterNode& node, const QString& text) {
  return Compiler{t, text}.node(node);
}

void sortRows(const Table& t, const std::vector<SortKey>& sortKeys, std::vector<std::uint32_t>& rows) {
  // Fewer than two rows or no sort keys leave rows as they are.
  if (rows.size() < 2 || sortKeys.empty()) return;
  // The packed sort is tried first. Per-column key vectors are built only when the packed keys
  // would not fit 128 bits.
  if (sortPacked(t, sortKeys, rows)) return;
  std::vector<std::vector<std::uint64_t>> keys;
  // columnKeys may push two vectors for one sort key (a null key and a value key), so keys can
  // outnumber sortKeys.
  for (const auto& sk : sortKeys) columnKeys(t.cols[static_cast<std::size_t>(sk.col)], rows, sk.descending, keys);
  // One to four key vectors use fixed-size entries; more fall through to an index sort.
  switch (keys.size()) {
    case 1: sortByKeys<1>(keys, rows); return;
    case 2: sortByKeys<2>(keys, rows); return;
    case 3: sortByKeys<3>(keys, rows); return;
    case 4: sortByKeys<4>(keys, rows); return;
    default: break;
  }
  // Many keys: sort positions, comparing the key arrays.
  std::vector<std::uint32_t> idx(rows.size());
  for (std::uint32_t i = 0; i < idx.size(); ++i) idx[i] = i;
  // Compares the key vectors in order and then the row numbers, the same order sortByKeys gives,
  // then gathers the rows by the sorted positions.
  std::sort(idx.begin(), idx.end(), [&](std::uint32_t a, std::uint32_t b) {
    for (const auto& k : keys)
      if (k[a] != k[b]) return k[a] < k[b];
    return rows[a] < rows[b];
  });
  std::vector<std::uint32_t> out(rows.size());
  for (std::size_t i = 0; i < idx.size(); ++i) out[i] = rows[idx[i]];
  rows.swap(out);
}

}  // namespace kv::ado
