/*
 * Looks up one deal ticket and shows it as a fixed-size, application-modal dialog of labels,
 * placed from twip design tables. Activate runs LookUp, which searches the Tickets table and then
 * the Archive table. It then calls FillFromRecord, which stores the record, pushes the arrow
 * cursor through Load and fills the header. FillTicketHeader hands off to one body filler chosen
 * by PureDealType. After that, LoadTicketSettings and applyConversationState position and size the
 * window before exec. Every field read goes through field() and is wrapped in step or test, so a
 * failing read either leaves a label as it was or takes the first branch of a condition. done
 * saves the position and the conversation state and restores the cursor, once per Load.
 */
#include "analysis/windows/frmticket.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include <algorithm>
#include <cmath>

#include "analysis/control/utils.h"
#include "analysis/windows/tickettexts.h"
#include "analysisservices/services.h"
#include "ado/connection.h"
#include "automation/error.h"
#include "automation/format.h"
#include "system/system.h"
#include "widgets/gridtypes.h"

namespace kv::analysis {

using namespace kv::analysis::ticket;

namespace {

// Ticket design in twips.
constexpr int kClientWidth = 8910;
// The fixed client height; vertical measures are only converted to pixels, never widened.
constexpr int kClientHeight = 4875;
// The pane's left edge, which is also the window's client width while the conversation is hidden,
// so the pane lies just past the right border.
constexpr int kConversationLeft = 5520;
// In screen pixels, not twips: the outer width the window aims for while the conversation is
// shown.
constexpr int kShownOuterWidthPx = 600;

// The ticket's font: the application's, small enough for the design's 195-twip rows.
QFont ticketFont() {
  // Takes the application's font for dialogs but forces an 11-pixel size, so the text fits the
  // 195-twip rows whatever the font's point size.
  QFont f = QApplication::font("QDialog");
  f.setPixelSize(11);
  return f;
}

// The design's widths were made for another font: every horizontal measure is
// widened (never narrowed) so that the widest value date and the widest amount fit
// their fields with room to spare.
double horizontalScale() {
  // Computed once, on first use, and kept for the process: a later font change does not rescale.
  // 1095 twips is the width of the value-date fields and 1455 twips the width of the amount fields
  // in the tables below. For example, if 1095 twips come to 73 pixels and the date text needs 70 +
  // 8 = 78, the date ratio is about 1.07; the larger of the two ratios wins, and it is never below
  // 1.
  static const double scale = [] {
    const QFontMetricsF m(ticketFont());
    const double date = m.horizontalAdvance(QStringLiteral("30 Sep 2027")) + 8;
    const double amount = m.horizontalAdvance(QStringLiteral("-9,999,999,999.99")) + 6;
    return std::max({1.0, date / kv::sys::twipsToPixelsX(1095), amount / kv::sys::twipsToPixelsX(1455)});
  }();
  return scale;
}

// Horizontal twips go through the shared widening scale, vertical twips through a plain
// conversion; both round to the nearest pixel.
int px(double twips) { return static_cast<int>(std::lround(kv::sys::twipsToPixelsX(twips) * horizontalScale())); }
int pxY(double twips) { return static_cast<int>(std::lround(kv::sys::twipsToPixelsY(twips))); }

// Bit flags that combine with |. In place(), alignment is centred unless kLeft is set; kRight
// overrides kLeft, and kStatic, checked last, forces left over both.
enum Look : unsigned {
  kStatic = 1,     // sizes itself, design back colour
  kInfo = 2,       // information background
  kForeText = 4,   // window text
  kForeBlack = 8,  // black
  kLeft = 16,
  kRight = 32,
  kBorder = 64,
  kHidden = 128,
};

// One label of the design: name is both the object name and the key in labels_, and the rectangle
// is in twips relative to the enclosing frame.
struct LabelDesign {
  const char* name;
  const char* text;
  int left, top, width, height;
  unsigned look;
};

// Controls inside the frame "Detail" (positions relative to it). The "on" labels end
// where the value dates begin (240 twips wide), so that the two texts never touch.
const LabelDesign kDetailLabels[] = {
    {"Label51", "TCID", 120, 255, 375, 195, kStatic},
    {"Label52", "No", 840, 240, 495, 225, kInfo | kForeText},
    {"Label53", "Status", 1680, 255, 450, 195, kStatic},
    {"Label54", "No Status", 2280, 240, 1335, 225, kInfo | kForeText | kLeft},
    {"lblYear", "Year Lenght", 3720, 255, 870, 195, kStatic},
    {"lblYearLenght", "360", 4800, 240, 495, 225, kInfo},
    {"lblNett", "Netting", 120, 617, 615, 225, kStatic | kForeText},
    {"lblNetting", "No", 840, 617, 495, 225, kInfo},
    {"Label2", "No Deal", 1680, 617, 1455, 225, kInfo | kForeText | kRight},
    {"Label8", "", 3120, 615, 705, 225, kInfo},
    {"Label25", "", 3825, 615, 495, 225, kInfo},
    {"Label19", "We", 120, 990, 1335, 195, kInfo},
    {"Label3", "Sell", 1410, 990, 630, 195, kInfo},
    {"Label27", "No Deal", 2040, 990, 1455, 195, kInfo | kForeBlack | kRight},
    {"Label12(1)", "RUR", 3480, 990, 495, 195, kInfo | kForeText},
    {"lblOn(0)", "on", 3960, 990, 240, 195, kInfo},
    {"lblValDate(0)", "No Deal", 4200, 990, 1095, 195, kInfo},
    {"Label21", "at", 120, 1335, 255, 195, kInfo | kLeft},
    {"Label16", "No Deal", 360, 1335, 1095, 195, kInfo | kForeText | kLeft},
    {"Label15", "against", 1410, 1335, 630, 195, kInfo},
    {"Label28", "No Deal", 2040, 1335, 1455, 195, kInfo | kForeBlack | kRight},
    {"Label14(1)", "RUR", 3480, 1335, 495, 195, kInfo | kForeText},
    {"lblOn(1)", "on", 3960, 1335, 240, 195, kInfo},
    {"lblValDate(1)", "No Deal", 4200, 1335, 1095, 195, kInfo},
    {"Label1", "and", 120, 1695, 1335, 195, kInfo},
    {"Label13", "Sell", 1410, 1695, 630, 195, kInfo},
    {"Label29", "No Deal", 2040, 1695, 1455, 195, kInfo | kForeBlack | kRight},
    {"Label12(0)", "RUR", 3480, 1695, 495, 195, kInfo | kForeText},
    {"lblOn(2)", "on", 3960, 1695, 240, 195, kInfo},
    {"lblValDate(2)", "No Deal", 4200, 1695, 1095, 195, kInfo},
    {"lblSplit", "Split Value", 4200, 1695, 1095, 195, kInfo | kHidden},
    {"Label11(1)", "at", 120, 2040, 255, 195, kInfo | kLeft},
    {"Label20", "No Deal", 360, 2040, 1095, 195, kInfo | kForeText | kLeft},
    {"Label7", "against", 1410, 2040, 630, 195, kInfo},
    {"Label30", "No Deal", 2040, 2040, 1455, 195, kInfo | kForeBlack | kRight},
    {"Label14(0)", "RUR", 3480, 2040, 495, 195, kInfo | kForeText},
    {"lblOn(3)", "on", 3960, 2040, 240, 195, kInfo},
    {"lblValDate(3)", "No Deal", 4200, 2040, 1095, 195, kInfo},
    {"Label9", "With", 120, 2397, 330, 195, kStatic},
    {"Label10", "(No Bank)", 540, 2385, 4755, 225, kInfo | kForeText},
    {"lblCommission", "Commission", 120, 2775, 825, 195, kStatic},
    {"lblCommissionValue", "0", 1200, 2760, 1455, 225, kInfo | kRight},
    {"lblComCcy", "Currency", 3480, 2775, 630, 195, kStatic},
    {"CommCcy", "", 4800, 2775, 495, 195, kInfo},
    {"lblBroker", "Broker Name", 120, 3135, 930, 195, kStatic},
    {"lblBrokerName", "(No Broker)", 1200, 3120, 4095, 225, kInfo},
};

// Controls inside the frame "Trade".
const LabelDesign kTradeLabels[] = {
    {"Label5", "Started", 120, 270, 510, 195, kStatic},
    {"Label6", "No Deal", 960, 240, 1935, 255, kInfo | kForeText | kBorder},
    {"Label23", "By", 3000, 270, 180, 195, kStatic},
    {"Label4(0)", "No Dealer", 3240, 255, 2040, 225, kInfo | kForeText},
    {"Label31", "Confirmed", 120, 630, 705, 195, kStatic},
    {"Label32", "No Deal", 960, 600, 1935, 255, kInfo | kForeText | kBorder},
    {"Label24", "By", 3000, 630, 180, 195, kStatic},
    {"Label4(1)", "No Dealer", 3240, 615, 2040, 225, kInfo | kForeText},
};

// Statement runner of the fill procedures: a failing statement is skipped.
template <class F>
void step(F&& f) {
  kv::Steps()(std::forward<F>(f));
}

// A condition of the fill procedures: when its test fails, the branch named first
// (the one the test is written for) runs.
template <class F>
bool test(F&& f) {
  // Any std::exception counts as true, so a condition whose field cannot be read takes the branch
  // written for it. For example, a missing column in !field(c).isNull() leads into the fill
  // branch, whose own steps then fail quietly. Exceptions of other types propagate.
  try {
    return f();
  } catch (const std::exception&) {
    return true;
  }
}

// The look of a filled information field.
void showInfo(TicketLabel* l) {
  l->setBackColor(kInfoBack);
  l->setForeColor(kWindowText);
}

// A field whose value is missing: "<<Error>>" in light yellow on red.
void showError(TicketLabel* l) {
  // Sets the caption to kErrorText; valueDate, amountBack and amountFore later pick their colours
  // by comparing the caption with this text.
  l->setBackColor(kRed);
  l->setForeColor(kLightYellow);
  l->setCaption(kErrorText);
}

// A field that needs its value: the information look and fill when present holds,
// the error look otherwise. Returns whether the value was there.
template <class Present, class Fill>
bool fillChecked(TicketLabel* l, Present&& present, Fill&& fill) {
  // The presence check goes through test, so a check that throws counts as present. fill is called
  // bare, which is why every fill lambda wraps its own statements in step.
  if (!test(std::forward<Present>(present))) {
    showError(l);
    return false;
  }
  showInfo(l);
  fill();
  return true;
}

// A replaceable message hook, shared by every ticket. While it holds a callable, messages go to it
// instead of a modal box.
frmTicket::MessageBox& messageBox() {
  static frmTicket::MessageBox box;
  return box;
}

// Without a hook, messages appear in a blocking, icon-less box titled with the application name.
void showMessage(QWidget* owner, const QString& text) {
  if (messageBox()) {
    messageBox()(text);
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(), text, QMessageBox::Ok, owner);
  box.exec();
}

// Plain SQL that both the embedded database and the database server read.
const QString kDealQuery = QStringLiteral(
    "SELECT * FROM %1 WHERE TCID = ? AND TicketNum = ? AND Status = ? AND date(ConfTime) = ?");

}  // namespace

// --- TicketLabel -------------------------------------------------------------

TicketLabel::TicketLabel(QWidget* parent) : QLabel(parent) {
  // Captions come from deal data, so plain text keeps them from being read as rich text. Auto-fill
  // makes the palette's Window colour actually paint the background.
  setTextFormat(Qt::PlainText);
  setAutoFillBackground(true);
  setWordWrap(false);
  applyColours();
}

// Labels marked to size themselves re-fit to each new caption; the others keep their geometry.
void TicketLabel::setCaption(const QString& text) {
  setText(text);
  if (autoSize_) adjustSize();
}

// Colours are kept as OLE colour numbers and are converted again on each change.
void TicketLabel::setBackColor(std::uint32_t ole) {
  back_ = ole;
  applyColours();
}

void TicketLabel::setForeColor(std::uint32_t ole) {
  fore_ = ole;
  applyColours();
}

void TicketLabel::applyColours() {
  QPalette p = palette();
  const QPalette base = QApplication::palette();
  // Conversion resolves against the application palette, not the label's own, so values that refer
  // to system colours follow the application's theme.
  p.setColor(QPalette::Window, kv::widgets::GridColors::fromOle(back_, base));
  p.setColor(QPalette::WindowText, kv::widgets::GridColors::fromOle(fore_, base));
  setPalette(p);
}

// --- frmTicket -----------------------------------------------------------------

frmTicket::frmTicket(QWidget* parent) : QDialog(parent) {
  // A tool window with only a title and a close button: no minimise or maximise.
  setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral("Ticket #"));
  setFont(ticketFont());
  buildControls();
  // Height is fixed for good. Width starts at the hidden-conversation size, and
  // applyConversationState may change it later.
  setFixedHeight(pxY(kClientHeight));
  setFixedWidth(px(kConversationLeft));
}

