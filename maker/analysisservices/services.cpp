/*
 * Implements the per-thread service objects of the analysis library over the deal database, the
 * registry store and Qt dialogs. UserContext resolves the connection string and keeps two
 * connections, a shared one for stored procedures and one for filter state, each reopened when the
 * resolved string changes; the setters write the filter state through kv::db::FilterState for the
 * current user. DirectoryLists turns stored-procedure results into two-row directories through
 * runProcedure and twoRowTable, which use the calling thread's UserContext connection.
 * RegistryStore wraps kv::reg::Store, and MessageReporter shows errors on the application's thread
 * unless a test hook takes them.
 */
#include "analysisservices/services.h"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTextStream>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <map>
#include <set>

#include "ado/command.h"
#include "ado/connection.h"
#include "automation/error.h"
#include "database/demodata.h"
#include "database/filterstate.h"
#include "marlowin/logon.h"
#include "registry/store.h"
#include "system/privatefile.h"

namespace kv::analysisservices {

namespace {

// These are function-local statics, not thread_local, so a hook set on one thread applies to the
// dialogs and messages of every thread.
UserContext::CategoryDialogHook& categoryHook() {
  static UserContext::CategoryDialogHook hook;
  return hook;
}

MessageReporter::Hook& reporterHook() {
  static MessageReporter::Hook hook;
  return hook;
}

// Runs a stored procedure on the thread's shared connection and returns its first
// result.
kv::ado::RecordsetPtr runProcedure(const QString& name) {
  // Connection() opens or reopens the shared connection first, so a changed connection string
  // takes effect here. Callers read rows only when state() is 1.
  kv::ado::Command cmd;
  cmd.setCommandType(kv::ado::adCmdStoredProc);
  cmd.setCommandText(name);
  cmd.setActiveConnection(UserContext::instance().Connection());
  return cmd.execute();
}

// Two-row directory (0, i) text, (1, i) id from a result; Empty when it has no rows.
kv::Value twoRowTable(const std::vector<std::pair<kv::Value, kv::Value>>& entries) {
  if (entries.empty()) return {};
  // The bounds are (0 To 1, 0 To n-1). With three entries, texts go to (0, 0..2) and ids to (1,
  // 0..2). The empty check above avoids an upper bound of -1.
  kv::Array a(0, 1, 0, static_cast<std::int32_t>(entries.size()) - 1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    a.at(0, static_cast<std::int32_t>(i)) = entries[i].first;
    a.at(1, static_cast<std::int32_t>(i)) = entries[i].second;
  }
  return kv::Value(std::move(a));
}

// The elements of a list value: Empty gives none, a scalar one, an array its cells.
std::vector<kv::Value> listItems(const kv::Value& v) {
  // Empty and Null both give no items, so callers treat them as no keys; a single scalar key
  // becomes a one-item list.
  if (v.isEmpty() || v.isNull()) return {};
  if (!v.isArray()) return {v};
  return v.toArray().cells();
}

}  // namespace

// --- UserContext -----------------------------------------------------------

UserContext& UserContext::instance() {
  // There is one context per thread, created on the thread's first call and destroyed when the
  // thread exits. It is built with new because the constructor is private.
  thread_local std::unique_ptr<UserContext> ctx(new UserContext);
  return *ctx;
}

UserContext::UserContext() = default;
UserContext::~UserContext() = default;

QString UserContext::ConnectionString() const {
  if (!connectionString_.isEmpty()) return connectionString_;
  // The database the user logged on to in this process, read at each use: the
  // log-on may come after the first call.
  const QString logon = kv::marlowin::currentConnectionString();
  if (!logon.isEmpty()) return logon;
  // The environment or demo fallback is cached in the mutable defaultDatabase_. ensureDemoDatabase
  // therefore runs once per context while it returns text, even though this method is const, and
  // later changes to the variable are not seen.
  if (defaultDatabase_.isEmpty()) {
    const QString env = qEnvironmentVariable("KV_CONNECTION_STRING");
    defaultDatabase_ = env.isEmpty() ? kv::db::ensureDemoDatabase() : env;
  }
  return defaultDatabase_;
}

void UserContext::setConnectionString(const QString& text) {
  // Both connections are dropped here, so the next use opens new ones even when the resolved
  // string did not change.
  connectionString_ = text;
  shared_.reset();
  filters_.reset();
}

kv::ado::Connection& UserContext::openFor(std::unique_ptr<kv::ado::Connection>& slot, QString& openedFor,
                                          bool filterState) {
  // The string is resolved on every call. If the first call opened the demo database and a log-on
  // happened since, wanted differs from openedFor and the slot is replaced.
  const QString wanted = ConnectionString();
  if (!slot || !slot->isOpen() || openedFor != wanted) {
    // The old connection is released before the new one opens. If open throws, the slot stays
    // empty and openedFor keeps the old string, so the next call tries again.
    slot.reset();
    auto c = std::make_unique<kv::ado::Connection>();
    if (filterState)
      // The filter state is written on the window's thread before every run and again
      // before the next: its commits need not wait for the disk.
      c->setDeferredSync(true);
    else
      c->setCursorLocation(kv::ado::adUseClient);
    c->open(wanted);
    slot = std::move(c);
    // openedFor is recorded only after open succeeds, so it always names the database the slot
    // really holds.
    openedFor = wanted;
  }
  return *slot;
}

// The pointer refers into shared_ and is valid only until the next reopen or setConnectionString.
kv::ado::Connection* UserContext::Connection() { return &openFor(shared_, sharedFor_, false); }

kv::ado::Connection& UserContext::filterConnection() { return openFor(filters_, filtersFor_, true); }

// A name set through the property wins. Otherwise this opens the shared connection if it is not
// open yet.
QString UserContext::UserName() {
  if (!userName_.isEmpty()) return userName_;
  return Connection()->userName();
}

QString UserContext::logFilePath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
         QStringLiteral("/Korvane/Logs/AnalysisServices.log");
}

