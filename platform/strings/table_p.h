#pragma once
// Row of a string table. A null German or Russian text means "as in English".

#include <cstddef>

namespace kv::str::detail {

struct Entry {
  int id;
  const char16_t* english;
  const char16_t* german;
  const char16_t* russian;
};

struct Table {
  const Entry* entries;  // ascending by id
  std::size_t size;
};

Table pendrelTable();
Table ostrelTable();

}  // namespace kv::str::detail
