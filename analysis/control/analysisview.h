#pragma once
// The view protocol of the analysis control: records, enumerations, the event
// bridge and the abstract view every report class implements.
//
// The control holds exactly one view through `AnalysisView`. Every member a class
// may lack has a do-nothing default here, which is what "a member the class lacks
// is skipped" means to the callers; `has()` tells which optional families a class
// really carries (the tool commands use it to decide what to touch). Views stay
// reachable by member name for scripts through their Q_INVOKABLE members.

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>
#include <QWidget>

#include <array>
#include <optional>

#include "ado/recordset.h"
#include "automation/value.h"
#include "components/dispatch.h"
#include "kv_analysis_control_export.h"
#include "kv_analysis_views_export.h"

namespace kv::widgets {
class ReportGrid;
class Toolbar;
}  // namespace kv::widgets

namespace kv::analysis {

// Window types, the argument of Pendrel.WindowType.
enum AppType : int {
  kmOpenPosition = 0,
  kmForwardPosition = 1,
  kmSingleCurrency = 2,
  kmDepoPosition = 3,
  kmCashFlow = 4,
  kmCurrencyPosition = 5,
  kmCurrencyCounterparty = 6,
  kmPairCounterparty = 7,
  kmNetting = 8,
  kmProffit = 9,
  kmProfitDepo = 10,
  kmProfitRange = 11,
  kmProfitDepoRange = 12,
  kmBrokerPosition = 13,
  kmProfitCurrency = 14,
};

// Grid contents.
enum View : int { vwDetail = 0, vwSummary = 1, vwAll = 2 };

// Query-panel docking sides.
enum AlignQEnum : int { drNone = 0, drTop = 1, drBottom = 2, drLeft = 3, drRight = 4 };

// Detail-window layouts.
enum DetailView : int { dvSingleCurrency = 0, dvCurrencyPair = 1, dvNewDetail = 2, dvDepoOnly = 3 };

// Number of query-panel slots.
inline constexpr int kFilterSlots = 18;

// Slot indexes of the query panel.
enum FilterSlot : int {
  slotStartDate = 0,     // DateReport(0)
  slotEndDate = 1,       // DateReport(1)
  slotRelative = 2,      // Combo1
  slotNetting = 3,       // ComboNetting
  slotDealType = 4,      // DealBox
  slotPair = 5,          // PairBox
  slotCurrency = 6,      // CcyBox
  slotCounterparty = 7,  // CptyBox
  slotDealer = 8,        // DealerBox
  slotCategory = 9,      // LegendBox
  slotDesk = 10,         // StatusBox
  slotTypeDate = 11,     // TypeDate
  slotLoroNostro = 12,   // chLoroNostro
  slotLocalTCID = 13,    // TCIDBox
  slotAttributes = 14,   // ListAttrib
  slotStartValDate = 15, // DateReport(2)
  slotEndValDate = 16,   // DateReport(3)
  slotClient = 17,       // ClientBox
};

// One query-panel slot: caption label, filter control (its properties are set
// and read by name: Relative, RetDate, Text, TypeData, SArrayData, ArrayChecked,
// ArrayCheckedID, Titul, AllowAll, Visible) and whether the view uses it.
struct FilterControl {
  QPointer<QLabel> lbCaption;
  QPointer<QWidget> Common;
  bool Enabled = false;
};
using FilterControls = std::array<FilterControl, kFilterSlots>;

// A view's display settings.
struct AllSettings {
  View DisplaySetting = vwAll;
  bool QPVisible = true;
  bool AutoExpand = false;
  AlignQEnum QPAlign = drTop;
  // Floating query panel's top-left corner in twips relative to the control's
  // client area; (0, 0) for a docked panel.
  float QPPositionX = 0.0f;
  float QPPositionY = 0.0f;
  friend bool operator==(const AllSettings&, const AllSettings&) = default;
};

// A view's query values as one record (kept whole; nobody fills or reads it).
struct QuerySettings {
  bool Relative = false;
  kv::Value StartDate, EndDate, Dealer, Deal, Bank, Pair, Netting, Category;
  kv::Value StStartDate, StEndDate, StDealer, StDeal, StBank, StPair, StNetting, StCategory;
};

// The filter members every view carries, with their stored twins (the values
// last read or written by ReadQueryPar/WriteQueryPar, which undo copies back).
// List members hold an array, or Empty for "all".
struct FilterValues {
  bool Relative = false;
  kv::Value ValDate, ValLong, EndDate, EndLong;
  kv::Value StValDate, StValLong, StEndDate, StEndLong;
  kv::Value ValDate1, ValLong1, EndDate1, EndLong1;
  kv::Value StValDate1, StValLong1, StEndDate1, StEndLong1;
  kv::Value Dealer, Deal, Bank, Pair, Category, Status, TCID, Client, LoroNostro;
  kv::Value StDealer, StDeal, StBank, StPair, StCategory, StStatus, StTCID, stClient, stLoroNostro;
  kv::Value KeyArray, SKeyArray;
  QString Netting, TypeDate, StNetting, StTypeDate;
  kv::Value DeskIDArray, PairIDArray, CcyIDArray;
  bool WithArchive = false;
  // Optional families (see AnalysisView::has): attributes and the second pair list.
  kv::Value Attributes, StAttributes, AttributesID;
  kv::Value Pair2, StPair2;
};

// Optional member families that only some view classes carry.
enum class Family {
  Attributes,       // Attributes, StAttributes, AttributesID
  DetRecordset,     // DetRecordset
  CurrentDet,       // CurrentDet
  RowChange,        // RowChange()
  OPRecordset,      // OPRecordset
  WithRecalc,       // WithRecalc
  RecStatus,        // RecStatus
  Pair2,            // Pair2, StPair2
  WithCommission,   // WithCommission
  WithAdminRate,    // WithAdminRate
  ReutersRate,      // ShowReutersRate(), HideReutersRate()
  FlagShutDown,     // FlagShutDown, PLSQLWhere, DisplayRecordset
  ComUSD,           // ComComUSD, CurComUSD
  WithTaxe,         // WithTaxe
  WithNetting,      // WithNetting
  WithRollower,     // WithRollower
  SetNewPair,       // SetNewPair(), DetTitle, ClientFilter
  DetRecForPrint,   // GetDetRecForPrint()
};

// Values of one grid row as the row read hands them to the view (1-based by
// grid column index, like the grid's row-values object).
class RowValues {
 public:
  explicit RowValues(int count = 0) : values_(static_cast<std::size_t>(count)) {}
  int count() const { return static_cast<int>(values_.size()); }
  kv::Value& value(int index) { return values_.at(static_cast<std::size_t>(index - 1)); }
  const kv::Value& value(int index) const { return values_.at(static_cast<std::size_t>(index - 1)); }
  std::vector<kv::Value>& all() { return values_; }

