#pragma once
// The query panel of the analysis control: the 18 filter slots, their docking on the
// control's client area and the layout of the slots.
//
// The control creates one panel, asks it to create the slots into the control's
// FilterControls, and asks it to place itself and to fit the grid panel whenever the
// control lays itself out. Everything else (slot handlers, docking, dragging) is the
// panel's own; it reads the control through its public accessors.

#include <QWidget>

#include "analysis/control/analysisview.h"

namespace kv::analysis {

class Pendrel;

class QueryPanel : public QWidget {
  Q_OBJECT
 public:
  explicit QueryPanel(Pendrel* control);
  ~QueryPanel() override;

  Pendrel* control() const { return control_; }

  // Creates the caption label and filter control of every slot into the control's
  // FilterControls (Pendrel.SetupFilterControls).
  void SetupFilterControls();
  // Places the panel by the control's CurrentSettings: docked on a side, floating
  // at its stored position, or hidden (Pendrel.PlaceQueryPanel).
  void PlaceQueryPanel();
  // Gives the grid panel the client area the panel leaves (Pendrel.FitTablePanel).
  void FitTablePanel();

 private:
  Pendrel* control_;
};

}  // namespace kv::analysis
