#include "quoteserver/quoteserver.h"

#include <QDBusConnection>
#include <QRegularExpression>
#include <charconv>
#include <algorithm>
#include <chrono>
#include <vector>
#include <cmath>
#include <cstring>

#include "dde/ddeml.h"
#include "dde/protocol.h"

namespace kv::tools {

using namespace kv::dde;

namespace {

bool sameText(const QString& a, const char* b) { return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0; }

// The control object: the switches over the bus, for tests and operators.
class Control : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.korvane.QuoteServer")
 public:
  explicit Control(QuoteServer* server) : QObject(server), server_(server) {}
 public slots:
  void DropAll() { server_->dropAll(); }
  void Refuse(int seconds) { server_->refuseFor(seconds); }
  void SetSilent(bool silent) { server_->setSilent(silent); }
  void SetInterval(int ms) { server_->setUpdateInterval(ms); }
  void SetWarmup(int ms) { server_->setWarmup(ms); }
  void SetMid(const QString& ccy, double mid) { server_->setMid(ccy, mid); }
  // One step of the rates; answers the updates it sent as item, value, item, value ...
  // (so a client can tell each update it receives by its value).
  QStringList Tick() {
    QStringList sent;
    const auto c = connect(server_, &QuoteServer::updatePosted, this,
                           [&sent](const QString& item, const QByteArray& value) { sent << item << QString::fromLatin1(value); });
    server_->tick();
    disconnect(c);
    return sent;
  }
  // The send log: from StartLog on, every update posted is kept with the time it was
  // posted (the monotonic clock, in ns, which every process of the machine shares).
  // TakeLog ends the log and answers its oldest entries not taken yet (item, value,
  // time, item, value, time ...), at most kLogChunk a call, and an empty list once all
  // were taken. A feed measured this way costs the bus nothing per update.
  void StartLog() {
    disconnect(logging_);
    // Touched here, before the feed starts, so that the log's first pages do not fault in
    // while the feed is measured. The values are copied into a text of their own rather
    // than kept, so that the feed's own memory is freed and reused as it is without a log.
    log_.clear();
    log_.resize(kLogReserve);
    log_.clear();
    text_.clear();
    text_.resize(kLogReserve * kValueRoom);
    text_.clear();
    taken_ = 0;
    logging_ = connect(server_, &QuoteServer::updatePosted, this, [this](const QString& item, const QByteArray& value) {
      if (log_.size() >= kLogLimit) return;
      log_.push_back({item, monotonicNs(), text_.size(), static_cast<std::size_t>(value.size())});
      text_.insert(text_.end(), value.cbegin(), value.cend());
    });
  }
  QStringList TakeLog() {
    disconnect(logging_);
    const std::size_t end = std::min(log_.size(), taken_ + kLogChunk);
    QStringList out;
    out.reserve(static_cast<qsizetype>((end - taken_) * 3));
    for (; taken_ < end; ++taken_) {
      const Sent& s = log_[taken_];
      out << s.item << QString::fromLatin1(text_.data() + s.at, static_cast<qsizetype>(s.size)) << QString::number(s.ns);
    }
    if (taken_ == log_.size()) {
      log_ = {};
      text_ = {};
      taken_ = 0;
    }
    return out;
  }
  int Conversations() { return server_->conversationCount(); }
  int Advises() { return server_->adviseCount(); }
  QStringList Commands() { return server_->executedCommands(); }
  qulonglong Acknowledged() { return server_->acknowledged(); }
  qulonglong NotProcessed() { return server_->notProcessed(); }
  qulonglong UpdatesSent() { return server_->updatesSent(); }
  qulonglong Requests() { return server_->requestsAnswered(); }
  qulonglong Coalesced() { return server_->coalesced(); }
  int HeldExecutes() { return server_->heldExecutes(); }

