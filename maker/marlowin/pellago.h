#pragma once
// Marlowin.Pellago: the maker's login object. It logs the user on to the deal
// database, either silently with a given connection string (GetConnectByString) or
// through its log-on dialog (InitDBSQL), and hands the connection string of the
// current logon to whoever needs it (ConnStrToSQL). Members carry the names the
// programs call late-bound.
//
// A logon succeeds when the database opens and knows the user (a row of the user
// dictionary "Staff" with the user's login name). The embedded database has no
// passwords of its own: the user is the system login or the connection string's
// "User ID".

#include <QDialog>
#include <QPushButton>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>

#include "automation/value.h"
#include "kv_marlowin_export.h"

class QLabel;
class QLineEdit;

class QComboBox;

namespace kv::marlowin {

struct LogonResult {
  bool ok = false;
  QString message;           // why the logon failed, for the user
  QString connectionString;  // as used (with the user's "User ID" where given)
  QString userName;
};

// Opens the database named by the connection string as `user` (empty: the string's
// "User ID", else the system login) and checks that the user is known.
KV_MARLOWIN_EXPORT LogonResult tryLogon(const QString& connectionString, const QString& user = {});

// The connection string with its "User ID" item set to `user` (added, replaced, or
// left out when `user` is empty).
KV_MARLOWIN_EXPORT QString withUser(const QString& connectionString, const QString& user);

class KV_MARLOWIN_EXPORT LogonDialog : public QDialog {
  Q_OBJECT
 public:
  explicit LogonDialog(QWidget* parent = nullptr);
  QString connectionString() const;
  void setConnectionString(const QString& text);
  QString userName() const;
  void setUserName(const QString& name);
  // The text of the error line ("" when none is shown).
  QString errorText() const;
  void showError(const QString& text);
  // Tries the logon with what the fields hold; on success the dialog is accepted,
  // otherwise the reason is shown and the dialog stays open.
  bool tryAccept();
  const LogonResult& result() const { return result_; }

  // Offers to build the demo database at `path` anew (its file cannot be used): the
  // button "Rebuild Demo Database" appears.
  void offerDemoRebuild(const QString& path);
  QPushButton* rebuildButton() const { return rebuild_; }
  // After the user agreed (the question names the file and where it goes), moves the
  // file aside, builds a new demo database and fills the fields with it; false when
  // the user declined or the build failed (the reason is shown).
  bool rebuildDemoDatabase();
  // Tests answer the question (true: go ahead).
  static void setConfirmHook(std::function<bool(const QString& text)> hook);

 private:
  void browse();
  void showProvider();
  QComboBox* provider_ = nullptr;   // 0 the embedded database, 1 a database server
  QWidget* fileBox_ = nullptr;
  QLineEdit* host_ = nullptr;
  QLineEdit* port_ = nullptr;
  QLineEdit* database_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* connection_ = nullptr;
  QLineEdit* user_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* rebuild_ = nullptr;
  QString demoPath_;
  LogonResult result_;
};

class KV_MARLOWIN_EXPORT Pellago : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString SpecialKey READ specialKey WRITE setSpecialKey)
  Q_PROPERTY(short CurrentAppID READ currentAppId WRITE setCurrentAppId)
  Q_PROPERTY(QString CaptionDialog READ captionDialog WRITE setCaptionDialog)
  Q_PROPERTY(QString UserName READ userName)
  Q_PROPERTY(bool LoggedOn READ loggedOn)

 public:
  explicit Pellago(QObject* parent = nullptr);
  ~Pellago() override;

  QString specialKey() const { return specialKey_; }
  void setSpecialKey(const QString& key) { specialKey_ = key; }
  short currentAppId() const { return appId_; }
  void setCurrentAppId(short id) { appId_ = id; }
  QString captionDialog() const { return caption_; }
  void setCaptionDialog(const QString& caption) { caption_ = caption; }
  QString userName() const { return user_; }
  bool loggedOn() const { return !connection_.isEmpty(); }

  // Indexed property DefaultValues(Name): options of the login ("EnabledIntegratedSecurity").
  Q_INVOKABLE kv::Value DefaultValues(const QString& Name) const;
  Q_INVOKABLE void setDefaultValues(const QString& Name, const kv::Value& Value);

  // Logs on with the connection string without asking; True when logged on.
  Q_INVOKABLE bool GetConnectByString(kv::Value& ConnectionString, kv::Value& Reserved);
  // The log-on dialog, prefilled with the connection string (the demo database when
  // empty). True when the user is logged on; False on Cancel. The connection string
  // used is written back.
  Q_INVOKABLE bool InitDBSQL(short AppID, kv::Value& ConnectionString);
  // The connection string of the current logon ("" when nobody is logged on).
  Q_INVOKABLE QString ConnStrToSQL() const;
  // Ends the logon.
  Q_INVOKABLE bool Unload_AppSQL();
  // Password change: the embedded database has none; the user is told so.
  Q_INVOKABLE bool ChangePasswordSQL();

  // Tests drive the dialog through this hook instead of showing it: it gets the
  // prepared dialog and returns whether the user pressed Log On (the hook may fill
  // fields and call tryAccept) or gave up.
  using DialogHook = std::function<bool(LogonDialog&)>;
  static void setDialogHook(DialogHook hook);
  // Tests see the password-change notice here instead of a message box.
  using NoticeHook = std::function<void(const QString&)>;
  static void setNoticeHook(NoticeHook hook);

 private:
  void accept(const LogonResult& r);
  QString specialKey_;
  short appId_ = 0;
  QString caption_ = QStringLiteral("Log On");
  QString connection_;
  QString user_;
  QHash<QString, kv::Value> defaults_;  // lower-case names
};

}  // namespace kv::marlowin
