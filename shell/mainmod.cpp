/*
 * Runs the program's life from start to end. Main creates the service object, the database object
 * and the dictionary object in that order, logs on by a restart connection string or through
 * InitDBSQL, may clear the stored interface settings, then loads the interface library under a
 * hidden root window. DeactivateApplication releases these in reverse order and ends the process.
 * RefreshDictionary either hands a restart to a helper object or unloads and reloads the
 * dictionary and interface in place. With terminateHook set, endProcess throws ProcessExit instead
 * of ending the process, and Main and timerTick catch it, so callers see a return rather than an
 * exit.
 */
#include "shell/mainmod.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QMessageBox>

#include <malloc.h>

#include <csignal>

#include "ado/command.h"
#include "automation/error.h"
#include "components/component.h"
#include "components/dispatch.h"
#include "registry/store.h"
#include "shell/commandline.h"
#include "shell/frmmain.h"
#include "shell/splash.h"
#include "system/system.h"
#include "widgets/suiteicon.h"

namespace kv::shell {

using kv::com::call;
using kv::com::callByRef;
using kv::com::getProperty;
using kv::com::NamedArg;

namespace {

// kAppId is sent both as the database object's CurrentAppID and as InitDBSQL's first argument;
// kRoleAdmin is the role id for which LoadInterface sets ownId_ to 1000.
const QString kCrLf = QStringLiteral("\r\n");
const QString kTerminate = QStringLiteral("Application Terminate.");
constexpr std::int16_t kAppId = 1005;
constexpr int kRoleAdmin = 32;

QString number(int n) { return QString::number(n); }

}  // namespace

MainModule::MainModule() = default;

// The QPointers are null once their objects are gone, so deleting through data() on an already
// destroyed form or splash deletes nothing.
MainModule::~MainModule() {
  delete mainForm_.data();
  delete splash_.data();
}

// On the hook path nothing after an endProcess call runs: ProcessExit unwinds to Main, which
// returns its code, or to timerTick, which drops it.
void MainModule::endProcess(int code) {
  if (terminateHook) {
    terminateHook(code);
    throw ProcessExit{code};
  }
  kv::sys::endProcess(code);
}

void MainModule::sleep(int ms) {
  if (sleepHook) sleepHook(ms);
  else kv::sys::sleepMs(ms);
}

// The splash is created on first use; after unloadSplash deletes it the QPointer is null, so the
// next call makes a new one.
FrmSplash* MainModule::splash() {
  if (!splash_) splash_ = new FrmSplash;
  return splash_.data();
}

void MainModule::unloadSplash() {
  if (splash_) {
    splash_->hide();
    delete splash_.data();
  }
}

void MainModule::setProgress(const QString& text) { splash()->SetProgressText(text); }

// The repaint draws the splash at once, because Main runs before main() has entered app.exec().
void MainModule::showSplashTopmost() {
  FrmSplash* s = splash();
  s->show();
  kv::sys::setTopmost(s, true);
  s->repaint();
}

// Logging is a no-op without a service object, and a failing log call is swallowed so it never
// ends start-up or shutdown.
void MainModule::log(const QString& text) {
  if (!service_) return;
  try {
    call(service_.get(), QStringLiteral("StoreMessageToLog"), {kv::Value(text)});
  } catch (const kv::AutomationError&) {
  }
}

void MainModule::logError(int n, const QString& text) {
  if (!service_) return;
  try {
    call(service_.get(), QStringLiteral("StoreErrorToLog"), {kv::Value(static_cast<std::int32_t>(n)), kv::Value(text)});
  } catch (const kv::AutomationError&) {
  }
}

namespace {

// A message box must not end up behind the topmost splash: the splash gives up its
// place while the box is open.
class SplashBelow {
 public:
  // Only a splash that was visible and topmost is remembered, so the destructor raises again only
  // what this object lowered; the QPointer skips a splash deleted while the box was open.
  explicit SplashBelow(FrmSplash* s) : splash_(s) {
    if (splash_ && splash_->isVisible() && kv::sys::isTopmost(splash_)) kv::sys::setTopmost(splash_, false);
    else splash_ = nullptr;
  }
  ~SplashBelow() {
    if (splash_) kv::sys::setTopmost(splash_, true);
  }

