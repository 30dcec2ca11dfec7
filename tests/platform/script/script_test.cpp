// The script host: procedures, named objects with event handlers, errors and limits.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <thread>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include "components/dispatch.h"
#include "script/scripthost.h"
#include "support/automationerror.h"
#include "testobjects.h"

using kv::Value;
using kv::script::ScriptHost;
using kvtest::errorNumber;

// Each test gets a fresh host and Calculator; because members are destroyed in reverse order, calc
// is destroyed before host.
class Script : public ::testing::Test {
 protected:
  ScriptHost host;
  Calculator calc;
};

TEST_F(Script, RunCallsProceduresWithArgumentsAndResults) {
  host.addCode(
      "var calls = 0;\n"
      "function Sum(a, b, c, d, e) { calls++; return a + b + c + d + e; }\n"
      "function Main_KeyDown(k) { calls++; return k * 2; }\n"
      "function Join(list) { return list.join('-'); }\n"
      "function Pair() { return [1, 'two']; }\n"
      "function None() { calls++; }");
  // Sum takes five arguments, the most run accepts (see the next test), and returns 1+2+3+4+5 =
  // 15.
  EXPECT_EQ(host.run("Sum", {1, 2, 3, 4, 5}).toInt32(), 15);
  // Procedure names are found without regard to case, and a trailing blank is ignored.
  EXPECT_EQ(host.run("main_keydown ", {21}).toInt32(), 42);
  // A procedure with no return statement gives an empty Value.
  EXPECT_TRUE(host.run("None").isEmpty());
  // Only Sum, Main_KeyDown and None have run so far, and each increments calls once, so it is 3.
  EXPECT_EQ(host.eval("calls").toInt32(), 3);

  kv::Array a(1, 3);
  a.at(1) = Value("x");
  a.at(2) = Value(std::int32_t(2));
  a.at(3) = Value(true);
  // The elements set at 1, 2 and 3 reach the script as a list in that order, so join gives
  // "x-2-true", with the boolean shown as text.
  EXPECT_EQ(host.run("Join", {Value(a)}).toString(), "x-2-true");
  // A returned script array comes back as an Array read from index 0.
  const Value pair = host.run("Pair");
  ASSERT_TRUE(pair.isArray());
  EXPECT_EQ(pair.toArray().at(0).toInt32(), 1);
  EXPECT_EQ(pair.toArray().at(1).toString(), "two");
  EXPECT_EQ(host.error().number(), 0);
}

TEST_F(Script, RunRefusesMoreThanFiveArgumentsAndUnknownProcedures) {
  host.addCode("var calls = 0; function Six() { calls++; }");
  // The call with six arguments is refused before the procedure runs, which is why calls is still
  // 0 afterwards.
  EXPECT_EQ(errorNumber([&] { host.run("Six", {1, 2, 3, 4, 5, 6}); }), kv::script::kTooManyArguments);
  EXPECT_EQ(host.error().description(),
            "To Many Procedures Parameters. Expected 5. Procedure Name [Six].\r\nStatement Ignored.");
  EXPECT_EQ(host.eval("calls").toInt32(), 0);

  EXPECT_EQ(errorNumber([&] { host.run("Missing_Load"); }), kv::script::kProcedureNotFound);
  EXPECT_EQ(host.error().number(), kv::script::kProcedureNotFound);
  EXPECT_TRUE(host.error().description().contains("Missing_Load"));
  // clear resets both the number and the description.
  host.error().clear();
  EXPECT_EQ(host.error().number(), 0);
  EXPECT_TRUE(host.error().description().isEmpty());
}

TEST_F(Script, SyntaxErrorsGiveLineColumnAndText) {
  EXPECT_EQ(errorNumber([&] { host.addCode("var ok = 1;\nvar bad = ;\nvar more = 2;"); }), kv::script::kSyntaxError);
  EXPECT_EQ(host.error().number(), kv::script::kSyntaxError);
  EXPECT_EQ(host.error().line(), 2);
  EXPECT_GT(host.error().column(), 0);
  EXPECT_EQ(host.error().text(), "var bad = ;");
  EXPECT_FALSE(host.error().description().isEmpty());
  // The host stays usable.
  host.addCode("function Fine() { return 1; }");
  EXPECT_EQ(host.run("Fine").toInt32(), 1);
  EXPECT_EQ(host.error().number(), 0);
}

