/*
 * Keeps the two tables of a rates window, the rate table and the inverted-currency list, and moves
 * them between memory and their files in the rate folder. Each table is described by a FieldDef
 * list that builds an empty recordset, checks that a loaded file has every field, and marks the
 * key columns that keyOf turns into a row key. readFile fills a set of known keys, and
 * saveOrRemove adds the keys of the table's rows under a lock file, then writes back any file row
 * with an unknown key as another window's. The rate table also has a cached field index, a link
 * index and a pair index; tableReplaced, linksChanged and stamps decide when each is rebuilt.
 */
#include "ratebook.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstring>
#include <span>

#include "automation/error.h"
#include "services.h"
#include "strings/strings.h"
#include "system/privatefile.h"

namespace kv::ostrel {

using kv::ado::Recordset;
using kv::ado::RecordsetPtr;

namespace {

// A bit kept among a field's attributes only to mark key columns; keyOf tests it, and buildTable
// passes the attributes to appendField as they are.
constexpr int kKeyColumn = 0x8000;

// One column of a table: the same list builds a new table, checks a loaded one and forms its row
// keys, so a change to a list changes all three at once.
struct FieldDef {
  const char* name;
  kv::ado::DataType type;
  int size;
  int attributes;
};

// The rate table's columns; Ccy and ValueDate are the key, so two rows with the same currency and
// calendar day count as one row when saveOrRemove merges the file.
const FieldDef kRateFields[] = {
    {rf::Ccy, kv::ado::adChar, 3, kKeyColumn | kv::ado::adFldFixed | kv::ado::adFldUpdatable},
    {rf::ValueDate, kv::ado::adDate, 0, kKeyColumn | kv::ado::adFldFixed | kv::ado::adFldUpdatable},
    {rf::Bid, kv::ado::adDouble, 0, kv::ado::adFldUpdatable},
    {rf::Ask, kv::ado::adDouble, 0, kv::ado::adFldUpdatable},
    {rf::State, kv::ado::adInteger, 0, kv::ado::adFldUpdatable},
    {rf::ReturnValue, kv::ado::adVarChar, 250, kv::ado::adFldIsNullable | kv::ado::adFldUpdatable},
    {rf::ErrorStr, kv::ado::adVarChar, 250, kv::ado::adFldIsNullable | kv::ado::adFldUpdatable},
    {rf::IsError, kv::ado::adInteger, 0, kv::ado::adFldIsNullable | kv::ado::adFldUpdatable},
    {rf::LinkStr, kv::ado::adVarChar, 250, kv::ado::adFldIsNullable | kv::ado::adFldUpdatable},
    {rf::Link, kv::ado::adInteger, 0, kv::ado::adFldUpdatable},
    {rf::LastTime, kv::ado::adDate, 0, kv::ado::adFldIsNullable | kv::ado::adFldUpdatable},
    {rf::Rang, kv::ado::adInteger, 0, kv::ado::adFldUpdatable},
};

// The inverted list's columns; only Ccy is a key column, so a row is keyed by its currency alone.
const FieldDef kInvertedFields[] = {
    {"Ccy", kv::ado::adChar, 3, kKeyColumn | kv::ado::adFldFixed | kv::ado::adFldUpdatable},
    {"Def", kv::ado::adSmallInt, 0, kv::ado::adFldUpdatable},
    {"DateChange", kv::ado::adDate, 0, kv::ado::adFldUpdatable},
};

// Every field is appended before the recordset is opened, and the sort is set on the open table;
// an empty sort string, as in the merge of saveOrRemove, leaves the rows in the order they are
// appended.
RecordsetPtr buildTable(std::span<const FieldDef> fields, const QString& sort) {
  RecordsetPtr rs = Recordset::create();
  for (const FieldDef& f : fields) rs->appendField(QString::fromLatin1(f.name), f.type, f.size, f.attributes);
  rs->open();
  rs->setSort(sort);
  return rs;
}

// Checks names only: type, size and order are not compared, a table with extra fields passes, and
// an empty list always passes.
bool hasFields(const RecordsetPtr& rs, std::span<const FieldDef> fields) {
  for (const FieldDef& f : fields)
    if (rs->fieldIndex(QString::fromLatin1(f.name)) < 0) return false;
  return true;
}

// How long a window waits for another one that is writing the same file.
constexpr int kLockWaitMs = 10000;

// The lock sits beside the table, e.g. "RateBase.adtg" is guarded by "RateBase.adtg.lock", so
// every window that uses the same file uses the same lock.
QString lockPath(const QString& path) { return path + QStringLiteral(".lock"); }

// The key of a row: its key columns (currency, value date), a date as its calendar day.
QString keyOf(const RecordsetPtr& rs, kv::ado::Bookmark row, std::span<const FieldDef> fields) {
  // Example: Ccy " usd " and a ValueDate whose day() is 45000 give "USD|45000|"; a missing column
  // or a null cell adds only "|", so such rows share a key.
  QString key;
  for (const FieldDef& f : fields) {
    if (!(f.attributes & kKeyColumn)) continue;
    const int col = rs->fieldIndex(QString::fromLatin1(f.name));
    const kv::Value v = col < 0 || rs->isNullAt(row, col) ? kv::Value() : rs->valueAt(row, col);
    const auto* date = std::get_if<kv::Date>(&v.raw());
    key += (date ? QString::number(date->day()) : v.toStringOr().trimmed().toUpper()) + QLatin1Char('|');
  }
  return key;
}

// A row's values in the order of the field list (Null for a field the table lacks).
std::vector<kv::Value> rowValues(const RecordsetPtr& rs, kv::ado::Bookmark row, std::span<const FieldDef> fields) {
  // The values follow the field list rather than the table's own columns, so a row from a file
  // whose columns lie in another order still lines up with a table built by buildTable from the
  // same list.
  std::vector<kv::Value> out;
  out.reserve(fields.size());
  for (const FieldDef& f : fields) {
    const int col = rs->fieldIndex(QString::fromLatin1(f.name));
    out.push_back(col < 0 ? kv::Value::null() : rs->valueAt(row, col));
  }
  return out;
}

// Example: number 5 and description "x" give "Error Number 5", a CR LF, then "x".
QString errorNumberText(const kv::AutomationError& e) {
  return QStringLiteral("Error Number %1\r\n%2").arg(e.number()).arg(e.description());
}

// The Services object of the calling thread; every log line and message box of this file goes
// through it.
Services& services() { return Services::instance(); }

// setAside gives the new name, or an empty string when nothing was moved; only a file that was
// moved is logged.
void keepDamaged(const QString& path) {
  const QString aside = kv::sys::setAside(path);
  if (!aside.isEmpty())
    services().storeMessageToLog(QStringLiteral("The file '%1' cannot be read. It is kept as '%2'.").arg(path, aside));
}

// Reads a table file and the keys of its rows. A file that is there but cannot be
// read is set aside (the failure passes on), so that the file written later in its
// place loses nothing of it.
RecordsetPtr readFile(const QString& path, std::span<const FieldDef> fields, QSet<QString>& known) {
  // Cleared first, so a read that fails leaves no keys of an earlier file behind.
  known.clear();
  RecordsetPtr rs;
  {
    // Not while another window replaces the file: what is set aside is what was read.
    kv::sys::FileLock lock(lockPath(path), kLockWaitMs);
    // A failed load passes on to the caller, but first a file that does exist is set aside while
    // the lock is still held; a missing file is not set aside.
    try {
      rs = Recordset::load(path);
    } catch (const kv::AutomationError&) {
      if (QFileInfo(path).isFile()) keepDamaged(path);
      throw;
    }
  }
  // A file that lacks a field of the list gives no keys, and its table is returned for the caller
  // to reject.
  if (hasFields(rs, fields))
    for (kv::ado::Bookmark b : rs->visibleRows()) known.insert(keyOf(rs, b, fields));
  return rs;
}

// Writes a table to its file, or removes the file when neither the table nor another
// writer has rows for it. `known` holds the keys of the rows this table ever held
// (read from the file or saved); a row of the file with another key was written by
// another window and is kept.
void saveOrRemove(const RecordsetPtr& table, const QString& path, const QString& errorPrefix,
                            std::span<const FieldDef> fields, QSet<QString>& known) {
  // Every AutomationError here, including a busy lock, ends in the log with errorPrefix; the
  // caller never sees a failure and the file is then left as it was.
  try {
    // Windows that share the file take turns; each one writes its own rows and keeps
    // the rows another window wrote that it never held, so no writer's rows are lost.
    kv::sys::FileLock lock(lockPath(path), kLockWaitMs);
    // Busy means the wait of kLockWaitMs ran out while another window held the lock; nothing is
    // read or written then.
    if (lock.outcome() == kv::sys::FileLock::Busy)
      kv::raise(kv::ado::adoerr::WriteFile, QStringLiteral("The file \"%1\" is locked by another program.").arg(path));
    // A null or closed table counts as a table without rows.
    const bool open = table && table->state() == kv::ado::adStateOpen;
    const QString filter = open ? table->filter() : QString();
    // A filtered table shows only some rows; the filter is lifted so that every row is saved, and
    // Restore puts it back on every way out of the block, a return or a throw included.
    if (!filter.isEmpty()) table->clearFilter();
    struct Restore {
      const RecordsetPtr& table;
      const QString& filter;
      ~Restore() {
        if (!filter.isEmpty()) table->setFilter(filter);
      }
    } restore{table, filter};
    const std::vector<kv::ado::Bookmark> rows = open ? table->visibleRows() : std::vector<kv::ado::Bookmark>();
    // known only grows: a row this window deleted keeps its key there, so the copy of it still in
    // the file is not mistaken for another window's row and is dropped.
    for (kv::ado::Bookmark b : rows) known.insert(keyOf(table, b, fields));
    std::vector<std::vector<kv::Value>> others;
    // Example: this window holds USD, the file holds USD and EUR written by another window; USD is
    // in known and skipped, EUR is not and is kept in others, so the file written below holds
    // both.
    if (QFileInfo(path).isFile()) {
      try {
        const RecordsetPtr disk = Recordset::load(path);
        if (hasFields(disk, fields))
          for (kv::ado::Bookmark b : disk->visibleRows())
            if (!known.contains(keyOf(disk, b, fields))) others.push_back(rowValues(disk, b, fields));
      } catch (const kv::AutomationError&) {
        // An unreadable file is set aside and treated as holding no other rows; the save goes on
        // and writes this table in its place.
        keepDamaged(path);
      }
    }
    // With no rows from either side the file is removed; a file that is already missing is no
    // failure.
    if (rows.empty() && others.empty()) {
      if (QFile::exists(path) && !QFile::remove(path))
        kv::raise(kv::ado::adoerr::WriteFile, QStringLiteral("The file \"%1\" cannot be removed.").arg(path));
      return;
    }
    // The rows go to a temporary file that replaces the old one in one step.
    if (others.empty()) {
      // Without other rows the table saves itself as it is; with them a fresh table gets this
      // table's rows first, then the others.
      table->save(path);
    } else {
      const RecordsetPtr merged = buildTable(fields, QString());
      for (kv::ado::Bookmark b : rows) merged->appendRow(rowValues(table, b, fields));
      for (const auto& row : others) merged->appendRow(row);
      merged->save(path);
    }
    // Applied after each write, so a replaced file is made private again.
    kv::sys::makePrivateFile(path);
  } catch (const kv::AutomationError& e) {
    services().storeErrorToLog(e.number(), errorPrefix + e.description());
  }
}

}  // namespace

// Nothing is opened here; OpenRateTable and OpenInvertedList read the files.
RateBook::RateBook(QString folder) : folder_(std::move(folder)) {}

RateBook::~RateBook() = default;

// The order of choice: KV_RATE_FOLDER, then the program's folder when it is writable, then
// "Korvane" under the user's data location; the first and last are made private on every call.
QString RateBook::defaultFolder() {
  const QString env = qEnvironmentVariable("KV_RATE_FOLDER");
  // Rate tables are the user's alone: a folder of the suite's is made so. The
  // program's own folder is left as it was installed; the files in it are private.
  if (!env.isEmpty()) {
    kv::sys::makePrivateFolder(env);
    return env;
  }
  const QString program = QCoreApplication::applicationDirPath();
  if (!program.isEmpty() && QFileInfo(program).isWritable()) return program;
  const QString data =
      QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath(QStringLiteral("Korvane"));
  kv::sys::makePrivateFolder(data);
  return data;
}

// Example: "/data" and "RateBase.adtg" give "/data/RateBase.adtg", while "C:\rates\" gives
// "C:\rates\RateBase.adtg".
QString RateBook::filePath(const QString& folder, const QString& name) {
  if (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\'))) return folder + name;
  return folder + QLatin1Char('/') + name;
}

QString RateBook::rateFilePath() const { return filePath(folder_, QString::fromLatin1(kRateFile)); }
QString RateBook::invertedFilePath() const { return filePath(folder_, QString::fromLatin1(kInvertedFile)); }

// ---------------------------------------------------------------- rate table

bool RateBook::ratesOpen() const { return rates_ && rates_->state() == kv::ado::adStateOpen; }

// A missing or closed table counts as empty.
bool RateBook::ratesEmpty() const { return !ratesOpen() || rates_->recordCount() == 0; }

RecordsetPtr RateBook::newRateTable() const { return buildTable(kRateFields, QString::fromLatin1(kRateSort)); }

// The old table and every index built on it are dropped before the read, so a failed read leaves
// nothing stale behind.
void RateBook::OpenRateTable() {
  const QString path = rateFilePath();
  rates_.reset();
  tableReplaced();
  try {
    rates_ = readFile(path, kRateFields, knownRates_);
  } catch (const kv::AutomationError& e) {
    services().storeErrorToLog(e.number(), QStringLiteral("Error open file '") + path + QStringLiteral("'. ") +
                                               errorNumberText(e));
    // readFile has already set an existing damaged file aside; the window goes on with an empty
    // table that the next save writes.
    CreateRateTable();
    return;
  }
  if (!hasFields(rates_, kRateFields)) {
    // readFile gave no keys for such a file, and the next save finds no rows in it to keep, so its
    // rows are overwritten.
    services().storeMessageToLog(QStringLiteral("Open Recordset. Old Table Structure. Data Lost"));
    CreateRateTable();
    return;
  }
  // A sort that fails is ignored: the table keeps the order of the file.
  try {
    rates_->setSort(QString::fromLatin1(kRateSort));
  } catch (const kv::AutomationError&) {
  }
}

// When creation fails, rates_ stays null and the failure is only shown in a message box.
void RateBook::CreateRateTable() {
  rates_.reset();
  tableReplaced();
  try {
    rates_ = newRateTable();
  } catch (const kv::AutomationError& e) {
    services().msgActivate(QStringLiteral("Error Create recordset. ") + errorNumberText(e));
  }
}

void RateBook::SaveRateTable() {
  saveOrRemove(rates_, rateFilePath(), QStringLiteral("Error store Main recordset. "), kRateFields, knownRates_);
}

// Closing before dropping the pointer ends the table even while a copy of the pointer is still
// held elsewhere.
void RateBook::closeRateTable() {
  if (rates_) rates_->close();
  rates_.reset();
  tableReplaced();
}

// Both the link index and the cached field indexes belong to one table object; the pair index is
// not reset here, since it compares the table it was built from.
void RateBook::tableReplaced() {
  linksChanged();
  rateFieldsValid_ = false;
}

namespace {
const std::array<const char*, 12> kRateFieldNames = {rf::Ccy,         rf::ValueDate, rf::Bid,     rf::Ask,
                                                     rf::State,       rf::ReturnValue, rf::ErrorStr, rf::IsError,
                                                     rf::LinkStr,     rf::Link,      rf::LastTime, rf::Rang};
}  // namespace

// The field indexes are looked up at most once per table, on the first call after tableReplaced.
int RateBook::rateField(const char* name) {
  if (!rates_) return -1;
  if (!rateFieldsValid_) {
    for (std::size_t i = 0; i < kRateFieldNames.size(); ++i)
      rateFields_[i] = rates_->fieldIndex(QString::fromLatin1(kRateFieldNames[i]));
    rateFieldsValid_ = true;
  }
  // The rf constants themselves first, then their spellings.
  for (std::size_t i = 0; i < kRateFieldNames.size(); ++i)
    if (name == kRateFieldNames[i]) return rateFields_[i];
  // A name passed as another pointer with the same text is matched here; any other name is looked
  // up in the table on every call.
  for (std::size_t i = 0; i < kRateFieldNames.size(); ++i)
    if (std::strcmp(name, kRateFieldNames[i]) == 0) return rateFields_[i];
  return rates_->fieldIndex(QString::fromLatin1(name));
}

// Marked valid even when no table is open, so the index stays empty until linksChanged is called.
void RateBook::rebuildLinkIndex() {
  linkIndex_.clear();
  linkIndexValid_ = true;
  if (!ratesOpen()) return;
  // A clone sorted by kRateSort is walked, so "the first row" follows value date and currency,
  // whatever sort the table itself has.
  RecordsetPtr view = rates_->clone();
  view->setSort(QString::fromLatin1(kRateSort));
  const int col = view->fieldIndex(QString::fromLatin1(rf::LinkStr));
  for (kv::ado::Bookmark b : view->visibleRows()) {
    if (view->isNullAt(b, col)) continue;
    const QString item = view->valueAt(b, col).toStringOr().toLower();
    // Null and empty link strings are skipped, and the first row for an item wins over later ones.
    if (!item.isEmpty() && !linkIndex_.contains(item)) linkIndex_.insert(item, b);
  }
}

// Example: "EUR=" misses bySpelling_, is found as "eur=" in linkIndex_ and then stored under
// "EUR=", so the next "EUR=" needs no case folding; a miss is not cached.
std::optional<kv::ado::Bookmark> RateBook::findByLink(const QString& item) {
  if (!ratesOpen() || item.isEmpty()) return std::nullopt;
  if (!linkIndexValid_) rebuildLinkIndex();
  // The feed spells an item as it was subscribed: that spelling is looked up before the
  // case-folded one (folding would cost every value).
  if (const auto seen = bySpelling_.constFind(item); seen != bySpelling_.constEnd()) return *seen;
  const auto it = linkIndex_.constFind(item.toLower());
  if (it == linkIndex_.constEnd()) return std::nullopt;
  bySpelling_.insert(item, *it);
  return *it;
}

// Rows with a null currency or value date are left out and can never be found by findPair.
void RateBook::rebuildPairIndex(int ccyCol, int dateCol) {
  pairIndex_.clear();
  const std::vector<kv::ado::Bookmark> rows = rates_->visibleRows();
  pairIndex_.reserve(static_cast<qsizetype>(rows.size()));
  for (kv::ado::Bookmark b : rows) {
    if (rates_->isNullAt(b, ccyCol) || rates_->isNullAt(b, dateCol)) continue;
    // Dates compare as calendar days, whatever time a row or a caller carries.
    PairKey key{rates_->valueAt(b, ccyCol).toStringOr().trimmed().toUpper(),
                rates_->valueAt(b, dateCol).toDate().toQDate().toJulianDay()};
    if (!pairIndex_.contains(key)) pairIndex_.insert(std::move(key), b);  // the first row in table order stays
  }
  // The table and the stamps of its rows and of both key columns are kept, so pairIndexCurrent can
  // tell any later change.
  pairTable_ = rates_.get();
  pairRowsStamp_ = rates_->rowsStamp();
  pairCcyStamp_ = rates_->columnStamp(ccyCol);
  pairDateStamp_ = rates_->columnStamp(dateCol);
}

// A different table object, or any change of row stamp or of either key column stamp, makes the
// index stale.
bool RateBook::pairIndexCurrent() {
  if (!ratesOpen() || pairTable_ != rates_.get()) return false;
  const int c = rateField(rf::Ccy);
  const int d = rateField(rf::ValueDate);
  return pairRowsStamp_ == rates_->rowsStamp() && pairCcyStamp_ == rates_->columnStamp(c) &&
         pairDateStamp_ == rates_->columnStamp(d);
}

// The stamps are taken anew after the row is added, so this addition alone does not force a
// rebuild; a pair already in the index keeps its earlier row.
void RateBook::pairAdded(const QString& ccy, const QDate& valueDate, kv::ado::Bookmark row) {
  if (!ratesOpen() || pairTable_ != rates_.get()) return;
  PairKey key{ccy.trimmed().toUpper(), valueDate.toJulianDay()};
  if (!pairIndex_.contains(key)) pairIndex_.insert(std::move(key), row);
  pairRowsStamp_ = rates_->rowsStamp();
  pairCcyStamp_ = rates_->columnStamp(rateField(rf::Ccy));
  pairDateStamp_ = rates_->columnStamp(rateField(rf::ValueDate));
}

// The date becomes a Julian day, so a time of day on the caller's date plays no part.
std::optional<kv::ado::Bookmark> RateBook::findPair(const QString& ccy, const QDate& valueDate) {
  if (!ratesOpen()) return std::nullopt;
  if (!pairIndexCurrent())
    rebuildPairIndex(rateField(rf::Ccy), rateField(rf::ValueDate));
  const auto it = pairIndex_.constFind(PairKey{ccy.toUpper(), valueDate.toJulianDay()});
  if (it == pairIndex_.constEnd()) return std::nullopt;
  return *it;
}

// ---------------------------------------------------------------- inverted-currency list

bool RateBook::invertedOpen() const { return inverted_ && inverted_->state() == kv::ado::adStateOpen; }

// A file without every field of the list is set aside and raised, so it takes the same path as an
// unreadable one: logged, then replaced by a new default list.
void RateBook::OpenInvertedList() {
  const QString path = invertedFilePath();
  inverted_.reset();
  try {
    RecordsetPtr list = readFile(path, kInvertedFields, knownInverted_);
    if (!hasFields(list, kInvertedFields)) {
      keepDamaged(path);
      kv::raise(kv::ado::adoerr::ReadFile, QStringLiteral("The file \"%1\" is not an inverted-currency list.").arg(path));
    }
    inverted_ = list;
  } catch (const kv::AutomationError& e) {
    services().storeErrorToLog(e.number(), QStringLiteral("Error open file '") + path + QStringLiteral("'. ") +
                                               errorNumberText(e));
    CreateInvertedList();
  }
}

// The new list is sorted by Ccy and filled with the default entries; when creation fails, no list
// exists and nothing is added.
void RateBook::CreateInvertedList() {
  inverted_.reset();
  try {
    inverted_ = buildTable(kInvertedFields, QStringLiteral("Ccy"));
  } catch (const kv::AutomationError& e) {
    services().msgActivate(QStringLiteral("Error Create recordset. ") + errorNumberText(e));
    return;
  }
  AddDefaultInverted();
}

void RateBook::AddDefaultInverted() {
  if (!invertedOpen()) return;
  // Texts are read from id 1000 upward; the first text that is not exactly three characters long
  // ends the list.
  for (int id = 1000;; ++id) {
    const QString text = kv::str::text(kv::str::Library::Ostrel, id);
    if (text.size() != 3) break;
    AddInverted(text, 2);
  }
}

void RateBook::AddInverted(const QString& ccy, int def) {
  // Only a three-character code is taken, stored in upper case.
  if (ccy.size() != 3) return;
  const QString code = ccy.toUpper();
  if (!invertedOpen()) return;
  try {
    // A default entry is checked against every row, a user entry only against other user entries,
    // so a user may add a code the defaults already hold.
    if (!IsNotInverted(code, def == 2)) return;
    inverted_->addNew();
    inverted_->setValue(QStringLiteral("Ccy"), kv::Value(code));
    inverted_->setValue(QStringLiteral("Def"), kv::Value(static_cast<std::int16_t>(def)));
    inverted_->setValue(QStringLiteral("DateChange"), kv::Value(kv::Date::now()));
    inverted_->updateBatch();
    // A sorted list takes the new row into its order.
    if (!inverted_->sort().isEmpty()) inverted_->setSort(inverted_->sort());
  } catch (const kv::AutomationError& e) {
    // The pending row is cancelled as far as possible; a failure of that cancel is ignored so the
    // first error is the one reported.
    try {
      inverted_->cancelUpdate();
    } catch (const kv::AutomationError&) {
    }
    // A default entry that fails is only logged, while a user's entry is reported in a message
    // box.
    if (def == 2)
      services().storeErrorToLog(e.number(), QStringLiteral("Error Add New Default Item From Inverted Collection. ") +
                                                 e.description());
    else
      services().msgActivate(QStringLiteral("Error Add New Item From Inverted Collection. Error Number %1\r%2")
                                 .arg(e.number())
                                 .arg(e.description()));
  }
}

// The code is read first so that an error message can name it; a row with Def 2 is left in place
// without any message.
void RateBook::DeleteInverted(int index) {
  if (!invertedOpen() || inverted_->recordCount() == 0) return;
  QString code;
  try {
    inverted_->setAbsolutePosition(index);
    code = inverted_->value(QStringLiteral("Ccy")).toStringOr();
    if (inverted_->value(QStringLiteral("Def")).toInt32Or(0) == 2) return;
    inverted_->deleteCurrent();
    inverted_->updateBatch();
  } catch (const kv::AutomationError& e) {
    services().msgActivate(QStringLiteral("Error Delete Item '%1' from Inverted Collection. Error Number %2\r%3")
                               .arg(code)
                               .arg(e.number())
                               .arg(e.description()));
  }
}

// Example: a row "usd " with Def 2 and includeDefaults false is skipped, so the answer for "USD"
// is true; with includeDefaults it is false.
bool RateBook::IsNotInverted(const QString& ccy, bool includeDefaults) {
  if (!invertedOpen()) return true;
  try {
    const int c = inverted_->fieldIndex(QStringLiteral("Ccy"));
    const int d = inverted_->fieldIndex(QStringLiteral("Def"));
    const QString code = ccy.toUpper();
    for (kv::ado::Bookmark b : inverted_->visibleRows()) {
      if (!includeDefaults) {
        // A user entry has Def below 2; a row without Def counts as none.
        if (inverted_->isNullAt(b, d) || inverted_->valueAt(b, d).toInt32() >= 2) continue;
      }
      if (inverted_->valueAt(b, c).toStringOr().trimmed().toUpper() == code) return false;
    }
    return true;
  } catch (const kv::AutomationError& e) {
    services().storeErrorToLog(e.number(), QStringLiteral("Error Check Item From Inverted Collection. ") + e.description());
    return true;
  }
}

// The same merge as the rate table, with the inverted list's own key set and field list.
void RateBook::SaveInvertedList() {
  saveOrRemove(inverted_, invertedFilePath(), QStringLiteral("Error store Inverted recordset. "), kInvertedFields,
               knownInverted_);
}

// The inverted list has no indexes, so nothing else needs to be reset.
void RateBook::closeInvertedList() {
  if (inverted_) inverted_->close();
  inverted_.reset();
}

}  // namespace kv::ostrel