 private:
  QPointer<FrmSplash> splash_;
};

}  // namespace

// Returns the service's answer as an int, or 0 without a service or when the call failed. Icon 1
// sends only the text; any other icon adds 1 and the icon, e.g. icon 2 sends (text, 1, 2).
int MainModule::msgActivate(const QString& text, int icon) {
  if (!service_) return 0;
  SplashBelow below(splash_.data());
  try {
    std::vector<kv::Value> args{kv::Value(text)};
    if (icon != 1) args.insert(args.end(), {kv::Value(std::int16_t(1)), kv::Value(std::int16_t(icon))});
    return call(service_.get(), QStringLiteral("MsgActivate"), args).toInt32();
  } catch (const kv::AutomationError&) {
    return 0;
  }
}

// telling_ keeps a second box from opening when the folder changes while the first is still shown;
// Done resets it on every return, including the early one when nothing was found.
void MainModule::tellDamagedSettings() {
  if (telling_) return;  // a change of the folder while the box is open
  telling_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{telling_};
  QStringList lines;
  for (const kv::reg::Hive hive : {kv::reg::Hive::CurrentUser, kv::reg::Hive::LocalMachine}) {
    const QString file = QDir::toNativeSeparators(kv::reg::Store::filePath(hive));
    for (const QString& kept : kv::reg::Store::takeSetAside(hive))
      lines << QStringLiteral("The settings file '%1' cannot be read. It is kept as '%2'.").arg(file, QDir::toNativeSeparators(kept));
  }
  if (lines.isEmpty()) return;
  // The closing sentence follows the count of lines gathered so far: one unreadable file gives
  // "it", two give "them".
  lines << QStringLiteral("The settings start again from their defaults: the filters, queries and window layouts stored "
                          "in %1 are not used.")
               .arg(lines.size() == 1 ? QStringLiteral("it") : QStringLiteral("them"));
  const QString text = lines.join(kCrLf);
  log(text);
  msgActivate(text, 2);  // a warning
}

void MainModule::watchSettings() {
  // Another program of the suite (the rate source) may find the settings damaged
  // while this one runs: every change in the settings folder looks for its note, and
  // one look now takes what was noted since the start-up's.
  if (settingsWatcher_) return;
  settingsWatcher_ = std::make_unique<QFileSystemWatcher>();
  // The folder, not the file, is watched, so a note added beside the settings file also triggers a
  // look.
  settingsWatcher_->addPath(QFileInfo(kv::reg::Store::filePath(kv::reg::Hive::CurrentUser)).absolutePath());
  QObject::connect(settingsWatcher_.get(), &QFileSystemWatcher::directoryChanged, [this] { tellDamagedSettings(); });
  tellDamagedSettings();  // what was noted since the start-up's look
}

// Returns nullopt when the interface is loaded and main() should run the event loop, or the exit
// code when start-up ended through endProcess under the hook. The icon is set only when the
// instance is a QApplication, since a QCoreApplication has no windows.
std::optional<int> MainModule::Main(const QString& commandLine) {
  // Every window of the program (splash, frame, reports, tickets, dialogs) carries the
  // suite's icon.
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) QApplication::setWindowIcon(kv::widgets::suiteIcon());
  try {
    // ownId_ starts at 1003 and is still 1003 when ClearUserSettings filters on it below; only
    // LoadInterface may raise it to 1000.
    ownId_ = 1003;
    // Without the hook the process ends here; with it ProcessExit skips the rest of Main.
    if (!ActivateServiceLibrary()) endProcess(1);
    try {
      kv::com::setProperty(service_.get(), QStringLiteral("LogFileName"), kv::Value(QStringLiteral("KorvaneManager2009_")));
      log(QStringLiteral("Korvane Manager 2009 Activatation. Version: ") + programVersion() + QStringLiteral(".") + kCrLf +
          QStringLiteral("[") + programFolder() + QStringLiteral("]."));
      tellDamagedSettings();
      showSplashTopmost();
      if (!ActivateDataBaseLibrary()) {
        unloadSplash();
        endProcess(1);
      }
      QObject* db = database_.get();
      kv::Steps quiet;
      // These settings run as quiet steps, so a failure in one does not stop the log-on.
      quiet([&] { kv::com::setProperty(db, QStringLiteral("SpecialKey"), kv::Value(QStringLiteral("KorvaneManager2009"))); });
      quiet([&] { kv::com::setProperty(db, QStringLiteral("CurrentAppID"), kv::Value(kAppId)); });
      quiet([&] { kv::com::setProperty(db, QStringLiteral("CaptionDialog"), kv::Value(QStringLiteral("Log On Korvane Manager"))); });
      setProgress(QStringLiteral("DataBase Access"));

      // A non-empty restart connection is tried first; when it is empty or GetConnectByString
      // fails, InitDBSQL gets the same (possibly empty) connection.
      const QString connection = restartConnection(commandLine);
      bool loggedOn = false;
      if (!connection.isEmpty()) {
        std::vector<kv::Value> args{kv::Value(connection), kv::Value(QString())};
        loggedOn = callByRef(db, QStringLiteral("GetConnectByString"), args).toBool();
      }
      if (!loggedOn) {
        std::vector<kv::Value> args{kv::Value(kAppId), kv::Value(connection)};
        if (!callByRef(db, QStringLiteral("InitDBSQL"), args).toBool()) {
          msgActivate(QStringLiteral("Error DataBase Access.") + kCrLf + kTerminate);
          endProcess(1);
        }
      }

      if (wantsClear(commandLine)) {
        const QString question =
            QStringLiteral("Вы запустили приложение с зачисткой пользовательских настроек интерфейса Korvane Manager 2007.") +
            kCrLf + QStringLiteral("Для зачистки настроек и запуска приложения с настройками по-умолчанию нажмите [OK].") +
            kCrLf + QStringLiteral("Для запуска приложения с сохраненными ранее настройками нажмите [Cancel].");
        SplashBelow below(splash_.data());
        // This call is not wrapped in a step: a failure reaches the catch below and ends start-up.
        // An answer of 1 is the [OK] the question names.
        const int answer = call(service_.get(), QStringLiteral("MsgActivate"),
                                {kv::Value(question), kv::Value(std::int16_t(2)), kv::Value(std::int16_t(3))})
                               .toInt32();
        if (answer == 1) {
          setProgress(QStringLiteral("Удаление пользовательских настроек"));
          splash()->repaint();
          ClearUserSettings();
        }
        splash()->repaint();
      }

      setProgress(QStringLiteral("Load Dictionary..."));
      if (!ActivateDictionaryLibrary()) {
        unloadSplash();
        DeactivateApplication();
        endProcess(1);
      }
      call(dictionary_.get(), QStringLiteral("dic_GetDictionaryState"));

      setProgress(QStringLiteral("Load Interface..."));
      if (!LoadInterface()) {
        msgActivate(QStringLiteral("Error Load Interface.") + kCrLf + kTerminate);
        DeactivateApplication();
        endProcess(1);
      }
      // The splash is hidden, not deleted, so RefreshDictionary can show it again.
      splash()->hide();
      watchSettings();
      return std::nullopt;
    } catch (const kv::AutomationError& e) {
      msgActivate(QStringLiteral("Error Load Korvane Manager 2009. Error Number ") + number(e.number()) +
                  QStringLiteral(".") + kCrLf + e.description());
      unloadSplash();
      endProcess(1);
    }
  } catch (const ProcessExit& e) {
    return e.code;
  }
}

