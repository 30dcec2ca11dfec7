#pragma once
// Shared set-up of the main-program tests: a small deal database per test, the
// maker's objects registered from the libraries linked into the test (so their test
// hooks apply), recorded message boxes and a test control.

#include <QDir>
#include <QFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <deque>
#include <functional>
#include <vector>

#include "ado/connection.h"
#include "components/component.h"
#include "database/demodata.h"
#include "marlowin/logon.h"
#include "marlowin/pellago.h"
#include "orbisca/renfal.h"
#include "quendel/lexorin.h"
#include "shell/hostwindow.h"
#include "shell/mainmod.h"
#include "sarnova/veyla.h"
#include "testenv.h"
#include "vestrel/tessor.h"

namespace shelltest {

// A control for host windows: a caption, an event with a by-reference parameter.
class TestControl : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString Caption READ caption WRITE setCaption)
 public:
  explicit TestControl(QWidget* parent = nullptr);
  QString caption() const { return caption_; }
  void setCaption(const QString& c);
  // Raises Changed(Code); returns the code after the handlers ran.
  int raise(int code) {
    emit Changed(code);
    return code;
  }

 signals:
  void Changed(int& Code);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString caption_;
};

// A script host that only records the procedures it is asked to run; `onRun` may
// change the collection passed as the one argument.
class RecordingHost : public QObject {
  Q_OBJECT
 public:
  QStringList calls;
  std::function<void(const QString&, QObject*)> onRun;
  Q_INVOKABLE kv::Value Run(const QString& p) { return record(p, {}); }
  Q_INVOKABLE kv::Value Run(const QString& p, const kv::Value& a1) { return record(p, a1); }
  Q_INVOKABLE void AddCode(const QString&) {}
  Q_INVOKABLE void AddObject(const QString&, QObject*) {}
  Q_INVOKABLE void RemoveObject(const QString& n) { removed << n; }
  QStringList removed;

 private:
  kv::Value record(const QString& p, const kv::Value& a1) {
    calls << p;
    if (onRun) onRun(p, a1.isObject() ? a1.toObject() : nullptr);
    return {};
  }
};

// The base database (built once per process): demo data plus the users "tester"
// (role 32), "o'brien" (role 2) and "zero" (role 0).
QString baseDatabase();
// A fresh copy for one test.
QString freshDatabase();
QString connectionFor(const QString& db, const QString& user);
// Runs one statement on a database (test set-up).
void exec(const QString& db, const QString& sql, const std::vector<kv::Value>& params = {});
int scalar(const QString& db, const QString& sql, const std::vector<kv::Value>& params = {});

// Registers Vestrel.Tessor, Marlowin.Pellago, Quendel.Lexorin, Sarnova.Veyla,
// Orbisca.Renfal and Test.Control from the linked libraries; clears failures.
void registerMakers();

// Message boxes answered without a user; the texts are kept.
struct MessageLog {
  QStringList texts;
  std::deque<int> answers;  // 1 (OK) when empty
  MessageLog();
  ~MessageLog();
};

// The program started up to its interface, logged on to `db` as "tester" through the
// log-on dialog, whose hook stays until the suite goes.
struct RunningSuite {
  explicit RunningSuite(const QString& db);
  ~RunningSuite();
  MessageLog msgs;
  kv::shell::MainModule m;
  bool started = false;
};

// The analysis control of a report window, and one of its toolbar tools reached by
// name.
QObject* reportControl(kv::shell::HostWindow* window);
QObject* reportTool(QObject* control, const char* key);

// Today's log of the main program.
QString mainLog();
void clearLogs();

}  // namespace shelltest
