/*
 * Implements a check-list drop-down whose model is items_, a vector of text, id and checked flag;
 * the QListWidget inside the popup frame is only a view of it and is rebuilt by fillList. Code
 * setters replace or recheck items_ and rebuild the list with filling_ set, so they emit nothing.
 * A user's tick on a row writes back into items_ through the row's stored index and emits
 * CheckChange(1). showPopup records the checks in atOpen_, and when the popup hides, popupClosed
 * compares them with the current checks and emits CheckChange(0) once if they differ.
 */
#include "fennick/merrow.h"

#include <QApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QVBoxLayout>

#include <algorithm>
#include <numeric>

namespace kv::fennick {

Merrow::Merrow(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // A Qt::Popup frame closes by itself on a click outside it. The event filter installed below
  // sees that Hide event and the popup's key presses.
  popup_ = new QFrame(this, Qt::Popup);
  popup_->setFrameStyle(QFrame::StyledPanel | QFrame::Plain);
  auto* lay = new QVBoxLayout(popup_);
  lay->setContentsMargins(1, 1, 1, 1);
  list_ = new QListWidget(popup_);
  list_->setUniformItemSizes(true);
  list_->setFrameShape(QFrame::NoFrame);
  lay->addWidget(list_);
  popup_->installEventFilter(this);
  connect(list_, &QListWidget::itemChanged, this, [this](QListWidgetItem* it) {
    // fillList sets every row's check state while it builds the list, which fires itemChanged; the
    // guard keeps those calls out of items_ and the signal.
    if (filling_) return;
    // The Qt::UserRole value is the item's index in items_, so the mapping holds even when sorting
    // reorders the rows.
    const auto index = static_cast<std::size_t>(it->data(Qt::UserRole).toInt());
    if (index >= items_.size()) return;
    const bool on = it->checkState() == Qt::Checked;
    // A row whose state already matches items_ returns here, so each real change emits one Mode 1
    // and no repeats.
    if (items_[index].checked == on) return;
    items_[index].checked = on;
    update();
    emit CheckChange(1);
  });
  // A click anywhere on a row ticks it, not only on the box.
  connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* it) {
    // Clicks more than 20 pixels into the viewport toggle the row. Clicks nearer the left edge are
    // left to the item's own check box, so a click there is not toggled twice.
    if (list_->viewport()->mapFromGlobal(QCursor::pos()).x() > 20)
      it->setCheckState(it->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
  });
}

Merrow::~Merrow() = default;

// Builds the new list in a local vector and replaces items_ only after the whole value has been
// read. Empty or Null gives no items, and a single text gives one item whose id is the text value
// itself.
void Merrow::setArrayData(const kv::Value& list) {
  std::vector<Item> items;
  if (list.isEmpty() || list.isNull()) {
    // no items
  } else if (list.isString()) {
    items.push_back({list.toString(), list, false});
  } else if (list.isArray()) {
    const kv::Array& a = list.toArray();
    if (a.dims() == 1) {
      for (std::int32_t i = a.lbound(1); i <= a.ubound(1); ++i) {
        const kv::Value& v = a.at(i);
        items.push_back({v.toStringOr(), v, false});
      }
    } else if (a.dims() == 2) {
      const std::int32_t r0 = a.lbound(1);
      // The id row is used only when the first dimension has at least two rows. For bounds (0..1,
      // 0..2) this gives three items: text from (0, j) and id from (1, j). With a single row, each
      // id is the text value.
      const bool hasIds = a.ubound(1) > r0;
      for (std::int32_t j = a.lbound(2); j <= a.ubound(2); ++j) {
        const kv::Value& t = a.at(r0, j);
        items.push_back({t.toStringOr(), hasIds ? a.at(r0 + 1, j) : t, false});
      }
    } else {
      kv::raise(kv::err::TypeMismatch);
    }
  } else {
    kv::raise(kv::err::TypeMismatch);
  }
  // Items that stay in the list keep their check.
  for (Item& it : items)
    for (const Item& old : items_)
      if (old.checked && old.text == it.text) it.checked = true;
  data_ = list;
  items_ = std::move(items);
  fillList();
  update();
}

