// The rate folder's files, the rate table's lookup and the inverted-currency list.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <functional>
#include <optional>
#include <vector>

#include "ostrelfixture.h"
#include "ratebook.h"
#include "testenv.h"

namespace {

using kv::ado::Bookmark;
using kv::ostrel::RateBook;
namespace rf = kv::ostrel::rf;

class RateBookTest : public ostreltest::OstrelTest {
 protected:
  QStringList listed(RateBook& book) {
    QStringList out;
    auto rs = book.invertedList();
    for (auto b : rs->visibleRows())
      out << rs->valueAt(b, 0).toString() + QLatin1Char('/') + QString::number(rs->valueAt(b, 1).toInt32());
    return out;
  }
};

TEST_F(RateBookTest, FilesFollowTheFolderWithOneSeparator) {
  EXPECT_EQ(RateBook::filePath(QStringLiteral("/data/rates"), QStringLiteral("RateBase.adtg")),
            QStringLiteral("/data/rates/RateBase.adtg"));
  EXPECT_EQ(RateBook::filePath(QStringLiteral("/"), QStringLiteral("RateBase.adtg")), QStringLiteral("/RateBase.adtg"));
  RateBook book(folder() + QLatin1Char('/'));
  EXPECT_EQ(book.rateFilePath(), folder() + QStringLiteral("/RateBase.adtg"));
  EXPECT_EQ(book.invertedFilePath(), folder() + QStringLiteral("/RateInvert.adtg"));
}

TEST_F(RateBookTest, ANewListHoldsTheFixedEntriesWhichInvertNothing) {
  RateBook book(folder());
  book.OpenInvertedList();  // no file yet
  EXPECT_TRUE(logText().contains(QStringLiteral("Error open file '") + book.invertedFilePath()));
  EXPECT_EQ(listed(book), (QStringList{"AUD/2", "EUR/2", "GBP/2"}));
  for (const char* ccy : {"GBP", "EUR", "AUD", "NZD"}) EXPECT_TRUE(book.IsNotInverted(ccy, false)) << ccy;
  EXPECT_FALSE(book.IsNotInverted("gbp", true));

  book.AddInverted("nzd", 0);
  book.AddInverted("NZD", 0);  // already there
  book.AddInverted("NZDX", 0);
  EXPECT_EQ(listed(book), (QStringList{"AUD/2", "EUR/2", "GBP/2", "NZD/0"}));
  EXPECT_FALSE(book.IsNotInverted("NZD", false));
  const auto rs = book.invertedList();
  EXPECT_TRUE(rs->valueAt(rs->visibleRows().back(), 2).toDate().toQDate() == QDate::currentDate());

  book.DeleteInverted(3);  // GBP is fixed and stays
  book.DeleteInverted(4);
  EXPECT_EQ(listed(book), (QStringList{"AUD/2", "EUR/2", "GBP/2"}));
}

TEST_F(RateBookTest, TheListIsSavedAndReadBackAndADamagedListStartsAgain) {
  {
    RateBook book(folder());
    book.CreateInvertedList();
    book.AddInverted("SEK", 0);
    book.SaveInvertedList();
  }
  {
    RateBook book(folder());
    book.OpenInvertedList();  // in the order of the file, which is the order the rows were added
    EXPECT_EQ(listed(book), (QStringList{"GBP/2", "EUR/2", "AUD/2", "SEK/0"}));
    EXPECT_FALSE(book.IsNotInverted("SEK", false));
  }
  QFile f(RateBook::filePath(folder(), QStringLiteral("RateInvert.adtg")));
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  f.seek(f.size() / 2);
  f.write("xxxx");
  f.close();
  RateBook book(folder());
  book.OpenInvertedList();
  EXPECT_TRUE(logText().contains(QStringLiteral("Error Number 3003")));
  EXPECT_EQ(listed(book), (QStringList{"AUD/2", "EUR/2", "GBP/2"}));
}

// The rate tables are the user's alone: a folder of the suite's 0700, the files 0600,
// also where an older version left them readable by others.
TEST_F(RateBookTest, RateFilesAreTheUsersAlone) {
  const auto mode = [](const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
  };
  const QString dir = folder() + QStringLiteral("/rates");
  ASSERT_TRUE(QDir().mkpath(dir));
  ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
  const QByteArray saved = qgetenv("KV_RATE_FOLDER");
  qputenv("KV_RATE_FOLDER", dir.toLocal8Bit());
  EXPECT_EQ(RateBook::defaultFolder(), dir);
  if (saved.isNull()) qunsetenv("KV_RATE_FOLDER");
  else qputenv("KV_RATE_FOLDER", saved);
  EXPECT_EQ(mode(dir), 0700u);

  RateBook book(dir);
  book.CreateRateTable();
  book.rateTable()->appendRow({kv::Value("EUR"), kv::Value(kv::Date::today()), kv::Value(1.1), kv::Value(1.2),
                               kv::Value(std::int32_t(1)), kv::Value::null(), kv::Value::null(), kv::Value(std::int32_t(0)),
                               kv::Value(QString()), kv::Value(std::int32_t(0)), kv::Value::null(), kv::Value(std::int32_t(1))});
  book.SaveRateTable();
  EXPECT_EQ(mode(book.rateFilePath()), 0600u);
  ASSERT_EQ(::chmod(QFile::encodeName(book.rateFilePath()).constData(), 0644), 0);
  book.SaveRateTable();
  EXPECT_EQ(mode(book.rateFilePath()), 0600u);
  book.CreateInvertedList();
  book.SaveInvertedList();
  EXPECT_EQ(mode(book.invertedFilePath()), 0600u);
  EXPECT_EQ(mode(book.rateFilePath() + QStringLiteral(".lock")), 0600u);
}

TEST_F(RateBookTest, AFailedSaveIsLoggedAndTheTableStays) {
  RateBook book(folder());
  book.CreateRateTable();
  book.rateTable()->appendRow({kv::Value("EUR"), kv::Value(kv::Date::today()), kv::Value(1.1), kv::Value(1.2),
                               kv::Value(std::int32_t(1)), kv::Value::null(), kv::Value::null(), kv::Value(std::int32_t(0)),
                               kv::Value(QString()), kv::Value(std::int32_t(0)), kv::Value::null(), kv::Value(std::int32_t(1))});
  ASSERT_TRUE(QDir(folder()).mkdir(QStringLiteral("RateBase.adtg")));  // in the way of the file
  book.SaveRateTable();
  EXPECT_TRUE(logText().contains(QStringLiteral("Error store Main recordset. "))) << qPrintable(logText());
  EXPECT_EQ(book.rateTable()->recordCount(), 1);
}

// A save that the system refuses half-way (the file may grow no further, as on a full
// disk) is logged with the system's reason, and the file saved before stays whole:
// for a table written in one piece and for one small enough to be held back until
// the file is complete.
TEST_F(RateBookTest, ASaveCutShortLogsTheSystemsReasonAndKeepsTheFile) {
  for (const int added : {400, 60}) {
    SCOPED_TRACE(added);
    QDir(folder()).removeRecursively();
    QDir().mkpath(folder());
    RateBook book(folder());
    book.CreateRateTable();
    auto addRows = [&](int from, int count) {
      for (int i = from; i < from + count; ++i)
        book.rateTable()->appendRow({kv::Value(QStringLiteral("C%1").arg(i, 3, 10, QLatin1Char('0'))), kv::Value(kv::Date::today()),
                                     kv::Value(1.1), kv::Value(1.2), kv::Value(std::int32_t(1)), kv::Value::null(), kv::Value::null(),
                                     kv::Value(std::int32_t(0)), kv::Value(QStringLiteral("a link item of some length")),
                                     kv::Value(std::int32_t(0)), kv::Value::null(), kv::Value(std::int32_t(1))});
    };
    addRows(0, 5);
    book.SaveRateTable();
    QFile saved(book.rateFilePath());
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray before = saved.readAll();
    saved.close();
    addRows(5, added);
    const QString whole = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("whole.adtg"));
    book.rateTable()->save(whole);
    const qint64 limit = before.size() + 4096;
    ASSERT_GT(QFileInfo(whole).size(), limit);
    const QStringList files = QDir(folder()).entryList(QDir::Files | QDir::Hidden);
    const qsizetype logged = logText().size();
    {
      // Files of this process may grow a little past the saved one (the log stays
      // below that); the signal for a larger file is ignored, so the write fails.
      struct rlimit old {};
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
      struct rlimit small = old;
      small.rlim_cur = static_cast<rlim_t>(limit);
      void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      book.SaveRateTable();
      ::setrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, oldHandler);
    }
    const QString log = logText().mid(logged);
    EXPECT_TRUE(log.contains(QStringLiteral("Error store Main recordset. ")));
    EXPECT_TRUE(log.contains(QString::fromLocal8Bit(std::strerror(EFBIG)))) << qPrintable(log);
    EXPECT_FALSE(log.contains(QStringLiteral("Unknown error"))) << qPrintable(log);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), before);
    saved.close();
    EXPECT_EQ(book.rateTable()->recordCount(), 5 + added);
    // No temporary file left.
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files | QDir::Hidden).join(QLatin1Char(' ')).toStdString(),
              files.join(QLatin1Char(' ')).toStdString());
  }
}

