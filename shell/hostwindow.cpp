/*
 * Hosts script-driven windows: a HostWindow owns named ControlSites that wrap controls made by
 * program ID, reports failures to the service object's log, and forwards its events to the run
 * object by calling Run with the window name plus a suffix such as _Load. forwardWith passes
 * values in a property collection and reads one back, which lets the script cancel a close or
 * swallow a key. AddMDIWindow is the frame, with menu bar, control area, MDI area and status bar,
 * and it remembers its placement. AddMDIChildWindow joins the frame loaded last, fits itself once
 * to its controls and converts keys to script codes.
 */
#include "shell/hostwindow.h"

#include <QCloseEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QResizeEvent>
#include <QStatusBar>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

#include "automation/error.h"
#include "components/component.h"
#include "system/system.h"

namespace kv::shell {

using kv::com::call;
using kv::com::getProperty;

namespace {

// Separates the header of a logged message from its details.
const QString kCrLf = QStringLiteral("\r\n");

// Control and member names are matched without regard to case throughout this file.
bool sameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// Holds the frame whose load() ran last. The QPointer empties itself when that frame is deleted,
// so children loaded afterwards become top-level windows.
QPointer<AddMDIWindow>& currentFrame() {
  static QPointer<AddMDIWindow> frame;
  return frame;
}

// The script host's pending error: its number and where in the code it happened.
struct ScriptError {
  // Zero means no error is pending.
  int number = 0;
  QString where;  // "Line ..; Column ..; Text [..]" and the description on the next line
};

// Reads the host's Error object when it holds an error and clears it; nothing when there is none.
std::optional<ScriptError> takeScriptError(QObject* host) {
  // Each group of reads is guarded on its own: a failing Error or Number read means no error,
  // while failing detail reads only leave those parts empty and the error is still reported.
  QObject* err = nullptr;
  int number = 0;
  try {
    err = getProperty(host, QStringLiteral("Error")).toObject();
    if (err) number = getProperty(err, QStringLiteral("Number")).toInt32();
  } catch (const kv::AutomationError&) {
  }
  if (!err || number == 0) return std::nullopt;
  QString line, column, text, description;
  try {
    line = getProperty(err, QStringLiteral("Line")).toString();
    column = getProperty(err, QStringLiteral("Column")).toString();
    text = getProperty(err, QStringLiteral("Text")).toString();
    description = getProperty(err, QStringLiteral("Description")).toString();
  } catch (const kv::AutomationError&) {
  }
  try {
    // The error is cleared so a later read does not find it still pending; a failing Clear is
    // ignored.
    call(err, QStringLiteral("Clear"));
  } catch (const kv::AutomationError&) {
  }
  return ScriptError{number, QStringLiteral("Line ") + line + QStringLiteral("; Column ") + column +
                                 QStringLiteral("; Text [") + text + QStringLiteral("]") + kCrLf + description};
}

}  // namespace

// Builds the script's Shift argument with Shift as 1, Ctrl as 2 and Alt as 4, so Ctrl+Shift gives
// 3; other modifiers are dropped.
int vbShiftMask(Qt::KeyboardModifiers m) {
  int mask = 0;
  if (m & Qt::ShiftModifier) mask |= 1;
  if (m & Qt::ControlModifier) mask |= 2;
  if (m & Qt::AltModifier) mask |= 4;
  return mask;
}

// Letters and digits keep their values, since Qt uses the ASCII codes of the upper-case letters
// and the digits for them.
int vbKeyCode(int key) {
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return key;  // 65..90
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return key;  // 48..57
  // Function keys count up from 112: F1 gives 112, F12 gives 123 and F24 gives 135.
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return 112 + (key - Qt::Key_F1);
  switch (key) {
    case Qt::Key_Backspace: return 8;
    case Qt::Key_Tab: case Qt::Key_Backtab: return 9;
    case Qt::Key_Return: case Qt::Key_Enter: return 13;
    case Qt::Key_Shift: return 16;
    case Qt::Key_Control: return 17;
    case Qt::Key_Alt: return 18;
    case Qt::Key_Pause: return 19;
    case Qt::Key_CapsLock: return 20;
    case Qt::Key_Escape: return 27;
    case Qt::Key_Space: return 32;
    case Qt::Key_PageUp: return 33;
    case Qt::Key_PageDown: return 34;
    case Qt::Key_End: return 35;
    case Qt::Key_Home: return 36;
    case Qt::Key_Left: return 37;
    case Qt::Key_Up: return 38;
    case Qt::Key_Right: return 39;
    case Qt::Key_Down: return 40;
    case Qt::Key_Insert: return 45;
    case Qt::Key_Delete: return 46;
    // Other keys keep only their low 16 bits; for example Qt::Key_Menu, 0x01000055, gives 0x55.
    default: return key & 0xffff;
  }
}

// --- ControlSite ---

ControlSite::ControlSite(const QString& name, std::shared_ptr<QObject> control, QWidget* container)
    : QWidget(container), control_(std::move(control)) {
  // The object name is the control's name, which site() and the script use to find it.
  setObjectName(name);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // A control that is not a widget gets no place in the layout; the site is then an empty widget
  // that still forwards members and signals.
  if (QWidget* w = controlWidget()) {
    layout->addWidget(w);  // the window owns the control from here on
    w->show();
  }
  // Every signal of the control is re-emitted as automationEvent with its name and converted
  // arguments; a signal whose arguments cannot be converted is dropped without a report.
  relay_ = std::make_unique<kv::com::SignalRelay>(
      control_.get(), [this](QObject*, const QMetaMethod& signal, void** args) {
        std::vector<kv::Value> values;
        try {
          values = kv::com::SignalRelay::arguments(signal, args);
        } catch (const kv::AutomationError&) {
          return;
        }
        emit automationEvent(QString::fromLatin1(signal.name()), values);
      });
  // With a container, the site starts out covering the container's whole rectangle.
  if (container) fillContainer();
  show();
}

ControlSite::~ControlSite() {
  // The relay goes first, so no signal from the control reaches a site that is being destroyed.
  relay_.reset();
  // The control is a child widget and goes with the site; a control that is not a
  // widget is released with the last reference.
  if (QWidget* w = controlWidget()) {
    w->setParent(nullptr);
    delete w;
  }
}

QWidget* ControlSite::controlWidget() const { return qobject_cast<QWidget*>(control_.get()); }

// Only fills the parent's rectangle; arrangeSites calls it on each window resize for the sites
// whose fills() holds.
void ControlSite::fillContainer() {
  if (QWidget* p = parentWidget()) setGeometry(p->rect());
}

void ControlSite::resizeEvent(QResizeEvent* e) { QWidget::resizeEvent(e); }

// The site's own members are checked first, so they hide the control's members of the same name;
// any other name is looked up on the control.
kv::com::MemberKind ControlSite::memberKind(const QString& n) {
  for (const char* p : {"Name", "Left", "Top", "Width", "Height", "Visible", "Enabled", "Object", "Container"})
    if (sameName(n, QLatin1String(p))) return kv::com::MemberKind::Property;
  if (sameName(n, QStringLiteral("Move")) || sameName(n, QStringLiteral("SetFocus")) || sameName(n, QStringLiteral("ZOrder")))
    return kv::com::MemberKind::Method;
  return control_ ? kv::com::memberKind(control_.get(), n) : kv::com::MemberKind::None;
}

kv::Value ControlSite::invoke(kv::com::Invocation& c) {
  using kv::com::InvokeKind;
  const QString& n = c.name;
  auto twipsX = [](int px) { return kv::Value(kv::sys::pixelsToTwipsX(px)); };
  auto twipsY = [](int px) { return kv::Value(kv::sys::pixelsToTwipsY(px)); };
  // Positions and sizes cross to the script in twips: reads give doubles, and writes are rounded
  // to the nearest pixel.
  auto pxX = [](const kv::Value& v) { return qRound(kv::sys::twipsToPixelsX(v.toDouble())); };
  auto pxY = [](const kv::Value& v) { return qRound(kv::sys::twipsToPixelsY(v.toDouble())); };
  // A read with arguments falls through to the control, so only plain reads are answered here.
  if (c.kind == InvokeKind::Get && c.args.empty()) {
    if (sameName(n, QStringLiteral("Name"))) return kv::Value(objectName());
    if (sameName(n, QStringLiteral("Left"))) return twipsX(x());
    if (sameName(n, QStringLiteral("Top"))) return twipsY(y());
    if (sameName(n, QStringLiteral("Width"))) return twipsX(width());
    if (sameName(n, QStringLiteral("Height"))) return twipsY(height());
    // Visible reports the site's own hidden flag, so a site inside a hidden window still reads
    // true.
    if (sameName(n, QStringLiteral("Visible"))) return kv::Value(!isHidden());
    if (sameName(n, QStringLiteral("Enabled"))) return kv::Value(isEnabled());
    // Object gives the wrapped control, through which the script reaches members that a site
    // member of the same name hides.
    if (sameName(n, QStringLiteral("Object"))) return kv::Value::object(control_.get());
    if (sameName(n, QStringLiteral("Container"))) return kv::Value::object(parentWidget());
  }
  if (c.kind == InvokeKind::Put && c.args.empty()) {
    QRect g = geometry();
    // Setting any of the four geometry values clears fill_, so later window resizes no longer
    // stretch the site over its container.
    if (sameName(n, QStringLiteral("Left"))) return fill_ = false, g.moveLeft(pxX(c.value)), setGeometry(g), kv::Value();
    if (sameName(n, QStringLiteral("Top"))) return fill_ = false, g.moveTop(pxY(c.value)), setGeometry(g), kv::Value();
    if (sameName(n, QStringLiteral("Width"))) return fill_ = false, g.setWidth(pxX(c.value)), setGeometry(g), kv::Value();
    if (sameName(n, QStringLiteral("Height"))) return fill_ = false, g.setHeight(pxY(c.value)), setGeometry(g), kv::Value();
    if (sameName(n, QStringLiteral("Visible"))) return setVisible(c.value.toBool()), kv::Value();
    if (sameName(n, QStringLiteral("Enabled"))) return setEnabled(c.value.toBool()), kv::Value();
  }
  // Move takes up to four twip values, as left, top, width and height. Missing ones keep the
  // current geometry, and negative sizes become 0.
  if (c.kind == InvokeKind::Call && sameName(n, QStringLiteral("Move"))) {
    QRect g = geometry();
    if (c.args.size() > 0) g.moveLeft(pxX(c.args[0]));
    if (c.args.size() > 1) g.moveTop(pxY(c.args[1]));
    if (c.args.size() > 2) g.setWidth(std::max(0, pxX(c.args[2])));
    if (c.args.size() > 3) g.setHeight(std::max(0, pxY(c.args[3])));
    fill_ = false;
    setGeometry(g);
    return {};
  }
  if (c.kind == InvokeKind::Call && sameName(n, QStringLiteral("SetFocus"))) {
    if (QWidget* w = controlWidget()) w->setFocus();
    return {};
  }
  if (c.kind == InvokeKind::Call && sameName(n, QStringLiteral("ZOrder"))) {
    // ZOrder 1 sends the site behind its siblings; no argument or any other value brings it to the
    // front.
    if (!c.args.empty() && c.args[0].toInt32() == 1) lower(); else raise();
    return {};
  }
  // A site without a control raises 91 for any member it does not answer itself.
  if (!control_) kv::raise(91, QStringLiteral("Object variable not set"));
  return kv::com::invoke(control_.get(), c);
}

// --- HostWindow ---

HostWindow::HostWindow(QObject* service, QWidget* parent) : QWidget(parent), service_(service) {
  // Closing does not delete the window; it is deleted by FrmMain, directly or through its outer
  // window.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setFocusPolicy(Qt::StrongFocus);
  // Initialize happens here, before a script host can be set: nothing is forwarded.
  forward(QStringLiteral("_Initialize"));
}

HostWindow::~HostWindow() {
  // Terminate: release the parent reference and the script host; nothing is forwarded.
  vParent_ = kv::Value();
  runObject_ = kv::Value();
  // Sites already deleted are null here, so deleting through the QPointer skips them.
  for (auto& s : sites_) delete s.data();
  sites_.clear();
}

// The run object counts as the script host only when it holds an object.
QObject* HostWindow::scriptHost() const {
  if (!runObject_.isObject()) return nullptr;
  return runObject_.toObject();
}

// All three are needed because the procedure name is built from the window name and run on the
// host.
bool HostWindow::canForward() const { return scriptHost() && useEvents_ && !windowName_.isEmpty(); }

// Logging never throws: a missing service object or a failing log call is ignored, since it runs
// from error paths.
void HostWindow::logError(int number, const QString& text) const {
  if (!service_) return;
  try {
    call(service_, QStringLiteral("StoreErrorToLog"), {kv::Value(static_cast<std::int32_t>(number)), kv::Value(text)});
  } catch (const kv::AutomationError&) {
  }
}

void HostWindow::logMessage(const QString& text) const {
  if (!service_) return;
  try {
    call(service_, QStringLiteral("StoreMessageToLog"), {kv::Value(text)});
  } catch (const kv::AutomationError&) {
  }
}

// Runs the procedure named after the window plus the suffix; for example, window 'Orders' with
// '_Resize' runs 'Orders_Resize'.
void HostWindow::forward(const QString& suffix) {
  if (!canForward()) return;
  try {
    call(scriptHost(), QStringLiteral("Run"), {kv::Value(windowName_ + suffix)});
  } catch (const kv::AutomationError&) {
    // A script without this procedure: the event goes on unchanged.
  }
}

// Returns nothing when forwarding is off, when no collection can be had or when the read-back
// fails. If only the Run fails, the read-back gives the value that was passed in.
std::optional<qint16> HostWindow::forwardWith(const QString& suffix,
                                              const std::vector<std::pair<QString, qint16>>& params,
                                              const QString& copyBack) {
  if (!canForward() || !service_) return std::nullopt;
  std::optional<qint16> result;
  kv::Value collection;
  kv::Steps steps;
  steps([&] { collection = call(service_, QStringLiteral("GetKMProperties")); });
  QObject* coll = collection.isObject() ? collection.toObject() : nullptr;
  if (!coll) return std::nullopt;
  // The collection comes without an owner: it is ours to release.
  std::unique_ptr<QObject> owner(coll->parent() ? nullptr : coll);
  for (const auto& [name, value] : params)
    steps([&] { call(coll, QStringLiteral("Add"), {kv::Value(name), kv::Value(value)}); });
  steps([&] { call(scriptHost(), QStringLiteral("Run"), {kv::Value(windowName_ + suffix), kv::Value::object(coll)}); });
  steps([&] {
    const kv::Value item = call(coll, QStringLiteral("Find"), {kv::Value(copyBack)});
    // Example: Cancel passed as 0 and set to 1 by the script comes back as 1, which queryClose
    // takes as a refusal.
    if (item.isObject() && item.toObject()) result = getProperty(item.toObject(), QStringLiteral("Value")).toInt16();
  });
  return result;
}

// Returns false only when there is no host or the run fails; a call with too many values is
// logged, skipped and still returns true.
bool HostWindow::runProcedure(const QString& procedure, const std::vector<kv::Value>& values) {
  QObject* host = scriptHost();
  if (!host) return false;
  if (values.size() > 5) {
    logMessage(QStringLiteral("To Many Procedures Parameters. Expected 5. Procedure Name [") + procedure + QStringLiteral("].") +
               kCrLf + QStringLiteral("Statement Ignored."));
    return true;
  }
  // The procedure name goes first, then the values, so two values give Run('P', a, b).
  std::vector<kv::Value> args{kv::Value(procedure)};
  args.insert(args.end(), values.begin(), values.end());
  try {
    call(host, QStringLiteral("Run"), args);
    return true;
  } catch (const kv::AutomationError& e) {
    // A pending script error gives a more precise report with its own number and position;
    // otherwise the automation error's number and description are logged.
    if (const auto scriptError = takeScriptError(host)) {
      logError(scriptError->number, QStringLiteral("Sarnova\\frmAdditionalEx. Error Run Procedure [") + procedure +
                                        QStringLiteral("].") + kCrLf + scriptError->where);
    } else {
      logError(e.number(), QStringLiteral("Sarnova/frmAdditionalEx. Error Run Procedure [") + procedure +
                               QStringLiteral("].") + kCrLf + e.description());
    }
    return false;
  }
}

// Returns the first live site whose name matches without regard to case; deleted sites are
// skipped.
ControlSite* HostWindow::site(const QString& name) const {
  for (const auto& s : sites_)
    if (s && sameName(s->objectName(), name)) return s.data();
  return nullptr;
}

QObject* HostWindow::Controls(const QString& Name) const { return site(Name); }

// Creates a control by program ID, in the client area or inside a widget control already on this
// window, and registers it under a unique name. When event code is given, it also hands the
// control to the script host.
bool HostWindow::LoadControlEx(const QString& ProgramID, const QString& ControlName, const QString& EventsCode,
                               short ControlType, QObject* Container) {
  // Without a script host no control is made and nothing is logged.
  if (!scriptHost()) return false;
  ControlSite* added = nullptr;
  try {
    if (ControlName.trimmed().isEmpty()) kv::raise(5, QStringLiteral("A control needs a name."));
    // Names are unique without regard to case: an existing 'Grid' blocks 'GRID' with error 727.
    if (site(ControlName))
      kv::raise(727, QStringLiteral("There is already a control with the name '%1'.").arg(ControlName));
    QWidget* parent = clientArea();
    if (Container) {
      ControlSite* holder = nullptr;
      // Container may be either the site itself or the control it wraps; if several match, the
      // last one wins.
      for (const auto& s : sites_)
        if (s && (s.data() == Container || s->control() == Container)) holder = s.data();
      QWidget* inner = holder ? holder->controlWidget() : nullptr;
      // A container whose control is not a widget cannot parent the new site, hence error 5.
      if (!inner) kv::raise(5, QStringLiteral("The container is not a control of this window that can hold controls."));
      parent = inner;
    }
    std::shared_ptr<QObject> control = kv::com::createObject(ProgramID);
    if (!qobject_cast<QWidget*>(control.get()))
      kv::raise(13, QStringLiteral("'%1' is not a control that a window can hold.").arg(ProgramID));
    // The site takes the shared control and becomes its parent widget; sites_ tracks the site for
    // lookup and teardown.
    added = new ControlSite(ControlName, std::move(control), parent);
    sites_.push_back(added);
    if (!site(ControlName) || site(ControlName)->objectName() != ControlName) return false;
  } catch (const kv::AutomationError& e) {
    logError(e.number(), QStringLiteral("Sarnova\\frmAdditionalEx. Error Add New Control. Control Name [") + ControlName +
                             QStringLiteral("].") + kCrLf + e.description());
    return false;
  }
  // From here on failures are ignored step by step.
  if (!EventsCode.isEmpty() && service_) {
    kv::Steps steps;
    QObject* prop = nullptr;
    QObject* coll = nullptr;
    std::unique_ptr<QObject> propOwner;
    steps([&] {
      prop = call(service_, QStringLiteral("GetKMProperty")).toObject();
      // Only an ownerless property is deleted here when the block ends.
      if (prop && !prop->parent()) propOwner.reset(prop);
    });
    steps([&] { coll = call(service_, QStringLiteral("GetKMProperties")).toObject(); });
    // The property takes the collection over (an owning reference).
    kv::Value collValue = kv::Value::nothing();
    if (coll) collValue = coll->parent() ? kv::Value::object(coll) : kv::Value(kv::ObjectRef(std::shared_ptr<QObject>(coll)));
    steps([&] { call(coll, QStringLiteral("Add"), {kv::Value(QStringLiteral("Code")), kv::Value(EventsCode)}); });
    // The section is named after the control plus '_Events', for example 'Grid_Events', and logs
    // show that name if the code fails to load.
    steps([&] { kv::com::setProperty(prop, QStringLiteral("Name"), kv::Value(ControlName + QStringLiteral("_Events"))); });
    steps([&] { kv::com::setProperty(prop, QStringLiteral("Value"), collValue); });
    steps([&] { loadStoredCode(prop); });
    steps([&] {
      // ControlType 0 hands the script the control itself; any other value hands it the site,
      // whose own members then reach the script.
      QObject* object = ControlType == 0 ? added->control() : static_cast<QObject*>(added);
      call(scriptHost(), QStringLiteral("AddObject"), {kv::Value(ControlName), kv::Value::object(object)});
    });
  }
  return true;
}

// Reads the 'Code' item of the section's collection and adds it to the script host; any failure is
// logged and not thrown.
void HostWindow::loadStoredCode(QObject* section) {
  QObject* host = scriptHost();
  if (!host || !section) return;
  QString code;
  try {
    QObject* coll = getProperty(section, QStringLiteral("Value")).toObject();
    QObject* item = call(coll, QStringLiteral("Find"), {kv::Value(QStringLiteral("Code"))}).toObject();
    code = getProperty(item, QStringLiteral("Value")).toString();
    call(host, QStringLiteral("AddCode"), {kv::Value(code)});
  } catch (const kv::AutomationError& e) {
    QString sectionName;
    try {
      sectionName = getProperty(section, QStringLiteral("Name")).toString();
    } catch (const kv::AutomationError&) {
    }
    // The logged text includes the code itself only when the host had no pending error to report.
    if (const auto scriptError = takeScriptError(host)) {
      logError(scriptError->number, QStringLiteral("Sarnova\\frmAdditionalEx. Error Load Stored Code. Section Name [") +
                                        sectionName + QStringLiteral("]") + kCrLf + scriptError->where);
    } else {
      logError(e.number(), QStringLiteral("Sarnova\\frmAdditionalEx. Error Load Stored Code. Section Name [") +
                               sectionName + QStringLiteral("]") + kCrLf + code + kCrLf + e.description());
    }
  }
}

// Either name may be empty to skip that half. Both halves run, each failure is logged, and the
// result is false if either half fails.
bool HostWindow::RemoveControl(const QString& ScrControlName, const QString& ControlName) {
  bool ok = true;
  auto fail = [&](const kv::AutomationError& e) {
    logError(e.number(), QStringLiteral("Sarnova\\frmAdditionalEx [") + windowName_ +
                             QStringLiteral("]. Error Remove Control. Control Name [") + ControlName +
                             QStringLiteral("], Script Cintrol Name [") + ScrControlName + QStringLiteral("].") + kCrLf +
                             e.description());
    ok = false;
  };
  if (!ScrControlName.isEmpty()) {
    try {
      QObject* host = scriptHost();
      if (!host) kv::raise(91, QStringLiteral("Object variable not set: the window has no script host."));
      // The script forgets the object (its events stop); the name never becomes code.
      call(host, QStringLiteral("RemoveObject"), {kv::Value(ScrControlName)});
    } catch (const kv::AutomationError& e) {
      fail(e);
    }
  }
  if (!ControlName.isEmpty()) {
    try {
      ControlSite* s = site(ControlName);
      if (!s) kv::raise(730, QStringLiteral("Control '%1' not found.").arg(ControlName));
      // The site leaves the list before it is deleted, and dead entries go with it.
      std::erase_if(sites_, [s](const QPointer<ControlSite>& p) { return p.data() == s || !p; });
      delete s;
    } catch (const kv::AutomationError& e) {
      fail(e);
    }
  }
  return ok;
}

// Each site's name is removed from the script, with failures ignored. The sites are collected
// first, so the list is already empty when they are deleted.
void HostWindow::ClearContents() {
  if (sites_.empty()) return;
  std::vector<QPointer<ControlSite>> all;
  for (const auto& s : sites_) {
    if (!s) continue;
    if (QObject* host = scriptHost()) {
      try {
        call(host, QStringLiteral("RemoveObject"), {kv::Value(s->objectName())});
      } catch (const kv::AutomationError&) {
      }
    }
    all.push_back(s);
  }
  sites_.clear();
  for (auto& s : all) delete s.data();
}

// Runs once until unload or a user close clears loaded_, so a second call forwards no second
// _Load.
void HostWindow::load() {
  if (loaded_) return;
  loaded_ = true;
  forward(QStringLiteral("_Load"));
}

// closingFromCode_ is set only around the close it triggers, so closeEvent asks the script with
// UnloadMode 1 and leaves the controls in place.
void HostWindow::unload() {
  closingFromCode_ = true;
  if (outerWindow()) outerWindow()->close();
  loaded_ = false;
  closingFromCode_ = false;
}

// Asks _QueryUnload, then _Unload, and a non-zero Cancel from either refuses the close. The
// callers here pass 0 for a user close, 1 for a close from code and 4 from a closing frame.
bool HostWindow::queryClose(int mode) {
  if (auto cancel = forwardWith(QStringLiteral("_QueryUnload"), {{QStringLiteral("Cancel"), 0}, {QStringLiteral("UnloadMode"), static_cast<qint16>(mode)}},
                                QStringLiteral("Cancel"));
      cancel && *cancel != 0)
    return false;
  if (auto cancel = forwardWith(QStringLiteral("_Unload"), {{QStringLiteral("Cancel"), 0}}, QStringLiteral("Cancel"));
      cancel && *cancel != 0)
    return false;
  return true;
}

void HostWindow::closeEvent(QCloseEvent* e) {
  if (!queryClose(closingFromCode_ ? 1 : 0)) {
    e->ignore();
    return;
  }
  e->accept();
  if (!closingFromCode_) {
    // Closed by the user: the window unloads and its controls go.
    ClearContents();
    // loaded_ is cleared so a later load() forwards _Load again.
    loaded_ = false;
  }
}

void HostWindow::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Sites that fill their container are stretched before the script's _Resize runs, so the script
  // sees the new layout.
  arrangeSites();
  // Resizes before load, such as restoring the placement, do not reach the script ahead of _Load.
  if (loaded_) forward(QStringLiteral("_Resize"));
}

