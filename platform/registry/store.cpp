#include "registry/store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace kv::reg {

namespace {

// Inside the QSettings file every name part is escaped so that "/" and "\" never
// reach QSettings' own group splitting. Value names carry the prefix "%v", so that a
// value and a sub-key of the same name stay apart (QSettings removes both together);
// the key marker cannot be produced by escaping either (a literal "%" becomes "%25").
const QString kKeyMarker = QStringLiteral("%00");     // "this key exists"
const QString kValuePrefix = QStringLiteral("%v");

QMutex& stateMutex() {
  static QMutex m;
  return m;
}
QString& folderOverride() {
  static QString s;
  return s;
}
QSet<QString>& resetFiles() {
  static QSet<QString> s;
  return s;
}

QString escapePart(const QString& name) {
  QString out;
  out.reserve(name.size());
  for (QChar c : name) {
    if (c == u'%') out += QStringLiteral("%25");
    else if (c == u'/') out += QStringLiteral("%2F");
    else if (c == u'\\') out += QStringLiteral("%5C");
    else out += c;
  }
  return out;
}

QString unescapePart(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == u'%' && i + 2 < text.size()) {
      const QString code = text.mid(i + 1, 2).toUpper();
      if (code == QLatin1String("25")) { out += u'%'; i += 2; continue; }
      if (code == QLatin1String("2F")) { out += u'/'; i += 2; continue; }
      if (code == QLatin1String("5C")) { out += u'\\'; i += 2; continue; }
    }
    out += text[i];
  }
  return out;
}

QString escapeValueName(const QString& name) { return kValuePrefix + escapePart(name); }
bool isValueEntry(const QString& stored) { return stored.startsWith(kValuePrefix); }
QString unescapeValueName(const QString& stored) { return unescapePart(stored.mid(kValuePrefix.size())); }

// The file format: a JSON object whose "values" map each QSettings key to the typed
// text of the value. Anything else is an unreadable file.
bool readHive(QIODevice& device, QSettings::SettingsMap& map) {
  const QByteArray data = device.readAll();
  if (data.trimmed().isEmpty()) return true;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
  bool ok = error.error == QJsonParseError::NoError && doc.isObject() &&
            doc.object().value(QStringLiteral("format")).toString() == QLatin1String("korvane-registry") &&
            doc.object().value(QStringLiteral("values")).isObject();
  QSettings::SettingsMap parsed;
  if (ok) {
    const QJsonObject values = doc.object().value(QStringLiteral("values")).toObject();
    for (auto it = values.begin(); it != values.end() && ok; ++it) {
      if (!it.value().isString() || !Store::decode(it.value().toString())) ok = false;
      else parsed.insert(it.key(), it.value().toString());
    }
  }
  if (ok) {
    map = std::move(parsed);
    return true;
  }
  // Set the unreadable file aside and start the hive empty: the program runs on its
  // defaults and the old file stays for inspection.
  if (auto* file = qobject_cast<QFile*>(&device)) {
    const QString name = file->fileName();
    const QString aside = name + QStringLiteral(".corrupt");
    QFile::remove(aside);
    QFile::rename(name, aside);
    QMutexLocker lock(&stateMutex());
    resetFiles().insert(QFileInfo(name).absoluteFilePath());
  }
  qWarning("registry: unreadable settings file was set aside; defaults are used");
  map.clear();
  return true;
}

bool writeHive(QIODevice& device, const QSettings::SettingsMap& map) {
  QJsonObject values;
  for (auto it = map.begin(); it != map.end(); ++it) values.insert(it.key(), it.value().toString());
  QJsonObject root;
  root.insert(QStringLiteral("format"), QStringLiteral("korvane-registry"));
  root.insert(QStringLiteral("version"), 1);
  root.insert(QStringLiteral("values"), values);
  const QByteArray data = QJsonDocument(root).toJson(QJsonDocument::Indented);
  return device.write(data) == data.size();
}

QSettings::Format hiveFormat() {
  static const QSettings::Format format =
      QSettings::registerFormat(QStringLiteral("kvreg"), readHive, writeHive, Qt::CaseSensitive);
  return format;
}

QString hiveFileName(Hive hive) {
  return hive == Hive::CurrentUser ? QStringLiteral("user.kvreg") : QStringLiteral("machine.kvreg");
}

// Finds the stored spelling of `name` among `candidates` (escaped), without case.
QString matchStored(const QStringList& candidates, const QString& escapedWanted) {
  // The escapes compare without case too, which is harmless (hex digits).
  for (const QString& c : candidates)
    if (c.compare(escapedWanted, Qt::CaseInsensitive) == 0) return c;
  return {};
}

