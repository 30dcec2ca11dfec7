#pragma once
// Shared procedures and module state of the analysis library: directory lists,
// number formats, the deal table, registry settings and stored filters, code
// tables and the helper stored procedures. The state exists once per thread:
// every control and view on one thread shares it and the last writer wins.

#include <QString>

#include "ado/recordset.h"
#include "analysis/control/analysisview.h"
#include "automation/value.h"

namespace kv::widgets {
class ReportGridColumn;
class ReportGridColumns;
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
};
State& state();

// --- directories
void LoadDirectories();
void ProbeArchive();
void FillParentPairControl(FilterControl& slot);
void FillPairValueList(kv::widgets::ReportGridColumn* column);
void FillCurrencyValueList(kv::widgets::ReportGridColumn* column);
kv::Value GetChildrenCcy(const kv::Value& parentCcy);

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
void SaveStoredFilter(const QString& name, const QString& description, const QString& appName,
                      AnalysisView* view);
void DeleteStoredFilter(const QString& name, const QString& appName);
QString ReadDefaultForm(const QString& appName, QString& defaultDir);
void WriteDefaultForm(const QString& appName, const QString& defaultForm, const QString& defaultDir);

// --- undo of filter values
void UndoFilter(AnalysisView* view, FilterControls& slots);

// --- helper stored procedures
bool StoreDealerList(const kv::Value& dealerIds, int ownerCode, const kv::Value& dealerNames);
bool StoreNostroList(const kv::Value& nostroIds, int ownerCode);

}  // namespace kv::analysis::Utils
