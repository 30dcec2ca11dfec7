#pragma once
// The keyed toolbar: tools known by string keys, shown on bands and in popup menus.
//
// Keys are looked up without regard to case ("ID_DetailWIndow" and "ID_DetailWindow"
// find the same tool) while every notification carries the tool itself, whose key()
// is spelt as it was defined. A tool has one set of texts and states, shared by every
// place it is shown (bands and menus alike).
//
// Notifications:
//  - toolClick(tool): a button was clicked, or a state button changed its state,
//    whether by the user or by code (setState), so that code and user reach the same
//    command dispatcher;
//  - comboCloseUp(tool): the user picked an entry of a combo tool;
//  - mouseEnter(tool): the pointer came onto a tool (for status texts);
//  - change(tool): the user edited the text of an edit tool;
//  - layoutChange(code, toolbar, other): the docked layout changed; code 10 means the
//    height docked at the top changed (bands wrapped or were shown or hidden);
//    a single band wider than the toolbar does not wrap: its last tools move into the
//    menu of an overflow button at its end, where they notify exactly as on the band;
//  - queryCustomize(cancel): the user asked for the band menu (right click on free
//    toolbar space); setting cancel's value to true stops the menu from showing.

#include <QColor>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QMenu>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kv_widgets_export.h"

class QAction;
class QToolBar;

namespace kv::widgets {

class Toolbar;

enum ToolKind : int {
  tkButton = 0,
  tkStateButton = 1,
  tkCombo = 2,
  tkLabel = 3,
  tkEdit = 4,
  tkMenu = 5,
};

// Layout change codes reported by layoutChange.
enum ToolbarLayoutChange : int { lcDockedHeight = 10 };

// The cancel flag of a cancellable request.
class KV_WIDGETS_EXPORT ToolbarCancel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool Value READ value WRITE setValue)
 public:
  bool value() const { return value_; }
  void setValue(bool v) { value_ = v; }

 private:
  bool value_ = false;
};

