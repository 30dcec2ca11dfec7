// Object creation, late binding, signal relays and the value encoding, in one process.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <termios.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer's allocator
#endif

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDataStream>
#include <QElapsedTimer>
#include <QHash>
#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QPointer>
#include <QWidget>

#include "components/component.h"
#include "components/dbus.h"
#include "components/dispatch.h"
#include "support/automationerror.h"
#include "support/endedprogram.h"
#include "support/exitguard.h"
#include "support/process.h"
#include "testobjects.h"
#include "buildtree.h"
#include "testenv.h"

using kv::Value;
using namespace kv::com;
using kvtest::errorNumber;

// A control of ours: its own members, plus the inherited ones it opts in to.
class Gauge : public QWidget {
  Q_OBJECT
  Q_CLASSINFO("KvInheritedMembers", "visible, setFocus")
  Q_PROPERTY(int Level MEMBER level_)
 public:
  using QWidget::QWidget;
  Q_INVOKABLE int Doubled() const { return 2 * level_; }
 public slots:
  void Reset() { level_ = 0; }

 private:
  int level_ = 0;
};

class LateBinding : public ::testing::Test {
 protected:
  Calculator calc;
};

TEST_F(LateBinding, PropertiesAreFoundWithoutCaseAndConvertTheValue) {
  setProperty(&calc, "total", Value(std::int32_t(5)));  // an Int32 where a double is declared
  EXPECT_DOUBLE_EQ(calc.total(), 5.0);
  EXPECT_TRUE(getProperty(&calc, "TOTAL").sameAs(Value(5.0)));
  setProperty(&calc, "caption", "Deals");
  EXPECT_EQ(getProperty(&calc, "Caption").toString(), "Deals");
  // A property read through a call without arguments.
  EXPECT_EQ(call(&calc, "count").toInt32(), 3);
}

TEST_F(LateBinding, MethodArgumentsAreConvertedToTheDeclaredTypes) {
  EXPECT_DOUBLE_EQ(call(&calc, "add", {Value(std::int32_t(2)), Value(3.5)}).toDouble(), 5.5);
  EXPECT_EQ(call(&calc, "Twice", {Value("21")}).toInt32(), 42);
  EXPECT_EQ(call(&calc, "Twice", {Value(20.5)}).toInt32(), 40);  // CLng rounds half to even
}

TEST_F(LateBinding, ByReferenceArgumentsAreWrittenBack) {
  std::vector<Value> args{Value(std::int32_t(1)), Value("x")};
  callByRef(&calc, "Swap", args);
  EXPECT_EQ(args[0].toString(), "x");
  EXPECT_EQ(args[1].toInt32(), 1);

  std::vector<Value> counter{Value(std::int32_t(41))};
  callByRef(&calc, "Increment", counter);
  EXPECT_EQ(counter[0].toInt32(), 42);

  // Named by-reference arguments are written back too.
  std::vector<Value> none;
  std::vector<NamedArg> named{{"b", Value("second")}, {"a", Value("first")}};
  callByRef(&calc, "swap", none, named);
  EXPECT_EQ(named[0].value.toString(), "first");
  EXPECT_EQ(named[1].value.toString(), "second");
}

TEST_F(LateBinding, NamedAndOptionalArguments) {
  struct Case {
    std::vector<Value> args;
    std::vector<NamedArg> named;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{}, {{"FlagUserSettings", true}, {"Own_ID", std::int32_t(7)}}, "T/7/none"},
      {{}, {{"own_id", std::int32_t(9)}, {"flagusersettings", false}}, "F/9/none"},
      {{true, std::int32_t(2)}, {{"Caption", "Main"}}, "T/2/Main"},
      {{true}, {}, "T/0/none"},
      {{false, std::int32_t(3), "X"}, {}, "F/3/X"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(&calc, "Activate", c.args, c.named).toString(), c.expected);
  // Parameters declared as kv::Value may be left out anywhere.
  EXPECT_EQ(call(&calc, "Describe", {Value("a")}).toString(), "a,-");
  EXPECT_EQ(call(&calc, "Describe", {}, {{"b", Value("z")}}).toString(), "-,z");
}

TEST_F(LateBinding, IndexedPropertiesAndObjectResults) {
  setProperty(&calc, "DefaultValues", true, {Value("EnabledIntegratedSecurity")});
  EXPECT_TRUE(getProperty(&calc, "defaultvalues", {Value("enabledintegratedsecurity")}).toBool());
  EXPECT_TRUE(getProperty(&calc, "DefaultValues", {Value("Other")}).isEmpty());

  Value child = call(&calc, "Child");
  ASSERT_TRUE(child.isObject());
  setProperty(child.toObject(), "value", Value(std::int32_t(12)));
  EXPECT_EQ(getProperty(call(&calc, "child").toObject(), "Value").toInt32(), 12);
}

TEST_F(LateBinding, ErrorsCarryTheClassicNumbers) {
  struct Case {
    const char* what;
    std::function<void()> f;
    int number;
  };
  const std::vector<Case> cases = {
      {"missing method", [&] { call(&calc, "NoSuch"); }, kv::err::MemberNotFound},
      {"missing property read", [&] { getProperty(&calc, "NoSuch"); }, kv::err::MemberNotFound},
      {"missing property write", [&] { setProperty(&calc, "NoSuch", 1); }, kv::err::MemberNotFound},
      {"read-only property", [&] { setProperty(&calc, "Count", 1); }, 383},
      {"too many arguments", [&] { call(&calc, "Add", {1, 2, 3}); }, kv::err::WrongArgumentCount},
      {"argument not optional", [&] { call(&calc, "Add", {1}); }, kv::err::WrongArgumentCount},
      // A typed optional parameter can only be left out at the end (its default is not
      // known to the meta-object system); kv::Value parameters may be left out anywhere.
      {"typed parameter skipped", [&] { call(&calc, "Activate", {true}, {{"Caption", "X"}}); }, kv::err::WrongArgumentCount},
      {"unknown named argument", [&] { call(&calc, "Activate", {true}, {{"Nope", 1}}); }, 448},
      {"type mismatch", [&] { call(&calc, "Twice", {Value("abc")}); }, kv::err::TypeMismatch},
      {"overflow", [&] { call(&calc, "Twice", {Value(1e12)}); }, kv::err::Overflow},
      {"raised by the method", [&] { call(&calc, "Fail", {1234, "boom"}); }, 1234},
      {"no object", [&] { call(nullptr, "Add"); }, kv::err::ObjectVariableNotSet},
  };
  for (const Case& c : cases) EXPECT_EQ(errorNumber(c.f), c.number) << c.what;
  try {
    call(&calc, "Fail", {1234, "boom"});
  } catch (const kv::AutomationError& e) {
    EXPECT_EQ(e.description(), "boom");
  }
  EXPECT_EQ(memberKind(&calc, "TOTAL"), MemberKind::Property);
  EXPECT_EQ(memberKind(&calc, "add"), MemberKind::Method);
  EXPECT_EQ(memberKind(&calc, "nothing"), MemberKind::None);
}

