#include "vestrel/tessor.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QMutex>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <QPointer>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "registry/store.h"
#include "system/privatefile.h"
#include "vestrel/gridaccess.h"

namespace kv::vestrel {

namespace {

const QString kDefaultPrefix = QStringLiteral("Korvane_");
const QString kSettingsRoot = QStringLiteral("Software\\Korvane, Ltd.\\");
const QString kLayoutKey = QStringLiteral("Grid Layouts\\");

QMutex& logMutex() {
  static QMutex m;
  return m;
}

QMutex& hookMutex() {
  static QMutex m;
  return m;
}
Tessor::MessageHook& hook() {
  static Tessor::MessageHook h;
  return h;
}

// A log prefix names a file in the log folder and nothing else.
QString safePrefix(const QString& prefix) {
  const auto unsafe = [](QChar c) { return c == u'/' || c == u'\\' || c.unicode() < 0x20 || c == u':'; };
  if (!prefix.isEmpty() && !prefix.startsWith(u'.') && std::none_of(prefix.begin(), prefix.end(), unsafe)) return prefix;
  QString out;
  for (QChar c : prefix) out += unsafe(c) ? QChar(u'_') : c;
  while (out.startsWith(u'.')) out.remove(0, 1);
  return out.isEmpty() ? kDefaultPrefix : out;
}

int toIntOr(const kv::Value& v, int fallback) {
  if (v.isEmpty() || v.isNull()) return fallback;
  return v.toInt32Or(fallback);
}

// The local time of one second, formatted once for all the entries within it.
struct LocalSecond {
  qint64 at = std::numeric_limits<qint64>::min();  // seconds since the epoch
  QByteArray stamp;                                 // "yyyy-MM-dd hh:mm:ss"
  QString day;                                      // "yyyyMMdd"
};

// A log file kept open for the next entries. It is opened again on a new day, or when
// the file at its path was removed or replaced (rotated) meanwhile; the data folder is
// looked up then.
struct OpenLog {
  int fd = -1;
  QString day;
  QByteArray path;  // encoded for the file system
  dev_t device = 0;
  ino_t inode = 0;

  OpenLog() = default;
  OpenLog(const OpenLog&) = delete;
  OpenLog& operator=(const OpenLog&) = delete;
  ~OpenLog() { close(); }

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool isCurrent(const QString& today) const {
    if (fd < 0 || day != today) return false;
    struct stat st;
    return ::stat(path.constData(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
  }
  bool open(const QString& prefix, const QString& today) {
    close();
    const QString file = Tessor::logFolder() + u'/' + prefix + today + QStringLiteral(".log");
    // Created for the user alone, in a folder of theirs: the log holds deals and names.
    if (!kv::sys::appendPrivate(file, {})) return false;
    path = QFile::encodeName(file);
    fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      close();
      return false;
    }
    device = st.st_dev;
    inode = st.st_ino;
    day = today;
    return true;
  }
};

// What the log writers share; used under logMutex() only.
struct LogFiles {
  LocalSecond current;
  std::map<QString, OpenLog> open;  // by file name prefix

  const LocalSecond& second(qint64 msecs) {
    const qint64 at = msecs >= 0 ? msecs / 1000 : (msecs - 999) / 1000;
    if (at != current.at) {
      const QDateTime t = QDateTime::fromMSecsSinceEpoch(at * 1000);
      current.at = at;
      current.stamp = t.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toUtf8();
      current.day = t.date().toString(QStringLiteral("yyyyMMdd"));
    }
    return current;
  }
};

LogFiles& logFiles() {
  static LogFiles files;
  return files;
}

// Every item maskSecrets() replaces holds a "=" and "pwd" or "password" in any case,
// so a "w" after a "p" or an "s" (or the long s, which matches "s" without regard to
// case). Text without them cannot hold a secret and skips the expression.
bool mayHoldSecret(const QString& text) {
  if (!text.contains(u'=')) return false;
  const QChar* c = text.constData();
  for (qsizetype i = 1; i < text.size(); ++i) {
    if (c[i] != u'w' && c[i] != u'W') continue;
    const char16_t before = c[i - 1].unicode();
    if (before == u'p' || before == u'P' || before == u's' || before == u'S' || before == 0x017F) return true;
  }
  return false;
}

QString layoutPath(const QString& section) { return kSettingsRoot + kLayoutKey + section; }

}  // namespace

Tessor::Tessor(QObject* parent) : QObject(parent) {}
Tessor::~Tessor() = default;

// --- Log ---------------------------------------------------------------------------

QString Tessor::logFileName() const { return prefix_; }
void Tessor::setLogFileName(const QString& prefix) { prefix_ = prefix; }

QString Tessor::logFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Korvane/Logs");
}

QString Tessor::logFilePath() const {
  return logFolder() + u'/' + safePrefix(prefix_) + QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) +
         QStringLiteral(".log");
}