TEST_F(Script, RuntimeErrorsAndThrownValuesAreCaught) {
  host.addCode(
      "function Null() {\n"
      "  var o = null;\n"
      "  return o.x;\n"
      "}\n"
      "function Number() { throw 42; }\n"
      "function Coded() { throw { number: 7, description: 'bad input' }; }\n"
      "function Raised() { throw new Error('plain'); }");
  // A thrown number becomes the error number. A thrown object supplies its own number and
  // description. A null access or an Error object maps to kRuntimeError, with its message kept in
  // the description.
  struct Case {
    const char* procedure;
    int number;
    const char* description;
  };
  const std::vector<Case> cases = {
      {"Null", kv::script::kRuntimeError, "null"},
      {"Number", 42, "42"},
      {"Coded", 7, "bad input"},
      {"Raised", kv::script::kRuntimeError, "plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorNumber([&] { host.run(c.procedure); }), c.number) << c.procedure;
    EXPECT_TRUE(host.error().description().contains(c.description)) << host.error().description().toStdString();
  }
}

TEST_F(Script, ObjectsAreLateBoundFromScript) {
  host.addObject("Calc", &calc);
  // Member names are matched without regard to case: total and Total, Child and child, Value and
  // value, setDefaultValues and DefaultValues all reach the same members. Use therefore returns 4
  // + 1 = 5.
  host.addCode(
      "function Use() {\n"
      "  Calc.total = 4;\n"
      "  Calc.Child().Value = 'kept';\n"
      "  Calc.setDefaultValues('Key', true);\n"
      "  return Calc.ADD(Calc.Total, 1) + '|' + Calc.child().value + '|' + Calc.DefaultValues('key');\n"
      "}\n"
      "function Missing() { try { Calc.NoSuch(); } catch (e) { return e.number; } }\n"
      "function Raise() { Calc.Fail(1234, 'from C++'); }");
  EXPECT_EQ(host.run("Use").toString(), "5|kept|true");
  // The property set from the script is visible on the C++ object.
  EXPECT_DOUBLE_EQ(calc.total(), 4.0);
  // The script catches the unknown-member error and returns its number.
  EXPECT_EQ(host.run("Missing").toInt32(), kv::err::MemberNotFound);
  // The number and text passed to Fail become the host's error number and description.
  EXPECT_EQ(errorNumber([&] { host.run("Raise"); }), 1234);
  EXPECT_EQ(host.error().description(), "from C++");
}

TEST_F(Script, ObjectsPassedToProceduresCarryResultsBack) {
  // As a host window passes a property collection and reads an item back afterwards.
  Item cancel;
  cancel.setValue(Value(std::int16_t(0)));
  host.addCode("function Main_QueryUnload(item) { item.Value = true; }");
  // The raw pointer is wrapped as an object, so the script's assignment lands on cancel itself.
  host.run("Main_QueryUnload", {Value::object(&cancel)});
  EXPECT_NE(cancel.value().toInt16(), 0);

  // The host does not keep such an object alive after the call.
  QPointer<QObject> watched;
  {
    // The shared_ptr is owned only inside this block; once the block ends, a null QPointer shows
    // the host kept no reference.
    auto owned = std::make_shared<Item>();
    watched = owned.get();
    host.run("Main_QueryUnload", {Value(kv::ObjectRef(std::shared_ptr<QObject>(owned)))});
  }
  EXPECT_TRUE(watched.isNull());
}

TEST_F(Script, ObjectsMadeByACallLiveWhileTheScriptHoldsThem) {
  host.addObject("Calc", &calc);
  host.addCode(
      "var kept;\n"
      "function Make() { kept = Calc.NewItem('first'); var list = [Calc.NewItem('a'), Calc.NewItem('b')];\n"
      "  return list[0].Value + list[1].Value; }\n"
      "function Read() { return kept.Value; }\n"
      "function Give() { return kept; }");
  // The two Value strings are joined by +, giving "ab".
  EXPECT_EQ(host.run("Make").toString(), "ab");
  // Still alive in a later call, and handed back to C++ as the same object.
  EXPECT_EQ(host.run("Read").toString(), "first");
  const Value given = host.run("Give");
  ASSERT_TRUE(given.isObject());
  EXPECT_EQ(kv::com::getProperty(given.toObject(), "Value").toString(), "first");
}

TEST_F(Script, SignalsCallNamedHandlersEvenWhenCodeComesLater) {
  host.addCode("var log = []; function Calc_Ticked(name, n) { log.push(name + n); }");
  host.addObject("Calc", &calc);
  // The handler is found by the name object_signal even though the code was added before the
  // object.
  calc.Fire("eur", 1);
  // Handlers added after the object are found too, and replace earlier ones.
  host.addCode("function calc_ticked(name, n) { log.push('late ' + name + n); }");
  // Only the later calc_ticked runs here, so the log holds one entry per Fire.
  calc.Fire("usd", 2);
  EXPECT_EQ(host.eval("log.join(',')").toString(), "eur1,late usd2");
  // Events without a handler go by unchanged.
  EXPECT_EQ(calc.AskUnload(3), 0);
}

TEST_F(Script, RemovedObjectsStopTheirEvents) {
  host.addObject("Calc", &calc);
  host.addCode("var n = 0; function Calc_Ticked() { n++; }");
  calc.Fire("a", 1);
  // Removal matches the name without regard to case; after it, the handler no longer runs and Calc
  // evaluates to null.
  host.removeObject("calc");
  calc.Fire("b", 2);
  EXPECT_EQ(host.eval("n").toInt32(), 1);
  EXPECT_TRUE(host.eval("Calc").isNull());
  // A hostile name is only a name.
  host.removeObject("x; n = 99");
  // n stays 1, which shows the name was not run as code.
  EXPECT_EQ(host.eval("n").toInt32(), 1);
}

TEST_F(Script, ByReferenceEventParametersAreCopiedBack) {
  host.addObject("Calc", &calc);
  // cancel is a by-reference parameter, so cancel.value = 3 * 2 returns 6 to the emitter;
  // assigning to mode has no effect on the result.
  host.addCode("function Calc_QueryUnload(cancel, mode) { cancel.value = mode * 2; mode = 0; }");
  EXPECT_EQ(calc.AskUnload(3), 6);
}

TEST_F(Script, SignalsFromAnotherThreadRunOnTheHostsThread) {
  host.addObject("Calc", &calc);
  host.addCode("var log = []; function Calc_Ticked(name, n) { log.push(name + n); }");
  // Fire is emitted on a worker thread, and the handler is queued to the host's thread instead of
  // running at once.
  std::thread worker([&] { calc.Fire("gbp", 5); });
  worker.join();
  EXPECT_EQ(host.eval("log.length").toInt32(), 0) << "nothing runs on the worker";
  // qWaitFor spins the event loop for up to 5000 ms until the queued handler has run.
  EXPECT_TRUE(QTest::qWaitFor([&] { return host.eval("log.length").toInt32() == 1; }, 5000));
  EXPECT_EQ(host.eval("log[0]").toString(), "gbp5");
}

TEST_F(Script, FailingHandlersDoNotDisturbTheEmitter) {
  host.addObject("Calc", &calc);
  // The handler writes cancel and then throws.
  host.addCode("function Calc_QueryUnload(cancel, mode) { cancel.value = 1; throw 'handler broke'; }");
  // eventError carries the failing handler's name as its first argument.
  QSignalSpy spy(&host, &ScriptHost::eventError);
  EXPECT_EQ(calc.AskUnload(1), 0) << "a failed handler copies nothing back";
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toString(), "Calc_QueryUnload");
  EXPECT_TRUE(host.error().description().contains("handler broke"));
}

