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
//   AdvData(u conv, as items, aay data, ab present) -> au acks   (batched updates)
//   Disconnected(u conv)                                         (no reply)
// Failures travel as the D-Bus error "org.korvane.Dde.Error" whose message is the
// decimal error code.

#include <QString>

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

// Registers the list types the protocol sends (as, aay, ab, au). Every process that
// sends or receives them must call it once: servers as well as clients.
void registerTypes();

}  // namespace kv::dde::protocol
