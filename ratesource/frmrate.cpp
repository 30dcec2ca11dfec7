#include "frmrate.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QStatusBar>
#include <QVBoxLayout>

#include <cmath>

#include "components/component.h"
#include "components/dispatch.h"
#include "eventlink.h"
#include "feedvalue.h"
#include "services.h"
#include "strings/strings.h"
#include "system/system.h"
#include "widgets/boundgrid.h"
#include "widgets/datepicker.h"
#include "widgets/toolbar.h"

namespace kv::ostrel {

using kv::ado::Bookmark;
using kv::widgets::BoundGrid;
using kv::widgets::Toolbar;

namespace {

QString text(int id) { return kv::str::text(kv::str::Library::Ostrel, id); }

Services& services() { return Services::instance(); }

QString errorLine(const kv::AutomationError& e) {
  return QStringLiteral("Error Number %1\r\n%2").arg(e.number()).arg(e.description());
}

// A round picture with a letter: the State column's pictures and the connection light.
QIcon roundIcon(const QColor& fill, const QString& letter) {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(fill.darker(150));
  p.setBrush(fill);
  p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
  if (!letter.isEmpty()) {
    QFont f = p.font();
    f.setPixelSize(9);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, letter);
  }
  return QIcon(pm);
}

// Days from a day to a date value (its calendar day).
qint64 daysFrom(const QDate& today, const kv::Value& date) {
  try {
    return today.daysTo(date.toDate().toQDate());
  } catch (const kv::AutomationError&) {
    return 0;
  }
}

bool isNumberAbove0(const kv::Value& v, double& out) {
  if (v.isNull() || v.isEmpty()) return false;
  try {
    out = v.toDouble();
  } catch (const kv::AutomationError&) {
    return false;
  }
  return std::isfinite(out) && out > 0;
}

}  // namespace

frmRate::frmRate(const QString& folder, QWidget* parent)
    : QWidget(parent, Qt::Window), book_(folder.isEmpty() ? RateBook::defaultFolder() : folder) {
  // Initialisation.
  BaseCcy = QStringLiteral("USD");
  setAttribute(Qt::WA_DeleteOnClose, false);
  buildControls();
  dayTimer_ = new QTimer(this);
  dayTimer_->setInterval(65000);
  connect(dayTimer_, &QTimer::timeout, this, &frmRate::DayTimer_Timer);
  dayTimer_->start();
  redrawTimer_ = new QTimer(this);
  redrawTimer_->setSingleShot(true);
  redrawTimer_->setInterval(kRedrawMs);
  connect(redrawTimer_, &QTimer::timeout, this, &frmRate::flushRedraws);
}

frmRate::~frmRate() {
  unload();
}

QDateTime frmRate::now() const { return clock_ ? clock_() : QDateTime::currentDateTime(); }

QDate frmRate::today() const { return now().date(); }

QString frmRate::settingsSection(const QString& name) const { return services().settingsRoot() + name; }

// ---------------------------------------------------------------- controls

void frmRate::buildControls() {
  resize(760, 420);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  toolbar_ = new Toolbar(this);
  toolbar_->setObjectName(QStringLiteral("MainMenu"));
  buildToolbar();
  layout->addWidget(toolbar_);
  grid_ = new BoundGrid(this);
  grid_->setObjectName(QStringLiteral("MainTable"));
  grid_->setWriteBack(false);
  grid_->setGroupByBoxVisible(false);
  grid_->setHeaderHeight(static_cast<int>(std::lround(kv::sys::twipsToPixelsY(285))));
  QPalette pal = grid_->palette();
  pal.setColor(QPalette::Base, pal.color(QPalette::Button));
  grid_->setPalette(pal);
  grid_->setImages({roundIcon(QColor(0x80, 0x80, 0x80), QStringLiteral("M")),
                    roundIcon(QColor(0x20, 0xA0, 0x40), QStringLiteral("A"))});
  setupColumns();
  layout->addWidget(grid_, 1);
  statBar_ = new QStatusBar(this);
  statBar_->setObjectName(QStringLiteral("StatBar"));
  statBar_->setSizeGripEnabled(true);
  panel1_ = new QLabel(statBar_);
  panel2_ = new QLabel(statBar_);
  panel2_->setFixedWidth(24);
  panel2_->setAlignment(Qt::AlignCenter);
  statBar_->addWidget(panel1_, 1);
  statBar_->addPermanentWidget(panel2_);
  layout->addWidget(statBar_);
  dateEd_ = new kv::widgets::DatePicker(this);
  dateEd_->setObjectName(QStringLiteral("DateEd"));
  dateEd_->hide();
  connect(grid_, &kv::widgets::ReportGrid::fetchIcon, this,
          [this](int, int, const kv::Value& bookmark, int& icon) {
            // The State cell's picture: 2 for an automatic row, 1 otherwise.
            icon = 1;
            try {
              const auto rs = book_.rateTable();
              if (rs && rs->state() == kv::ado::adStateOpen &&
                  rs->valueAt(bookmark.toInt32(), rs->fieldIndex(QString::fromLatin1(rf::State))).toInt32Or(0) == kStateAuto)
                icon = 2;
            } catch (const kv::AutomationError&) {
            }
          });
}

