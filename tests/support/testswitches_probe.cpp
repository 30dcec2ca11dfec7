// A probe the toolkit loads into a program of the suite for a test (tests/support/probes.h:
// QT_PLUGIN_PATH naming <build>/testplugins, QT_QPA_GENERIC_PLUGINS naming the probe in the
// program's environment; a bus that starts servers passes its own on). It sets the
// program's own in-process test hooks before the program runs; the program carries
// nothing for it and reads no switch of its own.
//   answerboxes:<answer>  every message box of the common service object is answered
//                         without being shown: "ok", "cancel", "yes", "no" or a number.
//   failclass:<ProgID>    creating that class fails (error 429); once per class.
//   shown:<file>          each window the program shows appends a line to <file>: its
//                         class, a tab and its title (a test waits for a window).
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QGenericPlugin>
#include <QWidget>

#include "components/component.h"
#include "vestrel/tessor.h"

namespace {

int answerFor(const QString& answer, const kv::vestrel::MessageRequest& r) {
  using namespace kv::vestrel;
  if (answer == QLatin1String("ok")) return vbOK;
  if (answer == QLatin1String("cancel")) return vbCancel;
  if (answer == QLatin1String("yes")) return vbYes;
  if (answer == QLatin1String("no")) return vbNo;
  bool ok = false;
  const int n = answer.toInt(&ok);
  if (ok) return n;
  return r.buttons == 4 ? vbYes : vbOK;
}

// Writes a line for every window shown, as it is shown.
class ShownWindows : public QObject {
 public:
  explicit ShownWindows(const QString& file) : file_(file) { QCoreApplication::instance()->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Show && o->isWidgetType() && static_cast<QWidget*>(o)->isWindow()) {
      QFile f(file_);
      if (f.open(QIODevice::WriteOnly | QIODevice::Append))
        f.write(QByteArray(o->metaObject()->className()) + '\t' + static_cast<QWidget*>(o)->windowTitle().toUtf8() + '\n');
    }
    return false;
  }

 private:
  QString file_;
};

// The toolkit deletes the objects create() returns when the application object is
// destroyed; a program that ends through exit() never destroys it, and the toolkit's own
// list of them goes with the static destructors. This list, which no destructor clears,
// keeps them reachable to the end (no leak report), without taking them from the toolkit.
QObject* volatile keptObjects[8] = {};  // volatile: no store to it is left out
int keptCount = 0;
QObject* kept(QObject* o) {
  if (keptCount < 8) keptObjects[keptCount++] = o;
  return o;
}

}  // namespace

class TestSwitchesProbe : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "testswitches_probe.json")
 public:
  // The object returned is deleted by the application when it ends; but for "shown" it
  // only marks the probe as loaded.
  QObject* create(const QString& key, const QString& argument) override {
    const QString arg = argument.trimmed();
    if (key.compare(QLatin1String("answerboxes"), Qt::CaseInsensitive) == 0) {
      kv::vestrel::Tessor::setMessageHook(
          [answer = arg.toLower()](const kv::vestrel::MessageRequest& r) { return answerFor(answer, r); });
    } else if (key.compare(QLatin1String("failclass"), Qt::CaseInsensitive) == 0 && !arg.isEmpty()) {
      kv::com::Registry::instance().setFailing(arg, true);
    } else if (key.compare(QLatin1String("shown"), Qt::CaseInsensitive) == 0 && !arg.isEmpty() &&
               QCoreApplication::instance()) {
      return kept(new ShownWindows(arg));
    } else {
      return nullptr;
    }
    return kept(new QObject);
  }
};

#include "testswitches_probe.moc"
