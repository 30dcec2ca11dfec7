#pragma once
// frmRate: the rates window of the rate source. It owns the tables (RateBook), the
// DDE connection object (KMDDEAPI.CommonDDE, created by ProgID) whose events feed the
// automatic rows, the day timer that re-subscribes every row when the date changes,
// and the grid, toolbar and status bar that show and edit the table.
//
// Life cycle: constructed hidden (initialisation), Load() opens the feed and the
// tables, the user's close only hides it (files and settings written, FormClose
// raised), unload() ends the feed and releases the tables.

#include <QDate>
#include <QDateTime>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "automation/value.h"
#include "linkitem.h"
#include "localclock.h"
#include "ratebook.h"
#include "kv_ostrel_export.h"

class QLabel;
class QStatusBar;

namespace kv::com {
class ObjectCreation;
}

namespace kv::widgets {
class BoundGrid;
class GridColumn;
class Toolbar;
class ToolbarTool;
class DatePicker;
class GridRowValues;
}  // namespace kv::widgets

namespace kv::ostrel {

class EventLink;
class frmRateInverted;

class KV_OSTREL_EXPORT frmRate : public QWidget {
  Q_OBJECT
 public:
  using Clock = std::function<QDateTime()>;
  // The window's tables live in `folder` (RateBook::defaultFolder() when empty).
  explicit frmRate(const QString& folder = {}, QWidget* parent = nullptr);
  ~frmRate() override;

  // Tests move the clock; the default is the system's. Either is read through the
  // window's LocalClock, which asks for the time zone once a minute.
  void setClock(const Clock& clock);
  QDate today() { return localClock_.today(); }
  QDateTime now() { return localClock_.dateTime(); }

  // Loads the window: settings, grid, feed, rate table, inverted list.
  void Load();
  // The program's unload: settings, files, feed and tables are closed. Idempotent.
  void unload();
  bool isUnloaded() const { return unloaded_; }

  // --- The rate answer ---
  kv::Value GetRate(const QString& AskedCcy, const kv::Value& AskedDate);
  // The answers of many pairs, each exactly as GetRate gives it, with the same rows
  // added and subscribed in the same order; the grid is refreshed once at the end.
  using RateAnswer = std::array<double, 3>;
  std::vector<RateAnswer> GetRates(const std::vector<std::pair<QString, kv::Date>>& pairs);

  // --- Members ---
  QString BaseCcy;
  bool DDEConnected = false;
  QDate LastDay;
  QString NewRowCcy;
  kv::Date NewRowValueDate;
  bool ExpandAfterRefresh = false;

  // --- Feed ---
  void ConnectDDE();
  void DisconnectDDE();
  bool ReleaseStaleDDEServers();
  kv::Value GetStartUpCommand();
  void AddLink(const QString& LinkStr, qint32 LinkID);
  void ParseNewValue(const QString& NewValue, kv::ado::Bookmark row);
  // An event of the DDE server object, as its name and arguments (SetNewValue, InitItem,
  // Connect, Disconnect, SendMessage); others and failing handler steps are skipped.
  void onDdeEvent(const QString& name, const std::vector<kv::Value>& args);
  void ReinitLinks();
  void DayTimer_Timer();
  // The DDE server's process ended (it left the bus) while this window held an object
  // of it: the loss is shown as a conversation that is not active, the automatic rows
  // wait for fresh values (their last ones are no longer answered as rates), and the
  // server is started again through the bus with every link subscribed again. An
  // attempt that fails is repeated, less often each time, without message boxes.
  void DDE_Api_ServerLost();
  // Whether the window waits to start its DDE server again.
  bool ddeServerLost() const { return ddeLost_; }
  // Whether the DDE server's process is there but did not answer a call in time: it is
  // not called until it answers a check again, and then every link is subscribed again.
  bool ddeServerNotAnswering() const { return ddeDeaf_; }
  // Automatic rows whose last values came before the feed went down (the DDE server
  // lost or not answering, its conversation reported ended, or never opened) and that
  // have had no fresh value since: their last rates are not answered as rates.
  bool isStale(kv::ado::Bookmark row) const { return stale_.contains(row); }
  QTimer* dayTimer() const { return dayTimer_; }
  QObject* ddeApi() const { return ddeApi_.get(); }
  LinkBuilder& links() { return links_; }

