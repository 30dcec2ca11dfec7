#pragma once
// Shared set-up of the rate-source tests: the common service object and a stand-in
// DDE server object registered by ProgID, a rate folder of the test's own, captured
// message boxes and the log of the rate source.

#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <vector>

#include "automation/value.h"
#include "frmrate.h"

namespace ostreltest {

// Stands in for KMDDEAPI.CommonDDE: records the calls it gets and raises the events a
// test asks for. Add raises InitItem at once, as the server does before Add returns.
class FakeDde : public QObject {
  Q_OBJECT
 public:
  static FakeDde* last;  // the object created last
  static bool conversationUp;  // what ActivateConversation answers

  FakeDde();
  ~FakeDde() override;

  Q_INVOKABLE bool ActivateDDE(bool Client, const QString& Service_Name, const QString& Topic_Name, qint32 DDE_TimeOut);
  Q_INVOKABLE bool DDEPerference(const kv::Value& ArrayOfCommand);
  Q_INVOKABLE bool ActivateConversation();
  Q_INVOKABLE QString Add(const QString& LinkItem, qint32 LinkID, qint16 Link_Mode = 2, qint32 Time_Out = -1);
  Q_INVOKABLE void Remove(const kv::Value& vntIndexKey);
  Q_INVOKABLE void ReinitAllItems(const kv::Value& NewArray);
  Q_INVOKABLE void Clear();
  Q_INVOKABLE bool DeActivateDDE();
  Q_INVOKABLE void EndWork();

  // Sends a value for an item as the server's SetNewValue (its LinkID when known).
  void send(const QString& item, const QString& value, int isError = 1, const QString& error = {});
  qint32 linkId(const QString& item) const;

  QStringList calls;                       // "Add EUR=,[BID,ASK] 3", "Remove ...", "Clear" ...
  std::vector<std::pair<QString, qint32>> links;  // the subscribed items
  std::vector<std::pair<QString, qint32>> lastTable;  // the last ReinitAllItems table
  QString service, topic;
  kv::Value startUp;

 signals:
  void InitItem(const QString& New_Link);
  void SetNewValue(qint32 Link_ID, const QString& Link_Item, const QString& New_Value, qint16 is_Error,
                   const QString& Error_Descr);
  void SendMessage(const QString& MessageText);
  void Disconnect();
  void Connect();
  void EndLinks();
};

// Registers the common service object and the stand-in DDE server by ProgID, gives
// the test a rate folder of its own, answers message boxes and keeps their texts.
class OstrelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  QString folder() const { return dir_->path(); }
  // Texts of the message boxes shown since the test began; boxes answer `answer`.
  QStringList messages;
  int answer = 1;
  // Entries of the rate source's log written during the test.
  QString logText() const;

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  qint64 logStart_ = 0;
};

// A rates window of the test's own on a clock the test moves (Monday 2 March 2026,
// 10:00 at first), with readers of its table.
class RatesWindowTest : public OstrelTest {
 protected:
  QDateTime clock{QDate(2026, 3, 2), QTime(10, 0)};

  std::unique_ptr<kv::ostrel::frmRate> open();
  // A field of the row of a currency and date; Null when there is no such row.
  kv::Value field(kv::ostrel::frmRate& w, const QString& ccy, QDate date, const char* name);
  int rowCount(kv::ostrel::frmRate& w);
};

// A date value.
kv::Value day(int y, int m, int d);

// Three Doubles of a rate answer.
struct Rate {
  double state, bid, ask;
};
Rate rateOf(const kv::Value& answer);

}  // namespace ostreltest