frmTicket::~frmTicket() {
  // If the dialog is destroyed while still loaded, the override cursor pushed by Load is popped
  // here, so pushes and pops stay paired.
  if (loaded_ && !unloaded_) QApplication::restoreOverrideCursor();
}

void frmTicket::buildControls() {
  // "Trade" is a child of "Detail", so its labels and its own 3480-twip top are measured inside
  // the Detail frame.
  frame2_ = new QGroupBox(QStringLiteral("Detail"), this);
  frame2_->setObjectName(QStringLiteral("SSFrame2"));
  frame2_->setGeometry(0, 0, px(5415), pxY(4455));
  frame3_ = new QGroupBox(QStringLiteral("Trade"), frame2_);
  frame3_->setObjectName(QStringLiteral("SSFrame3"));
  frame3_->setGeometry(0, pxY(3480), px(5415), pxY(975));

  // Builds one TicketLabel from a design row and registers it by name. The design rectangle is
  // stored so that arrangeKindRow can start from it.
  const auto place = [this](QWidget* parent, const LabelDesign& d) {
    auto* l = new TicketLabel(parent);
    l->setObjectName(QLatin1String(d.name));
    l->setDesignRect(QRect(px(d.left), pxY(d.top), px(d.width), pxY(d.height)));
    if (d.look & kInfo) l->setBackColor(kInfoBack);
    if (d.look & kForeText) l->setForeColor(kWindowText);
    if (d.look & kForeBlack) l->setForeColor(kBlack);
    // For example, Label27 (kRight) ends right-aligned, Label21 (kLeft) left-aligned, lblNett
    // (kStatic) left-aligned, and Label52 (neither) centred.
    Qt::Alignment align = Qt::AlignHCenter;
    if (d.look & kLeft) align = Qt::AlignLeft;
    if (d.look & kRight) align = Qt::AlignRight;
    if (d.look & kStatic) align = Qt::AlignLeft;
    l->setAlignment(align | Qt::AlignVCenter);
    if (d.look & kBorder) l->setFrameShape(QFrame::Box);
    l->setText(QLatin1String(d.text));
    // Static labels size themselves to their design text now and to every later caption set
    // through setCaption.
    if (d.look & kStatic) {
      l->setAutoSize(true);
      l->adjustSize();
    }
    if (d.look & kHidden) l->hide();
    labels_.insert(QLatin1String(d.name), l);
  };
  // Detail labels are placed in frame2_ and trade labels in frame3_, matching the frame-relative
  // positions in the tables.
  for (const LabelDesign& d : kDetailLabels) place(frame2_, d);
  for (const LabelDesign& d : kTradeLabels) place(frame3_, d);

  btnConversation_ = new QPushButton(QStringLiteral("Conversation >>>"), this);
  btnConversation_->setObjectName(QStringLiteral("btnConversation"));
  btnConversation_->setGeometry(px(3600), pxY(4560), px(1815), pxY(255));
  // The button only flips showConversation_ and resizes; the pane always exists and sits beyond
  // the right edge when hidden.
  connect(btnConversation_, &QPushButton::clicked, this, &frmTicket::toggleConversation);

  txtConversation_ = new QPlainTextEdit(this);
  txtConversation_->setObjectName(QStringLiteral("txtConversation"));
  txtConversation_->setReadOnly(true);
  // Conversation lines are never wrapped; both scroll bars stay visible at all times.
  txtConversation_->setLineWrapMode(QPlainTextEdit::NoWrap);
  txtConversation_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  txtConversation_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  txtConversation_->setGeometry(px(kConversationLeft), pxY(120), px(3375), pxY(4695));

  // Only the pane and its button take the focus; Esc is seen by the window first.
  btnConversation_->installEventFilter(this);
  txtConversation_->installEventFilter(this);
  setFocusPolicy(Qt::NoFocus);
}

