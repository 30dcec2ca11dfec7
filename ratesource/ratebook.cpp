#include "ratebook.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "automation/error.h"
#include "services.h"
#include "strings/strings.h"

namespace kv::ostrel {

using kv::ado::Recordset;
using kv::ado::RecordsetPtr;

namespace {

constexpr int kKeyColumn = 0x8000;

struct FieldDef {
  const char* name;
  kv::ado::DataType type;
  int size;
  int attributes;
};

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

const FieldDef kInvertedFields[] = {
    {"Ccy", kv::ado::adChar, 3, kKeyColumn | kv::ado::adFldFixed | kv::ado::adFldUpdatable},
    {"Def", kv::ado::adSmallInt, 0, kv::ado::adFldUpdatable},
    {"DateChange", kv::ado::adDate, 0, kv::ado::adFldUpdatable},
};

template <std::size_t N>
RecordsetPtr buildTable(const FieldDef (&fields)[N], const QString& sort) {
  RecordsetPtr rs = Recordset::create();
  for (const FieldDef& f : fields) rs->appendField(QString::fromLatin1(f.name), f.type, f.size, f.attributes);
  rs->open();
  rs->setSort(sort);
  return rs;
}

template <std::size_t N>
bool hasFields(const RecordsetPtr& rs, const FieldDef (&fields)[N]) {
  for (const FieldDef& f : fields)
    if (rs->fieldIndex(QString::fromLatin1(f.name)) < 0) return false;
  return true;
}

QString errorNumberText(const kv::AutomationError& e) {
  return QStringLiteral("Error Number %1\r\n%2").arg(e.number()).arg(e.description());
}

Services& services() { return Services::instance(); }

}  // namespace

RateBook::RateBook(QString folder) : folder_(std::move(folder)) {}

RateBook::~RateBook() = default;

QString RateBook::defaultFolder() {
  const QString env = qEnvironmentVariable("KV_RATE_FOLDER");
  if (!env.isEmpty()) {
    QDir().mkpath(env);
    return env;
  }
  const QString program = QCoreApplication::applicationDirPath();
  if (!program.isEmpty() && QFileInfo(program).isWritable()) return program;
  const QString data =
      QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath(QStringLiteral("Korvane"));
  QDir().mkpath(data);
  return data;
}

QString RateBook::filePath(const QString& folder, const QString& name) {
  if (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\'))) return folder + name;
  return folder + QLatin1Char('/') + name;
}

QString RateBook::rateFilePath() const { return filePath(folder_, QString::fromLatin1(kRateFile)); }
QString RateBook::invertedFilePath() const { return filePath(folder_, QString::fromLatin1(kInvertedFile)); }

// ---------------------------------------------------------------- rate table

bool RateBook::ratesOpen() const { return rates_ && rates_->state() == kv::ado::adStateOpen; }

bool RateBook::ratesEmpty() const { return !ratesOpen() || rates_->recordCount() == 0; }

RecordsetPtr RateBook::newRateTable() const { return buildTable(kRateFields, QString::fromLatin1(kRateSort)); }

void RateBook::OpenRateTable() {
  const QString path = rateFilePath();
  rates_.reset();
  linksChanged();
  try {
    rates_ = Recordset::load(path);
  } catch (const kv::AutomationError& e) {
    services().storeErrorToLog(e.number(), QStringLiteral("Error open file '") + path + QStringLiteral("'. ") +
                                               errorNumberText(e));
    CreateRateTable();
    return;
  }
  if (!hasFields(rates_, kRateFields)) {
    services().storeMessageToLog(QStringLiteral("Open Recordset. Old Table Structure. Data Lost"));
    CreateRateTable();
    return;
  }
  try {
    rates_->setSort(QString::fromLatin1(kRateSort));
  } catch (const kv::AutomationError&) {
  }
}

void RateBook::CreateRateTable() {
  rates_.reset();
  linksChanged();
  try {
    rates_ = newRateTable();
  } catch (const kv::AutomationError& e) {
    services().msgActivate(QStringLiteral("Error Create recordset. ") + errorNumberText(e));
  }
}

void RateBook::saveOrRemove(const RecordsetPtr& table, const QString& path, const QString& errorPrefix) {
  try {
    if (table && table->state() == kv::ado::adStateOpen && table->recordCount() > 0) {
      // The rows go to a temporary file that replaces the old one in one step.
      const QString filter = table->filter();
      if (!filter.isEmpty()) table->clearFilter();
      table->save(path);
      if (!filter.isEmpty()) table->setFilter(filter);
    } else if (QFile::exists(path) && !QFile::remove(path)) {
      kv::raise(kv::ado::adoerr::WriteFile, QStringLiteral("The file \"%1\" cannot be removed.").arg(path));
    }
  } catch (const kv::AutomationError& e) {
    services().storeErrorToLog(e.number(), errorPrefix + e.description());
  }
}

void RateBook::SaveRateTable() { saveOrRemove(rates_, rateFilePath(), QStringLiteral("Error store Main recordset. ")); }

void RateBook::closeRateTable() {
  if (rates_) rates_->close();
  rates_.reset();
  linksChanged();
}

void RateBook::rebuildLinkIndex() {
  linkIndex_.clear();
  linkIndexValid_ = true;
  if (!ratesOpen()) return;
  RecordsetPtr view = rates_->clone();
  view->setSort(QString::fromLatin1(kRateSort));
  const int col = view->fieldIndex(QString::fromLatin1(rf::LinkStr));
  for (kv::ado::Bookmark b : view->visibleRows()) {
    if (view->isNullAt(b, col)) continue;
    const QString item = view->valueAt(b, col).toStringOr().toLower();
    if (!item.isEmpty() && !linkIndex_.contains(item)) linkIndex_.insert(item, b);
  }
}

std::optional<kv::ado::Bookmark> RateBook::findByLink(const QString& item) {
  if (!ratesOpen() || item.isEmpty()) return std::nullopt;
  if (!linkIndexValid_) rebuildLinkIndex();
  const auto it = linkIndex_.constFind(item.toLower());
  if (it == linkIndex_.constEnd()) return std::nullopt;
  return *it;
}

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
  pairTable_ = rates_.get();
  pairRowsStamp_ = rates_->rowsStamp();
  pairCcyStamp_ = rates_->columnStamp(ccyCol);
  pairDateStamp_ = rates_->columnStamp(dateCol);
}

bool RateBook::pairIndexCurrent() {
  if (!ratesOpen() || pairTable_ != rates_.get()) return false;
  const int c = rates_->fieldIndex(QString::fromLatin1(rf::Ccy));
  const int d = rates_->fieldIndex(QString::fromLatin1(rf::ValueDate));
  return pairRowsStamp_ == rates_->rowsStamp() && pairCcyStamp_ == rates_->columnStamp(c) &&
         pairDateStamp_ == rates_->columnStamp(d);
}

void RateBook::pairAdded(const QString& ccy, const QDate& valueDate, kv::ado::Bookmark row) {
  if (!ratesOpen() || pairTable_ != rates_.get()) return;
  PairKey key{ccy.trimmed().toUpper(), valueDate.toJulianDay()};
  if (!pairIndex_.contains(key)) pairIndex_.insert(std::move(key), row);
  pairRowsStamp_ = rates_->rowsStamp();
  pairCcyStamp_ = rates_->columnStamp(rates_->fieldIndex(QString::fromLatin1(rf::Ccy)));
  pairDateStamp_ = rates_->columnStamp(rates_->fieldIndex(QString::fromLatin1(rf::ValueDate)));
}

std::optional<kv::ado::Bookmark> RateBook::findPair(const QString& ccy, const QDate& valueDate) {
  if (!ratesOpen()) return std::nullopt;
  if (!pairIndexCurrent())
    rebuildPairIndex(rates_->fieldIndex(QString::fromLatin1(rf::Ccy)), rates_->fieldIndex(QString::fromLatin1(rf::ValueDate)));
  const auto it = pairIndex_.constFind(PairKey{ccy.toUpper(), valueDate.toJulianDay()});
  if (it == pairIndex_.constEnd()) return std::nullopt;
  return *it;
}

// ---------------------------------------------------------------- inverted-currency list

bool RateBook::invertedOpen() const { return inverted_ && inverted_->state() == kv::ado::adStateOpen; }

void RateBook::OpenInvertedList() {
  const QString path = invertedFilePath();
  inverted_.reset();
  try {
    RecordsetPtr list = Recordset::load(path);
    if (!hasFields(list, kInvertedFields))
      kv::raise(kv::ado::adoerr::ReadFile, QStringLiteral("The file \"%1\" is not an inverted-currency list.").arg(path));
    inverted_ = list;
  } catch (const kv::AutomationError& e) {
    services().storeErrorToLog(e.number(), QStringLiteral("Error open file '") + path + QStringLiteral("'. ") +
                                               errorNumberText(e));
    CreateInvertedList();
  }
}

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
  for (int id = 1000;; ++id) {
    const QString text = kv::str::text(kv::str::Library::Ostrel, id);
    if (text.size() != 3) break;
    AddInverted(text, 2);
  }
}