void HostWindow::arrangeSites() {
  for (const auto& s : sites_)
    if (s && s->fills()) s->fillContainer();
}

// --- AddMDIWindow ---

AddMDIWindow::AddMDIWindow(QObject* service, QWidget* parent) : HostWindow(service, parent) {
  setWindowTitle(QStringLiteral("MDIForm1"));
  // The frame is its own top-level window even when it is given a parent.
  setWindowFlag(Qt::Window, true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  menu_ = new QMenuBar(this);
  menu_->setObjectName(QStringLiteral("MenuBar"));
  menu_->setNativeMenuBar(false);
  layout->setMenuBar(menu_);
  client_ = new QWidget(this);
  client_->setObjectName(QStringLiteral("ControlArea"));
  client_->hide();  // shown when a control is placed on the frame itself
  layout->addWidget(client_);
  area_ = new QMdiArea(this);
  area_->setObjectName(QStringLiteral("MDIClient"));
  area_->setBackground(palette().brush(QPalette::Dark));  // the application workspace
  layout->addWidget(area_, 1);
  status_ = new QStatusBar(this);
  status_->setObjectName(QStringLiteral("StatusBar"));
  layout->addWidget(status_);
  // Activation of sub-windows drives the children's _Activate and _Deactivate events.
  connect(area_, &QMdiArea::subWindowActivated, this, &AddMDIWindow::childActivated);
  // A maximised child draws no title bar: the frame shows its caption and buttons.
  setAttribute(Qt::WA_CanHostQMdiSubWindowTitleBar);
  // Buttons for a maximised child sit in the menu bar's right corner, hidden until
  // maximisedChildChanged finds one.
  childButtons_ = new QWidget(menu_);
  childButtons_->setObjectName(QStringLiteral("ChildButtons"));
  auto* buttons = new QHBoxLayout(childButtons_);
  buttons->setContentsMargins(0, 0, 2, 0);
  buttons->setSpacing(0);
  const auto button = [&](const char* name, QStyle::StandardPixmap icon, const QString& tip, auto&& action) {
    auto* b = new QToolButton(childButtons_);
    b->setObjectName(QString::fromLatin1(name));
    b->setIcon(style()->standardIcon(icon, nullptr, b));
    b->setToolTip(tip);
    b->setAutoRaise(true);
    // Each button acts on whichever sub-window is active at click time; with none active, a click
    // does nothing.
    connect(b, &QToolButton::clicked, this, [this, action] {
      if (QMdiSubWindow* sub = area_->activeSubWindow()) action(sub);
    });
    buttons->addWidget(b);
  };
  button("MinimizeChild", QStyle::SP_TitleBarMinButton, tr("Minimize"), [](QMdiSubWindow* s) { s->showMinimized(); });
  button("RestoreChild", QStyle::SP_TitleBarNormalButton, tr("Restore"), [](QMdiSubWindow* s) { s->showNormal(); });
  button("CloseChild", QStyle::SP_TitleBarCloseButton, tr("Close"), [](QMdiSubWindow* s) { s->close(); });
  menu_->setCornerWidget(childButtons_, Qt::TopRightCorner);
  childButtons_->hide();
  // Before a placement is restored (or the frame is maximised at its first start).
  resize(1280, 800);
}

AddMDIWindow::~AddMDIWindow() {
  // Children go while the MDI area is whole: the area must not outlive its
  // sub-windows' bookkeeping.
  if (area_) {
    for (QMdiSubWindow* w : area_->subWindowList()) {
      area_->removeSubWindow(w);
      delete w;
    }
  }
}

// Placing a control on the frame reveals the control area above the MDI area, at least 40 pixels
// high.
QWidget* AddMDIWindow::clientArea() {
  client_->show();
  client_->setMinimumHeight(40);
  return client_;
}

AddMDIWindow* AddMDIWindow::current() { return currentFrame().data(); }

namespace {
const QString kPlacementSection = QStringLiteral("Main Window");
const QString kPlacementKey = QStringLiteral("Placement");
}  // namespace

void AddMDIWindow::load() {
  // This frame becomes the one that children load into, replacing any frame loaded before.
  currentFrame() = this;
  // Where the user left the frame; maximised on a first start.
  bool restored = false;
  if (service_) {
    kv::Steps()([&] {
      // The placement is stored as base64 of saveGeometry under 'Main Window'/'Placement'; an
      // empty value, or one restoreGeometry rejects, counts as no placement.
      const QString saved = call(service_, QStringLiteral("ReadSetting"),
                                 {kv::Value(kPlacementSection), kv::Value(kPlacementKey), kv::Value(), kv::Value(QString())})
                                .toString();
      if (!saved.isEmpty()) restored = restoreGeometry(QByteArray::fromBase64(saved.toLatin1()));
    });
  }
  if (!restored) {
    // Most of the screen, maximised where a window manager does so.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect avail = screen->availableGeometry();
      // Example: an available area of 1920 by 1040 gives a 1728 by 936 window centred in it.
      const QSize size(avail.width() * 9 / 10, avail.height() * 9 / 10);
      setGeometry(QRect(avail.center() - QPoint(size.width() / 2, size.height() / 2), size));
    }
    setWindowState(windowState() | Qt::WindowMaximized);
  }
  HostWindow::load();
}