// Returns nullptr for a name that is in neither design table.
TicketLabel* frmTicket::label(const QString& name) const { return labels_.value(name, nullptr); }

// The ticket's settings key sits below the "Details Window" key of the application named here.
QString frmTicket::settingsKey(const QString& appName) {
  return QStringLiteral("Software\\Korvane, Ltd.\\") + appName + QStringLiteral("\\Details Window\\Ticket Window");
}

// Replaces the shared hook; an empty callable brings the modal box back.
void frmTicket::setMessageBox(MessageBox box) { messageBox() = std::move(box); }

// Measures in the ticket font and returns twips, without the horizontal widening that px()
// applies.
double frmTicket::TextWidth(const QString& text) {
  return kv::sys::pixelsToTwipsX(QFontMetricsF(ticketFont()).horizontalAdvance(text));
}

// The parameters follow the order of the placeholders: TCID, TicketNum, Status and the
// confirmation day. The day is the calendar date of ConfTime in ISO form, so it can be compared
// with date(ConfTime) in the query.
kv::ado::RecordsetPtr frmTicket::LookUp(const QString& TCID, const kv::Value& ConfTime, std::int16_t Status,
                                        std::int32_t TicketNum, bool* fromArchive) {
  // Cleared first, so the caller sees true only when the deal came from the archive.
  if (fromArchive) *fromArchive = false;
  const QString day = ConfTime.toDate().calendarDate().toString(Qt::ISODate);
  const std::vector<kv::Value> params = {kv::Value(TCID), kv::Value(TicketNum), kv::Value(std::int32_t(Status)),
                                         kv::Value(day)};
  kv::ado::Connection* connection = kv::analysisservices::UserContext::instance().Connection();
  // Without a connection an automation error is raised; Activate turns it into a message box.
  if (!connection) kv::raise(kv::err::ObjectVariableNotSet);
  const auto found = [](const kv::ado::RecordsetPtr& rs) {
    // A result counts only if it is open and has a row: bof and eof both set means it is empty.
    return rs && rs->state() == kv::ado::adStateOpen && !(rs->bof() && rs->eof());
  };
  // The live table is searched first; the archive is queried only when nothing was found there,
  // and nullptr means neither table holds the deal.
  kv::ado::RecordsetPtr rs = connection->execute(kDealQuery.arg(QStringLiteral("Tickets")), params);
  if (found(rs)) return rs;
  rs = connection->execute(kDealQuery.arg(QStringLiteral("Archive")), params);
  if (!found(rs)) return nullptr;
  if (fromArchive) *fromArchive = true;
  return rs;
}