// Clears every check first, then checks each item whose text matches. Duplicate texts all get
// checked. Texts that match nothing are ignored, and Empty or Null leaves everything unchecked.
void Merrow::setArrayChecked(const kv::Value& checked) {
  for (Item& it : items_) it.checked = false;
  if (checked.isArray()) {
    const kv::Array& a = checked.toArray();
    if (a.dims() != 1) kv::raise(kv::err::TypeMismatch);
    // "All" clears the checks only when it is the array's sole element. {"All", "X"} instead
    // checks any items named "All" and "X".
    const bool all = a.size() == 1 && a.cells().front().toStringOr() == QLatin1String("All");
    if (!all)
      for (const kv::Value& v : a.cells()) {
        const QString t = v.toStringOr();
        for (Item& it : items_)
          if (it.text == t) it.checked = true;
      }
  } else if (checked.isString()) {
    const QString t = checked.toString();
    if (t != QLatin1String("All"))
      for (Item& it : items_)
        if (it.text == t) it.checked = true;
  } else if (!checked.isEmpty() && !checked.isNull()) {
    kv::raise(kv::err::TypeMismatch);
  }
  fillList();
  update();
}

// Reads the checks in items_ order, not in sorted display order. With nothing checked it returns a
// default Value, not an empty array.
kv::Value Merrow::arrayChecked() const {
  std::vector<kv::Value> out;
  for (const Item& it : items_)
    if (it.checked) out.emplace_back(it.text);
  if (out.empty()) return {};
  // The lower bound is 0 and the upper bound is count minus 1. For example, three checked items
  // give bounds 0..2.
  kv::Array a(0, static_cast<std::int32_t>(out.size()) - 1);
  a.cells() = std::move(out);
  return kv::Value(std::move(a));
}

// Same layout as arrayChecked, but it collects each item's id, which is the text value itself for
// a 1-D or single-row list.
kv::Value Merrow::arrayCheckedId() const {
  std::vector<kv::Value> out;
  for (const Item& it : items_)
    if (it.checked) out.push_back(it.id);
  if (out.empty()) return {};
  kv::Array a(0, static_cast<std::int32_t>(out.size()) - 1);
  a.cells() = std::move(out);
  return kv::Value(std::move(a));
}

QString Merrow::text() const {
  QStringList names;
  for (const Item& it : items_)
    if (it.checked) names << it.text;
  // "All" is shown when nothing is checked, which matches arrayChecked returning Empty.
  if (names.isEmpty()) return tr("All");
  // A maxLine_ of 0 means no limit. With maxLine_ 2 and three of five items checked, the box shows
  // "3 of 5 selected".
  if (maxLine_ > 0 && names.size() > maxLine_)
    return tr("%1 of %2 selected").arg(names.size()).arg(items_.size());
  return names.join(QStringLiteral(", "));
}

// Names are matched without regard to case. An unknown name raises MemberNotFound.
void Merrow::setDesignSetting(const QString& name, const kv::Value& value) {
  if (name.compare(QLatin1String("maxline"), Qt::CaseInsensitive) == 0) setMaxLine(value.toInt32());
  else if (name.compare(QLatin1String("sorting"), Qt::CaseInsensitive) == 0) setSorting(value.toBool());
  else kv::raise(kv::err::MemberNotFound, QStringLiteral("Unknown design setting: %1").arg(name));
}

// Rebuilds every row from items_ while filling_ suppresses the itemChanged handler.
void Merrow::fillList() {
  filling_ = true;
  list_->clear();
  std::vector<std::size_t> order(items_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (sorting_)
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
      return items_[a].text.localeAwareCompare(items_[b].text) < 0;
    });
  for (std::size_t i : order) {
    auto* it = new QListWidgetItem(items_[i].text, list_);
    it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    it->setCheckState(items_[i].checked ? Qt::Checked : Qt::Unchecked);
    it->setData(Qt::UserRole, int(i));
  }
  filling_ = false;
}

std::vector<bool> Merrow::snapshot() const {
  std::vector<bool> s;
  for (const Item& it : items_) s.push_back(it.checked);
  return s;
}