void RateBook::AddInverted(const QString& ccy, int def) {
  if (ccy.size() != 3) return;
  const QString code = ccy.toUpper();
  if (!invertedOpen()) return;
  try {
    if (!IsNotInverted(code, def == 2)) return;
    inverted_->addNew();
    inverted_->setValue(QStringLiteral("Ccy"), kv::Value(code));
    inverted_->setValue(QStringLiteral("Def"), kv::Value(static_cast<std::int16_t>(def)));
    inverted_->setValue(QStringLiteral("DateChange"), kv::Value(kv::Date::now()));
    inverted_->updateBatch();
    // A sorted list takes the new row into its order.
    if (!inverted_->sort().isEmpty()) inverted_->setSort(inverted_->sort());
  } catch (const kv::AutomationError& e) {
    try {
      inverted_->cancelUpdate();
    } catch (const kv::AutomationError&) {
    }
    if (def == 2)
      services().storeErrorToLog(e.number(), QStringLiteral("Error Add New Default Item From Inverted Collection. ") +
                                                 e.description());
    else
      services().msgActivate(QStringLiteral("Error Add New Item From Inverted Collection. Error Number %1\r%2")
                                 .arg(e.number())
                                 .arg(e.description()));
  }
}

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

void RateBook::SaveInvertedList() {
  saveOrRemove(inverted_, invertedFilePath(), QStringLiteral("Error store Inverted recordset. "));
}

void RateBook::closeInvertedList() {
  if (inverted_) inverted_->close();
  inverted_.reset();
}

}  // namespace kv::ostrel
