// The run command builds everything the suite loads at run time: every component
// plugin and bus service in the program folder, the templates, clips and window list,
// and a provider for every class the window list, the shell and the views create by
// ProgID. Read from the build itself (the build graph, the program folder, the
// plugins' metadata) and from the sources, so a deliverable added later is held to
// the same rule.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPluginLoader>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTest>

#include <map>

#include <fcntl.h>
#include <unistd.h>

#include "exitguard.h"
#include "testenv.h"

namespace {

QString readText(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QString buildDir() {
  const QString env = qEnvironmentVariable("KV_BINARY_DIR");
  return env.isEmpty() ? QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("..")) : env;
}

// The targets scripts/run.sh builds: the words of its "targets=( ... )" line.
QStringList runCommandTargets() {
  const QRegularExpression line(QStringLiteral(R"(^\s*targets=\(([^)]*)\))"), QRegularExpression::MultilineOption);
  const auto m = line.match(readText(kvtest::sourcePath(QStringLiteral("scripts/run.sh"))));
  if (!m.hasMatch()) return {};
  return m.captured(1).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

QString ninja(const QStringList& args, QString* error = nullptr) {
  QProcess p;
  p.setWorkingDirectory(buildDir());
  kvtest::endWithThisProcess(p);
  p.start(QStringLiteral("ninja"), args);
  if (!p.waitForFinished(60000) || p.exitCode() != 0) {
    if (error) *error = QString::fromLocal8Bit(p.readAllStandardError());
    return {};
  }
  return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// The build graph of the targets ("ninja -t graph"): its files as absolute clean paths,
// and the rules of its steps.
struct Closure {
  QSet<QString> files, rules;
  // Whether the file is made by a step of the graph: one of its files, or another
  // output of one of its steps (a file a link step copies next to its library).
  bool builds(const QString& file) const {
    if (files.contains(QDir::cleanPath(file))) return true;
    const QString query = ninja({QStringLiteral("-t"), QStringLiteral("query"), QDir(buildDir()).relativeFilePath(file)});
    const auto m = QRegularExpression(QStringLiteral(R"re(^\s+input: (\S+))re"), QRegularExpression::MultilineOption).match(query);
    // Rules of custom commands and aliases are shared: only a target's own rule tells.
    return m.hasMatch() && m.captured(1) != QLatin1String("phony") && m.captured(1) != QLatin1String("CUSTOM_COMMAND") &&
           rules.contains(m.captured(1));
  }
};

Closure closureOf(const QStringList& targets, QString* error) {
  const QString dot = ninja(QStringList{QStringLiteral("-t"), QStringLiteral("graph")} + targets, error);
  Closure c;
  const QDir base(buildDir());
  auto nodes = QRegularExpression(QStringLiteral(R"re(label="([^"]*)"(, shape=ellipse)?)re")).globalMatch(dot);
  while (nodes.hasNext()) {
    const auto n = nodes.next();
    if (n.captured(2).isEmpty()) c.files.insert(QDir::cleanPath(base.absoluteFilePath(n.captured(1))));
    else c.rules.insert(n.captured(1));
  }
  return c;
}

// ProgIDs of the classes the suite creates: the window list's entries and the
// literals the deliverables' sources hand to the object registry.
std::map<QString, QString> createdProgIds() {
  std::map<QString, QString> ids;  // ProgID -> where it is created
  const QJsonObject list =
      QJsonDocument::fromJson(readText(kvtest::sourcePath(QStringLiteral("maker/sarnova/KorvaneWindows.json"))).toUtf8())
          .object();
  for (const QJsonValue& w : list.value(QStringLiteral("windows")).toArray())
    ids.emplace(w.toObject().value(QStringLiteral("progId")).toString(), QStringLiteral("the window list"));
  const QRegularExpression literal(
      QStringLiteral(R"re((?:createObject|createValue|createRemote|[Pp]rog[Ii]d\w*\s*=)\s*\(?\s*QStringLiteral\("([A-Za-z]\w*(?:\.\w+)+)"\))re"));
  for (const char* folder : {"shell", "analysis", "maker", "ratesource", "calendar", "ddeserver"}) {
    QDirIterator it(kvtest::sourcePath(QString::fromLatin1(folder)), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString file = it.next();
      auto m = literal.globalMatch(readText(file));
      while (m.hasNext()) ids.emplace(m.next().captured(1), QDir(kvtest::sourcePath({})).relativeFilePath(file));
    }
  }
  return ids;
}

struct Provider {
  QString file;  // the plugin, or the server program of an activation file
};

// Which built file provides each ProgID: plugins by their metadata, bus services by
// their activation files (ProgIDs compare without regard to case).
std::map<QString, Provider> providers(QStringList* serviceExecs) {
  std::map<QString, Provider> out;
  const QDir bin(QDir(buildDir()).filePath(QStringLiteral("bin")));
  for (const QFileInfo& fi : QDir(bin.filePath(QStringLiteral("plugins"))).entryInfoList({QStringLiteral("*.so")}, QDir::Files)) {
    const QJsonObject meta = QPluginLoader(fi.absoluteFilePath()).metaData().value(QStringLiteral("MetaData")).toObject();
    for (const QJsonValue& c : meta.value(QStringLiteral("Classes")).toArray())
      out[c.toObject().value(QStringLiteral("ProgID")).toString().toLower()] = {fi.absoluteFilePath()};
  }
  for (const QFileInfo& fi : QDir(bin.filePath(QStringLiteral("dbus-services"))).entryInfoList({QStringLiteral("*.service")}, QDir::Files)) {
    const QString text = readText(fi.absoluteFilePath());
    const QString exec = QRegularExpression(QStringLiteral(R"(^Exec=(\S+))"), QRegularExpression::MultilineOption).match(text).captured(1);
    serviceExecs->push_back(exec);
    const auto id = QRegularExpression(QStringLiteral(R"(^# ProgID=(\S+))"), QRegularExpression::MultilineOption).match(text);
    if (id.hasMatch()) out[id.captured(1).toLower()] = {exec};
  }
  return out;
}

}  // namespace

TEST(RunCommand, BuildsEverythingTheSuiteLoadsAtRunTime) {
  if (!QFile::exists(QDir(buildDir()).filePath(QStringLiteral("build.ninja")))) GTEST_SKIP() << "needs a Ninja build";
  const QStringList targets = runCommandTargets();
  ASSERT_FALSE(targets.isEmpty()) << "scripts/run.sh names no targets";
  QString error;
  const Closure built = closureOf(targets, &error);
  ASSERT_FALSE(built.files.isEmpty()) << error.toStdString();
  const auto inRun = [&](const QString& file) { return built.builds(file); };

  // What the program folder holds for the running suite.
  const QDir bin(QDir(buildDir()).filePath(QStringLiteral("bin")));
  QStringList runtimeFiles{bin.filePath(QStringLiteral("KorvaneManager2009")), bin.filePath(QStringLiteral("KorvaneWindows.json")),
                           bin.filePath(QStringLiteral("OrbiscaRestart"))};
  for (const QString& sub : {QStringLiteral("plugins"), QStringLiteral("Template")})
    for (const QFileInfo& fi : QDir(bin.filePath(sub)).entryInfoList(QDir::Files)) runtimeFiles << fi.absoluteFilePath();
  for (const QFileInfo& fi : bin.entryInfoList({QStringLiteral("*.pra")}, QDir::Files)) runtimeFiles << fi.absoluteFilePath();
  QStringList serviceExecs;
  const std::map<QString, Provider> provided = providers(&serviceExecs);
  runtimeFiles += serviceExecs;
  EXPECT_GE(runtimeFiles.size(), 10);
  for (const QString& f : runtimeFiles) EXPECT_TRUE(inRun(f)) << "the run command does not build " << f.toStdString();

  // Every class the suite creates has a provider the run command builds. A class that
  // no deliverable of this build provides yet may only be a window of the window list
  // (its menu entry reports that the control cannot be created).
  const std::map<QString, QString> created = createdProgIds();
  for (const char* expected : {"Vestrel.Tessor", "Sarnova.Veyla", "PendrelSQL.Pendrel", "Plimsor.Dravik"})
    EXPECT_TRUE(created.count(QString::fromLatin1(expected))) << "not found in the sources: " << expected;
  QStringList absent;
  for (const auto& [progId, where] : created) {
    const auto p = provided.find(progId.toLower());
    if (p == provided.end()) {
      EXPECT_EQ(where, QStringLiteral("the window list")) << progId.toStdString() << ", created in " << where.toStdString()
                                                          << ", is provided by nothing that is built";
      absent << progId;
      continue;
    }
    EXPECT_TRUE(inRun(p->second.file)) << progId.toStdString() << " (" << p->second.file.toStdString()
                                       << ") is not built by the run command";
  }
  if (!absent.isEmpty()) std::printf("Windows whose classes this build has no deliverable for: %s\n", qPrintable(absent.join(QStringLiteral(", "))));
}

namespace {

// A package manager of the test's own: apt-get and its configuration with every folder
// (package lists, package database, cache) in `root`, no package sources, and stand-ins
// for `id` (a caller that is root or not, as asked, whoever runs the test) and `sudo`
// (which notes that it ran and runs the command as it is).
struct PrivateApt {
  QString root, tools;
  explicit PrivateApt(const QString& name, bool asRoot) {
    root = QDir(kvtest::sandboxDir()).filePath(name);
    tools = root + QStringLiteral("/tools");
    for (const char* sub : {"state/lists/partial", "dpkg", "cache/archives/partial", "sources.list.d", "tools"})
      QDir().mkpath(root + QLatin1Char('/') + QLatin1String(sub));
    write(QStringLiteral("dpkg/status"), {});
    write(QStringLiteral("sources.list"), {});
    write(QStringLiteral("apt.conf"), QStringLiteral("Dir::State \"%1/state\";\nDir::State::status \"%1/dpkg/status\";\n"
                                                     "Dir::Cache \"%1/cache\";\nDir::Etc::sourcelist \"%1/sources.list\";\n"
                                                     "Dir::Etc::sourceparts \"%1/sources.list.d\";\n")
                                          .arg(root)
                                          .toUtf8());
    write(QStringLiteral("tools/sudo"), QStringLiteral("#!/bin/sh\ntouch '%1/sudo-ran'\nexec \"$@\"\n").arg(root).toUtf8(), true);
    write(QStringLiteral("tools/id"),
          QStringLiteral("#!/bin/sh\nif [ \"$1\" = -u ]; then echo %1; else exec /usr/bin/id \"$@\"; fi\n").arg(asRoot ? 0 : 1000).toUtf8(),
          true);
  }
  void write(const QString& rel, const QByteArray& bytes, bool executable = false) const {
    QFile f(root + QLatin1Char('/') + rel);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
    f.close();
    if (executable) f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
  }
  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APT_CONFIG"), root + QStringLiteral("/apt.conf"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    env.insert(QStringLiteral("PATH"), tools + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    return env;
  }
  bool sudoRan() const { return QFile::exists(root + QStringLiteral("/sudo-ran")); }
};

// A lock as the package manager takes it (a write lock of fcntl), held until released.
class HeldLock {
 public:
  explicit HeldLock(const QString& path) {
    fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    held_ = fd_ >= 0 && ::fcntl(fd_, F_SETLK, &lock) == 0;
  }
  ~HeldLock() { release(); }
  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_ = false;
  }

 private:
  int fd_ = -1;
  bool held_ = false;
};

struct LockCase {
  const char* name;
  const char* lock;     // below the private root
  const char* waiting;  // what the installation says while it waits
  bool asRoot;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class PackageInstallation : public ::testing::TestWithParam<LockCase> {};

}  // namespace

// Another installation holds the package manager's lock: the installation waits for
// it, says so, and goes on when it is given back (to the package that does not exist,
// which apt-get refuses only once it holds the lock).
TEST_P(PackageInstallation, WaitsForTheLockOfAnotherInstallation) {
  for (const char* tool : {"apt-get", "apt-config", "dpkg-query", "bash"})
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) GTEST_SKIP() << "no " << tool;
  const LockCase& c = GetParam();
  const PrivateApt apt(QStringLiteral("apt-") + QString::fromLatin1(c.name), c.asRoot);
  HeldLock lock(apt.root + QLatin1Char('/') + QString::fromLatin1(c.lock));
  ASSERT_TRUE(lock.held());

  QProcess deps;
  deps.setProcessEnvironment(apt.environment());
  deps.setProcessChannelMode(QProcess::MergedChannels);
  // bash, ended alone, would leave the package manager it waits for.
  const kvtest::TreeEndsWithThisProcess endsWithTheTest(deps);
  deps.start(QStringLiteral("bash"), {kvtest::sourcePath(QStringLiteral("scripts/deps.sh")), QStringLiteral("kv-test-no-such-package")});
  ASSERT_TRUE(deps.waitForStarted());
  QString out;
  const auto waiting = [&] {
    out += QString::fromLocal8Bit(deps.readAll());
    return out.contains(QLatin1String(c.waiting)) || deps.state() == QProcess::NotRunning;
  };
  EXPECT_TRUE(QTest::qWaitFor(waiting, 120000));
  EXPECT_EQ(deps.state(), QProcess::Running) << "gave up at once:\n" << out.toStdString();
  lock.release();
  EXPECT_TRUE(QTest::qWaitFor([&] { return deps.state() == QProcess::NotRunning; }, 120000));
  out += QString::fromLocal8Bit(deps.readAll());
  EXPECT_TRUE(out.contains(QLatin1String("Unable to locate package kv-test-no-such-package"))) << out.toStdString();
  EXPECT_FALSE(out.contains(QLatin1String("E: Could not get lock"))) << out.toStdString();
  EXPECT_EQ(apt.sudoRan(), !c.asRoot);
  if (deps.state() != QProcess::NotRunning) deps.kill();
  deps.waitForFinished();
}

INSTANTIATE_TEST_SUITE_P(
    Locks, PackageInstallation,
    ::testing::Values(LockCase{"PackageListsAsRoot", "state/lists/lock", "Waiting for another installation", true},
                      LockCase{"PackageDatabaseThroughSudo", "dpkg/lock-frontend", "Waiting for cache lock", false}),
    [](const auto& info) { return std::string(info.param.name); });

// On a machine that lacks a package, the run command shows what it installs and the
// package manager's progress before it configures or builds anything (here the
// installation fails: the private package manager has no sources).
TEST(RunCommand, ShowsWhatItInstalls) {
  for (const char* tool : {"apt-get", "apt-config", "bash"})
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) GTEST_SKIP() << "no " << tool;
  const PrivateApt apt(QStringLiteral("apt-run"), true);
  // Every package the suite needs is there but one.
  apt.write(QStringLiteral("tools/dpkg-query"),
            "#!/bin/sh\nfor a; do p=$a; done\n[ \"$p\" = poppler-utils ] && exit 1\nprintf 'install ok installed'\n", true);
  QProcessEnvironment env = apt.environment();
  env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":kvtest"));
  env.insert(QStringLiteral("KV_BUILD_DIR"), QDir(kvtest::sandboxDir()).filePath(QStringLiteral("run-build")));
  QProcess run;
  run.setProcessEnvironment(env);
  run.setProcessChannelMode(QProcess::MergedChannels);
  // bash, ended alone, would leave the package manager it waits for.
  const kvtest::TreeEndsWithThisProcess endsWithTheTest(run);
  run.start(QStringLiteral("bash"), {kvtest::sourcePath(QStringLiteral("scripts/run.sh"))});
  ASSERT_TRUE(run.waitForFinished(300000));
  const QString out = QString::fromLocal8Bit(run.readAll());
  EXPECT_NE(run.exitCode(), 0) << out.toStdString();
  for (const char* said : {"Installing: poppler-utils", "Updating the package lists", "Reading package lists",
                           "Unable to locate package poppler-utils"})
    EXPECT_TRUE(out.contains(QLatin1String(said))) << said << " not in:\n" << out.toStdString();
  EXPECT_FALSE(out.contains(QLatin1String("Configuring the build"))) << out.toStdString();
}
