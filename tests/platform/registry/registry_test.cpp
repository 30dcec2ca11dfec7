#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QThread>
#include <QProcess>
#include <QTest>
#include <QUuid>

#include "automation/error.h"
#include "registry/store.h"
#include "buildtree.h"
#include "exitguard.h"
#include "testenv.h"

using kv::Value;
using kv::reg::Hive;
using kv::reg::Store;

namespace {

// A fresh key below which each test works, so tests do not see each other's values.
QString freshRoot() {
  return QStringLiteral("Software\\Korvane, Ltd.\\Test ") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString probe(const QStringList& args) {
  QProcess p;
  kvtest::endWithThisProcess(p);
  p.start(kvtest::programPath(QStringLiteral("kv_registry_probe")), args);
  EXPECT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// A settings folder of a test's own: this process uses it through the folder override,
// the helper processes it starts as their configuration folder.
class OwnFolder {
 public:
  explicit OwnFolder(const QString& name) {
    config_ = QDir(kvtest::sandboxDir()).filePath(name);
    QDir(config_).removeRecursively();
    folder_ = config_ + QStringLiteral("/Korvane");
    QDir().mkpath(folder_);
    Store::setFolderOverride(folder_);
  }
  ~OwnFolder() { Store::setFolderOverride({}); }
  const QString& folder() const { return folder_; }
  QString path(const QString& name) const { return folder_ + QLatin1Char('/') + name; }
  std::unique_ptr<QProcess> start(const QStringList& args) const {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config_);
    p->setProcessEnvironment(env);
    kvtest::endWithThisProcess(*p);
    p->start(kvtest::programPath(QStringLiteral("kv_registry_probe")), args);
    return p;
  }
  QString probe(const QStringList& args) const {
    auto p = start(args);
    EXPECT_TRUE(p->waitForFinished(30000));
    EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
    return QString::fromUtf8(p->readAllStandardOutput()).trimmed();
  }
  QStringList files() const { return QDir(folder_).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

 private:
  QString config_, folder_;
};

QByteArray fileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void writeBytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(f.write(bytes), bytes.size());
}

struct TypedCase {
  const char* name;
  Value value;
};

std::vector<TypedCase> typedCases() {
  return {
      {"Bool", Value(true)},
      {"BoolFalse", Value(false)},
      {"Byte", Value(std::uint8_t{200})},
      {"Int16", Value(std::int16_t{-12})},
      {"Int32", Value(std::int32_t{2})},
      {"Int64", Value(std::int64_t{9007199254740993LL})},
      {"Single", Value(1.1f)},
      {"Double", Value(0.1 + 0.2)},
      {"Currency", Value(kv::Currency::fromScaled(123456789))},
      {"Date", Value(kv::Date::fromSerial(45000.75))},
      {"String", Value(QStringLiteral("3|Amount|1500"))},
      {"NumericText", Value(QStringLiteral("42"))},
      {"Unicode", Value(QStringLiteral("Прибыль/Убыток"))},
      {"EmptyString", Value(QString())},
  };
}

}  // namespace

// Each type comes back with its type in another process, and a value written by
// another process reads back typed here.
TEST(RegistryStore, TypedRoundTripAcrossProcesses) {
  Store store;
  const QString root = freshRoot();
  for (const auto& c : typedCases()) store.write(root, QString::fromLatin1(c.name), c.value);

  for (const auto& c : typedCases()) {
    SCOPED_TRACE(c.name);
    const QString text = probe({QStringLiteral("read"), root, QString::fromLatin1(c.name)});
    const auto back = Store::decode(text);
    ASSERT_TRUE(back.has_value()) << text.toStdString();
    EXPECT_TRUE(back->sameAs(c.value)) << text.toStdString();
  }

  const QString other = root + QStringLiteral("\\FromChild");
  for (const auto& c : typedCases())
    probe({QStringLiteral("write"), other, QString::fromLatin1(c.name), Store::encode(c.value)});
  for (const auto& c : typedCases()) {
    SCOPED_TRACE(c.name);
    const auto back = store.read(other, QString::fromLatin1(c.name));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->sameAs(c.value));
  }
}

