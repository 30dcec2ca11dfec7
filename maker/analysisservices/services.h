#pragma once
// The analysis services library of the maker: the context of the logged-in user,
// the directory lists, the registry store and the message reporter that the
// analysis control, its shared module and the report views use (GridCopier lives in
// gridcopier.h).
//
// Each object exists once per thread: instance() creates it on first use and every
// caller on that thread shares it. Errors are kv::AutomationError and reach the
// caller.
//
// Directories are two-row arrays indexed (row, entry), entries from 0: row 0 the
// text shown, row 1 the identifier. An empty directory is Empty.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include "ado/recordset.h"
#include "automation/value.h"
#include "kv_analysisservices_export.h"

namespace kv::ado {
class Connection;
}

namespace kv::analysisservices {

// --- UserContext -----------------------------------------------------------

// The logged-in user: the shared connection to the deal database, the user name,
// the number formats, the error log, the category selector and the server-side
// filter state of the report views (keyed by user and the view's owner number).
class KV_ANALYSISSERVICES_EXPORT UserContext : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString UserName READ UserName WRITE setUserName)
  Q_PROPERTY(QString ValueFormat READ ValueFormat WRITE setValueFormat)
  Q_PROPERTY(QString RateFormat READ RateFormat WRITE setRateFormat)
  Q_PROPERTY(QString ConnectionString READ ConnectionString WRITE setConnectionString)

 public:
  static UserContext& instance();
  ~UserContext() override;

  // The shared, open connection (opened on first use from ConnectionString). Owned
  // by the context.
  kv::ado::Connection* Connection();
  Q_INVOKABLE QObject* SharedConnection() { return reinterpret_cast<QObject*>(Connection()); }
  // The connection the filter state of the runs is written through (opened on first
  // use, like the shared one): its commits do not wait for the disk.
  kv::ado::Connection& filterConnection();

  // The connection string of the deal database (passwords stay in it; never log it):
  // the one set, else the process's log-on, else KV_CONNECTION_STRING, else the
  // user's demo database.
  QString ConnectionString() const;
  // Sets the database (empty: back to the log-on's); an open shared connection is
  // closed and reopened on next use.
  void setConnectionString(const QString& text);

  // The user the procedures see: the name set, else the shared connection's user.
  QString UserName();
  void setUserName(const QString& name) { userName_ = name; }

  QString ValueFormat() const { return valueFormat_; }
  void setValueFormat(const QString& f) { valueFormat_ = f; }
  QString RateFormat() const { return rateFormat_; }
  void setRateFormat(const QString& f) { rateFormat_ = f; }
  // The formats a new context starts with: amounts to the cent, rates with every
  // decimal the deal data holds (five: 1.11607 EUR/USD, swap points 0.00123).
  static QString defaultValueFormat() { return QStringLiteral("#,##0.00"); }
  static QString defaultRateFormat() { return QStringLiteral("0.00000"); }

  // --- log
  Q_INVOKABLE void LogError(int number, const QString& text);
  Q_INVOKABLE void WriteLog(const QString& text);
  struct LogEntry {
    int number = 0;  // 0 for a plain line
    QString text;
  };
  const std::vector<LogEntry>& logEntries() const { return log_; }
  void clearLog() { log_.clear(); }
  // Entries another thread logged for this context (already in the log file).
  void addLogEntries(std::vector<LogEntry> entries) {
    log_.insert(log_.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  }
  // The log file (<data folder>/Korvane/Logs/AnalysisServices.log).
  static QString logFilePath();

  // --- directories of the user context
  // Advanced attributes: (0, i) name, (1, i) id; Empty when there are none.
  Q_INVOKABLE kv::Value GetAttributeList();

  // Category selector: shows the category tree with the given keys checked; True
  // when the user accepted, and then `keys` holds the chosen keys ("id|...|name",
  // Empty for all) and `caption` their caption ("All", the one name, or "List").
  Q_INVOKABLE bool SelectCategories(kv::Value& keys, QString& caption);
  // Test hook replacing the dialog: returns accepted and writes the choice.
  using CategoryDialogHook = std::function<bool(kv::Value& keys, QString& caption)>;
  static void setCategoryDialogHook(CategoryDialogHook hook);

  // --- filter state of a view (owner number), for its next stored-procedure run.
  // Empty (or an empty array) means no restriction.
  // Dates: kind 1 deal dates, 2 value dates; Null or Empty for an open end.
  Q_INVOKABLE void SetDateFilter(const kv::Value& start, const kv::Value& end, int owner, int kind);
  // Condition text: kind 1 dealer, 5 client, 7 netting; "" removes it. A text the
  // database refuses raises its error and stores nothing.
  Q_INVOKABLE void SetFilterText(const QString& text, int owner, int kind);
  Q_INVOKABLE void SetDealTypeFilter(const kv::Value& bits, int owner);
  Q_INVOKABLE void SetCurrencyFilter(const kv::Value& ids, int owner);
  Q_INVOKABLE void SetPairFilter(const kv::Value& ids, int owner);
  Q_INVOKABLE void SetBankFilter(const kv::Value& bankCodes, int owner);
  Q_INVOKABLE void SetTCIDFilter(const kv::Value& tcids, int owner);
  Q_INVOKABLE void SetAttributeFilter(const kv::Value& ids, int owner);
  // Desks as (0 To 1, 0 To n): row 0 desk ids, row 1 desk names.
  Q_INVOKABLE void SetDeskFilter(const kv::Value& desks, int owner);
  // Category keys ("id|...|name") to the value SetCategoryFilter takes: the ids of
  // the chosen categories and of every category below them; Empty for Empty.
  Q_INVOKABLE kv::Value ResolveCategoryKeys(const kv::Value& keys);
  Q_INVOKABLE void SetCategoryFilter(const kv::Value& resolved, int owner);

  // Tool properties of the user ("ToolName", "PropName", "Value"; kept in the
  // registry below "Software\Korvane, Ltd.\Tool Properties\<tool>") filtered with
  // a recordset filter text such as "ToolName='SingleOVP' AND PropName='Status'".
  // The text goes through the filter grammar only; a bad text raises its error.
  kv::ado::RecordsetPtr ToolProperties(const QString& filterText);
  // Stores one tool property.
  void SetToolProperty(const QString& tool, const QString& property, const QString& value);

 private:
  UserContext();
  template <class F>
  void withFilterState(F&& f);

  // Opens `slot` anew when it is closed or was opened for another database.
  kv::ado::Connection& openFor(std::unique_ptr<kv::ado::Connection>& slot, QString& openedFor, bool filterState);

  QString connectionString_;          // set by the caller; empty: resolved
  mutable QString defaultDatabase_;   // the environment's or the demo's, resolved on first use
  QString sharedFor_, filtersFor_;    // the databases the two connections were opened for
  QString userName_;
  QString valueFormat_ = defaultValueFormat();
  QString rateFormat_ = defaultRateFormat();
  std::unique_ptr<kv::ado::Connection> shared_;
  std::unique_ptr<kv::ado::Connection> filters_;
  std::vector<LogEntry> log_;
};