  // --- Window ---
  void RefreshGrid();
  void LoadWindowSettings();
  void SetupGrid();
  void LoadToolTexts();
  void SaveGridLayout();
  // Close: UnloadMode 0 is the user's close (cancelled: the window hides).
  void QueryUnload(bool& cancel, int unloadMode);

  // --- Commands ---
  void MainMenu_ToolClick(kv::widgets::ToolbarTool* tool);
  void ShowToolDescription(kv::widgets::ToolbarTool* tool);
  void SetAllAuto();
  void SetAllManual();
  frmRateInverted* InvertedEditor() const;

  // --- Grid editing ---
  QString LastErrorText;
  void CancelTableEdits();

  RateBook& book() { return book_; }
  kv::widgets::BoundGrid* MainTable() const { return grid_; }
  kv::widgets::Toolbar* MainMenu() const { return toolbar_; }
  kv::widgets::DatePicker* DateEd() const { return dateEd_; }
  QString statusText(int panel) const;
  QString connectionTip() const;
  int connectionImage() const { return connectionImage_; }
  // Rows whose grid lines wait for the next redraw.
  int pendingRedraws() const { return static_cast<int>(redraw_.size()); }
  // The interval in which changed rows are redrawn (ms).
  static constexpr int kRedrawMs = 40;
  // The first and the longest wait between attempts to start a lost DDE server (ms).
  static constexpr int kRestartFirstMs = 1000;
  static constexpr int kRestartLongestMs = 60000;
  // The longest wait for an answer of a DDE server in another process (ms), shorter than
  // the rate source's clients wait for it; members that wait for the DDE conversation
  // wait its time-out more.
  static constexpr int kDdeWaitMs = 3000;
  // The time-out of the DDE conversation (ms).
  static constexpr int kConversationTimeOutMs = 30000;
  // How often a DDE server in another process is asked whether it answers (ms).
  static constexpr int kDdeCheckMs = 1000;

