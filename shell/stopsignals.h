#pragma once
// The signals that end a desktop program from outside: SIGTERM (a session's end, kv-bus
// passing one on), SIGHUP (a closed terminal), SIGINT (Ctrl-C). While a StopSignals
// object lives they no longer end the process at once: the handler only writes the
// signal's number to a pipe, and the thread that made the object reads it from its
// event loop and calls `onSignal`, so the program can end through its own close path.
// While the object does not defer (setDeferring(false)), a signal takes its previous
// action at once, from the handler: a program busy before its event loop runs (its
// start-up) ends as a signal always ended it, instead of when the loop comes.
// A signal ignored when the object is made (nohup ignores SIGHUP, so that a program
// outlives its terminal) is left ignored.
// One object at a time; the previous actions come back when it goes.

#include <QObject>

#include <functional>
#include <memory>

#include "kv_shell_export.h"

class QSocketNotifier;

namespace kv::shell {

class KV_SHELL_EXPORT StopSignals : public QObject {
 public:
  explicit StopSignals(std::function<void(int signo)> onSignal, QObject* parent = nullptr);
  ~StopSignals() override;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // False when the handlers could not be installed (the signals keep their actions).
  bool installed() const { return installed_; }
  // True (the default): signals wait in the pipe for `onSignal`. False: each signal
  // takes the action it had before the object was made (the default action ends the
  // process), and `onSignal` is not called for it.
  void setDeferring(bool deferring);

 private:
  void readPipe();

  std::function<void(int)> onSignal_;
  std::unique_ptr<QSocketNotifier> notifier_;
  bool installed_ = false;
};

}  // namespace kv::shell
