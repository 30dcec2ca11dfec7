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
#include "kv_analysis_control_export.h"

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
KV_ANALYSIS_CONTROL_EXPORT State& state();

// --- directories
KV_ANALYSIS_CONTROL_EXPORT void LoadDirectories();
KV_ANALYSIS_CONTROL_EXPORT void ProbeArchive();
// Returns the list it gave the slot (Empty when the pairs cannot be walked).
KV_ANALYSIS_CONTROL_EXPORT kv::Value FillParentPairControl(FilterControl& slot);
KV_ANALYSIS_CONTROL_EXPORT void FillPairValueList(kv::widgets::ReportGridColumn* column);
KV_ANALYSIS_CONTROL_EXPORT void FillCurrencyValueList(kv::widgets::ReportGridColumn* column);
KV_ANALYSIS_CONTROL_EXPORT void FillBrokerValueList(kv::widgets::ReportGridColumn* column);
KV_ANALYSIS_CONTROL_EXPORT void FillTraderValueList(kv::widgets::ReportGridColumn* column);
KV_ANALYSIS_CONTROL_EXPORT kv::Value GetChildrenCcy(const kv::Value& parentCcy);
// Empty becomes a one-element array (from 0); an array grows by one at its end.
KV_ANALYSIS_CONTROL_EXPORT void AppendToArray(kv::Value& list, const QString& value);

// --- field formatting: kind 0 raw, 1 GridRateFormat, 2 GridValueFormat
KV_ANALYSIS_CONTROL_EXPORT kv::Value FormatFieldValue(const QString& fieldName, bool zeroIfNull, int formatKind,
                           const kv::ado::RecordsetPtr& rs);

// --- code tables
KV_ANALYSIS_CONTROL_EXPORT QString GetListCaption(const kv::Value& list);
KV_ANALYSIS_CONTROL_EXPORT QString GetKeyListCaption(const kv::Value& list);
KV_ANALYSIS_CONTROL_EXPORT int GetDealTypeBit(const QString& word);
KV_ANALYSIS_CONTROL_EXPORT QString GetStatusName(int code);
KV_ANALYSIS_CONTROL_EXPORT int GetStatusCode(const QString& word);
KV_ANALYSIS_CONTROL_EXPORT QString GetPairPart(int part, const QString& pairText);
KV_ANALYSIS_CONTROL_EXPORT int GetLoroNostroCode(const QString& word);

// --- registry: display settings, column layout, stored filters, report folders
// Root of every key: "Software\Korvane, Ltd.\" followed by the view's App_Name.
KV_ANALYSIS_CONTROL_EXPORT QString ViewKey(const QString& appName);
KV_ANALYSIS_CONTROL_EXPORT void ReadViewSettings(const QString& appName, AllSettings& settings);
KV_ANALYSIS_CONTROL_EXPORT void WriteViewSettings(const QString& appName, const AllSettings& settings);
KV_ANALYSIS_CONTROL_EXPORT void LoadColumnLayout(const QString& appName, kv::widgets::ReportGridColumns* columns);
KV_ANALYSIS_CONTROL_EXPORT void SaveColumnLayout(const QString& appName, kv::widgets::ReportGridColumns* columns);
KV_ANALYSIS_CONTROL_EXPORT kv::Value GetStoredFilterList(const QString& appName);
// The key of a stored filter ("...\Stored Filters\" + name). A name that is empty
// or holds "\" is refused (error 5): a name never nests into other keys.
KV_ANALYSIS_CONTROL_EXPORT QString StoredFilterKey(const QString& appName, const QString& filterName);
// The names a stored filter may not take (string 1025), compared without case.
bool IsReservedFilterName(const QString& name);
KV_ANALYSIS_CONTROL_EXPORT void SaveStoredFilter(const QString& name, const QString& description, const QString& appName,
                      AnalysisView* view);
KV_ANALYSIS_CONTROL_EXPORT void DeleteStoredFilter(const QString& name, const QString& appName);
KV_ANALYSIS_CONTROL_EXPORT QString ReadDefaultForm(const QString& appName, QString& defaultDir);
KV_ANALYSIS_CONTROL_EXPORT void WriteDefaultForm(const QString& appName, const QString& defaultForm, const QString& defaultDir);

// --- undo of filter values
KV_ANALYSIS_CONTROL_EXPORT void UndoFilter(AnalysisView* view, FilterControls& slotList);

// --- helper stored procedures
KV_ANALYSIS_CONTROL_EXPORT bool StoreDealerList(const kv::Value& dealerIds, int ownerCode, const kv::Value& dealerNames);
KV_ANALYSIS_CONTROL_EXPORT bool StoreNostroList(const kv::Value& nostroIds, int ownerCode);
kv::Value GetBrokerInfo();
KV_ANALYSIS_CONTROL_EXPORT QString GetParentCcy(const QString& ccy);
KV_ANALYSIS_CONTROL_EXPORT void GetAllCpID(kv::widgets::ReportGridColumn* column);
KV_ANALYSIS_CONTROL_EXPORT void GetTraderFromStaff();
KV_ANALYSIS_CONTROL_EXPORT bool GetCustomEditValue();

}  // namespace kv::analysis::Utils