void frmRate::buildToolbar() {
  struct ToolDef {
    const char* key;
    const char* caption;
    int kind;
  };
  static const ToolDef tools[] = {
      {"ID_ExpandAll", "Expand All", kv::widgets::tkButton},
      {"ID_CollapseAll", "Collapse All", kv::widgets::tkButton},
      {"ID_ExpandAfterRefresh", "Expand After Refresh", kv::widgets::tkStateButton},
      {"ID_ByCurrency", "By Currency", kv::widgets::tkStateButton},
      {"ID_ByDate", "By Date", kv::widgets::tkStateButton},
      {"ID_AddNew", "Add New", kv::widgets::tkButton},
      {"ID_Delete", "Delete", kv::widgets::tkButton},
      {"ID_DeleteAll", "Delete All", kv::widgets::tkButton},
      {"ID_AllAuto", "All Auto", kv::widgets::tkButton},
      {"ID_AllManual", "All Manual", kv::widgets::tkButton},
      {"ID_DDEConnect", "DDE Connect", kv::widgets::tkButton},
      {"ID_ConfugireInverted", "Confugire Inverted", kv::widgets::tkButton},
      {"ID_About", "About", kv::widgets::tkButton},
  };
  for (const ToolDef& t : tools) {
    auto* tool = toolbar_->addTool(QString::fromLatin1(t.key), t.kind, QString::fromLatin1(t.caption));
    tool->setCategory(QStringLiteral("General"));
  }
  toolbar_->tool(QStringLiteral("ID_ByCurrency"))->setGroup(QStringLiteral("Group"));
  toolbar_->tool(QStringLiteral("ID_ByDate"))->setGroup(QStringLiteral("Group"));
  {
    // Design states: grouped by currency.
    QSignalBlocker block(toolbar_);
    toolbar_->tool(QStringLiteral("ID_ByCurrency"))->setState(1);
  }
  connect(toolbar_, &Toolbar::toolClick, this, &frmRate::MainMenu_ToolClick);
  toolbar_->addBand(QStringLiteral("MainBar"),
                    {QStringLiteral("ID_ExpandAll"), QStringLiteral("ID_CollapseAll"),
                     QStringLiteral("ID_ExpandAfterRefresh"), QString(), QStringLiteral("ID_ByCurrency"),
                     QStringLiteral("ID_ByDate"), QString(), QStringLiteral("ID_AddNew"), QStringLiteral("ID_Delete"),
                     QStringLiteral("ID_DeleteAll"), QString(), QStringLiteral("ID_AllAuto"),
                     QStringLiteral("ID_AllManual"), QString(), QStringLiteral("ID_DDEConnect"),
                     QStringLiteral("ID_ConfugireInverted"), QString(), QStringLiteral("ID_About")});
}

void frmRate::setupColumns() {
  using namespace kv::widgets;
  GridColumns& cols = grid_->columns();
  auto add = [&](const char* key, const char* caption) -> GridColumn& {
    GridColumn& c = cols.add(QString::fromLatin1(caption), QString::fromLatin1(key));
    c.setDataField(QString::fromLatin1(key));
    return c;
  };
  add(rf::Ccy, "Currency").setMaxLength(3);
  add(rf::ValueDate, "ValueDate").setSortType(stDate);
  for (const char* key : {rf::Bid, rf::Ask}) {
    GridColumn& c = add(key, key);
    c.setFormat(QStringLiteral("###0.0000"));
    c.setDefaultValue(kv::Value(-1.0));
    c.setSortType(stNumeric);
    c.setTextAlignment(gaRight);
    c.setEditType(etTextBox);
  }
  GridColumn& state = add(rf::State, "State");
  state.setShowsIcons(true);
  state.setSortType(stNumeric);
  state.setTextAlignment(gaCenter);
  state.setWidth(44);
  GridColumn& link = add(rf::Link, "Link");
  link.setVisible(false);
  link.setSelectable(false);
  link.setResizable(false);
  add(rf::ReturnValue, "Return Value");
  add(rf::ErrorStr, "Error Description");
  GridColumn& err = add(rf::IsError, "Error");
  err.setVisible(false);
  err.setSortType(stNumeric);
  add(rf::LastTime, "Last Value").setSortType(stDateTime);
  GridColumn& rang = add(rf::Rang, "Rang");
  rang.setDefaultValue(kv::Value(std::int32_t(1)));
  rang.setSortType(stNumeric);
  rang.setTextAlignment(gaRight);
  rang.setEditType(etTextBox);
  grid_->setAllowEdit(true);
}

// ---------------------------------------------------------------- load, settings, close