// A failure here cannot go through msgActivate, which returns 0 without a service object, so the
// text goes to systemMessage or a plain message box.
bool MainModule::ActivateServiceLibrary() {
  try {
    service_ = kv::com::createObject(QStringLiteral("Vestrel.Tessor"));
    return service_ != nullptr;
  } catch (const kv::AutomationError& e) {
    const QString text = QStringLiteral("Error Activate Service Library. Error Number ") + number(e.number()) + kCrLf +
                         e.description() + kCrLf + kTerminate;
    if (systemMessage) systemMessage(text);
    else QMessageBox::critical(nullptr, QStringLiteral("Korvane Manager 2009"), text, QMessageBox::Ok);
    return false;
  }
}

bool MainModule::ActivateDataBaseLibrary() {
  try {
    database_ = kv::com::createObject(QStringLiteral("Marlowin.Pellago"));
  } catch (const kv::AutomationError& e) {
    msgActivate(QStringLiteral("Error Activate Data Base Library. Error Number ") + number(e.number()) + kCrLf +
                e.description() + kCrLf + kTerminate);
    return false;
  }
  // DefaultValues is set quietly; the result only tells whether the object was created.
  kv::Steps quiet;
  quiet([&] {
    kv::com::setProperty(database_.get(), QStringLiteral("DefaultValues"), kv::Value(true),
                {kv::Value(QStringLiteral("EnabledIntegratedSecurity"))});
  });
  return database_ != nullptr;
}