// Fills the ticket, restores its saved place and blocks in exec until the user closes it. Any
// failure becomes a message, and then the window is never shown.
void frmTicket::Activate(const QString& TCID, const kv::Value& ConfTime, std::int16_t Status,
                         std::int32_t TicketNum, QWidget* owner, const QString& appName) {
  try {
    bool archive = false;
    kv::ado::RecordsetPtr record = LookUp(TCID, ConfTime, Status, TicketNum, &archive);
    if (!record) {
      // When the deal is not found, nothing is loaded and no settings are read, so done will save
      // nothing.
      showMessage(owner, QStringLiteral("Ticket not Found!"));
      return;
    }
    FillFromRecord(record, archive);
    appName_ = appName;
    LoadTicketSettings();
    applyConversationState();
    // The position read from settings is kept across the reparenting, and the current flags are
    // passed so the window stays a tool window.
    const QPoint at = pos();
    setParent(owner, windowFlags());
    move(at);
    // exec returns only after done, which is where the settings are saved and the cursor restored.
    setWindowModality(Qt::ApplicationModal);
    exec();
  } catch (const kv::AutomationError& e) {
    showMessage(owner, e.description());
  } catch (const std::exception& e) {
    showMessage(owner, QString::fromUtf8(e.what()));
  }
}

void frmTicket::FillFromRecord(kv::ado::RecordsetPtr record, bool fromArchive) {
  // Slot i holds the colour for status i - 4, so status -4 is slot 0 and status 0 is slot 4;
  // FillTicketHeader indexes with status + 4.
  for (std::size_t i = 0; i < statusColours_.size(); ++i)
    statusColour(static_cast<int>(i) - 4, &statusColours_[i]);
  dealRecord_ = std::move(record);
  fromArchive_ = fromArchive;
  // Load runs before the fill, so the arrow cursor is already pushed if filling fails partway.
  Load();
  FillTicketHeader();
}

void frmTicket::Load() {
  // A second Load pushes no further cursor, which keeps exactly one push for the single restore in
  // done.
  if (loaded_) return;
  loaded_ = true;
  unloaded_ = false;
  // The pointer shows the arrow while the ticket is up; Unload gives the old one back.
  QApplication::setOverrideCursor(Qt::ArrowCursor);
}

// The settings are read as singles in twips and moved into pixels. When nothing is stored, the
// window goes to 0,0 with the conversation hidden.
void frmTicket::LoadTicketSettings() {
  auto& store = kv::analysisservices::RegistryStore::instance();
  const QString key = settingsKey(appName_);
  // Marked before reading, so done saves under this key once appName_ is known.
  settingsLoaded_ = true;
  const float left = store.ReadValue(key, QStringLiteral("Left"), kv::Value(std::int16_t(0))).toSingle();
  const float top = store.ReadValue(key, QStringLiteral("Top"), kv::Value(std::int16_t(0))).toSingle();
  showConversation_ = store.ReadValue(key, QStringLiteral("Display Conversation"), kv::Value(std::int16_t(0))).toBool();
  move(static_cast<int>(std::lround(kv::sys::twipsToPixelsX(left))),
       static_cast<int>(std::lround(kv::sys::twipsToPixelsY(top))));
}

// The position is written back in twips, the unit LoadTicketSettings reads.
void frmTicket::SaveTicketSettings() {
  auto& store = kv::analysisservices::RegistryStore::instance();
  const QString key = settingsKey(appName_);
  store.WriteValue(key, QStringLiteral("Left"), kv::Value(static_cast<float>(kv::sys::pixelsToTwipsX(x()))));
  store.WriteValue(key, QStringLiteral("Top"), kv::Value(static_cast<float>(kv::sys::pixelsToTwipsY(y()))));
  store.WriteValue(key, QStringLiteral("Display Conversation"), kv::Value(showConversation_));
}

void frmTicket::applyConversationState() {
  if (showConversation_) {
    btnConversation_->setText(QStringLiteral("<< Conversation"));
    // An outer width of 600 pixels, never narrower than the pane's right edge.
    const int frameExtra = frameGeometry().width() - width();
    setFixedWidth(std::max(kShownOuterWidthPx - frameExtra, px(kClientWidth)));
  } else {
    btnConversation_->setText(QStringLiteral("Conversation >>"));
    // Narrowing back to the pane's left edge pushes the pane out of view; it is not hidden.
    setFixedWidth(px(kConversationLeft));
  }
}

void frmTicket::toggleConversation() {
  showConversation_ = !showConversation_;
  applyConversationState();
}

// Only the first done after a Load saves settings and pops the cursor; unloaded_ blocks a repeat.
// A failing registry write is skipped so that closing still goes on. Clearing loaded_ lets a later
// Load push the cursor again.
void frmTicket::done(int result) {
  if (loaded_ && !unloaded_) {
    unloaded_ = true;
    // Only an activated ticket knows the key of its settings.
    if (settingsLoaded_) kv::Steps()([&] { SaveTicketSettings(); });
    QApplication::restoreOverrideCursor();
    loaded_ = false;
  }
  QDialog::done(result);
}