void UserContext::LogError(int number, const QString& text) {
  // The entry is kept in memory before the file write, so logEntries shows it even if appending
  // throws.
  log_.push_back({number, text});
  const QString path = logFilePath();
  // Each entry is one tab-separated line: the ISO timestamp, the number, then the text with
  // newlines turned into spaces and carriage returns dropped. Number 7 with text "a\r\nb" gives
  // "<time>\t7\ta b".
  const QString line = QDateTime::currentDateTime().toString(Qt::ISODate) + QLatin1Char('\t') + QString::number(number) +
                       QLatin1Char('\t') + QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')).remove(QLatin1Char('\r')) +
                       QLatin1Char('\n');
  kv::sys::appendPrivate(path, line.toUtf8());
}

// Plain lines go into the same log as errors, with number 0.
void UserContext::WriteLog(const QString& text) { LogError(0, text); }

kv::Value UserContext::GetAttributeList() {
  auto rs = runProcedure(QStringLiteral("GetAttributeList"));
  std::vector<std::pair<kv::Value, kv::Value>> entries;
  // Rows are read only from a recordset in state 1; any other result gives Empty through
  // twoRowTable.
  if (rs && rs->state() == 1) {
    for (rs->moveFirst(); !rs->eof(); rs->moveNext())
      entries.emplace_back(rs->value(QStringLiteral("AttributeName")).toStringOr(),
                           rs->value(QStringLiteral("AttributeID")));
  }
  return twoRowTable(entries);
}

void UserContext::setCategoryDialogHook(CategoryDialogHook hook) { categoryHook() = std::move(hook); }