// Resolves a path to the stored QSettings group ("a/b/c"); nothing when a part is
// missing. With `create`, missing parts are created with the spelling given.
std::optional<QString> resolve(QSettings& s, const QStringList& parts, bool create) {
  QString group;
  for (const QString& part : parts) {
    s.beginGroup(group);
    const QStringList children = s.childGroups();
    s.endGroup();
    QString stored = matchStored(children, escapePart(part));
    if (stored.isEmpty()) {
      if (!create) return std::nullopt;
      stored = escapePart(part);
    }
    group = group.isEmpty() ? stored : group + u'/' + stored;
    if (create) {
      const QString marker = group + u'/' + kKeyMarker;
      if (!s.contains(marker)) s.setValue(marker, QStringLiteral("E:"));
    }
  }
  return group;
}

void syncOrRaise(QSettings& s) {
  s.sync();
  if (s.status() == QSettings::AccessError)
    kv::raise(ErrorWriteFailed, QStringLiteral("Cannot write the settings file %1").arg(s.fileName()));
}

bool isDigits(const QString& s) {
  if (s.isEmpty()) return false;
  return std::all_of(s.begin(), s.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Store::Store(Hive hive) : hive_(hive) {}

void Store::setFolderOverride(const QString& folder) {
  QMutexLocker lock(&stateMutex());
  folderOverride() = folder;
}

QString Store::filePath(Hive hive) {
  QString folder;
  {
    QMutexLocker lock(&stateMutex());
    folder = folderOverride();
  }
  if (folder.isEmpty())
    folder = QStandardPaths::writableLocation(QStandardPaths::ConfigLocation) + QStringLiteral("/Korvane");
  QDir().mkpath(folder);
  return folder + u'/' + hiveFileName(hive);
}

QString Store::filePath() const { return filePath(hive_); }

bool Store::wasReset(Hive hive) {
  const QString path = QFileInfo(filePath(hive)).absoluteFilePath();
  QMutexLocker lock(&stateMutex());
  return resetFiles().contains(path);
}

QStringList Store::splitPath(const QString& path) {
  QStringList parts = path.split(u'\\', Qt::SkipEmptyParts);
  return parts;
}

bool Store::keyExists(const QString& path) const {
  QSettings s(filePath(), hiveFormat());
  return resolve(s, splitPath(path), false).has_value();
}

void Store::createKey(const QString& path) {
  QSettings s(filePath(), hiveFormat());
  resolve(s, splitPath(path), true);
  syncOrRaise(s);
}

std::optional<Value> Store::read(const QString& path, const QString& name) const {
  QSettings s(filePath(), hiveFormat());
  const auto group = resolve(s, splitPath(path), false);
  if (!group) return std::nullopt;
  s.beginGroup(*group);
  const QString stored = matchStored(s.childKeys(), escapeValueName(name));
  if (stored.isEmpty() || stored == kKeyMarker) return std::nullopt;
  const QString text = s.value(stored).toString();
  s.endGroup();
  return decode(text);
}

Value Store::read(const QString& path, const QString& name, const Value& fallback) const {
  auto v = read(path, name);
  return v ? *v : fallback;
}

void Store::write(const QString& path, const QString& name, const Value& value) {
  const QString text = encode(value);  // raises 13 before anything is written
  QSettings s(filePath(), hiveFormat());
  const auto group = resolve(s, splitPath(path), true);
  s.beginGroup(*group);
  QString stored = matchStored(s.childKeys(), escapeValueName(name));
  if (stored.isEmpty()) stored = escapeValueName(name);
  s.setValue(stored, text);
  s.endGroup();
  syncOrRaise(s);
}

bool Store::deleteValue(const QString& path, const QString& name) {
  QSettings s(filePath(), hiveFormat());
  const auto group = resolve(s, splitPath(path), false);
  if (!group) return false;
  s.beginGroup(*group);
  const QString stored = matchStored(s.childKeys(), escapeValueName(name));
  if (stored.isEmpty() || stored == kKeyMarker) return false;
  s.remove(stored);
  s.endGroup();
  syncOrRaise(s);
  return true;
}

bool Store::deleteKey(const QString& path) {
  const QStringList parts = splitPath(path);
  if (parts.isEmpty()) return false;  // the hive itself cannot be deleted
  QSettings s(filePath(), hiveFormat());
  const auto group = resolve(s, parts, false);
  if (!group) return false;
  s.remove(*group);
  syncOrRaise(s);
  return true;
}

QStringList Store::subKeys(const QString& path) const {
  QSettings s(filePath(), hiveFormat());
  const auto group = resolve(s, splitPath(path), false);
  if (!group) return {};
  s.beginGroup(*group);
  QStringList names;
  for (const QString& g : s.childGroups()) names << unescapePart(g);
  s.endGroup();
  std::sort(names.begin(), names.end(), lessName);
  return names;
}

QStringList Store::valueNames(const QString& path) const {
  QStringList names;
  for (const auto& [name, value] : values(path)) names << name;
  return names;
}

std::vector<std::pair<QString, Value>> Store::values(const QString& path) const {
  QSettings s(filePath(), hiveFormat());
  const auto group = resolve(s, splitPath(path), false);
  std::vector<std::pair<QString, Value>> out;
  if (!group) return out;
  s.beginGroup(*group);
  for (const QString& k : s.childKeys()) {
    if (!isValueEntry(k)) continue;
    auto v = decode(s.value(k).toString());
    if (v) out.emplace_back(unescapeValueName(k), std::move(*v));
  }
  s.endGroup();
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return lessName(a.first, b.first); });
  return out;
}

