/*
 * Implements a strip of bands for the suite's toolbar. The Toolbar owns tools, looked up by key
 * without regard to case, and bands; each band is a QToolBar whose key list gives its tools in
 * order, with an empty key as a separator. Button, state-button and menu tools share one QAction
 * across every band and menu. Combo, edit and label tools get a separate widget for each band and
 * each overflow menu, and the tool's setters keep these copies in step. Bands are laid out in
 * wrapping rows, and clicks, hovers, edits and combo choices come back to the Toolbar, which emits
 * them as signals.
 */
#include "widgets/toolbar.h"

#include <QAction>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QSignalBlocker>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>

#include "automation/error.h"

namespace kv::widgets {

namespace {
// Set on widgets and buttons to point back at their ToolbarTool; the event filter reads it to
// report hovers.
const char* kToolProperty = "kvToolbarTool";
// Marks an overflow menu as already hooked, so it is connected only once.
const char* kOverflowProperty = "kvToolbarOverflow";
// Set while a queued refill of an open overflow menu is pending, so several ActionAdded events
// give one refill.
const char* kRefillProperty = "kvToolbarOverflowRefill";
const char* kBandProperty = "kvToolbarBand";

// The text part of a label tool.
QLabel* labelField(QWidget* w) { return w ? w->findChild<QLabel*>(QStringLiteral("field")) : nullptr; }
// Both lookups use the object names makeToolWidget gives a label tool's two labels. They return
// null for a null widget or one without such a child.
QLabel* labelCaption(QWidget* w) { return w ? w->findChild<QLabel*>(QStringLiteral("caption")) : nullptr; }
}  // namespace

// With the top bit set, the low byte picks a system colour from the palette, and any unlisted
// index gives window text. Otherwise the low three bytes are red, green and blue, lowest first:
// 0x00FF8040 gives red 0x40, green 0x80, blue 0xFF.
QColor oleToColor(qint64 ole, const QPalette& palette) {
  const auto v = static_cast<std::uint32_t>(ole);
  if (v & 0x80000000u) {
    switch (v & 0xFFu) {
      case 0x05: return palette.color(QPalette::Base);             // window
      case 0x08: return palette.color(QPalette::WindowText);       // window text
      case 0x0D: return palette.color(QPalette::Highlight);
      case 0x0E: return palette.color(QPalette::HighlightedText);
      case 0x0F: return palette.color(QPalette::Button);           // button face
      case 0x11: return palette.color(QPalette::Disabled, QPalette::Text);  // grey text
      case 0x12: return palette.color(QPalette::ButtonText);
      default: return palette.color(QPalette::WindowText);
    }
  }
  return QColor(static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>((v >> 16) & 0xFF));
}

// ---------------------------------------------------------------- ToolbarTool

ToolbarTool::ToolbarTool(Toolbar* bar, const QString& key, int kind)
    : QObject(bar), toolbar_(bar), key_(key), kind_(kind) {
  // Only these kinds get an action; combo, edit and label tools get widgets made per band by
  // makeToolWidget instead.
  if (kind == tkButton || kind == tkStateButton || kind == tkMenu) {
    action_ = new QAction(this);
    action_->setCheckable(kind == tkStateButton);
    action_->setProperty(kToolProperty, QVariant::fromValue<QObject*>(this));
    QObject::connect(action_, &QAction::triggered, this, [this](bool checked) {
      // Triggers are ignored while syncing_ is set, or once the toolbar is gone (its destructor
      // clears toolbar_).
      if (syncing_ || !toolbar_) return;
      if (kind_ == tkStateButton) {
        state_ = checked ? 1 : 0;
        // Turning on a grouped state button turns the other members of its group off.
        if (checked && !group_.isEmpty()) toolbar_->optionGroupOn(this);
      }
      // A menu tool's button only opens its menu; no click is reported.
      if (kind_ == tkMenu) return;
      toolbar_->notifyClick(this);
    });
    QObject::connect(action_, &QAction::hovered, this, [this] { if (toolbar_) toolbar_->hovered(this); });
  }
}

// Pushes the texts to the shared action, where the tool tip falls back to the caption, and to each
// widget copy. A label tool's caption label is hidden while the caption is empty.
void ToolbarTool::applyTexts() {
  if (action_) {
    action_->setText(caption_);
    action_->setIconText(caption_);
    action_->setToolTip(toolTip_.isEmpty() ? caption_ : toolTip_);
    action_->setStatusTip(description_);
    if (bandMenu_) bandMenu_->setTitle(caption_);
  }
  for (const auto& w : widgets_) {
    if (!w) continue;
    w->setToolTip(toolTip_);
    if (kind_ == tkLabel) {
      if (auto* c = labelCaption(w)) {
        c->setText(caption_);
        c->setVisible(!caption_.isEmpty());
      }
    }
  }
}

// With a fore colour set, the widget's text roles take it. Without one, the widget gets a default
// palette back.
void ToolbarTool::paintWidget(QWidget* w) const {
  if (!w || !toolbar_) return;
  if (hasForeColor_) {
    QPalette p = w->palette();
    // A system colour is the active one, also while the toolbar is disabled.
    QPalette system = toolbar_->palette();
    system.setCurrentColorGroup(QPalette::Active);
    const QColor c = oleToColor(foreColor_, system);
    p.setColor(QPalette::WindowText, c);
    p.setColor(QPalette::ButtonText, c);
    p.setColor(QPalette::Text, c);
    w->setPalette(p);
  } else {
    w->setPalette(QPalette());
  }
}

// A width of zero lifts both limits, so the widget returns to its natural size.
void ToolbarTool::sizeWidget(QWidget* w) const {
  if (width_ > 0) {
    w->setFixedWidth(width_);
  } else {
    w->setMinimumWidth(0);
    w->setMaximumWidth(QWIDGETSIZE_MAX);
  }
}

// For a label tool, colour and width go only to the value field, not to the caption.
void ToolbarTool::applyLookTo(QWidget* w) const {
  if (!w) return;
  if (kind_ == tkLabel) {
    QLabel* f = labelField(w);
    paintWidget(f);
    if (f) {
      sizeWidget(f);
      // A set width never cuts the field's own text (its font and frame may need more).
      if (width_ > 0 && f->sizeHint().width() > width_) f->setFixedWidth(f->sizeHint().width());
      // An empty field with no set width is hidden, leaving just the caption.
      f->setVisible(!text_.isEmpty() || width_ > 0);
    }
  } else {
    paintWidget(w);
    sizeWidget(w);
  }
}

// Besides the tool's own widgets, the button each band made for the shared action also takes the
// colour and width. The strip is then laid out again, since widths may have changed.
void ToolbarTool::applyLook() {
  if (!toolbar_) return;
  for (const auto& w : widgets_) applyLookTo(w);
  if (action_) {
    for (ToolbarBand* b : toolbar_->bands_) {
      if (!b->bar_) continue;
      QWidget* w = b->bar_->widgetForAction(action_);
      if (!w) continue;
      paintWidget(w);
      sizeWidget(w);
    }
  }
  toolbar_->relayout();
}

// Tags the widget and all its children with the tool and filters their events on the toolbar.
// Entering any part of a label or combo then reports a hover.
void ToolbarTool::registerWidget(QWidget* w) {
  widgets_.emplace_back(w);
  w->setProperty(kToolProperty, QVariant::fromValue<QObject*>(this));
  w->installEventFilter(toolbar_);
  for (QWidget* child : w->findChildren<QWidget*>()) {
    child->setProperty(kToolProperty, QVariant::fromValue<QObject*>(this));
    child->installEventFilter(toolbar_);
  }
}

// The shared action covers every button; each widget copy is set on its own.
void ToolbarTool::setEnabled(bool on) {
  enabled_ = on;
  if (action_) action_->setEnabled(on);
  for (const auto& w : widgets_)
    if (w) w->setEnabled(on);
}

// Hides the shared action and each band placement of a widget tool. Overflow copies are left as
// they are, because fillOverflowMenu skips invisible tools.
void ToolbarTool::setVisible(bool on) {
  if (visible_ == on) return;
  visible_ = on;
  if (action_) action_->setVisible(on);
  for (const auto& a : placements_)
    if (a) a->setVisible(on);
  if (toolbar_) toolbar_->relayout();
}

// Any non-zero state counts as 1, and other kinds just store it. For a state button an unchanged
// state does nothing. Otherwise the action is checked with syncing_ set, group members are turned
// off, and a click is reported as for a user press.
void ToolbarTool::setState(int state) {
  const int s = state != 0 ? 1 : 0;
  if (kind_ != tkStateButton) {
    state_ = s;
    return;
  }
  if (s == state_) return;
  state_ = s;
  syncing_ = true;
  action_->setChecked(s != 0);
  syncing_ = false;
  if (s && !group_.isEmpty() && toolbar_) toolbar_->optionGroupOn(this);
  if (toolbar_) toolbar_->notifyClick(this);
}

// The caption sets a button's width, so the strip is laid out again; tool tip and description
// changes do not need this.
void ToolbarTool::setCaption(const QString& text) {
  caption_ = text;
  applyTexts();
  if (toolbar_) toolbar_->relayout();
}

void ToolbarTool::setToolTipText(const QString& text) {
  toolTip_ = text;
  applyTexts();
}

void ToolbarTool::setDescription(const QString& text) {
  description_ = text;
  applyTexts();
}

void ToolbarTool::setTexts(const QString& caption, const QString& toolTip, const QString& description) {
  caption_ = caption;
  toolTip_ = toolTip;
  description_ = description;
  applyTexts();
  if (toolbar_) toolbar_->relayout();
}

// A combo with a chosen entry reports that entry; otherwise the stored text is returned.
QString ToolbarTool::text() const {
  if (kind_ == tkCombo && listIndex_ >= 0 && listIndex_ < items_.size()) return items_.at(listIndex_);
  return text_;
}

void ToolbarTool::setText(const QString& text) {
  text_ = text;
  for (const auto& w : widgets_) {
    if (!w) continue;
    // Blocking each copy's signals keeps the change from coming back as a user edit or choice.
    QSignalBlocker block(w);
    if (auto* c = qobject_cast<QComboBox*>(w)) {
      const int i = items_.indexOf(text);
      // A text that is an entry selects it; any other text is shown with no entry chosen.
      listIndex_ = i;
      c->setCurrentIndex(i);
      c->setPlaceholderText(text);
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
      if (e->text() != text) e->setText(text);
    } else if (QLabel* f = labelField(w)) {
      f->setText(text);
    }
  }
  // A combo with no widget made yet still records whether the text matches an entry.
  if (kind_ == tkCombo && widgets_.empty()) listIndex_ = items_.indexOf(text);
  // A label's field visibility and width depend on its text, so labels need the full applyLook.
  if (kind_ == tkLabel) applyLook();
  else if (toolbar_) toolbar_->relayout();
}

void ToolbarTool::setWidth(int pixels) {
  // A negative width becomes 0, which means natural width.
  width_ = pixels < 0 ? 0 : pixels;
  applyLook();
}

void ToolbarTool::setForeColor(qint64 ole) {
  // Negative values are system colours written as signed 32-bit numbers.
  foreColor_ = ole < 0 ? qint64(static_cast<std::uint32_t>(ole)) : ole;
  hasForeColor_ = true;
  applyLook();
}

void ToolbarTool::addItem(const QString& text) {
  items_ << text;
  for (const auto& w : widgets_)
    if (auto* c = qobject_cast<QComboBox*>(w.data())) {
      QSignalBlocker block(c);
      c->addItem(text);
      // Adding to an empty combo would make the new entry current, so each copy's index is set
      // back from listIndex_.
      c->setCurrentIndex(listIndex_);
    }
}

void ToolbarTool::clearItems() {
  items_.clear();
  listIndex_ = -1;
  for (const auto& w : widgets_)
    if (auto* c = qobject_cast<QComboBox*>(w.data())) {
      QSignalBlocker block(c);
      c->clear();
      // With nothing chosen, the placeholder shows the stored text.
      c->setPlaceholderText(text_);
    }
}

QString ToolbarTool::itemText(int index) const {
  if (index < 0 || index >= items_.size()) kv::raise(kv::err::InvalidProcedureCall, QStringLiteral("Invalid list index"));
  return items_.at(index);
}

// An index of -1 is allowed and clears both the choice and the text. Any other index must name an
// entry. text_ is not set to the entry, because text() reads it through listIndex_.
void ToolbarTool::setListIndex(int index) {
  if (index < -1 || index >= items_.size()) kv::raise(kv::err::InvalidProcedureCall, QStringLiteral("Invalid list index"));
  listIndex_ = index;
  if (index == -1) text_.clear();
  for (const auto& w : widgets_)
    if (auto* c = qobject_cast<QComboBox*>(w.data())) {
      QSignalBlocker block(c);
      c->setCurrentIndex(index);
      c->setPlaceholderText(text_);
    }
}

// Runs on a combo's activated signal. It stores the choice and its text, moves every other copy to
// the same index, then emits comboCloseUp. Out-of-range indices are ignored.
void ToolbarTool::userChoseIndex(int index) {
  if (index < 0 || index >= items_.size()) return;
  listIndex_ = index;
  text_ = items_.at(index);
  for (const auto& w : widgets_)
    if (auto* c = qobject_cast<QComboBox*>(w.data())) {
      QSignalBlocker block(c);
      c->setCurrentIndex(index);
    }
  if (toolbar_) emit toolbar_->comboCloseUp(this);
}

// buildMenu reads this list at each build; an empty key there is a separator.
void ToolbarTool::setMenuTools(const QStringList& keys) { menuKeys_ = keys; }

// Searches visible bands in order. For an action tool, the band must list its key and have a
// button for the action; for a widget tool, the copy must be parented to that band's bar. Gives
// null when the tool is hidden or on no visible band.
QWidget* ToolbarTool::firstShownWidget() const {
  if (!toolbar_ || !visible_) return nullptr;
  for (ToolbarBand* b : toolbar_->bands_) {
    if (!b->visible_ || !b->bar_) continue;
    if (action_) {
      if (b->keys_.contains(key_, Qt::CaseInsensitive))
        if (QWidget* w = b->bar_->widgetForAction(action_)) return w;
    } else {
      for (const auto& w : widgets_)
        if (w && w->parentWidget() == b->bar_) return w;
    }
  }
  return nullptr;
}

// Measured from the toolbar's top; 0 when the tool is not shown.
int ToolbarTool::top() const {
  QWidget* w = firstShownWidget();
  if (!w) return 0;
  return w->mapTo(toolbar_, QPoint(0, 0)).y();
}

int ToolbarTool::height() const {
  QWidget* w = firstShownWidget();
  return w ? w->height() : 0;
}

// Action tools go through trigger(), so a state button toggles, and its group and click are
// handled as for a user press. Widget tools report a click directly.
void ToolbarTool::click() {
  if (!enabled_) return;
  if (action_) {
    action_->trigger();
  } else if (toolbar_) {
    toolbar_->notifyClick(this);
  }
}

// ---------------------------------------------------------------- ToolbarBand

ToolbarBand::ToolbarBand(Toolbar* owner, const QString& key) : QObject(owner), owner_(owner), key_(key) {}

void ToolbarBand::setVisible(bool on) {
  if (visible_ == on) return;
  visible_ = on;
  if (bar_) bar_->setVisible(on);
  // Showing or hiding a band can change how the bands wrap into rows.
  owner_->relayout();
}

int ToolbarBand::toolCount() const {
  int n = 0;
  for (const QString& k : keys_)
    if (!k.isEmpty()) ++n;
  return n;
}

// The index counts tools only and skips separators. A listed key with no tool still counts, and
// gives null.
ToolbarTool* ToolbarBand::toolAt(int index) const {
  int n = 0;
  for (const QString& k : keys_) {
    if (k.isEmpty()) continue;
    if (n++ == index) return owner_->tool(k);
  }
  return nullptr;
}

// ---------------------------------------------------------------- Toolbar

Toolbar::Toolbar(QWidget* parent) : QWidget(parent) {
  // The height is fixed by relayout, not by a layout.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

Toolbar::~Toolbar() {
  // Tools are deleted as the toolbar's children only after this body runs. Clearing their back
  // pointer keeps them from calling into the toolbar in the meantime.
  for (ToolbarTool* t : tools_) t->toolbar_ = nullptr;
}

// Keys are stored lower-cased, so lookups ignore case. An empty or already used key raises an
// error.
ToolbarTool* Toolbar::addTool(const QString& key, int kind, const QString& caption) {
  if (key.isEmpty()) kv::raise(kv::err::InvalidProcedureCall, QStringLiteral("A tool needs a key"));
  if (byKey_.contains(key.toLower())) kv::raise(35602, QStringLiteral("Key is not unique in collection: %1").arg(key));
  auto* t = new ToolbarTool(this, key, kind);
  t->caption_ = caption;
  t->applyTexts();
  tools_ << t;
  byKey_.insert(key.toLower(), t);
  return t;
}

ToolbarTool* Toolbar::tool(const QString& key) const { return byKey_.value(key.toLower(), nullptr); }

ToolbarTool& Toolbar::item(const QString& key) const {
  ToolbarTool* t = tool(key);
  if (!t) kv::raise(35601, QStringLiteral("Element not found: %1").arg(key));
  return *t;
}

ToolbarBand* Toolbar::band(const QString& key) const {
  for (ToolbarBand* b : bands_)
    if (b->key_.compare(key, Qt::CaseInsensitive) == 0) return b;
  return nullptr;
}

QObject* Toolbar::Bands(const QString& key) const {
  ToolbarBand* b = band(key);
  if (!b) kv::raise(35601, QStringLiteral("Element not found: %1").arg(key));
  return b;
}

// Builds a new widget from the tool's current state, or null for action kinds. Each band and
// overflow copy gets its own widget, and its signals update the tool.
QWidget* Toolbar::makeToolWidget(ToolbarTool* t, QWidget* parent) {
  QWidget* w = nullptr;
  switch (t->kind_) {
    case tkCombo: {
      auto* c = new QComboBox(parent);
      c->addItems(t->items_);
      c->setCurrentIndex(t->listIndex_);
      c->setPlaceholderText(t->text_);
      c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
      // Leaves room for 14 characters, however short the entries are.
      c->setMinimumContentsLength(14);
      connect(c, &QComboBox::activated, t, [t](int i) { t->userChoseIndex(i); });
      w = c;
      break;
    }
    case tkEdit: {
      auto* e = new QLineEdit(parent);
      e->setText(t->text_);
      // A user edit stores the text, copies it into every other edit with their signals blocked,
      // then emits change.
      connect(e, &QLineEdit::textEdited, t, [this, t, e](const QString& s) {
        t->text_ = s;
        for (const auto& other : t->widgets_)
          if (auto* oe = qobject_cast<QLineEdit*>(other.data()); oe && oe != e) {
            QSignalBlocker block(oe);
            oe->setText(s);
          }
        emit change(t);
      });
      w = e;
      break;
    }
    case tkLabel: {
      w = new QWidget(parent);
      auto* lay = new QHBoxLayout(w);
      lay->setContentsMargins(4, 0, 4, 0);
      lay->setSpacing(4);
      auto* cap = new QLabel(t->caption_, w);
      // labelCaption and labelField find the two labels by these names.
      cap->setObjectName(QStringLiteral("caption"));
      auto* field = new QLabel(t->text_, w);
      field->setObjectName(QStringLiteral("field"));
      field->setFrameShape(QFrame::StyledPanel);
      field->setFrameShadow(QFrame::Sunken);
      field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      field->setMargin(1);
      lay->addWidget(cap);
      lay->addWidget(field);
      break;
    }
    default:
      break;
  }
  return w;
}

// Raises an error on a duplicate key. The band's tools are placed at once; keys with no tool yet
// are skipped.
ToolbarBand* Toolbar::addBand(const QString& key, const QStringList& toolKeys) {
  if (band(key)) kv::raise(35602, QStringLiteral("Key is not unique in collection: %1").arg(key));
  auto* b = new ToolbarBand(this, key);
  b->keys_ = toolKeys;
  bands_ << b;
  placeOnBand(b);
  relayout();
  return b;
}

// Creates the band's QToolBar inside the strip; layoutHeight sets its position. For each key in
// order it adds a separator, the shared action of an action tool, or a new widget for a widget
// tool.
void Toolbar::placeOnBand(ToolbarBand* b) {
  auto* bar = new QToolBar(b->key_, this);
  bar->setMovable(false);
  bar->setFloatable(false);
  bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  bar->setIconSize(QSize(16, 16));
  bar->setContextMenuPolicy(Qt::PreventContextMenu);
  bar->installEventFilter(this);
  b->bar_ = bar;
  for (const QString& k : b->keys_) {
    if (k.isEmpty()) {
      bar->addSeparator();
      continue;
    }
    ToolbarTool* t = tool(k);
    if (!t) continue;
    if (t->action_) {
      if (t->kind_ == tkMenu) {
        // All bands share one menu per menu tool, created the first time.
        if (!t->bandMenu_) {
          t->bandMenu_ = new QMenu(t->caption_, this);
          QMenu* m = t->bandMenu_;
          // Survives across openings, so each opening can delete the previous build.
          auto built = std::make_shared<QPointer<QMenu>>();
          connect(m, &QMenu::aboutToShow, this, [this, t, m, built] {
            // The entries are built afresh at each opening from the tool's list.
            m->clear();
            if (*built) delete built->data();
            *built = buildMenu(t->key_, m);
            // Only the actions move into the shown menu. Submenus stay owned by the built menu, so
            // it is kept until the next opening.
            for (QAction* a : (*built)->actions()) m->addAction(a);
          });
          t->action_->setMenu(m);
        }
      }
      bar->addAction(t->action_);
      if (auto* btn = qobject_cast<QToolButton*>(bar->widgetForAction(t->action_))) {
        // A menu button opens its menu on press instead of reporting a click.
        if (t->kind_ == tkMenu) btn->setPopupMode(QToolButton::InstantPopup);
        btn->setProperty(kToolProperty, QVariant::fromValue<QObject*>(t));
        btn->installEventFilter(this);
      }
    } else {
      QWidget* w = makeToolWidget(t, bar);
      if (!w) continue;
      // The placement action is what setVisible toggles later for this band.
      QAction* place = bar->addWidget(w);
      place->setVisible(t->visible_);
      t->placements_.emplace_back(place);
      t->registerWidget(w);
      w->setEnabled(t->enabled_);
    }
  }
  bar->setVisible(b->visible_);
  // Texts and looks are applied only after every place exists, so the new buttons take colours and
  // widths too.
  for (const QString& k : b->keys_)
    if (ToolbarTool* t = tool(k)) {
      t->applyTexts();
      t->applyLook();
    }
}

void Toolbar::hookOverflowMenu(ToolbarBand* b) {
  // A band narrower than its tools shows the toolbar's overflow button at its end; its
  // menu is refilled at each opening with every tool the band had no room for.
  if (!b->bar_) return;
  // Found by the object name Qt gives a QToolBar's extension button. Until that button has a menu,
  // each relayout tries again.
  auto* more = b->bar_->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"), Qt::FindDirectChildrenOnly);
  QMenu* menu = more ? more->menu() : nullptr;
  if (!menu || menu->property(kOverflowProperty).toBool()) return;
  menu->setProperty(kOverflowProperty, true);
  menu->setToolTipsVisible(true);
  menu->setProperty(kBandProperty, QVariant::fromValue<QObject*>(b));
  menu->installEventFilter(this);
  connect(menu, &QMenu::aboutToShow, this, [this, b, menu] { fillOverflowMenu(b, menu); });
}

void Toolbar::fillOverflowMenu(ToolbarBand* b, QMenu* menu) {
  // Stops the menu's own ActionAdded events from queueing a refill.
  fillingOverflow_ = true;
  menu->clear();  // the entries are tool actions and the band's places: none is deleted
  bool separator = false;
  for (const QString& k : b->keys_) {
    if (k.isEmpty()) {
      // A separator is remembered only when something comes before it, and added only before the
      // next entry. Leading, trailing and repeated separators therefore vanish.
      separator = !menu->isEmpty();
      continue;
    }
    ToolbarTool* t = tool(k);
    if (!t || !t->visible_) continue;
    QWidget* onBand = nullptr;
    if (t->action_) {
      onBand = b->bar_->widgetForAction(t->action_);
    } else {
      for (const auto& w : t->widgets_)
        if (w && w->parentWidget() == b->bar_) onBand = w;
    }
    // Only tools whose band widget was hidden for lack of room are listed.
    if (!onBand || !onBand->isHidden()) continue;  // the band shows it
    QAction* entry = t->action_;  // same caption, state and enabled state, same notification
    if (!entry) {
      // Combos, edits and labels get a copy of their widget, kept by the band and in
      // step with the band's one like every other copy.
      entry = b->overflowPlaces_.value(t);
      if (!entry) {
        QWidget* w = makeToolWidget(t, nullptr);
        if (!w) continue;
        // Owned by the band and reused at later openings.
        auto* place = new QWidgetAction(b);
        place->setDefaultWidget(w);
        t->registerWidget(w);
        w->setEnabled(t->enabled_);
        t->applyTexts();
        t->applyLookTo(w);
        b->overflowPlaces_.insert(t, place);
        entry = place;
      }
    }
    if (separator) menu->addSeparator();
    separator = false;
    menu->addAction(entry);
  }
  fillingOverflow_ = false;
}

// Builds a new menu, owned by parent, from the menu tool's key list. Unknown keys and widget tools
// are skipped. Nested menu tools become submenus; other tools add their shared action, so using an
// entry acts as on the band.
QMenu* Toolbar::buildMenu(const QString& menuKey, QWidget* parent) const {
  ToolbarTool* m = tool(menuKey);
  if (!m || m->kind_ != tkMenu) kv::raise(35601, QStringLiteral("Element not found: %1").arg(menuKey));
  auto* menu = new QMenu(m->caption_, parent);
  menu->setToolTipsVisible(true);
  for (const QString& k : m->menuKeys_) {
    if (k.isEmpty()) {
      menu->addSeparator();
      continue;
    }
    ToolbarTool* t = tool(k);
    if (!t || !t->action_) continue;
    if (t->kind_ == tkMenu) {
      QMenu* sub = buildMenu(t->key_, menu);
      QAction* a = menu->addMenu(sub);
      // A submenu's action is new, so it takes visibility and enabled state as they are at build
      // time.
      a->setVisible(t->visible_);
      a->setEnabled(t->enabled_);
      connect(a, &QAction::hovered, t, [t] { if (t->toolbar_) t->toolbar_->hovered(t); });
    } else {
      menu->addAction(t->action_);
    }
  }
  return menu;
}

void Toolbar::showPopupMenu(const QString& menuKey) { showPopupMenu(menuKey, QCursor::pos()); }

// Any previous popup is deleted later, a fresh menu is built and shown without blocking, and it
// deletes itself on close.
void Toolbar::showPopupMenu(const QString& menuKey, const QPoint& globalPos) {
  if (popup_) popup_->deleteLater();
  popup_ = buildMenu(menuKey, this);
  popup_->setAttribute(Qt::WA_DeleteOnClose);
  popup_->popup(globalPos);
}

// A tool whose description is a number n takes its caption, tool tip and description from
// lookup(n), lookup(n+1) and lookup(n+2). For example, "100" gives 100, 101 and 102. Menu tools
// keep their tool tip and take the description from n+1.
void Toolbar::loadToolTexts(const std::function<QString(int)>& lookup) {
  for (ToolbarTool* t : tools_) {
    bool numeric = false;
    const int id = t->description_.trimmed().toInt(&numeric);
    if (!numeric) continue;
    if (t->kind_ == tkMenu) t->setTexts(lookup(id), t->toolTip_, lookup(id + 1));
    else t->setTexts(lookup(id), lookup(id + 1), lookup(id + 2));
  }
}

// Places visible bands left to right and starts a new row when a band would pass width; a band
// first on its row never wraps. Returns the sum of row heights, each row as tall as its tallest
// band. For example, width 300 with bands 200, 150 and 100 wide and 30 high gives rows [200] and
// [150, 100], height 60.
int Toolbar::layoutHeight(int width, bool apply) {
  int x = 0, y = 0, rowH = 0;
  for (ToolbarBand* b : bands_) {
    if (!b->visible_ || !b->bar_) continue;
    // Activating the layout first lets sizeHint reflect the latest changes.
    if (b->bar_->layout()) b->bar_->layout()->activate();
    const QSize s = b->bar_->sizeHint();
    if (x > 0 && x + s.width() > width) {
      x = 0;
      y += rowH;
      rowH = 0;
    }
    // A band wider than the whole strip gets the strip's width: the tools that do not
    // fit are hidden behind the band's overflow button, whose menu offers them.
    const int w = x == 0 ? qMin(s.width(), qMax(width, b->bar_->minimumSizeHint().width())) : s.width();
    if (apply) b->bar_->setGeometry(x, y, w, s.height());
    x += w;
    rowH = qMax(rowH, s.height());
  }
  return y + rowH;
}

void Toolbar::relayout() {
  // Guards against running again while the bands are being placed.
  if (inLayout_) return;
  inLayout_ = true;
  // Before the widget has a width, the summed width of all bands puts them on one row.
  const int h = layoutHeight(width() > 0 ? width() : sizeHint().width(), true);
  for (ToolbarBand* b : bands_) hookOverflowMenu(b);
  inLayout_ = false;
  // Only a change of height fixes a new height and emits layoutChange.
  if (h != dockedHeight_) {
    dockedHeight_ = h;
    updateGeometry();
    setFixedHeight(h);
    emit layoutChange(lcDockedHeight, this, nullptr);
  }
}

// Assumes all visible bands sit on one row.
QSize Toolbar::sizeHint() const {
  int w = 0, h = 0;
  for (ToolbarBand* b : bands_) {
    if (!b->visible_ || !b->bar_) continue;
    const QSize s = b->bar_->sizeHint();
    w += s.width();
    h = qMax(h, s.height());
  }
  return QSize(w, h);
}

// Width can shrink to zero; the height stays the current laid-out height.
QSize Toolbar::minimumSizeHint() const { return QSize(0, dockedHeight_); }

// With apply false, layoutHeight only measures and places nothing.
int Toolbar::heightForWidth(int w) const { return const_cast<Toolbar*>(this)->layoutHeight(w, false); }

void Toolbar::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  relayout();
}

void Toolbar::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  relayout();  // sizes are final once the style has polished the bands
}