// Esc closes the ticket on key release.
void frmTicket::keyReleaseEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    reject();
    return;
  }
  QDialog::keyReleaseEvent(e);
}

bool frmTicket::eventFilter(QObject* watched, QEvent* e) {
  // Esc is swallowed from the button and the pane on both press and release, and the ticket is
  // rejected only on release, so a single key stroke closes it once.
  if ((e->type() == QEvent::KeyRelease || e->type() == QEvent::KeyPress) &&
      static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) {
    if (e->type() == QEvent::KeyRelease) reject();
    return true;
  }
  return QDialog::eventFilter(watched, e);
}

// --- fill helpers --------------------------------------------------------------

kv::Value frmTicket::field(const char* name) const {
  // Every fill read passes through here, so a missing record or column surfaces as an exception
  // for step and test to absorb.
  if (!dealRecord_) kv::raise(kv::err::ObjectVariableNotSet);
  return dealRecord_->value(QLatin1String(name));
}

void frmTicket::showLabel(const QString& name, bool on) {
  // Wrapped in step so that one failing label does not stop the rest of a layout list.
  step([&] { label(name)->setVisible(on); });
}

void frmTicket::caption(const QString& name, const QString& text) {
  step([&] { label(name)->setCaption(text); });
}

void frmTicket::showLabels(std::initializer_list<const char*> names, bool on) {
  for (const char* n : names) showLabel(QLatin1String(n), on);
}

// Value-date rule: the date's text, or "<<Error>>" in red on red. With nullOnly
// every non-Null value is shown as its text.
void frmTicket::valueDate(const char* column, const QString& labelName, bool nullOnly) {
  // With nullOnly, any non-Null value is shown as its plain text (swap, deposit, FRA). Without it,
  // the value must pass isDateValue and is shown through dateText (spot and outright).
  TicketLabel* l = label(labelName);
  if (nullOnly) {
    if (test([&] { return !field(column).isNull(); }))
      step([&] { l->setCaption(field(column).toString()); });
    else
      l->setCaption(kErrorText);
  } else {
    if (test([&] { return isDateValue(field(column)); }))
      step([&] { l->setCaption(dateText(field(column))); });
    else
      l->setCaption(kErrorText);
  }
  // Colours follow the resulting caption. A skipped step keeps the earlier caption, such as the
  // design text "No Deal", in the information look; "<<Error>>" gets red on red.
  l->setBackColor(l->caption() != kErrorText ? kInfoBack : kRed);
  l->setForeColor(l->caption() != kErrorText ? kBlack : kRed);
}

void frmTicket::tenor(const char* column, int words) {
  TicketLabel* l = label(QStringLiteral("Label25"));
  // The tenor shows only when the period column is non-Null; a Null period turns Label25 into the
  // error field.
  fillChecked(l, [&] { return !field(column).isNull(); }, [&] {
    // A column the record lacks reads as no number.
    kv::Value code;
    step([&] { code = field(column); });
    l->setCaption(tenorText(code, static_cast<TenorWords>(words)));
  });
}

void frmTicket::amount(const char* column, const QString& labelName) {
  // The whole statement is one step, so a read failure leaves the old caption, while a Null amount
  // becomes "<<Error>>".
  step([&] {
    const kv::Value v = field(column);
    label(labelName)->setCaption(
        v.isNull() ? kErrorText : kv::formatValue(v, Utils::state().GridValueFormat));
  });
}

// The background is set apart from the caption so that direction can colour a leg after all
// amounts are in place.
void frmTicket::amountBack(const QString& labelName) {
  TicketLabel* l = label(labelName);
  l->setBackColor(l->caption() != kErrorText ? kInfoBack : kRed);
}

void frmTicket::amountFore(const QString& labelName, std::uint32_t colour) {
  TicketLabel* l = label(labelName);
  // An amount in error is drawn in light yellow, on the red that amountBack gave it.
  l->setForeColor(l->caption() != kErrorText ? colour : kLightYellow);
}

// Deposit and FRA rates add a percent sign; spot and swap rates do not.
void frmTicket::rate(const char* column, const QString& labelName, bool percent) {
  TicketLabel* l = label(labelName);
  fillChecked(l, [&] { return !field(column).isNull(); }, [&] {
    step([&] {
      l->setCaption(kv::formatValue(field(column), Utils::state().GridRateFormat) +
                    (percent ? QStringLiteral("%") : QString()));
    });
  });
}

void frmTicket::direction(double firstType, std::initializer_list<AmountLeg> legs,
                          std::initializer_list<DirectionWord> words, const QString& unknown) {
  // With DealType Null, only the words get the unknown text; the amounts keep their earlier
  // captions and colours.
  if (!test([&] { return !field("DealType").isNull(); })) {
    for (const DirectionWord& w : words) caption(QLatin1String(w.label), unknown);
    return;
  }
  for (const AmountLeg& leg : legs) amount(leg.column, QLatin1String(leg.label));
  for (const AmountLeg& leg : legs) amountBack(QLatin1String(leg.label));
  // Matching the leg's first type (or a DealType that cannot be read) picks the first words and
  // colours. For example, a swap with DealType 3 shows "Buy"/"Sell" with Label27 in black and
  // Label28 in red; any other value swaps both.
  const bool first = test([&] { return field("DealType").toDouble() == firstType; });
  for (const AmountLeg& leg : legs) amountFore(QLatin1String(leg.label), first ? leg.foreFirst : leg.foreOther);
  for (const DirectionWord& w : words) caption(QLatin1String(w.label), QLatin1String(first ? w.first : w.other));
}

void frmTicket::points(const char* column) {
  TicketLabel* l8 = label(QStringLiteral("Label8"));
  if (test([&] { return !field(column).isNull(); })) {
    // The points appear as " (value) " between the title and the tenor; a negative value is drawn
    // in red.
    step([&] { l8->setCaption(QStringLiteral(" (") + field(column).toString() + QStringLiteral(") ")); });
    l8->setBackColor(kInfoBack);
    l8->setForeColor(test([&] { return field(column).toDouble() < 0; }) ? kRed : kBlack);
  } else {
    showError(l8);
  }
}