 private:
  std::vector<kv::Value> values_;
};

// Event bridge between a view and the control. Each Raise* method raises the
// event of the same arguments; the control listens to the signals.
class KV_ANALYSIS_CONTROL_EXPORT EventClass : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Q_INVOKABLE void RaiseUnActiv() { emit UnActivProgress(); }
  Q_INVOKABLE void RaiseInitProgress(int counter) { emit InitProgress(counter); }
  Q_INVOKABLE void RaiseStepProgress(int counter) { emit StepProgress(counter); }
  // Row counts are 32-bit here: a report with more than 32,767 rows still
  // reaches the host (the control narrows them where the host needs 16 bits).
  void RaiseReselect(QString& curPair, int colDeals, int colPair) {
    emit ReSelectTabl(curPair, colDeals, colPair);
  }
  Q_INVOKABLE void RaiseDetCaption(const QString& title) { emit SetDetCaption(title); }

 signals:
  // curPair is passed by pointer so a handler can change it (by-reference argument).
  void ReSelectTabl(QString& curPair, int colDeals, int colPair);
  void InitProgress(int counter);
  void StepProgress(int counter);
  void UnActivProgress();
  void SetDetCaption(const QString& title);
};

// The view protocol. Pure virtuals are what every class has; everything else
// has a default that does nothing (the family is absent).
//
// Every public member is also reachable by name (scripts, the control's hosts, C++
// callers through kv::com): the filter members and their St twins, MainRecordset,
// ViewSetting, QPSettings, QPControl(i), GetAllControl and the methods are declared
// here once. Records travel as the objects of viewrecords.h, recordsets as
// kv::ado::RecordsetObject. The members of a family the class lacks (has() false)
// are absent by name: asking for one raises 438, as for any unknown member; C++
// callers get the do-nothing default.
class KV_ANALYSIS_CONTROL_EXPORT AnalysisView : public QObject, public kv::com::Dispatch {
  Q_OBJECT
  Q_PROPERTY(QString App_Name READ App_Name WRITE setApp_Name)
  Q_PROPERTY(int NumDeal READ NumDeal WRITE setNumDeal)
  Q_PROPERTY(int NumTable READ NumTable WRITE setNumTable)
  Q_PROPERTY(kv::Value MainRecordset READ lateMainRecordset WRITE lateSetMainRecordset)
  Q_PROPERTY(bool Relative READ lateRelative WRITE lateSetRelative)
  Q_PROPERTY(kv::Value ValDate READ late_ValDate WRITE lateSet_ValDate)
  Q_PROPERTY(kv::Value ValLong READ late_ValLong WRITE lateSet_ValLong)
  Q_PROPERTY(kv::Value EndDate READ late_EndDate WRITE lateSet_EndDate)
  Q_PROPERTY(bool WithArchive READ lateWithArchive WRITE lateSetWithArchive)
  Q_PROPERTY(kv::Value EndLong READ late_EndLong WRITE lateSet_EndLong)
  Q_PROPERTY(kv::Value Dealer READ late_Dealer WRITE lateSet_Dealer)
  Q_PROPERTY(kv::Value Deal READ late_Deal WRITE lateSet_Deal)
  Q_PROPERTY(kv::Value Bank READ late_Bank WRITE lateSet_Bank)
  Q_PROPERTY(kv::Value Pair READ late_Pair WRITE lateSet_Pair)
  Q_PROPERTY(QString Netting READ late_Netting WRITE lateSet_Netting)
  Q_PROPERTY(QString StNetting READ late_StNetting WRITE lateSet_StNetting)
  Q_PROPERTY(kv::Value Category READ late_Category WRITE lateSet_Category)
  Q_PROPERTY(kv::Value StValDate READ late_StValDate WRITE lateSet_StValDate)
  Q_PROPERTY(kv::Value StValLong READ late_StValLong WRITE lateSet_StValLong)
  Q_PROPERTY(kv::Value StEndDate READ late_StEndDate WRITE lateSet_StEndDate)
  Q_PROPERTY(kv::Value StEndLong READ late_StEndLong WRITE lateSet_StEndLong)
  Q_PROPERTY(kv::Value StDealer READ late_StDealer WRITE lateSet_StDealer)
  Q_PROPERTY(kv::Value StDeal READ late_StDeal WRITE lateSet_StDeal)
  Q_PROPERTY(kv::Value StBank READ late_StBank WRITE lateSet_StBank)
  Q_PROPERTY(kv::Value StPair READ late_StPair WRITE lateSet_StPair)
  Q_PROPERTY(kv::Value StCategory READ late_StCategory WRITE lateSet_StCategory)
  Q_PROPERTY(kv::Value Status READ late_Status WRITE lateSet_Status)
  Q_PROPERTY(kv::Value StStatus READ late_StStatus WRITE lateSet_StStatus)
  Q_PROPERTY(kv::Value KeyArray READ late_KeyArray WRITE lateSet_KeyArray)
  Q_PROPERTY(kv::Value SKeyArray READ late_SKeyArray WRITE lateSet_SKeyArray)
  Q_PROPERTY(kv::Value TCID READ late_TCID WRITE lateSet_TCID)
  Q_PROPERTY(kv::Value StTCID READ late_StTCID WRITE lateSet_StTCID)
  Q_PROPERTY(kv::Value Attributes READ late_Attributes WRITE lateSet_Attributes)
  Q_PROPERTY(kv::Value StAttributes READ late_StAttributes WRITE lateSet_StAttributes)
  Q_PROPERTY(kv::Value AttributesID READ late_AttributesID WRITE lateSet_AttributesID)
  Q_PROPERTY(kv::Value OPRecordset READ lateOPRecordset)
  Q_PROPERTY(bool WithRecalc READ WithRecalc WRITE setWithRecalc)
  Q_PROPERTY(QString RecStatus READ RecStatus)
  Q_PROPERTY(QString TypeDate READ late_TypeDate WRITE lateSet_TypeDate)
  Q_PROPERTY(QString StTypeDate READ late_StTypeDate WRITE lateSet_StTypeDate)
  Q_PROPERTY(kv::Value Client READ late_Client WRITE lateSet_Client)
  Q_PROPERTY(kv::Value stClient READ late_stClient WRITE lateSet_stClient)
  Q_PROPERTY(kv::Value DeskIDArray READ late_DeskIDArray WRITE lateSet_DeskIDArray)
  Q_PROPERTY(kv::Value PairIDArray READ late_PairIDArray WRITE lateSet_PairIDArray)
  Q_PROPERTY(kv::Value CcyIDArray READ late_CcyIDArray WRITE lateSet_CcyIDArray)
  Q_PROPERTY(kv::Value LoroNostro READ late_LoroNostro WRITE lateSet_LoroNostro)
  Q_PROPERTY(kv::Value stLoroNostro READ late_stLoroNostro WRITE lateSet_stLoroNostro)
  Q_PROPERTY(kv::Value ValLong1 READ late_ValLong1 WRITE lateSet_ValLong1)
  Q_PROPERTY(kv::Value StValLong1 READ late_StValLong1 WRITE lateSet_StValLong1)
  Q_PROPERTY(kv::Value EndLong1 READ late_EndLong1 WRITE lateSet_EndLong1)
  Q_PROPERTY(kv::Value StEndLong1 READ late_StEndLong1 WRITE lateSet_StEndLong1)
  Q_PROPERTY(kv::Value ValDate1 READ late_ValDate1 WRITE lateSet_ValDate1)
  Q_PROPERTY(kv::Value StValDate1 READ late_StValDate1 WRITE lateSet_StValDate1)
  Q_PROPERTY(kv::Value EndDate1 READ late_EndDate1 WRITE lateSet_EndDate1)
  Q_PROPERTY(kv::Value StEndDate1 READ late_StEndDate1 WRITE lateSet_StEndDate1)
  Q_PROPERTY(kv::Value Pair2 READ late_Pair2 WRITE lateSet_Pair2)
  Q_PROPERTY(kv::Value StPair2 READ late_StPair2 WRITE lateSet_StPair2)
  Q_PROPERTY(QObject* Main_Table READ lateMainTable WRITE lateSetMainTable)
  Q_PROPERTY(QObject* Main_Menu READ lateMainMenu WRITE lateSetMainMenu)
  Q_PROPERTY(kv::Value ViewSetting READ lateViewSetting WRITE lateSetViewSetting)
  Q_PROPERTY(kv::Value QPSettings READ lateQPSettings WRITE lateSetQPSettings)
  Q_PROPERTY(kv::Value DetRecordset READ lateDetRecordset)
  Q_PROPERTY(int CurrentDet READ lateCurrentDet)
  Q_PROPERTY(bool WithCommission READ WithCommission WRITE setWithCommission)
  Q_PROPERTY(bool WithAdminRate READ WithAdminRate WRITE setWithAdminRate)
  Q_PROPERTY(bool WithTaxe READ WithTaxe WRITE setWithTaxe)
  Q_PROPERTY(bool WithNetting READ WithNetting WRITE setWithNetting)
  Q_PROPERTY(bool WithRollower READ WithRollower WRITE setWithRollower)
  Q_PROPERTY(bool FlagShutDown READ FlagShutDown)
  Q_PROPERTY(QString PLSQLWhere READ PLSQLWhere WRITE setPLSQLWhere)
  Q_PROPERTY(kv::Value DisplayRecordset READ lateDisplayRecordset)