QString Tessor::maskSecrets(const QString& text) {
  // An item of a connection string: name = value up to the next ";", or a quoted or
  // braced value ("Password=", "PWD=", "Database Password=" ...).
  static const QRegularExpression secret(
      QStringLiteral(R"((\b(?:password|pwd)\s*=\s*)("[^"]*"|'[^']*'|\{[^}]*\}|[^;\r\n]*))"),
      QRegularExpression::CaseInsensitiveOption);
  if (!mayHoldSecret(text)) return text;
  QString out = text;
  out.replace(secret, QStringLiteral("\\1****"));
  return out;
}

bool Tessor::writeEntry(const QString& text) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // Continuation lines are indented so that every entry starts with its time stamp.
  QString body = maskSecrets(text);
  if (body.contains(u'\r') || body.contains(u'\n')) {
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
    body.replace(u'\n', QStringLiteral("\n\t"));
  }
  const QByteArray bytes = body.toUtf8();
  const QString prefix = safePrefix(prefix_);

  QMutexLocker lock(&logMutex());
  LogFiles& files = logFiles();
  const LocalSecond& second = files.second(now);
  const int ms = static_cast<int>(now - second.at * 1000);
  QByteArray line;
  line.reserve(second.stamp.size() + 6 + bytes.size());
  line += second.stamp;
  line += '.';
  line += char('0' + ms / 100);
  line += char('0' + ms / 10 % 10);
  line += char('0' + ms % 10);
  line += ' ';
  line += bytes;
  line += '\n';
  // Each entry is one appending write, readable by others as soon as it returns, and
  // writers of the same file keep their lines whole.
  OpenLog& log = files.open[prefix];
  if (!log.isCurrent(second.day) && !log.open(prefix, second.day)) return false;
  return kv::sys::writeAll(log.fd, line);
}

bool Tessor::StoreMessageToLog(const QString& Text) { return writeEntry(Text); }

bool Tessor::StoreErrorToLog(qint32 Number, const QString& Text) {
  return writeEntry(QStringLiteral("Error %1: %2").arg(Number).arg(Text));
}

// --- Message boxes ---------------------------------------------------------------------

void Tessor::setMessageHook(MessageHook h) {
  QMutexLocker lock(&hookMutex());
  hook() = std::move(h);
}

int Tessor::MsgActivate(const kv::Value& Text, const kv::Value& Buttons, const kv::Value& Icon,
                        const kv::Value& DefaultButton, const kv::Value& Owner, const kv::Value& Caption,
                        const kv::Value&, const kv::Value&) {
  MessageRequest r;
  r.text = Text.toStringOr();
  r.buttons = toIntOr(Buttons, 1);
  r.icon = toIntOr(Icon, 1);
  r.defaultButton = toIntOr(DefaultButton, 1);
  r.caption = Caption.toStringOr();
  QObject* owner = Owner.isObject() ? Owner.toObject() : nullptr;
  return msgActivate(r, owner);
}

int Tessor::msgActivate(const MessageRequest& request, QObject* owner) {
  {
    MessageHook h;
    {
      QMutexLocker lock(&hookMutex());
      h = hook();
    }
    if (h) return h(request);
  }
  QCoreApplication* app = QCoreApplication::instance();
  if (!qobject_cast<QApplication*>(app)) return request.buttons == 4 ? vbNo : vbCancel;
  if (QThread::currentThread() != app->thread()) {
    // Boxes live on the GUI thread; a caller on another thread waits for the answer.
    int answer = request.buttons == 4 ? vbNo : vbCancel;
    QPointer<QObject> guardedOwner(owner);
    QMetaObject::invokeMethod(
        app, [&] { answer = showBox(request, guardedOwner.data()); }, Qt::BlockingQueuedConnection);
    return answer;
  }
  return showBox(request, owner);
}