void AddMDIWindow::savePlacement() {
  // A frame that never loaded writes nothing.
  if (!service_ || !loaded_) return;
  kv::Steps()([&] {
    call(service_, QStringLiteral("WriteSetting"),
         {kv::Value(kPlacementSection), kv::Value(kPlacementKey), kv::Value(QString::fromLatin1(saveGeometry().toBase64()))});
  });
}

void AddMDIWindow::setCaption(const QString& c) {
  caption_ = c;
  // Called here so the title updates at once.
  maximisedChildChanged();
}

// Called for each child a frame hosts. State changes update the title and buttons, and a destroyed
// sub-window does so on a later pass of the event loop, once it has left the area's list.
void AddMDIWindow::adoptSubWindow(QMdiSubWindow* sub) {
  if (!sub) return;
  connect(sub, &QMdiSubWindow::windowStateChanged, this, [this] { maximisedChildChanged(); });
  connect(sub, &QObject::destroyed, this, [this] { QMetaObject::invokeMethod(this, [this] { maximisedChildChanged(); }, Qt::QueuedConnection); });
  // Filtering the child widget lets eventFilter catch its title changes.
  if (QWidget* w = sub->widget()) w->installEventFilter(this);
}

// The caption names the maximised child, and its buttons sit in the menu bar.
void AddMDIWindow::maximisedChildChanged() {
  QMdiSubWindow* maximised = nullptr;
  for (QMdiSubWindow* s : area_->subWindowList())
    if (s->isMaximized() && s->isVisible() && (!maximised || s == area_->activeSubWindow())) maximised = s;
  const QString child = maximised && maximised->widget() ? maximised->widget()->windowTitle() : QString();
  // Example: caption 'Main' and child 'Orders' give 'Main - [Orders]'.
  setWindowTitle(child.isEmpty() ? caption_ : QStringLiteral("%1 - [%2]").arg(caption_, child));
  childButtons_->setVisible(maximised != nullptr);
  // The menu bar is resized for the new visibility of the corner buttons.
  menu_->adjustSize();
  menu_->update();
}

