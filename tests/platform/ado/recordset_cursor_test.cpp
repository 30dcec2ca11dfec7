// Recordset cursor, editing, sort, bookmarks and clones.
#include <gtest/gtest.h>

#include <map>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "recordset_fixture.h"

using namespace kv::ado;
using adotest::ids;

namespace {

int errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const kv::AutomationError& e) {
    return e.number();
  }
  return 0;
}

TEST(RecordsetCursor, NavigationAndItsErrors) {
  auto rs = adotest::deals();
  EXPECT_EQ(rs->recordCount(), 8);
  EXPECT_EQ(rs->absolutePosition(), 1);
  EXPECT_FALSE(rs->bof());
  EXPECT_EQ(errorOf([&] { rs->movePrevious(); }), 0);
  EXPECT_TRUE(rs->bof());
  EXPECT_EQ(rs->absolutePosition(), adPosBOF);
  EXPECT_EQ(errorOf([&] { rs->movePrevious(); }), 3021);
  EXPECT_EQ(errorOf([&] { rs->value(0); }), 3021);
  rs->moveNext();
  EXPECT_EQ(rs->value("TradeID").toInt32(), 1);
  rs->move(3);
  EXPECT_EQ(rs->value("TradeID").toInt32(), 4);
  rs->move(-2);
  EXPECT_EQ(rs->absolutePosition(), 2);
  rs->move(100);
  EXPECT_TRUE(rs->eof());
  EXPECT_EQ(rs->absolutePosition(), adPosEOF);
  EXPECT_EQ(errorOf([&] { rs->moveNext(); }), 3021);
  EXPECT_EQ(errorOf([&] { rs->move(1); }), 3021);
  rs->move(-1);
  EXPECT_EQ(rs->value("TradeID").toInt32(), 8);
  rs->setAbsolutePosition(6);
  EXPECT_EQ(rs->value("TradeID").toInt32(), 6);
  EXPECT_EQ(errorOf([&] { rs->setAbsolutePosition(0); }), 3001);
  EXPECT_EQ(errorOf([&] { rs->setAbsolutePosition(9); }), 3001);

  // Fields by name without case; unknown names and ordinals.
  EXPECT_EQ(rs->value("tradeid").toInt32(), 6);
  EXPECT_EQ(rs->fieldIndex("BANK1ID"), 5);
  EXPECT_EQ(rs->fieldIndex("nope"), -1);
  try {
    rs->value("nope");
    ADD_FAILURE();
  } catch (const kv::AutomationError& e) {
    EXPECT_EQ(e.number(), 3265);
    EXPECT_EQ(e.description(),
              QStringLiteral("Item cannot be found in the collection corresponding to the requested name or ordinal."));
  }
  EXPECT_EQ(errorOf([&] { rs->value(12); }), 3265);
  EXPECT_EQ(errorOf([&] { rs->setValue("nope", 1); }), 3265);

  rs->setFilter("TradeID > 100");
  EXPECT_TRUE(rs->bof() && rs->eof());
  EXPECT_EQ(rs->recordCount(), 0);
  EXPECT_EQ(rs->absolutePosition(), adPosUnknown);
  EXPECT_EQ(errorOf([&] { rs->moveFirst(); }), 0);
  EXPECT_EQ(errorOf([&] { rs->moveNext(); }), 3021);
  EXPECT_EQ(errorOf([&] { rs->bookmark(); }), 3021);
}

TEST(RecordsetCursor, ClosedAndOpenRules) {
  auto rs = Recordset::create();
  EXPECT_EQ(rs->state(), adStateClosed);
  EXPECT_EQ(errorOf([&] { rs->open(); }), 3001);  // no fields
  rs->appendField("A", adInteger);
  EXPECT_EQ(errorOf([&] { rs->appendField("a", adDouble); }), 3367);
  EXPECT_EQ(errorOf([&] { rs->appendField("B", static_cast<DataType>(999)); }), 3001);
  EXPECT_EQ(errorOf([&] { rs->moveFirst(); }), 3704);
  EXPECT_FALSE(rs->supports(adAddNew));
  rs->open();
  EXPECT_TRUE(rs->supports(adAddNew));
  EXPECT_TRUE(rs->bof() && rs->eof());
  EXPECT_EQ(errorOf([&] { rs->appendField("C", adInteger); }), 3705);
  EXPECT_EQ(errorOf([&] { rs->open(); }), 3705);
  rs->appendRow({kv::Value(1)});
  auto keep = rs->clone();

  // Closing drops fields and rows, so the same fields can be appended again.
  rs->close();
  EXPECT_EQ(rs->state(), adStateClosed);
  EXPECT_EQ(rs->fieldCount(), 0);
  EXPECT_EQ(errorOf([&] { rs->close(); }), 3704);
  rs->appendField("A", adInteger);
  rs->open();
  EXPECT_EQ(rs->recordCount(), 0);
  EXPECT_EQ(keep->recordCount(), 1);  // the clone keeps its rows
}