bool Toolbar::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::Enter) {
    // Buttons report through their action's hover; widget tools through here.
    const QVariant v = watched->property(kToolProperty);
    // Action tools report hovers through QAction::hovered, so only widget tools are reported here;
    // without this check a button would report twice.
    if (auto* t = qobject_cast<ToolbarTool*>(v.value<QObject*>()); t && !t->action_) hovered(t);
  } else if (e->type() == QEvent::LayoutRequest && qobject_cast<QToolBar*>(watched)) {
    relayout();
  } else if (e->type() == QEvent::ActionAdded && !fillingOverflow_ && watched->property(kOverflowProperty).toBool()) {
    // The band puts its own list into the overflow menu whenever it lays out again (a
    // caption or text changed); an open menu gets its complete list back right after.
    auto* menu = static_cast<QMenu*>(watched);
    // The refill is queued so it runs after the band has finished adding its own actions. The
    // property keeps it to one pending refill.
    if (menu->isVisible() && !menu->property(kRefillProperty).toBool()) {
      menu->setProperty(kRefillProperty, true);
      QMetaObject::invokeMethod(
          menu,
          [this, menu] {
            menu->setProperty(kRefillProperty, false);
            auto* b = qobject_cast<ToolbarBand*>(menu->property(kBandProperty).value<QObject*>());
            // The menu may have closed before the queued call runs.
            if (b && menu->isVisible()) fillOverflowMenu(b, menu);
          },
          Qt::QueuedConnection);
    }
  }
  return QWidget::eventFilter(watched, e);
}