// Late binding reaches what our classes declare, never the toolkit's inherited members
// (a caller could otherwise delete or re-parent an object behind its owner's back).
TEST_F(LateBinding, InheritedToolkitMembersAreOutOfReachUnlessOptedIn) {
  QPointer<Calculator> guard(&calc);
  for (const char* name : {"deleteLater", "objectName", "setParent", "parent", "blockSignals", "destroyed", "dumpObjectInfo"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(memberKind(&calc, name), MemberKind::None);
    EXPECT_EQ(errorNumber([&] { call(&calc, name); }), 438);
    EXPECT_EQ(errorNumber([&] { getProperty(&calc, name); }), 438);
  }
  EXPECT_EQ(errorNumber([&] { setProperty(&calc, "objectName", Value("x")); }), 438);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(guard);
  EXPECT_EQ(calc.objectName(), QString());

  Gauge gauge;
  setProperty(&gauge, "level", Value(std::int32_t(4)));  // Q_PROPERTY
  EXPECT_EQ(call(&gauge, "doubled").toInt32(), 8);          // Q_INVOKABLE
  call(&gauge, "reset");                                    // public slot
  EXPECT_EQ(getProperty(&gauge, "Level").toInt32(), 0);
  setProperty(&gauge, "Visible", Value(false));             // opted in
  EXPECT_FALSE(getProperty(&gauge, "visible").toBool());
  EXPECT_EQ(memberKind(&gauge, "SetFocus"), MemberKind::Method);
  for (const char* name : {"close", "hide", "enabled", "windowTitle", "deleteLater", "geometry"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(memberKind(&gauge, name), MemberKind::None);
    EXPECT_EQ(errorNumber([&] { call(&gauge, name); }), 438);
  }
  // Dynamic properties set by our code stay reachable.
  calc.setProperty("Tag", 7);
  EXPECT_EQ(getProperty(&calc, "tag").toInt32(), 7);
}

// What the heap holds now (the sanitizer's allocator in a sanitized build).
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Unknown names leave nothing behind (a cache of every name asked grows without bound
// with what callers try), and a name longer than any member is refused at once.
TEST_F(LateBinding, UnknownMemberNamesAreNotKept) {
  auto unknown = [](int i) { return QStringLiteral("%1").arg(i).leftJustified(kMaxMemberNameLength, QLatin1Char('q')); };
  for (int i = 0; i < 100; ++i) memberKind(&calc, unknown(i));  // the caches of the class's real members
  const std::size_t before = heapInUse();
  for (int i = 0; i < 20000; ++i) {
    EXPECT_EQ(memberKind(&calc, unknown(i)), MemberKind::None);
    if (i % 10 == 0) {
      EXPECT_EQ(errorNumber([&] { call(&calc, unknown(i)); }), 438);
    }
  }
  const std::size_t after = heapInUse();
  // Keeping every name (twice, with its "get" form) would take about 20 MB.
  EXPECT_LT(after, before + 2 * 1024 * 1024) << "heap grew by " << (after - before) << " bytes";

  const QString tooLong(kMaxMemberNameLength + 1, QLatin1Char('a'));
  QString description;
  EXPECT_EQ(memberKind(&calc, tooLong), MemberKind::None);
  EXPECT_EQ(errorNumber([&] { call(&calc, tooLong); }, &description), 438);
  EXPECT_LT(description.size(), 200) << "the name is not echoed whole";
  EXPECT_EQ(errorNumber([&] { getProperty(&calc, tooLong); }), 438);
  // Names that exist still bind, whatever their case.
  EXPECT_DOUBLE_EQ(call(&calc, "ADD", {1, 2}).toDouble(), 3.0);
}

// The positional form of a call of a method, in every form the call may take.
TEST_F(LateBinding, CallsOfAMethodHaveOnePositionalForm) {
  struct Case {
    const char* what;
    Invocation call;
    std::optional<std::vector<const char*>> expected;  // as text; nullopt: no positional form
    std::vector<std::size_t> namedAt;
  };
  const std::vector<Case> cases = {
      {"call", {InvokeKind::Call, "Activate", {true, 7}, {}, {}}, {{"true", "7"}}, {}},
      {"named arguments", {InvokeKind::Call, "activate", {}, {{"Own_ID", 7}, {"FlagUserSettings", true}}, {}},
       {{"true", "7"}}, {1, 0}},
      {"positional then named", {InvokeKind::Call, "Activate", {true}, {{"caption", "X"}, {"own_id", 2}}, {}},
       {{"true", "2", "x"}}, {2, 1}},
      {"property get of a method", {InvokeKind::Get, "Twice", {4}, {}, {}}, {{"4"}}, {}},
      {"property get with a named argument", {InvokeKind::Get, "Twice", {}, {{"x", 4}}, {}}, {{"4"}}, {0}},
      {"Value parameter left out", {InvokeKind::Call, "Describe", {}, {{"b", "z"}}, {}}, {{"", "z"}}, {1}},
      // Members an object decides at run time (its asynchronous ones) keep their form.
      {"no such method", {InvokeKind::Call, "Slow", {5}, {}, {}}, {{"5"}}, {}},
      {"a property", {InvokeKind::Get, "Total", {}, {}, {}}, std::nullopt, {}},
      {"a put", {InvokeKind::Put, "Total", {}, {}, 1}, std::nullopt, {}},
      {"the default member", {InvokeKind::Call, "", {}, {}, {}}, std::nullopt, {}},
      {"unknown named argument", {InvokeKind::Call, "Activate", {true}, {{"Nope", 1}}, {}}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::size_t> namedAt;
    const auto args = positionalArguments(&calc, c.call, &namedAt);
    ASSERT_EQ(args.has_value(), c.expected.has_value());
    if (!args) continue;
    std::vector<QString> texts;
    for (const Value& v : *args) texts.push_back(v.isEmpty() ? QString() : v.toString().toLower());
    std::vector<QString> expected(c.expected->begin(), c.expected->end());
    EXPECT_EQ(texts, expected);
    if (!c.call.named.empty()) {
      EXPECT_EQ(namedAt, c.namedAt);
    }
  }
}

TEST(SignalRelayTest, DeliversArgumentsAndWritesBackReferences) {
  Calculator calc;
  QString seen;
  SignalRelay relay(&calc, [&](QObject*, const QMetaMethod& sig, void** a) {
    std::vector<Value> args = SignalRelay::arguments(sig, a);
    seen += QString::fromLatin1(sig.name());
    if (sig.name() == "Ticked") seen += QStringLiteral("(%1,%2)").arg(args[0].toString()).arg(args[1].toInt32());
    if (sig.name() == "QueryUnload") {
      EXPECT_TRUE(SignalRelay::isByRef(sig, 0));
      EXPECT_FALSE(SignalRelay::isByRef(sig, 1));
      args[0] = Value(std::int32_t(args[1].toInt32() + 1));
      args[1] = Value(std::int32_t(99));  // not by reference: not copied back
      SignalRelay::writeBack(sig, a, args);
    }
  });
  calc.Fire("eur", 2);
  EXPECT_EQ(seen, "Ticked(eur,2)");
  EXPECT_EQ(calc.AskUnload(4), 5);
}

// ---- object creation ----------------------------------------------------------------

class Creation : public ::testing::Test {
 protected:
  void SetUp() override {
    Registry::instance().setPluginPaths({kvtest::buildPath(QStringLiteral("tests/components/plugins"))});
    Registry::instance().setServicePaths({kvtest::buildPath(QStringLiteral("tests/components/services"))});
  }
  void TearDown() override {
    Registry::instance().setFailing("KvTest.Calculator", false);
    Registry::instance().unregister("KvTest.Built");
    Registry::instance().unregister("KvTest.Throws");
  }
};

TEST_F(Creation, PluginClassesByProgIdAndClassId) {
  for (const char* name : {"KvTest.Calculator", "kvtest.CALCULATOR", "{6F1C2A10-0B7E-4C55-9A3E-1D2C3B4A5F60}",
                           "{6f1c2a10-0b7e-4c55-9a3e-1d2c3b4a5f60}"}) {
    std::shared_ptr<QObject> o = createObject(name);
    ASSERT_TRUE(o) << name;
    EXPECT_DOUBLE_EQ(call(o.get(), "Add", {1, 2}).toDouble(), 3.0) << name;
  }
  const auto info = Registry::instance().find("kvtest.calculator");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->progId, "KvTest.Calculator");
  EXPECT_EQ(info->kind, ClassKind::Plugin);
  // Out-of-process classes are listed from their activation files.
  const auto remote = Registry::instance().find("{0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9}");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->progId, "KvTest.Remote.1");
  EXPECT_EQ(remote->kind, ClassKind::Server);
}

TEST_F(Creation, FailuresGive429WithTheReason) {
  Registry::instance().setFailing("kvtest.calculator", true);
  Registry::instance().registerFactory("KvTest.Throws", []() -> QObject* { kv::raise(5, "no licence"); });
  struct Case {
    QString name;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"KvTest.Calculator", "set to fail"},
      {"KvTest.Broken", "returned no object"},
      {"No.Such.Class", "not registered"},
      {kvtest::buildPath(QStringLiteral("tests/components/plugins/kv_test_component_plugin.so")), "not registered"},
      {"", "no class name"},
      {"KvTest.Throws", "no licence"},
  };
  for (const Case& c : cases) {
    try {
      createObject(c.name);
      ADD_FAILURE() << qPrintable(c.name) << " was created";
    } catch (const kv::AutomationError& e) {
      EXPECT_EQ(e.number(), kv::err::CannotCreateObject) << qPrintable(c.name);
      EXPECT_TRUE(e.description().startsWith(QStringLiteral("Cannot create object '%1'").arg(c.name))) << e.description().toStdString();
      EXPECT_TRUE(e.description().contains(c.reason)) << e.description().toStdString();
    }
  }
}

TEST_F(Creation, BuiltInFactoriesAndOwnership) {
  QPointer<QObject> made;
  Registry::instance().registerFactory(
      "KvTest.Built", [&] { return made = new QWidget; }, "{11111111-2222-3333-4444-555555555555}");
  {
    Value v = createValue("{11111111-2222-3333-4444-555555555555}");
    ASSERT_TRUE(v.isObject());
    EXPECT_TRUE(made);
  }
  EXPECT_FALSE(made) << "the last reference deletes an object nobody else owns";

  // A control placed into a window belongs to the window.
  QWidget window;
  {
    auto control = createObject("KvTest.Built");
    qobject_cast<QWidget*>(control.get())->setParent(&window);
  }
  EXPECT_TRUE(made);
  EXPECT_EQ(made->parent(), &window);
}

// A class of this process, created without waiting: finished at once, with the object
// or the failure (the test switch too), as a creation that waits gives them.
TEST_F(Creation, ClassesOfThisProcessAreCreatedLaterAtOnce) {
  auto made = createLater("KvTest.Calculator", 100);
  ASSERT_TRUE(made->isFinished());
  std::shared_ptr<QObject> o = made->take();
  ASSERT_TRUE(o);
  EXPECT_EQ(made->take(), o);
  EXPECT_DOUBLE_EQ(call(o.get(), "Add", {1, 2}).toDouble(), 3.0);
  bool signalled = false;
  QObject::connect(made.get(), &ObjectCreation::finished, [&] { signalled = true; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return signalled; }, kvtest::kHangMs));

  Registry::instance().setFailing("kvtest.calculator", true);
  auto failed = createLater("KvTest.Calculator", 100);
  ASSERT_TRUE(failed->isFinished());
  EXPECT_EQ(errorNumber([&] { failed->take(); }), kv::err::CannotCreateObject);
  EXPECT_EQ(errorNumber([] { createLater("KvTest.NoSuchClass", 100)->take(); }), kv::err::CannotCreateObject);
}