// The lookup by currency and value date follows every change of the table: rows added
// (here and through a clone, as the window's grid does), deleted, a currency or a date
// edited, a new sort, a reload. Of several matching rows the first in the table's
// current order answers. Each step changes the table, then every pair is asked.
TEST_F(RateBookTest, ThePairLookupFollowsEveryChangeOfTheTable) {
  const QDate d1(2026, 3, 2), d2(2026, 3, 3), d3(2026, 3, 4);
  RateBook book(folder());
  book.CreateRateTable();
  const auto add = [&](const kv::ado::RecordsetPtr& rs, const char* ccy, kv::Date date, int rang) {
    rs->addNew();
    rs->setValue(QString::fromLatin1(rf::Ccy), kv::Value(QString::fromLatin1(ccy)));
    rs->setValue(QString::fromLatin1(rf::ValueDate), kv::Value(date));
    rs->setValue(QString::fromLatin1(rf::Bid), kv::Value(1.0));
    rs->setValue(QString::fromLatin1(rf::Ask), kv::Value(1.1));
    rs->setValue(QString::fromLatin1(rf::State), kv::Value(std::int32_t(1)));
    rs->setValue(QString::fromLatin1(rf::Link), kv::Value(std::int32_t(0)));
    rs->setValue(QString::fromLatin1(rf::Rang), kv::Value(std::int32_t(rang)));
    rs->update();
  };
  const auto edit = [](const kv::ado::RecordsetPtr& rs, Bookmark row, const char* field, const kv::Value& v) {
    rs->setBookmark(row);
    rs->setValue(QString::fromLatin1(field), v);
    rs->update();
  };
  const auto day = [](const QDate& d) { return kv::Date::fromQDate(d); };
  const auto rates = [&] { return book.rateTable(); };

  struct Ask {
    const char* ccy;
    QDate date;
    std::optional<Bookmark> row;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<Ask> asks;
  };
  const std::vector<Step> steps = {
      {"first rows",
       [&] {
         add(rates(), "EUR", day(d1), 1);                                  // 1
         add(rates(), "USD", day(d1), 1);                                  // 2
         add(rates(), "EUR", kv::Date::fromSerial(day(d2).serial + 0.75), 1);  // 3, with a time of day
         add(rates(), "gbp", day(d1), 1);                                  // 4
         add(rates(), "EUR", day(d1), 5);                                  // 5, a second EUR on d1
       },
       {{"EUR", d1, 1}, {"eur", d1, 1}, {"USD", d1, 2}, {"EUR", d2, 3}, {"GBP", d1, 4}, {"USD", d2, std::nullopt}}},
      {"a row added", [&] { add(rates(), "CHF", day(d2), 1); }, {{"CHF", d2, 6}, {"EUR", d1, 1}}},
      {"a row added through a clone", [&] { add(rates()->clone(), "JPY", day(d3), 1); }, {{"JPY", d3, 7}}},
      {"the first of two rows deleted",
       [&] {
         rates()->setBookmark(1);
         rates()->deleteCurrent();
       },
       {{"EUR", d1, 5}}},
      {"a currency edited", [&] { edit(rates(), 2, rf::Ccy, kv::Value(QStringLiteral("SEK"))); },
       {{"USD", d1, std::nullopt}, {"SEK", d1, 2}}},
      {"a date edited", [&] { edit(rates(), 3, rf::ValueDate, kv::Value(day(d3))); },
       {{"EUR", d2, std::nullopt}, {"EUR", d3, 3}, {"JPY", d3, 7}}},
      {"a currency edited through a clone", [&] { edit(rates()->clone(), 4, rf::Ccy, kv::Value(QStringLiteral("NOK"))); },
       {{"GBP", d1, std::nullopt}, {"NOK", d1, 4}}},
      {"a second row for a pair, added last", [&] { add(rates(), "EUR", day(d3), 9); }, {{"EUR", d3, 3}}},
      {"a sort that puts it first", [&] { rates()->setSort(QStringLiteral("Rang DESC")); }, {{"EUR", d3, 8}}},
      {"saved, then edited without saving",
       [&] {
         rates()->setSort(QString::fromLatin1(RateBook::kRateSort));
         book.SaveRateTable();
         edit(rates(), 5, rf::Ccy, kv::Value(QStringLiteral("AUD")));
       },
       {{"EUR", d1, std::nullopt}, {"AUD", d1, 5}}},
      // The file holds the rows in table order without the deleted one: row 5 is now 4.
      {"reloaded", [&] { book.OpenRateTable(); }, {{"EUR", d1, 4}, {"AUD", d1, std::nullopt}, {"SEK", d1, 1}}},
      {"a new empty table", [&] { book.CreateRateTable(); }, {{"EUR", d1, std::nullopt}, {"SEK", d1, std::nullopt}}},
      {"closed", [&] { book.closeRateTable(); }, {{"EUR", d1, std::nullopt}}},
  };
  for (const Step& step : steps) {
    step.change();
    for (const Ask& a : step.asks)
      EXPECT_EQ(book.findPair(QString::fromLatin1(a.ccy), a.date), a.row)
          << step.what << ": " << a.ccy << " " << qPrintable(a.date.toString(Qt::ISODate));
  }
}

}  // namespace
