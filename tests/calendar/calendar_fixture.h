#pragma once
// What the calendar tests share: a stand-in for the common service object that
// records the log lines and messages the library writes, the demo database with its
// calendars (a private copy per test) behind the dictionary object, and helpers that
// work modal dialogs.
#include <gtest/gtest.h>

#include <QDialog>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>

#include "ado/connection.h"
#include "automation/value.h"
#include "calendar/windowutils.h"

namespace caltest {

// The common service object as the library calls it, by member name.
class FakeService : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString SettingsRoot READ settingsRoot)
 public:
  QString settingsRoot() const { return QStringLiteral("Software\\Korvane, Ltd.\\"); }
  Q_INVOKABLE kv::Value ReadSetting(const QString& Section, const QString& Key, const kv::Value& Flag,
                                    const kv::Value& Default);
  Q_INVOKABLE void WriteSetting(const QString& Section, const QString& Key, const kv::Value& Value);
  Q_INVOKABLE void SortByColumn(const kv::Value& Order, QObject* Grid, const kv::Value& Column);
  Q_INVOKABLE void SaveGridLayout(QObject* Grid, const QString& Section);
  Q_INVOKABLE void RestoreGridLayout(QObject* Grid, const QString& Section);
  Q_INVOKABLE int MsgActivate(const kv::Value& Text, const kv::Value& Buttons = {}, const kv::Value& Icon = {},
                              const kv::Value& DefaultButton = {}, const kv::Value& Owner = {},
                              const kv::Value& Caption = {}, const kv::Value& HelpFile = {},
                              const kv::Value& HelpContext = {});
  Q_INVOKABLE bool StoreMessageToLog(const QString& Text);
  Q_INVOKABLE bool StoreErrorToLog(qint32 Number, const QString& Text);
  Q_INVOKABLE void CopyGridRows(QObject* Grid, const kv::Value& Flag = {});

  QStringList log;       // "Text", or "ERR <number> <text>"
  QStringList messages;  // the texts shown
  std::map<QString, kv::Value> settings;  // "section|name"
  std::map<QString, QString> layouts;
  int copies = 0;
  QString lastSortOrder;  // "order:column"
};

// A copy of the demo database (base date 2026-12-11: calendars of 2026 and 2027)
// behind the dictionary object, and a fresh service object.
class CalendarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  int scalar(const QString& sql, const std::vector<kv::Value>& params = {});
  void exec(const QString& sql, const std::vector<kv::Value>& params = {});
  // Works every modal dialog with `hook` until reset.
  void onModal(std::function<void(QDialog&)> hook) { kv::tamrio::setModalHook(std::move(hook)); }

  QString db_;
  QString connection_;
  std::shared_ptr<FakeService> service_;
};

inline constexpr int kUsd = 840;
inline constexpr int kEur = 978;
inline constexpr int kAud = 36;  // a currency without demo calendars

}  // namespace caltest