bool AddMDIWindow::event(QEvent* e) {
  // Frame activation reaches the frame's own script only after load.
  if (e->type() == QEvent::WindowActivate && loaded_) forward(QStringLiteral("_Activate"));
  if (e->type() == QEvent::WindowDeactivate && loaded_) forward(QStringLiteral("_Deactivate"));
  return HostWindow::event(e);
}

bool AddMDIWindow::eventFilter(QObject* watched, QEvent* e) {
  // A child renamed while maximised renames the frame's caption.
  if (e->type() == QEvent::WindowTitleChange) maximisedChildChanged();
  return HostWindow::eventFilter(watched, e);
}

void AddMDIWindow::closeEvent(QCloseEvent* e) {
  if (!queryClose(closingFromCode_ ? 1 : 0)) {
    e->ignore();
    return;
  }
  // Children are asked as well: the frame closes only when none refuses (mode 4).
  for (QMdiSubWindow* w : area_->subWindowList()) {
    // Only loaded children are asked, and only for a user close; a close from code skips them.
    if (auto* child = qobject_cast<HostWindow*>(w->widget()); child && child->isLoaded() && !closingFromCode_) {
      if (!child->queryClose(4)) {
        e->ignore();
        return;
      }
    }
  }
  // The placement is saved only once the frame is certain to close.
  savePlacement();
  e->accept();
}