// ---- names and the value encoding -------------------------------------------------------

TEST(BusNames, ProgIdsMapToLegalBusNames) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"Ostrel.BaseClass", "Ostrel.BaseClass"},
      {"KMDDEAPI.CommonDDE", "KMDDEAPI.CommonDDE"},
      {"KvTest.Remote.1", "KvTest.Remote._1"},
      {"Odd Name.Cls$1", "Odd_Name.Cls_1"},
      {"Single", "org.korvane.Single"},
      {"2Start.X", "_2Start.X"},
  };
  for (const auto& [progId, bus] : cases) EXPECT_EQ(busNameFor(progId), bus) << progId.toStdString();
}

TEST(Encoding, EveryKindOfValueRoundTripsWithItsType) {
  kv::Array grid(1, 2, 0, 1);
  grid.at(1, 0) = Value(kv::Date::fromSerial(45000.25));
  grid.at(2, 1) = Value(kv::Array(5, 6));
  grid.at(2, 1).toArray().at(5) = Value::null();
  const std::vector<Value> values = {
      Value(),
      Value::null(),
      Value(true),
      Value(std::uint8_t(200)),
      Value(std::int16_t(-3)),
      Value(std::int32_t(70000)),
      Value(std::int64_t(1) << 40),
      Value(1.5f),
      Value(-0.1),
      Value(kv::Currency::fromScaled(123456789)),
      Value(kv::Date::fromSerial(-1.5)),
      Value(QStringLiteral("Grüße ''")),
      Value(kv::Array()),
      Value(grid),
      Value::nothing(),
  };
  const std::vector<Value> back = decodeValues(encodeValues(values));
  ASSERT_EQ(back.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    EXPECT_TRUE(back[i].sameAs(values[i])) << i << " " << values[i].typeName().toStdString();
  EXPECT_EQ(back[13].toArray().lbound(1), 1);
  EXPECT_EQ(back[13].toArray().ubound(2), 1);
}

// The encoding is the stream format that messages built by hand with QDataStream
// (version Qt_6_0) have: the same bytes both ways, a Single written as a Double and a
// null text told apart from an empty one.
TEST(Encoding, TheBytesAreThoseQDataStreamWrites) {
  kv::Array grid(1, 2, 0, 0);  // 2 x 1 from (1, 0): an empty text and a 1-D array from 5 holding Null
  grid.at(1, 0) = Value(QString(""));
  grid.at(2, 0) = Value(kv::Array(5, 5));
  grid.at(2, 0).toArray().at(5) = Value::null();
  const std::vector<Value> values = {Value(), Value::null(), Value(true), Value(std::uint8_t(200)),
                                     Value(std::int16_t(-3)), Value(std::int32_t(70000)), Value(std::int64_t(1) << 40),
                                     Value(1.5f), Value(-0.1), Value(kv::Currency::fromScaled(123456789)),
                                     Value(kv::Date::fromSerial(45000.25)), Value(QStringLiteral("Grüße \u20ac")),
                                     Value(QString()), Value(QString("")), Value(grid)};
  QByteArray expected;
  {
    QDataStream out(&expected, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << quint8(1) << quint32(values.size());
    out << quint8('E') << quint8('N') << quint8('b') << true << quint8('y') << quint8(200) << quint8('h') << qint16(-3)
        << quint8('i') << qint32(70000) << quint8('x') << (qint64(1) << 40) << quint8('f') << 1.5f << quint8('d') << -0.1
        << quint8('c') << qint64(123456789) << quint8('t') << 45000.25;
    out << quint8('s') << QStringLiteral("Grüße \u20ac") << quint8('s') << QString() << quint8('s') << QString("");
    out << quint8('a') << qint32(2) << qint32(1) << qint32(2) << qint32(0) << qint32(0) << quint8('s') << QString("")
        << quint8('a') << qint32(1) << qint32(5) << qint32(5) << quint8('N');
  }
  EXPECT_EQ(encodeValues(values).toHex(), expected.toHex());
  const std::vector<Value> back = decodeValues(expected);
  ASSERT_EQ(back.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(back[i].sameAs(values[i])) << i;
  EXPECT_TRUE(back[12].toString().isNull());
  EXPECT_FALSE(back[13].toString().isNull());
}

TEST(Encoding, ObjectsAndMalformedInputAreRefused) {
  Calculator calc;
  EXPECT_EQ(errorNumber([&] { encodeValues({Value::object(&calc)}); }), kv::err::TypeMismatch);
  QByteArray bytes = encodeValues({Value(QStringLiteral("abcdef")), Value(kv::Array(0, 3))});
  for (int cut : {1, 5, static_cast<int>(bytes.size()) - 1})
    EXPECT_EQ(errorNumber([&] { decodeValues(bytes.left(cut)); }), kv::err::TypeMismatch) << cut;
  // Bounds that promise more cells than the bytes hold are refused before any allocation.
  QByteArray big;
  {
    QDataStream out(&big, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << quint8(1) << quint32(1) << quint8('a') << qint32(2) << qint32(0) << qint32(99999) << qint32(0) << qint32(99999);
  }
  EXPECT_EQ(errorNumber([&] { decodeValues(big); }), kv::err::TypeMismatch);
  QByteArray badTag = encodeValues({Value(true)});
  badTag[5] = 'Z';
  EXPECT_EQ(errorNumber([&] { decodeValues(badTag); }), kv::err::TypeMismatch);
}

// What a message may make the reader allocate is bounded by its size before anything
// is allocated, however its arrays nest; more than the limits is refused with 7.
TEST(Encoding, AllocationIsBoundedByTheMessageWhateverTheNesting) {
  const uint self = static_cast<uint>(QCoreApplication::applicationPid());
  const QByteArray bomb = nestedArrayBomb(1 << 20);
  ASSERT_TRUE(kvtest::resetPeakResident(self));
  const qint64 before = kvtest::residentKb(self);
  QString description;
  EXPECT_EQ(errorNumber([&] { decodeValues(bomb); }, &description), kv::err::TypeMismatch);
  // Refused at the first bound read, before allocating what the arrays announce (64
  // levels of a million values: gigabytes).
  EXPECT_LT(kvtest::peakResidentKb(self) - before, 64 * 1024);
  EXPECT_TRUE(description.contains("bounds")) << qPrintable(description);

  // Wide but honest messages decode; beyond the cell limit they are refused.
  const kv::Array wide(0, 99'999);
  EXPECT_EQ(decodeValues(encodeValues({Value(wide), Value(wide)})).size(), 2u);
  const kv::Array tooWide(0, static_cast<std::int32_t>(kMaxMessageCells));
  EXPECT_EQ(errorNumber([&] { decodeValues(encodeValues({Value(tooWide)})); }), kv::err::OutOfMemory);
  EXPECT_EQ(errorNumber([&] { decodeValues(QByteArray(kMaxMessageBytes + 1, 'E')); }), kv::err::OutOfMemory);
  // Nor is a message larger than a reader takes written: refused as its reader would.
  QString refusal;
  EXPECT_EQ(errorNumber([&] { encodeValues({Value(QString(kMaxMessageBytes / 2, QLatin1Char('x')))}); }, &refusal),
            kv::err::OutOfMemory);
  EXPECT_TRUE(refusal.startsWith(QLatin1String("Message refused: it is larger than"))) << qPrintable(refusal);
  // 2-D bounds whose product wraps around are refused, not allocated.
  QByteArray wrap;
  {
    QDataStream out(&wrap, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << quint8(1) << quint32(1) << quint8('a') << qint32(2) << qint32(INT_MIN) << qint32(INT_MAX) << qint32(INT_MIN)
        << qint32(INT_MAX);
  }
  EXPECT_EQ(errorNumber([&] { decodeValues(wrap); }), kv::err::TypeMismatch);
}

// Starts the bus runner (kv-bus) with `args`; it ends with this program, however this
// program ends (a test killed mid-way does not leave its bus, the bus's servers and
// what the command left running).
void startRunner(QProcess& p, const QStringList& args, std::function<void()> inChild = {}) {
  kvtest::endWithThisProcess(p, SIGTERM, std::move(inChild));
  p.start(QDir(qEnvironmentVariable("KV_BINARY_DIR")).absoluteFilePath(QStringLiteral("bin/kv-bus")), args);
}

// The runner's arguments for a command that runs `first` (shell), has the bus start the
// quote server, runs `then`, says "ready" and waits.
QStringList quoteServerCommand(const QString& first = {}, const QString& then = {}) {
  return {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
          first + QStringLiteral("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                 "org.freedesktop.DBus.StartServiceByName string:org.korvane.Dde.SREUTER uint32:0 >/dev/null "
                                 "|| exit 9; ") + then + QStringLiteral("echo ready; exec sleep 600")};
}

// Whether the runner's command said "ready".
bool saidReady(QProcess& runner) {
  return runner.waitForStarted() &&
         QTest::qWaitFor([&] { return runner.canReadLine() || runner.state() == QProcess::NotRunning; }, kvtest::kHangMs) &&
         runner.readLine().trimmed() == "ready";
}

TEST(PrivateBusRunner, RunsACommandUnderItsOwnBusAndPassesTheExitCode) {
  const QString runner = QDir(qEnvironmentVariable("KV_BINARY_DIR")).absoluteFilePath("bin/kv-bus");
  ASSERT_TRUE(QFile::exists(runner)) << qPrintable(runner) << " is missing: the test depends on kv-bus";
  QProcess p;
  startRunner(p, {"--services", kvtest::buildPath(QStringLiteral("tests/components/services")), "--", "sh", "-c",
                   "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exit 3"});
  ASSERT_TRUE(p.waitForFinished(kvtest::kHangMs));
  EXPECT_EQ(p.exitCode(), 3);
  const QString address = QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
  EXPECT_TRUE(address.startsWith("unix:")) << address.toStdString();
  EXPECT_NE(address, qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
}

// A service the bus started (the quote server) lives as long as its bus: the runner
// must not wait for it once the command has ended, or the run command never returns.
TEST(PrivateBusRunner, EndsWhenTheCommandEndsThoughTheBusStartedAService) {
  const QDir bin(QDir(qEnvironmentVariable("KV_BINARY_DIR")).absoluteFilePath("bin"));
  for (const char* program : {"kv-bus", "kvquoteserver"})
    ASSERT_TRUE(QFile::exists(bin.filePath(program))) << program << " is missing: the test depends on it";
  ASSERT_FALSE(QStandardPaths::findExecutable("dbus-send").isEmpty()) << "dbus-send is missing: scripts/deps.sh installs dbus-bin";
  QProcess p;
  startRunner(p,
              {"--", "sh", "-c",
           "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
           "org.freedesktop.DBus.StartServiceByName string:org.korvane.Dde.SREUTER uint32:0 >/dev/null && "
           "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
           "org.freedesktop.DBus.GetNameOwner string:org.korvane.Dde.SREUTER >/dev/null; echo started $?"});
  ASSERT_TRUE(p.waitForFinished(kvtest::kHangMs)) << "kv-bus kept waiting for the service the bus started";
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_EQ(QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed(), QStringLiteral("started 0"));
}

// The services the bus starts become the runner's children once their start is done;
// one that ends is reaped at once, not left a zombie for as long as the bus runs.
TEST(PrivateBusRunner, ReapsAServiceThatEnded) {
  const QString runner = QDir(qEnvironmentVariable("KV_BINARY_DIR")).absoluteFilePath("bin/kv-bus");
  ASSERT_TRUE(QFile::exists(runner)) << qPrintable(runner) << " is missing: the test depends on kv-bus";
  QProcess bus;
  startRunner(bus, {"--services", kvtest::buildPath(QStringLiteral("tests/components/services"))});
  ASSERT_TRUE(bus.waitForStarted());
  ASSERT_TRUE(QTest::qWaitFor([&] { return bus.canReadLine() || bus.state() == QProcess::NotRunning; }, kvtest::kHangMs));
  const QString address = QString::fromLocal8Bit(bus.readLine()).trimmed();
  ASSERT_TRUE(address.startsWith("unix:")) << address.toStdString();
  uint pid = 0;
  {
    QDBusConnection conn = QDBusConnection::connectToBus(address, QStringLiteral("reap"));
    ASSERT_TRUE(conn.isConnected());
    const QString name = busNameFor(QStringLiteral("KvTest.Remote.1"));
    ASSERT_TRUE(conn.interface()->startService(name).isValid());
    pid = conn.interface()->servicePid(name).value();
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("reap"));
  ASSERT_NE(pid, 0u);
  // What /proc says of the service: its parent, and whether it is a zombie.
  auto stat = [pid] { return kvtest::statFields(pid); };
  EXPECT_TRUE(QTest::qWaitFor([&] { return stat().value(1).toLongLong() == bus.processId(); }, kvtest::kHangMs))
      << "the service did not become the runner's child";
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return stat().isEmpty(); }, kvtest::kHangMs))
      << "the service that ended is left as a zombie: state " << stat().value(0).constData();
  EXPECT_EQ(bus.state(), QProcess::Running);
  bus.terminate();
  EXPECT_TRUE(bus.waitForFinished(kvtest::kHangMs));
}

// A program that restarts itself leaves the runner a process at the moment the one that
// started it ends (the restart helper starts the program detached, then ends). Over a
// chain of such hand-overs, each racing the runner's look for what is left, the bus
// stays until the last one has used it.
TEST(PrivateBusRunner, KeepsTheBusThroughAChainOfHandOvers) {
  const QString runner = QDir(qEnvironmentVariable("KV_BINARY_DIR")).absoluteFilePath("bin/kv-bus");
  ASSERT_TRUE(QFile::exists(runner)) << qPrintable(runner) << " is missing: the test depends on kv-bus";
  ASSERT_FALSE(QStandardPaths::findExecutable("dbus-send").isEmpty()) << "dbus-send is missing: scripts/deps.sh installs dbus-bin";
  // Each hop starts the next as an orphan and ends; the last asks the bus for its id.
  const QString hop = QStringLiteral(
      "if [ \"$1\" -gt 0 ]; then (sh -c \"$KV_HOP\" hop $(($1 - 1)) &); exit 0; fi; "
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetId >/dev/null && echo reached");
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("KV_HOP"), hop);
  QProcess p;
  p.setProcessEnvironment(env);
  startRunner(p, {"--", "sh", "-c", hop, "hop", "50"});
  ASSERT_TRUE(p.waitForFinished(kvtest::kHangMs));
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_EQ(p.readAllStandardOutput().trimmed().toStdString(), "reached")
      << "the runner stopped the bus, or ended, before the last hand-over";
}

// What /proc tells of a process: whether it still runs (a zombie does not), and every
// process below it.
bool processRuns(pid_t pid) { return kvtest::processRuns(static_cast<uint>(pid)); }
using kvtest::processesBelow;

// The bus daemon below the runner `runner` once it runs its program (0 till then).
pid_t busDaemonBelow(pid_t runner) {
  for (pid_t pid : processesBelow(runner))
    if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().endsWith(QLatin1String("/dbus-daemon"))) return pid;
  return 0;
}

struct StopCase {
  int signo;
  bool ignored;  // the command and what it leaves ignore the signal
};

// A session manager's SIGTERM, a terminal's Ctrl-C or hang-up: the runner passes the
// signal on to the command and to what it left running, kills what does not end
// within the grace period, then stops the bus and the services it started, and ends
// by the signal. Nothing of it is left, however its command takes the signal.
TEST(PrivateBusRunner, ASignalEndsTheCommandWhatItLeftTheBusAndItsServices) {
  const QDir bin(QDir(qEnvironmentVariable("KV_BINARY_DIR")).absoluteFilePath("bin"));
  for (const char* program : {"kv-bus", "kvquoteserver"})
    ASSERT_TRUE(QFile::exists(bin.filePath(program))) << program << " is missing: the test depends on it";
  ASSERT_FALSE(QStandardPaths::findExecutable("dbus-send").isEmpty()) << "dbus-send is missing: scripts/deps.sh installs dbus-bin";
  for (const StopCase& c : {StopCase{SIGTERM, false}, StopCase{SIGINT, false}, StopCase{SIGHUP, false}, StopCase{SIGTERM, true}}) {
    SCOPED_TRACE(testing::Message() << strsignal(c.signo) << (c.ignored ? ", ignored" : ""));
    // The command has the bus start the quote server, leaves a process of its own
    // running on its own, and waits.
    QProcess runner;
    startRunner(runner, quoteServerCommand(QLatin1String(c.ignored ? "trap '' TERM INT HUP; " : ""),
                                           QStringLiteral("setsid -f sleep 600; ")));
    ASSERT_TRUE(saidReady(runner));
    const auto runnerPid = static_cast<pid_t>(runner.processId());
    QList<pid_t> started;
    // The service becomes the runner's once the bus's start helper is gone.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (started = processesBelow(runnerPid)).size() >= 4; }, kvtest::kHangMs))
        << "expected the bus, the command, what it left and the service; found " << started.size();

    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(::kill(runnerPid, c.signo), 0);
    ASSERT_TRUE(runner.waitForFinished(kvtest::kHangMs));
    const qint64 took = clock.elapsed();
    EXPECT_EQ(runner.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(runner.exitCode(), c.signo) << "the runner did not end by the signal it was sent";
    QStringList left;
    for (pid_t pid : started)
      if (processRuns(pid)) left << QString::number(pid);
    EXPECT_TRUE(left.isEmpty()) << "left running: " << left.join(' ').toStdString();
    // What takes the signal ends by it; what ignores it is killed after the grace period,
    // and the runner names it.
    const QString errors = QString::fromLocal8Bit(runner.readAllStandardError());
    const bool forced = errors.contains(QLatin1String("did not end within 10 s of the signal: sent SIGKILL"));
    EXPECT_EQ(forced, c.ignored) << errors.toStdString();
    if (c.ignored) {
      EXPECT_GE(took, 9000);
    }
    for (pid_t pid : started)
      if (processRuns(pid)) ::kill(pid, SIGKILL);
  }
}

// The runner's error output may be a pipe that nobody reads any more (a closed
// terminal, an ended `| tee`): what it would say there is lost, and it still ends what
// it ran. A command that ignores the signal is killed after the grace period, and the
// runner ends by the signal it was sent, not by the line it could not write.
TEST(PrivateBusRunner, EndsWhatItRanThoughNobodyReadsItsErrorOutput) {
  const QString runner = QDir(qEnvironmentVariable("KV_BINARY_DIR")).absoluteFilePath("bin/kv-bus");
  ASSERT_TRUE(QFile::exists(runner)) << qPrintable(runner) << " is missing: the test depends on kv-bus";
  int errors[2];
  ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
  ::close(errors[0]);  // nobody reads it
  const int errorOutput = errors[1];
  QProcess p;
  startRunner(p, {"--", "sh", "-c", "trap '' TERM; echo $$; exec sleep 600"}, [errorOutput] { ::dup2(errorOutput, 2); });
  const bool started = p.waitForStarted();
  ::close(errorOutput);
  ASSERT_TRUE(started);
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.canReadLine() || p.state() == QProcess::NotRunning; }, kvtest::kHangMs));
  const auto command = static_cast<pid_t>(p.readLine().trimmed().toInt());
  ASSERT_GT(command, 0) << "the command did not say who it is";
  QElapsedTimer clock;
  clock.start();
  ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), SIGTERM), 0);
  ASSERT_TRUE(p.waitForFinished(kvtest::kHangMs));
  const qint64 took = clock.elapsed();
  const bool commandEnded = QTest::qWaitFor([&] { return !processRuns(command); }, kvtest::kHangMs);
  std::printf("[ figures  ] the runner ended %lld ms after SIGTERM, its command %s\n", static_cast<long long>(took),
              commandEnded ? "with it" : "left running");
  EXPECT_EQ(p.exitStatus(), QProcess::CrashExit);
  EXPECT_EQ(p.exitCode(), SIGTERM) << "the runner ended by " << strsignal(p.exitCode());
  EXPECT_GE(took, 9000) << "the command was not given its grace";
  EXPECT_TRUE(commandEnded) << "the command still runs " << clock.elapsed() << " ms after SIGTERM";
  if (processRuns(command)) ::kill(command, SIGKILL);
}