bool UserContext::SelectCategories(kv::Value& keys, QString& caption) {
  // With a hook set, both the category query and the dialog are skipped.
  if (categoryHook()) return categoryHook()(keys, caption);
  // The category tree, keys checked as given.
  auto rs = runProcedure(QStringLiteral("GetCategoryList"));
  QDialog dlg;
  dlg.setWindowTitle(caption.isEmpty() ? QStringLiteral("Category") : caption);
  auto* layout = new QVBoxLayout(&dlg);
  auto* tree = new QTreeWidget(&dlg);
  tree->setHeaderHidden(true);
  layout->addWidget(tree);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dlg);
  layout->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
  std::set<QString> chosen;
  // Given keys are compared as strings with CategoryKey, so Empty or Null keys leave every box
  // unchecked.
  for (const kv::Value& k : listItems(keys)) chosen.insert(k.toStringOr());
  std::map<int, QTreeWidgetItem*> byId;
  std::vector<std::pair<int, QTreeWidgetItem*>> pending;
  if (rs && rs->state() == 1) {
    for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
      auto* item = new QTreeWidgetItem;
      const QString key = rs->value(QStringLiteral("CategoryKey")).toStringOr();
      item->setText(0, rs->value(QStringLiteral("CategoryName")).toStringOr());
      item->setData(0, Qt::UserRole, key);
      item->setCheckState(0, chosen.count(key) ? Qt::Checked : Qt::Unchecked);
      byId[rs->value(QStringLiteral("CategoryID")).toInt32Or()] = item;
      // Items are attached after the loop because a child row may come before its parent. A
      // missing ParentID becomes -1.
      pending.emplace_back(rs->value(QStringLiteral("ParentID")).toInt32Or(-1), item);
    }
  }
  for (auto& [parent, item] : pending) {
    auto it = byId.find(parent);
    // A parent id that matches no listed CategoryID, or a row that names itself as parent, puts
    // the item at top level.
    if (it != byId.end() && it->second != item) it->second->addChild(item);
    else tree->addTopLevelItem(item);
  }
  tree->expandAll();
  // Cancel or closing the window returns false and leaves keys and caption unchanged.
  if (dlg.exec() != QDialog::Accepted) return false;
  QStringList picked, names;
  // Checked items are read in CategoryID order from byId, not in tree order, and a parent's box
  // does not affect its children.
  for (auto& [id, item] : byId) {
    if (item->checkState(0) == Qt::Checked) {
      picked << item->data(0, Qt::UserRole).toString();
      names << item->text(0);
    }
  }
  // Nothing checked means no restriction, so keys become Empty and the caption "All". One key
  // takes its own name as caption, and two or more give "List".
  if (picked.isEmpty()) {
    keys = kv::Value();
    caption = QStringLiteral("All");
  } else {
    // This is a 1-D array from 0, so two picked keys give bounds 0 To 1.
    kv::Array a(0, static_cast<std::int32_t>(picked.size()) - 1);
    for (int i = 0; i < picked.size(); ++i) a.at(i) = picked[i];
    keys = kv::Value(std::move(a));
    caption = picked.size() == 1 ? names.front() : QStringLiteral("List");
  }
  return true;
}

// Each setter call builds a new FilterState on the filter connection, opening or reopening that
// connection first, and resolves the user name again.
template <class F>
void UserContext::withFilterState(F&& f) {
  kv::db::FilterState state(filterConnection());
  f(state, UserName());
}

void UserContext::SetDateFilter(const kv::Value& start, const kv::Value& end, int owner, int kind) {
  // Each setter only picks the FilterState method and list kind; the user and owner number choose
  // which view's state is written.
  withFilterState([&](kv::db::FilterState& s, const QString& user) { s.setDates(user, owner, kind, start, end); });
}

void UserContext::SetFilterText(const QString& text, int owner, int kind) {
  withFilterState([&](kv::db::FilterState& s, const QString& user) { s.setCondition(user, owner, kind, text); });
}

void UserContext::SetDealTypeFilter(const kv::Value& bits, int owner) {
  withFilterState([&](kv::db::FilterState& s, const QString& user) {
    s.setList(user, owner, kv::db::FilterList::DealType, bits);
  });
}

void UserContext::SetCurrencyFilter(const kv::Value& ids, int owner) {
  withFilterState([&](kv::db::FilterState& s, const QString& user) {
    s.setList(user, owner, kv::db::FilterList::Currency, ids);
  });
}

void UserContext::SetPairFilter(const kv::Value& ids, int owner) {
  withFilterState([&](kv::db::FilterState& s, const QString& user) {
    s.setList(user, owner, kv::db::FilterList::Pair, ids);
  });
}

void UserContext::SetBankFilter(const kv::Value& bankCodes, int owner) {
  withFilterState([&](kv::db::FilterState& s, const QString& user) {
    s.setList(user, owner, kv::db::FilterList::Bank, bankCodes);
  });
}

