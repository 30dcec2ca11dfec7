// Recordset files: every field type survives a round trip; damaged, truncated and
// foreign files give a clear error; a failed save leaves the old file intact.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QObject>

#include <functional>

#include "recordset_fixture.h"
#include "support/testenv.h"

using namespace kv::ado;

namespace {

// Every file these tests write goes under the sandbox folder, which is the folder the
// leftover-file check at the end of AFailedSaveLeavesTheOldFile scans.
QString tempFile(const QString& name) { return kvtest::sandboxDir() + QStringLiteral("/") + name; }

// This uses EXPECT rather than ASSERT because gtest's ASSERT cannot return from a function that
// returns a value; if the open fails, the failure is recorded and the empty result of readAll is
// returned.
QByteArray readAll(const QString& path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return f.readAll();
}

// Truncate makes a shorter damaged copy fully replace a longer one written earlier to the same
// path. A failed ASSERT returns only from this helper, so the caller's loop goes on.
void writeAll(const QString& path, const QByteArray& data) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(data);
}

// Builds one field per listed type, twenty in all, each with size 10 and nullable. It then adds
// rows in this order: a row of edge values, a row that is all Null, a row that is all zero or
// empty, and seven rows that set only the Variant field. That makes ten rows, and the Variant
// column must keep a different kind of value on each of its rows.
RecordsetPtr everyType() {
  struct F {
    const char* name;
    DataType type;
  } fields[] = {
      {"TinyInt", adTinyInt},   {"UTinyInt", adUnsignedTinyInt}, {"SmallInt", adSmallInt}, {"Integer", adInteger},
      {"BigInt", adBigInt},     {"Single", adSingle},            {"Double", adDouble},     {"Numeric", adNumeric},
      {"Currency", adCurrency}, {"Date", adDate},                {"Stamp", adDBTimeStamp}, {"Boolean", adBoolean},
      {"BSTR", adBSTR},         {"Char", adChar},                {"WChar", adWChar},       {"VarChar", adVarChar},
      {"LongVarChar", adLongVarChar}, {"VarWChar", adVarWChar}, {"LongVarWChar", adLongVarWChar},
      {"Variant", adVariant},
  };
  auto rs = Recordset::create();
  for (const auto& f : fields) rs->appendField(f.name, f.type, 10, adFldIsNullable);
  rs->open();
  const QString longText(70000, u'x');  // longer than a one-unit length prefix holds
  const auto when = adotest::day(2026, 3, 2, 13.5);
  // The values sit at the edges of their types. -9007199254740993 is one below -2^53, so a pass
  // through double would change it. The Currency is near the smallest scaled value. 1899-12-30 is
  // serial zero. The strings are non-ASCII, hold a quote, or hold tabs and newlines, and
  // LongVarWChar gets a null QString.
  rs->appendRow({kv::Value(std::int16_t{-128}), kv::Value(std::uint8_t{255}), kv::Value(std::int16_t{-32768}),
                 kv::Value(std::int32_t{2147483647}), kv::Value(std::int64_t{-9007199254740993}), kv::Value(1.5f),
                 kv::Value(-2.25e-300), kv::Value(123.456), kv::Value(kv::Currency::fromScaled(-922337203685477580)),
                 kv::Value(when), kv::Value(adotest::day(1899, 12, 30)), kv::Value(true), kv::Value("Grüße"),
                 kv::Value("O'Brien"), kv::Value("[BID,ASK]"), kv::Value("a\tb\nc"), kv::Value(longText),
                 kv::Value(QStringLiteral("Москва")), kv::Value(QString()), kv::Value(kv::Currency::fromScaled(12345))});
  // The count must match the twenty fields appended above.
  std::vector<kv::Value> nulls(20, kv::Value::null());
  rs->appendRow(nulls);
  rs->appendRow({kv::Value(std::int16_t{0}), kv::Value(std::uint8_t{0}), kv::Value(std::int16_t{0}), kv::Value(0),
                 kv::Value(std::int64_t{0}), kv::Value(0.0f), kv::Value(0.0), kv::Value(0.0),
                 kv::Value(kv::Currency{}), kv::Value(kv::Date{}), kv::Value(kv::Date{}), kv::Value(false),
                 kv::Value(""), kv::Value(""), kv::Value(""), kv::Value(""), kv::Value(""), kv::Value(""),
                 kv::Value(""), kv::Value()});
  // Each value goes only into field 19, the Variant, and every other field is Null.
  for (const kv::Value& v : {kv::Value("text"), kv::Value(when), kv::Value(true), kv::Value(std::int64_t{7}),
                             kv::Value(2.5f), kv::Value(std::uint8_t{9}), kv::Value(std::int16_t{-3})}) {
    std::vector<kv::Value> row(20, kv::Value::null());
    row[19] = v;
    rs->appendRow(row);
  }
  return rs;
}