 private:
  struct Sent {
    QString item;
    qint64 ns;
    std::size_t at, size;  // the value in text_
  };
  static constexpr std::size_t kLogLimit = 20000000;   // a forgotten log stays bounded
  static constexpr std::size_t kLogReserve = 1 << 20;  // a few seconds of a fast feed without a copy
  static constexpr std::size_t kValueRoom = 48;        // text reserved per update (a quote with points)
  static constexpr std::size_t kLogChunk = 200000;     // a reply far below the bus's message limit
  static qint64 monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  QuoteServer* server_;
  std::vector<Sent> log_;
  std::vector<char> text_;
  std::size_t taken_ = 0;
  QMetaObject::Connection logging_;
};

}  // namespace

QuoteServer::QuoteServer(const QString& serviceName, QDBusConnection bus, QObject* parent)
    : Server(serviceName, bus, parent) {
  clock_.start();
  struct Seed {
    const char* ccy;
    double mid;
    double premium;
    int decimals;
  };
  // Quoted against USD; premium is the yearly forward premium of the quote. Every
  // currency of the demo deal database is quoted, so that its positions have live rates.
  static const Seed seeds[] = {
      {"EUR", 1.0850, 0.0140, 4}, {"GBP", 1.2700, -0.0030, 4}, {"JPY", 150.20, -0.0450, 2},
      {"RUB", 90.50, 0.1100, 4},  {"CHF", 0.8800, -0.0380, 4}, {"AUD", 0.6600, -0.0060, 4},
      {"CAD", 1.3600, -0.0080, 4}, {"SEK", 10.500, -0.0120, 4}, {"NOK", 10.700, -0.0070, 4},
      {"DKK", 6.8700, -0.0150, 4}, {"PLN", 4.0000, 0.0050, 4},  {"CZK", 22.800, -0.0040, 3},
      {"HUF", 355.00, 0.0200, 2}, {"CNY", 7.2000, -0.0250, 4}, {"TRY", 32.000, 0.3500, 4},
      {"NZD", 0.6100, -0.0020, 4}, {"HKD", 7.8200, 0.0020, 4},  {"SGD", 1.3450, -0.0160, 4},
      {"RUR", 90.50, 0.1100, 4},  {"USN", 1.0000, 0.0000, 4},  {"USD", 1.0000, 0.0000, 4}};
  for (const auto& s : seeds) rates_.insert(QLatin1String(s.ccy), Instrument{s.mid, 0.0002, s.premium, s.decimals, {}, 0});
  connect(&timer_, &QTimer::timeout, this, &QuoteServer::tick);
}

QuoteServer::~QuoteServer() {
  if (control_) connection().unregisterObject(QStringLiteral("/control"));
}

bool QuoteServer::start(bool withControl) {
  if (!registerService()) return false;
  if (withControl) {
    control_ = new Control(this);
    connection().registerObject(QStringLiteral("/control"), control_, QDBusConnection::ExportAllSlots);
  }
  return true;
}

std::optional<QList<QuoteServer::Part>> QuoteServer::parse(const QString& item) {
  static const QRegularExpression re(QStringLiteral("^([A-Za-z]{3})([A-Za-z0-9]{0,3})=,\\[BID,ASK\\]$"));
  const QStringList pieces = item.split(QLatin1Char(';'));
  if (pieces.isEmpty() || pieces.size() > 2) return std::nullopt;
  QList<Part> parts;
  for (const QString& piece : pieces) {
    const auto m = re.match(piece.trimmed());
    if (!m.hasMatch()) return std::nullopt;
    Part part{m.captured(1).toUpper(), m.captured(2).toUpper()};
    part.days = tenorDays(part.tenor);
    parts.append(part);
  }
  if (parts.size() == 2 && (parts[1].tenor.isEmpty() || parts[0].ccy != parts[1].ccy)) return std::nullopt;
  if (parts.back().days < 0) return std::nullopt;
  return parts;
}

int QuoteServer::tenorDays(const QString& tenor) {
  if (tenor.isEmpty()) return 0;
  if (tenor == QLatin1String("ON")) return 1;
  if (tenor == QLatin1String("TN")) return 1;
  if (tenor == QLatin1String("SN")) return 1;
  if (tenor == QLatin1String("SW")) return 7;
  if (tenor == QLatin1String("2W")) return 12;
  if (tenor == QLatin1String("1Y")) return 365;
  static const QRegularExpression months(QStringLiteral("^([1-9]|1[01])M$"));
  const auto m = months.match(tenor);
  if (m.hasMatch()) return 30 * m.captured(1).toInt();
  return -1;
}

