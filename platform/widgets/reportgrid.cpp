/*
 * Shows rows that the program supplies one at a time, as a tree view over a GridModel. Values come
 * through reader_ or the unboundReadData signal and are kept in a bounded row cache. Cells are
 * drawn with value lists, formats and format conditions. For grouping and sorting, each key column
 * is read into a KeyColumn in slices of time-limited work on the window's thread, then reduced to
 * ids or plain numbers and ranked by radix sort. buildOrder counting-sorts the row indexes by
 * those ranks and cuts them into a tree of group nodes. A row is addressed three ways: rowIndex
 * (the 1-based data row), its display position in order_, and the grid row (its 1-based place
 * among shown rows, group rows included, which depends on expansion). Edits gather in pending_ for
 * one row and are committed through addRow or updateRow when the current row leaves it.
 */
#include "widgets/reportgrid.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDrag>
#include <QDragMoveEvent>
#include <QElapsedTimer>
#include <QHash>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numeric>

#include <sys/mman.h>

#include "automation/format.h"
#include "widgets/gridmodel.h"
#include "automation/text.h"

namespace kv::widgets {

namespace {

// When the row cache reaches this size it is cleared whole in readRow, rather than one row being
// evicted.
constexpr std::size_t kCacheRows = 4096;
// Widest a column gets when fitted to its texts; wider texts are cut as usual.
constexpr int kMaxFitWidth = 400;
// Room added to a fitted width so neighbouring texts do not run together.
constexpr int kFitSpacing = 4;
// Time a slice of the key reading may take on the window's thread: short enough that
// a slice with a paint after it stays well under a tenth of a second on a busy machine.
constexpr qint64 kSliceNs = 6'000'000;

// Zero-filled memory whose pages cost nothing until touched. Large blocks are mapped
// on their own: calloc may hand back recycled heap memory that it must clear whole,
// which for a number table sized for every row costs more than reading a column of
// few distinct values.
constexpr std::size_t kMappedBytes = std::size_t{1} << 18;

// Blocks below 1 << 18 bytes come from calloc. Larger ones come from an anonymous private mapping,
// which is zero-filled page by page on first touch. Either way nullptr means failure. The block
// must be released with freeZeroedBlock and the same byte count.
void* zeroedBlock(std::size_t bytes) {
  if (bytes < kMappedBytes) return std::calloc(bytes, 1);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void freeZeroedBlock(void* p, std::size_t bytes) {
  if (!p) return;
  // The size decides between free and munmap, so it must match the size passed to zeroedBlock.
  if (bytes < kMappedBytes) std::free(p);
  else ::munmap(p, bytes);
}

// A value reduced to what sorting and grouping compare.
struct Atom {
  // The class orders before the number or text: sortItems' last pass is on the class, so
  // Null/Empty come before numbers, numbers before texts, and texts before other values.
  std::uint8_t cls = 0;  // 0 Null/Empty, 1 number, 2 text, 3 other
  double num = 0.0;
  QString str;
};

Atom atomOf(const kv::Value& v, int sortType) {
  Atom a;
  if (v.isNull() || v.isEmpty()) return a;
  if (v.isObject() || v.isArray()) {
    a.cls = 3;
    return a;
  }
  if (sortType == stText) {
    a.cls = 2;
    a.str = v.toStringOr();
    return a;
  }
  if (v.isString()) {
    const QString s = v.toStringOr();
    if (sortType == stNumeric) {
      bool ok = false;
      double d = s.trimmed().toDouble(&ok);
      // The second attempt uses the current locale: "1,5" fails the plain parse but gives 1.5
      // where the comma is the decimal separator.
      if (!ok) d = QLocale().toDouble(s.trimmed(), &ok);
      if (ok) {
        a.cls = 1;
        a.num = d;
        return a;
      }
    } else if (sortType == stDate || sortType == stDateTime) {
      try {
        // toDate throws for a text that is not a date; the catch lets it fall through to the text
        // class.
        double d = v.toDate().serial;
        a.cls = 1;
        // Flooring keeps only the day: serial 45000.75 becomes 45000, so every time on one day
        // compares equal.
        a.num = sortType == stDate ? std::floor(d) : d;
        return a;
      } catch (const kv::AutomationError&) {
      }
    }
    a.cls = 2;
    a.str = s;
    return a;
  }
  try {
    if (v.type() == kv::VarType::Boolean) {
      a.cls = 1;
      a.num = v.toBool() ? 1.0 : 0.0;  // False before True
      return a;
    }
    double d = v.toDouble();
    if (sortType == stDate) d = std::floor(d);  // the calendar day only
    a.cls = 1;
    // -0.0 becomes 0.0 so that both zeros compare and hash as one value; their bits differ.
    a.num = d == 0.0 ? 0.0 : d;
  } catch (const kv::AutomationError&) {
    a.cls = 3;
  }
  return a;
}

// A tab or line break would split the copied tab-separated line, so each becomes a space.
QString cleanCell(QString s) {
  for (QChar& ch : s)
    if (ch == QLatin1Char('\t') || ch == QLatin1Char('\n') || ch == QLatin1Char('\r')) ch = QLatin1Char(' ');
  return s;
}

// Percent-encoding keeps spaces out of keys and captions, so restoreLayout can split a layout line
// on spaces; dec reverses it.
QString enc(const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); }
QString dec(const QString& s) { return QUrl::fromPercentEncoding(s.toLatin1()); }

}  // namespace

// A key column of grouping and sorting. Per row either the id of its value among the
// column's distinct values (as sorting and grouping compare them: numbers by value,
// texts exactly), with per id what ordering needs (class, number or text) and enough
// to give the value back (its type, or the value itself when the type and number
// cannot rebuild it); or, for a number that its type and value rebuild exactly
// (tickets, amounts, dates: the columns of many distinct values), the number itself.
// Such rows need no table of distinct values: they are put in order by a radix sort
// of the rows. Small whole numbers (codes, desks, pairs: most group keys) and texts
// take ids, so a column of few values orders by its ids alone.
struct ReportGrid::KeyColumn {
  // Fixed when the column is made. missingKeyColumns treats a column read under a different sort
  // type as unread.
  int sortType = stAuto;
  // By rowIndex - 1: an id, or kDirect | the value's type for a row holding its number.
  static constexpr std::uint32_t kDirect = 0x80000000u;
  // Indexed by row. When kDirect is set, the low bits hold the value's VarType and the number is
  // in nums.
  std::vector<std::uint32_t> ids;
  // Once any row holds a number, every row has a slot here (rows holding ids included), so nums
  // stays as long as ids.
  std::vector<double> nums;         // by rowIndex - 1 once a row holds its number; else empty
  std::vector<std::uint8_t> cls;    // by id: Atom class
  // For a class-1 id this is the number; for a class-2 id, the index into texts; for classes 0 and
  // 3, zero.
  std::vector<double> num;          // by id: the number, or the index into texts
  std::vector<kv::VarType> type;    // by id: the type a plain number is rebuilt as
  std::vector<QString> texts;       // class-2 texts
  // Values that their type and number could not rebuild, such as texts, Booleans or Int64s.
  // value() prefers this map.
  std::unordered_map<std::uint32_t, kv::Value> kept;  // ids whose value is kept whole
  // Numbers that take ids, by their bits in an open-addressed table (id + 1; 0 free).
  std::uint64_t* numberBits = nullptr;
  std::uint32_t* numberIds = nullptr;
  std::size_t tableSize = 0, numbers = 0;
  // Set by reserveRows. numberId sizes the hash table from it on first use, so the table is not
  // rehashed while the column is read.
  std::size_t expectedRows = 0;  // the rows being read: the first size of that table
  // A direct-mapped table of 1024 slots in front of the big table. A collision overwrites the
  // slot, which only costs a later lookup in the big table.
  struct Recent {
    std::uint64_t bits;
    std::uint32_t id;  // id + 1; 0 free
  };
  static constexpr std::size_t kRecent = 1024;
  std::unique_ptr<Recent[]> recentTable_ = std::make_unique<Recent[]>(kRecent);
  Recent* recent_ = recentTable_.get();
  // Whole numbers from 0 to 4095 index small_ directly.
  static constexpr std::size_t kSmall = 4096;
  std::unique_ptr<std::uint32_t[]> small_ = std::make_unique<std::uint32_t[]>(kSmall);  // id + 1; 0 free
  // Keyed by the exact text (case-sensitive), so "A" and "a" get different ids. textRanks then
  // places them next to each other.
  QHash<QString, std::uint32_t> byText;
  struct RecentText {
    QString text;
    std::uint32_t id = 0;  // id + 1; 0 free
  };
  static constexpr std::size_t kRecentTexts = 256;
  // Allocated when the first text is looked up.
  std::unique_ptr<RecentText[]> recentTexts_;
  // -1 until the first Null/Empty value, or the first class-3 value, is seen. After that, every
  // such value shares that one id.
  std::int64_t nullId = -1, otherId = -1;
  std::vector<std::uint32_t> rank;  // by id; recomputed when ids were added
  // With rows holding numbers: each row's rank among the column's values (equal
  // values share one), and per rank the first row holding it; recomputed on a change.
  std::vector<std::uint32_t> rowRank, firstRow;
  // A side result of idOf: callers read it right after the call that returned a kDirect code,
  // before the next lookup overwrites it.
  double number_ = 0.0;  // the number of the last row code idOf gave as kDirect
  // Scratch space reused from chunk to chunk.
  std::vector<std::uint32_t> codeIds_;  // appendCoded's codes and numbers by value
  std::vector<double> codeNumbers_;

  KeyColumn() = default;
  KeyColumn(const KeyColumn&) = delete;
  KeyColumn& operator=(const KeyColumn&) = delete;
  // With tableSize 0 the pointers are null, and freeZeroedBlock does nothing.
  ~KeyColumn() {
    freeZeroedBlock(numberBits, tableSize * sizeof(std::uint64_t));
    freeZeroedBlock(numberIds, tableSize * sizeof(std::uint32_t));
  }

  // The number of distinct ids: cls, num and type each hold one entry per id.
  std::size_t size() const { return cls.size(); }

  void reserveRows(std::size_t count) {
    ids.reserve(count);
    expectedRows = count;
  }

  // Gives every row so far a place in nums (rows holding ids keep 0 there).
  void holdNumbers() {
    // The first call reserves ids' capacity (the expected row count), so appending later rows does
    // not reallocate nums.
    if (nums.empty()) nums.reserve(ids.capacity());
    nums.resize(ids.size());
  }

  // Appends the next row's value, or replaces row r's.
  void append(const kv::Value& v) {
    const std::uint32_t code = idOf(v);
    ids.push_back(code);
    // Once nums exists, every appended row needs an entry. For an id row, the number stored is
    // whatever number_ last held; rankRows and valueOfRow read nums only for kDirect rows.
    if ((code & kDirect) || !nums.empty()) {
      holdNumbers();
      nums.back() = number_;
    }
    // Any new row makes the per-row ranking stale, so rankRows runs again when it is next needed.
    rowRank.clear();
  }
  // Appends rows given as codes into `values`: each value is looked up once.
  void appendCoded(const std::vector<std::uint32_t>& codes, const std::vector<kv::Value>& values) {
    codeIds_.resize(values.size());
    codeNumbers_.resize(values.size());
    // If earlier rows already hold numbers, every new row needs a nums slot even when this chunk
    // is all ids.
    bool direct = !nums.empty();
    for (std::size_t j = 0; j < values.size(); ++j) {
      codeIds_[j] = idOf(values[j]);
      codeNumbers_[j] = number_;
      direct = direct || (codeIds_[j] & kDirect) != 0;
    }
    if (direct) {
      holdNumbers();
      for (std::uint32_t c : codes) {
        ids.push_back(codeIds_[c]);
        // A row holding an id gets 0 in nums.
        nums.push_back(codeIds_[c] & kDirect ? codeNumbers_[c] : 0.0);
      }
    } else {
      for (std::uint32_t c : codes) ids.push_back(codeIds_[c]);
    }
    rowRank.clear();
  }
  // Replaces row r's code after a refetch. Ids already given out stay in the tables, because
  // distinct values are never removed. If the first kDirect code arrives here, holdNumbers gives
  // every row a slot.
  void set(std::size_t r, const kv::Value& v) {
    const std::uint32_t code = idOf(v);
    ids[r] = code;
    if (code & kDirect) {
      holdNumbers();
      nums[r] = number_;
    }
    rowRank.clear();
  }

  // A row's code: an id, or kDirect | type with the number in number_.
  std::uint32_t idOf(const kv::Value& v) {
    // Plain numbers need no Atom; 32-bit integers (most keys) are taken straight.
    if (sortType == stAuto || sortType == stNumeric) {
      // A 32-bit integer is read straight from the variant, without asking for its type.
      if (const auto* i = std::get_if<std::int32_t>(&v.raw())) return numberCode(static_cast<double>(*i), v);
      switch (v.type()) {
        case kv::VarType::Int16:
        case kv::VarType::Int32:
        case kv::VarType::Byte:
        case kv::VarType::Double:
        case kv::VarType::Int64:
        case kv::VarType::Single:
        case kv::VarType::Currency:
        // In stAuto and stNumeric, a Date orders as its serial number, time included; stDate takes
        // the atomOf path, which floors it.
        case kv::VarType::Date: {
          const double d = v.toDouble();
          return numberCode(d == 0.0 ? 0.0 : d, v);
        }
        default:
          break;
      }
    }
    // A text seen lately, by its string's data (a column reader shares one string
    // among the rows of equal text): no hashing of the characters. The slot keeps its
    // string, so its data cannot be freed and reused for another text meanwhile.
    const auto* text = std::get_if<QString>(&v.raw());
    // Only under stAuto and stText, where a text always ends as a plain text id. Under stNumeric
    // or stDate a text may parse to a kDirect number that needs number_ set, which a cached id
    // could not restore. Strings with capacity 0 have no buffer of their own and go by content.
    const bool recentText = text && text->capacity() > 0 && (sortType == stAuto || sortType == stText);
    RecentText* slot = nullptr;
    if (recentText) {
      if (!recentTexts_) recentTexts_ = std::make_unique<RecentText[]>(kRecentTexts);
      // The slot is chosen by hashing the string's data pointer, in a direct-mapped table of 256
      // slots.
      slot = &recentTexts_[mix(std::bit_cast<std::uintptr_t>(text->constData())) & (kRecentTexts - 1)];
      if (slot->id && slot->text.constData() == text->constData() && slot->text.size() == text->size())
        return slot->id - 1;
    }
    const std::uint32_t id = idOfAtom(v);
    if (slot) *slot = {*text, id + 1};
    return id;
  }