void UserContext::SetTCIDFilter(const kv::Value& tcids, int owner) {
  withFilterState([&](kv::db::FilterState& s, const QString& user) {
    s.setList(user, owner, kv::db::FilterList::TCID, tcids);
  });
}

void UserContext::SetAttributeFilter(const kv::Value& ids, int owner) {
  withFilterState([&](kv::db::FilterState& s, const QString& user) {
    s.setList(user, owner, kv::db::FilterList::Attribute, ids);
  });
}

void UserContext::SetDeskFilter(const kv::Value& desks, int owner) {
  withFilterState([&](kv::db::FilterState& s, const QString& user) {
    s.setList(user, owner, kv::db::FilterList::Desk, desks);
  });
}

kv::Value UserContext::ResolveCategoryKeys(const kv::Value& keys) {
  const std::vector<kv::Value> items = listItems(keys);
  // Empty or Null keys return Empty before the database is queried.
  if (items.empty()) return {};
  // Category tree: id -> parent.
  auto rs = runProcedure(QStringLiteral("GetCategoryList"));
  std::multimap<int, int> children;
  std::map<QString, int> idOfKey;
  if (rs && rs->state() == 1) {
    for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
      const int id = rs->value(QStringLiteral("CategoryID")).toInt32Or();
      const kv::Value parent = rs->value(QStringLiteral("ParentID"));
      // Rows without a parent are roots and add no edge; children maps each parent id to its
      // direct child ids.
      if (!parent.isNull() && !parent.isEmpty()) children.emplace(parent.toInt32Or(), id);
      // If a CategoryKey repeats, the id of its last row is kept.
      idOfKey[rs->value(QStringLiteral("CategoryKey")).toStringOr()] = id;
    }
  }
  std::set<int> ids;
  std::vector<int> todo;
  for (const kv::Value& k : items) {
    const QString key = k.toStringOr();
    auto it = idOfKey.find(key);
    int id = 0;
    bool ok = false;
    if (it != idOfKey.end()) {
      id = it->second;
      ok = true;
    } else {
      // A key not in the list falls back to its leading number: "12|x|y" gives 12. A key whose
      // first section does not parse is dropped.
      id = key.section(QLatin1Char('|'), 0, 0).toInt(&ok);
    }
    if (ok) todo.push_back(id);
  }
  // This is a depth-first walk with an explicit stack. The insert check skips ids already seen, so
  // shared or cyclic parent links cannot loop. If id 3 has children 4 and 5, and 5 has child 9,
  // the result is {3, 4, 5, 9}.
  while (!todo.empty()) {
    const int id = todo.back();
    todo.pop_back();
    if (!ids.insert(id).second) continue;
    auto [b, e] = children.equal_range(id);
    for (auto it = b; it != e; ++it) todo.push_back(it->second);
  }
  if (ids.empty()) return {};
  // ids is a std::set, so the array comes out ascending and without duplicates.
  kv::Array a(0, static_cast<std::int32_t>(ids.size()) - 1);
  std::int32_t i = 0;
  for (int id : ids) a.at(i++) = kv::Value(static_cast<std::int32_t>(id));
  return kv::Value(std::move(a));
}

void UserContext::SetCategoryFilter(const kv::Value& resolved, int owner) {
  withFilterState([&](kv::db::FilterState& s, const QString& user) {
    s.setList(user, owner, kv::db::FilterList::Category, resolved);
  });
}

namespace {
// Each tool is a sub-key of this path, and each of its properties a value in that sub-key.
const QString kToolRoot = QStringLiteral("Software\\Korvane, Ltd.\\Tool Properties");
}

kv::ado::RecordsetPtr UserContext::ToolProperties(const QString& filterText) {
  // The recordset is rebuilt from the registry on every call and narrowed by setFilter afterwards,
  // so the filter sees every tool property and registry changes show up on the next call.
  auto out = kv::ado::Recordset::create();
  out->appendField(QStringLiteral("ToolName"), kv::ado::adVarWChar, 100);
  out->appendField(QStringLiteral("PropName"), kv::ado::adVarWChar, 100);
  out->appendField(QStringLiteral("Value"), kv::ado::adVarWChar, 4000, kv::ado::adFldIsNullable);
  out->open();
  kv::reg::Store store;
  for (const QString& tool : store.subKeys(kToolRoot)) {
    const QString key = kToolRoot + QLatin1Char('\\') + tool;
    // Every value is stored as its string form, whatever its registry type.
    for (const auto& [name, value] : store.values(key)) out->appendRow({tool, name, kv::Value(value.toStringOr())});
  }
  out->setFilter(filterText);
  return out;
}