bool QuoteServer::known(const QString& item) {
  if (warmupMs_ <= 0) return true;
  const QString key = item.toLower();
  auto it = firstSeen_.find(key);
  if (it == firstSeen_.end()) it = firstSeen_.insert(key, clock_.elapsed());
  return clock_.elapsed() - *it >= warmupMs_;
}

std::optional<QByteArray> QuoteServer::quote(const QString& item) {
  const auto parts = parse(item);
  if (!parts) return std::nullopt;
  return quoteOf(*parts, item);
}

namespace {

// Room for any finite double in fixed format with up to 6 decimals (309 digits before
// the point), and a sign.
constexpr int kFixedRoom = 320;

// Writes `v` with `decimals` (0 to 6) digits after the point at `out` (kFixedRoom
// characters of room) as std::to_chars in fixed format writes it, and returns the end.
// The general formatter is the largest cost of a quote; a rate of ordinary size is
// written from its value scaled to an integer instead. Scaling is exact to within 2^-13
// of a unit below 2^40, so that integer is the correctly rounded one unless the scaled
// value lies that close to a half, which is left to the general formatter, as is
// everything else.
char* writeFixed(char* out, double v, int decimals) {
  static constexpr double kScale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
  if (std::isfinite(v)) {
    const double scaled = std::fabs(v) * kScale[decimals];
    if (scaled < 0x1p40) {
      const double whole = std::floor(scaled);
      const double fraction = scaled - whole;
      if (std::fabs(fraction - 0.5) > 0x1p-12) {
        auto n = static_cast<std::uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
        char digits[24];
        int count = 0;
        do {
          digits[count++] = static_cast<char>('0' + n % 10);
          n /= 10;
        } while (n);
        while (count <= decimals) digits[count++] = '0';  // a zero before the point
        if (std::signbit(v)) *out++ = '-';
        for (int i = count - 1; i >= 0; --i) {
          *out++ = digits[i];
          if (i == decimals && decimals > 0) *out++ = '.';
        }
        return out;
      }
    }
  }
  return std::to_chars(out, out + kFixedRoom, v, std::chars_format::fixed, decimals).ptr;
}

}  // namespace

std::optional<QByteArray> QuoteServer::quoteOf(const QList<Part>& parts, const QString& item) {
  const auto rate = rates_.find(parts.front().ccy);
  if (rate == rates_.end()) return QByteArray("#N/A No data");
  if (!known(item)) return QByteArray("#N/A");
  Instrument& r = *rate;
  // Spot bid and ask are written once per move of the rate and shared by the
  // currency's items (the spot item's value is that text itself).
  if (r.spotMove != moves_) {
    const double half = r.mid * r.spread / 2;
    char text[2 * kFixedRoom + 1];
    char* end = writeFixed(text, r.mid - half, r.decimals);
    *end++ = '\t';
    end = writeFixed(end, r.mid + half, r.decimals);
    r.spot = QByteArray(text, end - text);
    r.spotMove = moves_;
  }
  if (parts.size() == 1) return r.spot;
  // Forward points, in units of 1/10000 of the quote.
  const double points = r.mid * r.premium * parts.at(1).days / 360.0 * 10000.0;
  char text[2 * kFixedRoom + 2];
  char* end = text;
  *end++ = '\t';
  end = writeFixed(end, points - 0.5, 1);
  *end++ = '\t';
  end = writeFixed(end, points + 0.5, 1);
  QByteArray out(r.spot.size() + (end - text), Qt::Uninitialized);
  std::memcpy(out.data(), r.spot.constData(), static_cast<std::size_t>(r.spot.size()));
  std::memcpy(out.data() + r.spot.size(), text, static_cast<std::size_t>(end - text));
  return out;
}