// Fields are compared by name, type, size and attributes. Rows are then paired by their position
// in each visible order, and values are paired with sameAs, so a change of kind counts as a
// difference. The failure message names the row, the field and both type names.
void expectSameRows(const RecordsetPtr& a, const RecordsetPtr& b) {
  ASSERT_EQ(a->fieldCount(), b->fieldCount());
  for (int c = 0; c < a->fieldCount(); ++c) {
    EXPECT_EQ(a->fieldName(c), b->fieldName(c));
    EXPECT_EQ(a->fieldType(c), b->fieldType(c));
    EXPECT_EQ(a->definedSize(c), b->definedSize(c));
    EXPECT_EQ(a->fieldAttributes(c), b->fieldAttributes(c));
  }
  const auto ra = a->visibleRows(), rb = b->visibleRows();
  ASSERT_EQ(ra.size(), rb.size());
  for (std::size_t r = 0; r < ra.size(); ++r) {
    for (int c = 0; c < a->fieldCount(); ++c) {
      const kv::Value x = a->valueAt(ra[r], c), y = b->valueAt(rb[r], c);
      EXPECT_TRUE(x.sameAs(y)) << "row " << r << " field " << a->fieldName(c).toStdString() << ": "
                               << x.typeName().toStdString() << " vs " << y.typeName().toStdString();
    }
  }
}

TEST(RecordsetFile, EveryTypeRoundTrips) {
  auto rs = everyType();
  const QString path = tempFile("every.kvrs");
  rs->save(path);
  auto back = Recordset::load(path);
  EXPECT_EQ(back->state(), adStateOpen);
  EXPECT_EQ(back->recordCount(), rs->recordCount());
  expectSameRows(rs, back);
  // Null and the empty string stay apart.
  EXPECT_TRUE(back->valueAt(2, 15).isNull());
  EXPECT_EQ(back->valueAt(3, 15).type(), kv::VarType::String);
  // The Variant in the third row was built as kv::Value(), and its Empty must not come back as
  // Null.
  EXPECT_TRUE(back->valueAt(3, 19).isEmpty());
  // The loaded recordset is a full recordset: it can be filtered and extended.
  back->setFilter("VarWChar = ''");
  // VarWChar is "Москва" in row 1, Null in row 2 and in the seven Variant rows, and '' only in row
  // 3, so exactly one row matches.
  EXPECT_EQ(back->recordCount(), 1);
  back->addNew();
  back->setValue("Integer", 5);
  back->update();
  back->clearFilter();
  // The ten saved rows plus the one added under the filter give eleven once the filter is gone.
  EXPECT_EQ(back->recordCount(), rs->recordCount() + 1);
}

TEST(RecordsetFile, SavesTheRowsUnderTheFilterInTableOrder) {
  auto rs = adotest::deals();
  // "Ccy = 840 OR Ccy = 3" selects TradeIDs 1, 3, 6, 7 and 8. Deleting bookmark 6 leaves 1, 3, 7
  // and 8, which come back ascending even though the sort is DESC.
  rs->setFilter("Ccy = 840 OR Ccy = 3");
  rs->setSort("TradeID DESC");
  rs->setBookmark(6);
  rs->deleteCurrent();
  const QString path = tempFile("filtered.kvrs");
  rs->save(path);
  auto back = Recordset::load(path);
  EXPECT_TRUE(back->filter().isEmpty());
  EXPECT_EQ(adotest::ids(back), (std::vector<int>{1, 3, 7, 8}));
  back->moveFirst();
  EXPECT_EQ(back->value("UserName").toString(), QStringLiteral("O'Brien"));
  // A scaled Currency holds the amount times 10000, so 1,000,000 is stored as 10,000,000,000.
  EXPECT_EQ(back->value("Volume").toCurrency().scaled, 1000000LL * 10000);

  // No row under the filter: the fields alone come back, as an empty recordset.
  rs->setFilter("Ccy = 1");
  rs->save(path);
  back = Recordset::load(path);
  // Twelve is the field count of the deals fixture, and field 6 is its Currency column.
  EXPECT_EQ(back->fieldCount(), 12);
  EXPECT_EQ(back->fieldType(6), adCurrency);
  EXPECT_TRUE(back->bof() && back->eof());
}