void UserContext::SetToolProperty(const QString& tool, const QString& property, const QString& value) {
  // This writes under the same root ToolProperties reads, so the next ToolProperties call sees the
  // new value.
  kv::reg::Store().write(kToolRoot + QLatin1Char('\\') + tool, property, value);
}

// --- DirectoryLists --------------------------------------------------------

DirectoryLists& DirectoryLists::instance() {
  thread_local std::unique_ptr<DirectoryLists> lists(new DirectoryLists);
  return *lists;
}

// This is the shared reader of the list functions. The text column is converted to a string, while
// the id keeps the value read from the recordset.
kv::Value DirectoryLists::directory(const QString& procedure, const QString& textField, const QString& idField) {
  auto rs = runProcedure(procedure);
  std::vector<std::pair<kv::Value, kv::Value>> entries;
  if (rs && rs->state() == 1) {
    for (rs->moveFirst(); !rs->eof(); rs->moveNext())
      entries.emplace_back(rs->value(textField).toStringOr(), rs->value(idField));
  }
  return twoRowTable(entries);
}

// The flag is ignored, as in every list function here, so any flag returns the same table.
kv::Value DirectoryLists::GetCurrencyList(int) {
  return directory(QStringLiteral("GetCurrencyList"), QStringLiteral("Ccy"), QStringLiteral("CcyID"));
}

kv::Value DirectoryLists::GetPairList(int) {
  return directory(QStringLiteral("GetPairList"), QStringLiteral("PairName"), QStringLiteral("PairID"));
}

kv::Value DirectoryLists::GetDealerList(int) {
  return directory(QStringLiteral("GetDealerList"), QStringLiteral("ShortName"), QStringLiteral("StaffID"));
}

kv::Value DirectoryLists::GetDeskList(int& flag) {
  Q_UNUSED(flag)
  return directory(QStringLiteral("GetDeskList"), QStringLiteral("DeskName"), QStringLiteral("DeskID"));
}

kv::Value DirectoryLists::GetLocalTCIDList() {
  // TCID serves as both the shown text and the id.
  return directory(QStringLiteral("GetLocalTCIDList"), QStringLiteral("TCID"), QStringLiteral("TCID"));
}

kv::Value DirectoryLists::GetBankList() {
  auto rs = runProcedure(QStringLiteral("GetBankList"));
  struct Type {
    int id = 0;
    QString name;
    QStringList codes;
  };
  std::vector<Type> types;
  if (rs && rs->state() == 1) {
    for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
      const int id = rs->value(QStringLiteral("CpTypeID")).toInt32Or();
      // Rows are grouped by consecutive CpTypeID, so a type id that reappears after another type
      // starts a second record.
      if (types.empty() || types.back().id != id)
        types.push_back({id, rs->value(QStringLiteral("TypeName")).toStringOr(), {}});
      const kv::Value code = rs->value(QStringLiteral("BankCode"));
      // A type whose rows carry no bank code still gets a record, with element 2 left Empty.
      if (!code.isNull() && !code.isEmpty()) types.back().codes << code.toStringOr();
    }
  }
  if (types.empty()) return {};
  kv::Array out(0, static_cast<std::int32_t>(types.size()) - 1);
  for (std::size_t i = 0; i < types.size(); ++i) {
    // Each record has bounds 0 To 2: the id as a 32-bit value, the name, then the codes.
    kv::Array rec(0, 2);
    rec.at(0) = kv::Value(static_cast<std::int32_t>(types[i].id));
    rec.at(1) = types[i].name;
    if (!types[i].codes.isEmpty()) {
      kv::Array codes(0, static_cast<std::int32_t>(types[i].codes.size()) - 1);
      for (int j = 0; j < types[i].codes.size(); ++j) codes.at(j) = types[i].codes[j];
      rec.at(2) = kv::Value(std::move(codes));
    }
    out.at(static_cast<std::int32_t>(i)) = kv::Value(std::move(rec));
  }
  return kv::Value(std::move(out));
}