 public:
  explicit AnalysisView(QObject* parent = nullptr) : QObject(parent) {}
  ~AnalysisView() override = default;

  // --- binding and state (all classes)
  QString App_Name() const { return appName_; }
  void setApp_Name(const QString& name) { appName_ = name; }
  virtual void setMain_Menu(kv::widgets::Toolbar* toolbar) { mainMenu_ = toolbar; }
  virtual void setMain_Table(kv::widgets::ReportGrid* grid) { mainTable_ = grid; }
  kv::widgets::Toolbar* Main_Menu() const { return mainMenu_; }
  kv::widgets::ReportGrid* Main_Table() const { return mainTable_; }
  // Slot `index` (0 to 17); error 9 outside (by name too, unless
  // lenientSlotIndexes()).
  FilterControl& QPControl(int index) { return slots_[slotIndex(index)]; }
  const FilterControl& QPControl(int index) const { return slots_[slotIndex(index)]; }
  virtual void setQPControl(int index, const FilterControl& slot) { slots_[slotIndex(index)] = slot; }
  // The 18 slots (late-bound callers: GetAllControl).
  virtual FilterControls AllControls() const { return slots_; }
  virtual AllSettings ViewSetting() const { return settings_; }
  virtual void setViewSetting(const AllSettings& s) { settings_ = s; }
  QuerySettings& QPSettings() { return query_; }
  Q_INVOKABLE virtual void SetUtil(kv::analysis::EventClass* util) = 0;
  Q_INVOKABLE virtual void ClearUtil() = 0;
  int NumDeal() const { return numDeal_; }
  void setNumDeal(int n) { numDeal_ = n; }
  int NumTable() const { return numTable_; }
  void setNumTable(int n) { numTable_ = n; }
  virtual kv::ado::RecordsetPtr MainRecordset() const { return mainRecordset_; }
  virtual void setMainRecordset(kv::ado::RecordsetPtr rs) { mainRecordset_ = std::move(rs); }

