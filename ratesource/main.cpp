// Ostrel: the rate source. Started by the session bus on the first creation of
// Ostrel.BaseClass; every creating client gets a BaseClass object with a rates window
// of its own, whose events travel back to that client. The process ends a while after
// its last object is released.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>
#include <QTimer>

#include <memory>

#include "baseclass.h"
#include "components/dbus.h"
#include "frmrate.h"
#include "frmrateinverted.h"
#include "widgets/toolbar.h"

namespace {

// Test switch KV_OSTREL_TEST_INVERTED_EDITOR: a new rates window opens the inverted-list
// editor from its toolbar once and closes it again, as a user would, so that a test
// driving the program over the bus sees the editor restore and save its grid layout.
void openAndCloseInvertedEditor(kv::ostrel::frmRate* window) {
  QTimer::singleShot(0, window, [window] {
    // Runs inside the editor's modal loop.
    QTimer::singleShot(0, window, [window] {
      if (auto* editor = window->InvertedEditor()) editor->accept();
    });
    if (auto* tool = window->MainMenu()->tool(QStringLiteral("ID_ConfugireInverted"))) window->MainMenu_ToolClick(tool);
  });
}

// Test switch KV_OSTREL_TEST_TICKS=<file>: the window thread runs a 20 ms timer and
// appends to "<file>.<pid>" each gap between two of its ticks longer than 100 ms, as
// "<end on the monotonic clock in ms> <gap in ms>" (a first line with gap 0 at the
// start), so that a test sees how long the rates windows were held while it had the
// bus stopped.
void noteWindowGaps(const QString& file) {
  auto* timer = new QTimer(qApp);
  auto since = std::make_shared<QElapsedTimer>();
  const QString path = QStringLiteral("%1.%2").arg(file).arg(QCoreApplication::applicationPid());
  const auto note = [since, path](qint64 gap) {
    QFile f(path);
    if (f.open(QIODevice::Append))
      f.write(QByteArray::number(since->msecsSinceReference()) + ' ' + QByteArray::number(gap) + '\n');
  };
  since->start();
  note(0);
  QObject::connect(timer, &QTimer::timeout, [since, note] {
    if (const qint64 gap = since->restart(); gap > 100) note(gap);
  });
  timer->start(20);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QCoreApplication::setApplicationName(QStringLiteral("Ostrel"));
  QCoreApplication::setApplicationVersion(QStringLiteral("%1.%2.%3")
                                              .arg(kv::ostrel::BaseClass::kMajor)
                                              .arg(kv::ostrel::BaseClass::kMinor)
                                              .arg(kv::ostrel::BaseClass::kRevision));
  if (const QString ticks = qEnvironmentVariable("KV_OSTREL_TEST_TICKS"); !ticks.isEmpty()) noteWindowGaps(ticks);
  const bool editorRoundTrip = qEnvironmentVariableIsSet("KV_OSTREL_TEST_INVERTED_EDITOR");
  kv::com::DBusServer server(QStringLiteral("Ostrel.BaseClass"), [editorRoundTrip] {
    auto* object = new kv::ostrel::BaseClass();
    if (editorRoundTrip && object->window()) openAndCloseInvertedEditor(object->window());
    return object;
  });
  server.setIdleExitMs(10000);
  if (!server.start()) {
    QTextStream(stderr) << "Ostrel: " << server.errorString() << "\n";
    return 1;
  }
  const int code = app.exec();
  server.close();  // nothing of the objects is left pending on the bus at exit
  return code;
}
