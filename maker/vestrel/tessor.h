#pragma once
// Vestrel.Tessor: the maker's common service object. Log files, message boxes,
// property collections, settings sections in the registry store, and grid layouts,
// sorting and copying. The programs call it by member name (the Q_INVOKABLE members
// and Q_PROPERTYs carry those names) or through the C++ methods below.
//
// Log: one file per program prefix (`LogFileName`) and day, "<prefix><yyyyMMdd>.log"
// in the user's data folder (Korvane/Logs), one time-stamped entry per call, written
// through to the file before the call returns; a password inside a connection string
// is masked before it is written. The file stays open for the next entries and is
// opened again (the data folder looked up again) on a new day or when it was removed
// or rotated away.
//
// Message boxes: MsgActivate(Text [, Buttons, Icon, Default, Owner, Caption, ...]).
// Buttons: 2 asks with OK and Cancel and returns 1 (OK) or 2 (Cancel); 4 asks Yes
// or No and returns 6 or 7; anything else shows OK and returns 1. Icon: 1
// information, 2 warning, 3 question, 4 and the button style 3 critical. Default:
// the button that Enter presses (1 the first, 2 the second). Tests answer boxes
// without a user through setMessageHook() (in a program a test starts, a test-side
// probe sets it); nothing in the environment answers them.
//
// Settings: sections are registry paths in the current user's hive; callers build
// them from SettingsRoot ("Software\Korvane, Ltd.\") and a section name. Grid layouts
// are kept below SettingsRoot + "Grid Layouts\" + section.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "automation/value.h"
#include "vestrel/properties.h"
#include "kv_vestrel_export.h"

namespace kv::vestrel {

// Classic message-box answers.
enum MsgResult : int { vbOK = 1, vbCancel = 2, vbYes = 6, vbNo = 7 };

struct MessageRequest {
  QString text;
  QString caption;
  int buttons = 1;
  int icon = 1;
  int defaultButton = 1;
};

class KV_VESTREL_EXPORT Tessor : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString LogFileName READ logFileName WRITE setLogFileName)
  Q_PROPERTY(QString SettingsRoot READ settingsRoot)

 public:
  explicit Tessor(QObject* parent = nullptr);
  ~Tessor() override;

  // --- Log ---
  QString logFileName() const;
  void setLogFileName(const QString& prefix);
  // The file today's entries go to.
  QString logFilePath() const;
  static QString logFolder();
  Q_INVOKABLE bool StoreMessageToLog(const QString& Text);
  Q_INVOKABLE bool StoreErrorToLog(qint32 Number, const QString& Text);
  // Replaces the value of every Password=, Pwd= (and similar) item of a connection
  // string by "****".
  static QString maskSecrets(const QString& text);

  // --- Message boxes ---
  // Late-bound form: every argument after the text may be left out. The owner, the
  // caption and the two numbers are by reference in the caller and are not changed.
  Q_INVOKABLE int MsgActivate(const kv::Value& Text, const kv::Value& Buttons = {}, const kv::Value& Icon = {},
                              const kv::Value& DefaultButton = {}, const kv::Value& Owner = {},
                              const kv::Value& Caption = {}, const kv::Value& HelpFile = {},
                              const kv::Value& HelpContext = {});
  int msgActivate(const MessageRequest& request, QObject* owner = nullptr);
  using MessageHook = std::function<int(const MessageRequest&)>;
  // Answers every box of the process without showing it (tests); empty to show boxes.
  static void setMessageHook(MessageHook hook);

  // --- Property collections ---
  // New, parentless objects owned by the caller.
  Q_INVOKABLE QObject* GetKMProperties();
  Q_INVOKABLE QObject* GetKMProperty();
  static std::shared_ptr<KMProperties> newProperties();

  // --- Settings ---
  QString settingsRoot() const;
  // The stored value, or Default; Flag is passed 0 and not used.
  Q_INVOKABLE kv::Value ReadSetting(const QString& Section, const QString& Key, const kv::Value& Flag,
                                    const kv::Value& Default);
  Q_INVOKABLE void WriteSetting(const QString& Section, const QString& Key, const kv::Value& Value);
  // Empty when the section has no values; else a 2-D array (0 to 1, 0 to n-1): (0, i)
  // the name and (1, i) the value of entry i, in the store's listing order.
  Q_INVOKABLE kv::Value ReadSection(const QString& Section);

  // --- Grids ---
  // Saves the grid's layout under the section (given without the root).
  Q_INVOKABLE void StoreGridLayout(QObject* Grid, const QString& Section);
  Q_INVOKABLE void SaveGridLayout(QObject* Grid, const QString& Section);
  // Applies the saved layout; with none saved the grid keeps its own.
  Q_INVOKABLE void LoadGridLayout(QObject* Grid, const QString& Section);
  Q_INVOKABLE void RestoreGridLayout(QObject* Grid, const QString& Section);
  // Order 1 ascending, -1 descending, 0 unsorted.
  Q_INVOKABLE void SortByColumn(const kv::Value& Order, QObject* Grid, const kv::Value& Column);
  // Copies the grid's selected rows to the clipboard; Flag False copies all rows.
  Q_INVOKABLE void CopyGridRows(QObject* Grid, const kv::Value& Flag = {});

 private:
  bool writeEntry(const QString& text);
  static int showBox(const MessageRequest& request, QObject* owner);
  QString prefix_;
};

}  // namespace kv::vestrel