// --- DirectoryLists --------------------------------------------------------

// Reference data of the deal database as directories. The flag of the list
// functions is accepted for compatibility; 0 and -1 give the same table.
class KV_ANALYSISSERVICES_EXPORT DirectoryLists : public QObject {
  Q_OBJECT
 public:
  static DirectoryLists& instance();

  Q_INVOKABLE kv::Value GetCurrencyList(int flag);  // (0, i) Ccy, (1, i) CcyID
  Q_INVOKABLE kv::Value GetPairList(int flag);      // (0, i) PairName, (1, i) PairID
  Q_INVOKABLE kv::Value GetDealerList(int flag);    // (0, i) ShortName, (1, i) StaffID
  Q_INVOKABLE kv::Value GetDeskList(int& flag);     // (0, i) DeskName, (1, i) DeskID
  Q_INVOKABLE kv::Value GetLocalTCIDList();         // (0, i) TCID, (1, i) TCID
  // Counterparty types: a 1-D array (from 0) of records, each a 1-D array (0 To 2):
  // the type id (32-bit), the type name, and the type's bank codes (an array of
  // strings from 0, or Empty).
  Q_INVOKABLE kv::Value GetBankList();

 private:
  DirectoryLists() = default;
  kv::Value directory(const QString& procedure, const QString& textField, const QString& idField);
};

// --- RegistryStore ---------------------------------------------------------

// The registry store below "Software\Korvane, Ltd.\" (current user's hive). Key paths
// are full paths; "/" is part of a name.
class KV_ANALYSISSERVICES_EXPORT RegistryStore : public QObject {
  Q_OBJECT
 public:
  static RegistryStore& instance();

  // The stored value, else the default. `flag` is left 0.
  Q_INVOKABLE kv::Value ReadValue(const QString& key, const QString& name, int& flag, const kv::Value& fallback);
  kv::Value ReadValue(const QString& key, const QString& name, const kv::Value& fallback);
  // Empty when the key holds no values (or is missing); else (0 To 1, 0 To n): row 0
  // the value names, row 1 the data. ReadValues is the same call.
  Q_INVOKABLE kv::Value ListValues(const QString& key);
  Q_INVOKABLE kv::Value ReadValues(const QString& key) { return ListValues(key); }
  // Writes a value with its type; missing keys are created.
  Q_INVOKABLE void WriteValue(const QString& key, const QString& name, const kv::Value& value);
  // One value per column of a table shaped as ListValues returns it.
  Q_INVOKABLE void WriteValues(const QString& key, const kv::Value& table);
  Q_INVOKABLE void DeleteValue(const QString& key, const QString& name);
  // Removes the key with its values and sub-keys; no error for a missing key.
  Q_INVOKABLE void DeleteKey(const QString& key);

 private:
  RegistryStore() = default;
};

// --- MessageReporter -------------------------------------------------------

class KV_ANALYSISSERVICES_EXPORT MessageReporter : public QObject {
  Q_OBJECT
 public:
  static MessageReporter& instance();

  // Shows the text as an error message (modal). The numeric arguments and the owner,
  // title and flags are the maker's call form; an empty title shows the program's.
  // Called on another thread, the message is shown on the application's thread
  // (without owner) and the call returns at once.
  Q_INVOKABLE void ShowError(const QString& text, int a = 1, int b = 1, int c = 1, QObject* owner = nullptr,
                             const QString& title = {}, int d = -1, int e = -1);
  // Test hook: receives the text and title instead of the message box.
  using Hook = std::function<void(const QString& text, const QString& title)>;
  static void setHook(Hook hook);

 private:
  MessageReporter() = default;
};

}  // namespace kv::analysisservices