// _Deactivate goes to the previous child before _Activate goes to the new one; activating the same
// sub-window again sends nothing.
void AddMDIWindow::childActivated(QMdiSubWindow* w) {
  if (active_ == w) return;
  if (active_) {
    if (auto* old = qobject_cast<HostWindow*>(active_->widget()); old && old->isLoaded())
      old->forward(QStringLiteral("_Deactivate"));
  }
  active_ = w;
  if (w) {
    if (auto* now = qobject_cast<HostWindow*>(w->widget()); now && now->isLoaded()) now->forward(QStringLiteral("_Activate"));
  }
}

// --- AddMDIChildWindow ---

namespace {
const QSize kChildDefaultSize(800, 520);
const QSize kChildMinimumSize(240, 140);
}  // namespace

AddMDIChildWindow::AddMDIChildWindow(QObject* service, QWidget* parent) : HostWindow(service, parent) {
  setWindowTitle(QStringLiteral("Form2"));
  resize(kChildDefaultSize);
}

// Grows the default 800 by 520 to each control's size hint, dimension by dimension: a 1000 by 300
// hint gives 1000 by 520.
QSize AddMDIChildWindow::sizeHint() const {
  QSize size = kChildDefaultSize;
  for (const auto& s : sites_)
    if (QWidget* w = s ? s->controlWidget() : nullptr) size = size.expandedTo(w->sizeHint());
  return size;
}