TEST(RegistryStore, SlashInNamesAndCaseInsensitiveLookup) {
  Store store;
  const QString root = freshRoot();
  const QString view = root + QStringLiteral("\\Profit/Loss USD/RUB\\Property");
  store.write(view, QStringLiteral("DisplaySetting"), Value(std::int32_t{1}));
  store.write(view + QStringLiteral("\\Columns"), QStringLiteral("Ccy/Pair"), Value(QStringLiteral("3|Currency|1200")));

  // "/" is part of the name, not a level.
  EXPECT_EQ(store.subKeys(root), QStringList{QStringLiteral("Profit/Loss USD/RUB")});
  EXPECT_FALSE(store.keyExists(root + QStringLiteral("\\Profit")));

  // Any case finds the key and the value; the first spelling is kept.
  const QString shouted = root.toUpper() + QStringLiteral("\\PROFIT/LOSS usd/rub\\property");
  EXPECT_TRUE(store.read(shouted, QStringLiteral("displaysetting")).value().sameAs(Value(std::int32_t{1})));
  store.write(shouted, QStringLiteral("DISPLAYSETTING"), Value(std::int32_t{0}));
  EXPECT_EQ(store.valueNames(view), QStringList{QStringLiteral("DisplaySetting")});
  EXPECT_TRUE(store.read(view, QStringLiteral("DisplaySetting")).value().sameAs(Value(std::int32_t{0})));
  EXPECT_EQ(store.subKeys(shouted), QStringList{QStringLiteral("Columns")});
  EXPECT_EQ(store.valueNames(view + QStringLiteral("\\columns")), QStringList{QStringLiteral("Ccy/Pair")});

  // Backslashes at the ends or doubled name the same key; the unnamed value is its own.
  EXPECT_TRUE(store.keyExists(QStringLiteral("\\") + view + QStringLiteral("\\")));
  store.write(view, QString(), Value(QStringLiteral("default")));
  EXPECT_EQ(store.read(view, QString()).value().toString(), QStringLiteral("default"));
  // Percent signs and backslash-free names with escapes survive unchanged.
  store.write(view, QStringLiteral("100%2F"), Value(QStringLiteral("pct")));
  EXPECT_TRUE(store.read(view, QStringLiteral("100%2F")).has_value());
  EXPECT_FALSE(store.read(view, QStringLiteral("100/")).has_value());
}

TEST(RegistryStore, ListsNumericNamesInNumericOrder) {
  Store store;
  const QString root = freshRoot();
  for (const char* n : {"10", "b", "2", "A", "1", "02x"}) {
    store.write(root, QString::fromLatin1(n), Value(QString::fromLatin1(n)));
    store.createKey(root + QStringLiteral("\\Keys\\") + QString::fromLatin1(n));
  }
  const QStringList expected = {"1", "2", "10", "02x", "A", "b"};
  EXPECT_EQ(store.valueNames(root), expected);
  EXPECT_EQ(store.subKeys(root + QStringLiteral("\\Keys")), expected);
  const auto vals = store.values(root);
  ASSERT_EQ(vals.size(), 6u);
  EXPECT_EQ(vals[2].second.toString(), QStringLiteral("10"));
}