  // One id per exact text, one shared id for all Null/Empty values, and one shared id for all
  // class-3 values. Numbers go on to numberCode.
  std::uint32_t idOfAtom(const kv::Value& v) {
    Atom a = atomOf(v, sortType);
    if (a.cls == 1) return numberCode(a.num, v);
    const auto next = static_cast<std::uint32_t>(size());
    if (a.cls == 2) {
      const auto it = byText.constFind(a.str);
      if (it != byText.cend()) return *it;
      byText.insert(a.str, next);
      // A text's num entry holds its index into texts, which textRanks and itemOfId use.
      add(2, static_cast<double>(texts.size()), v);
      texts.push_back(std::move(a.str));
      return next;
    }
    if (a.cls == 0) {
      if (nullId >= 0) return static_cast<std::uint32_t>(nullId);
      nullId = next;
    } else {
      if (otherId >= 0) return static_cast<std::uint32_t>(otherId);
      otherId = next;
    }
    add(a.cls, 0.0, v);
    return next;
  }

  // Three kinds of number. Whole numbers from 0 to 4095 get an id from small_. A number that its
  // type rebuilds exactly returns kDirect | type and takes no table entry. Any other number takes
  // a hashed id. Example: Int32 7 gets small_[7]; Double 12.5 gives kDirect with number_ 12.5; the
  // text "12.5" under stNumeric has type String, fails rebuildsExactly, and goes to numberId.
  std::uint32_t numberCode(double d, const kv::Value& v) {
    // Small whole numbers (codes, desks, pairs: most group keys) index a table of
    // their own, with no hashing.
    if (d >= 0.0 && d < static_cast<double>(kSmall)) {
      const auto k = static_cast<std::size_t>(d);
      // This rejects fractions: 2.5 truncates to 2, which no longer equals d.
      if (static_cast<double>(k) == d) {
        std::uint32_t& slot = small_[k];
        if (slot == 0) {
          // The slot stores id + 1, so that 0 can mean free.
          slot = static_cast<std::uint32_t>(size()) + 1;
          // The first value seen fixes the id's type. If Int16 7 comes first, a later Double 7.0
          // shares its id, and value() gives back an Int16.
          add(1, static_cast<double>(k), v);
        }
        return slot - 1;
      }
    }
    if (rebuildsExactly(v, d)) {
      number_ = d;
      // The low bits carry the VarType, so valueOfRow can rebuild the row's value without keeping
      // it.
      return kDirect | static_cast<std::uint32_t>(v.type());
    }
    return numberId(d, v);
  }

  // Numbers that a row cannot hold directly, looked up by their exact bits through the recent
  // table and then an open-addressed table with linear probing.
  std::uint32_t numberId(double d, const kv::Value& v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
    // The numbers seen lately answer from a small table that stays in cache: the
    // big table, sized for a number per row, is touched only for new or rare ones.
    Recent& recent = recent_[mix(bits) & (kRecent - 1)];
    if (recent.id && recent.bits == bits) return recent.id - 1;
    // Room for every row to hold a number of its own: the table never grows while
    // the column is read (a growth rehashes it whole in one step).
    if (tableSize == 0) reserveNumbers(expectedRows);
    // The table is kept at most half full; growNumbers at least doubles it.
    if (numbers * 2 >= tableSize) growNumbers();
    // Because the size is a power of two, masking replaces the modulo.
    const std::size_t mask = tableSize - 1;
    for (std::size_t i = mix(bits) & mask;; i = (i + 1) & mask) {
      if (numberIds[i] == 0) {
        const auto next = static_cast<std::uint32_t>(size());
        numberBits[i] = bits;
        numberIds[i] = next + 1;
        ++numbers;
        add(1, d, v);
        // The recent slot is refreshed on an insert and on a hit alike.
        recent = {bits, next + 1};
        return next;
      }
      if (numberBits[i] == bits) {
        recent = {bits, numberIds[i]};
        return numberIds[i] - 1;
      }
    }
  }

  // Whether the number d of v gives v back through rebuilt(), as value() would give it.
  static bool rebuildsExactly(const kv::Value& v, double d) {
    switch (v.type()) {
      case kv::VarType::Int16:
      case kv::VarType::Int32:
      case kv::VarType::Byte:
      case kv::VarType::Double:
        return true;  // given back from their number, as they always were
      case kv::VarType::Int64: {
        constexpr std::int64_t kExact = std::int64_t{1} << 53;
        const std::int64_t i = std::get<std::int64_t>(v.raw());
        return i >= -kExact && i <= kExact && static_cast<double>(i) == d;
      }
      case kv::VarType::Single:
        return std::bit_cast<std::uint64_t>(static_cast<double>(std::get<float>(v.raw()))) == std::bit_cast<std::uint64_t>(d);
      case kv::VarType::Currency:
        // A currency is rebuilt as llround(d * kScale), so it qualifies only when that gives back
        // its stored scaled integer and |d| is below 1e14.
        return std::fabs(d) < 1e14 && std::llround(d * kv::Currency::kScale) == std::get<kv::Currency>(v.raw()).scaled;
      case kv::VarType::Date:
        return std::bit_cast<std::uint64_t>(std::get<kv::Date>(v.raw()).serial) == std::bit_cast<std::uint64_t>(d);
      default:
        return false;
    }
  }

  // The counterpart of rebuildsExactly. Any type not listed comes back as a Double.
  static kv::Value rebuilt(kv::VarType t, double d) {
    switch (t) {
      case kv::VarType::Int16: return kv::Value(static_cast<std::int16_t>(d));
      case kv::VarType::Int32: return kv::Value(static_cast<std::int32_t>(d));
      case kv::VarType::Byte: return kv::Value(static_cast<std::uint8_t>(d));
      case kv::VarType::Int64: return kv::Value(static_cast<std::int64_t>(d));
      case kv::VarType::Single: return kv::Value(static_cast<float>(d));
      case kv::VarType::Currency: return kv::Value(kv::Currency::fromScaled(std::llround(d * kv::Currency::kScale)));
      case kv::VarType::Date: return kv::Value(kv::Date::fromSerial(d));
      default: return kv::Value(d);
    }
  }

  // Spreads the key's high bits into its low bits, so doubles that differ only in their upper bits
  // still land in different slots under a low-bit mask.
  static std::size_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
  }

  void reserveNumbers(std::size_t count) {
    std::size_t size = 64;
    while (size < count * 2) size *= 2;
    if (size > tableSize) growNumbers(size);
  }

  // Zeroed tables whose pages are touched only where numbers land: a column of few
  // distinct values touches a few pages of a table sized for every row.
  void growNumbers(std::size_t atLeast = 0) {
    // The new size is at least 64, at least double the current size, and at least atLeast.
    const std::size_t grown = std::max<std::size_t>({64, tableSize * 2, atLeast});
    auto* bits = static_cast<std::uint64_t*>(zeroedBlock(grown * sizeof(std::uint64_t)));
    auto* slotIds = static_cast<std::uint32_t*>(zeroedBlock(grown * sizeof(std::uint32_t)));
    // On failure both new blocks are released and the old tables stay in place, unchanged, before
    // bad_alloc is thrown.
    if (!bits || !slotIds) {
      freeZeroedBlock(bits, grown * sizeof(std::uint64_t));
      freeZeroedBlock(slotIds, grown * sizeof(std::uint32_t));
      throw std::bad_alloc();
    }
    const std::size_t mask = grown - 1;
    // Every entry is re-probed under the new mask; the ids themselves do not change.
    for (std::size_t j = 0; j < tableSize; ++j) {
      if (numberIds[j] == 0) continue;
      std::size_t i = mix(numberBits[j]) & mask;
      while (slotIds[i] != 0) i = (i + 1) & mask;
      bits[i] = numberBits[j];
      slotIds[i] = numberIds[j];
    }
    freeZeroedBlock(numberBits, tableSize * sizeof(std::uint64_t));
    freeZeroedBlock(numberIds, tableSize * sizeof(std::uint32_t));
    numberBits = bits;
    numberIds = slotIds;
    tableSize = grown;
  }

  // Appends a new distinct value. rank and rowRank are cleared because a new value can change
  // every rank.
  void add(std::uint8_t c, double n, const kv::Value& v) {
    const auto id = static_cast<std::uint32_t>(size());
    cls.push_back(c);
    num.push_back(n);
    const kv::VarType t = v.type();
    type.push_back(t);
    // Small integers and doubles come back from their number; anything else whole.
    const bool rebuilt = c == 1 && (t == kv::VarType::Int16 || t == kv::VarType::Int32 || t == kv::VarType::Byte ||
                                    t == kv::VarType::Double);
    if (!rebuilt) kept.emplace(id, v);
    rank.clear();
    rowRank.clear();
  }

  // The first value seen of an id.
  kv::Value value(std::uint32_t id) const {
    const auto it = kept.find(id);
    if (it != kept.end()) return it->second;
    return rebuilt(type[id], num[id]);
  }

  // The first value seen equal to row r's (the value its group shows).
  kv::Value valueOfRow(std::size_t r) {
    if (nums.empty()) return value(ids[r]);
    rankAll();
    const std::uint32_t first = firstRow[rowRank[r]];
    const std::uint32_t code = ids[first];
    // Equal numbers can come as an id on some rows and as kDirect on others, so both kinds are
    // rebuilt here.
    return (code & kDirect) ? rebuilt(static_cast<kv::VarType>(code & ~kDirect), nums[first]) : value(code);
  }

  // True when rankAll has nothing left to do. continueLoad uses it to give ranking its own slice.
  bool ranked() const { return nums.empty() ? rank.size() == size() : rowRank.size() == ids.size(); }
  void rankAll() {
    if (nums.empty()) ranks();
    else if (rowRank.size() != ids.size()) rankRows();
  }

  // Each row's rank among the column's values, ascending or reversed.
  std::vector<std::uint32_t> rowRanks(bool desc) {
    rankAll();
    const std::size_t n = ids.size();
    std::vector<std::uint32_t> rk(n);
    std::uint32_t top = 0;
    if (nums.empty()) {
      top = static_cast<std::uint32_t>(rank.size()) - 1;
      for (std::size_t r = 0; r < n; ++r) rk[r] = rank[ids[r]];
    } else {
      top = static_cast<std::uint32_t>(firstRow.size()) - 1;
      rk = rowRank;
    }
    if (desc)
      for (std::uint32_t& x : rk) x = top - x;
    return rk;
  }

  // An item put in order: its class, its number's bits in the numbers' order (a
  // text's rank among the texts), and what it stands for (an id or a row).
  struct SortItem {
    std::uint64_t key;
    std::uint32_t index;
    std::uint32_t cls;
  };

  // Each text's rank among the column's texts.
  std::vector<std::uint32_t> textRanks() const {
    std::vector<std::uint32_t> textRank(texts.size());
    if (texts.empty()) return textRank;
    std::vector<std::uint32_t> byText(texts.size());
    std::iota(byText.begin(), byText.end(), 0u);
    std::sort(byText.begin(), byText.end(), [&](std::uint32_t a, std::uint32_t b) {
      int c = texts[a].compare(texts[b], Qt::CaseInsensitive);
      if (c == 0) c = texts[a].compare(texts[b], Qt::CaseSensitive);
      return c < 0;
    });
    for (std::size_t i = 0; i < byText.size(); ++i) textRank[byText[i]] = static_cast<std::uint32_t>(i);
    return textRank;
  }

  SortItem itemOfId(std::uint32_t id, const std::vector<std::uint32_t>& textRank) const {
    const std::uint64_t key =
        cls[id] == 2 ? textRank[static_cast<std::size_t>(num[id])] : cls[id] == 1 ? orderedBits(num[id]) : 0;
    return {key, id, cls[id]};
  }

  // Ascending rank of each distinct value: the ids sorted as (class, number) pairs,
  // texts by their own rank among the texts.
  const std::vector<std::uint32_t>& ranks() {
    // Cached until add() clears rank, which it does whenever a new distinct value appears.
    if (rank.size() == size()) return rank;
    const std::vector<std::uint32_t> textRank = textRanks();
    const auto n = static_cast<std::uint32_t>(size());
    std::vector<SortItem> items(n);
    for (std::uint32_t id = 0; id < n; ++id) items[id] = itemOfId(id, textRank);
    sortItems(items);
    rank.assign(n, 0);
    for (std::uint32_t i = 0; i < n; ++i) rank[items[i].index] = i;
    return rank;
  }