// --- RegistryStore ---------------------------------------------------------

RegistryStore& RegistryStore::instance() {
  thread_local std::unique_ptr<RegistryStore> store(new RegistryStore);
  return *store;
}

kv::Value RegistryStore::ReadValue(const QString& key, const QString& name, int& flag, const kv::Value& fallback) {
  // flag is always set to 0, and the value comes from the three-argument overload.
  flag = 0;
  return ReadValue(key, name, fallback);
}

kv::Value RegistryStore::ReadValue(const QString& key, const QString& name, const kv::Value& fallback) {
  return kv::reg::Store().read(key, name, fallback);
}

kv::Value RegistryStore::ListValues(const QString& key) {
  const auto values = kv::reg::Store().values(key);
  // An empty result returns Empty, which avoids an upper bound of -1. Names go in row 0 and data
  // in row 1, the layout WriteValues reads back.
  if (values.empty()) return {};
  kv::Array a(0, 1, 0, static_cast<std::int32_t>(values.size()) - 1);
  for (std::size_t i = 0; i < values.size(); ++i) {
    a.at(0, static_cast<std::int32_t>(i)) = values[i].first;
    a.at(1, static_cast<std::int32_t>(i)) = values[i].second;
  }
  return kv::Value(std::move(a));
}

void RegistryStore::WriteValue(const QString& key, const QString& name, const kv::Value& value) {
  kv::reg::Store().write(key, name, value);
}

void RegistryStore::WriteValues(const QString& key, const kv::Value& table) {
  // An Empty table writes nothing and does not create the key.
  if (table.isEmpty()) return;
  const kv::Array& a = table.toArray();
  // Any array that is not 2-D raises TypeMismatch before the key is created.
  if (a.dims() != 2) kv::raise(kv::err::TypeMismatch);
  kv::reg::Store store;
  store.createKey(key);
  // Columns are walked over the array's own bounds, so tables from 0 or 1 both work. Row lbound(1)
  // holds the names and the row after it the data. Bounds (1 To 2, 1 To 3) write three values.
  for (std::int32_t i = a.lbound(2); i <= a.ubound(2); ++i)
    store.write(key, a.at(a.lbound(1), i).toString(), a.at(a.lbound(1) + 1, i));
}

void RegistryStore::DeleteValue(const QString& key, const QString& name) { kv::reg::Store().deleteValue(key, name); }

void RegistryStore::DeleteKey(const QString& key) { kv::reg::Store().deleteKey(key); }

// --- MessageReporter -------------------------------------------------------

MessageReporter& MessageReporter::instance() {
  thread_local std::unique_ptr<MessageReporter> reporter(new MessageReporter);
  return *reporter;
}

void MessageReporter::setHook(Hook hook) { reporterHook() = std::move(hook); }

void MessageReporter::ShowError(const QString& text, int, int, int, QObject* owner, const QString& title, int, int) {
  // On any thread but the application's, the call is re-posted to the application object with only
  // the text and title, and returns at once. The queued lambda then calls the main thread's
  // MessageReporter, where this check passes.
  if (QCoreApplication::instance() && QThread::currentThread() != QCoreApplication::instance()->thread()) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [text, title] { MessageReporter::instance().ShowError(text, 1, 1, 1, nullptr, title); },
        Qt::QueuedConnection);
    return;
  }
  // The title falls back before the hook runs, so the hook also receives the substituted title.
  const QString shown = title.isEmpty() ? QApplication::applicationDisplayName() : title;
  if (reporterHook()) {
    reporterHook()(text, shown);
    return;
  }
  // qobject_cast gives null for an owner that is not a widget, so the box then has no parent.
  QMessageBox box(QMessageBox::Critical, shown, text, QMessageBox::Ok, qobject_cast<QWidget*>(owner));
  box.exec();
}

}  // namespace kv::analysisservices