class KV_WIDGETS_EXPORT ToolbarTool : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString Key READ key)
  Q_PROPERTY(int Kind READ kind)
  Q_PROPERTY(bool Enabled READ enabled WRITE setEnabled)
  Q_PROPERTY(bool Visible READ visible WRITE setVisible)
  Q_PROPERTY(int State READ state WRITE setState)
  Q_PROPERTY(QString Caption READ caption WRITE setCaption)
  Q_PROPERTY(QString ToolTipText READ toolTipText WRITE setToolTipText)
  Q_PROPERTY(QString Description READ description WRITE setDescription)
  Q_PROPERTY(QString Text READ text WRITE setText)
  Q_PROPERTY(int Width READ width WRITE setWidth)
  Q_PROPERTY(qint64 ForeColor READ foreColor WRITE setForeColor)
  Q_PROPERTY(QString Category READ category WRITE setCategory)
  Q_PROPERTY(QString Group READ group WRITE setGroup)
  Q_PROPERTY(QString Tag READ tag WRITE setTag)
  Q_PROPERTY(int ListIndex READ listIndex WRITE setListIndex)
  Q_PROPERTY(int ListCount READ listCount)

 public:
  const QString& key() const { return key_; }
  int kind() const { return kind_; }
  Toolbar* toolbar() const { return toolbar_; }

  bool enabled() const { return enabled_; }
  void setEnabled(bool on);
  bool visible() const { return visible_; }
  void setVisible(bool on);
  // 0 unchecked, 1 checked. On a state button a change notifies like a click.
  int state() const { return state_; }
  void setState(int state);
  bool checked() const { return state_ != 0; }

  QString caption() const { return caption_; }
  void setCaption(const QString& text);
  QString toolTipText() const { return toolTip_; }
  void setToolTipText(const QString& text);
  QString description() const { return description_; }
  void setDescription(const QString& text);
  // Caption, tool tip and description at once (string-table texts).
  Q_INVOKABLE void setTexts(const QString& caption, const QString& toolTip, const QString& description);

  // The text field of combo, edit and label tools.
  QString text() const;
  void setText(const QString& text);

  // Width in pixels of the tool on its bands (for labels: of the text field); 0 natural.
  int width() const { return width_; }
  void setWidth(int pixels);
  // Text colour as an OLE colour (0x00BBGGRR, or 0x800000nn for system colour nn).
  qint64 foreColor() const { return foreColor_; }
  void setForeColor(qint64 ole);

  QString category() const { return category_; }
  void setCategory(const QString& c) { category_ = c; }
  // Option group of a state button: at most one tool of a group is checked.
  QString group() const { return group_; }
  void setGroup(const QString& g) { group_ = g; }
  QString tag() const { return tag_; }
  void setTag(const QString& t) { tag_ = t; }

  // Combo list. The index is -1 when no entry is chosen; setting it from code does
  // not notify.
  Q_INVOKABLE void addItem(const QString& text);
  Q_INVOKABLE void clearItems();
  int listCount() const { return static_cast<int>(items_.size()); }
  Q_INVOKABLE QString itemText(int index) const;
  QStringList items() const { return items_; }
  int listIndex() const { return listIndex_; }
  void setListIndex(int index);

  // Menu tools: the keys of their entries; an empty key is a separator.
  void setMenuTools(const QStringList& keys);
  QStringList menuTools() const { return menuKeys_; }

  // Position of the tool on the first visible band that shows it, in toolbar pixels.
  Q_INVOKABLE int top() const;
  Q_INVOKABLE int height() const;

  // The action behind buttons, state buttons and menus (shared by bands and menus).
  QAction* action() const { return action_; }

  // Simulates a user click (tests, keyboard shortcuts): toggles a state button.
  void click();

 private:
  friend class Toolbar;
  ToolbarTool(Toolbar* bar, const QString& key, int kind);
  void applyTexts();
  void applyLook();
  void applyLookTo(QWidget* w) const;  // a combo, edit or label of this tool
  void paintWidget(QWidget* w) const;
  void sizeWidget(QWidget* w) const;
  void registerWidget(QWidget* w);
  void userChoseIndex(int index);
  QWidget* firstShownWidget() const;

  Toolbar* toolbar_;
  QString key_;
  int kind_;
  bool enabled_ = true, visible_ = true;
  int state_ = 0;
  QString caption_, toolTip_, description_, text_, category_, group_, tag_;
  int width_ = 0;
  qint64 foreColor_ = 0x80000012;  // button text
  bool hasForeColor_ = false;      // false: the style's colour
  QStringList items_;
  int listIndex_ = -1;
  QStringList menuKeys_;
  QAction* action_ = nullptr;
  std::vector<QPointer<QWidget>> widgets_;     // combo/edit/label instances
  std::vector<QPointer<QAction>> placements_;  // their places on the bands
  QMenu* bandMenu_ = nullptr;                   // drop-down of a menu tool on a band
  bool syncing_ = false;
};

// A band: a row of tools (keys; an empty key is a separator) that can be hidden.
class KV_WIDGETS_EXPORT ToolbarBand : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString Key READ key)
  Q_PROPERTY(bool Visible READ visible WRITE setVisible)
  Q_PROPERTY(QString Caption READ caption WRITE setCaption)
 public:
  const QString& key() const { return key_; }
  bool visible() const { return visible_; }
  void setVisible(bool on);
  QString caption() const { return caption_; }
  void setCaption(const QString& c) { caption_ = c; }
  // The tools in order, separators left out (index 0 is the first tool).
  Q_INVOKABLE int toolCount() const;
  ToolbarTool* toolAt(int index) const;
  QToolBar* widget() const { return bar_; }

 private:
  friend class Toolbar;
  friend class ToolbarTool;
  ToolbarBand(Toolbar* owner, const QString& key);
  Toolbar* owner_;
  QString key_, caption_;
  bool visible_ = true;
  QStringList keys_;
  QToolBar* bar_ = nullptr;
  QHash<ToolbarTool*, QAction*> overflowPlaces_;  // combo, edit and label tools in the overflow menu
};

