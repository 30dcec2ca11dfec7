#pragma once
// Arrays of values as the controls, views and procedures take them.
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "automation/value.h"

namespace kvtest {

// A 1-D array from 0.
inline kv::Value list(std::initializer_list<kv::Value> items) {
  kv::Array a(0, static_cast<std::int32_t>(items.size()) - 1);
  std::int32_t i = 0;
  for (const auto& v : items) a.at(i++) = v;
  return kv::Value(std::move(a));
}

// A 1-D array of texts from 0.
inline kv::Value texts(std::initializer_list<const char*> items) {
  kv::Array a(0, static_cast<std::int32_t>(items.size()) - 1);
  std::int32_t i = 0;
  for (const char* s : items) a.at(i++) = kv::Value(s);
  return kv::Value(std::move(a));
}

// A directory table: (0, i) the text, (1, i) the id.
inline kv::Value directory(std::initializer_list<std::pair<const char*, int>> items) {
  kv::Array a(0, 1, 0, static_cast<std::int32_t>(items.size()) - 1);
  std::int32_t i = 0;
  for (const auto& [text, id] : items) {
    a.at(0, i) = kv::Value(text);
    a.at(1, i) = kv::Value(std::int32_t(id));
    ++i;
  }
  return kv::Value(std::move(a));
}

}  // namespace kvtest
