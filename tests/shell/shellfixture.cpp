/*
 * Provides the shared set-up for the shell tests. baseDatabase builds one seeded demo database per
 * process, freshDatabase copies it for each test, and exec and scalar each run one statement on a
 * database file. registerMakers binds factory names to the linked classes. MessageLog and
 * RunningSuite set static hooks in their constructors and clear them in their destructors, so a
 * later instance replaces an earlier one's hook.
 */
#include "shellfixture.h"

#include <QPainter>

#include "automation/error.h"
#include "components/dispatch.h"
#include "support/demodatabase.h"

namespace shelltest {

TestControl::TestControl(QWidget* parent) : QWidget(parent) {
  // Without auto-fill the Window colour set below would not be painted behind the widget.
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(0xF4, 0xF7, 0xFB));
  setPalette(p);
}

void TestControl::setCaption(const QString& c) {
  caption_ = c;
  update();
}

void TestControl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(QColor(0x1F, 0x3A, 0x68));
  // A one-pixel pen draws one pixel past right and bottom, so -5 keeps a 4-pixel margin on every
  // side: a 100x50 widget gets an outline from 4 to 95 across and 4 to 45 down.
  p.drawRect(rect().adjusted(4, 4, -5, -5));
  p.drawText(rect(), Qt::AlignCenter, caption_.isEmpty() ? QStringLiteral("Test control") : caption_);
}

QString baseDatabase() {
  // The lambda runs once, on the first call; every later call returns the same path, so tests
  // change only the copies from freshDatabase.
  static const QString path = [] {
    kv::db::DemoOptions o;
    o.liveDeals = 300;
    o.archiveDeals = 50;
    o.extraUser = QStringLiteral("tester");
    const QString p = kvtest::sandboxDemoDatabase(QStringLiteral("base-deals.db"), o);
    // Role 0 has to exist for the "zero" user inserted below.
    exec(p, QStringLiteral("INSERT INTO Roles (RoleID, RoleName) VALUES (0, 'No role')"));
    const char* insert =
        "INSERT INTO Staff (StaffID, ShortName, FullName, UserName, RoleID, DeskID, IsTrader) VALUES (?, ?, ?, ?, ?, NULL, 0)";
    // The apostrophes travel as bound parameters, not in the SQL text; the five values fill the
    // placeholders in order.
    exec(p, QString::fromLatin1(insert),
         {kv::Value(QStringLiteral("U7")), kv::Value(QStringLiteral("O'BRIEN")), kv::Value(QStringLiteral("Sean O'Brien")),
          kv::Value(QStringLiteral("o'brien")), kv::Value(std::int32_t(2))});
    exec(p, QString::fromLatin1(insert),
         {kv::Value(QStringLiteral("U8")), kv::Value(QStringLiteral("ZERO")), kv::Value(QStringLiteral("Zero Role")),
          kv::Value(QStringLiteral("zero")), kv::Value(std::int32_t(0))});
    return p;
  }();
  return path;
}

QString freshDatabase() {
  // Each call gets a new name (deals-1.db, deals-2.db, ...); the remove comes first because
  // QFile::copy will not overwrite an existing file.
  static int n = 0;
  const QString p = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("deals-%1.db").arg(++n));
  QFile::remove(p);
  QFile::copy(baseDatabase(), p);
  return p;
}

QString connectionFor(const QString& db, const QString& user) {
  return kv::db::connectionStringFor(db) + QStringLiteral(";User ID=") + user;
}

void exec(const QString& db, const QString& sql, const std::vector<kv::Value>& params) {
  kv::ado::Connection c;
  c.open(kv::db::connectionStringFor(db));
  c.execute(sql, params);
}

int scalar(const QString& db, const QString& sql, const std::vector<kv::Value>& params) {
  kv::ado::Connection c;
  c.open(kv::db::connectionStringFor(db));
  auto rs = c.execute(sql, params);
  // Reads the first column of the result as a 32-bit integer.
  return rs->value(0).toInt32();
}