TEST(RecordsetCursor, AddNewUpdateCancelAndConversions) {
  auto rs = adotest::deals();
  rs->moveLast();
  rs->addNew();
  EXPECT_EQ(rs->editMode(), adEditAdd);
  EXPECT_FALSE(rs->eof());
  EXPECT_TRUE(rs->value("TradeID").isNull());
  rs->setValue("TradeID", "42");                 // text to integer
  rs->setValue("Ccy", 12.5);                      // rounds half to even: 12
  rs->setValue("Summary", "True");
  rs->setValue("Volume", 1.23456);                // Currency: 1.2346
  rs->setValue("ValDate", "2026-03-05");
  rs->setValue("Bank1ID", 77);
  rs->setValue("Rate", kv::Currency::fromScaled(15000));
  EXPECT_EQ(rs->value("TradeID").type(), kv::VarType::Int32);
  EXPECT_EQ(rs->value("TradeID").toInt32(), 42);
  rs->update();
  EXPECT_EQ(rs->editMode(), adEditNone);
  EXPECT_EQ(rs->recordCount(), 9);
  EXPECT_EQ(rs->absolutePosition(), 9);
  EXPECT_EQ(rs->value("Ccy").toInt32(), 12);
  EXPECT_EQ(rs->value("Summary").toBool(), true);
  EXPECT_EQ(std::get<kv::Currency>(rs->value("Volume").raw()).scaled, 12346);
  EXPECT_EQ(rs->value("ValDate").toDate().serial, adotest::day(2026, 3, 5).serial);
  EXPECT_EQ(rs->value("Bank1ID").toString(), QStringLiteral("77"));
  EXPECT_EQ(rs->value("Rate").toDouble(), 1.5);
  EXPECT_TRUE(rs->value("Del").isNull());  // never set

  // Conversion errors surface at setValue and leave the row as it was.
  struct Bad {
    const char* field;
    kv::Value value;
    int error;
  } bad[] = {
      {"Ccy", kv::Value(40000), kv::err::Overflow},
      {"TradeID", kv::Value("abc"), kv::err::TypeMismatch},
      {"Rate", kv::Value::null(), adoerr::DataConversion},  // not nullable
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.field);
    EXPECT_EQ(errorOf([&] { rs->setValue(b.field, b.value); }), b.error);
  }
  rs->setValue("Del", kv::Value::null());  // nullable
  rs->cancelUpdate();
  EXPECT_EQ(rs->value("Ccy").toInt32(), 12);

  // Moving away stores a pending edit; CancelUpdate drops it.
  rs->setValue("Ccy", 7);
  rs->moveFirst();
  rs->moveLast();
  EXPECT_EQ(rs->value("Ccy").toInt32(), 7);
  rs->setValue("Ccy", 8);
  EXPECT_EQ(rs->value("Ccy").toInt32(), 8);
  rs->cancelUpdate();
  EXPECT_EQ(rs->value("Ccy").toInt32(), 7);

  // AddNew then CancelUpdate adds nothing and the cursor stays.
  rs->addNew();
  rs->setValue("TradeID", 50);
  rs->cancelUpdate();
  EXPECT_EQ(rs->recordCount(), 9);
  EXPECT_EQ(rs->value("TradeID").toInt32(), 42);

  // AddNew, fill, then a move stores the row (as UpdateBatch would).
  rs->addNew();
  rs->setValue("TradeID", 51);
  rs->moveFirst();
  EXPECT_EQ(rs->recordCount(), 10);
  rs->moveLast();
  EXPECT_EQ(rs->value("TradeID").toInt32(), 51);
}