// --- header ----------------------------------------------------------------------

void frmTicket::FillTicketHeader() {
  // 1, 2: caption
  step([&] { setWindowTitle(QStringLiteral("Ticket # ") + field("TicketNum").toStringOr()); });
  // The archive mark is added even when the number could not be read, giving "Ticket # (Archive)".
  if (fromArchive_) setWindowTitle(windowTitle() + QStringLiteral(" (Archive)"));
  // 3: conversation
  if (test([&] { return field("Conversation").isNull(); })) {
    conversation_ = QStringLiteral("No Conversation");
  } else {
    step([&] { conversation_ = conversationText(field("Conversation")); });
  }
  {
    QString shown = conversation_;
    // Carriage returns are cut only from the displayed copy; conversation_ keeps the text as
    // converted.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.remove(QLatin1Char('\r'));
    txtConversation_->setPlainText(shown);
  }
  // 4, 5: commission and its currency
  step([&] {
    // A Null commission shows as a formatted zero rather than as an error.
    const kv::Value c = field("Commission");
    caption(QStringLiteral("lblCommissionValue"),
            kv::formatValue(c.isNull() ? kv::Value(std::int32_t(0)) : c, Utils::state().GridValueFormat));
  });
  step([&] {
    const kv::Value c = field("CommissionCcy");
    label(QStringLiteral("CommCcy"))->setCaption(c.isNull() ? QString() : c.toString());
  });
  // 6: broker
  step([&] { label(QStringLiteral("lblBrokerName"))->setCaption(brokerCaption(field("BrokerID"), field("BrokerName"))); });
  // 7: netting
  TicketLabel* netting = label(QStringLiteral("lblNetting"));
  // Null, zero or an unreadable flag means no netting, in grey; any other value shows "Yes" in the
  // highlight colour.
  if (test([&] {
        const kv::Value v = field("Flag_Nal");
        return v.isNull() || v.toDouble() == 0;
      })) {
    netting->setCaption(QStringLiteral("No"));
    netting->setForeColor(kGreyText);
  } else {
    netting->setCaption(QStringLiteral("Yes"));
    netting->setForeColor(kHighlight);
  }
  // 8 to 10: identity and status
  step([&] { label(QStringLiteral("Label52"))->setCaption(field("TCID").toString()); });
  step([&] { label(QStringLiteral("Label54"))->setCaption(Utils::GetStatusName(field("Status").toInt16())); });
  step([&] {
    // Status plus four selects the colour slot, so status 2 uses slot 6. An index outside the
    // array raises, and the step leaves the foreground as it was.
    const int index = field("Status").toInt16() + 4;
    if (index < 0 || index >= static_cast<int>(statusColours_.size())) kv::raise(kv::err::SubscriptOutOfRange);
    label(QStringLiteral("Label54"))->setForeColor(statusColours_[static_cast<std::size_t>(index)]);
  });
  // 11, 12: trade times
  for (const auto& [column, name] : {std::pair{"DealTime", "Label6"}, std::pair{"ConfTime", "Label32"}}) {
    TicketLabel* l = label(QLatin1String(name));
    fillChecked(l, [&] { return isDateValue(field(column)); }, [&] {
      step([&] { l->setCaption(kv::formatValue(kv::Value(field(column).toDate()), QStringLiteral("General Date"))); });
    });
  }
  // 13 to 15: dealer, confirmer, counterparty
  struct Person {
    const char* id;
    const char* name;
    const char* labelName;
    bool leadingBlank;
  };
  // Dealer and confirmer captions get a leading blank; the counterparty's does not.
  for (const Person& p : {Person{"DealerID", "DealerName", "Label4(0)", true},
                          Person{"ConfID", "ConfName", "Label4(1)", true},
                          Person{"Bank1ID", "Bank1Name", "Label10", false}}) {
    TicketLabel* l = label(QLatin1String(p.labelName));
    fillChecked(l, [&] { return !field(p.id).isNull(); }, [&] {
      step([&] { l->setCaption(personCaption(field(p.id), field(p.name), p.leadingBlank)); });
    });
  }
  // 16: deal kind
  if (test([&] { return !field("PureDealType").isNull(); })) {
    step([&] { label(QStringLiteral("Label12(1)"))->setCaption(field("Ccy1").toString()); });
    // A deal kind that cannot be read runs no body.
    double kind = 0;
    // If the kind cannot be read, the header ends here without arranging the kind row. A readable
    // kind outside 2, 4, 8, 16 and 32 fills no body, but still arranges.
    if (!kv::Steps()([&] { kind = field("PureDealType").toDouble(); })) return;
    if (kind == 2) FillSpotBody(false);
    else if (kind == 4) FillSpotBody(true);
    else if (kind == 8) FillSwapBody();
    else if (kind == 16) FillDepositBody();
    else if (kind == 32) FillFraBody();
  }
  // Runs after the body, so the size hints measure the final captions of the title, the points and
  // the tenor.
  arrangeKindRow();
}

// The kind row holds texts longer than its design widths (pair and kind, premium or
// swap points, tenor): the title widens to the left up to the netting field, the
// premium to the right, and the tenor follows the premium.
void frmTicket::arrangeKindRow() {
  const int gap = 2;
  TicketLabel* title = label(QStringLiteral("Label2"));
  TicketLabel* extra = label(QStringLiteral("Label8"));
  TicketLabel* tenor = label(QStringLiteral("Label25"));
  // Computed in pixels: the title may grow leftwards only until it is two pixels clear of the
  // netting field.
  const int minLeft = label(QStringLiteral("lblNetting"))->designRect().right() + 1 + gap;
  QRect r = title->designRect();
  const int need = title->sizeHint().width();
  // The title keeps its right edge and grows only as far left as its text needs. For example, a
  // 150-pixel text in a 100-pixel field moves the left edge 50 pixels, stopping at minLeft.
  if (need > r.width()) r.setLeft(std::max(minLeft, r.right() + 1 - need));
  title->setGeometry(r);
  QRect e = extra->designRect();
  e.setWidth(std::max(e.width(), extra->sizeHint().width()));
  extra->setGeometry(e);
  QRect t = tenor->designRect();
  // A hidden premium leaves the tenor at its design place; a visible one pushes the tenor to two
  // pixels past its right edge.
  if (!extra->isHidden()) t.moveLeft(std::max(t.left(), e.right() + 1 + gap));
  t.setWidth(std::max(t.width(), tenor->sizeHint().width()));
  tenor->setGeometry(t);
}

