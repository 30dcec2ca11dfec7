/*
 * Converts service names to bus names and object paths, and packs and unpacks advise batches in
 * the layout described with AdviseBatch. Packing sizes the buffer first and writes it in one pass;
 * unpacking checks each length against the bytes left before it reads or allocates.
 */
#include "dde/protocol.h"

#include <QByteArray>
#include <QList>
#include <QtEndian>

#include <cstring>

namespace kv::dde::protocol {

// Upper-cases first so names differing only in case map alike, then keeps A-Z and 0-9 of the UTF-8
// bytes and writes every other byte, "_" included, as "_" plus two lower-case hex digits: "a.b"
// gives "A_2eB", and an empty name gives "_".
QString encodeName(const QString& serviceName) {
  QString out;
  const QByteArray bytes = serviceName.toUpper().toUtf8();
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) {
      out += QLatin1Char(c);
    } else {
      out += QStringLiteral("_%1").arg(u, 2, 16, QLatin1Char('0'));
    }
  }
  if (out.isEmpty()) out = QStringLiteral("_");
  return out;
}

QByteArray packAdvise(const AdviseBatch& batch) {
  // Four bytes for the count, then per update 9 bytes of flag and two lengths plus text and data:
  // item "AB" with 3 data bytes makes 4 + 9 + 4 + 3 = 20.
  qsizetype size = 4;
  for (qsizetype i = 0; i < batch.items.size(); ++i)
    size += 9 + batch.items[i].size() * 2 + (i < batch.data.size() ? batch.data[i].size() : 0);
  QByteArray out(size, Qt::Uninitialized);
  char* p = out.data();
  qToLittleEndian<quint32>(quint32(batch.items.size()), p);
  p += 4;
  for (qsizetype i = 0; i < batch.items.size(); ++i) {
    const QString& item = batch.items[i];
    // A missing data entry packs as empty and a missing present entry as 1.
    const QByteArray data = i < batch.data.size() ? batch.data[i] : QByteArray();
    *p++ = (i < batch.present.size() ? batch.present[i] : true) ? 1 : 0;
    qToLittleEndian<quint32>(quint32(item.size()), p);
    p += 4;
    qToLittleEndian<char16_t>(item.constData(), item.size(), p);
    p += item.size() * 2;
    qToLittleEndian<quint32>(quint32(data.size()), p);
    p += 4;
    if (!data.isEmpty()) std::memcpy(p, data.constData(), static_cast<std::size_t>(data.size()));
    p += data.size();
  }
  return out;
}

namespace {

// Whether `text` is the `units` UTF-16 little-endian units at `p`.
bool sameUtf16(const QString& text, const char* p, qsizetype units) {
  if (text.size() != units) return false;
  const QChar* c = text.constData();
  for (qsizetype i = 0; i < units; ++i)
    if (c[i].unicode() != qFromLittleEndian<char16_t>(p + 2 * i)) return false;
  return true;
}

}  // namespace

bool unpackAdvise(const QByteArray& bytes, AdviseBatch& batch, const QStringList& previous) {
  batch = {};
  const char* p = bytes.constData();
  const char* const end = p + bytes.size();
  auto length = [&](quint32& n) {
    if (end - p < 4) return false;
    n = qFromLittleEndian<quint32>(p);
    p += 4;
    return true;
  };
  quint32 count = 0;
  if (!length(count) || count > quint64(end - p) / 9) return false;  // an update takes 9 bytes at least
  batch.items.reserve(count);
  batch.data.reserve(count);
  batch.present.reserve(count);
  for (quint32 k = 0; k < count; ++k) {
    if (p == end) return false;
    const char flag = *p++;
    quint32 n = 0;
    // The product is taken in 64 bits so that a length near 2^32 cannot wrap past the check; flag
    // bytes other than 0 and 1 reject the batch.
    if ((flag != 0 && flag != 1) || !length(n) || quint64(n) * 2 > quint64(end - p)) return false;
    const auto units = static_cast<qsizetype>(n);
    // A matching item is appended as a copy of the earlier QString, which Qt shares instead of
    // building new text.
    if (k < quint32(previous.size()) && sameUtf16(previous[k], p, units)) {
      batch.items.append(previous[k]);
    } else {
      QString item(units, Qt::Uninitialized);
      qFromLittleEndian<char16_t>(p, units, item.data());
      batch.items.append(std::move(item));
    }
    p += units * 2;
    if (!length(n) || n > quint64(end - p)) return false;
    batch.data.append(QByteArray(p, static_cast<qsizetype>(n)));
    batch.present.append(flag == 1);
    p += n;
  }
  // Bytes left over after the last update also reject the batch.
  return p == end;
}

// The "S" keeps the element from starting with a digit, which D-Bus bus names forbid.
QString busNameForService(const QString& serviceName) {
  return QStringLiteral("org.korvane.Dde.S") + encodeName(serviceName);
}

QString serverPathForService(const QString& serviceName) {
  return QStringLiteral("/dde/server/S") + encodeName(serviceName);
}

}  // namespace kv::dde::protocol