int Tessor::showBox(const MessageRequest& request, QObject* owner) {

  QMessageBox box(qobject_cast<QWidget*>(owner));
  box.setWindowTitle(request.caption.isEmpty() ? QStringLiteral("Korvane") : request.caption);
  box.setText(request.text);
  QMessageBox::Icon icon = QMessageBox::Information;
  switch (request.icon) {
    case 2: icon = QMessageBox::Warning; break;
    case 3: icon = QMessageBox::Question; break;
    case 4: icon = QMessageBox::Critical; break;
    default: break;
  }
  if (request.buttons == 3) icon = QMessageBox::Critical;
  box.setIcon(icon);

  QPushButton* first = nullptr;
  QPushButton* second = nullptr;
  int firstAnswer = vbOK, secondAnswer = vbCancel;
  if (request.buttons == 2) {
    first = box.addButton(QMessageBox::Ok);
    second = box.addButton(QMessageBox::Cancel);
  } else if (request.buttons == 4) {
    first = box.addButton(QMessageBox::Yes);
    second = box.addButton(QMessageBox::No);
    firstAnswer = vbYes;
    secondAnswer = vbNo;
  } else {
    first = box.addButton(QMessageBox::Ok);
  }
  box.setDefaultButton(request.defaultButton == 2 && second ? second : first);
  box.setEscapeButton(second ? second : first);
  box.exec();
  return box.clickedButton() == first || !second ? firstAnswer : secondAnswer;
}

// --- Property collections ------------------------------------------------------------------

QObject* Tessor::GetKMProperties() { return new KMProperties; }
QObject* Tessor::GetKMProperty() { return new KMProperty; }
std::shared_ptr<KMProperties> Tessor::newProperties() { return std::make_shared<KMProperties>(); }

// --- Settings ----------------------------------------------------------------------------

QString Tessor::settingsRoot() const { return kSettingsRoot; }

kv::Value Tessor::ReadSetting(const QString& Section, const QString& Key, const kv::Value&, const kv::Value& Default) {
  return kv::reg::Store().read(Section, Key, Default);
}

void Tessor::WriteSetting(const QString& Section, const QString& Key, const kv::Value& Value) {
  kv::reg::Store().write(Section, Key, Value);
}

kv::Value Tessor::ReadSection(const QString& Section) {
  const auto values = kv::reg::Store().values(Section);
  if (values.empty()) return {};
  kv::Array a(0, 1, 0, static_cast<std::int32_t>(values.size()) - 1);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto j = static_cast<std::int32_t>(i);
    a.at(0, j) = kv::Value(values[i].first);
    a.at(1, j) = values[i].second;
  }
  return kv::Value(std::move(a));
}

// --- Grids ------------------------------------------------------------------------------

void Tessor::StoreGridLayout(QObject* Grid, const QString& Section) {
  const QString layout = gridAccess(Grid)->layout();
  kv::reg::Store().write(layoutPath(Section), QStringLiteral("Layout"), kv::Value(layout));
}

void Tessor::SaveGridLayout(QObject* Grid, const QString& Section) { StoreGridLayout(Grid, Section); }

void Tessor::LoadGridLayout(QObject* Grid, const QString& Section) {
  auto access = gridAccess(Grid);
  const auto stored = kv::reg::Store().read(layoutPath(Section), QStringLiteral("Layout"));
  if (!stored || !stored->isString() || stored->toString().isEmpty()) return;
  access->restoreLayout(stored->toString());
}

void Tessor::RestoreGridLayout(QObject* Grid, const QString& Section) { LoadGridLayout(Grid, Section); }

void Tessor::SortByColumn(const kv::Value& Order, QObject* Grid, const kv::Value& Column) {
  const int order = Order.toInt32();
  gridAccess(Grid)->sortByColumn(Column, order > 0 ? 1 : (order < 0 ? -1 : 0));
}

void Tessor::CopyGridRows(QObject* Grid, const kv::Value& Flag) {
  const bool selectedOnly = Flag.isEmpty() || Flag.isNull() ? true : Flag.toBoolOr(true);
  gridAccess(Grid)->copyRows(selectedOnly);
}

}  // namespace kv::vestrel
