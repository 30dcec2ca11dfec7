#pragma once
// Shared procedures and module state of the analysis library: directory lists,
// number formats, the deal table, registry settings and stored filters, code
// tables and the helper stored procedures. The state exists once per thread:
// every control and view on one thread shares it and the last writer wins.

#include <QString>

#include "ado/recordset.h"
#include "analysis/control/analysisview.h"
#include "automation/value.h"
#include "widgets/gridtypes.h"

namespace kv::ado {
class Connection;
}

namespace kv::widgets {
// The grid's column and column collection under the names the module uses.
using ReportGridColumn = GridColumn;
using ReportGridColumns = GridColumns;
}  // namespace kv::widgets

namespace kv::analysis::Utils {

// --- module state (per thread)
struct State {
  kv::Value CurrencyList, PairList, DealerList, LocalTCIDList, BankList, AttributeList, DeskList;
  bool FilterLoading = false;
  bool ArchiveAvailable = false;
  QString GridValueFormat;
  QString GridRateFormat;
  QString DealTableName;
  QString StatusText;
  QString HostUserName;
  QString HostReutersID;
  bool HostManageOP = false;
  int HostGMTCorrection = 0;
  // Broker and trader directories: Empty or (0, i) short name, (1, i) identifier.
  kv::Value BrokerList, TraderList;
  // The connection the archive probe runs on, and the currency pairs ("Ccy1",
  // "Ccy2") that FillParentPairControl walks; both set up by LoadDirectories.
  std::shared_ptr<kv::ado::Connection> ArchiveConnection;
  kv::ado::RecordsetPtr PairRecordset;
};
State& state();

// --- directories
void LoadDirectories();
void ProbeArchive();
// Returns the list it gave the slot (Empty when the pairs cannot be walked).
kv::Value FillParentPairControl(FilterControl& slot);
void FillPairValueList(kv::widgets::ReportGridColumn* column);
void FillCurrencyValueList(kv::widgets::ReportGridColumn* column);
void FillBrokerValueList(kv::widgets::ReportGridColumn* column);
void FillTraderValueList(kv::widgets::ReportGridColumn* column);
kv::Value GetChildrenCcy(const kv::Value& parentCcy);
// Empty becomes a one-element array (from 0); an array grows by one at its end.
void AppendToArray(kv::Value& list, const QString& value);

// --- field formatting: kind 0 raw, 1 GridRateFormat, 2 GridValueFormat
kv::Value FormatFieldValue(const QString& fieldName, bool zeroIfNull, int formatKind,
                           const kv::ado::RecordsetPtr& rs);

// --- code tables
QString GetListCaption(const kv::Value& list);
QString GetKeyListCaption(const kv::Value& list);
int GetDealTypeBit(const QString& word);
QString GetStatusName(int code);
int GetStatusCode(const QString& word);
QString GetPairPart(int part, const QString& pairText);
int GetLoroNostroCode(const QString& word);

// --- registry: display settings, column layout, stored filters, report folders
// Root of every key: "Software\Korvane, Ltd.\" followed by the view's App_Name.
QString ViewKey(const QString& appName);
void ReadViewSettings(const QString& appName, AllSettings& settings);
void WriteViewSettings(const QString& appName, const AllSettings& settings);
void LoadColumnLayout(const QString& appName, kv::widgets::ReportGridColumns* columns);
void SaveColumnLayout(const QString& appName, kv::widgets::ReportGridColumns* columns);
kv::Value GetStoredFilterList(const QString& appName);
// The key of a stored filter ("...\Stored Filters\" + name). A name that is empty
// or holds "\" is refused (error 5): a name never nests into other keys.
QString StoredFilterKey(const QString& appName, const QString& filterName);
// The names a stored filter may not take (string 1025), compared without case.
bool IsReservedFilterName(const QString& name);
void SaveStoredFilter(const QString& name, const QString& description, const QString& appName,
                      AnalysisView* view);
void DeleteStoredFilter(const QString& name, const QString& appName);
QString ReadDefaultForm(const QString& appName, QString& defaultDir);
void WriteDefaultForm(const QString& appName, const QString& defaultForm, const QString& defaultDir);

// --- undo of filter values
void UndoFilter(AnalysisView* view, FilterControls& slotList);

// --- helper stored procedures
bool StoreDealerList(const kv::Value& dealerIds, int ownerCode, const kv::Value& dealerNames);
bool StoreNostroList(const kv::Value& nostroIds, int ownerCode);
kv::Value GetBrokerInfo();
QString GetParentCcy(const QString& ccy);
void GetAllCpID(kv::widgets::ReportGridColumn* column);
void GetTraderFromStaff();
bool GetCustomEditValue();

}  // namespace kv::analysis::Utils