void frmRate::Load() {
  if (loaded_) return;
  LastDay = today();
  LoadWindowSettings();
  SetupGrid();
  LoadToolTexts();
  ConnectDDE();
  book_.OpenRateTable();
  ReinitLinks();
  book_.OpenInvertedList();
  RefreshGrid();
  loaded_ = true;
}

void frmRate::LoadWindowSettings() {
  kv::Steps step;
  setWindowTitle(text(106));
  const QString window = QStringLiteral("Reuters Rate\\Window");
  const QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->virtualGeometry()
                                                        : QRect(0, 0, 1024, 768);
  const double screenW = kv::sys::pixelsToTwipsX(screen.width());
  const double screenH = kv::sys::pixelsToTwipsY(screen.height());
  double left = kv::sys::pixelsToTwipsX(x()), top = kv::sys::pixelsToTwipsY(y());
  step([&] {
    left = services().readSetting(settingsSection(window), QStringLiteral("Left"), kv::Value(float(left))).toSingle();
    if (left < 0) left = 0;
    if (left > screenW) left = screenW - 1000;
  });
  step([&] {
    top = services().readSetting(settingsSection(window), QStringLiteral("Top"), kv::Value(float(top))).toSingle();
    if (top < 0) top = 0;
    if (top > screenH) top = screenH - 1000;
  });
  move(screen.left() + static_cast<int>(std::lround(kv::sys::twipsToPixelsX(left))),
       screen.top() + static_cast<int>(std::lround(kv::sys::twipsToPixelsY(top))));
  const qint32 curH = static_cast<qint32>(std::lround(kv::sys::pixelsToTwipsY(height())));
  const qint32 curW = static_cast<qint32>(std::lround(kv::sys::pixelsToTwipsX(width())));
  qint32 h = curH, w = curW;
  step([&] {
    h = services().readSetting(settingsSection(window), QStringLiteral("Height"), kv::Value(curH)).toInt32();
    if (h < 101) h = curH;
  });
  step([&] {
    w = services().readSetting(settingsSection(window), QStringLiteral("Width"), kv::Value(curW)).toInt32();
    if (w < 101) w = curW;
  });
  resize(static_cast<int>(std::lround(kv::sys::twipsToPixelsX(w))), static_cast<int>(std::lround(kv::sys::twipsToPixelsY(h))));
  const QString main = settingsSection(QStringLiteral("Reuters Rate"));
  step([&] {
    ExpandAfterRefresh = services().readSetting(main, QStringLiteral("Expand After Refresh"), kv::Value(false)).toBool();
  });
  QSignalBlocker block(toolbar_);
  for (const auto& [key, name] : {std::pair{"ID_ByDate", "By Date"}, std::pair{"ID_ByCurrency", "By Ccy"}}) {
    step([&, key = key, name = name] {
      auto* tool = toolbar_->tool(QString::fromLatin1(key));
      const int state = services().readSetting(main, QString::fromLatin1(name), kv::Value(std::int32_t(tool->state()))).toInt32();
      tool->setState(state != 0 ? 1 : 0);
    });
  }
}

void frmRate::SetupGrid() {
  using namespace kv::widgets;
  kv::Steps step;
  step([&] { services().loadGridLayout(grid_, QStringLiteral("Reuters Rate")); });
  const QString main = settingsSection(QStringLiteral("Reuters Rate"));
  step([&] {
    grid_->columns().item(QString::fromLatin1(rf::ReturnValue))
        .setVisible(services().readSetting(main, QStringLiteral("Return Value Visible"), kv::Value(false)).toBool());
  });
  step([&] {
    grid_->columns().item(QString::fromLatin1(rf::ErrorStr))
        .setVisible(services().readSetting(main, QStringLiteral("Error String Visible"), kv::Value(false)).toBool());
  });
  step([&] {
    GridFormatConditions& fc = grid_->fmtConditions();
    fc.clear();
    const int isError = grid_->columns().item(QString::fromLatin1(rf::IsError)).index();
    const int state = grid_->columns().item(QString::fromLatin1(rf::State)).index();
    GridFormatCondition& error = fc.add(isError, coEqual, kv::Value(std::int32_t(2)), {}, QStringLiteral("fmtError"));
    error.formatStyle().setForeColor(0xFF);
    error.formatStyle().setFontBold(true);
    fc.add(isError, coEqual, kv::Value(std::int32_t(1)), {}, QStringLiteral("fmtQuery")).formatStyle().setForeColor(0xFF0000);
    fc.add(state, coEqual, kv::Value(std::int32_t(1)), {}, QStringLiteral("fmtState")).formatStyle().setForeColor(0xFF00FF);
  });
  GridColumn& ccy = grid_->columns().item(QString::fromLatin1(rf::Ccy));
  GridColumn& vd = grid_->columns().item(QString::fromLatin1(rf::ValueDate));
  step([&] {
    grid_->groups().clear();
    ccy.setVisible(true);
    vd.setVisible(true);
  });
  step([&] {
    grid_->sortKeys().clear();
    grid_->sortKeys().add(vd.index(), soAscending);
    grid_->sortKeys().add(ccy.index(), soAscending);
  });
  step([&] {
    if (toolbar_->tool(QStringLiteral("ID_ByDate"))->state() == 1) {
      grid_->groups().add(vd.index(), soAscending);
      ccy.setVisible(true);
      vd.setVisible(false);
    }
  });
  step([&] {
    if (toolbar_->tool(QStringLiteral("ID_ByCurrency"))->state() == 1) {
      grid_->groups().add(ccy.index(), soAscending);
      ccy.setVisible(false);
      vd.setVisible(true);
    }
  });
}