bool MainModule::ActivateDictionaryLibrary() {
  try {
    dictionary_ = kv::com::createObject(QStringLiteral("Quendel.Lexorin"));
    return dictionary_ != nullptr;
  } catch (const kv::AutomationError& e) {
    msgActivate(QStringLiteral("Error Activate Dictionary Library. Error Number ") + number(e.number()) + kCrLf +
                e.description() + kCrLf + kTerminate);
    return false;
  }
}

// Every failure returns 0, which LoadInterface treats as "cannot load", so a real role id of 0
// would stop loading too. State 1 is an open recordset, and BOF and EOF both true mean it has no
// rows.
int MainModule::GetUserRoleID() {
  const QString head = QStringLiteral("Error get system role for current user.");
  try {
    const kv::Value staff = call(dictionary_.get(), QStringLiteral("dic_GetDictionaryRec"), {kv::Value(QStringLiteral("Staff"))});
    QObject* rs = staff.isObject() ? staff.toObject() : nullptr;
    if (!rs || getProperty(rs, QStringLiteral("State")).toInt32() != 1) {
      msgActivate(head + kCrLf + QStringLiteral("Dictionary \"Staff\" not found."));
      return 0;
    }
    if (getProperty(rs, QStringLiteral("BOF")).toBool() && getProperty(rs, QStringLiteral("EOF")).toBool()) {
      msgActivate(head + kCrLf + QStringLiteral("Dictionary \"Staff\" is empty."));
      return 0;
    }
    // The user's row is looked up by comparing values, never by building a filter
    // text from the name (a name may hold an apostrophe).
    const QString user = getProperty(dictionary_.get(), QStringLiteral("dic_UserName")).toString();
    call(rs, QStringLiteral("MoveFirst"));
    while (!getProperty(rs, QStringLiteral("EOF")).toBool()) {
      const kv::Value name = getProperty(rs, QStringLiteral("Fields"), {kv::Value(QStringLiteral("UserName"))});
      // Names are compared case-insensitively, and a row whose UserName is not a string is
      // skipped.
      if (name.isString() && name.toString().compare(user, Qt::CaseInsensitive) == 0) break;
      call(rs, QStringLiteral("MoveNext"));
    }
    // Reaching EOF means no row matched; the raised error is caught below, shown, and 0 is
    // returned.
    if (getProperty(rs, QStringLiteral("EOF")).toBool())
      kv::raise(3021, QStringLiteral("Either BOF or EOF is True: the user \"%1\" has no row in the user dictionary.").arg(user));
    return getProperty(rs, QStringLiteral("Fields"), {kv::Value(QStringLiteral("RoleID"))}).toInt32();
  } catch (const kv::AutomationError& e) {
    msgActivate(QStringLiteral("Error get system role for current user. Error Number ") + number(e.number()) +
                QStringLiteral(".") + kCrLf + e.description());
    return 0;
  }
}