bool Store::lessName(const QString& a, const QString& b) {
  const bool na = isDigits(a), nb = isDigits(b);
  if (na && nb) {
    // Compare as numbers of any length: strip leading zeros, then length, then text.
    auto strip = [](const QString& s) {
      qsizetype i = 0;
      while (i + 1 < s.size() && s[i] == u'0') ++i;
      return s.mid(i);
    };
    const QString sa = strip(a), sb = strip(b);
    if (sa.size() != sb.size()) return sa.size() < sb.size();
    if (sa != sb) return sa < sb;
    return a.size() < b.size();
  }
  if (na != nb) return na;  // numeric names first
  const int c = a.compare(b, Qt::CaseInsensitive);
  if (c != 0) return c < 0;
  return a < b;
}

QString Store::encode(const Value& value) {
  return std::visit(
      Overloaded{
          [](std::monostate) { return QStringLiteral("E:"); },
          [](NullTag) { return QStringLiteral("N:"); },
          [](bool b) { return b ? QStringLiteral("B:1") : QStringLiteral("B:0"); },
          [](std::uint8_t v) { return QStringLiteral("U1:%1").arg(v); },
          [](std::int16_t v) { return QStringLiteral("I2:%1").arg(v); },
          [](std::int32_t v) { return QStringLiteral("I4:%1").arg(v); },
          [](std::int64_t v) { return QStringLiteral("I8:%1").arg(v); },
          [](float v) { return QStringLiteral("R4:") + QString::number(double(v), 'g', 9); },
          [](double v) { return QStringLiteral("R8:") + QString::number(v, 'g', 17); },
          [](Currency c) { return QStringLiteral("CY:%1").arg(c.scaled); },
          [](Date d) { return QStringLiteral("D:") + QString::number(d.serial, 'g', 17); },
          [](const QString& s) { return QStringLiteral("S:") + s; },
          [](const ObjectRef&) -> QString {
            kv::raise(ErrorUnsupportedType, QStringLiteral("An object cannot be stored in the registry"));
          },
          [](const std::shared_ptr<Array>&) -> QString {
            kv::raise(ErrorUnsupportedType, QStringLiteral("An array cannot be stored in the registry"));
          },
      },
      value.raw());
}

std::optional<Value> Store::decode(const QString& text) {
  const qsizetype colon = text.indexOf(u':');
  if (colon < 0) return std::nullopt;
  const QString tag = text.left(colon);
  const QString body = text.mid(colon + 1);
  bool ok = true;
  if (tag == QLatin1String("S")) return Value(body);
  if (tag == QLatin1String("E")) return Value();
  if (tag == QLatin1String("N")) return Value::null();
  if (tag == QLatin1String("B")) {
    if (body == QLatin1String("1")) return Value(true);
    if (body == QLatin1String("0")) return Value(false);
    return std::nullopt;
  }
  if (tag == QLatin1String("U1")) {
    const uint v = body.toUInt(&ok);
    if (ok && v <= 255) return Value(static_cast<std::uint8_t>(v));
    return std::nullopt;
  }
  if (tag == QLatin1String("I2")) {
    const short v = body.toShort(&ok);
    return ok ? std::optional<Value>(Value(static_cast<std::int16_t>(v))) : std::nullopt;
  }
  if (tag == QLatin1String("I4")) {
    const int v = body.toInt(&ok);
    return ok ? std::optional<Value>(Value(static_cast<std::int32_t>(v))) : std::nullopt;
  }
  if (tag == QLatin1String("I8")) {
    const qlonglong v = body.toLongLong(&ok);
    return ok ? std::optional<Value>(Value(static_cast<std::int64_t>(v))) : std::nullopt;
  }
  if (tag == QLatin1String("R4")) {
    const float v = body.toFloat(&ok);
    return ok ? std::optional<Value>(Value(v)) : std::nullopt;
  }
  if (tag == QLatin1String("R8")) {
    const double v = body.toDouble(&ok);
    return ok ? std::optional<Value>(Value(v)) : std::nullopt;
  }
  if (tag == QLatin1String("CY")) {
    const qlonglong v = body.toLongLong(&ok);
    return ok ? std::optional<Value>(Value(Currency::fromScaled(v))) : std::nullopt;
  }
  if (tag == QLatin1String("D")) {
    const double v = body.toDouble(&ok);
    return ok && std::isfinite(v) ? std::optional<Value>(Value(Date::fromSerial(v))) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kv::reg