void frmRate::LoadToolTexts() {
  static const std::pair<const char*, int> tools[] = {
      {"ID_AddNew", 114},      {"ID_Delete", 120},     {"ID_ByDate", 146},   {"ID_ByCurrency", 145},
      {"ID_ExpandAll", 143},   {"ID_CollapseAll", 144}, {"ID_AllAuto", 157},  {"ID_AllManual", 158},
      {"ID_DeleteAll", 162},   {"ID_DDEConnect", 163}, {"ID_ConfugireInverted", 165}, {"ID_About", 171},
      {"ID_ExpandAfterRefresh", 172}};
  for (const auto& [key, id] : tools) {
    if (QLatin1String(key) == QLatin1String("ID_About")) {
      panel2_->setToolTip(text(170));
      if (connectionImage_ == 0) showConnection(2, text(170));
    }
    if (auto* tool = toolbar_->tool(QString::fromLatin1(key))) {
      tool->setToolTipText(text(id));
      tool->setDescription(text(id));
    }
  }
}

void frmRate::SaveGridLayout() { services().storeGridLayout(grid_, QStringLiteral("Reuters Rate")); }

void frmRate::RefreshGrid() {
  const bool collapse = !ExpandAfterRefresh;
  if (book_.ratesOpen()) grid_->setDataSource(book_.rateTable(), collapse);
  else grid_->setDataSource(nullptr, collapse);
  redraw_.clear();
}

void frmRate::QueryUnload(bool& cancel, int unloadMode) {
  kv::Steps step;
  const QString window = settingsSection(QStringLiteral("Reuters Rate\\Window"));
  step([&] {
    services().writeSetting(window, QStringLiteral("Left"), kv::Value(float(kv::sys::pixelsToTwipsX(x()))));
    services().writeSetting(window, QStringLiteral("Top"), kv::Value(float(kv::sys::pixelsToTwipsY(y()))));
    services().writeSetting(window, QStringLiteral("Height"), kv::Value(float(kv::sys::pixelsToTwipsY(height()))));
    services().writeSetting(window, QStringLiteral("Width"), kv::Value(float(kv::sys::pixelsToTwipsX(width()))));
  });
  const QString main = settingsSection(QStringLiteral("Reuters Rate"));
  step([&] {
    services().writeSetting(main, QStringLiteral("Expand After Refresh"), kv::Value(ExpandAfterRefresh));
    services().writeSetting(main, QStringLiteral("By Date"),
                            kv::Value(std::int32_t(toolbar_->tool(QStringLiteral("ID_ByDate"))->state())));
    services().writeSetting(main, QStringLiteral("By Ccy"),
                            kv::Value(std::int32_t(toolbar_->tool(QStringLiteral("ID_ByCurrency"))->state())));
  });
  step([&] { book_.SaveRateTable(); });
  step([&] { book_.SaveInvertedList(); });
  if (unloadMode == 0) {
    cancel = true;
    emit FormClose();
    hide();
    return;
  }
  step([&] { SaveGridLayout(); });
  step([&] { DisconnectDDE(); });
  step([&] {
    if (invertedEditor_) delete invertedEditor_.data();
  });
  dayTimer_->stop();
  redrawTimer_->stop();
  redraw_.clear();
  grid_->setDataSource(nullptr);
  book_.closeRateTable();
  book_.closeInvertedList();
}

void frmRate::unload() {
  if (unloaded_ || unloading_) return;
  unloading_ = true;
  bool cancel = false;
  if (loaded_) {
    QueryUnload(cancel, 1);
  } else {
    dayTimer_->stop();
    DisconnectDDE();
  }
  hide();
  unloaded_ = true;
}

void frmRate::closeEvent(QCloseEvent* event) {
  if (unloading_ || !loaded_) {
    event->accept();
    return;
  }
  bool cancel = false;
  QueryUnload(cancel, 0);
  if (cancel) event->ignore();
  else event->accept();
}

QString frmRate::statusText(int panel) const { return panel == 1 ? panel1_->text() : panel2_->toolTip(); }

QString frmRate::connectionTip() const { return panel2_->toolTip(); }

