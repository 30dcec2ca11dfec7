#pragma once
// One link item of the DDE server: a DDE item string the client follows. The item
// starts its link on a timer tick after the call that created it has returned, and
// the same timer paces its retries (quick ones while another start runs, backing
// off ones after time-outs).

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>

#include "kv_kmdde_export.h"

class QTimer;

namespace kv::kmdde {

class DdeModule;
class ServiceLog;
struct LinkStart;

class KV_KMDDE_EXPORT SingleRate : public QObject {
  Q_OBJECT
 public:
  SingleRate(DdeModule* module, std::shared_ptr<ServiceLog> log, QObject* parent = nullptr);
  ~SingleRate() override;

  // Arms the start (100 ms later). False when DDE is not initialised.
  bool InitLink(std::int16_t Link_Mode = 2);
  // Stops the item: drops its own pending start or advise start, ends its advise loop.
  bool CloseLink();
  // Stops the item without telling the server.
  bool DeactivateLink();
  QVariant GetResult() const { return {}; }

  const QString& Key() const { return key_; }
  void setKey(const QString& key) { key_ = key; }
  std::int32_t LinkID() const { return linkId_; }
  void setLinkID(std::int32_t id) { linkId_ = id; }
  std::int16_t LinkMode() const { return linkMode_; }
  const QString& Value() const { return value_; }
  void setValue(const QString& v) { value_ = v; }
  std::int32_t TransactionID() const { return static_cast<std::int32_t>(transactionId_); }
  void setStringHendler(std::int32_t h) { stringHendler_ = h; }
  std::int32_t StringHendler() const { return stringHendler_; }
  bool FlagStop() const { return flagStop_; }
  const QString& ErrorText() const { return errorText_; }

  // The delay before the next attempt after a time-out (backs off up to a minute).
  int retryDelayMs() const { return retryDelayMs_; }
  bool isArmed() const;
  bool isStarting() const { return startId_ != 0; }
  // Cuts the item off its module (it is leaving the collection).
  void detach() {
    DeactivateLink();
    module_ = nullptr;
  }

  static constexpr int kStartDelayMs = 100;
  static constexpr int kMaxRetryMs = 60000;
  // First delay after a time-out (doubles per further time-out up to kMaxRetryMs).
  static inline int timeoutRetryMs = 5000;

 private slots:
  void formTimer_StartTime();

 private:
  void StopLinkTimer();
  void arm(int ms);
  void attemptDone(const LinkStart& r);

  DdeModule* module_;
  std::shared_ptr<ServiceLog> log_;
  QString key_;
  std::int32_t linkId_ = 0;
  std::int16_t linkMode_ = 0;
  QString value_;
  std::uint32_t transactionId_ = 0;
  std::int32_t stringHendler_ = 0;
  bool flagStop_ = false;
  QString errorText_;
  QTimer* formTimer_ = nullptr;
  std::uint32_t startId_ = 0;  // a start of this item under way
  int retryDelayMs_ = timeoutRetryMs;
  QString lastLogged_;
};

}  // namespace kv::kmdde