TEST(RecordsetCursor, SortOnSeveralKeys) {
  struct SortCase {
    const char* sort;
    std::vector<int> expected;
  } const cases[] = {
      {"Ccy, TradeID DESC", {7, 6, 5, 4, 8, 3, 1, 2}},
      {"Ccy DESC, ValDate", {2, 1, 8, 3, 4, 5, 7, 6}},
      {"UserName, TradeID", {7, 8, 4, 6, 1, 5, 2, 3}},   // without case; "" first
      {"Bank1ID", {3, 2, 7, 4, 5, 8, 1, 6}},             // Null first, then "", then without case
      {"Bank1ID DESC", {1, 6, 8, 4, 5, 2, 7, 3}},        // Null last
      {"Del, TradeID", {3, 4, 8, 7, 1, 2, 6, 5}},
      {"Volume DESC", {1, 6, 4, 8, 3, 7, 2, 5}},
      {"Rate", {5, 2, 8, 1, 3, 4, 6, 7}},
      {"[Summary] ASC, Ccy DESC, TradeID", {2, 1, 8, 4, 6, 7, 3, 5}},
      {"ValDate DESC, DealTime, Big, Ccy, TradeID", {5, 3, 4, 6, 1, 2, 8, 7}},
      {"", {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  auto rs = adotest::deals();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    rs->setSort(QString::fromUtf8(c.sort));
    EXPECT_EQ(rs->sort(), QString::fromUtf8(c.sort));
    EXPECT_EQ(ids(rs), c.expected);
  }
  EXPECT_EQ(errorOf([&] { rs->setSort("Nope"); }), 3265);
  EXPECT_EQ(errorOf([&] { rs->setSort("Ccy UP"); }), 3001);
  EXPECT_EQ(errorOf([&] { rs->setSort("Ccy,"); }), 3001);

  // Filter and sort together.
  rs->setSort("Ccy DESC, TradeID DESC");
  rs->setFilter("Summary = False");
  EXPECT_EQ(ids(rs), (std::vector<int>{2, 8, 1, 4, 7, 6}));
}

// Sorts of a few thousand rows (keys packed into integers and radix-sorted, or with
// whole doubles too wide for that, compared key by key) give the order of a plain
// stable sort: nulls first (last when descending), texts without case, ties in table
// order.
TEST(RecordsetCursor, LargeSortsMatchAPlainStableSort) {
  using namespace kv::ado;
  auto rs = Recordset::create();
  rs->appendField("TradeID", adInteger, 4, adFldFixed);
  rs->appendField("Small", adSmallInt, 2, adFldIsNullable);
  rs->appendField("Real", adDouble, 8, adFldIsNullable);
  rs->appendField("Day", adDate, 8, adFldFixed);
  rs->appendField("Name", adVarWChar, 10, adFldIsNullable);
  rs->appendField("Flag", adBoolean, 2, adFldFixed);
  rs->open();
  constexpr int kRows = 6000;
  std::uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000; };
  struct Row {
    std::optional<int> small;
    std::optional<double> real;
    double day;
    std::optional<QString> name;
    bool flag;
  };
  std::vector<Row> rows;
  const char* names[] = {"alpha", "Alpha", "beta", "BETA", "gamma", ""};
  for (int i = 0; i < kRows; ++i) {
    Row r{};
    if (next() % 10) r.small = static_cast<int>(next()) - 500;
    if (next() % 7) r.real = (static_cast<double>(next()) - 500.0) / 7.0;
    r.day = 46000 + next() % 40;
    if (next() % 9) r.name = QString::fromLatin1(names[next() % 6]);
    r.flag = next() % 2;
    rows.push_back(r);
    const kv::Value null = kv::Value::null();
    rs->appendRow({kv::Value(i + 1), r.small ? kv::Value(static_cast<std::int16_t>(*r.small)) : null,
                   r.real ? kv::Value(*r.real) : null, kv::Value(kv::Date::fromSerial(r.day)),
                   r.name ? kv::Value(*r.name) : null, kv::Value(r.flag)});
  }
  // -1, 0, 1 for one key; a null is below every value.
  auto cmp = [](const auto& a, const auto& b) -> int {
    if (!a || !b) return a ? 1 : (b ? -1 : 0);
    return *a < *b ? -1 : (*b < *a ? 1 : 0);
  };
  auto keyOf = [&](const Row& r, const std::string& field) -> std::optional<double> {
    if (field == "Small") return r.small ? std::optional<double>(*r.small) : std::nullopt;
    if (field == "Real") return r.real;
    if (field == "Day") return r.day;
    return r.flag ? 1.0 : 0.0;  // Flag: False before True
  };
  struct Case {
    const char* sort;
    std::vector<std::pair<std::string, bool>> keys;  // field, descending
  } const cases[] = {
      {"Small, Day", {{"Small", false}, {"Day", false}}},
      {"Day DESC, Small", {{"Day", true}, {"Small", false}}},
      {"Name, Flag DESC", {{"Name", false}, {"Flag", true}}},
      {"Real DESC", {{"Real", true}}},
      {"Flag, Name DESC, Real", {{"Flag", false}, {"Name", true}, {"Real", false}}},
      {"Real, Small DESC, Day", {{"Real", false}, {"Small", true}, {"Day", false}}},
      {"Real, Real DESC, Small", {{"Real", false}, {"Real", true}, {"Small", false}}},  // too wide to pack
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    std::vector<int> expected(kRows);
    for (int i = 0; i < kRows; ++i) expected[i] = i + 1;
    std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) {
      for (const auto& [field, desc] : c.keys) {
        const Row& x = rows[a - 1];
        const Row& y = rows[b - 1];
        int d = 0;
        if (field == "Name") {
          const auto lx = x.name ? std::optional<QString>(x.name->toLower()) : std::nullopt;
          const auto ly = y.name ? std::optional<QString>(y.name->toLower()) : std::nullopt;
          d = cmp(lx, ly);
        } else {
          d = cmp(keyOf(x, field), keyOf(y, field));
        }
        if (d != 0) return desc ? d > 0 : d < 0;
      }
      return false;
    });
    rs->setSort(QString::fromLatin1(c.sort));
    EXPECT_EQ(adotest::ids(rs), expected);
  }
}