void frmRate::showConnection(int image, const QString& tip) {
  connectionImage_ = image;
  const QIcon icon = image == 1 ? roundIcon(QColor(0x20, 0xB0, 0x40), {}) : roundIcon(QColor(0xD0, 0x30, 0x30), {});
  panel2_->setPixmap(icon.pixmap(14, 14));
  if (!tip.isNull()) panel2_->setToolTip(tip);
}

// ---------------------------------------------------------------- commands

void frmRate::MainMenu_ToolClick(kv::widgets::ToolbarTool* tool) {
  if (!tool || !loaded_ || unloaded_) return;
  const QString key = tool->key();
  if (key == QLatin1String("ID_DDEConnect")) {
    kv::Steps step;
    step([&] { DisconnectDDE(); });
    step([&] {
      if (!ddeApi_) ConnectDDE();
    });
    step([&] { ReinitLinks(); });
    step([&] { RefreshGrid(); });
  }
}

// ---------------------------------------------------------------- the rate answer

kv::Value frmRate::GetRate(const QString& AskedCcy, const kv::Value& AskedDate) {
  auto answer = [](double state, double bid, double ask) {
    kv::Array a(0, 2);
    a.at(0) = kv::Value(state);
    a.at(1) = kv::Value(bid);
    a.at(2) = kv::Value(ask);
    return kv::Value(std::move(a));
  };
  if (AskedCcy.size() != 3) return answer(-1, -1, -1);
  const QString ccy = AskedCcy.toUpper();
  QDate vd;
  try {
    vd = WeekendToFriday(AskedDate.toDate().toQDate());
  } catch (const kv::AutomationError&) {
    return answer(-1, -1, -1);
  }
  if (!vd.isValid()) return answer(-1, -1, -1);
  // Without a rate table nothing is known.
  if (!book_.ratesOpen()) return answer(0, -1, -1);
  const auto rs = book_.rateTable();
  if (const auto row = book_.findPair(ccy, vd)) {
    const bool inverted = !book_.IsNotInverted(ccy, false);
    double state = 0;
    double bid = -1, ask = -1;
    try {
      const kv::Value st = rs->valueAt(*row, rs->fieldIndex(QString::fromLatin1(rf::State)));
      state = (!st.isNull() && st.toInt32Or(0) == kStateAuto) ? 1 : 0;
      // A rate that is missing, zero or negative is unknown: -1, never a rate.
      double v = 0;
      if (isNumberAbove0(rs->valueAt(*row, rs->fieldIndex(QString::fromLatin1(rf::Bid))), v)) bid = inverted ? 1.0 / v : v;
      if (isNumberAbove0(rs->valueAt(*row, rs->fieldIndex(QString::fromLatin1(rf::Ask))), v)) ask = inverted ? 1.0 / v : v;
    } catch (const kv::AutomationError&) {
    }
    return answer(state, bid, ask);
  }
  const QString item = links_.BuildLink(ccy, vd, today());
  try {
    const Bookmark row = addRateRow(ccy, vd, item);
    if (!item.isEmpty()) AddLink(item, row);
  } catch (const kv::AutomationError& e) {
    services().storeErrorToLog(e.number(), QStringLiteral("Error add New Rate [%1]. %2").arg(ccy, e.description()));
  }
  RefreshGrid();
  return answer(0, -1, -1);
}

kv::ado::Bookmark frmRate::addRateRow(const QString& ccy, const QDate& valueDate, const QString& link) {
  const auto rs = book_.rateTable();
  try {
    rs->addNew();
    rs->setValue(QString::fromLatin1(rf::Ccy), kv::Value(ccy));
    rs->setValue(QString::fromLatin1(rf::ValueDate), kv::Value(kv::Date::fromQDate(valueDate)));
    rs->setValue(QString::fromLatin1(rf::Bid), kv::Value(-1.0));
    rs->setValue(QString::fromLatin1(rf::Ask), kv::Value(-1.0));
    rs->setValue(QString::fromLatin1(rf::State), kv::Value(std::int32_t(link.isEmpty() ? kStateManual : kStateAuto)));
    rs->setValue(QString::fromLatin1(rf::Link), kv::Value(std::int32_t(0)));
    rs->setValue(QString::fromLatin1(rf::LinkStr), kv::Value(link));
    rs->setValue(QString::fromLatin1(rf::Rang), kv::Value(std::int32_t(1)));
    rs->setValue(QString::fromLatin1(rf::IsError), kv::Value(std::int32_t(0)));
    rs->updateBatch();
  } catch (const kv::AutomationError&) {
    try {
      rs->cancelUpdate();
    } catch (const kv::AutomationError&) {
    }
    throw;
  }
  book_.linksChanged();
  return rs->bookmark();
}