  // --- run and grid (all classes)
  Q_INVOKABLE virtual void StartAnalyser() = 0;
  Q_INVOKABLE virtual void PrepQuery() {}
  Q_INVOKABLE virtual void RenewRecordset() {}
  Q_INVOKABLE virtual void RebindTable() {}
  Q_INVOKABLE virtual void FormatValue() {}
  Q_INVOKABLE virtual void FormatRate() {}
  Q_INVOKABLE virtual kv::Value FitchData(int colIndex, const kv::Value& rowBookmark) {
    Q_UNUSED(colIndex) Q_UNUSED(rowBookmark) return {};
  }
  virtual void UnboundChangeData(RowValues& values) { Q_UNUSED(values) }
  // Whether UnboundChangeData may read cells of the row it is given. A view whose
  // rewrite only writes cells (from its records) returns false: the control then
  // fills only the cells the grid needs when it reads rows for their keys.
  virtual bool rewriteReadsCells() const { return true; }
  // The Boolean field of MainRecordset that marks the rows UnboundChangeData may
  // change: the control reads the grid's key columns of the other rows straight from
  // their fields, a column at a time. Empty (any row may change): the keys are read
  // through whole rows.
  virtual QString rewrittenRowsField() const { return {}; }
  Q_INVOKABLE virtual void Table_DblClick() {}
  Q_INVOKABLE virtual void RefreshDirectory() {}
  Q_INVOKABLE virtual void InitQuPar(const QString& nameFilter) { Q_UNUSED(nameFilter) }
  Q_INVOKABLE virtual void ReadQueryPar(const QString& filterName) { Q_UNUSED(filterName) }
  Q_INVOKABLE virtual void WriteQueryPar(const QString& filterName) { Q_UNUSED(filterName) }
  Q_INVOKABLE virtual void ReNewFControl() {}
  // Cancels a pending run; its completion is dropped (used when the view is
  // replaced or a refresh replaces a pending run).
  virtual void CancelRun() {}
  virtual bool IsRunning() const { return false; }