// --- Spot and Outright -------------------------------------------------------------

void frmTicket::FillSpotBody(bool outright) {
  // 1: layout
  showLabels({"lblOn(1)", "lblValDate(1)", "Label15", "Label28", "Label14(1)"}, true);
  // Spot and outright use one leg: the second leg's rows, the extra "on" labels and the year
  // length are hidden.
  showLabels({"lblOn(2)", "lblOn(3)", "lblValDate(2)", "lblValDate(3)", "lblYear", "lblYearLenght", "Label1",
              "Label13", "Label29", "Label12(0)", "Label11(1)", "Label20", "Label7", "Label30", "Label14(0)"},
             false);
  caption(QStringLiteral("lblOn(1)"), QStringLiteral("on"));
  caption(QStringLiteral("lblOn(2)"), QStringLiteral("on"));
  // A spot ticket has no premium. An outright hides it here too, fills it later and shows it again
  // at the end.
  if (!outright) showLabel(QStringLiteral("Label8"), false);
  // 2: split-value marker
  showLabel(QStringLiteral("lblSplit"), !test([&] { return field("SwiftDate").isNull(); }));
  // 3: value dates
  valueDate("ValDateP1C1", QStringLiteral("lblValDate(0)"), false);
  valueDate("ValDateP1C2", QStringLiteral("lblValDate(1)"), false);
  // 4: direction and amounts
  direction(1, {{"Volume1", "Label27", kBlack, kRed}, {"VolumeP1C2", "Label28", kRed, kBlack}},
            {{"Label3", "Buy", "Sell"}}, QStringLiteral("????"));
  // 5: tenor
  tenor("Period1", static_cast<int>(TenorWords::SpotForward));
  // 6: pair
  TicketLabel* l2 = label(QStringLiteral("Label2"));
  // Both currencies must be non-Null for the title and the second leg's currency; otherwise Label2
  // shows the error look.
  const bool pair = fillChecked(l2, [&] { return !field("Ccy1").isNull() && !field("Ccy2").isNull(); }, [&] {
    step([&] {
      l2->setCaption(field("Ccy1").toString() + QLatin1Char('/') + field("Ccy2").toString() +
                     (outright ? QStringLiteral(" Outright ") : QStringLiteral(" Spot ")));
    });
    step([&] { label(QStringLiteral("Label14(1)"))->setCaption(field("Ccy2").toString()); });
  });
  // Without a pair, the second leg's currency label is blanked rather than left at its design
  // text.
  if (!pair) caption(QStringLiteral("Label14(1)"), QString());
  // Outright: the premium, between the pair and the rate.
  if (outright) points("OutrPremRate");
  // 7: rate
  rate("ExchRate1", QStringLiteral("Label16"), false);
  // 8: connector
  caption(QStringLiteral("Label9"), QStringLiteral("To"));
  // Shown only after points has filled it, so arrangeKindRow measures the final premium.
  if (outright) showLabel(QStringLiteral("Label8"), true);
}

// --- Swap --------------------------------------------------------------------------

void frmTicket::FillSwapBody() {
  // 1
  showLabels({"lblYear", "lblYearLenght", "lblSplit"}, false);
  // 2: value dates, Null only
  valueDate("ValDateP1C1", QStringLiteral("lblValDate(0)"), true);
  // The swap shows all four value dates; a date is an error only when it is Null.
  valueDate("ValDateP1C2", QStringLiteral("lblValDate(1)"), true);
  valueDate("ValDateP2C1", QStringLiteral("lblValDate(2)"), true);
  valueDate("ValDateP2C2", QStringLiteral("lblValDate(3)"), true);
  // 3: amounts and direction
  direction(3,
            {{"Volume1", "Label27", kBlack, kRed},
             {"VolumeP1C2", "Label28", kRed, kBlack},
             {"VolumeP2C1", "Label29", kRed, kBlack},
             {"VolumeP2C2", "Label30", kBlack, kRed}},
            {{"Label3", "Buy", "Sell"}, {"Label13", "Sell", "Buy"}}, QStringLiteral("????"));
  // 4: tenor of the second leg
  tenor("Period2", static_cast<int>(TenorWords::MoneyMarket));
  // 5: pair
  TicketLabel* l2 = label(QStringLiteral("Label2"));
  // A valid pair also names the currencies of both legs: Ccy2 on the first leg's counter side,
  // Ccy1 and Ccy2 on the second leg.
  fillChecked(l2, [&] { return !field("Ccy1").isNull() && !field("Ccy2").isNull(); }, [&] {
    step([&] { l2->setCaption(field("Ccy1").toString() + QLatin1Char('/') + field("Ccy2").toString() + QStringLiteral(" Swap ")); });
    step([&] { label(QStringLiteral("Label14(1)"))->setCaption(field("Ccy2").toString()); });
    step([&] { label(QStringLiteral("Label12(0)"))->setCaption(field("Ccy1").toString()); });
    step([&] { label(QStringLiteral("Label14(0)"))->setCaption(field("Ccy2").toString()); });
  });
  // 6: swap points
  points("SwapRate");
  // 7 to 11: connectors and rates
  caption(QStringLiteral("Label1"), QStringLiteral("And"));
  caption(QStringLiteral("Label9"), QStringLiteral("With"));
  rate("ExchRate1", QStringLiteral("Label16"), false);
  caption(QStringLiteral("Label11(1)"), QStringLiteral("at"));
  // The second leg's rate goes beside the second "at" row.
  rate("ExchRate2", QStringLiteral("Label20"), false);
  caption(QStringLiteral("lblOn(1)"), QStringLiteral("on"));
  // The final list shows every label of both legs, including those that other kinds hide.
  caption(QStringLiteral("lblOn(2)"), QStringLiteral("on"));
  // 12: show both legs
  showLabels({"Label1", "Label13", "Label29", "Label12(0)", "lblOn(0)", "lblOn(1)", "lblOn(2)", "lblOn(3)", "Label11(1)",
              "Label20", "Label7", "Label30", "Label14(0)", "lblValDate(0)", "lblValDate(1)", "lblValDate(2)",
              "lblValDate(3)", "Label15", "Label28", "Label14(1)", "Label8"},
             true);
}

