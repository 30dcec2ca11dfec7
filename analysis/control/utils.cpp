/*
 * Helpers shared by the analysis control: directory lists and connections kept per thread in
 * State, stored-procedure calls that fill grid value lists and filter slots, caption and code
 * lookups for filter values, registry reads and writes for view settings, column layouts and
 * stored filters, and the undo that restores a view's filters from their stored copies. Most
 * database work goes through procedure(), which builds a stored-procedure command on the user
 * context's shared connection unless another connection is given. LoadDirectories fills the State
 * lists that later calls read, so FillBrokerValueList finds nothing before it has run. Many
 * functions catch failures and return what they had built so far, an empty value or false.
 */
#include "analysis/control/utils.h"

#include <QRegularExpression>

#include "ado/command.h"
#include "ado/connection.h"
#include "analysisservices/services.h"
#include "registry/store.h"
#include "automation/error.h"
#include "automation/format.h"
#include "components/dispatch.h"
#include "strings/strings.h"

namespace kv::analysis::Utils {

using kv::analysisservices::DirectoryLists;
using kv::analysisservices::RegistryStore;
using kv::analysisservices::UserContext;

// Each thread gets its own State, created on its first call, so lists, recordsets and connections
// loaded on one thread are not seen from another.
State& state() {
  thread_local State s;
  return s;
}

namespace {

// Root of every registry key these helpers use; ViewKey appends the application name to it.
const QString kRoot = QStringLiteral("Software\\Korvane, Ltd.\\");

// Property holds the display settings, the floating position and the column layouts. Stored
// Filters holds one value per saved filter name, with a key of that name beneath it that
// DeleteStoredFilter removes too.
QString propertyKey(const QString& appName) { return ViewKey(appName) + QStringLiteral("\\Property"); }
QString storedFiltersKey(const QString& appName) { return ViewKey(appName) + QStringLiteral("\\Stored Filters"); }

// A stored-procedure command on the thread's shared connection (a connection per
// call would cost a server log-on each), parameters from the catalogue.
std::unique_ptr<kv::ado::Command> procedure(const QString& name, bool refresh = true,
                                            kv::ado::Connection* connection = nullptr) {
  auto cmd = std::make_unique<kv::ado::Command>();
  cmd->setCommandType(kv::ado::adCmdStoredProc);
  cmd->setCommandText(name);
  cmd->setActiveConnection(connection ? connection : UserContext::instance().Connection());
  // Passing refresh as false skips fetching the parameter definitions; GetPairList and GetAllCpID
  // are called that way and set no parameters.
  if (refresh) cmd->parameters().refresh();
  return cmd;
}

// Only a recordset that exists and has state 1 counts as open; callers treat anything else as no
// rows.
bool isOpen(const kv::ado::RecordsetPtr& rs) { return rs && rs->state() == 1; }

std::vector<kv::Value> elements(const kv::Value& list) {
  // An empty Value gives no elements; anything else must convert to an array.
  if (list.isEmpty()) return {};
  return list.toArray().cells();
}

// Adds an entry at the end of a two-row array (created with one entry).
void appendEntry(kv::Value& table, const kv::Value& row0, const kv::Value& row1) {
  // Row 0 and row 1 hold the two values of an entry, and the second dimension indexes the entries.
  // The first call creates the array with one entry; each later call grows the second dimension by
  // one and writes at its new upper bound.
  if (table.isEmpty()) {
    table = kv::Value(kv::Array(0, 1, 0, 0));
  } else {
    kv::Array& a = table.toArray();
    a.redimPreserve(a.ubound(2) + 1);
  }
  kv::Array& a = table.toArray();
  a.at(0, a.ubound(2)) = row0;
  a.at(1, a.ubound(2)) = row1;
}

void fillFromDirectory(kv::widgets::ReportGridColumn* column, const kv::Value& source) {
  if (!column) return;  // no such column in the grid: nothing to fill
  kv::Steps steps;
  // The list is cleared first, so an empty or unusable source leaves the column with no values
  // rather than the old ones.
  steps([&] { column->valueList().clear(); });
  if (source.isEmpty()) return;
  const kv::Array* a = nullptr;
  steps([&] { a = &source.toArray(); });
  if (!a) return;
  // Each entry adds row 1 as the item and row 0's text as its caption; for a broker list that is
  // BrID shown as ShortName.
  for (std::int32_t i = a->lbound(2); i <= a->ubound(2); ++i)
    steps([&] { column->valueList().add(a->at(1, i), a->at(0, i).toString()); });
}

void logFailure(const kv::AutomationError& e, const QString& text) {
  // The log text is the caller's context followed by the error's own description, under the
  // error's number.
  UserContext::instance().LogError(e.number(), text + e.description());
}

}  // namespace

// --- directories -----------------------------------------------------------

void LoadDirectories() {
  // The lists are loaded in sequence into this thread's State. GetTraderFromStaff writes
  // TraderList into State itself, which is why it has no assignment here.
  State& s = state();
  auto& d = DirectoryLists::instance();
  s.CurrencyList = d.GetCurrencyList(0);
  s.PairList = d.GetPairList(0);
  s.DealerList = d.GetDealerList(-1);
  s.LocalTCIDList = d.GetLocalTCIDList();
  s.AttributeList = UserContext::instance().GetAttributeList();
  s.BrokerList = GetBrokerInfo();
  GetTraderFromStaff();
  s.BankList = d.GetBankList();
  int flag = -1;
  s.DeskList = d.GetDeskList(flag);
}

void ProbeArchive() {
  State& s = state();
  try {
    // The archive connection is opened once and reused while it stays open; a failed open lands in
    // the catch as well.
    if (!s.ArchiveConnection || !s.ArchiveConnection->isOpen()) {
      auto c = std::make_shared<kv::ado::Connection>();
      c->open(UserContext::instance().ConnectionString());
      s.ArchiveConnection = c;
    }
    // The result of this query is not used; only whether it throws matters, since a failure marks
    // the archive unavailable.
    s.ArchiveConnection->execute(QStringLiteral("SELECT TCID FROM Archive Where TCID='ZZZZ'"));
    // Even when the query succeeds, the archive counts as available only when the deal table is
    // not already the one named Archive.
    s.ArchiveAvailable = s.DealTableName != QLatin1String("Archive");
  } catch (const std::exception&) {
    s.ArchiveAvailable = false;
  }
}

void AppendToArray(kv::Value& list, const QString& value) {
  // The first value creates a one-element array at index 0; each later one raises the upper bound
  // by one, so three calls fill indices 0, 1 and 2.
  if (list.isEmpty()) {
    kv::Array a(0, 0);
    a.at(0) = value;
    list = kv::Value(std::move(a));
    return;
  }
  kv::Array& a = list.toArray();
  a.redimPreserve(a.ubound() + 1);
  a.at(a.ubound()) = value;
}

// Builds the list of distinct parent-currency pairs from every row of the pair recordset and gives
// it to the slot's Common object. Each pair's currencies are mapped to their parents, and the pair
// is kept only if no earlier entry holds the same two parents in either order: with EUR/USD kept,
// a row mapping to USD/EUR is skipped.
kv::Value FillParentPairControl(FilterControl& slot) {
  kv::Value list;
  State& s = state();
  try {
    // The recordset is fetched once per thread, kept in State and rewound at each call.
    // GetParentCcy still calls the server twice per row.
    if (!s.PairRecordset) s.PairRecordset = procedure(QStringLiteral("GetPairList"), false)->execute();
    auto& rs = s.PairRecordset;
    rs->moveFirst();
    while (!rs->eof()) {
      const QString p1 = GetParentCcy(rs->value(QStringLiteral("Ccy1")).toString());
      const QString p2 = GetParentCcy(rs->value(QStringLiteral("Ccy2")).toString());
      bool matched = false;
      if (!list.isEmpty()) {
        for (const kv::Value& e : list.toArray().cells()) {
          const QString a = GetPairPart(1, e.toString());
          const QString b = GetPairPart(2, e.toString());
          if ((a == p1 && b == p2) || (a == p2 && b == p1)) {
            matched = true;
            break;
          }
        }
      }
      if (!matched) AppendToArray(list, p1 + QLatin1Char('/') + p2);
      rs->moveNext();
    }
  } catch (const std::exception&) {
    // The walk ends; the slot gets what was built.
  }
  kv::Steps steps;
  // Both properties are set even after a failed walk, so the slot shows whatever was gathered,
  // possibly nothing.
  steps([&] { kv::com::setProperty(slot.Common, QStringLiteral("TypeData"), kv::Value(std::int32_t(2))); });
  steps([&] { kv::com::setProperty(slot.Common, QStringLiteral("SArrayData"), list); });
  return list;
}

void FillPairValueList(kv::widgets::ReportGridColumn* column) {
  kv::Value source;
  // Unlike the broker list, pairs and currencies are fetched from the directory service at each
  // call instead of being read from State.
  kv::Steps()([&] { source = DirectoryLists::instance().GetPairList(-1); });
  fillFromDirectory(column, source);
}

void FillCurrencyValueList(kv::widgets::ReportGridColumn* column) {
  kv::Value source;
  kv::Steps()([&] { source = DirectoryLists::instance().GetCurrencyList(-1); });
  fillFromDirectory(column, source);
}

// Reads the broker list that LoadDirectories put into State; before that the list is empty and the
// column is only cleared.
void FillBrokerValueList(kv::widgets::ReportGridColumn* column) { fillFromDirectory(column, state().BrokerList); }

void FillTraderValueList(kv::widgets::ReportGridColumn* column) {
  if (!column) return;
  // An empty trader list is reloaded once. If it is still empty, the column stays cleared and no
  // Summary item is added.
  if (state().TraderList.isEmpty()) GetTraderFromStaff();
  fillFromDirectory(column, state().TraderList);
  if (state().TraderList.isEmpty()) return;
  // A Summary item with value 0 follows the traders.
  kv::Steps()([&] { column->valueList().add(kv::Value(std::int32_t(0)), QStringLiteral("Summary")); });
}

kv::Value GetChildrenCcy(const kv::Value& parentCcy) {
  kv::Value list;
  try {
    // The parent itself comes first, followed by each child currency the procedure returns. On
    // failure, the list holds whatever had been appended by then.
    AppendToArray(list, parentCcy.toString());
    auto cmd = procedure(QStringLiteral("GetChildrenCcy"));
    cmd->parameters()[QStringLiteral("@ParentCcy")].setValue(parentCcy);
    auto rs = cmd->execute();
    if (isOpen(rs))
      for (rs->moveFirst(); !rs->eof(); rs->moveNext()) AppendToArray(list, rs->value(QStringLiteral("Ccy")).toString());
  } catch (const std::exception&) {
    // The list built so far.
  }
  return list;
}

// --- field formatting ------------------------------------------------------

kv::Value FormatFieldValue(const QString& fieldName, bool zeroIfNull, int formatKind, const kv::ado::RecordsetPtr& rs) {
  // A missing recordset, a null field and any thrown error all give the same result: a 16-bit 0
  // when zeroIfNull is set, otherwise the text <<Error>>.
  const auto nullResult = [&]() -> kv::Value {
    return zeroIfNull ? kv::Value(std::int16_t(0)) : kv::Value(QStringLiteral("<<Error>>"));
  };
  try {
    if (!rs) kv::raise(kv::err::ObjectVariableNotSet);
    const kv::Value v = rs->value(fieldName);
    if (v.isNull()) return nullResult();
    // Kind 0 returns the raw value, and kinds 1 and 2 use the grid's rate or value format from
    // State. Any other kind gives an empty Value, not the null result.
    switch (formatKind) {
      case 0: return v;
      case 1: return kv::formatValue(v, state().GridRateFormat);
      case 2: return kv::formatValue(v, state().GridValueFormat);
      default: return {};
    }
  } catch (const std::exception&) {
    return nullResult();
  }
}

// --- code tables -----------------------------------------------------------

QString GetListCaption(const kv::Value& list) {
  // An empty value or empty array gives All, a scalar gives its own text, an array with one
  // element gives that element, and a longer array gives List.
  if (list.isEmpty()) return QStringLiteral("All");
  if (!list.isArray()) return list.toStringOr();
  const kv::Array& a = list.toArray();
  if (a.isEmpty()) return QStringLiteral("All");
  if (a.ubound() == a.lbound()) return a.at(a.lbound()).toStringOr();
  return QStringLiteral("List");
}

// As GetListCaption, but a single key shows only the part after its last |. The key a|b|c gives c,
// and a key with no | comes back whole, because lastIndexOf gives -1 and mid then starts at 0. An
// empty single key raises.
QString GetKeyListCaption(const kv::Value& list) {
  if (list.isEmpty()) return QStringLiteral("All");
  const kv::Array& a = list.toArray();
  if (a.isEmpty()) return QStringLiteral("All");
  if (a.ubound() != a.lbound()) return QStringLiteral("List");
  const QString key = a.at(a.lbound()).toString();
  if (key.isEmpty()) kv::raise(kv::err::InvalidProcedureCall);
  return key.mid(key.lastIndexOf(QLatin1Char('|')) + 1);
}

int GetDealTypeBit(const QString& word) {
  // Words are matched case-sensitively. The bits are distinct powers of two, so several deal types
  // can be combined as a mask; an unknown word gives 0.
  static const std::pair<const char*, int> table[] = {
      {"Spot", 2}, {"Outright", 4}, {"Swap", 8}, {"Deposit", 16}, {"FRA", 32}};
  for (const auto& [name, bit] : table)
    if (word == QLatin1String(name)) return bit;
  return 0;
}

namespace {
// One table serves both directions, code to name and name to code.
const std::pair<int, const char*> kStatus[] = {{-4, "Service"},     {-2, "Faulty"},  {-1, "Deleted"},
                                               {0, "Non Checked"},  {1, "Replacement"}, {2, "Manual"},
                                               {3, "Checked"},      {4, "Recoil"}};
}

QString GetStatusName(int code) {
  for (const auto& [c, name] : kStatus)
    if (c == code) return QString::fromLatin1(name);
  // A code not in the table gives Unidentified.
  return QStringLiteral("Unidentified");
}

int GetStatusCode(const QString& word) {
  for (const auto& [c, name] : kStatus)
    if (word == QLatin1String(name)) return c;
  // A word not in the table also gives 0, the code of Non Checked.
  return 0;
}

// Part 1 is the text before the first /, or the whole text when there is none. Part 2 is the text
// after the first / up to a second / or the end, so A/B/C gives A and B. Part 2 of a text without
// / raises, and any other part number gives an empty string.
QString GetPairPart(int part, const QString& pairText) {
  const int slash = pairText.indexOf(QLatin1Char('/'));
  switch (part) {
    case 1: return slash < 0 ? pairText : pairText.left(slash);
    case 2: {
      if (slash < 0) kv::raise(kv::err::InvalidProcedureCall);
      const QString rest = pairText.mid(slash + 1);
      const int second = rest.indexOf(QLatin1Char('/'));
      return second < 0 ? rest : rest.left(second);
    }
    default: return {};
  }
}

int GetLoroNostroCode(const QString& word) {
  // Compared without regard to case: LORO gives 2, Nostro gives 1, and anything else, All
  // included, gives 0.
  const QString w = word.toUpper();
  if (w == QLatin1String("LORO")) return 2;
  if (w == QLatin1String("NOSTRO")) return 1;
  return 0;
}

// --- registry --------------------------------------------------------------

QString ViewKey(const QString& appName) { return kRoot + appName; }

void ReadViewSettings(const QString& appName, AllSettings& settings) {
  auto& r = RegistryStore::instance();
  const QString key = propertyKey(appName);
  int flag = 0;
  // Each setting falls back to its default when the value is absent. The alignment uses the value
  // name Aligment here and in WriteViewSettings, so the two names must change together.
  settings.DisplaySetting = static_cast<View>(r.ReadValue(key, QStringLiteral("DisplaySetting"), flag, kv::Value(std::int32_t(2))).toInt32());
  settings.QPVisible = r.ReadValue(key, QStringLiteral("Visible"), flag, kv::Value(true)).toBool();
  settings.AutoExpand = r.ReadValue(key, QStringLiteral("AutoExpand"), flag, kv::Value(false)).toBool();
  settings.QPAlign = static_cast<AlignQEnum>(r.ReadValue(key, QStringLiteral("Aligment"), flag, kv::Value(std::int32_t(1))).toInt32());
  // The floating position lives in a Position subkey and is read as single-precision numbers.
  const QString pos = key + QStringLiteral("\\Position");
  settings.QPPositionX = r.ReadValue(pos, QStringLiteral("X"), flag, kv::Value(std::int16_t(0))).toSingle();
  settings.QPPositionY = r.ReadValue(pos, QStringLiteral("Y"), flag, kv::Value(std::int16_t(0))).toSingle();
}

void WriteViewSettings(const QString& appName, const AllSettings& settings) {
  // Without an application name nothing is written, since the key would be the bare root.
  if (appName.isEmpty()) return;
  auto& r = RegistryStore::instance();
  const QString key = propertyKey(appName);
  // One change of the settings file for all of them.
  kv::reg::Store().batch([&] {
    r.WriteValue(key, QStringLiteral("AutoExpand"), kv::Value(settings.AutoExpand));
    r.WriteValue(key, QStringLiteral("DisplaySetting"), kv::Value(static_cast<std::int32_t>(settings.DisplaySetting)));
    r.WriteValue(key, QStringLiteral("Visible"), kv::Value(settings.QPVisible));
    r.WriteValue(key, QStringLiteral("Aligment"), kv::Value(static_cast<std::int32_t>(settings.QPAlign)));
    const QString pos = key + QStringLiteral("\\Position");
    r.WriteValue(pos, QStringLiteral("X"), kv::Value(settings.QPPositionX));
    r.WriteValue(pos, QStringLiteral("Y"), kv::Value(settings.QPPositionY));
  });
}

// Replaces the stored layout as a whole. The Columns key is deleted, then each column is written
// under its key as position|caption|width, for example 3|Amount|1200. The fitted-column list is
// rebuilt the same way.
void SaveColumnLayout(const QString& appName, kv::widgets::ReportGridColumns* columns) {
  if (!columns) kv::raise(kv::err::ObjectVariableNotSet);
  auto& r = RegistryStore::instance();
  const QString key = propertyKey(appName) + QStringLiteral("\\Columns");
  kv::reg::Store().batch([&] {
    r.DeleteKey(key);
    // Grid columns are numbered from 1 to count.
    for (int i = 1; i <= columns->count(); ++i) {
      const kv::widgets::GridColumn& c = columns->item(i);
      const QString text = QString::number(static_cast<std::int16_t>(c.colPosition())) + QLatin1Char('|') +
                           c.caption() + QLatin1Char('|') + QString::number(c.width());
      r.WriteValue(key, c.key(), text);
    }
    // The columns whose width the grid fitted to their texts: they fit again when
    // the layout is loaded, while a width the user gave stays.
    const QString fitted = propertyKey(appName) + QStringLiteral("\\Fitted Columns");
    r.DeleteKey(fitted);
    for (int i = 1; i <= columns->count(); ++i)
      if (columns->item(i).widthFitted()) r.WriteValue(fitted, columns->item(i).key(), kv::Value(true));
  });
}

// When nothing is stored, or there is no grid, the columns stay as they are.
void LoadColumnLayout(const QString& appName, kv::widgets::ReportGridColumns* columns) {
  if (!columns) return;
  const kv::Value stored = RegistryStore::instance().ListValues(propertyKey(appName) + QStringLiteral("\\Columns"));
  if (stored.isEmpty()) return;
  const kv::Array& a = stored.toArray();
  // ListValues gives value names in row 0 and data in row 1 of the second dimension, one entry per
  // stored value; n counts the entries.
  const int n = a.ubound(2) - a.lbound(2) + 1;
  struct Slot {
    QString key, caption;
    int width = 0;
  };
  // Indexed by stored position 1..n, with index 0 unused. A position outside that range is
  // skipped, and when two entries share a position the later one wins.
  std::vector<Slot> slotList(static_cast<std::size_t>(n) + 1);
  kv::Steps steps;
  for (std::int32_t i = a.lbound(2); i <= a.ubound(2); ++i) {
    steps([&] {
      // Position before the first "|", width after the last; the caption is what lies
      // between, so a caption holding "|" keeps its text.
      const QString data = a.at(1, i).toString();
      const int first = data.indexOf(QLatin1Char('|'));
      const int last = data.lastIndexOf(QLatin1Char('|'));
      // Data with fewer than two | separators raises for that entry.
      if (first < 0 || last == first) kv::raise(kv::err::SubscriptOutOfRange);
      const int pos = kv::Value(data.left(first)).toInt32();
      if (pos < 1 || pos > n) return;
      Slot& s = slotList[static_cast<std::size_t>(pos)];
      s.key = a.at(0, i).toString();
      s.width = kv::Value(data.mid(last + 1)).toInt32();
      s.caption = data.mid(first + 1, last - first - 1);
    });
  }
  // Columns are placed in increasing position order. A position with no entry, or a key the grid
  // no longer has, is passed over.
  for (int j = 1; j <= n; ++j) {
    steps([&] {
      const Slot& s = slotList[static_cast<std::size_t>(j)];
      if (s.key.isEmpty()) return;
      kv::widgets::GridColumn* c = columns->find(s.key);
      if (!c) return;
      c->setColPosition(j);
      c->setCaption(s.caption);
      c->setWidth(s.width);
    });
  }
  // Fitted marks come after the widths, so a fitted column first gets its stored width and is then
  // marked to fit again.
  steps([&] {
    const kv::Value fitted = RegistryStore::instance().ListValues(propertyKey(appName) + QStringLiteral("\\Fitted Columns"));
    if (fitted.isEmpty()) return;
    const kv::Array& f = fitted.toArray();
    for (std::int32_t i = f.lbound(2); i <= f.ubound(2); ++i)
      if (kv::widgets::GridColumn* c = columns->find(f.at(0, i).toString())) c->setWidthFitted();
  });
}

kv::Value GetStoredFilterList(const QString& appName) {
  return RegistryStore::instance().ListValues(storedFiltersKey(appName));
}

QString StoredFilterKey(const QString& appName, const QString& filterName) {
  // A blank name would address the list key itself, and a backslash would reach a nested key, so
  // both raise.
  if (filterName.trimmed().isEmpty() || filterName.contains(QLatin1Char('\\')))
    kv::raise(kv::err::InvalidProcedureCall,
              QStringLiteral("The stored filter name \"%1\" is not allowed: it must not be empty or contain \"\\\".")
                  .arg(filterName));
  return storedFiltersKey(appName) + QLatin1Char('\\') + filterName;
}

bool IsReservedFilterName(const QString& name) {
  // The reserved names come from a |-separated string resource and are compared without regard to
  // case.
  const QStringList reserved = kv::str::text(kv::str::Library::PendrelSQL, 1025).split(QLatin1Char('|'));
  for (const QString& r : reserved)
    if (r.compare(name, Qt::CaseInsensitive) == 0) return true;
  return false;
}

// Both checks run before anything is written, so a refused or reserved name leaves the registry
// unchanged. The description goes into the stored-filter list, and the view writes its query
// parameters under the name.
void SaveStoredFilter(const QString& name, const QString& description, const QString& appName, AnalysisView* view) {
  StoredFilterKey(appName, name);  // refuses names that would nest
  if (IsReservedFilterName(name))
    kv::raise(kv::err::InvalidProcedureCall, QStringLiteral("Name %1 reserved!").arg(name));
  RegistryStore::instance().WriteValue(storedFiltersKey(appName), name, description);
  if (view) view->WriteQueryPar(name);
}

void DeleteStoredFilter(const QString& name, const QString& appName) {
  QString key;
  try {
    key = StoredFilterKey(appName, name);
  } catch (const kv::AutomationError&) {
    return;  // such a name was never stored; deleting it must not reach other keys
  }
  auto& r = RegistryStore::instance();
  kv::Steps steps;
  // Steps run in order: the Category subkey, then the filter's key, then its entry in the list.
  steps([&] { r.DeleteKey(key + QStringLiteral("\\Category")); });
  steps([&] { r.DeleteKey(key); });
  steps([&] { r.DeleteValue(storedFiltersKey(appName), name); });
}

QString ReadDefaultForm(const QString& appName, QString& defaultDir) {
  auto& r = RegistryStore::instance();
  const QString key = propertyKey(appName);
  // The default directory comes back through defaultDir; both values default to an empty string.
  defaultDir = r.ReadValue(key, QStringLiteral("Default Dir"), kv::Value(QString())).toString();
  return r.ReadValue(key, QStringLiteral("Default Form"), kv::Value(QString())).toString();
}

void WriteDefaultForm(const QString& appName, const QString& defaultForm, const QString& defaultDir) {
  auto& r = RegistryStore::instance();
  const QString key = propertyKey(appName);
  r.WriteValue(key, QStringLiteral("Default Form"), defaultForm);
  r.WriteValue(key, QStringLiteral("Default Dir"), defaultDir);
}

// --- undo ------------------------------------------------------------------

void UndoFilter(AnalysisView* view, FilterControls& slotList) {
  // Sets each current filter value back to its stored copy and pushes it to the slot's control.
  // Disabled slots are skipped, and an enabled slot without a control raises.
  if (!view) return;
  FilterValues& f = view->Filters();
  kv::Steps steps;
  const auto push = [&](int slot, const char* member, const kv::Value& value) {
    steps([&] {
      const FilterControl& c = slotList.at(static_cast<std::size_t>(slot));
      if (!c.Enabled) return;
      if (!c.Common) kv::raise(kv::err::ObjectVariableNotSet);
      kv::com::setProperty(c.Common, QString::fromLatin1(member), value);
    });
  };
  const bool attributes = view->has(Family::Attributes);
  const bool pair2 = view->has(Family::Pair2);

  f.ValLong = f.StValLong;
  f.ValDate = f.StValDate;
  f.EndDate = f.StEndDate;
  f.EndLong = f.StEndLong;
  f.ValLong1 = f.StValLong1;
  f.ValDate1 = f.StValDate1;
  f.EndDate1 = f.StEndDate1;
  f.EndLong1 = f.StEndLong1;
  // In relative mode the date slots get the Long values, otherwise the dates.
  push(slotStartDate, "RetDate", f.Relative ? f.ValLong : f.ValDate);
  push(slotEndDate, "RetDate", f.Relative ? f.EndLong : f.EndDate);
  push(slotStartValDate, "RetDate", f.Relative ? f.ValLong1 : f.ValDate1);
  push(slotEndValDate, "RetDate", f.Relative ? f.EndLong1 : f.EndDate1);

  f.Deal = f.StDeal;
  push(slotDealType, "ArrayChecked", f.Deal);
  f.Bank = f.StBank;
  // Counterparty and category show a caption rather than the list: All, the single element, or
  // List.
  steps([&] { push(slotCounterparty, "Titul", kv::Value(GetListCaption(f.Bank))); });
  f.Pair = f.StPair;
  // With both pair and currency slots enabled, the currency box gets the first pair list and the
  // pair box the second when the view has one.
  const bool both = slotList[slotPair].Enabled && slotList[slotCurrency].Enabled;
  if (both) {
    if (pair2) {
      f.Pair2 = f.StPair2;
      push(slotPair, "ArrayChecked", f.Pair2);
    }
    // Without the second pair list the pair box keeps its checks.
    push(slotCurrency, "ArrayChecked", f.Pair);
  } else {
    // With one slot or neither enabled, both get the same list; push skips any disabled slot.
    push(slotPair, "ArrayChecked", f.Pair);
    push(slotCurrency, "ArrayChecked", f.Pair);
  }
  f.Dealer = f.StDealer;
  push(slotDealer, "ArrayChecked", f.Dealer);
  f.Netting = f.StNetting;
  push(slotNetting, "Text", kv::Value(f.Netting));
  f.KeyArray = f.SKeyArray;
  steps([&] { push(slotCategory, "Titul", kv::Value(GetKeyListCaption(f.KeyArray))); });
  f.Status = f.StStatus;
  push(slotDesk, "ArrayChecked", f.Status);
  f.LoroNostro = f.stLoroNostro;
  push(slotLoroNostro, "ArrayChecked", f.LoroNostro);
  f.TCID = f.StTCID;
  push(slotLocalTCID, "ArrayChecked", f.TCID);
  // The attributes are restored only when the view has that family; otherwise both the field and
  // the slot are left as they are.
  if (attributes) {
    f.Attributes = f.StAttributes;
    push(slotAttributes, "ArrayChecked", f.Attributes);
  }
  // The client choice goes back to its stored copy like every other value.
  f.Client = f.stClient;
  push(slotClient, "ArrayChecked", f.Client);
}

// --- helper stored procedures ----------------------------------------------

namespace {

// True when the embedded database holds `rows` (texts, or null for Null) as the
// owner's list of `table` already, in order: then nothing is written, since every
// commit makes the other connections to the database page it in again at their next
// read. Anything that cannot be compared (another engine, a value the procedure
// would refuse, a failed read) gives false, and the list is written as always.
bool listStoredAlready(kv::ado::Connection& c, const char* table, const char* columns, int ownerCode,
                       const std::function<std::vector<std::vector<kv::Value>>()>& rows) {
  // Other engines give false at once, without calling rows().
  if (c.engine() != kv::ado::Engine::SQLite) return false;
  try {
    const std::vector<std::vector<kv::Value>> wanted = rows();
    // Rows are read in rowid order and compared with the wanted rows in sequence, so the same set
    // in another order counts as different and is written again.
    auto rs = c.execute(QStringLiteral("SELECT %1 FROM %2 WHERE UserName = ? AND OwnerID = ? ORDER BY rowid")
                            .arg(QLatin1String(columns), QLatin1String(table)),
                        {UserContext::instance().UserName(), kv::Value(static_cast<std::int32_t>(ownerCode))});
    // A differing row count ends the comparison before any value is read.
    if (rs->state() != 1 || rs->recordCount() != static_cast<long>(wanted.size())) return false;
    rs->moveFirst();
    for (const std::vector<kv::Value>& row : wanted) {
      for (int f = 0; f < static_cast<int>(row.size()); ++f) {
        const kv::Value stored = rs->value(f);
        // A wanted null matches only a stored null. Other values are compared as text, so a stored
        // 5 matches a wanted "5".
        if (row[f].isNull() ? !stored.isNull() : stored.isNull() || stored.toStringOr() != row[f].toStringOr()) return false;
      }
      rs->moveNext();
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

kv::Value textOrNull(const kv::Value& v) {
  // Empty and null become null. An array or object raises a type mismatch, which the catch in
  // listStoredAlready turns into false.
  if (v.isNull() || v.isEmpty()) return kv::Value::null();
  if (v.isArray() || v.isObject()) throw kv::AutomationError(kv::err::TypeMismatch, QString());
  return kv::Value(v.toString());
}

}  // namespace

// The procedure is called once with @isDelete 2, then once per dealer with @isDelete 1 and that
// dealer's id and name. When listStoredAlready finds the same rows, no call is made.
bool StoreDealerList(const kv::Value& dealerIds, int ownerCode, const kv::Value& dealerNames) {
  try {
    if (listStoredAlready(UserContext::instance().filterConnection(), "FilterDealers", "StaffID, ShortName", ownerCode, [&] {
          std::vector<std::vector<kv::Value>> rows;
          if (dealerIds.isEmpty()) return rows;
          const kv::Array& ids = dealerIds.toArray();
          // Ids are read from index 0 to the upper bound, and names, when given, by the same
          // index, so the name list needs at least as many elements.
          for (std::int32_t i = 0; i <= ids.ubound(); ++i)
            rows.push_back({textOrNull(ids.at(i)), dealerNames.isEmpty() ? kv::Value(QStringLiteral(" "))
                                                                         : textOrNull(dealerNames.toArray().at(i))});
          return rows;
        }))
      return true;
    auto cmd = procedure(QStringLiteral("StoreDealerF"), true, &UserContext::instance().filterConnection());
    auto& p = cmd->parameters();
    p[QStringLiteral("@ownID")].setValue(kv::Value(static_cast<std::int32_t>(ownerCode)));
    p[QStringLiteral("@UserName")].setValue(UserContext::instance().UserName());
    p[QStringLiteral("@isDelete")].setValue(kv::Value(std::int32_t(2)));
    cmd->execute(nullptr, kv::ado::adOptionUnspecified);
    if (!dealerIds.isEmpty()) {
      p[QStringLiteral("@isDelete")].setValue(kv::Value(std::int32_t(1)));
      const kv::Array& ids = dealerIds.toArray();
      for (std::int32_t i = 0; i <= ids.ubound(); ++i) {
        p[QStringLiteral("@StaffID")].setValue(ids.at(i));
        // Without a name list, each name is a single space, the same value the comparison above
        // expects.
        p[QStringLiteral("@ShortName")].setValue(dealerNames.isEmpty() ? kv::Value(QStringLiteral(" "))
                                                                        : dealerNames.toArray().at(i));
        cmd->execute(nullptr, kv::ado::adOptionUnspecified);
      }
    }
    return true;
  } catch (const kv::AutomationError& e) {
    logFailure(e, QStringLiteral("Pendrel. Store Dealer Filter. \r\n"));
    return false;
  } catch (const std::exception& e) {
    logFailure(kv::AutomationError(kv::err::InvalidProcedureCall, QString::fromUtf8(e.what())),
               QStringLiteral("Pendrel. Store Dealer Filter. \r\n"));
    return false;
  }
}

// The same scheme for the Loro/Nostro list, with each word stored as its code. A list whose first
// element is the text All stores no rows after the first call.
bool StoreNostroList(const kv::Value& nostroIds, int ownerCode) {
  try {
    if (listStoredAlready(UserContext::instance().filterConnection(), "FilterNostro", "NOSTRO", ownerCode, [&] {
          std::vector<std::vector<kv::Value>> rows;
          const std::vector<kv::Value> items = elements(nostroIds);
          if (!items.empty() && !(items.front().isString() && items.front().toString() == QLatin1String("All")))
            for (const kv::Value& item : items)
              rows.push_back({kv::Value(static_cast<std::int32_t>(GetLoroNostroCode(item.toString())))});
          return rows;
        }))
      return true;
    auto cmd = procedure(QStringLiteral("StoreNostroF"), true, &UserContext::instance().filterConnection());
    auto& p = cmd->parameters();
    p[QStringLiteral("@ownID")].setValue(kv::Value(static_cast<std::int32_t>(ownerCode)));
    p[QStringLiteral("@UserName")].setValue(UserContext::instance().UserName());
    p[QStringLiteral("@isDelete")].setValue(kv::Value(std::int32_t(2)));
    cmd->execute(nullptr, kv::ado::adOptionUnspecified);
    const std::vector<kv::Value> items = elements(nostroIds);
    if (!items.empty() && !(items.front().isString() && items.front().toString() == QLatin1String("All"))) {
      p[QStringLiteral("@isDelete")].setValue(kv::Value(std::int32_t(1)));
      for (const kv::Value& item : items) {
        p[QStringLiteral("@NOSTRO")].setValue(kv::Value(static_cast<std::int32_t>(GetLoroNostroCode(item.toString()))));
        cmd->execute(nullptr, kv::ado::adOptionUnspecified);
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Builds a two-row list of brokers, ShortName in row 0 and BrID in row 1. An automation error is
// logged and gives an empty Value; other exceptions pass to the caller.
kv::Value GetBrokerInfo() {
  kv::Value list;
  try {
    auto cmd = procedure(QStringLiteral("GetBrokerInfo"));
    cmd->parameters()[QStringLiteral("@ParamMainInfo")].setValue(kv::Value(std::int16_t(0)));
    auto rs = cmd->execute();
    if (isOpen(rs))
      for (rs->moveFirst(); !rs->eof(); rs->moveNext())
        appendEntry(list, rs->value(QStringLiteral("ShortName")), rs->value(QStringLiteral("BrID")));
    return list;
  } catch (const kv::AutomationError& e) {
    logFailure(e, QStringLiteral("Pendrel. Retrive Broker Info. \r"));
    return {};
  }
}

QString GetParentCcy(const QString& ccy) {
  // The currency itself is the answer when the call fails or finds no row, but a recordset that is
  // not open gives an empty string.
  QString result = ccy;
  try {
    auto cmd = procedure(QStringLiteral("GetParentCcy"));
    cmd->parameters()[QStringLiteral("@CcyName")].setValue(ccy);
    auto rs = cmd->execute();
    if (!isOpen(rs)) return {};
    if (!rs->eof()) result = rs->value(QStringLiteral("Ccy")).toString();
  } catch (const std::exception&) {
  }
  return result;
}

void GetAllCpID(kv::widgets::ReportGridColumn* column) {
  if (!column) return;
  kv::ado::RecordsetPtr rs;
  try {
    // The column is cleared before the fetch, so a failed fetch leaves it empty.
    column->valueList().clear();
    rs = procedure(QStringLiteral("GetAllCpID"), false)->execute();
  } catch (const std::exception&) {
    return;
  }
  if (!isOpen(rs)) return;
  kv::Steps steps;
  for (steps([&] { rs->moveFirst(); }); !rs->eof(); steps([&] { rs->moveNext(); }))
    steps([&] {
      // CPID is the item and FullBankName its caption.
      column->valueList().add(rs->value(QStringLiteral("CPID")), rs->value(QStringLiteral("FullBankName")).toString());
    });
}

void GetTraderFromStaff() {
  State& s = state();
  // TraderList is emptied first, so any failure leaves it empty, and FillTraderValueList then
  // tries to reload it.
  s.TraderList = kv::Value();
  kv::ado::RecordsetPtr rs;
  try {
    rs = procedure(QStringLiteral("GetTraderFromStaff"))->execute();
  } catch (const std::exception&) {
    return;
  }
  if (!isOpen(rs)) return;
  kv::Steps steps;
  for (steps([&] { rs->moveFirst(); }); !rs->eof(); steps([&] { rs->moveNext(); }))
    steps([&] { appendEntry(s.TraderList, rs->value(QStringLiteral("ShortName")), rs->value(QStringLiteral("StaffID"))); });
}

// True only when the procedure returns a CustomValue row for custom id 1010 that is not null and
// equals 2. No row, a closed recordset or a logged automation error give false; other exceptions
// propagate.
bool GetCustomEditValue() {
  try {
    auto cmd = procedure(QStringLiteral("GetCustomEditValue"));
    cmd->parameters()[QStringLiteral("@CustomID")].setValue(kv::Value(std::int16_t(1010)));
    auto rs = cmd->execute();
    if (!isOpen(rs) || (rs->eof() && rs->bof())) return false;
    const kv::Value v = rs->value(QStringLiteral("CustomValue"));
    return !v.isNull() && v.toInt32() == 2;
  } catch (const kv::AutomationError& e) {
    logFailure(e, QStringLiteral("Error Retrive Start All Parameters. "));
    return false;
  }
}

}  // namespace kv::analysis::Utils