  // The rows sorted by their values, rows holding numbers and rows holding ids alike;
  // equal values take one rank.
  void rankRows() {
    const std::vector<std::uint32_t> textRank = textRanks();
    const std::size_t n = ids.size();
    std::vector<SortItem> items(n);
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint32_t code = ids[r];
      items[r] = code & kDirect ? SortItem{orderedBits(nums[r]), 0, 1} : itemOfId(code, textRank);
      items[r].index = static_cast<std::uint32_t>(r);
    }
    sortItems(items);
    rowRank.assign(n, 0);
    firstRow.clear();
    for (std::size_t i = 0; i < n; ++i) {
      // A new rank starts whenever the key or the class changes. The class is needed because a
      // text of rank 0 and a Null both have key 0.
      if (i == 0 || items[i].key != items[i - 1].key || items[i].cls != items[i - 1].cls)
        firstRow.push_back(items[i].index);
      rowRank[items[i].index] = static_cast<std::uint32_t>(firstRow.size()) - 1;
    }
  }

  // A stable radix sort by (class, key), least significant digit first: 100,000
  // items order in a few milliseconds, within one slice of the window's thread. A
  // digit all items share is skipped.
  static void sortItems(std::vector<SortItem>& items) {
    if (items.size() < 2) return;
    std::uint64_t anyBits = 0, allBits = ~std::uint64_t{0};
    std::uint32_t anyCls = 0, allCls = ~0u;
    for (const SortItem& it : items) {
      anyBits |= it.key;
      allBits &= it.key;
      anyCls |= it.cls;
      allCls &= it.cls;
    }
    std::vector<SortItem> tmp(items.size());
    // Counts are kept one slot along, so that the prefix sums give each digit's first position in
    // tmp.
    std::vector<std::uint32_t> count(kRadix + 1);
    const auto pass = [&](auto digitOf) {
      std::fill(count.begin(), count.end(), 0u);
      for (const SortItem& it : items) ++count[digitOf(it) + 1];
      for (std::size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
      for (const SortItem& it : items) tmp[count[digitOf(it)]++] = it;
      items.swap(tmp);
    };
    const std::uint64_t varying = anyBits ^ allBits;
    for (int shift = 0; shift < 64; shift += kRadixBits)
      if ((varying >> shift) & (kRadix - 1))
        pass([shift](const SortItem& it) { return static_cast<std::uint32_t>(it.key >> shift) & (kRadix - 1); });
    if (anyCls != allCls) pass([](const SortItem& it) { return it.cls; });
  }

  static constexpr int kRadixBits = 11;
  static constexpr std::uint32_t kRadix = 1u << kRadixBits;

  // The bits of a number as an unsigned key that orders as the numbers do.
  static std::uint64_t orderedBits(double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v);
    constexpr std::uint64_t sign = std::uint64_t(1) << 63;
    return (bits & sign) ? ~bits : (bits | sign);
  }
};

// ---------------------------------------------------------------- construction

ReportGrid::ReportGrid(QWidget* parent) : QWidget(parent) {
  // Each collection gets its back-pointer to the grid, through which its changes reach the grid.
  columns_.grid_ = this;
  groups_.grid_ = this;
  sortKeys_.grid_ = this;
  conditions_.grid_ = this;
  styles_.grid_ = this;
  groupBoxText_ = tr("Drag a column header here to group by that column");

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  groupBox_ = new GroupByBox(this);
  groupBox_->hide();
  view_ = new GridTreeView(this, this);
  model_ = new GridModel(this);
  view_->setModel(model_);
  view_->setItemDelegate(new GridDelegate(this, view_));
  layout->addWidget(groupBox_);
  layout->addWidget(view_, 1);
  setFocusProxy(view_);

  QHeaderView* header = view_->header();
  connect(header, &QHeaderView::sectionClicked, this, &ReportGrid::headerClicked);
  // Header sections are 0-based; column indexes are 1-based.
  connect(header, &QHeaderView::sectionResized, this, [this](int section, int, int size) {
    GridColumn* c = columns_.at(section + 1);
    // A hidden section reports size 0; the column's own width is kept.
    if (!c || size <= 0) return;
    c->width_ = size;
    // Any change the grid did not make itself is the user's (dragging the divider,
    // double-clicking it): such a width is kept from then on.
    if (!applyingColumns_ && !sizingColumns_) c->widthSet_ = true;
  });
  // Moving a section can change which section is leftmost, and that section takes the tree marks.
  connect(header, &QHeaderView::sectionMoved, this, [this] { syncTreeColumn(); });
  // The header's viewport is filtered for the context menu, for dragging a header to the group
  // box, and for drops coming from the box.
  header->viewport()->installEventFilter(this);
  header->viewport()->setAcceptDrops(true);
  header->setContextMenuPolicy(Qt::DefaultContextMenu);
}

ReportGrid::~ReportGrid() {
  // The view goes first, while the rows and columns it may still ask about exist.
  view_->header()->viewport()->removeEventFilter(this);
  delete view_;
  view_ = nullptr;
}

QWidget* ReportGrid::viewWidget() const { return view_; }

// ---------------------------------------------------------------- change plumbing

void ReportGrid::columnsChanged() {
  // Width changes made while this runs count as the grid's own, so sectionResized does not mark
  // them as set.
  QScopedValueRollback guard(sizingColumns_, true);
  // Everything that depends on the columns is dropped: cached rows, read key columns, an
  // unfinished key load, measured rows and pending edits.
  model_->reset([this] {
    cache_.clear();
    keys_.clear();
    load_ = {};
    fitSeen_.clear();
    pending_.clear();
    // Groups and sort keys on columns that are gone are dropped.
    auto valid = [this](int c) { return columns_.at(c) != nullptr; };
    std::erase_if(groups_.groups_, [&](const GridGroup& g) { return !valid(g.columnIndex); });
    std::erase_if(sortKeys_.keys_, [&](const GridSortKey& k) { return !valid(k.columnIndex); });
    layoutDirty_ = true;
  });
  // Group rows carry their expand mark in the left margin.
  view_->setRootIsDecorated(!groups_.groups_.empty());
  applyColumnsToView();
  updateGroupBox();
}

void ReportGrid::applyColumnsToView() {
  // The sectionResized handler checks this flag and sizingColumns_ alike before it records a user
  // width.
  applyingColumns_ = true;
  QHeaderView* header = view_->header();
  for (int i = 1; i <= columns_.count(); ++i) {
    const GridColumn& c = columns_.item(i);
    // Showing a section reports its old size; the column's own width wins.
    const int width = c.width_;
    view_->setColumnHidden(i - 1, !c.visible_);
    // Hidden columns are not resized, so their width_ survives until they are shown.
    if (c.visible_ && header->sectionSize(i - 1) != width) header->resizeSection(i - 1, width);
    header->setSectionResizeMode(i - 1, c.resizable_ ? QHeaderView::Interactive : QHeaderView::Fixed);
  }
  applyingColumns_ = false;
  syncHeaderIndicators();
  syncTreeColumn();
}

// The indentation and expand marks go into the leftmost shown column.
void ReportGrid::syncTreeColumn() {
  // Walks the sections in visual order. If every section is hidden, the tree position is left as
  // it was.
  QHeaderView* header = view_->header();
  for (int v = 0; v < header->count(); ++v) {
    const int logical = header->logicalIndex(v);
    if (!header->isSectionHidden(logical)) {
      if (view_->treePosition() != logical) view_->setTreePosition(logical);
      return;
    }
  }
}

void ReportGrid::columnChanged(GridColumn& c) {
  const int section = c.index_ - 1;
  // A column beyond the model's column count has no header section yet; only the cached state
  // below is reset for it.
  if (section < model_->columnCount()) {
    QScopedValueRollback guard(sizingColumns_, true);
    // Showing a section reports its old size; the column's own width wins.
    const int width = c.width_;
    view_->setColumnHidden(section, !c.visible_);
    if (c.visible_ && view_->header()->sectionSize(section) != width) view_->header()->resizeSection(section, width);
    view_->header()->setSectionResizeMode(section, c.resizable_ ? QHeaderView::Interactive : QHeaderView::Fixed);
    emit model_->headerDataChanged(Qt::Horizontal, section, section);
    syncTreeColumn();
  }
  // Group captions carry column captions and value-list texts, so they are built again.
  for (auto& n : nodes_) n.captionDone = false;
  // Clearing the condition style makes rowStyle evaluate the conditions again for cached rows.
  for (auto& [r, d] : cache_) d.style.reset();
  // Clearing fitSeen_ makes the next fit measure every row again.
  fitSeen_.clear();
  view_->viewport()->update();
  updateGroupBox();
}

void ReportGrid::stylesChanged() {
  for (auto& [r, d] : cache_) d.style.reset();
  fitSeen_.clear();
  // The "SelectedRow" style colours the selection.
  if (const GridFormatStyle* sel = styles_.find(QStringLiteral("SelectedRow"))) {
    // Starting from the view's palette changes only Highlight and HighlightedText. System colours
    // are resolved against the grid's own palette.
    QPalette p = view_->palette();
    const QPalette base = palette();
    // Only the Active and Inactive groups change; disabled colours stay as they were.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
      if (sel->backColor()) p.setColor(group, QPalette::Highlight, GridColors::fromOle(*sel->backColor(), base));
      if (sel->foreColor()) p.setColor(group, QPalette::HighlightedText, GridColors::fromOle(*sel->foreColor(), base));
    }
    view_->setPalette(p);
  }
  if (styles_.defaultFont()) view_->setFont(*styles_.defaultFont());
  view_->viewport()->update();
}

void ReportGrid::valueListChanged() {
  for (auto& n : nodes_) n.captionDone = false;
  fitSeen_.clear();
  view_->viewport()->update();
}

void ReportGrid::groupingChanged() {
  invalidateLayout();
  updateGroupBox();
}

void ReportGrid::sortingChanged() { invalidateLayout(); }

void ReportGrid::invalidateLayout() {
  // Read key columns in keys_ are kept: only the order and the group nodes are rebuilt, and a
  // column is read again only if it is new or its sort type changed.
  model_->reset([this] {
    layoutDirty_ = true;
    pending_.clear();
  });
  // Resetting these makes the next current-cell change always emit rowColChange.
  lastRow_ = lastCol_ = 0;
  // Group rows carry their expand mark in the left margin; flat grids need none.
  view_->setRootIsDecorated(!groups_.groups_.empty());
  if (!collapseOnLayout_ && !groups_.groups_.empty()) view_->expandAll();
  syncHeaderIndicators();
}

void ReportGrid::syncHeaderIndicators() {
  QHeaderView* header = view_->header();
  // Only the first sort key shows an arrow in the header, and only while its column exists.
  if (sortKeys_.count() > 0 && columns_.at(sortKeys_.item(1).columnIndex)) {
    const GridSortKey& k = sortKeys_.item(1);
    header->setSortIndicatorShown(true);
    header->setSortIndicator(k.columnIndex - 1, k.sortOrder == soDescending ? Qt::DescendingOrder : Qt::AscendingOrder);
  } else {
    header->setSortIndicatorShown(false);
  }
}

void ReportGrid::updateGroupBox() {
  if (groupBox_) groupBox_->rebuild();
}

// Expansion is restored by node number, so it carries over only when the change leaves the nodes
// as they were, as toggling the add-new row does.
void ReportGrid::resetKeepingExpansion(const std::function<void()>& change) {
  // The layout is brought up to date first, so the nodes whose expansion is recorded are the
  // current ones.
  ensureLayout();
  std::vector<int> open;
  for (int n = 0; n < static_cast<int>(nodes_.size()); ++n)
    if (nodeExpanded(n)) open.push_back(n);
  const int current = row();
  model_->reset(change);
  ensureLayout();
  for (int n : open)
    if (n < static_cast<int>(nodes_.size())) view_->setExpanded(model_->indexOfNode(n), true);
  if (current > 0) {
    // With the selection model's signals blocked, restoring the current row raises no change
    // notifications.
    QSignalBlocker block(view_->selectionModel());
    view_->setCurrentIndex(modelIndexOfRow(current));
  }
}

// ---------------------------------------------------------------- columns in the header

int ReportGrid::columnPosition(int columnIndex) const {
  // A column index outside the header is returned unchanged.
  if (columnIndex < 1 || columnIndex > model_->columnCount()) return columnIndex;
  return view_->header()->visualIndex(columnIndex - 1) + 1;
}

void ReportGrid::setColumnPosition(int columnIndex, int position) {
  QHeaderView* header = view_->header();
  if (columnIndex < 1 || columnIndex > model_->columnCount()) return;
  // The position is clamped to the header, so 0 means first and any large value means last.
  const int to = std::clamp(position, 1, header->count()) - 1;
  const int from = header->visualIndex(columnIndex - 1);
  if (from != to) header->moveSection(from, to);
}

int ReportGrid::columnWidth(int columnIndex) const {
  const GridColumn* c = columns_.at(columnIndex);
  if (!c) return 0;
  // A shown section's size is preferred, since the user may have dragged it. Hidden columns report
  // their width_.
  if (c->visible_ && columnIndex <= model_->columnCount()) {
    const int w = view_->header()->sectionSize(columnIndex - 1);
    if (w > 0) return w;
  }
  return c->width_;
}

void ReportGrid::setColumnWidth(int columnIndex, int pixels) {
  if (columnIndex < 1 || columnIndex > model_->columnCount()) return;
  // sectionResized still records width_ but, under this guard, does not mark the width as set. A
  // hidden column's width is not applied here.
  QScopedValueRollback guard(sizingColumns_, true);
  if (columns_.item(columnIndex).visible_) view_->header()->resizeSection(columnIndex - 1, std::max(1, pixels));
}

void ReportGrid::fitColumnWidths() {
  // Rows drawn empty while reads are held must not count as measured.
  if (readsHeld()) return;
  std::vector<int> sections;
  for (int i = 1; i <= columns_.count() && i <= model_->columnCount(); ++i) {
    const GridColumn& c = columns_.item(i);
    // Only shown columns whose width was never set by code, a restored layout or the user are
    // fitted.
    if (c.visible_ && !c.widthSet_) sections.push_back(i - 1);
  }
  if (sections.empty()) {
    // With nothing to fit, no fit is left pending.
    fitPending_ = false;
    return;
  }
  // The first fit after a rebind starts afresh (and may narrow a column); later ones
  // only widen for the rows not measured yet.
  const bool fresh = fitPending_;
  if (fresh) fitSeen_.clear();
  std::vector<int> widths(sections.size(), 0);
  QScopedValueRollback guard(sizingColumns_, true);
  QHeaderView* header = view_->header();
  if (!view_->fitSections(sections, widths, fitSeen_)) {
    // No rows on screen yet: the captions at least are shown whole until rows come
    // to measure.
    for (int section : sections) {
      // The header's size hint (its caption) is capped at kMaxFitWidth and only ever widens a
      // section here.
      const int w = std::min(header->sectionSizeHint(section), kMaxFitWidth);
      if (w > header->sectionSize(section)) header->resizeSection(section, w);
    }
    return;
  }
  fitPending_ = false;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const int current = header->sectionSize(sections[i]);
    if (fresh) {
      // Example: a measured width of 120 with a caption hint of 80 gives 124. A measured width of
      // 500 gives 400.
      const int w = std::min(std::max(widths[i] + kFitSpacing, header->sectionSizeHint(sections[i])), kMaxFitWidth);
      if (w > 0 && current != w) header->resizeSection(sections[i], w);
    } else if (widths[i] > 0) {
      // Later fits only widen, so rows measured afterwards never narrow a column.
      const int w = std::min(widths[i] + kFitSpacing, kMaxFitWidth);
      if (w > current) header->resizeSection(sections[i], w);
    }
  }
}

