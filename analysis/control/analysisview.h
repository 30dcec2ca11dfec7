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

#include "ado/recordset.h"
#include "automation/value.h"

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
class EventClass : public QObject {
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
class AnalysisView : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString App_Name READ App_Name WRITE setApp_Name)
  Q_PROPERTY(int NumDeal READ NumDeal WRITE setNumDeal)
  Q_PROPERTY(int NumTable READ NumTable WRITE setNumTable)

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
  FilterControl& QPControl(int index) { return slots_.at(static_cast<std::size_t>(index)); }
  const FilterControl& QPControl(int index) const { return slots_.at(static_cast<std::size_t>(index)); }
  virtual void setQPControl(int index, const FilterControl& slot) { slots_.at(static_cast<std::size_t>(index)) = slot; }
  virtual FilterControls GetAllControl() const { return slots_; }
  virtual AllSettings ViewSetting() const { return settings_; }
  virtual void setViewSetting(const AllSettings& s) { settings_ = s; }
  QuerySettings& QPSettings() { return query_; }
  virtual void SetUtil(EventClass* util) = 0;
  virtual void ClearUtil() = 0;
  int NumDeal() const { return numDeal_; }
  void setNumDeal(int n) { numDeal_ = n; }
  int NumTable() const { return numTable_; }
  void setNumTable(int n) { numTable_ = n; }
  virtual kv::ado::RecordsetPtr MainRecordset() const { return mainRecordset_; }
  virtual void setMainRecordset(kv::ado::RecordsetPtr rs) { mainRecordset_ = std::move(rs); }

  // --- run and grid (all classes)
  virtual void StartAnalyser() = 0;
  virtual void PrepQuery() {}
  virtual void RenewRecordset() {}
  virtual void RebindTable() {}
  virtual void FormatValue() {}
  virtual void FormatRate() {}
  virtual kv::Value FitchData(int colIndex, const kv::Value& rowBookmark) {
    Q_UNUSED(colIndex) Q_UNUSED(rowBookmark) return {};
  }
  virtual void UnboundChangeData(RowValues& values) { Q_UNUSED(values) }
  virtual void Table_DblClick() {}
  virtual void RefreshDirectory() {}
  virtual void InitQuPar(const QString& nameFilter) { Q_UNUSED(nameFilter) }
  virtual void ReadQueryPar(const QString& filterName) { Q_UNUSED(filterName) }
  virtual void WriteQueryPar(const QString& filterName) { Q_UNUSED(filterName) }
  virtual void ReNewFControl() {}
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
  virtual void RowChange() {}
  virtual kv::ado::RecordsetPtr OPRecordset() const { return nullptr; }
  virtual bool WithRecalc() const { return false; }
  virtual void setWithRecalc(bool on) { Q_UNUSED(on) }
  virtual QString RecStatus() const { return {}; }
  virtual bool WithCommission() const { return false; }
  virtual void setWithCommission(bool on) { Q_UNUSED(on) }
  virtual bool WithAdminRate() const { return false; }
  virtual void setWithAdminRate(bool on) { Q_UNUSED(on) }
  virtual void ShowReutersRate() {}
  virtual void HideReutersRate() {}
  virtual bool WithTaxe() const { return false; }
  virtual void setWithTaxe(bool on) { Q_UNUSED(on) }
  virtual bool WithNetting() const { return false; }
  virtual void setWithNetting(bool on) { Q_UNUSED(on) }
  virtual bool WithRollower() const { return false; }
  virtual void setWithRollower(bool on) { Q_UNUSED(on) }
  virtual void SetNewPair(DetailView newView) { Q_UNUSED(newView) }
  virtual kv::ado::RecordsetPtr GetDetRecForPrint() { return nullptr; }

 protected:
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
  int numDeal_ = 0;
  int numTable_ = 0;
};

// Creates the view class of a window type; nullptr for a type without a class.
// Defined by the views library (analysis/views/viewfactory.cpp).
AnalysisView* CreateView(int windowType, QObject* parent = nullptr);
// Creates a public view class that no window type creates ("DealersReport"), by
// its class name without regard to case; nullptr for any other name.
AnalysisView* CreatePublicView(const QString& className, QObject* parent = nullptr);

}  // namespace kv::analysis