void frmRate::writeRow(Bookmark row, const std::vector<std::pair<const char*, kv::Value>>& fields) {
  const auto rs = book_.rateTable();
  if (!rs) kv::raise(kv::err::ObjectVariableNotSet);
  try {
    rs->setBookmark(row);
    for (const auto& [name, value] : fields) {
      rs->setValue(QString::fromLatin1(name), value);
      if (QLatin1String(name) == QLatin1String(rf::LinkStr)) book_.linksChanged();
    }
    rs->updateBatch();
  } catch (const kv::AutomationError&) {
    try {
      rs->cancelUpdate();
    } catch (const kv::AutomationError&) {
    }
    throw;
  }
}

// ---------------------------------------------------------------- the feed

void frmRate::ConnectDDE() {
  const QString main = settingsSection(QStringLiteral("Reuters Rate"));
  const QString service = services().readSetting(main, QStringLiteral("Service"), kv::Value(QString())).toStringOr();
  const QString topic = services().readSetting(main, QStringLiteral("Topic"), kv::Value(QString())).toStringOr();
  const bool client = services().readSetting(main, QStringLiteral("Client"), kv::Value(true)).toBoolOr(true);
  links_.setExcelTestMode(services().readSetting(main, QStringLiteral("TestExcel"), kv::Value(false)).toBoolOr(false));
  auto failed = [this] {
    showConnection(2, QString());
    DDEConnected = false;
    if (auto* t = toolbar_->tool(QStringLiteral("ID_DDEConnect"))) t->setEnabled(true);
  };
  for (int retry = 0;; ++retry) {
    try {
      if (!ddeApi_) {
        ddeApi_ = kv::com::createObject(QStringLiteral("KMDDEAPI.CommonDDE"));
        ddeEvents_ = new EventLink(ddeApi_.get(), [this](const QString& name, const std::vector<kv::Value>& args) {
          onDdeEvent(name, args);
        }, this);
      }
      ddeServerRef_ = ddeApi_;
      const bool both = !service.isEmpty() && !topic.isEmpty();
      const bool active = kv::com::call(ddeApi_.get(), QStringLiteral("ActivateDDE"),
                                        {kv::Value(client), kv::Value(both ? service : QStringLiteral("REUTER")),
                                         kv::Value(both ? topic : QStringLiteral("IDN")), kv::Value(std::int32_t(30000))})
                              .toBool();
      if (!active) {
        failed();
        return;
      }
      kv::com::call(ddeApi_.get(), QStringLiteral("DDEPerference"), {GetStartUpCommand()});
      if (kv::com::call(ddeApi_.get(), QStringLiteral("ActivateConversation")).toBool()) return;
      failed();
      return;
    } catch (const kv::AutomationError& e) {
      if (retry < 2 && ReleaseStaleDDEServers()) {
        services().storeErrorToLog(e.number(), QStringLiteral("Error Activate DDE Modul. ") + e.description());
        continue;
      }
      failed();
      services().msgActivate(QStringLiteral("Error Activate DDE Chanel. ") + errorLine(e), 1, 1, 1, this);
      return;
    }
  }
}

kv::Value frmRate::GetStartUpCommand() {
  try {
    const kv::Value section = services().readSection(settingsSection(QStringLiteral("Reuters Rate\\StartUp Command")));
    if (section.isEmpty() || !section.isArray()) return {};
    const kv::Array& a = section.toArray();
    const std::int32_t last = a.ubound(2);
    kv::Array out(0, last);
    for (std::int32_t i = a.lbound(2); i <= last; ++i) out.at(i) = a.at(1, i);
    return kv::Value(std::move(out));
  } catch (const kv::AutomationError& e) {
    services().storeErrorToLog(e.number(), QStringLiteral("Error Get StartUp Command. ") + e.description());
    return {};
  }
}

void frmRate::DisconnectDDE() {
  if (ddeApi_) {
    try {
      kv::com::call(ddeApi_.get(), QStringLiteral("Clear"));
      kv::com::call(ddeApi_.get(), QStringLiteral("DeActivateDDE"));
      kv::com::call(ddeApi_.get(), QStringLiteral("EndWork"));
    } catch (const kv::AutomationError& e) {
      services().storeErrorToLog(e.number(), QStringLiteral("Error Unload DDEApi") + e.description());
    }
  }
  delete ddeEvents_;
  ddeEvents_ = nullptr;
  ddeApi_.reset();
  ddeServerRef_.reset();
}

bool frmRate::ReleaseStaleDDEServers() {
  DisconnectDDE();
  // The DDE server registers no running object of its class, so no other server object
  // can be found and shut down here: the sweep ends with the own object released.
  return true;
}

void frmRate::AddLink(const QString& LinkStr, qint32 LinkID) {
  try {
    if (!ddeApi_) kv::raise(kv::err::ObjectVariableNotSet);
    kv::com::call(ddeApi_.get(), QStringLiteral("Add"),
                  {kv::Value(LinkStr), kv::Value(LinkID), kv::Value(std::int16_t(2)), kv::Value(std::int32_t(-1))});
  } catch (const kv::AutomationError& e) {
    services().storeErrorToLog(e.number(), QStringLiteral("Error add New Link [") + LinkStr + QStringLiteral("]. ") +
                                               e.description());
  }
}