// ---------------------------------------------------------------- reading rows

void ReportGrid::readValues(int rowIndex, GridRowValues& values, kv::Value& bookmark, std::vector<int>* keyColumns) const {
  // The caller's buffer is reused: it is resized to the column count or cleared, so a read never
  // sees values left from another row.
  const int n = columns_.count();
  if (values.count() != n) values = GridRowValues(n);
  else std::fill(values.raw().begin(), values.raw().end(), kv::Value());
  bookmark = kv::Value();
  // setItemCount checks this flag and defers a count change made from inside a handler.
  reading_ = true;
  // A reader that reads other rows meanwhile reads them whole.
  std::vector<int> none;
  std::vector<int>& columns = keyColumns ? *keyColumns : none;
  // The swap saves and restores: a nested readValues installs its own empty list and swaps the
  // outer list back when it is done.
  keyColumnsRead_.swap(columns);
  try {
    if (reader_) reader_(rowIndex, bookmark, values);
    else emit const_cast<ReportGrid*>(this)->unboundReadData(rowIndex, bookmark, values);
  } catch (const std::exception&) {
    // A failing read leaves the rest of the row empty, as the handlers expect.
  }
  keyColumnsRead_.swap(columns);
  reading_ = false;
  ++readCount_;
  // Handlers may resize values, so the buffer is put back to the column count.
  if (values.count() != columns_.count()) values.raw().resize(static_cast<std::size_t>(columns_.count()));
  // An Empty bookmark becomes the row index as an Int32.
  if (bookmark.isEmpty()) bookmark = kv::Value(static_cast<std::int32_t>(rowIndex));
  storeBookmark(rowIndex, bookmark);
}

// Int32 bookmarks are stored inline; any other bookmark, or an Int32 equal to either marker, goes
// into otherBookmarks_ with kOtherBookmark in its slot. The array is rebuilt, and every stored
// bookmark dropped, whenever its size no longer matches itemCount_.
void ReportGrid::storeBookmark(int rowIndex, const kv::Value& bookmark) const {
  if (rowIndex < 1 || rowIndex > itemCount_) return;
  if (bookmarks_.size() != static_cast<std::size_t>(itemCount_)) {
    bookmarks_.assign(static_cast<std::size_t>(itemCount_), kNoBookmark);
    otherBookmarks_.clear();
  }
  std::int32_t& slot = bookmarks_[static_cast<std::size_t>(rowIndex - 1)];
  if (const auto* i = std::get_if<std::int32_t>(&bookmark.raw())) {
    const std::int32_t b = *i;
    if (b != kNoBookmark && b != kOtherBookmark) {
      // A row whose earlier bookmark was stored in the map loses that entry.
      if (slot == kOtherBookmark) otherBookmarks_.erase(rowIndex);
      slot = b;
      return;
    }
  }
  slot = kOtherBookmark;
  otherBookmarks_[rowIndex] = bookmark;
}

kv::Value ReportGrid::knownBookmark(int rowIndex) const {
  // Gives Empty for a row whose bookmark is not known yet.
  if (rowIndex < 1 || static_cast<std::size_t>(rowIndex) > bookmarks_.size()) return {};
  const std::int32_t b = bookmarks_[static_cast<std::size_t>(rowIndex - 1)];
  if (b == kNoBookmark) return {};
  if (b == kOtherBookmark) {
    const auto it = otherBookmarks_.find(rowIndex);
    return it == otherBookmarks_.end() ? kv::Value() : it->second;
  }
  return kv::Value(b);
}

void ReportGrid::readInto(int rowIndex, RowData& data) const {
  const auto n = static_cast<std::size_t>(columns_.count());
  // nullopt marks a fetched cell not asked yet, and -1 an icon not asked yet.
  data.fetched.assign(n, std::nullopt);
  data.icons.assign(n, -1);
  data.style.reset();
  readValues(rowIndex, data.values, data.bookmark);
}

// The reference points into cache_. Callers use it only until the next row read, because a read
// can clear the cache; that is why cellValue and cellIcon look the row up again.
const ReportGrid::RowData& ReportGrid::readRow(int rowIndex) const {
  auto it = cache_.find(rowIndex);
  if (it != cache_.end()) return it->second;
  if (readsHeld()) {
    // Nothing is read while held: the row shows empty until the hold ends.
    heldMiss_ = true;
    heldRow_ = RowData{};
    heldRow_.values = GridRowValues(columns_.count());
    // Empty fetched values and 0 icons make cellValue and cellIcon answer without calling their
    // handlers for the held row.
    heldRow_.fetched.assign(static_cast<std::size_t>(columns_.count()), kv::Value());
    heldRow_.icons.assign(static_cast<std::size_t>(columns_.count()), 0);
    return heldRow_;
  }
  // Read first: a read handler may itself ask the grid for other rows.
  RowData d;
  readInto(rowIndex, d);
  // At kCacheRows the whole cache is cleared before the new row goes in.
  if (cache_.size() >= kCacheRows) cache_.clear();
  return cache_.insert_or_assign(rowIndex, std::move(d)).first->second;
}

kv::Value ReportGrid::pendingOrRead(int rowIndex, int columnIndex) {
  // Uncommitted edits to the pending row take the place of the values read.
  if (pendingRowIndex_ == rowIndex) {
    auto p = pending_.find(columnIndex);
    if (p != pending_.end()) return p->second;
  }
  return cellValue(rowIndex, columnIndex);
}

kv::Value ReportGrid::cellValue(int rowIndex, int columnIndex) {
  const GridColumn* c = columns_.at(columnIndex);
  if (!c || rowIndex < 1 || rowIndex > itemCount_) return {};
  const RowData& d = readRow(rowIndex);
  // A fetched cell asks its handler once per cached row; the result is kept in the row's fetched
  // slots.
  if (c->fetchData_) {
    if (const auto& slot = d.fetched[static_cast<std::size_t>(columnIndex - 1)]) return *slot;
    if (readsHeld()) {
      heldMiss_ = true;
      return {};
    }
    kv::Value v;
    // The bookmark is copied because the handler may read other rows and clear the cache that d
    // points into.
    const kv::Value bm = d.bookmark;
    try {
      emit unboundFetchData(rowIndex, columnIndex, bm, v);
    } catch (const std::exception&) {
      v = kv::Value();
    }
    // The handler may have read other rows meanwhile: look the row up again.
    auto it = cache_.find(rowIndex);
    // If the row was dropped from the cache meanwhile, the value is not kept and will be fetched
    // again.
    if (it != cache_.end()) it->second.fetched[static_cast<std::size_t>(columnIndex - 1)] = v;
    return v;
  }
  return d.values.raw()[static_cast<std::size_t>(columnIndex - 1)];
}

int ReportGrid::cellIcon(int rowIndex, int columnIndex) const {
  const RowData& d = readRow(rowIndex);
  const auto slot = static_cast<std::size_t>(columnIndex - 1);
  if (slot < d.icons.size() && d.icons[slot] >= 0) return d.icons[slot];
  if (readsHeld()) {
    heldMiss_ = true;
    return 0;
  }
  int icon = 0;
  kv::Value bm = d.bookmark;
  emit const_cast<ReportGrid*>(this)->fetchIcon(rowIndex, columnIndex, bm, icon);
  // The handler may have read other rows meanwhile: look the row up again.
  auto it = cache_.find(rowIndex);
  // A negative icon is stored as 0 so that the slot counts as asked. The value returned is the
  // handler's own.
  if (it != cache_.end() && slot < it->second.icons.size()) it->second.icons[slot] = std::max(0, icon);
  return icon;
}

// Empty and Null show nothing. Otherwise the order is: value-list text, then the column format for
// non-strings, then the default date format, then True/False for Booleans, then plain text. A
// failing format falls through to plain text.
QString ReportGrid::displayText(const GridColumn& c, const kv::Value& v) const {
  if (v.isEmpty() || v.isNull()) return {};
  if (c.hasValueList_) {
    if (auto t = c.valueList_.textFor(v)) return *t;
  }
  try {
    if (!c.format_.isEmpty() && !v.isString()) return kv::formatValue(v, c.format_);
    if (v.type() == kv::VarType::Date) return kv::formatValue(v, QString());
    if (v.type() == kv::VarType::Boolean) return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
  } catch (const std::exception&) {
  }
  return v.toStringOr();
}

QString ReportGrid::groupValueText(const GridColumn& c, const kv::Value& v) const {
  if (c.hasValueList_) {
    if (auto t = c.valueList_.textFor(v)) return *t;
  }
  // The group format is used only for group captions. An Empty or Null value goes on to
  // displayText, which shows nothing.
  if (!c.groupFormat_.isEmpty() && !(v.isEmpty() || v.isNull())) {
    try {
      return kv::formatValue(v, c.groupFormat_);
    } catch (const std::exception&) {
    }
  }
  return displayText(c, v);
}

QString ReportGrid::cellText(int rowIndex, int columnIndex) {
  const GridColumn* c = columns_.at(columnIndex);
  if (!c) return {};
  return displayText(*c, pendingOrRead(rowIndex, columnIndex));
}

QString ReportGrid::valueListText(int columnIndex, const kv::Value& v) const {
  const GridColumn* c = columns_.at(columnIndex);
  // Raises SubscriptOutOfRange both when the column has no value list and when the value has no
  // entry in it.
  if (!c || !c->hasValueList_) kv::raise(kv::err::SubscriptOutOfRange);
  auto t = c->valueList_.textFor(v);
  if (!t) kv::raise(kv::err::SubscriptOutOfRange);
  return *t;
}

// ---------------------------------------------------------------- format conditions