// An error output that stays open but takes nothing more: a pipe that is full and that
// nobody reads, a terminal whose output is paused (as Ctrl-S pauses it). `handed` is
// what the runner is given, `held` the other end, which this test keeps open; both are
// close-on-exec and closed with the object.
struct StuckOutput {
  int handed = -1, held = -1;
  StuckOutput() = default;
  StuckOutput(const StuckOutput&) = delete;
  StuckOutput& operator=(const StuckOutput&) = delete;
  ~StuckOutput() {
    for (int fd : {handed, held})
      if (fd >= 0) ::close(fd);
  }
};

// A pipe filled to the brim while its writing end is non-blocking, which is then made
// blocking again: the flag belongs to the open file, which the runner will share.
bool openFullPipe(StuckOutput& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  out.held = fds[0];
  out.handed = fds[1];
  const QByteArray page(4096, 'x');
  while (::write(out.handed, page.constData(), size_t(page.size())) > 0) {
  }
  while (::write(out.handed, "x", 1) > 0) {
  }
  return errno == EAGAIN && ::fcntl(out.handed, F_SETFL, ::fcntl(out.handed, F_GETFL) & ~O_NONBLOCK) == 0;
}

// The side of a pseudo-terminal that programs write to, with its output stopped as
// Ctrl-S stops it.
bool openPausedTerminal(StuckOutput& out) {
  out.held = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (out.held < 0 || ::grantpt(out.held) != 0 || ::unlockpt(out.held) != 0 || ::ptsname_r(out.held, name, sizeof name) != 0)
    return false;
  out.handed = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  return out.handed >= 0 && ::tcflow(out.handed, TCOOFF) == 0;
}