// --- Deposit and FRA ---------------------------------------------------------------

void frmTicket::depositYearLength() {
  showLabels({"lblYear", "lblYearLenght"}, true);
  if (test([&] { return field("YearLength").isNull(); }))
    caption(QStringLiteral("lblYearLenght"), QStringLiteral("???"));
  else
    step([&] { label(QStringLiteral("lblYearLenght"))->setCaption(field("YearLength").toString()); });
}

// A deposit uses the first and third rows (give, then take or return), each with its own value
// date, and hides the counter-currency rows.
void frmTicket::FillDepositBody() {
  // 1: layout
  showLabels({"Label15", "Label28", "Label14(1)", "Label7", "Label30", "Label14(0)", "Label11(1)", "Label20", "lblSplit",
              "lblOn(1)", "lblOn(3)", "lblValDate(1)", "lblValDate(3)", "Label8"},
             false);
  // Row 0 and row 2 carry the value dates; rows 1 and 3 stay hidden.
  showLabels({"lblOn(0)", "lblOn(2)", "lblValDate(0)", "lblValDate(2)"}, true);
  caption(QStringLiteral("lblOn(2)"), QStringLiteral("on"));
  // 2: day-count base
  depositYearLength();
  // 3: value dates
  valueDate("ValDateP1C1", QStringLiteral("lblValDate(0)"), true);
  // The maturity date sits on the row of the returning leg.
  valueDate("ValDateP2C1", QStringLiteral("lblValDate(2)"), true);
  // 4: direction and amounts
  direction(5, {{"Volume1", "Label27", kRed, kBlack}, {"VolumeP2C1", "Label29", kBlack, kRed}},
            {{"Label3", "Give", "Take"}, {"Label13", "Take", "Return"}}, QStringLiteral("?????"));
  // 5: tenor
  tenor("Period2", static_cast<int>(TenorWords::MoneyMarket));
  // 6: title
  TicketLabel* l2 = label(QStringLiteral("Label2"));
  // The title and the returning leg's currency both come from Ccy1 alone.
  fillChecked(l2, [&] { return !field("Ccy1").isNull(); }, [&] {
    step([&] { l2->setCaption(field("Ccy1").toString() + QStringLiteral(" Depo ")); });
    step([&] { label(QStringLiteral("Label12(0)"))->setCaption(field("Ccy1").toString()); });
  });
  // 7, 8: connector and rate
  caption(QStringLiteral("Label9"), QStringLiteral("To"));
  // Deposit rates carry a percent sign.
  rate("DepoRate", QStringLiteral("Label16"), true);
  // 9: final layout
  showLabels({"Label13", "Label29", "Label12(0)"}, true);
  // Label1 ("and") stays hidden, so the second row reads without a connector.
  showLabel(QStringLiteral("Label1"), false);
}

// An FRA shows one amount row with three dates (settlement, fixing, maturity) on the date labels
// of rows 0 to 2.
void frmTicket::FillFraBody() {
  // 1: layout
  showLabels({"Label15", "Label28", "Label14(1)", "Label13", "Label7", "lblSplit", "Label30", "Label14(0)", "lblValDate(3)",
              "lblOn(3)", "Label8", "Label29", "Label1", "Label12(0)"},
             false);
  // 2: day-count base
  depositYearLength();
  // 3: dates
  valueDate("FRASetDate", QStringLiteral("lblValDate(0)"), true);
  // Fixing and maturity dates reuse the labels of the second and third rows, whose connectors
  // become "fix" and "mt" below.
  valueDate("FRAFixDate", QStringLiteral("lblValDate(1)"), true);
  valueDate("FRAMatDate", QStringLiteral("lblValDate(2)"), true);
  // 4: direction and notional
  direction(7, {{"Volume1", "Label27", kRed, kBlack}}, {{"Label3", "Give", "Take"}}, QStringLiteral("?????"));
  // 5: period pair
  TicketLabel* l25 = label(QStringLiteral("Label25"));
  // The period pair is drawn in the information look without a Null check; a failing read leaves
  // the caption as it was.
  showInfo(l25);
  // Joins the two period parts with "/", so the start and end periods read side by side.
  step([&] { l25->setCaption(fraPeriodPart(field("Period1")) + QLatin1Char('/') + fraPeriodPart(field("Period2"))); });
  // 6: title
  TicketLabel* l2 = label(QStringLiteral("Label2"));
  fillChecked(l2, [&] { return !field("Ccy1").isNull(); }, [&] {
    step([&] {
      // A Null or missing IMM flag reads as not set.
      bool imm = false;
      // Reading the IMM flag is a nested step, so a failing read still builds the title without
      // the prefix.
      kv::Steps()([&] { imm = field("IMM").toBoolOr(false); });
      l2->setCaption((imm ? QStringLiteral("IMM ") : QString()) + field("Ccy1").toString() + QStringLiteral(" FRA "));
    });
  });
  // 7, 8: connector and rate
  caption(QStringLiteral("Label9"), QStringLiteral("To"));
  // FRA rates carry a percent sign.
  rate("DepoRate", QStringLiteral("Label16"), true);
  // 9: final layout
  caption(QStringLiteral("lblOn(1)"), QStringLiteral("fix"));
  // Renames the connectors of the dates moved into rows 1 and 2.
  caption(QStringLiteral("lblOn(2)"), QStringLiteral("mt"));
  // The rate row of the second leg is hidden; an FRA has only one rate.
  showLabels({"Label11(1)", "Label20"}, false);
  showLabels({"lblOn(1)", "lblOn(2)", "lblValDate(2)", "lblValDate(1)"}, true);
}

}  // namespace kv::analysis
