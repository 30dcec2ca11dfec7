#include "shell/stopsignals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

namespace kv::shell {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT};

// The pipe the handler writes to, the actions the handlers replaced, and which signals
// have the handler: one ignored when the object was made (nohup ignores SIGHUP) stays
// ignored, as shells and daemons leave it.
int g_pipe[2] = {-1, -1};
struct sigaction g_previous[std::size(kStopSignals)];
bool g_handled[std::size(kStopSignals)];
std::atomic<bool> g_deferring{true};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");

// Only async-signal-safe calls: one byte per signal, never blocking (a full pipe
// already holds a signal the program has yet to read).
void onStopSignal(int signo) {
  const int saved = errno;
  if (!g_deferring.load()) {
    // The previous action, once the handler returns (the signal is blocked until then).
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
      if (kStopSignals[i] == signo) ::sigaction(signo, &g_previous[i], nullptr);
    ::raise(signo);
    errno = saved;
    return;
  }
  const char byte = static_cast<char>(signo);
  [[maybe_unused]] const auto n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

const struct sigaction& handlerAction() {
  static const struct sigaction action = [] {
    struct sigaction a = {};
    a.sa_handler = onStopSignal;
    a.sa_flags = SA_RESTART;
    ::sigemptyset(&a.sa_mask);
    return a;
  }();
  return action;
}

}  // namespace

StopSignals::StopSignals(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
  if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &StopSignals::readPipe);
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    g_handled[i] = ::sigaction(kStopSignals[i], nullptr, &g_previous[i]) == 0 && g_previous[i].sa_handler != SIG_IGN;
    if (g_handled[i]) ::sigaction(kStopSignals[i], &handlerAction(), nullptr);
  }
  g_deferring = true;
  installed_ = true;
}

void StopSignals::setDeferring(bool deferring) {
  if (!installed_) return;
  g_deferring = deferring;
  // A signal taken at once gave its previous action back (one that did not end the
  // process: another handler); the handler takes it again.
  if (deferring)
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
      if (g_handled[i]) ::sigaction(kStopSignals[i], &handlerAction(), nullptr);
}

StopSignals::~StopSignals() {
  if (!installed_) return;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
    if (g_handled[i]) ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
  notifier_.reset();
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

void StopSignals::readPipe() {
  char buffer[16];
  for (ssize_t n; (n = ::read(g_pipe[0], buffer, sizeof buffer)) > 0;)
    for (ssize_t i = 0; i < n; ++i)
      if (onSignal_) onSignal_(buffer[i]);
}

}  // namespace kv::shell