bool ReportGrid::conditionMatches(const GridFormatCondition& fc, const RowData& row) const {
  if (!fc.enabled_) return false;
  const GridColumn* c = columns_.at(fc.column_);
  if (!c) return false;
  // Conditions look at the values read, not at pending edits. A fetched cell not fetched yet
  // counts as Empty.
  kv::Value v = c->fetchData_ ? row.fetched[static_cast<std::size_t>(fc.column_ - 1)].value_or(kv::Value())
                              : row.values.raw()[static_cast<std::size_t>(fc.column_ - 1)];
  // A Null cell matches no operator, coNotEqual included.
  if (v.isNull()) return false;
  // A text compared with a value-list column compares with the text it shows.
  auto cmp = [&](const kv::Value& target) -> std::optional<int> {
    try {
      // Example: a value-list column storing 1 and showing "Open" matches a condition value of
      // "Open" by comparing the shown text, case-sensitively.
      if (c->hasValueList_ && target.isString() && !v.isString()) {
        auto t = c->valueList_.textFor(v);
        if (!t) return std::nullopt;
        return kv::compareStrings(*t, target.toStringOr(), kv::CompareMode::Binary);
      }
      // kv::compare gives nullopt for values that cannot be compared, and then the condition does
      // not match.
      return kv::compare(v, target);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto r1 = cmp(fc.value1_);
  if (!r1) return false;
  switch (fc.op_) {
    case coEqual: return *r1 == 0;
    case coNotEqual: return *r1 != 0;
    case coGreaterThan: return *r1 > 0;
    case coLessThan: return *r1 < 0;
    case coGreaterOrEqual: return *r1 >= 0;
    case coLessOrEqual: return *r1 <= 0;
    case coBetween:
    case coNotBetween: {
      auto r2 = cmp(fc.value2_);
      if (!r2) return false;
      // Both ends are inclusive: 5 with bounds 1 and 5 gives r1 > 0 and r2 == 0, which is inside.
      // Reversed bounds are never inside.
      const bool in = *r1 >= 0 && *r2 <= 0;
      return fc.op_ == coBetween ? in : !in;
    }
    default: return false;
  }
}

// Conditions apply in list order, and the first condition to set an attribute wins. Example: if
// one sets back red and a later one sets back blue and bold, the row is red and bold. The
// condition part is cached in the row; the alternating background and the default fore colour
// depend on position and are added on every call.
GridFormatStyle ReportGrid::rowStyle(int rowIndex, int displayPos) const {
  const RowData& row = readRow(rowIndex);
  if (!row.style) {
    GridFormatStyle s;
    for (const auto& fc : conditions_.conds_) {
      if (!conditionMatches(*fc, row)) continue;
      const GridFormatStyle& fs = fc->style_;
      if (!s.fore_ && fs.fore_) s.fore_ = fs.fore_;
      if (!s.back_ && fs.back_) s.back_ = fs.back_;
      if (!s.bold_ && fs.bold_) s.bold_ = fs.bold_;
      if (!s.strike_ && fs.strike_) s.strike_ = fs.strike_;
      if (!s.italic_ && fs.italic_) s.italic_ = fs.italic_;
    }
    row.style = s;
  }
  GridFormatStyle s = *row.style;
  if (!s.back_) {
    // displayPos is 0-based, so position 0 (the first row, counted as row 1) takes "OddRow".
    const GridFormatStyle* alt = styles_.find(displayPos % 2 == 0 ? QStringLiteral("OddRow") : QStringLiteral("EvenRow"));
    if (alt && alt->back_) s.back_ = alt->back_;
  }
  if (!s.fore_) {
    if (const GridFormatStyle* def = styles_.find(QStringLiteral("Default")); def && def->fore_) s.fore_ = def->fore_;
  }
  return s;
}

// ---------------------------------------------------------------- layout of groups and order

void ReportGrid::ensureLayout() const {
  if (!layoutDirty_) return;
  // The synchronous path: every missing key is read now, with no time limit.
  readKeys(true);
  finishLayout();
}

// The columns of all groups and sort keys, without duplicates, less those already read under the
// column's current sort type. Empty when there are no rows.
std::vector<int> ReportGrid::missingKeyColumns() const {
  std::vector<int> needed;
  if (itemCount_ <= 0) return needed;
  for (const auto& g : groups_.groups_) needed.push_back(g.columnIndex);
  for (const auto& k : sortKeys_.keys_) needed.push_back(k.columnIndex);
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  std::erase_if(needed, [this](int c) {
    const auto it = keys_.find(c);
    const GridColumn* col = columns_.at(c);
    return it != keys_.end() && it->second->sortType == (col ? col->sortType_ : stAuto);
  });
  return needed;
}

// Reads the missing key columns from load_.next onward, keeping its progress in load_ from call to
// call. With toEnd it reads to the last row. Otherwise it stops after sliceRows_ rows when that is
// set, or else once a chunk ends after kSliceNs. Returns true when every column is complete and
// moved into keys_.
bool ReportGrid::readKeys(bool toEnd) const {
  const std::vector<int> missing = missingKeyColumns();
  if (missing.empty()) {
    load_ = {};
    return true;
  }
  // A different set of missing columns starts again from the first row, and partial reads are
  // discarded.
  if (!load_.active || load_.columns != missing) {
    load_ = {};
    load_.active = true;
    load_.columns = missing;
    for (int c : missing) {
      auto kc = std::make_unique<KeyColumn>();
      const GridColumn* col = columns_.at(c);
      kc->sortType = col ? col->sortType_ : stAuto;
      kc->reserveRows(static_cast<std::size_t>(itemCount_));
      load_.read.push_back(std::move(kc));
    }
  }
  std::vector<bool> fetched(missing.size());
  for (std::size_t k = 0; k < missing.size(); ++k) {
    const GridColumn* col = columns_.at(missing[k]);
    fetched[k] = col && col->fetchData_;
  }
  // Per column: whether it is read through row reads rather than columnReader_. Fetched columns
  // are always read with the rows.
  if (load_.byRows.size() != missing.size()) {
    load_.byRows.assign(missing.size(), !columnReader_);
    for (std::size_t k = 0; k < missing.size(); ++k)
      if (fetched[k]) load_.byRows[k] = true;
  }
  const bool fixedSlice = !toEnd && sliceRows_ > 0;
  const int last = fixedSlice ? std::min(itemCount_, load_.next + sliceRows_ - 1) : itemCount_;
  QElapsedTimer clock;
  clock.start();
  kv::Value bookmark;
  while (load_.next <= last) {
    const int first = load_.next;
    const bool anyByRows = std::find(load_.byRows.begin(), load_.byRows.end(), true) != load_.byRows.end();
    // Rows are read 64 at a time between looks at the clock, columns in larger chunks.
    const int end = std::min(last, first + (anyByRows ? 63 : 4095));
    // Columns the column reader gives, a chunk at a time.
    for (std::size_t k = 0; k < missing.size(); ++k) {
      if (load_.byRows[k]) continue;
      const auto count = static_cast<std::size_t>(end - first + 1);
      std::vector<kv::Value>& values = keyChunk_.values;
      std::vector<std::uint32_t>& codes = keyChunk_.codes;
      values.assign(count, kv::Value());
      codes.clear();
      bool ok = false;
      reading_ = true;
      try {
        // The reader fills keyChunk_.values for rows first..end. If it also fills codes, then
        // codes[i] indexes values for row first + i.
        ok = columnReader_(missing[k], first, end, keyChunk_);
      } catch (const std::exception&) {
        ok = false;
      }
      reading_ = false;
      // Codes count only when there is one per row and each one indexes values.
      if (ok && !codes.empty())
        ok = codes.size() == count && *std::max_element(codes.begin(), codes.end()) < values.size();
      if (!ok) {
        // This chunk, and every later one, is read for this column with the rows below, so no row
        // is skipped. Rows appended from earlier chunks stay.
        load_.byRows[k] = true;  // read with the rows from here on
        continue;
      }
      KeyColumn& kc = *load_.read[k];
      if (codes.empty()) {
        // The reader may have resized values; each row of the chunk needs exactly one value.
        values.resize(count);
        for (const kv::Value& v : values) kc.append(v);
      } else {
        kc.appendCoded(codes, values);
      }
    }
    if (std::find(load_.byRows.begin(), load_.byRows.end(), true) != load_.byRows.end()) {
      std::vector<int> keyColumns;
      for (std::size_t k = 0; k < missing.size(); ++k)
        if (load_.byRows[k] && !fetched[k]) keyColumns.push_back(missing[k]);
      for (int r = first; r <= end; ++r) {
        auto cached = cache_.empty() ? cache_.end() : cache_.find(r);
        GridRowValues* values = &keyValues_;
        if (cached != cache_.end()) {
          values = &cached->second.values;
          bookmark = cached->second.bookmark;
        } else {
          // The scratch row is read for its key cells only (the row cache keeps
          // only rows read whole).
          readValues(r, keyValues_, bookmark, &keyColumns);
        }
        // Plain columns first; fetch handlers may read other rows and change the cache.
        for (std::size_t k = 0; k < missing.size(); ++k) {
          const int c = missing[k];
          if (!load_.byRows[k] || fetched[k]) continue;
          KeyColumn& kc = *load_.read[k];
          // A key column beyond the values read gives Empty.
          kc.append(c >= 1 && c <= values->count() ? values->raw()[static_cast<std::size_t>(c - 1)] : kv::Value());
        }
        for (std::size_t k = 0; k < missing.size(); ++k) {
          if (!fetched[k]) continue;
          kv::Value v;
          try {
            // A fetched key always asks its handler, even for cached rows, and the result is not
            // cached.
            emit const_cast<ReportGrid*>(this)->unboundFetchData(r, missing[k], bookmark, v);
          } catch (const std::exception&) {
          }
          load_.read[k]->append(v);
        }
      }
    }
    load_.next = end + 1;
    // The clock is checked only between chunks.
    if (!toEnd && !fixedSlice && clock.nsecsElapsed() > kSliceNs) break;
  }
  if (load_.next <= itemCount_) return false;
  // Columns move into keys_ only once every row is read.
  for (std::size_t k = 0; k < missing.size(); ++k) keys_[missing[k]] = std::move(load_.read[k]);
  load_ = {};
  return true;
}

bool ReportGrid::layoutForView() const {
  if (shownEmpty_) return false;
  if (!layoutDirty_) return true;
  // A layout whose keys are read within one slice is shown at once, as a small grid
  // always is; otherwise the view shows no rows until the slices are done.
  if (readsHeld() ? missingKeyColumns().empty() : readKeys(false)) {
    doLayout();
    return true;
  }
  // The view shows no rows until finishLayout resets the model with the finished layout.
  shownEmpty_ = true;
  queueSlice();
  return false;
}

void ReportGrid::finishLayout() const {
  if (!shownEmpty_) {
    doLayout();
    return;
  }
  // When the rows were shown empty, the layout goes through a model reset so that the view picks
  // up the new rows, and the groups are then opened as the rebind asked.
  auto* self = const_cast<ReportGrid*>(this);
  self->model_->reset([this] { doLayout(); });
  self->rowsShown();
}

void ReportGrid::queueSlice() const {
  // sliceQueued_ keeps the ticks from stacking up. The single-shot timer is made on first use,
  // parented to the grid.
  if (sliceQueued_) return;
  sliceQueued_ = true;
  if (!sliceTimer_) {
    auto* self = const_cast<ReportGrid*>(this);
    sliceTimer_ = new QTimer(self);
    sliceTimer_->setSingleShot(true);
    sliceTimer_->setInterval(1);
    connect(sliceTimer_, &QTimer::timeout, self, &ReportGrid::continueLoad);
  }
  sliceTimer_->start();
}

void ReportGrid::continueLoad() {
  // Each tick does one step: a slice of reading, or the ranking of one column, or finally the
  // layout itself.
  sliceQueued_ = false;
  if (!shownEmpty_ || readsHeld()) return;  // done meanwhile, or resumed on release
  if (layoutDirty_ && !readKeys(false)) {
    queueSlice();
    return;
  }
  // Ordering the distinct values of a column takes a slice of its own.
  for (auto& [c, kc] : keys_) {
    if (!kc->ranked()) {
      kc->rankAll();
      queueSlice();
      return;
    }
  }
  finishLayout();
}

// The rows are shown after the key reading: groups open as the rebind asked.
void ReportGrid::rowsShown() {
  lastRow_ = lastCol_ = 0;
  if (!collapseOnLayout_ && !groups_.groups_.empty()) view_->expandAll();
}

void ReportGrid::holdReads() {
  // The first hold finishes any pending layout now, because nothing can be read while reads are
  // held.
  if (readHolds_ == 0 && (shownEmpty_ || (layoutDirty_ && !missingKeyColumns().empty()))) ensureLayout();
  ++readHolds_;
}

void ReportGrid::releaseReads() {
  // Holds nest. Only the last release repaints rows drawn empty and resumes slice loading.
  if (readHolds_ == 0 || --readHolds_ > 0) return;
  if (heldMiss_) {
    heldMiss_ = false;
    view_->viewport()->update();
  }
  if (shownEmpty_) queueSlice();
}

void ReportGrid::doLayout() const {
  layoutDirty_ = false;
  nodes_.clear();
  leaves_.clear();
  posOf_.clear();
  order_.clear();
  topGroups_ = 0;
  groupLevels_ = static_cast<int>(groups_.groups_.size());
  if (itemCount_ <= 0) return;
  // With no groups and no sort keys, order_ stays empty and rows show in index order.
  if (groups_.groups_.empty() && sortKeys_.keys_.empty()) return;
  // Keys read in a slice that ended early are completed here.
  readKeys(true);
  buildOrder();
}

void ReportGrid::buildOrder() const {
  const int n = itemCount_;
  order_.resize(static_cast<std::size_t>(n));
  std::iota(order_.begin(), order_.end(), 1);

  // Each row's rank of its value among the column's distinct values (reversed for a
  // descending order).
  auto rowRanks = [&](int columnIndex, bool desc) { return keys_.at(columnIndex)->rowRanks(desc); };
  const int levels = groupLevels_;
  std::vector<std::vector<std::uint32_t>> ranks(static_cast<std::size_t>(levels));
  for (int L = 0; L < levels; ++L) {
    const GridGroup& g = groups_.groups_[static_cast<std::size_t>(L)];
    // Group ranks are computed once and used both for sorting and for cutting the runs.
    ranks[static_cast<std::size_t>(L)] = rowRanks(g.columnIndex, g.sortOrder == soDescending);
  }

  // Stable counting sorts, the least significant key first: the sort keys from the
  // last, then the group levels from the innermost. Rows end in group order, inside a
  // group in the sort keys' order, equal rows in their own order.
  std::vector<int> tmp(static_cast<std::size_t>(n));
  auto countingSort = [&](const std::vector<std::uint32_t>& rk) {
    // maxRank sizes the buckets. Example: row ranks {1, 0, 1, 0} for rows 1 to 4 turn order {1, 2,
    // 3, 4} into {2, 4, 1, 3}, with equal rows keeping their order.
    const std::uint32_t maxRank = *std::max_element(rk.begin(), rk.end());
    std::vector<int> start(static_cast<std::size_t>(maxRank) + 2, 0);
    for (int r : order_) ++start[rk[static_cast<std::size_t>(r - 1)] + 1];
    for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
    for (int r : order_) tmp[static_cast<std::size_t>(start[rk[static_cast<std::size_t>(r - 1)]]++)] = r;
    order_.swap(tmp);
  };
  for (auto k = sortKeys_.keys_.rbegin(); k != sortKeys_.keys_.rend(); ++k)
    countingSort(rowRanks(k->columnIndex, k->sortOrder == soDescending));
  for (int L = levels - 1; L >= 0; --L) countingSort(ranks[static_cast<std::size_t>(L)]);

  // Group nodes, level by level, each parent's children contiguous.
  if (levels > 0) {
    // Consecutive rows of one rank at this level make one node. pos is its place among its
    // siblings, and rowBegin/rowEnd is its half-open range of display positions.
    auto makeRuns = [&](int level, int begin, int end, int parent) {
      const auto& rk = ranks[static_cast<std::size_t>(level)];
      int count = 0;
      int i = begin;
      while (i < end) {
        const std::uint32_t rank = rk[static_cast<std::size_t>(order_[static_cast<std::size_t>(i)] - 1)];
        int j = i + 1;
        while (j < end && rk[static_cast<std::size_t>(order_[static_cast<std::size_t>(j)] - 1)] == rank) ++j;
        GroupNode node;
        node.parent = parent;
        node.pos = count++;
        node.level = level;
        node.rowBegin = i;
        node.rowEnd = j;
        const GridGroup& g = groups_.groups_[static_cast<std::size_t>(level)];
        node.value = keys_.at(g.columnIndex)->valueOfRow(static_cast<std::size_t>(order_[static_cast<std::size_t>(i)] - 1));
        nodes_.push_back(std::move(node));
        i = j;
      }
      return count;
    };
    // The top-level groups are nodes 0 to topGroups_ - 1, which rowCount and itemAt use as their
    // starting point.
    topGroups_ = makeRuns(0, 0, n, -1);
    int levelBegin = 0, levelEnd = static_cast<int>(nodes_.size());
    // Nodes are built level by level, and each parent's children are appended together.
    for (int L = 1; L < levels; ++L) {
      for (int p = levelBegin; p < levelEnd; ++p) {
        const int first = static_cast<int>(nodes_.size());
        const int begin = nodes_[static_cast<std::size_t>(p)].rowBegin;
        const int end = nodes_[static_cast<std::size_t>(p)].rowEnd;
        const int count = makeRuns(L, begin, end, p);
        nodes_[static_cast<std::size_t>(p)].firstChild = first;
        nodes_[static_cast<std::size_t>(p)].childCount = count;
      }
      levelBegin = levelEnd;
      levelEnd = static_cast<int>(nodes_.size());
    }
    // leaves_ lists the innermost nodes in display order, sorted by rowBegin, for leafOfPos to
    // search.
    for (int p = levelBegin; p < levelEnd; ++p) leaves_.push_back(p);
  }
}

int ReportGrid::displayPosOf(int rowIndex) const {
  ensureLayout();
  // Without an order the display position is the row index less one.
  if (order_.empty()) return rowIndex - 1;
  if (posOf_.size() != order_.size()) {
    posOf_.assign(order_.size(), 0);
    for (std::size_t i = 0; i < order_.size(); ++i) posOf_[static_cast<std::size_t>(order_[i] - 1)] = static_cast<int>(i);
  }
  return posOf_[static_cast<std::size_t>(rowIndex - 1)];
}

int ReportGrid::leafOfPos(int pos) const {
  // Finds the last leaf whose rowBegin is at most pos. Example: with leaves starting at 0, 3 and
  // 7, position 5 falls in the leaf starting at 3.
  auto it = std::upper_bound(leaves_.begin(), leaves_.end(), pos,
                             [this](int p, int node) { return p < nodes_[static_cast<std::size_t>(node)].rowBegin; });
  if (it == leaves_.begin()) return -1;
  return *(it - 1);
}

// ---------------------------------------------------------------- grid rows

bool ReportGrid::nodeExpanded(int node) const { return view_->isExpanded(model_->indexOfNode(node)); }

bool ReportGrid::nodeShown(int node) const {
  // A node is shown only while every one of its ancestors is expanded.
  for (int p = nodes_[static_cast<std::size_t>(node)].parent; p >= 0; p = nodes_[static_cast<std::size_t>(p)].parent)
    if (!nodeExpanded(p)) return false;
  return true;
}

// The grid rows a node takes: itself, plus its data rows or its children's rows when expanded.
// Example: an expanded leaf of 3 rows takes 4.
int ReportGrid::visibleCount(int node) const {
  const auto& nd = nodes_[static_cast<std::size_t>(node)];
  if (!nodeExpanded(node)) return 1;
  if (nd.childCount == 0) return 1 + nd.rowEnd - nd.rowBegin;
  int total = 1;
  for (int c = 0; c < nd.childCount; ++c) total += visibleCount(nd.firstChild + c);
  return total;
}

// The 1-based grid row of a node: its parent's row, plus one, plus the rows of its earlier
// siblings. Example: the second top group, after an expanded first group of 3 data rows, is on row
// 1 + 4 = 5.
int ReportGrid::rowOfNode(int node) const {
  const auto& nd = nodes_[static_cast<std::size_t>(node)];
  int base = 0, first = 0;
  if (nd.parent >= 0) {
    base = rowOfNode(nd.parent);
    first = nodes_[static_cast<std::size_t>(nd.parent)].firstChild;
  }
  int row = base + 1;
  for (int k = 0; k < nd.pos; ++k) row += visibleCount(first + k);
  return row;
}

int ReportGrid::rowCount() const {
  ensureLayout();
  if (groupLevels_ == 0) return itemCount_;
  int total = 0;
  for (int t = 0; t < topGroups_; ++t) total += visibleCount(t);
  return total;
}

ReportGrid::Item ReportGrid::itemAt(int row) const {
  ensureLayout();
  Item it;
  // Row -1 stands for the add-new row while it is allowed.
  if (row == -1 && addNew_) {
    it.kind = Item::NewRow;
    it.rowIndex = -1;
    return it;
  }
  if (row < 1) return it;
  if (groupLevels_ == 0) {
    if (row > itemCount_) return it;
    it.kind = Item::Data;
    it.rowIndex = orderAt(row - 1);
    return it;
  }
  // Descends level by level, taking away the rows of each earlier sibling. Example: with group A
  // expanded over 2 rows and then group B, row 4 passes A's 3 rows and lands on B's own row.
  int r = row;
  int first = 0, count = topGroups_;
  while (true) {
    bool found = false;
    for (int k = 0; k < count; ++k) {
      const int node = first + k;
      const int vc = visibleCount(node);
      if (r > vc) {
        r -= vc;
        continue;
      }
      found = true;
      if (r == 1) {
        it.kind = Item::Group;
        it.node = node;
        return it;
      }
      // This steps past the group's own row into its contents.
      r -= 1;
      const auto& nd = nodes_[static_cast<std::size_t>(node)];
      if (nd.childCount == 0) {
        it.kind = Item::Data;
        it.rowIndex = orderAt(nd.rowBegin + r - 1);
        return it;
      }
      first = nd.firstChild;
      count = nd.childCount;
      break;
    }
    if (!found) return it;
  }
}

int ReportGrid::rowOfItem(const Item& it) const {
  switch (it.kind) {
    case Item::NewRow: return -1;
    // 0 means the group is not visible because some ancestor is collapsed.
    case Item::Group: return nodeShown(it.node) ? rowOfNode(it.node) : 0;
    case Item::Data: {
      if (it.rowIndex < 1 || it.rowIndex > itemCount_) return 0;
      const int pos = displayPosOf(it.rowIndex);
      if (groupLevels_ == 0) return pos + 1;
      const int leaf = leafOfPos(pos);
      if (leaf < 0 || !nodeShown(leaf) || !nodeExpanded(leaf)) return 0;
      return rowOfNode(leaf) + 1 + (pos - nodes_[static_cast<std::size_t>(leaf)].rowBegin);
    }
    default: return 0;
  }
}

QModelIndex ReportGrid::modelIndexOfRow(int row) const {
  Item it = itemAt(row);
  // The current column is kept, or column 0 when there is none.
  const int column = std::max(0, view_->currentIndex().column());
  switch (it.kind) {
    case Item::NewRow: return model_->indexOfNewRow(column);
    case Item::Group: return model_->indexOfNode(it.node, column);
    case Item::Data: return model_->indexOfData(it.rowIndex, column);
    default: return {};
  }
}

int ReportGrid::rowOfIndex(const QModelIndex& index) const { return rowOfItem(model_->item(index)); }

int ReportGrid::row() const { return rowOfIndex(view_->currentIndex()); }

void ReportGrid::setRow(int row) {
  // Row 0 clears the current cell.
  if (row == 0) {
    view_->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::Clear);
    return;
  }
  QModelIndex idx = modelIndexOfRow(row);
  if (!idx.isValid()) return;
  view_->setCurrentIndex(idx);
  view_->scrollTo(idx);
}

int ReportGrid::col() const {
  QModelIndex c = view_->currentIndex();
  return c.isValid() ? c.column() + 1 : 0;
}

void ReportGrid::setCol(int columnIndex) {
  QModelIndex c = view_->currentIndex();
  if (!c.isValid() || columnIndex < 1 || columnIndex > columns_.count()) return;
  view_->setCurrentIndex(c.sibling(c.row(), columnIndex - 1));
}

int ReportGrid::firstRow() const {
  // The point (1, 1) in the viewport lies on the topmost visible row.
  QModelIndex top = view_->indexAt(QPoint(1, 1));
  return top.isValid() ? rowOfIndex(top) : 0;
}

void ReportGrid::setFirstRow(int row) {
  QModelIndex idx = modelIndexOfRow(row);
  if (idx.isValid()) view_->scrollTo(idx, QAbstractItemView::PositionAtTop);
}

int ReportGrid::rowIndex(int row) const {
  Item it = itemAt(row);
  return it.kind == Item::Data ? it.rowIndex : 0;
}

int ReportGrid::rowFromRowIndex(int rowIndex) const {
  Item it;
  it.kind = Item::Data;
  it.rowIndex = rowIndex;
  return rowOfItem(it);
}

bool ReportGrid::isGroupItem(int row) const { return itemAt(row).kind == Item::Group; }

kv::Value ReportGrid::rowBookmark(int rowIndex) {
  // Raises SubscriptOutOfRange outside 1..itemCount_. A known bookmark spares reading the row.
  if (rowIndex < 1 || rowIndex > itemCount_) kv::raise(kv::err::SubscriptOutOfRange);
  if (bookmarks_.size() == static_cast<std::size_t>(itemCount_)) {
    kv::Value b = knownBookmark(rowIndex);
    if (!b.isEmpty()) return b;
  }
  return readRow(rowIndex).bookmark;
}

// First pass: bookmarks already known, with an Int32 bookmark compared straight against Int32
// slots. Second pass: reading each row whose bookmark is not known, which can read every row.
// Returns 0 when no row matches.
int ReportGrid::rowIndexFromBookmark(const kv::Value& bookmark) {
  auto same = [&](const kv::Value& b) {
    if (b.isEmpty()) return false;
    try {
      auto c = kv::compare(b, bookmark);
      return c && *c == 0;
    } catch (const std::exception&) {
      return false;
    }
  };
  const bool known = bookmarks_.size() == static_cast<std::size_t>(itemCount_);
  if (known) {
    const bool plain = bookmark.type() == kv::VarType::Int32;
    for (int r = 1; r <= itemCount_; ++r) {
      const std::int32_t b = bookmarks_[static_cast<std::size_t>(r - 1)];
      if (b == kNoBookmark) continue;
      // The condition reads as (plain && b != kOtherBookmark). A non-Int32 bookmark, or a slot
      // kept in the map, is compared through kv::compare.
      if (plain && b != kOtherBookmark ? b == bookmark.toInt32() : same(knownBookmark(r))) return r;
    }
  }
  for (int r = 1; r <= itemCount_; ++r) {
    if (known && bookmarks_[static_cast<std::size_t>(r - 1)] != kNoBookmark) continue;
    if (same(readRow(r).bookmark)) return r;
  }
  return 0;
}

QString ReportGrid::nodeCaption(int node) const {
  const auto& nd = nodes_[static_cast<std::size_t>(node)];
  if (!nd.captionDone) {
    const GridGroup& g = groups_.groups_[static_cast<std::size_t>(nd.level)];
    const GridColumn* c = columns_.at(g.columnIndex);
    const QString text = c ? groupValueText(*c, nd.value) : nd.value.toStringOr();
    // Example: the column "Desk" with the value "North" over 12 data rows (nested groups included)
    // gives "Desk: North (12)". The caption is cached until captionDone is cleared.
    nd.caption = kv::fillIn(QStringLiteral("%1: %2 (%3)"), c ? c->caption_ : QString(), text, nd.rowEnd - nd.rowBegin);
    nd.captionDone = true;
  }
  return nd.caption;
}

QString ReportGrid::groupCaption(int row) const {
  Item it = itemAt(row);
  return it.kind == Item::Group ? nodeCaption(it.node) : QString();
}

int ReportGrid::editingRowIndex() const {
  // editTarget_ is set only while endCustomEdit is being emitted; otherwise the current row
  // answers.
  if (editTarget_ != 0) return editTarget_;
  return model_->item(view_->currentIndex()).rowIndex;
}

kv::Value ReportGrid::value(int columnIndex) {
  // While an edit is reported, the edited row answers.
  if (editTarget_ == -1 || (editTarget_ > 0 && editTarget_ <= itemCount_)) {
    if (editTarget_ > 0) return pendingOrRead(editTarget_, columnIndex);
    auto p = pendingRowIndex_ == -1 ? pending_.find(columnIndex) : pending_.end();
    if (p != pending_.end()) return p->second;
    const GridColumn* c = columns_.at(columnIndex);
    return c ? c->default_ : kv::Value();
  }
  Item it = model_->item(view_->currentIndex());
  switch (it.kind) {
    case Item::Group: {
      const auto& nd = nodes_[static_cast<std::size_t>(it.node)];
      // A group row answers only for its own group column.
      if (groups_.groups_[static_cast<std::size_t>(nd.level)].columnIndex == columnIndex) return nd.value;
      return {};
    }
    case Item::NewRow: {
      auto p = pendingRowIndex_ == -1 ? pending_.find(columnIndex) : pending_.end();
      if (p != pending_.end()) return p->second;
      const GridColumn* c = columns_.at(columnIndex);
      return c ? c->default_ : kv::Value();
    }
    case Item::Data: return pendingOrRead(it.rowIndex, columnIndex);
    default: return {};
  }
}

void ReportGrid::setValue(int columnIndex, const kv::Value& v) {
  if (!columns_.at(columnIndex)) kv::raise(kv::err::SubscriptOutOfRange);
  // While a custom editor closes, its value belongs to the row it was opened on, even
  // when the current row has already moved on.
  int target = editTarget_;
  if (target == 0) {
    Item it = model_->item(view_->currentIndex());
    if (it.kind != Item::Data && it.kind != Item::NewRow) return;
    target = it.rowIndex;
  }
  // Pending values belong to one row. Editing another row discards the first row's uncommitted
  // values.
  if (pendingRowIndex_ != target) {
    pending_.clear();
    pendingRowIndex_ = target;
  }
  pending_[columnIndex] = v;
  view_->viewport()->update();
}

// ---------------------------------------------------------------- rows and rebinding

void ReportGrid::setItemCount(int count) {
  // A negative count becomes 0.
  count = std::max(0, count);
  if (count == itemCount_) return;
  if (reading_) {
    // Changed from inside a row read: applied once the read is over.
    QTimer::singleShot(0, this, [this, count] { setItemCount(count); });
    return;
  }
  resetRows(count, collapseOnLayout_);
}

void ReportGrid::rebind(bool collapse) { resetRows(itemCount_, collapse); }

void ReportGrid::resetRows(int count, bool collapse) {
  collapseOnLayout_ = collapse;
  model_->reset([this, count] {
    // Everything derived from the rows is dropped, bookmarks and read key columns included.
    itemCount_ = std::max(0, count);
    cache_.clear();
    bookmarks_.clear();
    otherBookmarks_.clear();
    keys_.clear();
    load_ = {};
    pending_.clear();
    pendingRowIndex_ = 0;
    layoutDirty_ = true;
  });
  lastRow_ = lastCol_ = 0;
  // The next fit starts afresh and may narrow columns.
  fitPending_ = true;
  fitSeen_.clear();
  if (!collapse && !groups_.groups_.empty()) view_->expandAll();
}

void ReportGrid::refreshGroups(bool collapse) {
  collapseOnLayout_ = collapse;
  invalidateLayout();
  updateGroupBox();
}

void ReportGrid::refetch() {
  // Rows are read again on the next paint. Key columns are not, so grouping and order stay as read
  // until a rebind.
  cache_.clear();
  fitSeen_.clear();
  for (auto& n : nodes_) n.captionDone = false;
  view_->viewport()->update();
}

void ReportGrid::refetchRow(const kv::Value& bookmark) {
  const int r = rowIndexFromBookmark(bookmark);
  if (r == 0) return;
  cache_.erase(r);
  fitSeen_.erase(r);
  // The row is read once, and each read key column is updated in place, as are loading columns for
  // rows already passed. The layout is not rebuilt, so the row keeps its place until it is redone.
  if (!keys_.empty() || (load_.active && r < load_.next)) {
    RowData tmp;
    readInto(r, tmp);
    const auto update = [&](int c, KeyColumn& kc) {
      const kv::Value v = c >= 1 && c <= tmp.values.count() ? tmp.values.raw()[static_cast<std::size_t>(c - 1)] : kv::Value();
      kc.set(static_cast<std::size_t>(r - 1), v);
    };
    for (auto& [c, kc] : keys_) update(c, *kc);
    if (load_.active && r < load_.next)
      for (std::size_t k = 0; k < load_.columns.size(); ++k) update(load_.columns[k], *load_.read[k]);
  }
  view_->viewport()->update();
}

QRegion ReportGrid::refetchRows(const std::vector<kv::Value>& bookmarks) {
  QRegion dirty;
  if (bookmarks.empty() || itemCount_ == 0) return dirty;
  // Row indexes of the bookmarks known so far; a row never read is not on screen.
  QHash<double, int> numeric;
  for (int r = 1; r <= static_cast<int>(bookmarks_.size()); ++r) {
    const std::int32_t b = bookmarks_[static_cast<std::size_t>(r - 1)];
    if (b == kNoBookmark) continue;
    if (b != kOtherBookmark) {
      numeric.insert(static_cast<double>(b), r);
      continue;
    }
    const kv::Value other = knownBookmark(r);
    if (other.isNumberType()) numeric.insert(other.toDoubleOr(), r);
  }
  std::vector<bool> conditionColumn(static_cast<std::size_t>(columns_.count()) + 1, false);
  for (const auto& fc : conditions_.conds_)
    if (fc->enabled_ && fc->column_ >= 1 && fc->column_ <= columns_.count())
      conditionColumn[static_cast<std::size_t>(fc->column_)] = true;
  const QRect viewport = view_->viewport()->rect();
  // A row's place on screen comes from its first shown column (hidden ones have none).
  QHeaderView* header = view_->header();
  int shownSection = -1;
  for (int v = 0; v < header->count() && shownSection < 0; ++v)
    if (!header->isSectionHidden(header->logicalIndex(v))) shownSection = header->logicalIndex(v);
  if (shownSection < 0) return dirty;
  for (const kv::Value& bm : bookmarks) {
    int r = 0;
    // A numeric bookmark missing from the hash is taken to be off screen and is skipped.
    if (bm.isNumberType()) r = numeric.value(bm.toDoubleOr(), 0);
    else if (!bm.isEmpty()) r = rowIndexFromBookmark(bm);
    if (r < 1 || r > itemCount_) continue;
    std::optional<GridRowValues> old;
    if (auto it = cache_.find(r); it != cache_.end()) {
      // The old values are saved before the row is dropped, so that the cells can be compared
      // after the new read.
      old = std::move(it->second.values);
      cache_.erase(it);
    }
    fitSeen_.erase(r);
    if (!keys_.empty() || (load_.active && r < load_.next)) {
      const RowData& d = readRow(r);
      const auto update = [&](int c, KeyColumn& kc) {
        const kv::Value v = c >= 1 && c <= d.values.count() ? d.values.raw()[static_cast<std::size_t>(c - 1)] : kv::Value();
        kc.set(static_cast<std::size_t>(r - 1), v);
      };
      for (auto& [c, kc] : keys_) update(c, *kc);
      if (load_.active && r < load_.next)
        for (std::size_t k = 0; k < load_.columns.size(); ++k) update(load_.columns[k], *load_.read[k]);
    }
    const QModelIndex first = model_->indexOfData(r, 0);
    if (!first.isValid()) continue;
    const QRect place = view_->visualRect(first.sibling(first.row(), shownSection));
    const QRect rowRect(viewport.left(), place.top(), viewport.width(), place.height());
    // An off-screen row is still refreshed in the cache and in the keys, just not repainted.
    if (!rowRect.intersects(viewport)) continue;
    const RowData& now = readRow(r);
    // The whole row repaints when it was not cached before, when its column count changed, or when
    // a changed cell drives an enabled condition, since the row's style may change.
    bool wholeRow = !old || old->count() != now.values.count();
    std::vector<int> changed;
    if (!wholeRow) {
      for (int c = 1; c <= now.values.count(); ++c) {
        const GridColumn* col = columns_.at(c);
        const bool differs = !old->raw()[static_cast<std::size_t>(c - 1)].sameAs(now.values.raw()[static_cast<std::size_t>(c - 1)]);
        if (differs && conditionColumn[static_cast<std::size_t>(c)]) wholeRow = true;
        // Fetched and picture cells are always listed; the check below drops them when no plain
        // cell changed.
        if (differs || (col && (col->fetchData_ || col->icons_))) changed.push_back(c);
      }
      // Fetched and picture cells follow the row: they repaint only when it changed.
      bool any = false;
      for (int c : changed) {
        const GridColumn* col = columns_.at(c);
        if (!col || (!col->fetchData_ && !col->icons_)) any = true;
      }
      if (!any) changed.clear();
    }
    if (wholeRow) {
      dirty += rowRect;
      continue;
    }
    for (int c : changed) {
      const QRect cell = view_->visualRect(first.sibling(first.row(), c - 1));
      if (!cell.isEmpty()) dirty += cell.intersected(viewport);
    }
  }
  if (!dirty.isEmpty()) view_->viewport()->update(dirty);
  return dirty;
}

bool ReportGrid::isEditing() const {
  return view_->editorOpen() || customEditColumn_ != 0 || !pending_.empty() ||
         (addNew_ && row() == -1);
}

void ReportGrid::expandAll() {
  ensureLayout();
  view_->expandAll();
}

void ReportGrid::collapseAll() {
  ensureLayout();
  view_->collapseAll();
}

void ReportGrid::expandSelection() {
  ensureLayout();
  QModelIndexList rows = view_->selectionModel()->selectedRows(0);
  rows.append(view_->currentIndex().sibling(view_->currentIndex().row(), 0));
  for (const QModelIndex& i : rows)
    if (model_->item(i).kind == Item::Group) view_->expand(i);
}

bool ReportGrid::isExpanded(int row) const {
  Item it = itemAt(row);
  return it.kind == Item::Group && nodeExpanded(it.node);
}

void ReportGrid::setExpanded(int row, bool on) {
  Item it = itemAt(row);
  if (it.kind == Item::Group) view_->setExpanded(model_->indexOfNode(it.node), on);
}

// ---------------------------------------------------------------- current row, editing

void ReportGrid::onCurrentChanged(const QModelIndex& current, const QModelIndex&) {
  if (customEditColumn_ != 0) finishCustomEdit();
  Item now = model_->item(current);
  if (!pending_.empty() && !committing_ && (now.kind == Item::None || now.rowIndex != pendingRowIndex_ || now.kind == Item::Group)) {
    commitRow();
  }
  const int newRow = row();
  const int newCol = col();
  const int prevRow = lastRow_, prevCol = lastCol_;
  lastRow_ = newRow;
  lastCol_ = newCol;
  // rowColChange reports the previous row and column.
  if (newRow != prevRow || newCol != prevCol) emit rowColChange(prevRow, prevCol);
}

// The full row is built: column defaults for a new row, or the current values (fetched ones
// included) for an existing row, with the pending values laid over them. committing_ stops
// re-entry if a handler moves the current row.
void ReportGrid::commitRow() {
  // An open custom editor hands its value over first.
  if (customEditColumn_ != 0 && !committing_) finishCustomEdit();
  if (pending_.empty() || committing_) return;
  committing_ = true;
  const int ri = pendingRowIndex_;
  GridRowValues values(columns_.count());
  for (int c = 1; c <= columns_.count(); ++c) {
    if (ri == -1) values.setValue(c, columns_.item(c).default_);
    else if (ri >= 1 && ri <= itemCount_) values.setValue(c, cellValue(ri, c));
  }
  for (const auto& [c, v] : pending_)
    if (c >= 1 && c <= values.count()) values.setValue(c, v);
  if (ri == -1) {
    emit addRow(values);
    pending_.clear();
    pendingRowIndex_ = 0;
    emit rowInserted();
  } else if (ri >= 1 && ri <= itemCount_) {
    kv::Value bm = rowBookmark(ri);
    emit updateRow(ri, bm, values);
    pending_.clear();
    pendingRowIndex_ = 0;
    // The committed row is read anew; its key values, and so its place in the order, are not
    // updated.
    cache_.erase(ri);
  } else {
    // A pending row index that is no longer in range is dropped without a signal.
    pending_.clear();
    pendingRowIndex_ = 0;
  }
  committing_ = false;
  view_->viewport()->update();
}

void ReportGrid::discardRowChanges() {
  pending_.clear();
  pendingRowIndex_ = 0;
  view_->viewport()->update();
}

bool ReportGrid::deleteCurrentRow() {
  Item it = model_->item(view_->currentIndex());
  if (it.kind != Item::Data) return false;
  bool cancel = false;
  kv::Value bm = rowBookmark(it.rowIndex);
  emit deleteRow(it.rowIndex, bm, cancel);
  // A handler can set cancel to keep the row.
  if (cancel) return false;
  rowDeleted(it.rowIndex, bm);
  // The row count drops by one through a full reset: caches, bookmarks and keys are dropped.
  resetRows(itemCount_ - 1, collapseOnLayout_);
  return true;
}

void ReportGrid::setAllowEdit(bool on) {
  allowEdit_ = on;
  view_->viewport()->update();
}

void ReportGrid::setAllowAddNew(bool on) {
  if (on == addNew_) return;
  // Goes through resetKeepingExpansion because adding or removing the new row changes the model's
  // rows. Turning it off drops edits pending on it.
  resetKeepingExpansion([this, on] {
    addNew_ = on;
    if (!on && pendingRowIndex_ == -1) {
      pending_.clear();
      pendingRowIndex_ = 0;
    }
  });
}

void ReportGrid::startCustomEdit(const QModelIndex& index) {
  const int column = index.column() + 1;
  customEditColumn_ = column;
  customEditRowIndex_ = model_->item(index).rowIndex;
  emit beginCustomEdit(column);
  bool visible = true;
  QRect cell = view_->visualRect(index);
  // The cell is mapped from viewport coordinates into the grid's own coordinates for
  // placeCustomEditor.
  cell.moveTopLeft(view_->viewport()->mapTo(this, cell.topLeft()));
  emit placeCustomEditor(column, cell, visible);
}

void ReportGrid::finishCustomEdit() {
  const int column = customEditColumn_;
  customEditColumn_ = 0;
  const int before = editTarget_;
  // While endCustomEdit runs, value and setValue address the row the editor was opened on, even if
  // the current row has moved. The earlier target is restored afterwards.
  editTarget_ = customEditRowIndex_;
  emit endCustomEdit(column);
  editTarget_ = before;
}

// ---------------------------------------------------------------- selection

void ReportGrid::setMultiSelect(bool on) {
  multiSelect_ = on;
  view_->setSelectionMode(on ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
}

template <class F>
void ReportGrid::forEachRow(bool expandedOnly, F&& fn) const {
  ensureLayout();
  int row = 0;
  if (groupLevels_ == 0) {
    for (int p = 0; p < itemCount_; ++p) {
      Item it;
      it.kind = Item::Data;
      it.rowIndex = orderAt(p);
      // topOffset moves past any rows the model puts before the data rows.
      if (!fn(++row, it, model_->index(p + model_->topOffset(), 0))) return;
    }
    return;
  }
  std::function<bool(int)> visit = [&](int node) -> bool {
    Item it;
    it.kind = Item::Group;
    it.node = node;
    const QModelIndex nodeIndex = model_->indexOfNode(node);
    if (!fn(++row, it, nodeIndex)) return false;
    if (expandedOnly && !view_->isExpanded(nodeIndex)) return true;
    const auto& nd = nodes_[static_cast<std::size_t>(node)];
    if (nd.childCount > 0) {
      for (int c = 0; c < nd.childCount; ++c)
        if (!visit(nd.firstChild + c)) return false;
      return true;
    }
    for (int p = nd.rowBegin; p < nd.rowEnd; ++p) {
      Item d;
      d.kind = Item::Data;
      d.rowIndex = orderAt(p);
      // A data row's model index is its place within its leaf group.
      if (!fn(++row, d, model_->index(p - nd.rowBegin, 0, nodeIndex))) return false;
    }
    return true;
  };
  for (int t = 0; t < topGroups_; ++t)
    if (!visit(t)) return;
}

std::vector<GridSelectedItem> ReportGrid::selectedItems() const {
  std::vector<GridSelectedItem> out;
  QItemSelectionModel* sel = view_->selectionModel();
  if (!sel->hasSelection()) return out;
  // rowBookmark may read the row, which is why the const is cast away.
  auto* self = const_cast<ReportGrid*>(this);
  forEachRow(true, [&](int row, const Item& it, const QModelIndex& index) {
    if (sel->isRowSelected(index.row(), index.parent())) {
      GridSelectedItem s;
      s.row = row;
      s.isGroup = it.kind == Item::Group;
      s.rowIndex = it.kind == Item::Data ? it.rowIndex : 0;
      if (it.kind == Item::Data) s.bookmark = self->rowBookmark(it.rowIndex);
      out.push_back(std::move(s));
    }
    return true;
  });
  return out;
}

void ReportGrid::selectRows(const std::vector<int>& rows) {
  QItemSelection selection;
  for (int r : rows) {
    QModelIndex idx = modelIndexOfRow(r);
    // Each row is selected from column 0 to the last column.
    if (idx.isValid()) selection.select(idx.sibling(idx.row(), 0), idx.sibling(idx.row(), model_->columnCount() - 1));
  }
  view_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void ReportGrid::selectAll() { view_->selectAll(); }
void ReportGrid::clearSelection() { view_->clearSelection(); }

// ---------------------------------------------------------------- appearance

bool ReportGrid::groupByBoxVisible() const { return !groupBox_->isHidden(); }
void ReportGrid::setGroupByBoxVisible(bool on) { groupBox_->setVisible(on); }

void ReportGrid::setGroupByBoxInfoText(const QString& text) {
  groupBoxText_ = text;
  updateGroupBox();
}

void ReportGrid::setHeaderHeight(int pixels) { view_->header()->setFixedHeight(std::max(12, pixels)); }

bool ReportGrid::rowHeaders() const { return view_->rowHeadersVisible(); }

void ReportGrid::setRowHeaders(bool on) { view_->setRowHeadersVisible(on); }

int ReportGrid::widthForColumns() const {
  // The width_ of the shown columns, plus the frame on both sides, the row headers and the scroll
  // bar unless it is always off. Example: widths 100 and 150 with frame 1, row headers 20 and bar
  // 16 give 288.
  int total = 0;
  for (int i = 1; i <= columns_.count(); ++i)
    if (columns_.item(i).visible_) total += columns_.item(i).width_;
  const QScrollBar* bar = view_->verticalScrollBar();
  const int barRoom = view_->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff
                          ? 0
                          : bar->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, bar);
  return total + 2 * view_->frameWidth() + view_->rowHeaderWidth() + barRoom;
}

QColor ReportGrid::emptyAreaColor() const { return view_->emptyAreaColor(); }

void ReportGrid::setEmptyAreaColor(const QColor& color) { view_->setEmptyAreaColor(color); }

void ReportGrid::setImages(const QList<QIcon>& images) {
  images_ = images;
  view_->viewport()->update();
}

// x and y are in the grid's coordinates. The header answers even with no rows; the viewport
// answers only over a row.
int ReportGrid::columnFromPoint(int x, int y) const {
  QHeaderView* header = view_->header();
  const QPoint inHeader = header->mapFrom(this, QPoint(x, y));
  if (header->isVisible() && header->rect().contains(inHeader)) {
    const int logical = header->logicalIndexAt(inHeader.x());
    return logical >= 0 ? logical + 1 : 0;
  }
  const QPoint p = view_->viewport()->mapFrom(this, QPoint(x, y));
  if (!view_->viewport()->rect().contains(p)) return 0;
  if (!view_->indexAt(p).isValid()) return 0;
  const int logical = header->logicalIndexAt(p.x());
  return logical >= 0 ? logical + 1 : 0;
}

void ReportGrid::headerClicked(int section) {
  const int column = section + 1;
  emit columnHeaderClick(column);
  if (!headerSort_) return;
  // Clicking the sole sort key's column reverses it; any other click replaces every sort key with
  // one ascending key on that column.
  if (sortKeys_.count() == 1 && sortKeys_.item(1).columnIndex == column) {
    sortKeys_.setSortOrder(1, sortKeys_.item(1).sortOrder == soAscending ? soDescending : soAscending);
  } else {
    sortKeys_.keys_.clear();
    sortKeys_.add(column, soAscending);
  }
}

void ReportGrid::addGroupFromBox(int columnIndex, int position) {
  // Unknown columns, and columns already grouped, are ignored, so no signals are emitted for them.
  if (!columns_.at(columnIndex) || groups_.containsColumn(columnIndex)) return;
  emit groupsChanging();
  groups_.add(columnIndex, soAscending, position);
  emit groupsChange(columnIndex, gcAdded);
  emit afterGroupChange();
}

void ReportGrid::removeGroupFromBox(int position) {
  if (position < 1 || position > groups_.count()) return;
  const int column = groups_.item(position).columnIndex;
  emit groupsChanging();
  groups_.remove(position);
  emit groupsChange(column, gcRemoved);
  emit afterGroupChange();
}

bool ReportGrid::eventFilter(QObject* watched, QEvent* event) {
  QHeaderView* header = view_->header();
  if (watched == header->viewport() && event->type() == QEvent::ContextMenu) {
    auto* e = static_cast<QContextMenuEvent*>(event);
    // logicalIndexAt gives -1 off any section, which makes column 0 and leaves out the column
    // actions.
    const int column = header->logicalIndexAt(e->pos()) + 1;
    QMenu menu(this);
    if (column > 0) {
      if (!groups_.containsColumn(column)) {
        menu.addAction(tr("Group By This Column"), this, [this, column] { addGroupFromBox(column, 0); });
      } else {
        for (int i = 1; i <= groups_.count(); ++i)
          if (groups_.item(i).columnIndex == column)
            menu.addAction(tr("Remove From Grouping"), this, [this, i] { removeGroupFromBox(i); });
      }
    }
    QAction* box = menu.addAction(tr("Group By Box"));
    box->setCheckable(true);
    box->setChecked(groupByBoxVisible());
    connect(box, &QAction::toggled, this, [this](bool on) { setGroupByBoxVisible(on); });
    menu.exec(e->globalPos());
    return true;
  }
  if (watched == header->viewport()) {
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
      auto* e = static_cast<QDragMoveEvent*>(event);
      if (e->mimeData()->hasFormat(kGroupMime)) {
        e->acceptProposedAction();
        return true;
      }
    } else if (event->type() == QEvent::Drop) {
      auto* e = static_cast<QDropEvent*>(event);
      if (e->mimeData()->hasFormat(kGroupMime)) {
        e->acceptProposedAction();
        const int position = QString::fromLatin1(e->mimeData()->data(kGroupMime)).toInt();
        // Queued, so the group is removed after the drop event has returned.
        QMetaObject::invokeMethod(this, [this, position] { removeGroupFromBox(position); }, Qt::QueuedConnection);
        return true;
      }
    } else if (event->type() == QEvent::MouseButtonPress) {
      auto* e = static_cast<QMouseEvent*>(event);
      // Only a left press arms a drag out of the header.
      pressSection_ = e->button() == Qt::LeftButton ? header->logicalIndexAt(e->position().toPoint()) : -1;
      pressPos_ = e->position().toPoint();
    } else if (event->type() == QEvent::MouseButtonRelease) {
      pressSection_ = -1;
    } else if (event->type() == QEvent::MouseMove && pressSection_ >= 0 && groupByBoxVisible()) {
      auto* e = static_cast<QMouseEvent*>(event);
      // Dragging a header up out of the header row carries the column to the group box.
      if (e->position().y() < -4) {
        const int section = pressSection_;
        pressSection_ = -1;
        // A synthetic release ends the header's own press handling, such as a section move or a
        // click, before the drag begins.
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(pressPos_), header->viewport()->mapToGlobal(QPointF(pressPos_)),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(header->viewport(), &release);
        auto* drag = new QDrag(this);
        auto* mime = new QMimeData;
        // The drag carries the 1-based column index as text.
        mime->setData(kColumnMime, QByteArray::number(section + 1));
        drag->setMimeData(mime);
        drag->exec(Qt::CopyAction);
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------- copy

QString ReportGrid::copyText(bool selectedOnly, bool withHeader) {
  // Shown columns in their visual order. Group rows give a single cell with their caption.
  QHeaderView* header = view_->header();
  std::vector<int> cols;
  for (int v = 0; v < header->count(); ++v) {
    const int logical = header->logicalIndex(v);
    if (!header->isSectionHidden(logical)) cols.push_back(logical + 1);
  }
  QStringList lines;
  if (withHeader) {
    QStringList cells;
    for (int c : cols) cells << cleanCell(columns_.item(c).caption_);
    lines << cells.join(QLatin1Char('\t'));
  }
  auto emitRow = [&](const Item& it) {
    QStringList cells;
    if (it.kind == Item::Group) {
      cells << cleanCell(nodeCaption(it.node));
    } else {
      for (int c : cols) cells << cleanCell(cellText(it.rowIndex, c));
    }
    lines << cells.join(QLatin1Char('\t'));
  };
  if (selectedOnly) {
    QItemSelectionModel* sel = view_->selectionModel();
    forEachRow(true, [&](int, const Item& it, const QModelIndex& index) {
      if (sel->isRowSelected(index.row(), index.parent())) emitRow(it);
      return true;
    });
  } else {
    // Copying everything includes rows inside collapsed groups.
    forEachRow(false, [&](int, const Item& it, const QModelIndex&) {
      emitRow(it);
      return true;
    });
  }
  // Each line ends with a newline; no lines give an empty string.
  return lines.join(QLatin1Char('\n')) + (lines.isEmpty() ? QString() : QStringLiteral("\n"));
}

void ReportGrid::copyToClipboard(bool selectedOnly, bool withHeader) {
  QApplication::clipboard()->setText(copyText(selectedOnly, withHeader));
}

// ---------------------------------------------------------------- layout string

QString ReportGrid::layoutString() const {
  QStringList lines;
  // One line per column: its key (or its index when it has none), position, width, visibility,
  // caption and fitted flag. Then group lines, sort lines and the group box state.
  lines << QStringLiteral("KorvaneGridLayout 1");
  for (int i = 1; i <= columns_.count(); ++i) {
    const GridColumn& c = columns_.item(i);
    // The last field marks a width the grid fitted to the texts (fitted again after
    // a restore); layouts without it keep every width.
    lines << kv::fillIn(QStringLiteral("column %1 %2 %3 %4 %5 %6"), enc(c.key_.isEmpty() ? QString::number(i) : c.key_),
                        columnPosition(i), columnWidth(i), c.visible_ ? 1 : 0, enc(c.caption_), c.widthSet_ ? 0 : 1);
  }
  auto keyOf = [this](int index) {
    const GridColumn* c = columns_.at(index);
    return enc(c && !c->key_.isEmpty() ? c->key_ : QString::number(index));
  };
  for (const auto& g : groups_.groups_) lines << kv::fillIn(QStringLiteral("group %1 %2"), keyOf(g.columnIndex), g.sortOrder);
  for (const auto& k : sortKeys_.keys_) lines << kv::fillIn(QStringLiteral("sort %1 %2"), keyOf(k.columnIndex), k.sortOrder);
  lines << QStringLiteral("groupbox %1").arg(groupByBoxVisible() ? 1 : 0);
  return lines.join(QLatin1Char('\n'));
}

void ReportGrid::restoreLayout(const QString& layout) {
  const QStringList lines = layout.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  if (lines.isEmpty() || !lines.first().startsWith(QLatin1String("KorvaneGridLayout"))) return;
  // Columns are matched by key. A numeric key matches only a column that still has no key, so a
  // keyed column is never matched by its index.
  auto columnOf = [this](const QString& encodedKey) -> int {
    const QString key = dec(encodedKey);
    if (const GridColumn* c = columns_.find(key)) return c->index_;
    bool ok = false;
    const int n = key.toInt(&ok);
    if (ok && columns_.at(n) && columns_.at(n)->key_.isEmpty()) return n;
    return 0;
  };
  std::vector<std::pair<int, int>> positions;  // position, column
  std::vector<GridGroup> groups;
  std::vector<GridSortKey> keys;
  bool sawGroups = false, sawKeys = false;
  for (const QString& line : lines.mid(1)) {
    const QStringList f = line.split(QLatin1Char(' '));
    if (f.size() >= 6 && f[0] == QLatin1String("column")) {
      const int c = columnOf(f[1]);
      if (!c) continue;
      bool okPos = false, okWidth = false;
      const int pos = f[2].toInt(&okPos);
      const int width = f[3].toInt(&okWidth);
      GridColumn& col = columns_.item(c);
      col.caption_ = dec(f[5]);
      col.visible_ = f[4] != QLatin1String("0");
      if (okWidth && width > 0) {
        col.width_ = width;
        // Without a seventh field, the width counts as set, so older layouts keep their widths.
        col.widthSet_ = !(f.size() >= 7 && f[6] == QLatin1String("1"));
      }
      if (okPos) positions.emplace_back(pos, c);
    } else if (f.size() >= 3 && f[0] == QLatin1String("group")) {
      sawGroups = true;
      // Any order code other than -1 becomes ascending.
      if (const int c = columnOf(f[1])) groups.push_back({c, f[2].toInt() == soDescending ? soDescending : soAscending});
    } else if (f.size() >= 3 && f[0] == QLatin1String("sort")) {
      sawKeys = true;
      if (const int c = columnOf(f[1])) keys.push_back({c, f[2].toInt() == soDescending ? soDescending : soAscending});
    } else if (f.size() >= 2 && f[0] == QLatin1String("groupbox")) {
      setGroupByBoxVisible(f[1] == QLatin1String("1"));
    }
  }
  // Captions and visibility were written straight into the columns, so they are applied here and
  // the header is refreshed.
  applyColumnsToView();
  for (int i = 1; i <= columns_.count(); ++i) emit model_->headerDataChanged(Qt::Horizontal, i - 1, i - 1);
  std::sort(positions.begin(), positions.end());
  // Positions are applied in ascending order. Example: (1, column 3) then (2, column 1) moves
  // column 3 first, then column 1 beside it.
  for (const auto& [pos, c] : positions) setColumnPosition(c, pos);
  // Grouping and sorting are replaced only when the string had such lines; a layout without them
  // leaves the current ones.
  if (sawGroups || sawKeys) {
    if (sawGroups) groups_.groups_ = groups;
    if (sawKeys) sortKeys_.keys_ = keys;
    invalidateLayout();
  }
  updateGroupBox();
}

}  // namespace kv::widgets