TEST(RecordsetCursor, BookmarksSurviveFilterSortAndClone) {
  auto rs = adotest::deals();
  rs->setAbsolutePosition(4);
  const Bookmark b4 = rs->bookmark();
  rs->setAbsolutePosition(7);
  const Bookmark b7 = rs->bookmark();

  rs->setSort("TradeID DESC");
  rs->setBookmark(b4);
  EXPECT_EQ(rs->value("TradeID").toInt32(), 4);
  EXPECT_EQ(rs->absolutePosition(), 5);
  rs->setFilter("Ccy = 3 OR Ccy = 5");
  rs->setBookmark(b7);
  EXPECT_EQ(rs->value("TradeID").toInt32(), 7);
  EXPECT_EQ(rs->absolutePosition(), 1);
  rs->setFilter("Ccy = 840");
  EXPECT_EQ(errorOf([&] { rs->setBookmark(b7); }), 3001);  // outside the filter
  EXPECT_EQ(rs->valueAt(b7, 0).toInt32(), 7);              // still readable directly
  EXPECT_EQ(errorOf([&] { rs->setBookmark(0); }), 3001);
  EXPECT_EQ(errorOf([&] { rs->setBookmark(1000); }), 3001);

  // A clone has its own cursor, filter and sort, and accepts the source's bookmarks.
  auto c = rs->clone();
  EXPECT_TRUE(c->filter().isEmpty());
  EXPECT_TRUE(c->sort().isEmpty());
  EXPECT_EQ(c->recordCount(), 8);
  EXPECT_EQ(c->absolutePosition(), 1);
  c->setBookmark(b7);
  EXPECT_EQ(c->value("TradeID").toInt32(), 7);
  EXPECT_EQ(rs->recordCount(), 3);
  EXPECT_EQ(rs->visibleRows(), (std::vector<Bookmark>{8, 3, 1}));

  // Changes through one are seen by the other; the clone outlives its source.
  c->setValue("UserName", "Changed");
  c->update();
  rs->clearFilter();
  rs->setBookmark(b7);
  EXPECT_EQ(rs->value("UserName").toString(), QStringLiteral("Changed"));
  c->deleteCurrent();
  EXPECT_EQ(rs->recordCount(), 7);
  EXPECT_EQ(errorOf([&] { rs->valueAt(b7, 0); }), 3001);
  std::weak_ptr<Recordset> weakSource = rs;
  rs.reset();
  EXPECT_TRUE(weakSource.expired());
  c->moveFirst();
  EXPECT_EQ(c->recordCount(), 7);
  EXPECT_EQ(c->valueAt(b4, 0).toInt32(), 4);
}

