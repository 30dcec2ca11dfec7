/*
 * Serves fixed dictionary queries over one lazily opened connection. ensureOpen opens or reopens
 * the connection with the current connection string and empties the cache whenever it does.
 * dictionary finds a name in the fixed table, runs its query once, caches the result under the
 * lowercased name and returns a clone of it. The dic_ methods wrap these for late-bound callers,
 * and dic_EndWork drops the cache and the connection, so the next call connects afresh.
 */
#include "quendel/lexorin.h"

#include <QStringList>

#include "ado/connection.h"
#include "automation/error.h"
#include "marlowin/logon.h"
#include "ado/recordsetobject.h"

namespace kv::quendel {

namespace {

struct DictionaryDef {
  const char* name;
  const char* sql;  // fixed text; nothing from a caller is ever added
};

// dictionaryNames reports names in this order. Lookups trim and ignore case, so " ccy " finds Ccy.
const DictionaryDef kDictionaries[] = {
    {"Staff", "SELECT StaffID, ShortName, FullName, UserName, RoleID, DeskID, IsTrader FROM Staff ORDER BY StaffID"},
    {"Ccy", "SELECT CcyID, Ccy, CcyName, CcyType, ParentID, Digits FROM Currencies ORDER BY Ccy"},
    {"CcyPair", "SELECT PairID, PairName, Ccy1ID, Ccy2ID, Ccy1, Ccy2, SpotDays, RateDigits FROM CurrencyPairs ORDER BY PairName"},
    {"Cpty", "SELECT CPID, BankCode, ShortName, FullBankName, CpTypeID, ClientFlag, LoroNostro, Netting, Country "
             "FROM Counterparties ORDER BY BankCode"},
    {"Brokers", "SELECT BrID, ShortName, FullName, CommissionCcy, IsActive FROM Brokers ORDER BY ShortName"},
    {"Desks", "SELECT DeskID, DeskName FROM Desks ORDER BY DeskID"},
    {"Roles", "SELECT RoleID, RoleName FROM Roles ORDER BY RoleID"},
};

const DictionaryDef* findDef(const QString& name) {
  for (const DictionaryDef& d : kDictionaries)
    if (name.trimmed().compare(QLatin1String(d.name), Qt::CaseInsensitive) == 0) return &d;
  return nullptr;
}

kv::Value wrap(kv::ado::RecordsetPtr rs) { return kv::ado::RecordsetObject::wrap(std::move(rs)); }

}  // namespace

Lexorin::Lexorin(QObject* parent) : QObject(parent) {}
Lexorin::~Lexorin() = default;

QString Lexorin::userName() const { return kv::marlowin::currentUserName(); }
QString Lexorin::connectionString() const { return kv::marlowin::currentConnectionString(); }

QStringList Lexorin::dictionaryNames() {
  QStringList names;
  for (const DictionaryDef& d : kDictionaries) names << QLatin1String(d.name);
  return names;
}

bool Lexorin::ensureOpen() {
  const QString cs = connectionString();
  // An empty connection string fails without touching the existing connection or cache.
  if (cs.isEmpty()) return false;
  // The connection is reused only while it is open and was opened with the same string. A
  // different string reconnects and clears the cache, so rows read through the old connection are
  // not served.
  if (connection_ && connection_->isOpen() && openedWith_ == cs) return true;
  loaded_.clear();
  connection_ = std::make_unique<kv::ado::Connection>();
  // A failed open leaves no connection, so the next call tries again; the error is reported only
  // as false.
  try {
    connection_->open(cs);
  } catch (const kv::AutomationError&) {
    connection_.reset();
    return false;
  }
  openedWith_ = cs;
  return true;
}

int Lexorin::dic_GetDictionaryState() { return ensureOpen() ? 1 : 0; }

kv::ado::RecordsetPtr Lexorin::dictionary(const QString& name) {
  const DictionaryDef* def = findDef(name);
  if (!def || !ensureOpen()) return nullptr;
  // The cache key is the table's own name lowercased, so "CCY" and "ccy" share one entry.
  const QString key = QString::fromLatin1(def->name).toLower();
  auto it = loaded_.find(key);
  if (it == loaded_.end()) {
    kv::ado::RecordsetPtr rs = connection_->execute(QString::fromLatin1(def->sql));
    // A null result is not cached, so the query runs again on the next request.
    if (!rs) return nullptr;
    it = loaded_.insert(key, rs);
  }
  // Callers receive a clone rather than the cached recordset. moveFirst is called only when its
  // state is not 0 and it has rows.
  kv::ado::RecordsetPtr clone = it.value()->clone();
  if (clone->state() != 0 && clone->recordCount() > 0) clone->moveFirst();
  return clone;
}

kv::Value Lexorin::dic_GetDictionaryRec(const QString& Name) { return wrap(dictionary(Name)); }

kv::Value Lexorin::dic_GetDicRecByFilter(const QString& Name, const QString& Filter) {
  kv::ado::RecordsetPtr rs = dictionary(Name);
  // A blank filter is not applied. Any other filter is set on the returned clone, not on the
  // cached recordset.
  if (rs && !Filter.trimmed().isEmpty()) rs->setFilter(Filter);
  return wrap(std::move(rs));
}

// Always returns true; the next dictionary request reconnects and queries again.
bool Lexorin::dic_EndWork() {
  loaded_.clear();
  if (connection_) connection_->close();
  connection_.reset();
  openedWith_.clear();
  return true;
}

}  // namespace kv::quendel