TEST(RegistryStore, DeletesValuesAndKeysWithSubKeys) {
  Store store;
  const QString root = freshRoot();
  const QString filters = root + QStringLiteral("\\Stored Filters");
  store.write(filters, QStringLiteral("Mine"), Value(QStringLiteral("my filter")));
  store.write(filters + QStringLiteral("\\Mine"), QStringLiteral("Pair"), Value(QStringLiteral("All")));
  store.write(filters + QStringLiteral("\\Mine\\Category"), QStringLiteral("1"), Value(std::int32_t{5}));

  EXPECT_TRUE(store.deleteKey(filters + QStringLiteral("\\mine")));
  EXPECT_FALSE(store.keyExists(filters + QStringLiteral("\\Mine\\Category")));
  EXPECT_FALSE(store.keyExists(filters + QStringLiteral("\\Mine")));
  // The parent key and its own value stay.
  EXPECT_TRUE(store.keyExists(filters));
  EXPECT_EQ(store.valueNames(filters), QStringList{QStringLiteral("Mine")});

  EXPECT_TRUE(store.deleteValue(filters, QStringLiteral("MINE")));
  EXPECT_FALSE(store.deleteValue(filters, QStringLiteral("Mine")));
  EXPECT_TRUE(store.keyExists(filters));  // an empty key still exists
  EXPECT_TRUE(store.valueNames(filters).isEmpty());

  EXPECT_FALSE(store.deleteKey(filters + QStringLiteral("\\Nothing")));
  EXPECT_FALSE(store.read(root + QStringLiteral("\\Nothing"), QStringLiteral("X")).has_value());
  EXPECT_TRUE(store.read(root, QStringLiteral("X"), Value(std::int32_t{2})).sameAs(Value(std::int32_t{2})));
}

TEST(RegistryStore, RefusesObjectsAndArraysWithoutWriting) {
  Store store;
  const QString root = freshRoot();
  try {
    store.write(root, QStringLiteral("Arr"), Value(kv::Array(0, 1)));
    FAIL() << "array stored";
  } catch (const kv::AutomationError& e) {
    EXPECT_EQ(e.number(), 13);
  }
  EXPECT_FALSE(store.keyExists(root));
}

// An unreadable file is set aside, the hive starts on defaults, the other hive keeps
// its values, and the next write produces a good file again.
TEST(RegistryStore, CorruptFileIsReplacedByDefaults) {
  Store machine(Hive::LocalMachine);
  machine.write(QStringLiteral("Software\\Korvane, Ltd."), QStringLiteral("Kept"), Value(std::int32_t{7}));

  // Exercised in a child process so that nothing cached in this one hides the damage.
  Store user;
  user.write(QStringLiteral("Software\\Korvane, Ltd.\\Corrupt"), QStringLiteral("Old"), Value(std::int32_t{1}));
  const QString path = user.filePath();
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("{ \"format\": \"korvane-registry\", \"values\": { \"a\": 5 ");
  }
  EXPECT_EQ(probe({QStringLiteral("read"), QStringLiteral("Software\\Korvane, Ltd.\\Corrupt"), QStringLiteral("Old")}),
            QStringLiteral("<missing>"));
  EXPECT_TRUE(QFile::exists(path + QStringLiteral(".corrupt")));

  probe({QStringLiteral("write"), QStringLiteral("Software\\Korvane, Ltd.\\Corrupt"), QStringLiteral("New"),
         QStringLiteral("I4:3")});
  EXPECT_EQ(probe({QStringLiteral("read"), QStringLiteral("Software\\Korvane, Ltd.\\Corrupt"), QStringLiteral("New")}),
            QStringLiteral("I4:3"));
  EXPECT_TRUE(machine.read(QStringLiteral("Software\\Korvane, Ltd."), QStringLiteral("Kept"))
                  .value()
                  .sameAs(Value(std::int32_t{7})));

  // The same damage seen in this process: a program other than the store writes no
  // counter, so the file is looked at again once a tenth of a second has passed.
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("not a settings file at all, and longer than before to change the size");
  }
  QThread::msleep(150);
  EXPECT_FALSE(user.read(QStringLiteral("Software\\Korvane, Ltd.\\Corrupt"), QStringLiteral("New")).has_value());
  EXPECT_TRUE(Store::wasReset(Hive::CurrentUser));
  user.write(QStringLiteral("Software\\Korvane, Ltd.\\Corrupt"), QStringLiteral("Again"), Value(true));
  EXPECT_TRUE(user.read(QStringLiteral("Software\\Korvane, Ltd.\\Corrupt"), QStringLiteral("Again")).value().sameAs(Value(true)));
}