// Rebuilds the list first, so a sorting change made since the last opening shows. It then records
// the checks that popupClosed compares against.
void Merrow::showPopup() {
  if (popup_->isVisible()) return;
  fillList();
  atOpen_ = snapshot();
  // Shows between 1 and 12 rows. An empty list still gets one row of height.
  const int rows = qBound(1, itemCount(), 12);
  // Falls back to the font height plus 4 when the list has no row to measure.
  const int rowH = list_->sizeHintForRow(0) > 0 ? list_->sizeHintForRow(0) : fontMetrics().height() + 4;
  int w = width();
  // The popup is at least as wide as the box, and at least the widest row's hint plus 40 pixels.
  for (int i = 0; i < list_->count(); ++i) w = qMax(w, list_->sizeHintForColumn(0) + 40);
  QPoint at = mapToGlobal(QPoint(0, height()));
  const QRect screen = this->screen() ? this->screen()->availableGeometry() : QRect();
  const int h = rows * rowH + 4;
  // Opens above the box when a popup below it would run past the bottom of the screen's available
  // area.
  if (screen.isValid() && at.y() + h > screen.bottom()) at.setY(mapToGlobal(QPoint(0, 0)).y() - h);
  popup_->setGeometry(at.x(), at.y(), w, h);
  popup_->show();
  list_->setFocus();
}

void Merrow::hidePopup() {
  if (popup_->isVisible()) popup_->hide();
}

bool Merrow::isPopupVisible() const { return popup_->isVisible(); }

// Toggles the first row whose text matches and goes through the same itemChanged path as a click,
// so Mode 1 is emitted. An unknown text leaves the popup open and changes nothing.
void Merrow::userToggle(const QString& itemText) {
  showPopup();
  for (int i = 0; i < list_->count(); ++i) {
    QListWidgetItem* it = list_->item(i);
    if (it->text() == itemText) {
      it->setCheckState(it->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
      return;
    }
  }
}

void Merrow::popupClosed() {
  // A snapshot compares checks in items_ order, so ticking and then unticking the same item before
  // closing emits nothing.
  if (atOpen_ != snapshot()) {
    atOpen_ = snapshot();
    emit CheckChange(0);
  }
}

bool Merrow::eventFilter(QObject* o, QEvent* e) {
  // Every hide of the popup ends up here, whether from an outside click, a key or hidePopup.
  if (o == popup_ && e->type() == QEvent::Hide) popupClosed();
  if (o == popup_ && e->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(e)->key();
    // These keys close the popup and are consumed, so they do not reach the list.
    if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_F4) {
      hidePopup();
      return true;
    }
  }
  return QWidget::eventFilter(o, e);
}

QSize Merrow::sizeHint() const {
  QStyleOptionComboBox opt;
  opt.initFrom(this);
  // The width is sized for a sample two-item text, and the style adds the frame and arrow.
  const QSize text(fontMetrics().horizontalAdvance(QStringLiteral("EUR/USD, USD/JPY")), fontMetrics().height());
  return style()->sizeFromContents(QStyle::CT_ComboBox, &opt, text, this);
}

QSize Merrow::minimumSizeHint() const { return QSize(40, sizeHint().height()); }

void Merrow::paintEvent(QPaintEvent*) {
  QStylePainter p(this);
  QStyleOptionComboBox opt;
  opt.initFrom(this);
  opt.editable = false;
  opt.frame = true;
  // State_On draws the box as pressed while the popup is open.
  if (popup_->isVisible()) opt.state |= QStyle::State_On;
  p.drawComplexControl(QStyle::CC_ComboBox, opt);
  const QRect r = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
  // The text is elided to the edit field's width, so a long list of names ends with an ellipsis.
  opt.currentText = fontMetrics().elidedText(text(), Qt::ElideRight, r.width());
  p.drawControl(QStyle::CE_ComboBoxLabel, opt);
}

// A click toggles the popup: it opens it when closed and closes it when open.
void Merrow::mousePressEvent(QMouseEvent* e) {
  if (popup_->isVisible()) hidePopup();
  else showPopup();
  e->accept();
}

void Merrow::keyPressEvent(QKeyEvent* e) {
  const bool altDown = e->key() == Qt::Key_Down && (e->modifiers() & Qt::AltModifier);
  // F4, Space or Alt+Down open the popup. Every other key goes to the base class.
  if (e->key() == Qt::Key_F4 || e->key() == Qt::Key_Space || altDown) {
    showPopup();
    return;
  }
  QWidget::keyPressEvent(e);
}

void Merrow::enterEvent(QEnterEvent* e) {
  QWidget::enterEvent(e);
  emit HintRequest();
}

void Merrow::focusInEvent(QFocusEvent* e) {
  QWidget::focusInEvent(e);
  emit HintRequest();
}

}  // namespace kv::fennick