// On a failure from the moment the library is created, both the library and the root window are
// unloaded, so a retry from RefreshDictionary starts from nothing.
bool MainModule::LoadInterface() {
  const int role = GetUserRoleID();
  if (role == 0) return false;
  try {
    main_ = kv::com::createObject(QStringLiteral("Sarnova.Veyla"));
    const kv::Value v = getProperty(main_.get(), QStringLiteral("Version"));
    const kv::Array& a = v.toArray();
    // Elements 1 to 4 of the Version array are logged; element 0 is not used.
    log(QStringLiteral("Main Library Version: ") + a.at(1).toString() + QStringLiteral(".") + a.at(2).toString() +
        QStringLiteral(".") + a.at(3).toString() + QStringLiteral(".") + kCrLf + QStringLiteral("[") + a.at(4).toString() +
        QStringLiteral("]."));
    mainForm_ = new FrmMain(*this);  // loaded, never shown
    // Reporting true makes main()'s signal handling defer to closeOnSignal from here on.
    if (interfaceChanged) interfaceChanged(true);
    kv::com::setProperty(main_.get(), QStringLiteral("Parent"), kv::Value::object(mainForm_.data()));
    kv::com::setProperty(main_.get(), QStringLiteral("WithProgress"), kv::Value(false));
    if (role == kRoleAdmin) ownId_ = 1000;
    std::vector<kv::Value> args;
    std::vector<NamedArg> named{{QStringLiteral("FlagUserSettings"), kv::Value(true)},
                                {QStringLiteral("Own_ID"), kv::Value(static_cast<std::int32_t>(ownId_))}};
    // Parent is set before Activate and the form's vParent after it; the form's vParent is set
    // even when Activate returned false, and that false is then returned.
    const bool result = callByRef(main_.get(), QStringLiteral("Activate"), args, named).toBool();
    QObject* form = getProperty(main_.get(), QStringLiteral("FormObject")).toObject();
    kv::com::setProperty(form, QStringLiteral("vParent"), kv::Value::object(mainForm_.data()));
    return result;
  } catch (const kv::AutomationError& e) {
    logError(e.number(), QStringLiteral("Error Load Korvane Manager 2009 Interface. Error Number ") + number(e.number()) +
                             QStringLiteral(".") + kCrLf + e.description());
    UnloadMainLibrary();
    UnloadMainForm();
    return false;
  }
}

// UnloadAll is attempted quietly and the reference is dropped whether or not it succeeded.
void MainModule::UnloadMainLibrary() {
  kv::Steps steps;
  if (main_) steps([&] { call(main_.get(), QStringLiteral("UnloadAll")); });
  main_.reset();
}

void MainModule::UnloadMainForm() {
  if (!mainForm_) return;
  FrmMain* form = mainForm_.data();
  // mainForm_ is cleared before teardown, so a signal arriving now finds no interface in
  // closeOnSignal.
  mainForm_ = nullptr;
  // A close under way stays the one close path for further signals.
  if (interfaceChanged && !closing_) interfaceChanged(false);
  kv::Steps steps;
  steps([&] { form->RemoveMDIWindow(QString()); });
  steps([&] { form->timerUnload().stop(); });
  // The root window may be in its own timer tick: it goes when that has returned.
  form->hide();
  // deleteLater rather than delete, so a timer tick still running in the form returns before the
  // form is destroyed.
  form->deleteLater();
}

