// The rate folder's files and the inverted-currency list.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "ostrelfixture.h"
#include "ratebook.h"

namespace {

using kv::ostrel::RateBook;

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

}  // namespace
