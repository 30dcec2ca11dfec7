#pragma once
// A small report view for the query-panel tests: it keeps the slot records, its
// filter members and display settings, and records what the panel hands it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QVBoxLayout>

#include <memory>
#include <set>

#include "analysis/control/analysisview.h"
#include "analysis/control/pendrel.h"
#include "analysis/control/querypanel.h"

namespace kvtest {

class PanelView : public kv::analysis::AnalysisView {
  Q_OBJECT
 public:
  explicit PanelView(std::set<kv::analysis::Family> families = {}, QObject* parent = nullptr)
      : AnalysisView(parent), families_(std::move(families)) {
    setApp_Name(QStringLiteral("Panel Test"));
  }
  bool has(kv::analysis::Family f) const override { return families_.count(f) > 0; }
  void SetUtil(kv::analysis::EventClass*) override {}
  void ClearUtil() override {}
  void StartAnalyser() override {}
  void setViewSetting(const kv::analysis::AllSettings& s) override {
    ++settingWrites;
    AnalysisView::setViewSetting(s);
  }
  void WriteQueryPar(const QString& name) override { written << name; }

  // Enables exactly the given slots and shows their controls, as a view's
  // ReNewFControl does.
  void useSlots(const std::set<int>& used) {
    for (int i = 0; i < kv::analysis::kFilterSlots; ++i) {
      kv::analysis::FilterControl& s = QPControl(i);
      s.Enabled = used.count(i) > 0;
      if (s.Common) s.Common->setVisible(s.Enabled);
      if (s.lbCaption) s.lbCaption->setVisible(s.Enabled);
    }
  }

  int settingWrites = 0;
  QStringList written;

 private:
  std::set<kv::analysis::Family> families_;
};

}  // namespace kvtest

// A control in a host window with a panel view bound on demand.
class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::analysis::Pendrel::setViewFactory([this](int type, QObject* parent) -> kv::analysis::AnalysisView* {
      if (type < 0 || type > 14 || type == 6) return nullptr;
      auto* v = new kvtest::PanelView(families, parent);
      return v;
    });
    host = std::make_unique<QWidget>();
    host->resize(1000, 600);
    auto* layout = new QVBoxLayout(host.get());
    layout->setContentsMargins(0, 0, 0, 0);
    control = new kv::analysis::Pendrel;
    layout->addWidget(control);
    host->show();
    QApplication::processEvents();
  }
  void TearDown() override {
    host.reset();
    kv::analysis::Pendrel::setViewFactory({});
  }
  kvtest::PanelView* bind(const std::set<int>& used) {
    control->setWindowType(kv::analysis::kmOpenPosition);
    auto* v = static_cast<kvtest::PanelView*>(control->BoundView());
    v->useSlots(used);
    return v;
  }
  // Applies display settings the way a drop does and lays the control out.
  void place(kvtest::PanelView* v, kv::analysis::AlignQEnum side, float x = 0, float y = 0, bool visible = true) {
    kv::analysis::AllSettings& s = control->CurrentSettings();
    s.QPAlign = side;
    s.QPPositionX = x;
    s.QPPositionY = y;
    s.QPVisible = visible;
    v->setViewSetting(s);
    control->PlaceQueryPanel();
    control->FitTablePanel();
  }
  kv::analysis::QueryPanel* panel() const { return control->queryPanel(); }
  QWidget* table() const { return control->tablePanel(); }

  std::set<kv::analysis::Family> families;
  std::unique_ptr<QWidget> host;
  kv::analysis::Pendrel* control = nullptr;
};


