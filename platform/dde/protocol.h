#pragma once
// Wire protocol of DDE conversations on the session bus.
//
// A DDE service "NAME" owns the bus name "org.korvane.Dde.<encoded NAME>" and serves
// the object path "/dde/server/<encoded NAME>". A client instance exports its own
// object (path "/dde/client/<n>") to receive advise data and disconnect notices.
//
// Server interface "org.korvane.Dde.Server":
//   Connect(s topic, o clientPath) -> u conv
//   Disconnect(u conv)
//   Request(u conv, s item, u format) -> ay data
//   Poke(u conv, s item, u format, ay data) -> u ack
//   Execute(u conv, u format, ay command) -> u ack
//   AdvStart(u conv, s item, u format) -> b
//   AdvStop(u conv, s item) -> b
// Client interface "org.korvane.Dde.Client":
//   AdvData(u conv, ay updates) -> ay acks   (batched updates, packed; see packAdvise)
//   Disconnected(u conv)                     (no reply)
// Failures travel as the D-Bus error "org.korvane.Dde.Error" whose message is the
// decimal error code.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "kv_dde_export.h"

namespace kv::dde::protocol {

inline constexpr const char* kServerInterface = "org.korvane.Dde.Server";
inline constexpr const char* kClientInterface = "org.korvane.Dde.Client";
inline constexpr const char* kErrorName = "org.korvane.Dde.Error";

// Service names compare without regard to case; the encoding keeps letters, digits
// and "_" (upper-cased) and writes every other byte as "_xx" hex.
QString encodeName(const QString& serviceName);
KV_DDE_EXPORT QString busNameForService(const QString& serviceName);
QString serverPathForService(const QString& serviceName);

// The updates of an advise batch, in order: each item, whether it has data, and the
// data. On the bus they travel packed in one byte array, so that a batch of hundreds of
// updates is one value for the bus and both ends rather than hundreds of typed ones:
// the number of updates, then per update a byte (1: with data), the item's length in
// UTF-16 units and its UTF-16 text, the data's length and its bytes; numbers are
// 32-bit little-endian. The answer holds a byte per update: 1 when it was processed
// (DDE_FACK), 0 when not.
struct AdviseBatch {
  QStringList items;
  QList<QByteArray> data;
  QList<bool> present;
};
KV_DDE_EXPORT QByteArray packAdvise(const AdviseBatch& batch);
// False when the bytes are not such a batch (nothing is allocated beyond what they hold).
// An item spelled as the one at the same place in `previous` (the items of an earlier
// batch, which a feed sends in the same order batch after batch) shares its text.
KV_DDE_EXPORT bool unpackAdvise(const QByteArray& bytes, AdviseBatch& batch, const QStringList& previous = {});

}  // namespace kv::dde::protocol