// The settings are the user's alone: the folder 0700, the hive and its lock file 0600,
// also when an older version left them open to others.
TEST(RegistryStore, SettingsFilesAreTheUsersAlone) {
  const auto mode = [](const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
  };
  Store user;
  const QString path = user.filePath();
  const QString folder = QFileInfo(path).absolutePath();
  user.write(freshRoot(), QStringLiteral("A"), Value(std::int32_t{1}));
  ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
  ASSERT_EQ(mode(path), 0644u);  // the control: an older version's modes
  user.write(freshRoot(), QStringLiteral("B"), Value(std::int32_t{2}));
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(mode(path + QStringLiteral(".lock")), 0600u);
  EXPECT_EQ(mode(path + QStringLiteral(".gen")), 0600u);
}

TEST(RegistryStore, DecodeRejectsMalformedText) {
  for (const char* bad : {"", "I4", "I4:x", "B:2", "I2:70000", "U1:256", "Q:1", "D:nan"})
    EXPECT_FALSE(Store::decode(QString::fromLatin1(bad)).has_value()) << bad;
}

// Writers in several processes at once: the lock and the re-read before each change
// keep every value.
TEST(RegistryStore, ConcurrentWritersLoseNothing) {
  const QString root = freshRoot();
  std::vector<std::unique_ptr<QProcess>> procs;
  for (int i = 0; i < 8; ++i) {
    auto p = std::make_unique<QProcess>();
    kvtest::endWithThisProcess(*p);
    p->start(kvtest::programPath(QStringLiteral("kv_registry_probe")),
             {QStringLiteral("write"), root, QStringLiteral("W%1").arg(i), QStringLiteral("I4:%1").arg(i)});
    procs.push_back(std::move(p));
  }
  Store store;
  for (int i = 0; i < 20; ++i) store.write(root, QStringLiteral("Here%1").arg(i), Value(std::int32_t{i}));
  for (auto& p : procs) {
    ASSERT_TRUE(p->waitForFinished(30000));
    EXPECT_EQ(p->exitCode(), 0);
  }
  EXPECT_EQ(store.valueNames(root).size(), 28);
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(store.read(root, QStringLiteral("w%1").arg(i)).value().sameAs(Value(std::int32_t{i})));
}