void QuoteServer::tick() {
  for (auto& r : rates_) {
    if (r.mid == 1.0 && r.premium == 0.0) continue;  // USD against itself
    const double step = (rng_.generateDouble() - 0.5) * 0.0002;  // up to one basis point
    r.mid *= 1.0 + step;
  }
  ++moves_;
  if (silent_) return;
  const QString topic = QStringLiteral("IDN");
  for (auto it = advised_.cbegin(); it != advised_.cend(); ++it) {
    const auto value = quoteOf(it->parts, it->spelling);
    if (!value || *value == "#N/A") continue;
    if (!postAdvise(topic, it->spelling, *value)) continue;  // no conversation follows it any more
    ++updatesSent_;
    emit updatePosted(it->spelling, *value);
  }
}

void QuoteServer::dropAll() {
  disconnectAll();
  advised_.clear();
}

void QuoteServer::refuseFor(int seconds) { refuseUntil_ = clock_.elapsed() + qint64(seconds) * 1000; }

bool QuoteServer::isRefusing() const { return clock_.elapsed() < refuseUntil_; }

void QuoteServer::setSilent(bool silent) { silent_ = silent; }

void QuoteServer::setUpdateInterval(int ms) {
  if (ms <= 0) {
    timer_.stop();
    return;
  }
  timer_.start(ms);
}

void QuoteServer::setMid(const QString& ccy, double mid) {
  auto& r = rates_[ccy.toUpper()];
  if (r.spread == 0) r.spread = 0.0002;
  r.mid = mid;
  ++moves_;
}

void QuoteServer::postNoData(const QString& item) { postAdvise(QStringLiteral("IDN"), item, {}, false); }

bool QuoteServer::acceptConnect(const QString& topic) {
  if (isRefusing()) return false;
  return sameText(topic, "IDN") || sameText(topic, "System");
}

void QuoteServer::request(const QString& topic, const QString& item, std::uint32_t format, const Reply& reply) {
  if (silent_) return;  // never answered: the caller's time-out runs out
  if (format != CF_TEXT) {
    reply.fail(DMLERR_NOTPROCESSED);
    return;
  }
  if (sameText(topic, "System")) {
    if (sameText(item, "Topics")) reply.answer("IDN\tSystem");
    else if (sameText(item, "SysItems")) reply.answer("Topics\tSysItems\tStatus");
    else if (sameText(item, "Status")) reply.answer("Ready");
    else reply.fail(DMLERR_NOTPROCESSED);
    return;
  }
  const auto value = quote(item);
  if (!value) {
    reply.fail(DMLERR_NOTPROCESSED);
    return;
  }
  ++requests_;
  reply.answer(*value);
}

void QuoteServer::execute(const QString& topic, const QByteArray& command, std::uint32_t format,
                          const Reply& reply) {
  if (silent_) {
    ++held_;
    return;
  }
  if (!sameText(topic, "System") || format != CF_TEXT) {
    reply.fail(DMLERR_NOTPROCESSED);
    return;
  }
  QByteArray text = command;
  const auto zero = text.indexOf('\0');
  if (zero >= 0) text.truncate(zero);
  // Commands are bracketed, as terminals take them; anything else is refused.
  const QString cmd = fromAnsi(text).trimmed();
  if (!cmd.startsWith(QLatin1Char('[')) || !cmd.endsWith(QLatin1Char(']'))) {
    reply.fail(DMLERR_NOTPROCESSED);
    return;
  }
  commands_.append(fromAnsi(text));
  reply.ack(DDE_FACK);
}

bool QuoteServer::adviseStart(const QString& topic, const QString& item, std::uint32_t format) {
  if (!sameText(topic, "IDN") || format != CF_TEXT) return false;
  auto parts = parse(item);
  if (!parts) return false;
  advised_.insert(item.toLower(), Advised{item, std::move(*parts)});
  return true;
}

void QuoteServer::adviseStop(const QString& topic, const QString& item) {
  if (!isAdvised(topic, item)) advised_.remove(item.toLower());
}

}  // namespace kv::tools

#include "quoteserver.moc"