// The runner's error output may stay open and take nothing (a full pipe that nobody
// reads, a terminal paused by Ctrl-S), and stay so: a line the runner would write
// there as it kills holds up nothing. The command and a process it left running in a
// session of its own, both ignoring the signal, are killed after the grace period,
// and the runner then ends by the signal it was sent.
TEST(PrivateBusRunner, KillsWhatItRanThoughItsErrorOutputTakesNothing) {
  const QString runner = QDir(qEnvironmentVariable("KV_BINARY_DIR")).absoluteFilePath("bin/kv-bus");
  ASSERT_TRUE(QFile::exists(runner)) << qPrintable(runner) << " is missing: the test depends on kv-bus";
  struct Case {
    const char* name;
    bool (*open)(StuckOutput&);
  };
  for (const Case& c : {Case{"a full pipe", openFullPipe}, Case{"a paused terminal", openPausedTerminal}}) {
    SCOPED_TRACE(c.name);
    StuckOutput errors;
    ASSERT_TRUE(c.open(errors)) << std::strerror(errno);
    const int errorOutput = errors.handed;
    QProcess p;
    startRunner(p, {"--", "sh", "-c", "trap '' TERM; setsid -f sh -c 'echo left $$; exec sleep 600'; echo command $$; exec sleep 600"},
                [errorOutput] { ::dup2(errorOutput, 2); });
    ASSERT_TRUE(p.waitForStarted());
    // Who said what process it is: the command, what it left.
    QHash<QString, pid_t> said;
    const auto cleanUp = qScopeGuard([&] {
      for (pid_t pid : std::as_const(said))
        if (pid > 0 && processRuns(pid)) ::kill(pid, SIGKILL);
    });
    ASSERT_TRUE(QTest::qWaitFor([&] {
      while (p.canReadLine()) {
        const QList<QByteArray> words = p.readLine().trimmed().split(' ');
        said.insert(QString::fromLatin1(words.value(0)), static_cast<pid_t>(words.value(1).toInt()));
      }
      return said.size() == 2 || p.state() == QProcess::NotRunning;
    }, kvtest::kHangMs));
    for (const QString& who : {QStringLiteral("command"), QStringLiteral("left")})
      ASSERT_GT(said.value(who), 0) << "the " << who.toStdString() << " process did not say who it is";

    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), SIGTERM), 0);
    const auto running = [&] {
      QStringList out;
      for (auto it = said.cbegin(); it != said.cend(); ++it)
        if (processRuns(it.value())) out << it.key();
      if (p.state() != QProcess::NotRunning) out << QStringLiteral("the runner");
      return out;
    };
    const bool ended = QTest::qWaitFor([&] { return running().isEmpty(); }, kvtest::kHangMs);
    std::printf("[ figures  ] %s: the runner and what it ran %s %lld ms after SIGTERM\n", c.name, ended ? "ended" : "still ran",
                static_cast<long long>(clock.elapsed()));
    EXPECT_TRUE(ended) << "still running " << clock.elapsed() << " ms after SIGTERM: " << running().join(", ").toStdString();
    if (!ended) {
      p.kill();
      p.waitForFinished(kvtest::kHangMs);
    } else {
      EXPECT_EQ(p.exitStatus(), QProcess::CrashExit);
      EXPECT_EQ(p.exitCode(), SIGTERM) << "the runner ended by " << strsignal(p.exitCode());
    }
  }
}