QSize AddMDIChildWindow::minimumSizeHint() const { return kChildMinimumSize; }

// The MDI sub-window owns the child and deletes it; whoever closes a child for good
// deletes its outer window.
AddMDIChildWindow::~AddMDIChildWindow() = default;

// A child joins the current frame's MDI area once; without a frame it becomes a top-level window.
void AddMDIChildWindow::load() {
  if (loaded_) return;
  if (!sub_) {
    if (AddMDIWindow* frame = AddMDIWindow::current()) {
      // The area sizes the new sub-window from sizeHint(), within its own size.
      sub_ = frame->mdiArea()->addSubWindow(this);
      // Closing the sub-window keeps it and the child alive; deletion is left to whoever deletes
      // the outer window.
      sub_->setAttribute(Qt::WA_DeleteOnClose, false);
      sub_->installEventFilter(this);
      frame->adoptSubWindow(sub_);
    } else {
      setWindowFlag(Qt::Window, true);
    }
  }
  HostWindow::load();
}

// Returns the widget whose close and deletion unload this child: the sub-window when there is one,
// otherwise the child itself.
QWidget* AddMDIChildWindow::outerWindow() { return sub_ ? static_cast<QWidget*>(sub_.data()) : this; }

void AddMDIChildWindow::setVisible(bool visible) {
  HostWindow::setVisible(visible);
  // syncing_ blocks re-entry while the sub-window is shown or hidden from here.
  if (!sub_ || syncing_) return;
  syncing_ = true;
  if (visible) {
    // Sizing to the controls happens before the show.
    fitToControls();
    sub_->show();
    sub_->raise();
    if (sub_->mdiArea()) sub_->mdiArea()->setActiveSubWindow(sub_);
  } else {
    sub_->hide();
  }
  syncing_ = false;
}