  // --- filter members (all classes; families inside see has())
  FilterValues& Filters() { return filters_; }
  const FilterValues& Filters() const { return filters_; }

  // --- optional families
  virtual bool has(Family family) const { Q_UNUSED(family) return false; }
  virtual kv::ado::RecordsetPtr DetRecordset() const { return nullptr; }
  virtual DetailView CurrentDet() const { return dvSingleCurrency; }
  Q_INVOKABLE virtual void RowChange() {}
  virtual kv::ado::RecordsetPtr OPRecordset() const { return nullptr; }
  virtual bool WithRecalc() const { return false; }
  virtual void setWithRecalc(bool on) { Q_UNUSED(on) }
  virtual QString RecStatus() const { return {}; }
  virtual bool WithCommission() const { return false; }
  virtual void setWithCommission(bool on) { Q_UNUSED(on) }
  virtual bool WithAdminRate() const { return false; }
  virtual void setWithAdminRate(bool on) { Q_UNUSED(on) }
  Q_INVOKABLE virtual void ShowReutersRate() {}
  Q_INVOKABLE virtual void HideReutersRate() {}
  virtual bool WithTaxe() const { return false; }
  virtual void setWithTaxe(bool on) { Q_UNUSED(on) }
  virtual bool WithNetting() const { return false; }
  virtual void setWithNetting(bool on) { Q_UNUSED(on) }
  virtual bool WithRollower() const { return false; }
  virtual void setWithRollower(bool on) { Q_UNUSED(on) }
  virtual void SetNewPair(DetailView newView) { Q_UNUSED(newView) }
  virtual kv::ado::RecordsetPtr GetDetRecForPrint() { return nullptr; }
  virtual bool FlagShutDown() const { return false; }
  QString PLSQLWhere() const { return plSqlWhere_; }
  void setPLSQLWhere(const QString& where) { plSqlWhere_ = where; }
  // Every row the view built, before the display mode filters MainRecordset.
  virtual kv::ado::RecordsetPtr DisplayRecordset() { return nullptr; }

