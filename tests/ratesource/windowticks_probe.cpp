// A probe the toolkit loads into a program of the suite for a test: with QT_PLUGIN_PATH
// naming <build>/testplugins and QT_QPA_GENERIC_PLUGINS=windowticks:<file> in its
// environment (a bus that starts servers passes its own on), the program's GUI thread
// appends each gap of its timers longer than 100 ms to "<file>.<pid>" as "<end on the
// monotonic clock in ms> <gap in ms> <of it asleep, in ms>", after a first line with
// gap 0 (asleep -1 where the kernel keeps no times of threads). The program itself
// carries nothing for it.
#include <QCoreApplication>
#include <QFile>
#include <QGenericPlugin>

#include "windowticks.h"

namespace {

class GapFile : public QObject {
 public:
  explicit GapFile(const QString& file)
      : path_(QStringLiteral("%1.%2").arg(file).arg(QCoreApplication::applicationPid())),
        ticks_([this](qint64 endMs, qint64 gapMs, qint64 asleepMs) {
          QFile f(path_);
          if (f.open(QIODevice::Append))
            f.write(QByteArray::number(endMs) + ' ' + QByteArray::number(gapMs) + ' ' + QByteArray::number(asleepMs) + '\n');
        }) {}

 private:
  QString path_;
  kvtest::WindowTicks ticks_;
};

}  // namespace

class WindowTicksProbe : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "windowticks_probe.json")
 public:
  // Kept by the application until it ends.
  QObject* create(const QString& key, const QString& file) override {
    if (key.compare(QLatin1String("windowticks"), Qt::CaseInsensitive) != 0 || file.isEmpty()) return nullptr;
    return new GapFile(file);
  }
};

#include "windowticks_probe.moc"