class KV_WIDGETS_EXPORT Toolbar : public QWidget {
  Q_OBJECT
 public:
  explicit Toolbar(QWidget* parent = nullptr);
  ~Toolbar() override;

  // Defines a tool; the key must be new (without regard to case): error 35602.
  ToolbarTool* addTool(const QString& key, int kind, const QString& caption = {});
  // The tool of a key without regard to case; nullptr when there is none.
  ToolbarTool* tool(const QString& key) const;
  // The same, raising error 35601 "Element not found" when there is none.
  ToolbarTool& item(const QString& key) const;
  // Late-bound access: Tools("key").
  Q_INVOKABLE QObject* Tools(const QString& key) const { return &item(key); }
  QList<ToolbarTool*> tools() const { return tools_; }

  // Adds a band showing the given tools (defined before); "" marks a separator.
  ToolbarBand* addBand(const QString& key, const QStringList& toolKeys);
  ToolbarBand* band(const QString& key) const;  // without regard to case
  Q_INVOKABLE QObject* Bands(const QString& key) const;
  QList<ToolbarBand*> bands() const { return bands_; }

  // Shows the popup menu of a menu tool at a global position (the pointer by default).
  Q_INVOKABLE void PopupMenu(const QString& menuKey) { showPopupMenu(menuKey); }
  void showPopupMenu(const QString& menuKey, const QPoint& globalPos);
  void showPopupMenu(const QString& menuKey);
  // Builds the menu of a menu tool (owned by the caller); tests use it directly.
  QMenu* buildMenu(const QString& menuKey, QWidget* parent = nullptr) const;
  QMenu* lastPopup() const { return popup_; }

  // Redraws every band (after many tool changes).
  Q_INVOKABLE void Refresh() { relayout(); update(); }
  // Height in pixels that the bands take docked at the top.
  Q_INVOKABLE int dockedHeight() const { return dockedHeight_; }

  // Tools whose description is a whole number t get their texts from a string table:
  // caption t, tool tip t + 1, description t + 2 (menus: caption t, description t + 1).
  // Other tools keep their texts.
  void loadToolTexts(const std::function<QString(int)>& lookup);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override;

 signals:
  void toolClick(kv::widgets::ToolbarTool* tool);
  void comboCloseUp(kv::widgets::ToolbarTool* tool);
  void mouseEnter(kv::widgets::ToolbarTool* tool);
  void change(kv::widgets::ToolbarTool* tool);
  void layoutChange(int code, QObject* toolbar, QObject* other);
  void queryCustomize(kv::widgets::ToolbarCancel* cancel);

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;

 private:
  friend class ToolbarTool;
  friend class ToolbarBand;
  QWidget* makeToolWidget(ToolbarTool* t, QWidget* parent);
  void placeOnBand(ToolbarBand* b);
  void hookOverflowMenu(ToolbarBand* b);
  void fillOverflowMenu(ToolbarBand* b, QMenu* menu);
  void relayout();
  int layoutHeight(int width, bool apply);
  void notifyClick(ToolbarTool* t);
  void optionGroupOn(ToolbarTool* t);
  void hovered(ToolbarTool* t);

  QList<ToolbarTool*> tools_;
  QHash<QString, ToolbarTool*> byKey_;  // lower-case key
  QList<ToolbarBand*> bands_;
  QPointer<QMenu> popup_;
  int dockedHeight_ = 0;
  bool inLayout_ = false;
  bool fillingOverflow_ = false;
};

// OLE colour to a Qt colour (system colours through the palette).
QColor oleToColor(qint64 ole, const QPalette& palette);

}  // namespace kv::widgets