// A batch changes the hive in memory (its reads see its writes) and writes the file
// once at the end, also when it fails part-way; another process then reads it all.
TEST(RegistryStore, BatchWritesOnceAndKeepsWhatItChanged) {
  Store store;
  const QString root = freshRoot();
  store.batch([&] {
    store.write(root, QStringLiteral("A"), Value(std::int32_t{1}));
    store.write(root + QStringLiteral("\\Sub"), QStringLiteral("B"), Value(QStringLiteral("two")));
    EXPECT_TRUE(store.read(root, QStringLiteral("a")).value().sameAs(Value(std::int32_t{1})));
    store.batch([&] { store.deleteValue(root, QStringLiteral("A")); });  // nested: part of the batch
    store.write(root, QStringLiteral("A"), Value(std::int32_t{3}));
  });
  EXPECT_EQ(probe({QStringLiteral("read"), root, QStringLiteral("A")}), QStringLiteral("I4:3"));
  EXPECT_EQ(probe({QStringLiteral("read"), root + QStringLiteral("\\Sub"), QStringLiteral("B")}), QStringLiteral("S:two"));

  EXPECT_THROW(store.batch([&] {
    store.write(root, QStringLiteral("C"), Value(true));
    store.write(root, QStringLiteral("D"), Value(kv::Array(0, 1)));  // arrays are refused: 13
  }),
               kv::AutomationError);
  EXPECT_EQ(probe({QStringLiteral("read"), root, QStringLiteral("C")}), QStringLiteral("B:1"));

  // A value another process changes reads new here at once.
  probe({QStringLiteral("write"), root, QStringLiteral("A"), QStringLiteral("I4:4")});
  EXPECT_TRUE(store.read(root, QStringLiteral("A")).value().sameAs(Value(std::int32_t{4})));

  // Writing what is there already touches no file: it passes a lock held elsewhere.
  const int held = ::open(QFile::encodeName(store.filePath() + QStringLiteral(".lock")).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  store.batch([&] {
    store.write(root, QStringLiteral("A"), Value(std::int32_t{4}));
    store.write(root, QStringLiteral("C"), Value(true));
  });
  store.write(root + QStringLiteral("\\Sub"), QStringLiteral("B"), Value(QStringLiteral("two")));

  // A change waits at the lock while it is held elsewhere and goes through once it is
  // given back; another process's change that waited too is not lost.
  const QByteArray lockFile = QFile::encodeName(QFileInfo(store.filePath() + QStringLiteral(".lock")).canonicalFilePath());
  const auto lockOpenings = [&](const QString& process) {  // a process's descriptors of the lock file
    int n = 0;
    const QString fds = QStringLiteral("/proc/%1/fd/").arg(process);
    for (const QString& fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
      char target[4096];
      const ssize_t len = ::readlink(QFile::encodeName(fds + fd).constData(), target, sizeof target);
      n += len > 0 && QByteArray(target, static_cast<int>(len)) == lockFile;
    }
    return n;
  };
  ASSERT_EQ(lockOpenings(QStringLiteral("self")), 1);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    store.write(root, QStringLiteral("A"), Value(std::int32_t{6}));
    written = true;
  });
  QProcess other;
  kvtest::endWithThisProcess(other);
  other.start(kvtest::programPath(QStringLiteral("kv_registry_probe")), {QStringLiteral("write"), root, QStringLiteral("E"), QStringLiteral("I4:5")});
  ASSERT_TRUE(other.waitForStarted(10000));
  const QString otherPid = QString::number(other.processId());
  // Both have come to the lock (each opened the lock file) and wait there.
  EXPECT_TRUE(QTest::qWaitFor([&] {
    return (lockOpenings(QStringLiteral("self")) == 2 || written) &&
           (lockOpenings(otherPid) == 1 || other.state() != QProcess::Running);
  }, 10000));
  EXPECT_FALSE(written) << "written while the lock was held";
  EXPECT_EQ(other.state(), QProcess::Running) << "the other process wrote while the lock was held";
  EXPECT_EQ(probe({QStringLiteral("read"), root, QStringLiteral("A")}), QStringLiteral("I4:4"));
  ::close(held);
  writer.join();
  EXPECT_TRUE(written);
  ASSERT_TRUE(other.waitForFinished(30000));
  EXPECT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();
  EXPECT_EQ(probe({QStringLiteral("read"), root, QStringLiteral("A")}), QStringLiteral("I4:6"));
  EXPECT_TRUE(store.read(root, QStringLiteral("E")).value().sameAs(Value(std::int32_t{5})));
}