void AddMDIChildWindow::showWindow() { setVisible(true); }

void AddMDIChildWindow::hideWindow() { setVisible(false); }

bool AddMDIChildWindow::eventFilter(QObject* watched, QEvent* e) {
  if (watched == sub_ && e->type() == QEvent::WindowTitleChange) return false;
  // A frame shown after its child: the child takes its size once the area has its own.
  if (watched == sub_ && e->type() == QEvent::Show && !sized_)
    QMetaObject::invokeMethod(this, [this] { fitToControls(); }, Qt::QueuedConnection);
  return HostWindow::eventFilter(watched, e);
}

// The first time the child shows with its controls in place, in a frame on screen, it
// grows to what they ask for, within the MDI area.
void AddMDIChildWindow::fitToControls() {
  // Runs only once. It waits while there are no controls or no visible area, or while the
  // sub-window is maximised, and a later show tries again.
  if (sized_ || !sub_ || sites_.empty() || !sub_->mdiArea() || !sub_->mdiArea()->isVisible() || sub_->isMaximized())
    return;
  sized_ = true;
  const QSize room = sub_->mdiArea()->viewport()->size();
  // Example: a hint of 1000 by 600, a current size of 800 by 520 and a 900 by 700 viewport give
  // 900 by 600.
  sub_->resize(sub_->sizeHint().expandedTo(sub_->size()).boundedTo(room));
  // Kept inside the area.
  QPoint at = sub_->pos();
  // Example: x 500 with a width of 700 in a 900-wide area becomes 200; a sub-window as wide as the
  // area or wider goes to 0.
  at.setX(std::clamp(at.x(), 0, std::max(0, room.width() - sub_->width())));
  at.setY(std::clamp(at.y(), 0, std::max(0, room.height() - sub_->height())));
  sub_->move(at);
}

