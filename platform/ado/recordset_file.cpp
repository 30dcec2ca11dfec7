// Recordset files: a header (magic, version, payload length), the payload (fields,
// then the rows column by column) and a 64-bit checksum of the payload. Numbers are
// little-endian. The file is written to a temporary file and renamed into place;
// reading checks the size and checksum before anything is built, and every read
// is bounds-checked, so a damaged file is an error and never a half table.
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include "ado/recordset_p.h"
#include "automation/text.h"

namespace kv::ado {

namespace {

constexpr char kMagic[8] = {'K', 'V', 'R', 'S', 'E', 'T', '\r', '\n'};
constexpr std::uint32_t kVersion = 1;
// The header is the 8-byte magic, the 4-byte version and the 8-byte payload length, 20 bytes in
// all; the trailer is the 8-byte checksum.
constexpr std::size_t kHeader = 8 + 4 + 8;
constexpr std::size_t kTrailer = 8;

// Numbers are copied raw with memcpy in both directions, so the file layout is the host's own;
// this restricts builds to little-endian hosts.
static_assert(std::endian::native == std::endian::little, "recordset files are little-endian");

// The length is mixed into the seed, so payloads that differ only in trailing zero bytes still
// differ. Whole 8-byte words are mixed first, then the leftover bytes one at a time: for n = 13,
// one word (bytes 0..7) and then five single bytes.
std::uint64_t checksum(const char* p, std::size_t n) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ n;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  // A final fold of the high half into the low half spreads the last multiplications over every
  // bit.
  for (; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ull;
  h ^= h >> 32;
  return h;
}

// Builds the whole payload in memory, so the checksum and length are known before the first byte
// reaches the file.
class Writer {
 public:
  QByteArray buf;
  template <class T>
  void put(T v) {
    buf.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void bytes(const void* p, std::size_t n) { buf.append(static_cast<const char*>(p), static_cast<qsizetype>(n)); }
  // A text is a 32-bit count of UTF-16 units followed by the units, two bytes each; Reader::text
  // reads the same form.
  void text(QStringView s) {
    put<std::uint32_t>(static_cast<std::uint32_t>(s.size()));
    bytes(s.utf16(), static_cast<std::size_t>(s.size()) * 2);
  }
};

// Reads forward through a buffer of n_ bytes. at_ never passes n_, so n_ - at_ cannot wrap, and
// every length check compares against that difference instead of adding to at_.
class Reader {
 public:
  Reader(const char* p, std::size_t n, const QString& path) : p_(p), n_(n), path_(path) {}
  [[noreturn]] void damaged(const QString& what) const {
    kv::raise(adoerr::ReadFile, QStringLiteral("The recordset file \"%1\" is damaged: %2.").arg(path_, what));
  }
  void need(std::size_t n, const char* what) const {
    if (n > n_ - at_) damaged(QStringLiteral("%1 runs past the end of the data").arg(QLatin1String(what)));
  }
  template <class T>
  T get(const char* what) {
    need(sizeof(T), what);
    T v;
    std::memcpy(&v, p_ + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  template <class T>
  void array(std::vector<T>& out, std::size_t count, const char* what) {
    // Dividing the remaining bytes by the element size, rather than multiplying count by it, keeps
    // a huge count read from a damaged file from overflowing before it is rejected.
    if (count > (n_ - at_) / sizeof(T)) damaged(QStringLiteral("%1 runs past the end of the data").arg(QLatin1String(what)));
    out.resize(count);
    if (count) std::memcpy(out.data(), p_ + at_, count * sizeof(T));
    at_ += count * sizeof(T);
  }
  QString text(const char* what) {
    const auto len = get<std::uint32_t>(what);
    // len is limited to half the remaining bytes because each unit takes two.
    if (len > (n_ - at_) / 2) damaged(QStringLiteral("%1 runs past the end of the data").arg(QLatin1String(what)));
    QString s(reinterpret_cast<const QChar*>(p_ + at_), static_cast<qsizetype>(len));
    at_ += static_cast<std::size_t>(len) * 2;
    return s;
  }
  std::size_t remaining() const { return n_ - at_; }

 private:
  const char* p_;
  std::size_t n_;
  std::size_t at_ = 0;
  const QString& path_;
};

// Variant cells: a type tag and the value.
void putVariant(Writer& w, const kv::Value& v, const QString& field) {
  // The tag is the value's own type code; Empty and Null match none of the branches below, so for
  // them the tag alone is written and getVariant rebuilds them from it.
  const auto tag = static_cast<std::int32_t>(v.type());
  const auto& raw = v.raw();
  // This is checked before the tag is put, so nothing of the cell is written before the error.
  if (v.isArray() || v.isObject())
    kv::raise(adoerr::WriteFile,
              QStringLiteral("Field '%1' holds an object or an array, which cannot be saved to a file.").arg(field));
  w.put(tag);
  // A boolean is written as one byte, 1 or 0; getVariant reads any non-zero byte as true.
  if (auto p = std::get_if<bool>(&raw)) w.put<std::uint8_t>(*p ? 1 : 0);
  else if (auto p = std::get_if<std::uint8_t>(&raw)) w.put(*p);
  else if (auto p = std::get_if<std::int16_t>(&raw)) w.put(*p);
  else if (auto p = std::get_if<std::int32_t>(&raw)) w.put(*p);
  else if (auto p = std::get_if<std::int64_t>(&raw)) w.put(*p);
  else if (auto p = std::get_if<float>(&raw)) w.put(*p);
  else if (auto p = std::get_if<double>(&raw)) w.put(*p);
  else if (auto p = std::get_if<kv::Currency>(&raw)) w.put(p->scaled);
  else if (auto p = std::get_if<kv::Date>(&raw)) w.put(p->serial);
  else if (auto p = std::get_if<QString>(&raw)) w.text(*p);
}

// Each branch reads exactly the bytes putVariant wrote for that tag. An unknown tag ends in
// damaged, which does not return.
kv::Value getVariant(Reader& r) {
  const auto tag = static_cast<kv::VarType>(r.get<std::int32_t>("a variant value"));
  switch (tag) {
    case kv::VarType::Empty: return kv::Value();
    case kv::VarType::Null: return kv::Value::null();
    case kv::VarType::Boolean: return kv::Value(r.get<std::uint8_t>("a value") != 0);
    case kv::VarType::Byte: return kv::Value(r.get<std::uint8_t>("a value"));
    case kv::VarType::Int16: return kv::Value(r.get<std::int16_t>("a value"));
    case kv::VarType::Int32: return kv::Value(r.get<std::int32_t>("a value"));
    case kv::VarType::Int64: return kv::Value(r.get<std::int64_t>("a value"));
    case kv::VarType::Single: return kv::Value(r.get<float>("a value"));
    case kv::VarType::Double: return kv::Value(r.get<double>("a value"));
    case kv::VarType::Currency: return kv::Value(kv::Currency::fromScaled(r.get<std::int64_t>("a value")));
    case kv::VarType::Date: return kv::Value(kv::Date::fromSerial(r.get<double>("a value")));
    case kv::VarType::String: return kv::Value(r.text("a text value"));
    default: break;
  }
  r.damaged(QStringLiteral("unknown value type %1").arg(static_cast<int>(tag)));
}

template <class T>
void putColumn(Writer& w, const std::vector<T>& data, const std::vector<std::uint32_t>& rows) {
  // Gathers the cells of the chosen rows into one contiguous block, so the column is written with
  // a single append.
  std::vector<T> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = data[rows[i]];
  w.bytes(out.data(), out.size() * sizeof(T));
}

}  // namespace

// rows holds 0-based table rows in the order they are written; row i of the file is table row
// rows[i]. Fields are written first with name, type, size and attributes, then the row count, then
// each column in full.
void saveTable(const Table& t, const std::vector<std::uint32_t>& rows, const QString& path) {
  Writer w;
  w.put<std::uint32_t>(static_cast<std::uint32_t>(t.cols.size()));
  for (const auto& c : t.cols) {
    w.text(c.name);
    w.put<std::int32_t>(c.type);
    w.put<std::int32_t>(c.definedSize);
    w.put<std::int32_t>(c.attributes);
  }
  const auto n = static_cast<std::uint32_t>(rows.size());
  w.put<std::uint32_t>(n);
  for (const auto& c : t.cols) {
    // Variant columns carry no null bitmap: a Null cell is its tag.
    if (c.store == Store::Var) {
      for (std::uint32_t r : rows) putVariant(w, c.var[r], c.name);
      continue;
    }
    // The bitmap is indexed by position in the file, not by table row: the 71st written row (i =
    // 70) sets bit 6 of word 1. A Null cell still has a slot in the value block that follows.
    std::vector<std::uint64_t> nulls((n + 63) / 64);
    for (std::uint32_t i = 0; i < n; ++i)
      if (c.isNull(rows[i])) nulls[i >> 6] |= std::uint64_t{1} << (i & 63);
    w.bytes(nulls.data(), nulls.size() * 8);
    switch (c.store) {
      case Store::I8: putColumn(w, c.i8, rows); break;
      case Store::U8:
      // Booleans and currency and dates share the byte, int64 and double stores, and are written
      // the same way as those.
      case Store::Bool: putColumn(w, c.u8, rows); break;
      case Store::I16: putColumn(w, c.i16, rows); break;
      case Store::I32: putColumn(w, c.i32, rows); break;
      case Store::I64:
      case Store::Cur: putColumn(w, c.i64, rows); break;
      case Store::F32: putColumn(w, c.f32, rows); break;
      case Store::F64:
      case Store::Date: putColumn(w, c.f64, rows); break;
      // A text column is all lengths first, then their 64-bit total, then every text's units back
      // to back; the reader checks the total against the lengths before slicing.
      case Store::Str: {
        std::vector<std::uint32_t> lens(n);
        std::uint64_t total = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
          lens[i] = static_cast<std::uint32_t>(c.str(rows[i]).size());
          total += lens[i];
        }
        w.bytes(lens.data(), lens.size() * 4);
        w.put<std::uint64_t>(total);
        for (std::uint32_t r : rows) {
          QStringView s = c.str(r);
          w.bytes(s.utf16(), static_cast<std::size_t>(s.size()) * 2);
        }
        break;
      }
      case Store::Var: break;
    }
  }