// A damaged hive is kept byte for byte, whichever process finds it, and its kept name
// is handed out once: to one taker of all the processes that ask, never again.
TEST(RegistryStore, ADamagedFileIsKeptAndHandedOutOnce) {
  OwnFolder own(QStringLiteral("damage-told"));
  Store user;
  const QString root = freshRoot();
  user.write(root, QStringLiteral("A"), Value(std::int32_t{1}));
  const QByteArray damage = "{ \"format\": \"korvane-registry\", \"root\": { \"values\": { \"a\": 5 ";
  writeBytes(user.filePath(), damage);

  // Found by another process: kept as it was, and noted.
  EXPECT_EQ(own.probe({QStringLiteral("read"), root, QStringLiteral("A")}), QStringLiteral("<missing>"));
  const QString kept = user.filePath() + QStringLiteral(".corrupt");
  EXPECT_EQ(fileBytes(kept), damage);
  // Found here too, later: kept under a name of its own.
  writeBytes(user.filePath(), "damaged again");
  QThread::msleep(150);
  EXPECT_FALSE(user.read(root, QStringLiteral("A")).has_value());
  EXPECT_EQ(fileBytes(kept + QStringLiteral(".1")), QByteArray("damaged again"));

  // Several processes ask at once: the names go to one of them, once.
  std::vector<std::unique_ptr<QProcess>> takers;
  for (int i = 0; i < 4; ++i) takers.push_back(own.start({QStringLiteral("take")}));
  QStringList told;
  for (auto& p : takers) {
    ASSERT_TRUE(p->waitForFinished(30000));
    const QString out = QString::fromUtf8(p->readAllStandardOutput()).trimmed();
    if (!out.isEmpty()) told << out;
  }
  told << Store::takeSetAside(Hive::CurrentUser);
  ASSERT_EQ(told.size(), 1) << qPrintable(told.join(QStringLiteral(" | ")));
  EXPECT_EQ(told.front().toStdString(), (kept + QLatin1Char('\n') + kept + QStringLiteral(".1")).toStdString());
  EXPECT_TRUE(Store::takeSetAside(Hive::CurrentUser).isEmpty());
  EXPECT_EQ(own.probe({QStringLiteral("take")}), QString());

  // A damage that nothing has read yet is found by the taker itself.
  writeBytes(user.filePath(), "damaged a third time");
  QThread::msleep(150);
  EXPECT_EQ(Store::takeSetAside(Hive::CurrentUser).join(QLatin1Char(' ')).toStdString(), (kept + QStringLiteral(".2")).toStdString());
  // A kept file the user removed meanwhile is not named.
  writeBytes(user.filePath(), "and again");
  EXPECT_EQ(own.probe({QStringLiteral("read"), root, QStringLiteral("A")}), QStringLiteral("<missing>"));
  ASSERT_TRUE(QFile::remove(kept + QStringLiteral(".3")));
  EXPECT_TRUE(Store::takeSetAside(Hive::CurrentUser).isEmpty());
}

