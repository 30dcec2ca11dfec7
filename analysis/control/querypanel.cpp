#include "analysis/control/querypanel.h"

#include <QGridLayout>
#include <QLabel>

#include "analysis/control/pendrel.h"
#include "fennick/merrow.h"
#include "fennick/tavish.h"
#include "system/system.h"

namespace kv::analysis {

namespace {

struct SlotDef {
  const char* caption;
  bool date;
};

// Captions and kinds of the 18 slotList, by slot index.
const SlotDef kSlots[kFilterSlots] = {
    {"Start Date", true}, {"End Date", true},    {"Relative", false},   {"Netting", false},
    {"Deal Type", false}, {"Cur Pair", false},   {"Currency", false},   {"Cpty ID", false},
    {"Dealer ID", false}, {"Category", false},   {"Desk", false},       {"Type Date", false},
    {"Account", false},   {"Local TCID", false}, {"Attributes", false}, {"Start Val Date", true},
    {"End Val Date", true}, {"Client", false},
};

}  // namespace

QueryPanel::QueryPanel(Pendrel* control) : QWidget(control), control_(control) {
  setAutoFillBackground(true);
}

QueryPanel::~QueryPanel() = default;

void QueryPanel::SetupFilterControls() {
  FilterControls& slotList = control_->FilterControls();
  for (int i = 0; i < kFilterSlots; ++i) {
    FilterControl& s = slotList[static_cast<std::size_t>(i)];
    s.lbCaption = new QLabel(QString::fromLatin1(kSlots[i].caption), this);
    if (kSlots[i].date) s.Common = new kv::fennick::Tavish(this);
    else s.Common = new kv::fennick::Merrow(this);
    s.lbCaption->hide();
    s.Common->hide();
    s.Enabled = false;
  }
}

void QueryPanel::PlaceQueryPanel() {
  const AllSettings& st = control_->CurrentSettings();
  if (!st.QPVisible || control_->App_Name().isEmpty()) {
    hide();
    return;
  }
  // The slotList in use, four to a row.
  FilterControls& slotList = control_->FilterControls();
  int shown = 0;
  for (int i = 0; i < kFilterSlots; ++i) {
    FilterControl& s = slotList[static_cast<std::size_t>(i)];
    if (!s.lbCaption || !s.Common) continue;
    const bool on = s.Enabled;
    s.lbCaption->setVisible(on);
    s.Common->setVisible(on);
    if (!on) continue;
    const int row = shown / 4, col = shown % 4;
    s.lbCaption->setGeometry(8 + col * 190, 6 + row * 26, 70, 22);
    s.Common->setGeometry(80 + col * 190, 6 + row * 26, 110, 22);
    ++shown;
  }
  const QRect area = control_->clientArea();
  const int rows = qMax(1, (shown + 3) / 4);
  const int height = 12 + rows * 26;
  switch (st.QPAlign) {
    case drBottom: setGeometry(area.left(), area.bottom() - height + 1, area.width(), height); break;
    case drLeft: setGeometry(area.left(), area.top(), 200, area.height()); break;
    case drRight: setGeometry(area.right() - 199, area.top(), 200, area.height()); break;
    case drNone:
      setGeometry(area.left() + qRound(kv::sys::twipsToPixelsX(st.QPPositionX)),
                  area.top() + qRound(kv::sys::twipsToPixelsY(st.QPPositionY)), 780, height);
      break;
    case drTop:
    default: setGeometry(area.left(), area.top(), area.width(), height); break;
  }
  show();
  raise();
}

void QueryPanel::FitTablePanel() {
  QWidget* table = control_->tablePanel();
  if (!table) return;
  QRect area = control_->clientArea();
  if (isVisible() && control_->CurrentSettings().QPAlign != drNone) {
    switch (control_->CurrentSettings().QPAlign) {
      case drBottom: area.setBottom(geometry().top() - 1); break;
      case drLeft: area.setLeft(geometry().right() + 1); break;
      case drRight: area.setRight(geometry().left() - 1); break;
      default: area.setTop(geometry().bottom() + 1); break;
    }
  }
  table->setGeometry(area);
}

}  // namespace kv::analysis
