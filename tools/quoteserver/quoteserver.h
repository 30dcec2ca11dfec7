#pragma once
// Stand-in market-data server: serves the quote topic "IDN" and the "System" topic
// of a DDE service (by default "REUTER") with moving bid/ask rates, so the rates
// window and the profit-and-loss views run against something live. It has switches
// to drop every conversation, refuse connections for a while and go silent, so the
// clients' reconnect paths can be exercised; the switches are reachable from the
// command line and over the bus (interface org.korvane.QuoteServer, path /control).

#include <QElapsedTimer>
#include <QHash>
#include <QRandomGenerator>
#include <QStringList>
#include <QTimer>

#include <optional>

#include "dde/server.h"
#include "kv_quoteserver_export.h"

namespace kv::tools {

class KV_QUOTESERVER_EXPORT QuoteServer : public kv::dde::Server {
  Q_OBJECT
 public:
  explicit QuoteServer(const QString& serviceName = QStringLiteral("REUTER"),
                       QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  ~QuoteServer() override;

  // Claims the service name and, when asked, the control object. False on failure.
  bool start(bool withControl = true);

  // The text answered for an item: tab-separated bid and ask, then points bid and
  // points ask for a tenor part; "#N/A" while a value is not known yet; "#N/A No data"
  // for an unknown currency; nullopt when the item is not a quote item.
  std::optional<QByteArray> quote(const QString& item);

  // Moves every rate one step and sends the new values on the advise loops.
  void tick();

  // Switches.
  void dropAll();
  void refuseFor(int seconds);
  void setSilent(bool silent);
  bool isSilent() const { return silent_; }
  bool isRefusing() const;
  void setUpdateInterval(int ms);  // 0 stops the updates
  int updateInterval() const { return timer_.isActive() ? timer_.interval() : 0; }
  void setWarmup(int ms) { warmupMs_ = ms; }  // how long a new instrument stays "#N/A"
  // Sets a currency's spot mid (adds the currency when it is new).
  void setMid(const QString& ccy, double mid);
  // Sends an update without data for an item.
  void postNoData(const QString& item);

  const QStringList& executedCommands() const { return commands_; }
  // Executes left unanswered while silent.
  int heldExecutes() const { return held_; }
  quint64 updatesSent() const { return updatesSent_; }
  quint64 requestsAnswered() const { return requests_; }

 signals:
  void updatePosted(const QString& item, const QByteArray& value);

 protected:
  bool acceptConnect(const QString& topic) override;
  void request(const QString& topic, const QString& item, std::uint32_t format, const Reply& reply) override;
  void execute(const QString& topic, const QByteArray& command, std::uint32_t format, const Reply& reply) override;
  bool adviseStart(const QString& topic, const QString& item, std::uint32_t format) override;
  void adviseStop(const QString& topic, const QString& item) override;

 private:
  struct Instrument {
    double mid = 0;
    double spread = 0;   // relative
    double premium = 0;  // yearly forward premium, fraction
    int decimals = 4;    // 0 to 6
    // Bid and ask as quoted at rate move `spotMove` (0: not written yet): the spot
    // quote that every item of the currency starts with.
    QByteArray spot;
    quint64 spotMove = 0;
  };
  struct Part {
    QString ccy;
    QString tenor;
    int days = 0;  // of the tenor
  };
  // An item on an advise loop, parsed once.
  struct Advised {
    QString spelling;
    QList<Part> parts;
  };
  static std::optional<QList<Part>> parse(const QString& item);
  static int tenorDays(const QString& tenor);
  bool known(const QString& item);
  std::optional<QByteArray> quoteOf(const QList<Part>& parts, const QString& item);

  QHash<QString, Instrument> rates_;
  QHash<QString, Advised> advised_;  // lower-cased item -> spelling and parts
  QHash<QString, qint64> firstSeen_;
  QElapsedTimer clock_;
  QTimer timer_;
  QRandomGenerator rng_{20260312u};
  QStringList commands_;
  bool silent_ = false;
  int held_ = 0;
  qint64 refuseUntil_ = 0;
  int warmupMs_ = 0;
  quint64 moves_ = 1;  // counts the rate moves (ticks and set mids)
  quint64 updatesSent_ = 0;
  quint64 requests_ = 0;
  QObject* control_ = nullptr;
};

}  // namespace kv::tools