// Whatever makes a hive file unreadable, a value written before is gone from it and
// nothing of it is lost: the file is kept byte for byte and its kept name handed out
// once, and the next write makes a good file. An empty file is what a write cut short
// by a crash can leave; the store itself never writes one.
struct DamageCase {
  const char* name;
  QByteArray bytes;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class UnreadableHive : public ::testing::TestWithParam<DamageCase> {};

TEST_P(UnreadableHive, IsKeptAndToldOnce) {
  OwnFolder own(QStringLiteral("unreadable-") + QString::fromLatin1(GetParam().name));
  Store user;
  const QString root = freshRoot();
  user.write(root, QStringLiteral("A"), Value(std::int32_t{1}));
  writeBytes(user.filePath(), GetParam().bytes);

  // Read by another process, so that nothing this one holds hides the damage.
  EXPECT_EQ(own.probe({QStringLiteral("read"), root, QStringLiteral("A")}), QStringLiteral("<missing>"));
  const QString kept = user.filePath() + QStringLiteral(".corrupt");
  ASSERT_TRUE(QFileInfo::exists(kept)) << "nothing kept of " << GetParam().name;
  EXPECT_EQ(fileBytes(kept), GetParam().bytes);
  EXPECT_EQ(own.probe({QStringLiteral("take")}), kept);
  EXPECT_EQ(own.probe({QStringLiteral("take")}), QString());

  own.probe({QStringLiteral("write"), root, QStringLiteral("B"), QStringLiteral("I4:2")});
  EXPECT_EQ(own.probe({QStringLiteral("read"), root, QStringLiteral("B")}), QStringLiteral("I4:2"));
  EXPECT_EQ(fileBytes(kept), GetParam().bytes) << "the kept file was overwritten";
}

INSTANTIATE_TEST_SUITE_P(Damages, UnreadableHive,
                         ::testing::Values(DamageCase{"CutShortText", "{ \"format\": \"korvane-registry\", \"root\": { \"ke"},
                                           DamageCase{"Empty", QByteArray()}, DamageCase{"BlanksOnly", " \n\t\n"},
                                           DamageCase{"NotASettingsFile", "[1, 2, 3]"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A write killed half-way leaves its temporary file behind; the next write of any
// process removes it. A temporary file of a writer that is still writing (it holds the
// lock) stays, as do files that are not the hive's own temporary files.
TEST(RegistryStore, TheNextWriteRemovesTemporaryFilesOfKilledWriters) {
  OwnFolder own(QStringLiteral("stale-temporaries"));
  Store user;
  const QString root = freshRoot();
  // A hive large enough that a writer can be caught with its temporary file open.
  user.batch([&] {
    for (int i = 0; i < 400; ++i) user.write(root + QStringLiteral("\\Big"), QString::number(i), Value(QString(20000, QLatin1Char('x'))));
  });
  const QStringList clean = own.files();
  // Writers killed with their temporary file written: each one's file is left, and the
  // next writer removes it before it writes its own.
  int killed = 0;
  for (int attempt = 0; attempt < 40 && killed < 3; ++attempt) {
    auto p = own.start({QStringLiteral("write"), root, QStringLiteral("Killed"), QStringLiteral("I4:%1").arg(attempt)});
    ASSERT_TRUE(p->waitForStarted(10000));
    const QString temp = user.filePath() + QStringLiteral(".%1.tmp").arg(p->processId());
    QElapsedTimer clock;
    clock.start();
    while (!QFileInfo::exists(temp) && p->state() == QProcess::Running && clock.elapsed() < 10000) QThread::usleep(100);
    if (p->state() == QProcess::Running) ::kill(static_cast<pid_t>(p->processId()), SIGKILL);
    p->waitForFinished(10000);
    if (!QFileInfo::exists(temp)) continue;  // it had finished
    ++killed;
    QStringList expected = clean;
    expected << QFileInfo(temp).fileName();
    expected.sort();
    EXPECT_EQ(own.files().join(QLatin1Char(' ')).toStdString(), expected.join(QLatin1Char(' ')).toStdString());
  }
  ASSERT_GE(killed, 2) << "writers not caught half-way";
  EXPECT_TRUE(user.read(root + QStringLiteral("\\Big"), QStringLiteral("399")).has_value()) << "the hive itself is whole";
  user.write(root, QStringLiteral("Here"), Value(std::int32_t{1}));
  EXPECT_EQ(own.files().join(QLatin1Char(' ')).toStdString(), clean.join(QLatin1Char(' ')).toStdString());

  // Not the hive's own: another hive's, and names that are no process's.
  const QStringList others = {QStringLiteral("machine.kvreg.4242.tmp"), QStringLiteral("user.kvreg.notes.tmp"),
                              QStringLiteral("user.kvreg.4242.tmp.old")};
  for (const QString& name : others) writeBytes(own.path(name), "other");
  // A live writer's: it holds the lock from making its temporary file to renaming it.
  // A write of another process waits for the lock and leaves the file alone meanwhile.
  const QString live = user.filePath() + QStringLiteral(".4243.tmp");
  std::unique_ptr<QProcess> waiting;
  {
    const int held = ::open(QFile::encodeName(user.filePath() + QStringLiteral(".lock")).constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    writeBytes(live, "being written");
    waiting = own.start({QStringLiteral("write"), root, QStringLiteral("Next"), QStringLiteral("I4:1")});
    ASSERT_TRUE(waiting->waitForStarted(10000));
    QThread::msleep(300);
    EXPECT_EQ(waiting->state(), QProcess::Running) << "written while the lock was held";
    EXPECT_TRUE(QFileInfo::exists(live));
    ::close(held);  // the writer is killed: its file stays, the lock goes
  }
  ASSERT_TRUE(waiting->waitForFinished(30000));
  EXPECT_EQ(waiting->exitCode(), 0);
  EXPECT_FALSE(QFileInfo::exists(live));
  QStringList expected = clean;
  for (const QString& name : others) expected << name;
  expected.sort();
  EXPECT_EQ(own.files().join(QLatin1Char(' ')).toStdString(), expected.join(QLatin1Char(' ')).toStdString());
  EXPECT_EQ(own.probe({QStringLiteral("read"), root, QStringLiteral("Next")}), QStringLiteral("I4:1"));
  user.deleteKey(root);
}
