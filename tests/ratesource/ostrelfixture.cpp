/*
 * Implements the shared rate-source test fixtures. FakeDde records each call by name in `calls`,
 * keeps subscribed items in `links` and raises server events when asked. SetUp registers both
 * factories by ProgID, deletes the stored settings and notes the log's size. The readers look up
 * rows of a rates window's table. Tests reach the object a window built through the factory by
 * `FakeDde::last`, and set `conversationUp`, which each SetUp resets to true, before the window
 * activates its conversation.
 */
#include "ostrelfixture.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>

#include "components/component.h"
#include "registry/store.h"
#include "vestrel/tessor.h"

namespace ostreltest {

FakeDde* FakeDde::last = nullptr;
bool FakeDde::conversationUp = true;

FakeDde::FakeDde() { last = this; }

// Cleared only when this object is still the newest, so destroying an older instance leaves a
// newer one reachable.
FakeDde::~FakeDde() {
  if (last == this) last = nullptr;
}

bool FakeDde::ActivateDDE(bool, const QString& Service_Name, const QString& Topic_Name, qint32) {
  calls << QStringLiteral("ActivateDDE");
  service = Service_Name;
  topic = Topic_Name;
  return true;
}

bool FakeDde::DDEPerference(const kv::Value& ArrayOfCommand) {
  calls << QStringLiteral("DDEPerference");
  startUp = ArrayOfCommand;
  return true;
}

bool FakeDde::ActivateConversation() {
  calls << QStringLiteral("ActivateConversation");
  // The event is emitted synchronously, so its handlers run before the result is returned.
  if (conversationUp) emit Connect();
  else emit Disconnect();
  return conversationUp;
}

QString FakeDde::Add(const QString& LinkItem, qint32 LinkID, qint16, qint32) {
  calls << QStringLiteral("Add %1 %2").arg(LinkItem).arg(LinkID);
  // An item added again replaces its old entry, so `links` keeps one pair per item, carrying the
  // latest LinkID.
  links.erase(std::remove_if(links.begin(), links.end(), [&](const auto& l) { return l.first == LinkItem; }), links.end());
  links.emplace_back(LinkItem, LinkID);
  emit InitItem(LinkItem);
  return LinkItem;
}

void FakeDde::Remove(const kv::Value& vntIndexKey) {
  const QString key = vntIndexKey.toStringOr();
  calls << QStringLiteral("Remove ") + key;
  links.erase(std::remove_if(links.begin(), links.end(), [&](const auto& l) { return l.first == key; }), links.end());
}

void FakeDde::ReinitAllItems(const kv::Value& NewArray) {
  calls << QStringLiteral("ReinitAllItems");
  links.clear();
  lastTable.clear();
  // Links are dropped first, then the conversation is re-raised, so Connect or Disconnect fires
  // before any item is re-added. A non-array argument leaves no links.
  ActivateConversation();
  if (!NewArray.isArray()) return;
  const kv::Array& a = NewArray.toArray();
  // Row 0 of each column holds the item text and row 1 its LinkID; the loop runs over the second
  // dimension's bounds.
  for (std::int32_t i = a.lbound(2); i <= a.ubound(2); ++i)
    lastTable.emplace_back(a.at(0, i).toString(), a.at(1, i).toInt32());
  // Each table entry goes through Add, so each raises InitItem and logs an "Add" call.
  for (const auto& [item, id] : std::vector(lastTable)) Add(item, id);
}

void FakeDde::Clear() {
  calls << QStringLiteral("Clear");
  links.clear();
}

bool FakeDde::DeActivateDDE() {
  calls << QStringLiteral("DeActivateDDE");
  return true;
}

void FakeDde::EndWork() { calls << QStringLiteral("EndWork"); }

qint32 FakeDde::linkId(const QString& item) const {
  for (const auto& [i, id] : links)
    if (i == item) return id;
  // Zero for an item that is not subscribed, which `send` then passes as the LinkID.
  return 0;
}

void FakeDde::send(const QString& item, const QString& value, int isError, const QString& error) {
  emit SetNewValue(linkId(item), item, value, static_cast<qint16>(isError), error);
}

void OstrelTest::SetUp() {
  auto& reg = kv::com::Registry::instance();
  reg.registerFactory(QStringLiteral("Vestrel.Tessor"), [] { return new kv::vestrel::Tessor(); });
  reg.registerFactory(QStringLiteral("KMDDEAPI.CommonDDE"), [] { return new FakeDde(); });
  FakeDde::conversationUp = true;
  kv::vestrel::Tessor::setMessageHook([this](const kv::vestrel::MessageRequest& r) {
    messages << r.text;
    return answer;
  });
  // Every test starts from the design settings.
  kv::reg::Store().deleteKey(QStringLiteral("Software\\Korvane, Ltd.\\Reuters Rate"));
  kv::reg::Store().deleteKey(QStringLiteral("Software\\Korvane, Ltd.\\Grid Layouts\\Reuters Rate"));
  dir_ = std::make_unique<QTemporaryDir>();
  kv::vestrel::Tessor log;
  log.setLogFileName(QStringLiteral("Ostrel_"));
  // The log's size at the start of the test; logText seeks past it, so it returns only entries
  // written during the test.
  logStart_ = QFileInfo(log.logFilePath()).size();
}

void OstrelTest::TearDown() {
  kv::vestrel::Tessor::setMessageHook({});
  dir_.reset();
}

QString OstrelTest::logText() const {
  kv::vestrel::Tessor log;
  log.setLogFileName(QStringLiteral("Ostrel_"));
  QFile f(log.logFilePath());
  if (!f.open(QIODevice::ReadOnly)) return {};
  f.seek(logStart_);
  return QString::fromUtf8(f.readAll());
}

std::unique_ptr<kv::ostrel::frmRate> RatesWindowTest::open() {
  auto w = std::make_unique<kv::ostrel::frmRate>(folder());
  // The lambda reads `clock` on each call, so moving the clock after the window opens is seen by
  // the window.
  w->setClock([this] { return clock; });
  w->Load();
  return w;
}

kv::Value RatesWindowTest::field(kv::ostrel::frmRate& w, const QString& ccy, QDate date, const char* name) {
  const auto row = w.book().findPair(ccy, date);
  if (!row) return kv::Value::null();
  const auto rs = w.book().rateTable();
  return rs->valueAt(*row, rs->fieldIndex(QString::fromLatin1(name)));
}

int RatesWindowTest::rowCount(kv::ostrel::frmRate& w) { return w.book().rateTable()->recordCount(); }

kv::Value day(int y, int m, int d) { return kv::Value(kv::Date::fromQDate(QDate(y, m, d))); }

Rate rateOf(const kv::Value& answer) {
  const kv::Array& a = answer.toArray();
  // The first three elements are taken in order as state, bid and ask.
  return Rate{a.at(0).toDouble(), a.at(1).toDouble(), a.at(2).toDouble()};
}

}  // namespace ostreltest