// Returns the automation error number, or 0 if the load succeeds. Exceptions of any other type
// reach the test uncaught.
int loadError(const QString& path, QString* description = nullptr) {
  try {
    Recordset::load(path);
  } catch (const kv::AutomationError& e) {
    if (description) *description = e.description();
    return e.number();
  }
  return 0;
}

TEST(RecordsetFile, DamagedFilesGiveAClearError) {
  const QString good = tempFile("good.kvrs");
  adotest::deals()->save(good);
  const QByteArray bytes = readAll(good);
  // The cases below cut at 12 bytes and write to byte 8, and both spots must lie inside the file.
  ASSERT_GT(bytes.size(), 40);

  struct Case {
    const char* name;
    std::function<QByteArray(QByteArray)> damage;
    const char* fragment;
  } cases[] = {
      {"empty", [](QByteArray) { return QByteArray(); }, "is not a recordset file"},
      {"foreign", [](QByteArray) { return QByteArray("TradeID;Ccy\n1;840\n"); }, "is not a recordset file"},
      {"header only", [](QByteArray b) { return b.left(12); }, "truncated"},
      {"half", [](QByteArray b) { return b.left(b.size() / 2); }, "truncated"},
      {"last byte missing", [](QByteArray b) { return b.left(b.size() - 1); }, "truncated"},
      {"extra byte", [](QByteArray b) { return b + 'x'; }, "extra data"},
      {"payload bit flipped", [](QByteArray b) { b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x10); return b; },
       "checksum does not match"},
      {"checksum changed", [](QByteArray b) { b[b.size() - 1] = static_cast<char>(b[b.size() - 1] ^ 1); return b; },
       "checksum does not match"},
      {"newer version", [](QByteArray b) { b[8] = 9; return b; }, "version 9"},
  };
  const QString bad = tempFile("bad.kvrs");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(bad, c.damage(bytes));
    QString description;
    // Every damaged case gives ReadFile. Only a missing path or a folder gives OpeningFile, as
    // shown below.
    EXPECT_EQ(loadError(bad, &description), adoerr::ReadFile);
    EXPECT_TRUE(description.contains(QString::fromUtf8(c.fragment))) << description.toStdString();
    // Each message also names the file that failed.
    EXPECT_TRUE(description.contains(bad));
  }
  // Cut at every length: always an error, never a crash or a partial table.
  for (int len = 0; len < bytes.size(); ++len) {
    writeAll(bad, bytes.left(len));
    ASSERT_EQ(loadError(bad), adoerr::ReadFile) << "cut at " << len;
  }
  QString description;
  // A path that cannot be opened is reported differently from a file that opens but is wrong.
  EXPECT_EQ(loadError(tempFile("missing.kvrs"), &description), adoerr::OpeningFile);
  EXPECT_TRUE(description.contains(QStringLiteral("does not exist")));
  EXPECT_EQ(loadError(kvtest::sandboxDir()), adoerr::OpeningFile);  // a folder
}

TEST(RecordsetFile, AFailedSaveLeavesTheOldFile) {
  const QString path = tempFile("kept.kvrs");
  adotest::deals()->save(path);
  const QByteArray before = readAll(path);

  auto rs = Recordset::create();
  rs->appendField("Obj", adVariant);
  rs->open();
  // The row holds a kv::Value::object, which the save cannot write, so the save fails partway,
  // after the field has been described.
  QObject owner;
  rs->appendRow({kv::Value::object(&owner)});
  try {
    rs->save(path);
    ADD_FAILURE() << "no error";
  } catch (const kv::AutomationError& e) {
    EXPECT_EQ(e.number(), adoerr::WriteFile);
    // The message names the field whose value could not be written.
    EXPECT_TRUE(e.description().contains(QStringLiteral("'Obj'")));
  }
  EXPECT_EQ(readAll(path), before);
  // Eight is the row count of the deals fixture that was saved first.
  EXPECT_EQ(Recordset::load(path)->recordCount(), 8);

  EXPECT_THROW(adotest::deals()->save(tempFile("no/such/folder/x.kvrs")), kv::AutomationError);
  // Files matching "*.kvrs.*" in the sandbox would be temporaries from a save, and a failed save
  // must not leave any behind.
  EXPECT_EQ(QDir(kvtest::sandboxDir()).entryList({QStringLiteral("*.kvrs.*")}, QDir::Files).size(), 0)
      << "no temporary files left behind";
}

}  // namespace