  QSaveFile file(path);
  auto writeFailed = [&](const QString& why) {
    kv::raise(adoerr::WriteFile, QStringLiteral("The recordset could not be saved to \"%1\": %2.").arg(path, why));
  };
  // Unbuffered: a buffered save file flushes only when it is committed, and a write
  // that fails there (a full disk) is neither reported nor keeps the short file from
  // replacing the old one. Each write goes to the system at once; a short one is
  // reported with the system's reason, which the file object leaves as "Unknown error".
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) writeFailed(file.errorString());
  auto put = [&](const char* data, qint64 size) {
    // errno is cleared first so that a reason left over from an earlier call is not reported for
    // this write; when the system sets none, the file object's own message is used.
    errno = 0;
    if (file.write(data, size) == size) return;
    const int why = errno;
    writeFailed(why ? QString::fromLocal8Bit(std::strerror(why)) : file.errorString());
  };
  QByteArray head(kMagic, 8);
  const std::uint32_t version = kVersion;
  const std::uint64_t len = static_cast<std::uint64_t>(w.buf.size());
  head.append(reinterpret_cast<const char*>(&version), 4);
  head.append(reinterpret_cast<const char*>(&len), 8);
  // The checksum covers the payload only; the header is checked field by field when the file is
  // read.
  const std::uint64_t sum = checksum(w.buf.constData(), w.buf.size());
  put(head.constData(), head.size());
  put(w.buf.constData(), w.buf.size());
  put(reinterpret_cast<const char*>(&sum), 8);
  // A raise from any step before this leaves the save file uncommitted, so the temporary file is
  // discarded and any file already at the path stays as it was.
  if (!file.commit()) writeFailed(file.errorString());
}

std::shared_ptr<Table> loadTable(const QString& path) {
  QFile file(path);
  // A directory or other non-file at the path is refused before opening; the message says whether
  // the path is missing or could not be opened.
  if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
    kv::raise(adoerr::OpeningFile, QStringLiteral("The recordset file \"%1\" could not be opened: %2.")
                                       .arg(path, QFileInfo::exists(path) ? file.errorString()
                                                                          : QStringLiteral("it does not exist")));
  const QByteArray all = file.readAll();
  auto damaged = [&](const QString& what) {
    kv::raise(adoerr::ReadFile, QStringLiteral("The recordset file \"%1\" is damaged: %2.").arg(path, what));
  };
  const auto size = static_cast<std::size_t>(all.size());
  // The magic is checked before the size, so a short file of another kind is reported as not a
  // recordset file, not as a damaged one.
  if (size < 8 || std::memcmp(all.constData(), kMagic, 8) != 0)
    kv::raise(adoerr::ReadFile, QStringLiteral("The file \"%1\" is not a recordset file.").arg(path));
  if (size < kHeader + kTrailer) damaged(QStringLiteral("it is truncated"));
  std::uint32_t version;
  std::uint64_t len;
  std::memcpy(&version, all.constData() + 8, 4);
  std::memcpy(&len, all.constData() + 12, 8);
  if (version != kVersion)
    kv::raise(adoerr::ReadFile,
              kv::fillIn(QStringLiteral("The recordset file \"%1\" has version %2, which this program cannot read."), path, version));
  // Once size is at least 28, the subtraction cannot wrap. Testing "greater" before "not equal"
  // tells a truncated file from one with bytes after the checksum.
  if (len > size - kHeader - kTrailer) damaged(QStringLiteral("it is truncated"));
  if (len != size - kHeader - kTrailer) damaged(QStringLiteral("it has extra data at the end"));
  const char* payload = all.constData() + kHeader;
  std::uint64_t sum;
  std::memcpy(&sum, payload + len, 8);
  // The whole payload is verified before any table is built.
  if (sum != checksum(payload, len)) damaged(QStringLiteral("the checksum does not match"));

  Reader r(payload, len, path);
  auto t = std::make_shared<Table>();
  const auto fields = r.get<std::uint32_t>("the field count");
  // At least one field is required and at most 4096 are accepted, which also bounds the loop below
  // on a damaged count.
  if (fields == 0 || fields > 4096) r.damaged(QStringLiteral("%1 fields").arg(fields));
  for (std::uint32_t i = 0; i < fields; ++i) {
    Column c;
    c.name = r.text("a field name");
    c.type = static_cast<DataType>(r.get<std::int32_t>("a field type"));
    c.definedSize = r.get<std::int32_t>("a field size");
    c.attributes = r.get<std::int32_t>("field attributes");
    // storeFor rejects a type code it has no storage for; that error becomes a damaged-file error
    // naming the field.
    try {
      c.store = storeFor(c.type);
    } catch (const kv::AutomationError&) {
      r.damaged(kv::fillIn(QStringLiteral("field '%1' has the unknown type %2"), c.name, static_cast<int>(c.type)));
    }
    // t->fieldIndex looks only at the fields already read, so a second field with an earlier name
    // is caught here.
    if (c.name.isEmpty() || t->fieldIndex(c.name) >= 0)
      r.damaged(QStringLiteral("the field name '%1' is empty or repeated").arg(c.name));
    t->cols.push_back(std::move(c));
  }
  const auto n = r.get<std::uint32_t>("the row count");
  // Every row takes at least one byte in every column (a variant tag, a value or a text length),
  // and there is at least one column, so a count above the remaining bytes cannot be right.
  // Checking it here keeps reserve(n) from asking for a huge block.
  if (n > static_cast<std::uint32_t>(INT32_MAX) || n > r.remaining())
    r.damaged(QStringLiteral("the row count %1 does not fit the data").arg(n));
  for (auto& c : t->cols) {
    if (c.store == Store::Var) {
      c.var.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) c.var.push_back(getVariant(r));
      continue;
    }
    r.array(c.nulls, (n + 63) / 64, "the null flags");
    switch (c.store) {
      case Store::I8: r.array(c.i8, n, "a column"); break;
      case Store::U8: r.array(c.u8, n, "a column"); break;
      // Stored bytes are brought to 0 or 1 whatever the file held.
      case Store::Bool:
        r.array(c.u8, n, "a column");
        for (auto& b : c.u8) b = b ? 1 : 0;
        break;
      case Store::I16: r.array(c.i16, n, "a column"); break;
      case Store::I32: r.array(c.i32, n, "a column"); break;
      case Store::I64:
      case Store::Cur: r.array(c.i64, n, "a column"); break;
      case Store::F32: r.array(c.f32, n, "a column"); break;
      case Store::F64:
      case Store::Date: r.array(c.f64, n, "a column"); break;
      case Store::Str: {
        std::vector<std::uint32_t> lens;
        r.array(lens, n, "the text lengths");
        const auto total = r.get<std::uint64_t>("the text size");
        std::uint64_t sumLens = 0;
        for (auto l : lens) sumLens += l;
        // Because the lengths add up to exactly total, the slicing below never reads past the
        // texts array.
        if (sumLens != total || total > r.remaining() / 2)
          r.damaged(QStringLiteral("the texts of field '%1' do not fit the data").arg(c.name));
        std::vector<char16_t> chars;
        r.array(chars, static_cast<std::size_t>(total), "the texts");
        c.soff.resize(n);
        c.arena.reserve(static_cast<std::size_t>(total) + n + 1);
        std::size_t at = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
          c.soff[i] = c.putString(QStringView(chars.data() + at, static_cast<qsizetype>(lens[i])));
          at += lens[i];
        }
        break;
      }
      case Store::Var: break;
    }
  }
  // Every byte of the payload must belong to some column.
  if (r.remaining() != 0) r.damaged(QStringLiteral("it has data after the last column"));
  // The row count is set only after every column is complete, so no partly built table is
  // returned.
  t->rows = n;
  return t;
}

}  // namespace kv::ado