// A field read for many rows at once gives what valueAt gives row by row, in the
// order asked, for every kind of field and its nulls; equal texts share one string,
// so a reader can tell them equal by their data.
TEST(RecordsetCursor, ValuesOfAFieldForManyRowsMatchValueAt) {
  auto rs = adotest::deals();
  rs->setSort("UserName DESC");
  std::vector<Bookmark> rows = rs->visibleRows();
  rows.push_back(rows.front());  // a row asked twice
  for (int col = 0; col < rs->fieldCount(); ++col) {
    std::vector<kv::Value> got(rows.size());
    rs->valuesAt(rows.data(), rows.size(), col, got.data());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const kv::Value want = rs->valueAt(rows[i], col);
      EXPECT_TRUE(got[i].sameAs(want) && got[i].type() == want.type())
          << qPrintable(rs->fieldName(col)) << " bookmark " << rows[i];
    }
    // As codes: the same values, each text once.
    std::vector<std::uint32_t> codes(rows.size());
    std::vector<kv::Value> values{kv::Value(QStringLiteral("kept"))};
    rs->codesAt(rows.data(), rows.size(), col, codes.data(), values);
    EXPECT_EQ(values.front().toStringOr(), "kept");
    std::map<QString, std::uint32_t> codeOfText;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_LT(codes[i], values.size());
      const kv::Value& v = values[codes[i]];
      EXPECT_TRUE(v.sameAs(got[i]) && v.type() == got[i].type()) << qPrintable(rs->fieldName(col)) << " bookmark " << rows[i];
      if (v.isString()) {
        EXPECT_EQ(codeOfText.try_emplace(v.toStringOr(), codes[i]).first->second, codes[i]);
      }
    }
  }
  const int bank = rs->fieldIndex(QStringLiteral("Bank1ID"));
  const std::vector<Bookmark> deut{1, 6};  // both "DEUT"
  std::vector<kv::Value> texts(2);
  rs->valuesAt(deut.data(), deut.size(), bank, texts.data());
  EXPECT_EQ(std::get<QString>(texts[0].raw()).constData(), std::get<QString>(texts[1].raw()).constData());

  // A field of any type: texts shared the same way, other values as they are.
  auto mixed = Recordset::create();
  mixed->appendField("Any", adVariant, 0, adFldIsNullable);
  mixed->open();
  for (const kv::Value& v : {kv::Value(QStringLiteral("a")), kv::Value(std::int64_t{5}), kv::Value::null(),
                             kv::Value(QStringLiteral("a")), kv::Value(2.5)})
    mixed->appendRow({v});
  const std::vector<Bookmark> all = mixed->visibleRows();
  std::vector<kv::Value> any(all.size());
  mixed->valuesAt(all.data(), all.size(), 0, any.data());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const kv::Value want = mixed->valueAt(all[i], 0);
    EXPECT_TRUE(any[i].sameAs(want) && any[i].type() == want.type()) << i;
  }
  EXPECT_EQ(std::get<QString>(any[0].raw()).constData(), std::get<QString>(any[3].raw()).constData());

  // Equal texts appended as strings of their own are stored as one; one written in
  // place stays its own string, and the read still gives the shared one for it.
  auto names = Recordset::create();
  names->appendField("Name", adVariant, 0, adFldIsNullable);
  names->open();
  const auto text = [](const char* s) { return kv::Value(QString::fromLatin1(s)); };
  for (const char* s : {"Smith", "Jones", "Smith", "Brown", "Jones"}) names->appendRow({text(s)});
  const auto dataOf = [](const kv::Value& v) { return std::get<QString>(v.raw()).constData(); };
  EXPECT_EQ(dataOf(names->valueAt(1, 0)), dataOf(names->valueAt(3, 0)));
  EXPECT_EQ(dataOf(names->valueAt(2, 0)), dataOf(names->valueAt(5, 0)));
  names->setAbsolutePosition(4);
  names->setValue(0, text("Smith"));
  names->update();
  EXPECT_NE(dataOf(names->valueAt(4, 0)), dataOf(names->valueAt(1, 0)));
  const std::vector<Bookmark> named = names->visibleRows();
  std::vector<kv::Value> read(named.size());
  names->valuesAt(named.data(), named.size(), 0, read.data());
  const std::vector<QString> want{"Smith", "Jones", "Smith", "Smith", "Jones"};
  for (std::size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i].toStringOr(), want[i]) << i;
  EXPECT_EQ(dataOf(read[0]), dataOf(read[3]));
  EXPECT_EQ(dataOf(read[2]), dataOf(read[3]));

  // A deleted row stops the read with the bookmark's error.
  rs->setBookmark(6);
  rs->deleteCurrent();
  EXPECT_EQ(errorOf([&] { rs->valuesAt(deut.data(), deut.size(), bank, texts.data()); }), 3001);
  EXPECT_NE(errorOf([&] { rs->valuesAt(deut.data(), 1, 99, texts.data()); }), 0);  // no such field
}