TEST_F(Script, RunawayScriptsAreInterrupted) {
  // Spin never returns, so only the 200 ms limit can end the call.
  host.setTimeoutMs(200);
  host.addCode("function Spin() { for (;;) {} }\nfunction After() { return 'alive'; }");
  QElapsedTimer clock;
  clock.start();
  QString description;
  EXPECT_EQ(errorNumber([&] { host.run("Spin"); }, &description), kv::script::kInterrupted);
  EXPECT_TRUE(description.contains("ran longer than 200 ms")) << qPrintable(description);
  // Stopped by the time-out set, not the default one (30 s): only a hang comes near it.
  EXPECT_LT(clock.elapsed(), 20000);
  // After an interruption the host still runs other procedures.
  EXPECT_EQ(host.run("After").toString(), "alive");
  // Top-level code passed to addCode is also subject to the time-out.
  EXPECT_EQ(errorNumber([&] { host.addCode("while (true) {}"); }), kv::script::kInterrupted);
}

// The host is itself reachable through kv::com late binding, with method and property names
// matched without regard to case.
TEST_F(Script, TheHostItselfIsReachedByName) {
  QObject* h = &host;
  kv::com::call(h, "AddCode", {Value("function Two(a, b) { return a * b; }")});
  // The first argument names the procedure and the rest are passed on, so 6 * 7 = 42.
  EXPECT_EQ(kv::com::call(h, "run", {Value("Two"), 6, 7}).toInt32(), 42);
  EXPECT_EQ(errorNumber([&] { kv::com::call(h, "Run", {Value("Nope")}); }), kv::script::kProcedureNotFound);
  QObject* error = kv::com::getProperty(h, "Error").toObject();
  ASSERT_TRUE(error);
  EXPECT_EQ(kv::com::getProperty(error, "Number").toInt32(), kv::script::kProcedureNotFound);
  // Clear on the Error object resets the same state that host.error() exposes.
  kv::com::call(error, "Clear");
  EXPECT_EQ(kv::com::getProperty(error, "number").toInt32(), 0);
}