// The refresh flag is read before the form goes. When it is set, closing_ stays false and the
// method returns without ending the process, so RefreshDictionary can continue. The log line is
// written before service_ is released, because log needs the service object.
void MainModule::DeactivateApplication() {
  kv::Steps steps;
  bool refresh = false;
  steps([&] { refresh = mainForm_ ? mainForm_->flagRefrshDic() : false; });
  if (!refresh) closing_ = true;
  steps([&] { UnloadMainLibrary(); });
  steps([&] { UnloadMainForm(); });
  if (dictionary_) steps([&] { call(dictionary_.get(), QStringLiteral("dic_EndWork")); });
  dictionary_.reset();
  if (database_) steps([&] { call(database_.get(), QStringLiteral("Unload_AppSQL")); });
  database_.reset();
  steps([&] { log(QStringLiteral("Korvane Manager 2009 Deactivated.")); });
  service_.reset();
  steps([&] { unloadSplash(); });
  // In-process libraries stay loaded; nothing to free here.
  if (refresh) return;
  sleep(kCloseWaitMs);
  endProcess(0);
}

// With the helper object, the program deactivates and passes its connection, file and process id
// to RestartProcess, then waits five seconds and ends with 0. Without the helper, the interface
// and dictionary are reloaded inside this process.
void MainModule::RefreshDictionary() {
  kv::Steps steps;
  steps([&] { log(QStringLiteral("Start Refresh Dictionary Korvane Manager 2009.")); });
  std::shared_ptr<QObject> helper;
  try {
    helper = kv::com::createObject(QStringLiteral("Orbisca.Renfal"));
  } catch (const kv::AutomationError&) {
  }
  if (helper) {
    QString connection, path;
    qint64 process = 0;
    steps([&] { connection = getProperty(dictionary_.get(), QStringLiteral("dic_Connectionstring")).toString(); });
    // The running program's own file: started again as it is.
    steps([&] { path = programPath.isEmpty() ? QCoreApplication::applicationFilePath() : programPath; });
    steps([&] { process = QCoreApplication::applicationPid(); });
    steps([&] { DeactivateApplication(); });
    steps([&] {
      std::vector<kv::Value> args{kv::Value(connection), kv::Value(path), kv::Value(static_cast<std::int64_t>(process))};
      callByRef(helper.get(), QStringLiteral("RestartProcess"), args);
    });
    helper.reset();
    sleep(5000);
    endProcess(0);
  }
  FrmSplash* s = splash();
  steps([&] { s->show(); });
  steps([&] { s->InitAnim(); });
  steps([&] { kv::sys::setTopmost(s, true); });
  steps([&] { setProgress(QStringLiteral("Unload Interface...")); });
  steps([&] { s->repaint(); });
  steps([&] { UnloadMainLibrary(); });
  steps([&] { UnloadMainForm(); });
  steps([&] { setProgress(QStringLiteral("Refresh Dictionary")); });
  steps([&] { s->repaint(); });
  if (dictionary_) steps([&] { call(dictionary_.get(), QStringLiteral("dic_EndWork")); });
  dictionary_.reset();
  // Give memory back before the new dictionary and interface are loaded.
  sleep(1000);
  sleep(1000);
  // malloc_trim(0) hands freed heap memory back to the system; the one-second waits surround it
  // before anything is loaded again.
  steps([&] { malloc_trim(0); });
  sleep(1000);
  steps([&] { ActivateDictionaryLibrary(); });
  if (dictionary_) steps([&] { call(dictionary_.get(), QStringLiteral("dic_GetDictionaryState")); });
  steps([&] { setProgress(QStringLiteral("Load Interface...")); });
  steps([&] { splash()->repaint(); });
  bool loaded = false;
  steps([&] { loaded = LoadInterface(); });
  // mainForm_ is null here, so DeactivateApplication reads the refresh flag as false, sets
  // closing_ and ends the process itself.
  if (!loaded) {
    msgActivate(QStringLiteral("Error Load Interface.") + kCrLf + kTerminate);
    DeactivateApplication();
    endProcess(0);
  }
  steps([&] { unloadSplash(); });
  sleep(5000);
  steps([&] { log(QStringLiteral("End Refresh Dictionary Korvane Manager 2009.")); });
}