 signals:
  void FormClose();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // One pair's answer; `added` tells that the pair was new (a row was added).
  RateAnswer rateOf(const QString& AskedCcy, const kv::Date& AskedDate, bool& added);
  void DDE_Api_Connect();
  void DDE_Api_Disconnect();
  void DDE_Api_SendMessage(const QString& MessageText);
  void DDE_Api_InitItem(const QString& New_Link);
  void DDE_Api_SetNewValue(qint32 Link_ID, const QString& Link_Item, const QString& New_Value, int is_Error,
                           const QString& Error_Descr);
  void showConnection(int image, const QString& tip);
  // Takes a new DDE server object: its events and the watch of its process.
  void takeDdeServer(std::shared_ptr<QObject> server);
  // Watches the bus for the end of the DDE server object's process.
  void watchDdeServer();
  // The next attempt to start the DDE server, after the current wait (which doubles
  // up to kRestartLongestMs); one at a time.
  void scheduleDdeRestart();
  // Creates the DDE server object without waiting for it; ddeServerCreated takes it.
  void restartDdeServer();
  void ddeServerCreated();
  // A call to the DDE server had no answer in time while its process is there.
  void ddeNotAnswering();
  // A call to the DDE server `asked` had no answer in time: it is not called again, and
  // the bus is asked, without waiting, whether its process is there (then it does not
  // answer; a bus that does not answer either counts as such) or has ended (then it is
  // lost).
  void ddeNoAnswer(QObject* asked);
  // Asks the DDE server whether it answers, without waiting for it.
  void checkDdeAnswers();
  // The feed cannot bring values: every automatic row waits for a fresh one.
  void feedDown();
  // The conversation is up and its server answers: values that come are fresh.
  bool feedUp() const { return conversationUp_ && !ddeDeaf_ && !ddeLost_ && ddeApi_; }
  void runCommand(const QString& key, kv::widgets::ToolbarTool* tool);
  void groupBy(kv::widgets::ToolbarTool* clicked, kv::widgets::ToolbarTool* other, const char* column);
  void endAddMode();
  bool isToolOn(const char* key) const;
  kv::widgets::GridColumn& column(const char* key) const;
  int columnIndex(const char* key) const;
  void MainTable_CellEdited(int column);
  void MainTable_UpdateRow(int rowIndex, const kv::Value& bookmark, kv::widgets::GridRowValues& values);
  void MainTable_AddRow(kv::widgets::GridRowValues& values);
  void MainTable_RowInserted();
  void MainTable_DeleteRow(int rowIndex, const kv::Value& bookmark, bool& cancel);
  void MainTable_Click();
  void MainTable_HeaderClick(int column);
  void MainTable_RowChanged(int lastRow, int lastCol);
  void MainTable_EscapeKey(int& keyCode, int shift);
  void MainTable_BeginDateEdit(int column);
  void MainTable_PlaceDateEditor(int column, const QRect& cell, bool& visible);
  void MainTable_EndDateEdit(int column);
  void DateEd_EnterKey(int* keyCode, int shift);
  // Escape on the add-new line: the line goes without a row. False when it is not open.
  bool abandonAddLine();
  void reportEditError(const kv::AutomationError& e);
  void redrawRow(kv::ado::Bookmark row);
  void flushRedraws();
  void buildControls();
  void buildToolbar();
  void setupColumns();
  QString settingsSection(const QString& name) const;
  // A member of the DDE server object; 91 when there is none. A server in another
  // process is waited for at most kDdeWaitMs (kConversationTimeOutMs more for the
  // members that wait for the conversation); while it does not answer, 462 at once.
  kv::Value callDde(const QString& member, std::vector<kv::Value> args = {});
  // Writes fields (rf names) of a row and saves it.
  void writeRow(kv::ado::Bookmark row, std::initializer_list<std::pair<const char*, kv::Value>> fields);
  kv::ado::Bookmark addRateRow(const QString& ccy, const QDate& valueDate, const QString& link);

  LocalClock localClock_;
  RateBook book_;
  LinkBuilder links_;
  std::shared_ptr<QObject> ddeApi_;       // DDE_Api
  std::shared_ptr<QObject> ddeServerRef_;  // DDEServerRef
  EventLink* ddeEvents_ = nullptr;
  QObject* ddeWatch_ = nullptr;  // the bus watcher of the DDE server's process
  QTimer* ddeRestart_ = nullptr;
  int ddeRestartMs_ = 0;         // the wait before the next attempt
  std::unique_ptr<kv::com::ObjectCreation> ddeCreation_;  // the DDE server object on its way
  bool ddeLost_ = false;
  bool ddeDeaf_ = false;          // the DDE server did not answer in time
  QTimer* ddeCheck_ = nullptr;    // the next check whether the server answers
  bool ddeAsking_ = false;        // a check is on its way
  bool conversationUp_ = false;   // the conversation is up (ConnectDDE, or the server's last word)
  bool quietConnect_ = false;    // failures of ConnectDDE go to the log only
  QSet<kv::ado::Bookmark> stale_;
  bool loaded_ = false, unloaded_ = false, unloading_ = false;

  kv::widgets::Toolbar* toolbar_ = nullptr;
  kv::widgets::BoundGrid* grid_ = nullptr;
  kv::widgets::DatePicker* dateEd_ = nullptr;
  QStatusBar* statBar_ = nullptr;
  QLabel* panel1_ = nullptr;
  QLabel* panel2_ = nullptr;
  int connectionImage_ = 0;
  QTimer* dayTimer_ = nullptr;
  QTimer* redrawTimer_ = nullptr;
  QSet<kv::ado::Bookmark> redraw_;
  QPointer<frmRateInverted> invertedEditor_;
  bool addBusy_ = false;  // AddBusy: an add-new commit is running
  bool abandoningLine_ = false;  // the add-new line is being abandoned
};

}  // namespace kv::ostrel