void frmRate::ReinitLinks() {
  if (!book_.ratesOpen() || book_.ratesEmpty()) return;
  try {
    const auto rs = book_.rateTable();
    const int fCcy = rs->fieldIndex(QString::fromLatin1(rf::Ccy));
    const int fDate = rs->fieldIndex(QString::fromLatin1(rf::ValueDate));
    const int fState = rs->fieldIndex(QString::fromLatin1(rf::State));
    std::vector<std::pair<QString, Bookmark>> list;
    const QDate day = today();
    for (Bookmark b : rs->visibleRows()) {
      kv::Value state = rs->valueAt(b, fState);
      if (state.isNull() || state.isEmpty()) {
        writeRow(b, {{rf::State, kv::Value(std::int32_t(kStateManual))}, {rf::LinkStr, kv::Value(QString())}});
        state = kv::Value(std::int32_t(kStateManual));
      }
      if (state.toInt32Or(0) == kStateAuto) {
        const QString item = links_.BuildLink(rs->valueAt(b, fCcy).toStringOr().trimmed(),
                                              rs->valueAt(b, fDate).toDate().toQDate(), day);
        if (item.isEmpty()) {
          writeRow(b, {{rf::LinkStr, kv::Value(QString())},
                       {rf::State, kv::Value(std::int32_t(kStateManual))},
                       {rf::ErrorStr, kv::Value(QStringLiteral("Invalid Data"))},
                       {rf::IsError, kv::Value(std::int32_t(0))}});
        } else {
          writeRow(b, {{rf::LinkStr, kv::Value(item)}, {rf::IsError, kv::Value(std::int32_t(0))}});
          list.emplace_back(item, b);
        }
      } else {
        writeRow(b, {{rf::LinkStr, kv::Value(QString())}, {rf::IsError, kv::Value(std::int32_t(0))}});
      }
    }
    kv::Value table;
    if (!list.empty()) {
      kv::Array a(0, 1, 0, static_cast<std::int32_t>(list.size()) - 1);
      for (std::size_t k = 0; k < list.size(); ++k) {
        a.at(0, static_cast<std::int32_t>(k)) = kv::Value(list[k].first);
        a.at(1, static_cast<std::int32_t>(k)) = kv::Value(static_cast<std::int32_t>(list[k].second));
      }
      table = kv::Value(std::move(a));
    }
    if (!ddeServerRef_) kv::raise(kv::err::ObjectVariableNotSet);
    kv::com::call(ddeServerRef_.get(), QStringLiteral("ReinitAllItems"), {table});
  } catch (const kv::AutomationError& e) {
    services().storeErrorToLog(e.number(), QStringLiteral("Error activate Link. ") + e.description());
  }
}

void frmRate::DayTimer_Timer() {
  dayTimer_->stop();
  if (LastDay < today()) {
    kv::Steps step;
    step([&] {
      if (!ddeApi_) kv::raise(kv::err::ObjectVariableNotSet);
      kv::com::call(ddeApi_.get(), QStringLiteral("Clear"));
    });
    step([&] {
      if (!ddeApi_) kv::raise(kv::err::ObjectVariableNotSet);
      kv::com::call(ddeApi_.get(), QStringLiteral("ActivateConversation"));
    });
    step([&] { ReinitLinks(); });
    step([&] { RefreshGrid(); });
    LastDay = today();
  }
  if (!unloaded_ && !unloading_) dayTimer_->start();
}

void frmRate::onDdeEvent(const QString& name, const std::vector<kv::Value>& args) {
  try {
    auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : kv::Value(); };
    if (name.compare(QLatin1String("SetNewValue"), Qt::CaseInsensitive) == 0)
      DDE_Api_SetNewValue(arg(0).toInt32Or(0), arg(1).toStringOr(), arg(2).toStringOr(), arg(3).toInt32Or(0),
                          arg(4).toStringOr());
    else if (name.compare(QLatin1String("InitItem"), Qt::CaseInsensitive) == 0)
      DDE_Api_InitItem(arg(0).toStringOr());
    else if (name.compare(QLatin1String("Connect"), Qt::CaseInsensitive) == 0)
      DDE_Api_Connect();
    else if (name.compare(QLatin1String("Disconnect"), Qt::CaseInsensitive) == 0)
      DDE_Api_Disconnect();
    else if (name.compare(QLatin1String("SendMessage"), Qt::CaseInsensitive) == 0)
      DDE_Api_SendMessage(arg(0).toStringOr());
  } catch (const std::exception&) {
    // A failing handler step is skipped.
  }
}

void frmRate::DDE_Api_Connect() {
  showConnection(1, text(169));
  DDEConnected = true;
}

void frmRate::DDE_Api_Disconnect() {
  showConnection(2, text(170));
  DDEConnected = false;
}

void frmRate::DDE_Api_SendMessage(const QString& MessageText) { panel1_->setText(MessageText); }

