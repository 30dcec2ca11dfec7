// Late binding and the script host against Qt's own dynamic calls:
//  - a late-bound call by name (case-insensitive lookup, kv::Value conversions) vs
//    QMetaObject::invokeMethod with typed arguments;
//  - a script loop calling a late-bound object vs the same loop on QJSEngine's own
//    QObject wrapper;
//  - a signal handled by a script procedure vs calling the JS function directly.
// A summary of the ratios is printed at the end.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QJSEngine>

#include <cstdio>
#include <map>

#include "bench/support/collector.h"
#include "components/dispatch.h"
#include "script/scripthost.h"
#include "testobjects.h"

namespace {

// Each case builds its object, engine or host once outside the timed loop, so only the call itself
// is measured. The cases come in pairs, a Qt baseline named Base_ and the project's own path, each
// doing the same work. main runs all of them through a TimeCollector, which keeps each time under
// its benchmark name, and then divides the pairs by name.
constexpr int kLoop = 1000;

void Base_InvokeMethod(benchmark::State& st) {
  Calculator calc;
  double r = 0;
  for (auto _ : st) {
    // DirectConnection runs Add at once on this thread, so r is filled before DoNotOptimize reads
    // it.
    QMetaObject::invokeMethod(&calc, "Add", Qt::DirectConnection, Q_RETURN_ARG(double, r), Q_ARG(double, 1.0), Q_ARG(double, 2.0));
    benchmark::DoNotOptimize(r);
  }
}

void LateBound_Call(benchmark::State& st) {
  Calculator calc;
  // The first argument is an int32 while Add takes doubles, so every call also converts a
  // kv::Value.
  for (auto _ : st) benchmark::DoNotOptimize(kv::com::call(&calc, QStringLiteral("add"), {kv::Value(std::int32_t(1)), kv::Value(2.0)}));
}

void Base_JsQObjectLoop(benchmark::State& st) {
  Calculator calc;
  QJSEngine engine;
  engine.globalObject().setProperty(QStringLiteral("Calc"), engine.newQObject(&calc));
  // newQObject would otherwise let the engine delete calc, a stack object, when it collects the
  // wrapper.
  QJSEngine::setObjectOwnership(&calc, QJSEngine::CppOwnership);
  // The script returns a function, and it is evaluated only once; each timed call makes kLoop
  // (1000) Add calls.
  QJSValue fn = engine.evaluate(QStringLiteral("(function () { var s = 0; for (var i = 0; i < %1; i++) s = Calc.Add(s, 1); return s; })").arg(kLoop));
  for (auto _ : st) benchmark::DoNotOptimize(fn.call().toNumber());
}

void Script_LateBoundLoop(benchmark::State& st) {
  Calculator calc;
  kv::script::ScriptHost host;
  host.addObject(QStringLiteral("Calc"), &calc);
  host.addCode(QStringLiteral("function Loop() { var s = 0; for (var i = 0; i < %1; i++) s = Calc.Add(s, 1); return s; }").arg(kLoop));
  for (auto _ : st) benchmark::DoNotOptimize(host.run(QStringLiteral("Loop")));
}

void Base_JsFunctionCall(benchmark::State& st) {
  QJSEngine engine;
  engine.evaluate(QStringLiteral("var n = 0; function Calc_Ticked(name, k) { n += k; }"));
  QJSValue fn = engine.globalObject().property(QStringLiteral("Calc_Ticked"));
  for (auto _ : st) benchmark::DoNotOptimize(fn.call({QJSValue(QStringLiteral("eur")), QJSValue(1)}));
}

void Script_SignalToHandler(benchmark::State& st) {
  Calculator calc;
  kv::script::ScriptHost host;
  host.addObject(QStringLiteral("Calc"), &calc);
  host.addCode(QStringLiteral("var n = 0; function Calc_Ticked(name, k) { n += k; }"));
  // Only Fire is timed; the script function is reached through the host, with the same arguments
  // that Base_JsFunctionCall passes directly.
  for (auto _ : st) calc.Fire(QStringLiteral("eur"), 1);
}

}  // namespace

BENCHMARK(Base_InvokeMethod);
BENCHMARK(LateBound_Call);
// Microseconds, because one iteration holds kLoop calls.
BENCHMARK(Base_JsQObjectLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(Script_LateBoundLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(Base_JsFunctionCall);
BENCHMARK(Script_SignalToHandler);

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  kvbench::TimeCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* what, const char* ours, const char* base) {
    auto a = reporter.times.find(ours), b = reporter.times.find(base);
    // A case left out by a filter, or a base time of zero, prints nothing rather than dividing by
    // zero; 50 ns against 20 ns prints 2.50x.
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
    std::printf("  %-40s ratio %6.2fx\n", what, a->second / b->second);
  };
  std::printf("\nLate binding and script host vs Qt's own dynamic calls:\n");
  ratio("late-bound call vs invokeMethod", "LateBound_Call", "Base_InvokeMethod");
  // The label's 1000 is written by hand to match kLoop.
  ratio("script loop of 1000 calls vs newQObject", "Script_LateBoundLoop", "Base_JsQObjectLoop");
  ratio("signal to handler vs direct JS call", "Script_SignalToHandler", "Base_JsFunctionCall");
  return 0;
}