// The command has SIGPIPE as the runner was started with it, whatever the runner does
// to keep its own output from ending it: at its default (a writer into a pipe whose
// reader has gone ends, as in any pipeline) or ignored. So has the bus daemon, when
// the runner was started with it at its default.
TEST(PrivateBusRunner, TheCommandHasSigpipeAsTheRunnerWasStartedWithIt) {
  const QString runner = QDir(qEnvironmentVariable("KV_BINARY_DIR")).absoluteFilePath("bin/kv-bus");
  ASSERT_TRUE(QFile::exists(runner)) << qPrintable(runner) << " is missing: the test depends on kv-bus";
  const auto ignoresSigpipe = [](const QByteArray& sigIgn) { return (sigIgn.toULongLong(nullptr, 16) & (1ull << (SIGPIPE - 1))) != 0; };
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "ignored" : "at its default");
    QProcess p;
    startRunner(p, {"--", "sh", "-c", "grep SigIgn /proc/$$/status; exec sleep 600"},
                [ignored] { ::signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL); });
    ASSERT_TRUE(p.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.canReadLine() || p.state() == QProcess::NotRunning; }, kvtest::kHangMs));
    const QByteArray command = p.readLine().trimmed().split('\t').value(1);
    EXPECT_EQ(ignoresSigpipe(command), ignored) << "the command's ignored signals: " << command.constData();
    if (!ignored) {
      // The daemon gave the runner its address before the command started.
      const pid_t daemonPid = busDaemonBelow(static_cast<pid_t>(p.processId()));
      ASSERT_NE(daemonPid, 0) << "no bus daemon below the runner";
      const QByteArray daemon = kvtest::statusField(static_cast<uint>(daemonPid), "SigIgn");
      EXPECT_FALSE(ignoresSigpipe(daemon)) << "the daemon's ignored signals: " << daemon.constData();
    }
    p.terminate();
    ASSERT_TRUE(p.waitForFinished(kvtest::kHangMs));
  }
}

// A service that is stopped (SIGSTOP, as a hung program is here) when the session ends
// cannot see its bus go, nor act on a SIGTERM: the runner continues it with the
// SIGTERM, and the whole run still ends within the runner's grace period. The runner
// says on its error output whatever it had to force to an end: that service, and
// nothing else.
TEST(PrivateBusRunner, AServiceStoppedWhenTheSessionEndsEndsWithinTheGrace) {
  const QDir bin(QDir(qEnvironmentVariable("KV_BINARY_DIR")).absoluteFilePath("bin"));
  for (const char* program : {"kv-bus", "kvquoteserver"})
    ASSERT_TRUE(QFile::exists(bin.filePath(program))) << program << " is missing: the test depends on it";
  ASSERT_FALSE(QStandardPaths::findExecutable("dbus-send").isEmpty()) << "dbus-send is missing: scripts/deps.sh installs dbus-bin";
  QProcess runner;
  startRunner(runner, quoteServerCommand());
  ASSERT_TRUE(saidReady(runner));
  const auto runnerPid = static_cast<pid_t>(runner.processId());
  pid_t service = 0;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (pid_t pid : processesBelow(runnerPid))
      if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == bin.filePath("kvquoteserver")) service = pid;
    return service != 0;
  }, kvtest::kHangMs)) << "the quote server did not start";
  const QList<pid_t> started = processesBelow(runnerPid);
  const auto halted = [service] {
    QFile f(QStringLiteral("/proc/%1/status").arg(service));
    return f.open(QIODevice::ReadOnly) && f.readAll().contains("\nState:\tT");
  };
  ASSERT_EQ(::kill(service, SIGSTOP), 0);
  ASSERT_TRUE(QTest::qWaitFor(halted, kvtest::kHangMs));

  QElapsedTimer clock;
  clock.start();
  ASSERT_EQ(::kill(runnerPid, SIGTERM), 0);
  ASSERT_TRUE(runner.waitForFinished(kvtest::kHangMs));
  const qint64 took = clock.elapsed();
  std::printf("[ figures  ] a stopped service: the runner ended %lld ms after SIGTERM\n", static_cast<long long>(took));
  EXPECT_EQ(runner.exitCode(), SIGTERM) << "the runner did not end by the signal it was sent";
  const QString errors = QString::fromLocal8Bit(runner.readAllStandardError());
  QStringList forced;
  for (const QString& line : errors.split(QLatin1Char('\n')))
    if (line.startsWith(QLatin1String("kv-bus: ")) && line.contains(QLatin1String(": sent SIG"))) forced << line;
  ASSERT_EQ(forced.size(), 1) << "expected the stopped service alone to be named as forced: " << errors.toStdString();
  EXPECT_TRUE(forced[0].startsWith(QStringLiteral("kv-bus: kvquoteserver (process %1) ").arg(service)) &&
              forced[0].endsWith(QLatin1String(": sent SIGTERM")))
      << forced[0].toStdString();
  QStringList left;
  for (pid_t pid : started)
    if (processRuns(pid)) left << QString::number(pid);
  EXPECT_TRUE(left.isEmpty()) << "left running: " << left.join(' ').toStdString();
  for (pid_t pid : started)
    if (processRuns(pid)) ::kill(pid, SIGKILL);
}

