// A probe the toolkit loads into the rate source for a test: with QT_PLUGIN_PATH naming
// <build>/testplugins and QT_QPA_GENERIC_PLUGINS=invertededitor in its environment (a
// bus that starts servers passes its own on), every new rates window opens the
// inverted-list editor from its toolbar once and closes it again, as a user would, so
// that the test sees the editor restore and save its grid layout. The program itself
// carries nothing for it.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QGenericPlugin>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <vector>

namespace {

// The rates window's class and the caption of its tool that opens the editor.
constexpr const char* kRatesWindow = "kv::ostrel::frmRate";
const QString kEditorTool = QStringLiteral("Confugire Inverted");

class EditorRoundTrip : public QObject {
 public:
  EditorRoundTrip() {
    // Rates windows are made (hidden) when a client creates a rate-source object: look
    // for new ones often.
    connect(&scan_, &QTimer::timeout, this, &EditorRoundTrip::scan);
    scan_.start(20);
  }

 private:
  void scan() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (!w->inherits(kRatesWindow) || seen(w)) continue;
      done_.emplace_back(w);
      QAction* tool = nullptr;
      for (QAction* a : w->findChildren<QAction*>())
        if (a->text() == kEditorTool) tool = a;
      if (!tool) continue;
      // The editor runs a modal loop: it is closed from inside that loop.
      QTimer::singleShot(0, w, [tool = QPointer<QAction>(tool)] {
        QTimer::singleShot(0, qApp, [] {
          if (auto* editor = qobject_cast<QDialog*>(QApplication::activeModalWidget())) editor->accept();
        });
        if (tool) tool->trigger();
      });
    }
  }
  bool seen(QWidget* w) {
    std::erase_if(done_, [](const QPointer<QWidget>& p) { return p.isNull(); });
    for (const QPointer<QWidget>& p : done_)
      if (p == w) return true;
    return false;
  }

  QTimer scan_;
  std::vector<QPointer<QWidget>> done_;
};

}  // namespace

class InvertedEditorProbe : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "invertededitor_probe.json")
 public:
  // Kept by the application until it ends.
  QObject* create(const QString& key, const QString&) override {
    if (key.compare(QLatin1String("invertededitor"), Qt::CaseInsensitive) != 0 || !qobject_cast<QApplication*>(qApp))
      return nullptr;
    return new EditorRoundTrip();
  }
};

#include "invertededitor_probe.moc"