void MainModule::ShowAboutBox() {
  if (aboutHook) {
    aboutHook();
    return;
  }
  // Shown modally; the box is destroyed when exec() returns.
  FrmAbout about;
  about.exec();
}

// Reports no update, whatever the arguments.
bool MainModule::CheckUpdates(bool, bool) const { return false; }

// The stored procedure with @Action 3 lists the stored settings. The list is filtered to OwnerID
// equal to ownId_, which is 1003 when Main calls this. For each row the procedure runs again with
// @Action 2 and that row's OwnerID, RoleID, Major, Minor and Revision.
void MainModule::ClearUserSettings() {
  try {
    kv::ado::Command cmd;
    cmd.setCommandType(kv::ado::adCmdStoredProc);
    cmd.setCommandText(QStringLiteral("BW_UsersSettings"));
    cmd.setCommandTimeout(600);
    cmd.setActiveConnection(call(database_.get(), QStringLiteral("ConnStrToSQL")).toString());
    cmd.activeConnection()->setCursorLocation(kv::ado::adUseClient);
    // Parameters are fetched from the server, so the names indexed below must exist in the
    // procedure.
    cmd.parameters().refresh();
    cmd.parameters()[QStringLiteral("@Action")].setValue(kv::Value(std::int32_t(3)));
    kv::ado::RecordsetPtr rs = cmd.execute();
    if (!rs || rs->state() != 1) return;
    kv::Steps steps;
    steps([&] { rs->setFilter(QStringLiteral("OwnerID = ") + QString::number(ownId_)); });
    while (true) {
      bool eof = true;
      steps([&] { eof = rs->eof(); });
      if (eof) break;
      steps([&] {
        auto& p = cmd.parameters();
        p[QStringLiteral("@Action")].setValue(kv::Value(std::int32_t(2)));
        for (const char* f : {"OwnerID", "RoleID", "Major", "Minor", "Revision"})
          p[QStringLiteral("@") + QLatin1String(f)].setValue(rs->value(QLatin1String(f)));
        cmd.execute();
      });
      // A failed moveNext ends the loop; otherwise it would keep going over the same row.
      if (!steps([&] { rs->moveNext(); })) break;
    }
  } catch (const kv::AutomationError& e) {
    logError(e.number(), QStringLiteral("Ошибка получения данных о пользовательских настройках браузера. ") + kCrLf +
                             e.description());
  }
}

// A second signal during a close is ignored. Without a loaded interface the handler is reset to
// the default and the signal is raised again, so the process ends as the signal would end it.
void MainModule::closeOnSignal(int signo) {
  if (closing_) return;
  if (!mainForm_) {
    // No interface is loaded (start-up, a reload of the dictionaries): nothing to save,
    // and the signal ends the process as it always did.
    ::signal(signo, SIG_DFL);
    ::raise(signo);
    return;
  }
  // An active unload timer means a close was already asked for, unless it is pending for a
  // dictionary refresh; in that case the close request is still made.
  if (mainForm_->timerUnload().isActive() && !mainForm_->flagRefrshDic()) return;  // a close is on its way
  const QString name = signo == SIGTERM ? QStringLiteral("SIGTERM")
                      : signo == SIGHUP  ? QStringLiteral("SIGHUP")
                      : signo == SIGINT  ? QStringLiteral("SIGINT")
                                         : QString::number(signo);
  log(QStringLiteral("Korvane Manager 2009 closes on signal %1.").arg(name));
  // The request File > Exit makes: the close runs from the root window's timer, after
  // whatever the window thread is doing has returned; a later request before the
  // tick only arms the timer again.
  mainForm_->QueryUnload();
}

// Runs from the root window's timer, with no caller left to take an exit code, so ProcessExit is
// dropped after the hook has been told the code.
void MainModule::timerTick(bool refresh) {
  try {
    if (refresh) {
      RefreshDictionary();
    } else {
      DeactivateApplication();
      endProcess(0);
    }
  } catch (const ProcessExit&) {
  }
}

}  // namespace kv::shell