// The bus leaves nothing in the temporary folder however it ends: when its runner is
// killed outright (its configuration stays nowhere), and when its daemon is killed
// (the runner removes the socket the daemon could not).
TEST(PrivateBusRunner, LeavesNothingInTheTemporaryFolderHoweverTheBusEnds) {
  const QString runner = QDir(qEnvironmentVariable("KV_BINARY_DIR")).absoluteFilePath("bin/kv-bus");
  ASSERT_TRUE(QFile::exists(runner)) << qPrintable(runner) << " is missing: the test depends on kv-bus";
  for (const bool killDaemon : {false, true}) {
    SCOPED_TRACE(killDaemon ? "the daemon killed, then the runner stopped" : "the runner killed");
    QTemporaryDir tmp(kvtest::sandboxDir() + QStringLiteral("/tmp-XXXXXX"));
    ASSERT_TRUE(tmp.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), tmp.path());
    QProcess bus;
    bus.setProcessEnvironment(env);
    startRunner(bus, {"--services", kvtest::buildPath(QStringLiteral("tests/components/services"))});
    ASSERT_TRUE(bus.waitForStarted());
    // The daemon once it runs its program; then the runner is killed as soon as it gives
    // the address, as the daemon may still be setting itself up.
    pid_t daemon = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] {
      return (daemon = busDaemonBelow(static_cast<pid_t>(bus.processId()))) != 0 || bus.state() == QProcess::NotRunning;
    }, kvtest::kHangMs));
    ASSERT_NE(daemon, 0) << "no bus daemon below the runner";
    while (!bus.canReadLine() && bus.waitForReadyRead(kvtest::kHangMs)) {
    }
    const QByteArray address = bus.readLine();
    if (!killDaemon) bus.kill();
    ASSERT_TRUE(address.startsWith("unix:path=" + QFile::encodeName(tmp.path()))) << address.constData();
    if (killDaemon) {
      ASSERT_EQ(::kill(daemon, SIGKILL), 0);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !processRuns(daemon); }, kvtest::kHangMs));
      bus.terminate();
    }
    ASSERT_TRUE(bus.waitForFinished(kvtest::kHangMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !processRuns(daemon); }, kvtest::kHangMs)) << "the bus outlived its runner";
    const QDir dir(tmp.path());
    EXPECT_TRUE(QTest::qWaitFor([&] { return dir.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System); }, kvtest::kHangMs))
        << "left: " << dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).join(' ').toStdString();
  }
}

// Started with a stop signal ignored (`nohup` ignores SIGHUP, so that a program outlives
// its terminal), the runner leaves it ignored, as shells and daemons do, and so does
// the command it starts; the other signals still end the run.
TEST(PrivateBusRunner, ASignalIgnoredAtItsStartStaysIgnored) {
  const QString runner = QDir(qEnvironmentVariable("KV_BINARY_DIR")).absoluteFilePath("bin/kv-bus");
  ASSERT_TRUE(QFile::exists(runner)) << qPrintable(runner) << " is missing: the test depends on kv-bus";
  for (const int ignored : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(ignored));
    QProcess p;
    startRunner(p, {"--", "sh", "-c", "grep SigIgn /proc/$$/status; exec sleep 600"}, [ignored] { ::signal(ignored, SIG_IGN); });
    ASSERT_TRUE(p.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.canReadLine() || p.state() == QProcess::NotRunning; }, kvtest::kHangMs));
    const auto bit = 1ull << (ignored - 1);
    const QByteArray mask = p.readLine().trimmed().split('\t').value(1);
    EXPECT_TRUE(mask.toULongLong(nullptr, 16) & bit) << "the command does not ignore it: " << mask.constData();
    // What the runner does with it: ignored, not caught.
    QFile status(QStringLiteral("/proc/%1/status").arg(p.processId()));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    for (const QByteArray& line : status.readAll().split('\n')) {
      const QList<QByteArray> field = line.split('\t');
      const bool set = field.value(1).toULongLong(nullptr, 16) & bit;
      if (field.value(0) == "SigIgn:") {
        EXPECT_TRUE(set) << "the runner does not ignore it";
      } else if (field.value(0) == "SigCgt:") {
        EXPECT_FALSE(set) << "the runner catches it";
      }
    }
    // The ignored signal, then SIGTERM, which ends the run.
    ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), ignored), 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), SIGTERM), 0);
    ASSERT_TRUE(p.waitForFinished(kvtest::kHangMs));
    EXPECT_EQ(p.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(p.exitCode(), SIGTERM) << "the runner ended by " << strsignal(p.exitCode());
  }
}

// The accessibility service of a desktop session's bus, as far as the runner asks it.
class AccessibilityService : public QDBusVirtualObject {
 public:
  bool enabled = false;
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& connection) override {
    if (m.member() == QLatin1String("GetAddress"))
      return connection.send(m.createReply(QStringLiteral("unix:path=/tmp/kv-test-a11y")));
    if (m.member() == QLatin1String("Get") && m.arguments().value(0) == QStringLiteral("org.a11y.Status"))
      return connection.send(m.createReply(QVariant::fromValue(QDBusVariant(enabled))));
    return false;
  }
};

// The command runs on the runner's bus, not the session's, yet a screen reader of the
// session still reaches it: where the session's accessibility is on, the command is
// given the session's accessibility bus.
TEST(PrivateBusRunner, TheCommandKeepsTheSessionsAccessibilityBus) {
  const QString runner = QDir(qEnvironmentVariable("KV_BINARY_DIR")).absoluteFilePath("bin/kv-bus");
  ASSERT_TRUE(QFile::exists(runner)) << qPrintable(runner) << " is missing: the test depends on kv-bus";
  PrivateBus session;
  ASSERT_TRUE(session.start({}, false)) << qPrintable(session.errorString());
  AccessibilityService service;
  {
    QDBusConnection connection = QDBusConnection::connectToBus(session.address(), QStringLiteral("a11y"));
    ASSERT_TRUE(connection.registerVirtualObject(QStringLiteral("/org/a11y/bus"), &service));
    ASSERT_TRUE(connection.registerService(QStringLiteral("org.a11y.Bus")));
  }
  struct Case {
    bool enabled;
    const char* given;  // AT_SPI_BUS_ADDRESS as the runner is started with it
    const char* expected;
  };
  for (const Case& c : {Case{true, nullptr, "unix:path=/tmp/kv-test-a11y"}, Case{false, nullptr, ""},
                        Case{true, "unix:path=/tmp/given", "unix:path=/tmp/given"}}) {
    SCOPED_TRACE(testing::Message() << "enabled " << c.enabled << ", given " << (c.given ? c.given : "nothing"));
    service.enabled = c.enabled;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), session.address());
    if (c.given) env.insert(QStringLiteral("AT_SPI_BUS_ADDRESS"), QString::fromLatin1(c.given));
    else env.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
    QProcess p;
    p.setProcessEnvironment(env);
    startRunner(p, {"--", "sh", "-c", "echo \"$AT_SPI_BUS_ADDRESS\""});
    // The service answers from this thread's event loop while the runner asks.
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, kvtest::kHangMs));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed(), QString::fromLatin1(c.expected));
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("a11y"));
}