  // --- late binding: the declared members less those of the families the class
  // lacks.
  kv::com::MemberKind memberKind(const QString& name) override;
  kv::Value invoke(kv::com::Invocation& call) override;
  // The family a member belongs to, if it belongs to one.
  static std::optional<Family> familyOf(const QString& memberName);

  // --- the late-bound forms of the members above whose C++ types do not travel
  // by name: records as objects, recordsets as RecordsetObject, row values as an
  // array (1-based, by reference), indexes as 16-bit integers.
  Q_INVOKABLE kv::Value QPControl(short Index);
  Q_INVOKABLE void setQPControl(short Index, const kv::Value& Slot);
  Q_INVOKABLE kv::Value GetAllControl() const;
  Q_INVOKABLE void UnboundChangeData(kv::Value& Values);
  Q_INVOKABLE void SetNewPair(int NewView) { SetNewPair(static_cast<DetailView>(NewView)); }
  Q_INVOKABLE kv::Value GetDetRecForPrintObject();

 private:
  static std::size_t slotIndex(int index);
  kv::Value lateMainRecordset() const;
  void lateSetMainRecordset(const kv::Value& v);
  kv::Value lateOPRecordset() const;
  kv::Value lateDetRecordset() const;
  int lateCurrentDet() const { return CurrentDet(); }
  kv::Value lateDisplayRecordset();
  QObject* lateMainTable() const;
  void lateSetMainTable(QObject* grid);
  QObject* lateMainMenu() const;
  void lateSetMainMenu(QObject* toolbar);
  kv::Value lateViewSetting() const;
  void lateSetViewSetting(const kv::Value& v);
  kv::Value lateQPSettings() const;
  void lateSetQPSettings(const kv::Value& v);
  bool lateRelative() const { return filters_.Relative; }
  void lateSetRelative(bool on) { filters_.Relative = on; }
  bool lateWithArchive() const { return filters_.WithArchive; }
  void lateSetWithArchive(bool on) { filters_.WithArchive = on; }
#define KV_LATE_FILTER(type, name)                         \
  type late_##name() const { return filters_.name; }      \
  void lateSet_##name(const type& v) { filters_.name = v; }
  KV_LATE_FILTER(kv::Value, ValDate)
  KV_LATE_FILTER(kv::Value, ValLong)
  KV_LATE_FILTER(kv::Value, EndDate)
  KV_LATE_FILTER(kv::Value, EndLong)
  KV_LATE_FILTER(kv::Value, StValDate)
  KV_LATE_FILTER(kv::Value, StValLong)
  KV_LATE_FILTER(kv::Value, StEndDate)
  KV_LATE_FILTER(kv::Value, StEndLong)
  KV_LATE_FILTER(kv::Value, ValDate1)
  KV_LATE_FILTER(kv::Value, ValLong1)
  KV_LATE_FILTER(kv::Value, EndDate1)
  KV_LATE_FILTER(kv::Value, EndLong1)
  KV_LATE_FILTER(kv::Value, StValDate1)
  KV_LATE_FILTER(kv::Value, StValLong1)
  KV_LATE_FILTER(kv::Value, StEndDate1)
  KV_LATE_FILTER(kv::Value, StEndLong1)
  KV_LATE_FILTER(kv::Value, Dealer)
  KV_LATE_FILTER(kv::Value, Deal)
  KV_LATE_FILTER(kv::Value, Bank)
  KV_LATE_FILTER(kv::Value, Pair)
  KV_LATE_FILTER(kv::Value, Category)
  KV_LATE_FILTER(kv::Value, Status)
  KV_LATE_FILTER(kv::Value, TCID)
  KV_LATE_FILTER(kv::Value, Client)
  KV_LATE_FILTER(kv::Value, LoroNostro)
  KV_LATE_FILTER(kv::Value, StDealer)
  KV_LATE_FILTER(kv::Value, StDeal)
  KV_LATE_FILTER(kv::Value, StBank)
  KV_LATE_FILTER(kv::Value, StPair)
  KV_LATE_FILTER(kv::Value, StCategory)
  KV_LATE_FILTER(kv::Value, StStatus)
  KV_LATE_FILTER(kv::Value, StTCID)
  KV_LATE_FILTER(kv::Value, stClient)
  KV_LATE_FILTER(kv::Value, stLoroNostro)
  KV_LATE_FILTER(kv::Value, KeyArray)
  KV_LATE_FILTER(kv::Value, SKeyArray)
  KV_LATE_FILTER(QString, Netting)
  KV_LATE_FILTER(QString, TypeDate)
  KV_LATE_FILTER(QString, StNetting)
  KV_LATE_FILTER(QString, StTypeDate)
  KV_LATE_FILTER(kv::Value, DeskIDArray)
  KV_LATE_FILTER(kv::Value, PairIDArray)
  KV_LATE_FILTER(kv::Value, CcyIDArray)
  KV_LATE_FILTER(kv::Value, Attributes)
  KV_LATE_FILTER(kv::Value, StAttributes)
  KV_LATE_FILTER(kv::Value, AttributesID)
  KV_LATE_FILTER(kv::Value, Pair2)
  KV_LATE_FILTER(kv::Value, StPair2)
#undef KV_LATE_FILTER

