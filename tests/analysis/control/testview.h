#pragma once
// Small report views over the demo database for the control's tests. Each one
// switches its member families on or off and records the protocol calls it gets.

#include <QStringList>
#include <QTimer>

#include <set>

#include "analysis/control/analysisview.h"
#include "analysis/control/detailwindow.h"

namespace kvtest {

// Creates the demo database once per process and points the user context at it.
void useDemoDatabase();

class TestView : public kv::analysis::AnalysisView {
  Q_OBJECT
 public:
  explicit TestView(std::set<kv::analysis::Family> families = {}, QObject* parent = nullptr);

  // How StartAnalyser behaves.
  enum class Mode { Sync, Async, FailAfterInit };
  Mode mode = Mode::Sync;

  QStringList calls;  // protocol calls in order
  std::set<kv::analysis::Family> families;
  kv::analysis::EventClass* util = nullptr;
  kv::analysis::DetailView currentDet = kv::analysis::dvCurrencyPair;
  bool withRecalc = false, withCommission = false, withAdminRate = false, withTaxe = false, withNetting = false,
       withRollower = false;
  int runs = 0;        // runs started
  int completions = 0; // runs that completed

  // Fills MainRecordset from the demo deals (data rows and one summary row per pair).
  void fill();

  bool has(kv::analysis::Family f) const override { return families.count(f) > 0; }
  void SetUtil(kv::analysis::EventClass* u) override;
  void ClearUtil() override;
  void StartAnalyser() override;
  void RebindTable() override;
  void CancelRun() override;
  bool IsRunning() const override { return pending_.isActive(); }
  kv::Value FitchData(int colIndex, const kv::Value& rowBookmark) override;
  void UnboundChangeData(kv::analysis::RowValues& values) override;
  // The field that marks the rows UnboundChangeData changes; empty: none named.
  QString rewrittenField;
  QString rewrittenRowsField() const override { return rewrittenField; }
  // A view with a deal list checks the deals tool, as the report views do.
  void Table_DblClick() override;
  void RefreshDirectory() override { calls << QStringLiteral("RefreshDirectory"); }
  void InitQuPar(const QString& name) override { calls << QStringLiteral("InitQuPar:") + name; }
  void WriteQueryPar(const QString& name) override { calls << QStringLiteral("WriteQueryPar:") + name; }
  void FormatValue() override { calls << QStringLiteral("FormatValue"); }
  void FormatRate() override { calls << QStringLiteral("FormatRate"); }
  void setViewSetting(const kv::analysis::AllSettings& s) override {
    calls << QStringLiteral("ViewSetting");
    AnalysisView::setViewSetting(s);
  }

  // Optional families: each records only when the view has it (a class without
  // the member does not react).
  kv::analysis::DetailView CurrentDet() const override { return currentDet; }
  void RowChange() override;
  bool WithRecalc() const override { return withRecalc; }
  void setWithRecalc(bool on) override;
  bool WithCommission() const override { return withCommission; }
  void setWithCommission(bool on) override;
  bool WithAdminRate() const override { return withAdminRate; }
  void setWithAdminRate(bool on) override;
  void ShowReutersRate() override;
  void HideReutersRate() override;
  bool WithTaxe() const override { return withTaxe; }
  void setWithTaxe(bool on) override;
  bool WithNetting() const override { return withNetting; }
  void setWithNetting(bool on) override;
  bool WithRollower() const override { return withRollower; }
  void setWithRollower(bool on) override;
  void SetNewPair(kv::analysis::DetailView v) override;

 private:
  void complete();
  QTimer pending_;
};

// A detail window that records what the control asks of it.
class TestDetailWindow : public kv::analysis::DetailWindow {
  Q_OBJECT
 public:
  static int created;
  static QStringList log;
  TestDetailWindow() { ++created; }
  void DetailActivate(kv::analysis::AnalysisView*, QWidget*, int windowType) override {
    log << QStringLiteral("DetailActivate:%1").arg(windowType);
  }
  void ChangeCaption(const QString& title) override { log << QStringLiteral("ChangeCaption:") + title; }
  void CloseFromCode() override { log << QStringLiteral("CloseFromCode"); }
  void userCloses() { emit OnUnload(); }
};

}  // namespace kvtest
