/*
 * Logs the user on to the deal database and records that logon for the whole process. tryLogon is
 * the single check: it opens the connection, looks the user up in Staff without regard to case,
 * and on PostgreSQL also checks the server schema. LogonDialog builds a connection string from its
 * fields and runs tryLogon when Log On is pressed. Pellago either calls tryLogon directly
 * (GetConnectByString) or prepares and shows the dialog (InitDBSQL), then publishes the accepted
 * string and user through publishLogon. Static hooks let tests stand in for the dialog, the
 * rebuild question and the password notice.
 */
#include "marlowin/pellago.h"

#include <QComboBox>
#include <QDir>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "ado/connection.h"
#include "automation/error.h"
#include "database/demodata.h"
#include "database/pgschema.h"
#include "marlowin/logon.h"

namespace kv::marlowin {

namespace {

// Function-local statics are shared by every Pellago in the process and stay empty until
// setDialogHook or setNoticeHook fills them.
Pellago::DialogHook& dialogHook() {
  static Pellago::DialogHook hook;
  return hook;
}

Pellago::NoticeHook& noticeHook() {
  static Pellago::NoticeHook hook;
  return hook;
}

// Splits "a=b;c=d" into items without touching quoted values.
QStringList splitItems(const QString& text) {
  // Every ';' outside quotes ends an item, so empty items in the middle are kept: "a;;b" gives
  // "a", "", "b". Only a blank trailing piece is dropped. A quoted value stays whole: `b="x;y"` is
  // one item.
  QStringList items;
  QString cur;
  QChar quote;
  for (QChar c : text) {
    if (!quote.isNull()) {
      if (c == quote) quote = QChar();
      cur += c;
    } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
      quote = c;
      cur += c;
    } else if (c == QLatin1Char(';')) {
      items << cur;
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.trimmed().isEmpty()) items << cur;
  return items;
}

bool isUserKey(const QString& item) {
  // The key is the text before the first '=', trimmed, so " uid =bob" also counts as a user item.
  const QString key = item.section(QLatin1Char('='), 0, 0).trimmed();
  return key.compare(QLatin1String("User ID"), Qt::CaseInsensitive) == 0 ||
         key.compare(QLatin1String("UID"), Qt::CaseInsensitive) == 0;
}

}  // namespace

QString withUser(const QString& connectionString, const QString& user) {
  // All "User ID"/"UID" items and empty items are dropped and the rest are trimmed. The new user
  // goes last. Example: ("Data Source=x.db; uid=bob", "ann") gives "Data Source=x.db;User ID=ann".
  // A user such as a;b is quoted as "a;b", and each quote inside it is doubled.
  QStringList kept;
  for (const QString& item : splitItems(connectionString))
    if (!isUserKey(item) && !item.trimmed().isEmpty()) kept << item.trimmed();
  if (!user.trimmed().isEmpty()) {
    QString u = user.trimmed();
    if (u.contains(QLatin1Char(';')) || u.contains(QLatin1Char('"')) || u.contains(QLatin1Char('\'')))
      u = QLatin1Char('"') + u.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
    kept << QStringLiteral("User ID=") + u;
  }
  return kept.join(QLatin1Char(';'));
}

LogonResult tryLogon(const QString& connectionString, const QString& user) {
  LogonResult r;
  // With no user given, the string is used as it stands, so its own User ID, if any, decides who
  // logs on.
  r.connectionString = user.isEmpty() ? connectionString : withUser(connectionString, user);
  if (connectionString.trimmed().isEmpty()) {
    r.message = QStringLiteral("Give the database to log on to.");
    return r;
  }
  kv::ado::Connection c;
  c.setConnectionTimeout(5);
  try {
    c.open(r.connectionString);
  } catch (const kv::AutomationError& e) {
    r.message = QStringLiteral("The database cannot be reached.\n%1").arg(e.description());
    return r;
  }
  // The name the connection reports is only a first guess. The Staff row at 302 replaces it with
  // the spelling stored in the database.
  r.userName = c.userName();
  try {
    auto rs = c.execute(QStringLiteral("SELECT UserName FROM Staff WHERE lower(UserName) = lower(?)"),
                        {kv::Value(r.userName)});
    // Three results all mean the user is unknown: no recordset, a closed recordset (state 0), or
    // no row.
    if (!rs || rs->state() == 0 || rs->eof()) {
      r.message = QStringLiteral("The user \"%1\" is not known to this database.").arg(r.userName);
      return r;
    }
    r.userName = rs->value(0).toString();
  } catch (const kv::AutomationError& e) {
    // A failing query, for example one on a database without a Staff table, is reported as "not a
    // deal database" rather than as an unknown user.
    r.message = QStringLiteral("The database is not a deal database.\n%1").arg(e.description());
    return r;
  }
  if (c.engine() == kv::ado::Engine::PostgreSQL) {
    try {
      // The schema check runs only on a server database. A non-empty return value is itself the
      // message shown to the user.
      const QString schema = kv::db::checkServerSchema(c);
      if (!schema.isEmpty()) {
        r.message = schema;
        return r;
      }
    } catch (const kv::AutomationError& e) {
      r.message = QStringLiteral("The database's schema version cannot be read.\n%1").arg(e.description());
      return r;
    }
  }
  r.ok = true;
  return r;
}

// --- dialog ---

LogonDialog::LogonDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmLogon"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  provider_ = new QComboBox(this);
  provider_->setObjectName(QStringLiteral("cboProvider"));
  // The order of these items matters: showProvider, connectionString and setConnectionString all
  // treat index 1 as the server and index 0 as the file.
  provider_->addItems({tr("Embedded database (file)"), tr("Database server (PostgreSQL)")});
  form->addRow(tr("Deal database:"), provider_);
  fileBox_ = new QWidget(this);
  auto* row = new QHBoxLayout(fileBox_);
  row->setContentsMargins(0, 0, 0, 0);
  // In the file case this field holds a whole connection string, not just a path. browse and
  // setConnectionString fill it that way.
  connection_ = new QLineEdit(fileBox_);
  connection_->setObjectName(QStringLiteral("txtConnection"));
  connection_->setMinimumWidth(420);
  auto* browse = new QPushButton(tr("Browse..."), fileBox_);
  connect(browse, &QPushButton::clicked, this, &LogonDialog::browse);
  row->addWidget(connection_, 1);
  row->addWidget(browse);
  form->addRow(tr("Database:"), fileBox_);
  // The server's fields are rows of the same form, so that every field lines up.
  host_ = new QLineEdit(this);
  host_->setObjectName(QStringLiteral("txtHost"));
  host_->setPlaceholderText(tr("host name, address or socket folder"));
  port_ = new QLineEdit(this);
  port_->setObjectName(QStringLiteral("txtPort"));
  port_->setPlaceholderText(QStringLiteral("5432"));
  database_ = new QLineEdit(this);
  database_->setObjectName(QStringLiteral("txtDatabase"));
  password_ = new QLineEdit(this);
  password_->setObjectName(QStringLiteral("txtPassword"));
  password_->setEchoMode(QLineEdit::Password);
  form->addRow(tr("Server:"), host_);
  form->addRow(tr("Port:"), port_);
  form->addRow(tr("Database:"), database_);
  // The signal is connected only after the widgets that showProvider toggles exist.
  connect(provider_, &QComboBox::currentIndexChanged, this, [this] { showProvider(); });
  user_ = new QLineEdit(this);
  user_->setObjectName(QStringLiteral("txtUser"));
  form->addRow(tr("User:"), user_);
  form->addRow(tr("Password:"), password_);
  layout->addLayout(form);
  auto* note = new QLabel(tr("The embedded database uses your system login; it has no password of its own."), this);
  // showProvider finds this label by its object name.
  note->setObjectName(QStringLiteral("lblNote"));
  note->setWordWrap(true);
  layout->addWidget(note);
  error_ = new QLabel(this);
  error_->setObjectName(QStringLiteral("lblError"));
  error_->setStyleSheet(QStringLiteral("color: #b00000"));
  error_->setWordWrap(true);
  error_->hide();
  layout->addWidget(error_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText(tr("Log On"));
  // The rebuild button stays hidden until offerDemoRebuild names a file.
  rebuild_ = buttons->addButton(tr("Rebuild Demo Database..."), QDialogButtonBox::ActionRole);
  rebuild_->setObjectName(QStringLiteral("cmdRebuildDemo"));
  rebuild_->hide();
  connect(rebuild_, &QPushButton::clicked, this, [this] { rebuildDemoDatabase(); });
  // The OK button goes through tryAccept, so a failed logon shows its reason and keeps the dialog
  // open.
  connect(buttons, &QDialogButtonBox::accepted, this, [this] { tryAccept(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  // Sets the first visibility, which is the file case because index 0 is current.
  showProvider();
}

void LogonDialog::showProvider() {
  const bool server = provider_->currentIndex() == 1;
  password_->setEnabled(server);
  if (auto* note = findChild<QLabel*>(QStringLiteral("lblNote"))) note->setVisible(!server);
  // This relies on the form being item 0 of the top layout, which holds because it is added before
  // the note, the error line and the buttons.
  if (auto* form = qobject_cast<QFormLayout*>(static_cast<QVBoxLayout*>(layout())->itemAt(0)->layout())) {
    form->setRowVisible(fileBox_, !server);
    for (QWidget* w : {static_cast<QWidget*>(host_), static_cast<QWidget*>(port_), static_cast<QWidget*>(database_), static_cast<QWidget*>(password_)})
      form->setRowVisible(w, server);
  }
}

namespace {
QString itemValue(QString v) {
  // A value is quoted when it holds ';', a quote mark, or leading or trailing spaces. Example: p;w
  // becomes "p;w".
  if (v.contains(QLatin1Char(';')) || v.contains(QLatin1Char('"')) || v.contains(QLatin1Char('\'')) || v != v.trimmed())
    v = QLatin1Char('"') + v.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
  return v;
}
}  // namespace

QString LogonDialog::connectionString() const {
  // The user is never put into the string here. tryAccept passes it separately, and tryLogon adds
  // it through withUser.
  if (provider_->currentIndex() == 0) return connection_->text().trimmed();
  // Example: host db1, an empty port and database deals give
  // "Provider=PostgreSQL;Host=db1;Database=deals".
  QStringList items{QStringLiteral("Provider=PostgreSQL")};
  const std::pair<const char*, QLineEdit*> fields[] = {{"Host", host_}, {"Port", port_}, {"Database", database_}};
  for (const auto& [key, edit] : fields)
    if (!edit->text().trimmed().isEmpty()) items << QLatin1String(key) + QLatin1Char('=') + itemValue(edit->text().trimmed());
  // Kept in memory only: the other windows open their connections with it.
  if (!password_->text().isEmpty()) items << QStringLiteral("Password=") + itemValue(password_->text());
  return items.join(QLatin1Char(';'));
}

void LogonDialog::setConnectionString(const QString& text) {
  kv::ado::ConnectionString cs;
  try {
    // A string that cannot be parsed leaves cs empty, so the else branch puts the raw text into
    // the file field.
    cs = kv::ado::ConnectionString::parse(text);
  } catch (const kv::AutomationError&) {
  }
  const QString provider = cs.value(QStringLiteral("Provider"));
  // In the server case, items other than these four, such as User ID, are not shown. The caller
  // sets the user field separately.
  if (provider.compare(QLatin1String("PostgreSQL"), Qt::CaseInsensitive) == 0) {
    provider_->setCurrentIndex(1);
    host_->setText(cs.value(QStringLiteral("Host")));
    port_->setText(cs.value(QStringLiteral("Port")));
    database_->setText(cs.value(QStringLiteral("Database")));
    password_->setText(cs.value(QStringLiteral("Password")));
  } else {
    provider_->setCurrentIndex(0);
    connection_->setText(text);
  }
  showProvider();
}
QString LogonDialog::userName() const { return user_->text().trimmed(); }
void LogonDialog::setUserName(const QString& name) { user_->setText(name); }
QString LogonDialog::errorText() const { return error_->isHidden() ? QString() : error_->text(); }

void LogonDialog::showError(const QString& text) {
  error_->setText(text);
  error_->setVisible(!text.isEmpty());
}

bool LogonDialog::tryAccept() {
  // result_ is kept even when the logon fails, so InitDBSQL must check result().ok and not only
  // the dialog's outcome.
  result_ = tryLogon(connectionString(), userName());
  if (!result_.ok) {
    error_->setText(result_.message);
    error_->show();
    return false;
  }
  error_->hide();
  accept();
  return true;
}

namespace {
std::function<bool(const QString&)>& confirmHook() {
  static std::function<bool(const QString&)> hook;
  return hook;
}
}  // namespace

void LogonDialog::setConfirmHook(std::function<bool(const QString&)> hook) { confirmHook() = std::move(hook); }

void LogonDialog::offerDemoRebuild(const QString& path) {
  demoPath_ = path;
  rebuild_->setVisible(!path.isEmpty());
}

bool LogonDialog::rebuildDemoDatabase() {
  if (demoPath_.isEmpty()) return false;
  const QString question =
      tr("The demo database \"%1\" is built anew. The present file is not deleted: it is moved to \"%1.damaged-<date>\".\n\n"
         "Build the demo database anew?")
          .arg(QDir::toNativeSeparators(demoPath_));
  // When a test has set the hook, its answer replaces the message box.
  const bool yes = confirmHook() ? confirmHook()(question)
                                 : QMessageBox::question(this, windowTitle(), question) == QMessageBox::Yes;
  if (!yes) return false;
  try {
    kv::db::DemoOptions o;
    o.extraUser = kv::db::systemLogin();
    const QString aside = kv::db::rebuildDemoDatabase(demoPath_, o);
    // The fields switch to the rebuilt file and the user switches to the system login, matching
    // the extraUser the demo was built with.
    setConnectionString(kv::db::connectionStringFor(demoPath_));
    user_->setText(kv::db::systemLogin());
    rebuild_->hide();
    // An empty return value clears the error line. Otherwise the line names where the former file
    // now is.
    showError(aside.isEmpty() ? QString() : tr("The demo database was built anew; the former file is \"%1\".").arg(aside));
    return true;
  } catch (const kv::AutomationError& e) {
    showError(tr("The demo database cannot be built anew.\n%1").arg(e.description()));
    return false;
  }
}

void LogonDialog::browse() {
  const QString file = QFileDialog::getOpenFileName(this, tr("Deal database"), QString(),
                                                    tr("Databases (*.db *.sqlite);;All files (*)"));
  // A cancelled file dialog returns an empty name and leaves the field unchanged.
  if (!file.isEmpty()) connection_->setText(kv::db::connectionStringFor(file));
}

// --- login object ---

Pellago::Pellago(QObject* parent) : QObject(parent) {}

Pellago::~Pellago() {
  // The logon is cleared only while the published string is still this object's, so a logon
  // published since by another Pellago survives.
  if (loggedOn() && currentConnectionString() == connection_) clearLogon();
}

// Names are stored lower-case (see setDefaultValues), so lookups ignore case.
kv::Value Pellago::DefaultValues(const QString& Name) const { return defaults_.value(Name.toLower()); }

void Pellago::setDefaultValues(const QString& Name, const kv::Value& Value) { defaults_.insert(Name.toLower(), Value); }

void Pellago::accept(const LogonResult& r) {
  connection_ = r.connectionString;
  user_ = r.userName;
  publishLogon(connection_, user_);
}

bool Pellago::GetConnectByString(kv::Value& ConnectionString, kv::Value& Reserved) {
  Q_UNUSED(Reserved);
  // Empty and Null values both count as no text, and a blank string fails without trying to
  // connect.
  const QString text = ConnectionString.isEmpty() || ConnectionString.isNull() ? QString() : ConnectionString.toString();
  if (text.trimmed().isEmpty()) return false;
  const LogonResult r = tryLogon(text);
  if (!r.ok) return false;
  accept(r);
  return true;
}

bool Pellago::InitDBSQL(short AppID, kv::Value& ConnectionString) {
  // AppID 0 keeps the previous application id.
  if (AppID) appId_ = AppID;
  QString text = ConnectionString.isEmpty() || ConnectionString.isNull() ? QString() : ConnectionString.toString();
  LogonDialog dialog;
  dialog.setWindowTitle(caption_);
  QString setupError;
  if (text.trimmed().isEmpty()) {
    try {
      // With no string given, the demo database is ensured and its connection string is used.
      text = kv::db::ensureDemoDatabase();
    } catch (const kv::AutomationError& e) {
      // The reason names the file and how to rebuild it; the dialog offers that too.
      setupError = e.description();
      text = kv::db::connectionStringFor(kv::db::demoDatabasePath());
      dialog.offerDemoRebuild(kv::db::demoDatabasePath());
    }
  }
  const kv::ado::ConnectionString parsed = [&] {
    try {
      return kv::ado::ConnectionString::parse(text);
    } catch (const kv::AutomationError&) {
      return kv::ado::ConnectionString();
    }
  }();
  // The user is the string's User ID, falling back to the system login. The string reaches the
  // dialog without that item, because the user has a field of its own.
  QString user = parsed.value(QStringLiteral("User ID"));
  if (user.isEmpty()) user = kv::db::systemLogin();
  dialog.setConnectionString(withUser(text, {}));
  dialog.setUserName(user);
  // Shown in the dialog's error line: the user may pick another database.
  if (!setupError.isEmpty()) dialog.showError(setupError);
  bool accepted = false;
  if (dialogHook()) {
    // The hook must return true and the dialog's last tryAccept must also have succeeded. A hook
    // that returns true without logging on counts as a failure.
    accepted = dialogHook()(dialog) && dialog.result().ok;
  } else {
    // The start-up splash stays on top while the user logs on: so does the dialog.
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    accepted = dialog.exec() == QDialog::Accepted && dialog.result().ok;
  }
  if (!accepted) return false;
  accept(dialog.result());
  // The string written back is the one actually used, including the User ID that withUser added.
  ConnectionString = kv::Value(connection_);
  return true;
}

QString Pellago::ConnStrToSQL() const { return connection_; }

bool Pellago::Unload_AppSQL() {
  // As in the destructor, the process logon is cleared only when it is this object's. The call
  // always returns true.
  if (currentConnectionString() == connection_) clearLogon();
  connection_.clear();
  user_.clear();
  return true;
}

// Always returns false, since no password is changed. With nobody logged on, the notice names the
// system login.
bool Pellago::ChangePasswordSQL() {
  const QString text =
      QStringLiteral("The deal database has no password of its own: you log on with your system login \"%1\".\n"
                     "Change that password with your system's tools.")
          .arg(user_.isEmpty() ? kv::db::systemLogin() : user_);
  if (noticeHook()) {
    noticeHook()(text);
  } else {
    QMessageBox::information(nullptr, caption_, text);
  }
  return false;
}

void Pellago::setDialogHook(DialogHook hook) { dialogHook() = std::move(hook); }
void Pellago::setNoticeHook(NoticeHook hook) { noticeHook() = std::move(hook); }

}  // namespace kv::marlowin