TEST(RecordsetCursor, DeleteAndMoveInBothDirections) {
  auto rs = adotest::deals();
  rs->setAbsolutePosition(3);
  rs->deleteCurrent();
  EXPECT_EQ(errorOf([&] { rs->deleteCurrent(); }), 3021);
  rs->movePrevious();
  EXPECT_EQ(rs->value("TradeID").toInt32(), 2);
  rs->moveNext();
  EXPECT_EQ(rs->value("TradeID").toInt32(), 4);
  rs->deleteCurrent();
  rs->move(2);
  EXPECT_EQ(rs->value("TradeID").toInt32(), 6);
  EXPECT_EQ(ids(rs), (std::vector<int>{1, 2, 5, 6, 7, 8}));
  // Deleting the last row and moving on reaches EOF.
  rs->moveLast();
  rs->deleteCurrent();
  rs->moveNext();
  EXPECT_TRUE(rs->eof());
  EXPECT_EQ(rs->recordCount(), 5);
}

TEST(RecordsetCursor, BulkAppendIsAllOrNothing) {
  auto rs = adotest::deals();
  std::vector<kv::Value> row(12, kv::Value::null());
  row[0] = kv::Value(9);
  row[5] = kv::Value("BANK");
  row[9] = kv::Value("x");
  row[1] = kv::Value(100000);  // SmallInt overflow after TradeID was stored
  EXPECT_EQ(errorOf([&] { rs->appendRow(row); }), kv::err::Overflow);
  EXPECT_EQ(errorOf([&] { rs->appendRow({kv::Value(1)}); }), 3001);
  EXPECT_EQ(rs->recordCount(), 8);
  row[1] = kv::Value(std::int16_t{7});
  const Bookmark b = rs->appendRow(row);
  EXPECT_EQ(b, 9);
  EXPECT_EQ(rs->valueAt(b, 0).toInt32(), 9);
  EXPECT_EQ(rs->valueAt(b, 1).toInt32(), 7);
  EXPECT_TRUE(rs->valueAt(b, 2).isNull());
  EXPECT_EQ(rs->valueAt(b, 5).toString(), QStringLiteral("BANK"));
  EXPECT_EQ(ids(rs), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// A block of rows given field by field: a value that a field cannot take ends the
// block at its row in every field, whichever field refuses first, and every field
// keeps the same rows.
TEST(RecordsetCursor, BlockAppendByFieldsKeepsTheRowsBeforeARefusedValue) {
  const kv::Value null = kv::Value::null();
  const auto block = [&](int rows) {
    std::vector<std::vector<kv::Value>> f(12, std::vector<kv::Value>(static_cast<std::size_t>(rows), null));
    for (int i = 0; i < rows; ++i) {
      f[0][i] = kv::Value(100 + i);
      f[1][i] = kv::Value(std::int16_t(i));
      f[5][i] = kv::Value(QStringLiteral("B%1").arg(i));
    }
    return f;
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<std::vector<kv::Value>>&)> spoil;
    int error;  // 0: stored whole
    int kept;
  };
  const std::vector<Case> cases = {
      {"stored whole", [](auto&) {}, 0, 4},
      {"a late field refuses row 2", [](auto& f) { f[1][2] = kv::Value(100000); }, kv::err::Overflow, 2},
      {"an early field refuses a later row than a late field",
       [](auto& f) {
         f[1][3] = kv::Value(100000);
         f[11][1] = kv::Value(QStringLiteral("not a number"));
       },
       kv::err::TypeMismatch, 1},
      {"the first row refused", [](auto& f) { f[0][0] = kv::Value(QStringLiteral("x")); }, kv::err::TypeMismatch, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rs = adotest::deals();
    auto f = block(4);
    c.spoil(f);
    EXPECT_EQ(errorOf([&] { EXPECT_EQ(rs->appendColumns(f), 4u); }), c.error);
    EXPECT_EQ(rs->recordCount(), 8 + c.kept);
    const std::vector<Bookmark> rows = rs->visibleRows();
    for (int i = 0; i < c.kept; ++i) {
      EXPECT_EQ(rs->valueAt(rows[8 + i], 0).toInt32(), 100 + i);
      EXPECT_EQ(rs->valueAt(rows[8 + i], 5).toString(), QStringLiteral("B%1").arg(i));
      EXPECT_TRUE(rs->valueAt(rows[8 + i], 2).isNull());
    }
    // Every field has the same rows: a row added now is read back whole, not Null.
    std::vector<kv::Value> row(12, kv::Value(std::int16_t(1)));
    row[3] = row[4] = kv::Value(adotest::day(2026, 1, 2));
    row[5] = row[9] = row[10] = kv::Value(QStringLiteral("r"));
    const Bookmark b = rs->appendRow(row);
    EXPECT_EQ(b, 9 + c.kept);
    for (int col = 0; col < 12; ++col) EXPECT_FALSE(rs->valueAt(b, col).isNull()) << col;
  }

  auto rs = adotest::deals();
  auto uneven = block(3);
  uneven[4].pop_back();
  EXPECT_EQ(errorOf([&] { rs->appendColumns(uneven); }), 3001);
  EXPECT_EQ(errorOf([&] { rs->appendColumns({{kv::Value(1)}}); }), 3001);
  EXPECT_EQ(rs->recordCount(), 8);
}

// Texts written again and again into the same rows (as a live feed writes its last
// value): every row and a clone read the last text written, through shorter, longer,
// empty and Null texts, and the table keeps room for about one text a row, not one a
// write.
TEST(RecordsetCursor, TextsRewrittenInPlaceKeepTheTableSmall) {
  auto rs = adotest::deals();
  auto clone = rs->clone();
  const int bank = rs->fieldIndex(QStringLiteral("Bank1ID"));
  const std::vector<Bookmark> rows = rs->visibleRows();
  std::vector<kv::Value> last(rows.size());
  const std::size_t before = rs->memoryUsage();
  for (int write = 0; write < 20000; ++write) {
    const std::size_t i = static_cast<std::size_t>(write) % rows.size();
    kv::Value text;
    switch (write % 7) {
      case 0: text = kv::Value(QString(40 + write % 13, QLatin1Char('x'))); break;  // longer
      case 1: text = kv::Value(QString()); break;
      case 2: text = kv::Value::null(); break;
      default: text = kv::Value(QStringLiteral("1.%1\t1.%2").arg(write).arg(write + 2)); break;
    }
    rs->setBookmark(rows[i]);
    rs->setValue(bank, text);
    rs->update();
    last[i] = text;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const kv::Value& want = last[i];
    for (const auto& r : {rs, clone}) {
      const kv::Value got = r->valueAt(rows[i], bank);
      EXPECT_EQ(got.isNull(), want.isNull());
      if (!want.isNull()) {
        EXPECT_EQ(got.toString(), want.toString());
      }
    }
  }
  EXPECT_LT(rs->memoryUsage(), before + 16 * 1024) << "from " << before;
}

TEST(RecordsetCursor, ResultSetChain) {
  auto first = adotest::deals();
  auto second = adotest::deals();
  first->setNextRecordset(second);
  EXPECT_EQ(first->nextRecordset(), second);
  EXPECT_EQ(second->nextRecordset(), nullptr);
}

}  // namespace
