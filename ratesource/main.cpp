// Ostrel: the rate source. Started by the session bus on the first creation of
// Ostrel.BaseClass; every creating client gets a BaseClass object with a rates window
// of its own, whose events travel back to that client. The process ends a while after
// its last object is released.
#include <QApplication>
#include <QTextStream>
#include <QTimer>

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

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QCoreApplication::setApplicationName(QStringLiteral("Ostrel"));
  QCoreApplication::setApplicationVersion(QStringLiteral("%1.%2.%3")
                                              .arg(kv::ostrel::BaseClass::kMajor)
                                              .arg(kv::ostrel::BaseClass::kMinor)
                                              .arg(kv::ostrel::BaseClass::kRevision));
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