void Toolbar::contextMenuEvent(QContextMenuEvent* e) {
  // A queryCustomize handler that sets the cancel value stops the menu from being shown.
  ToolbarCancel cancel;
  emit queryCustomize(&cancel);
  if (cancel.value() || bands_.isEmpty()) return;
  QMenu menu(this);
  for (ToolbarBand* b : bands_) {
    QAction* a = menu.addAction(b->caption_.isEmpty() ? b->key_ : b->caption_);
    a->setCheckable(true);
    a->setChecked(b->visible_);
    // Each band gets a checkable entry, named by its caption or else its key, that shows or hides
    // it. The menu runs modally.
    connect(a, &QAction::toggled, b, [b](bool on) { b->setVisible(on); });
  }
  menu.exec(e->globalPos());
}

void Toolbar::notifyClick(ToolbarTool* t) { emit toolClick(t); }

// Matches groups without regard to case and unchecks other members with syncing_ set, so their
// handlers stay quiet.
void Toolbar::optionGroupOn(ToolbarTool* on) {
  for (ToolbarTool* t : tools_) {
    if (t == on || t->kind_ != tkStateButton || t->state_ == 0) continue;
    if (t->group_.compare(on->group_, Qt::CaseInsensitive) != 0) continue;
    // The toolbar turns the other tool of the group off; only the tool the change
    // was made on is reported.
    t->state_ = 0;
    t->syncing_ = true;
    t->action_->setChecked(false);
    t->syncing_ = false;
  }
}

void Toolbar::hovered(ToolbarTool* t) { emit mouseEnter(t); }

}  // namespace kv::widgets