void registerMakers() {
  auto& r = kv::com::Registry::instance();
  r.registerFactory(QStringLiteral("Vestrel.Tessor"), [] { return new kv::vestrel::Tessor; });
  r.registerFactory(QStringLiteral("Marlowin.Pellago"), [] { return new kv::marlowin::Pellago; });
  r.registerFactory(QStringLiteral("Quendel.Lexorin"), [] { return new kv::quendel::Lexorin; });
  r.registerFactory(QStringLiteral("Sarnova.Veyla"), [] { return new kv::sarnova::Veyla; });
  r.registerFactory(QStringLiteral("Orbisca.Renfal"), [] { return new kv::orbisca::Renfal; });
  r.registerFactory(QStringLiteral("Test.Control"), [] { return new TestControl; });
  // Clears failure flags a previous test may have set, including "PendrelSQL.Pendrel", which is
  // not registered here.
  for (const char* p : {"Vestrel.Tessor", "Marlowin.Pellago", "Quendel.Lexorin", "Sarnova.Veyla", "Orbisca.Renfal",
                        "Test.Control", "PendrelSQL.Pendrel"})
    r.setFailing(QLatin1String(p), false);
}

MessageLog::MessageLog() {
  kv::vestrel::Tessor::setMessageHook([this](const kv::vestrel::MessageRequest& m) {
    texts << m.text;
    if (answers.empty()) return 1;
    const int a = answers.front();
    answers.pop_front();
    return a;
  });
}

// The hook captures this, so it must be cleared before the log goes.
MessageLog::~MessageLog() { kv::vestrel::Tessor::setMessageHook({}); }

RunningSuite::RunningSuite(const QString& db) {
  // db is captured by value so the hook keeps the path after the constructor returns.
  kv::marlowin::Pellago::setDialogHook([db](kv::marlowin::LogonDialog& d) {
    d.setConnectionString(kv::db::connectionStringFor(db));
    d.setUserName(QStringLiteral("tester"));
    return d.tryAccept();
  });
  // No-op hooks, so that Main's calls to terminate or sleep do nothing.
  m.terminateHook = [](int) {};
  m.sleepHook = [](int) {};
  // msgs is declared before m, so its message hook is in place while Main runs; an empty result
  // counts as a successful start.
  started = !m.Main({}).has_value();
}

RunningSuite::~RunningSuite() { kv::marlowin::Pellago::setDialogHook({}); }

QObject* reportControl(kv::shell::HostWindow* window) {
  auto* site = window ? qobject_cast<kv::shell::ControlSite*>(window->Controls(QStringLiteral("Pendrel1"))) : nullptr;
  return site ? site->control() : nullptr;
}

QObject* reportTool(QObject* control, const char* key) {
  // Uses the first child whose class name ends in "::Toolbar"; returns null when there is none.
  for (QObject* o : control->findChildren<QObject*>())
    if (QByteArray(o->metaObject()->className()).endsWith("::Toolbar"))
      return kv::com::call(o, QStringLiteral("Tools"), {kv::Value(QString::fromLatin1(key))}).toObject();
  return nullptr;
}

QString mainLog() {
  QString all;
  const QDir dir(kv::vestrel::Tessor::logFolder());
  // Sorting by name concatenates the files in name order.
  for (const QString& f : dir.entryList({QStringLiteral("KorvaneManager2009_*.log")}, QDir::Files, QDir::Name)) {
    QFile file(dir.filePath(f));
    if (file.open(QIODevice::ReadOnly)) all += QString::fromUtf8(file.readAll()).replace(QStringLiteral("\n\t"), QStringLiteral("\r\n"));
  }
  return all;
}

void clearLogs() {
  QDir dir(kv::vestrel::Tessor::logFolder());
  for (const QString& f : dir.entryList(QDir::Files)) dir.remove(f);
}

}  // namespace shelltest