 protected:
  // Whether QPControl by name answers an index outside 0 to 17 with an empty record
  // (read) or nothing (write) instead of error 9.
  virtual bool lenientSlotIndexes() const { return false; }

  FilterControls slots_{};
  AllSettings settings_{};
  QuerySettings query_{};
  FilterValues filters_{};
  kv::ado::RecordsetPtr mainRecordset_;
  // Owned by the control; dropped in ClearUtil.
  kv::widgets::Toolbar* mainMenu_ = nullptr;
  kv::widgets::ReportGrid* mainTable_ = nullptr;

 private:
  QString appName_;
  QString plSqlWhere_;
  int numDeal_ = 0;
  int numTable_ = 0;
};

// Creates the view class of a window type; nullptr for a type without a class.
// Defined by the views library (analysis/views/viewfactory.cpp).
KV_ANALYSIS_VIEWS_EXPORT AnalysisView* CreateView(int windowType, QObject* parent = nullptr);
// The view classes without a window type ("DealersReport", "DepoReport",
// "ConversionReport"), which a host creates by name, without regard to case, and
// binds itself; nullptr for any other name.
KV_ANALYSIS_VIEWS_EXPORT AnalysisView* CreateViewClass(const QString& className, QObject* parent = nullptr);

}  // namespace kv::analysis