// The suite's bus refuses at its door a message larger than a call may carry (the
// largest values a call may carry and room for the rest; here its member name makes it
// larger), before it or the addressee has read it: neither takes the message's size
// in memory, the sender's connection is cut, and the server serves its other clients
// on. A call with the largest values a call may carry still passes the door (and the
// server reads them, here to refuse them as malformed): the door is no tighter than
// what the suite reads.
TEST(PrivateBus, RefusesAtItsDoorAMessageLargerThanACallMayCarry) {
  PrivateBus bus;
  ASSERT_TRUE(bus.start({kvtest::buildPath(QStringLiteral("tests/components/services"))}, false)) << qPrintable(bus.errorString());
  QDBusConnection client = QDBusConnection::connectToBus(bus.address(), QStringLiteral("door-client"));
  auto calc = createRemote(QStringLiteral("KvTest.Remote.1"), client);
  ASSERT_TRUE(calc);
  const uint server = client.interface()->servicePid(calc->service()).value();
  const uint daemon = client.interface()->servicePid(QStringLiteral("org.freedesktop.DBus")).value();
  ASSERT_NE(server, 0u);
  ASSERT_NE(daemon, 0u);
  struct Case {
    const char* what;
    qint64 nameBytes, valueBytes;
    bool refusedAtTheDoor;
  };
  // A member name of nameBytes, or Echo.
  for (const Case& c : {Case{"beyond what a call may carry", kMaxBusMessageBytes, 16, true},
                        Case{"the largest values a call may carry", 0, kMaxMessageBytes, false}}) {
    SCOPED_TRACE(c.what);
    // The message refused at the door comes from a connection of its own, which the bus
    // cuts; the other from the object's owner, whose calls the server reads.
    QDBusConnection sender =
        c.refusedAtTheDoor ? QDBusConnection::connectToBus(bus.address(), QStringLiteral("door-sender")) : client;
    ASSERT_TRUE(sender.isConnected());
    ASSERT_TRUE(kvtest::resetPeakResident(server) && kvtest::resetPeakResident(daemon));
    const qint64 serverBefore = kvtest::residentKb(server), daemonBefore = kvtest::residentKb(daemon);
    QDBusMessage m = QDBusMessage::createMethodCall(calc->service(), calc->path(), kAutomationInterface, "Invoke");
    m << 2 << (c.nameBytes ? QString(c.nameBytes, QLatin1Char('m')) : QStringLiteral("Echo")) << QByteArray(c.valueBytes, 'E')
      << QStringList();
    const QDBusMessage reply = sender.call(m, QDBus::Block, 120000);
    const qint64 serverTook = kvtest::peakResidentKb(server) - serverBefore;
    const qint64 daemonTook = kvtest::peakResidentKb(daemon) - daemonBefore;
    std::printf("[ figures  ] a message of %lld bytes: the server took %lld KB, the bus %lld KB; %s\n",
                static_cast<long long>(c.nameBytes + c.valueBytes), static_cast<long long>(serverTook), static_cast<long long>(daemonTook),
                qPrintable(reply.errorName() + QLatin1Char(' ') + reply.errorMessage().left(80)));
    EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
    if (c.refusedAtTheDoor) {
      EXPECT_NE(reply.errorName(), QString::fromLatin1(kErrorName)) << "the server read it";
      EXPECT_LT(serverTook, 16 * 1024);
      EXPECT_LT(daemonTook, 16 * 1024);
      EXPECT_TRUE(QTest::qWaitFor([&] { return !sender.isConnected(); }, kvtest::kHangMs)) << "the sender is still connected";
    } else {
      EXPECT_EQ(reply.errorName(), QString::fromLatin1(kErrorName)) << qPrintable(reply.errorMessage());
      EXPECT_TRUE(reply.errorMessage().startsWith(QLatin1String("13: "))) << qPrintable(reply.errorMessage().left(200));
    }
    if (c.refusedAtTheDoor) QDBusConnection::disconnectFromBus(QStringLiteral("door-sender"));
    EXPECT_DOUBLE_EQ(kv::com::call(calc.get(), "Add", {1, 2}).toDouble(), 3.0);
    EXPECT_EQ(client.interface()->servicePid(calc->service()).value(), server);
  }
  calc.reset();
  QDBusConnection::disconnectFromBus(QStringLiteral("door-client"));
}

// A server takes its bus name as the toolkit's registerService would, without its wait:
// the toolkit records the name as the connection's own, so that a call of this process
// to the name is answered within it (one that went through the bus would wait for this
// thread, which waits for its answer, until only a hang reaches the bound). A second
// server of the class, on another connection, does not get the name and says so.
TEST(BusNames, AServerOwnsItsNameAsTheToolkitsRegistrationWould) {
  PrivateBus bus;
  ASSERT_TRUE(bus.start({}, false)) << qPrintable(bus.errorString());
  const QString progId = QStringLiteral("KvTest.Owned.1");
  {
    QDBusConnection conn = QDBusConnection::connectToBus(bus.address(), QStringLiteral("owner"));
    QDBusConnection other = QDBusConnection::connectToBus(bus.address(), QStringLiteral("other"));
    DBusServer server(progId, [] { return new Calculator; });
    ASSERT_TRUE(server.start(conn)) << qPrintable(server.errorString());
    Calculator plain;
    ASSERT_TRUE(conn.registerObject(QStringLiteral("/plain"), &plain, QDBusConnection::ExportAllInvokables));
    QDBusMessage m = QDBusMessage::createMethodCall(busNameFor(progId), QStringLiteral("/plain"), QString(), QStringLiteral("Add"));
    m << 2.0 << 3.5;
    const QDBusMessage reply = conn.call(m, QDBus::Block, 30000);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << qPrintable(reply.errorMessage());
    EXPECT_DOUBLE_EQ(reply.arguments().value(0).toDouble(), 5.5);
    DBusServer second(progId, [] { return new Calculator; });
    EXPECT_FALSE(second.start(other));
    EXPECT_EQ(second.errorString(), QStringLiteral("Cannot own the bus name KvTest.Owned._1: another connection owns it"));
    conn.unregisterObject(QStringLiteral("/plain"));
    server.close();
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("owner"));
  QDBusConnection::disconnectFromBus(QStringLiteral("other"));
}

// Run by the next test alone, in a program of its own: a runner whose command has the
// bus start the quote server and leaves a process running on its own; it says what
// runs below the program, then waits to be ended.
TEST(PrivateBusRunner, DISABLED_StartedByAProgramThatIsEnded) {
  QProcess runner;
  startRunner(runner, quoteServerCommand({}, QStringLiteral("setsid -f sleep 600; ")));
  ASSERT_TRUE(saidReady(runner));
  ASSERT_TRUE(QTest::qWaitFor([&] { return processesBelow(static_cast<pid_t>(runner.processId())).size() >= 4; }, kvtest::kHangMs))
      << "expected the bus, the command, what it left and the service";
  kvtest::sayWhatRunsAndWait();
}

// A test program ended in the middle of a test that runs the bus runner, by a SIGTERM
// or a SIGKILL, takes the runner with it: the runner, its bus, the service the bus
// started and what the command left end within the runner's grace period, instead of
// running on with the ended program's sandbox.
TEST(PrivateBusRunner, EndsWithTheTestProgramHoweverItEnds) {
  for (const char* program : {"kv-bus", "kvquoteserver"})
    ASSERT_TRUE(QFile::exists(kvtest::buildPath(QStringLiteral("bin/") + QLatin1String(program))))
        << program << " is missing: the test depends on it";
  for (const int signo : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signo));
    EXPECT_TRUE(kvtest::endsWithTheProgram(QStringLiteral("PrivateBusRunner.DISABLED_StartedByAProgramThatIsEnded"), signo,
                                           {QStringLiteral("kv-bus"), QStringLiteral("dbus-daemon"), QStringLiteral("kvquoteserver"),
                                            QStringLiteral("sleep")}));
  }
}

#include "components_test.moc"