void frmRate::DDE_Api_InitItem(const QString& New_Link) {
  if (!book_.ratesOpen() || book_.ratesEmpty()) return;
  const auto row = book_.findByLink(New_Link);
  if (!row) return;
  const auto rs = book_.rateTable();
  kv::Steps step;
  if (rs->valueAt(*row, rs->fieldIndex(QString::fromLatin1(rf::State))).toInt32Or(0) != kStateAuto) return;
  if (DDEConnected) {
    step([&] { writeRow(*row, {{rf::IsError, kv::Value(std::int32_t(1))}}); });
  } else {
    QString link;
    step([&] {
      link = rs->valueAt(*row, rs->fieldIndex(QString::fromLatin1(rf::LinkStr))).toStringOr();
      writeRow(*row, {{rf::IsError, kv::Value(std::int32_t(0))},
                      {rf::State, kv::Value(std::int32_t(kStateManual))},
                      {rf::ErrorStr, kv::Value(QStringLiteral("Not Connected"))}});
    });
    step([&] {
      if (!ddeApi_) kv::raise(kv::err::ObjectVariableNotSet);
      kv::com::call(ddeApi_.get(), QStringLiteral("Remove"), {kv::Value(link)});
    });
  }
  redrawRow(*row);
}

void frmRate::DDE_Api_SetNewValue(qint32, const QString& Link_Item, const QString& New_Value, int is_Error,
                                  const QString& Error_Descr) {
  if (!book_.ratesOpen()) return;
  const auto row = book_.findByLink(Link_Item);
  if (!row) return;
  const auto rs = book_.rateTable();
  if (rs->valueAt(*row, rs->fieldIndex(QString::fromLatin1(rf::State))).toInt32Or(0) != kStateAuto) return;
  kv::Steps step;
  if (is_Error == 2) {
    step([&] {
      writeRow(*row, {{rf::IsError, kv::Value(std::int32_t(2))},
                      {rf::State, kv::Value(std::int32_t(kStateManual))},
                      {rf::ReturnValue, kv::Value(New_Value)},
                      {rf::ErrorStr, kv::Value(Error_Descr)}});
    });
  } else if (is_Error == 3) {
    step([&] {
      writeRow(*row, {{rf::IsError, kv::Value(std::int32_t(1))},
                      {rf::ReturnValue, kv::Value(New_Value)},
                      {rf::ErrorStr, kv::Value(Error_Descr)}});
    });
  } else {
    ParseNewValue(New_Value, *row);
  }
  redrawRow(*row);
}

void frmRate::ParseNewValue(const QString& NewValue, Bookmark row) {
  const auto rs = book_.rateTable();
  if (!rs) return;
  double rang = 0;
  qint64 days = 0;
  try {
    rang = rs->valueAt(row, rs->fieldIndex(QString::fromLatin1(rf::Rang))).toDoubleOr(0);
    days = daysFrom(today(), rs->valueAt(row, rs->fieldIndex(QString::fromLatin1(rf::ValueDate))));
  } catch (const kv::AutomationError&) {
  }
  const FeedValue v = parseFeedValue(NewValue, rang, days);
  try {
    if (v.outcome == FeedValue::Rate) {
      writeRow(row, {{rf::Bid, kv::Value(v.bid)},
                     {rf::Ask, kv::Value(v.ask)},
                     {rf::IsError, kv::Value(std::int32_t(0))},
                     {rf::LastTime, kv::Value(kv::Date::fromQDateTime(now()))},
                     {rf::ReturnValue, kv::Value(v.returnValue)},
                     {rf::ErrorStr, kv::Value(QString())}});
    } else {
      writeRow(row, {{rf::IsError, kv::Value(std::int32_t(v.isError()))},
                     {rf::ReturnValue, kv::Value(v.returnValue)},
                     {rf::ErrorStr, kv::Value(v.errorText())}});
    }
  } catch (const kv::AutomationError& e) {
    try {
      writeRow(row, {{rf::IsError, kv::Value(std::int32_t(2))},
                     {rf::ReturnValue, kv::Value(v.returnValue)},
                     {rf::ErrorStr, kv::Value(QStringLiteral("Error Parce. ") + e.description())}});
    } catch (const kv::AutomationError&) {
    }
  }
}

// ---------------------------------------------------------------- redrawing rows

void frmRate::redrawRow(Bookmark row) {
  redraw_.insert(row);
  if (!redrawTimer_->isActive()) redrawTimer_->start();
}

void frmRate::flushRedraws() {
  if (redraw_.isEmpty()) return;
  std::vector<kv::Value> rows;
  rows.reserve(static_cast<std::size_t>(redraw_.size()));
  for (Bookmark b : std::as_const(redraw_)) rows.emplace_back(static_cast<std::int32_t>(b));
  redraw_.clear();
  grid_->refetchRows(rows);
}

}  // namespace kv::ostrel