void AddMDIChildWindow::focusInEvent(QFocusEvent* e) {
  HostWindow::focusInEvent(e);
  // Focus events reach the script only after load.
  if (loaded_) forward(QStringLiteral("_GotFocus"));
}

void AddMDIChildWindow::focusOutEvent(QFocusEvent* e) {
  HostWindow::focusOutEvent(e);
  if (loaded_) forward(QStringLiteral("_LostFocus"));
}

// Sends _KeyDown with KeyCode and Shift first. Text whose first character is below 0x8000, so that
// it stays a positive qint16, then goes to _KeyPress as KeyAscii, where 0 likewise swallows the
// key.
void AddMDIChildWindow::keyPressEvent(QKeyEvent* e) {
  if (canForward()) {
    const qint16 code = static_cast<qint16>(vbKeyCode(e->key()));
    const qint16 shift = static_cast<qint16>(vbShiftMask(e->modifiers()));
    if (auto back = forwardWith(QStringLiteral("_KeyDown"), {{QStringLiteral("KeyCode"), code}, {QStringLiteral("Shift"), shift}},
                                QStringLiteral("KeyCode"));
        back && *back == 0) {
      e->accept();  // the script swallowed the key
      return;
    }
    if (!e->text().isEmpty() && e->text().at(0).unicode() < 0x8000) {
      const qint16 ascii = static_cast<qint16>(e->text().at(0).unicode());
      if (auto back = forwardWith(QStringLiteral("_KeyPress"), {{QStringLiteral("KeyAscii"), ascii}}, QStringLiteral("KeyAscii"));
          back && *back == 0) {
        e->accept();
        return;
      }
    }
  }
  HostWindow::keyPressEvent(e);
}

// A KeyCode set to 0 by the script's _KeyUp consumes the release, just as in _KeyDown; otherwise
// the base class handles it.
void AddMDIChildWindow::keyReleaseEvent(QKeyEvent* e) {
  if (canForward()) {
    const qint16 code = static_cast<qint16>(vbKeyCode(e->key()));
    const qint16 shift = static_cast<qint16>(vbShiftMask(e->modifiers()));
    if (auto back = forwardWith(QStringLiteral("_KeyUp"), {{QStringLiteral("KeyCode"), code}, {QStringLiteral("Shift"), shift}},
                                QStringLiteral("KeyCode"));
        back && *back == 0) {
      e->accept();
      return;
    }
  }
  HostWindow::keyReleaseEvent(e);
}

}  // namespace kv::shell
