// Texts of the rate source. Its German entries repeat the English texts.
#include "table_p.h"

namespace kv::str::detail {

namespace {

// clang-format off
const Entry kEntries[] = {
  {106, u"REUTERS Rates", nullptr, u"Курсы REUTERS"},
  {114, u"Add New Rate", nullptr, u"Добавить курс"},
  {119, u"This Rate is already Exists", nullptr, u"Такой курс уже существует"},
  {120, u"Delete Rate", nullptr, u"Удалить курс"},
  {143, u"Expand All", nullptr, u"Развернуть все"},
  {144, u"Collapse All", nullptr, u"Свернуть все"},
  {145, u"Group by Currency", nullptr, u"Группировать по валюте"},
  {146, u"Group by Date", nullptr, u"Группировать по дате"},
  {147, u"Are you sure want to remove this Rate from Dictionary?", nullptr,
        u"Вы уверены, что хотите удалить этот курс из справочника?"},
  {155, u"Some Fields are Empty or has Incorrect Values", nullptr,
        u"Некоторые поля пусты или содержат неверные значения"},
  {157, u"All to Auto", nullptr, u"Все в автоматический режим"},
  {158, u"All to Manual", nullptr, u"Все в ручной режим"},
  {162, u"Delete All Currency", nullptr, u"Удалить все валюты"},
  {163, u"DDE Reconnect", nullptr, u"Переподключить DDE"},
  {164, u"Are you sure want to remove All Rates from Current List?", nullptr,
        u"Вы уверены, что хотите удалить все курсы из текущего списка?"},
  {165, u"Configure Rate Inverted", nullptr, u"Настроить список обратных курсов"},
  {166, u"Add New Currency from List of Rate Inverted", nullptr, u"Добавить валюту в список обратных курсов"},
  {167, u"Remove Selected Currency", nullptr, u"Удалить выбранную валюту"},
  {168, u"Remove All Currency", nullptr, u"Удалить все валюты"},
  {169, u"DDE Connection Establishing", nullptr, u"Устанавливается соединение DDE"},
  {170, u"DDE Connect Terminated", nullptr, u"Соединение DDE прервано"},
  {171, u"About Korvane Rate Source", nullptr, u"О программе Korvane Rate Source"},
  {172, u"Expand After Refresh", nullptr, u"Развернуть после обновления"},
  {200, u"Korvane Rate Source", nullptr, nullptr},
  {201, u"Version ", nullptr, u"Версия "},
  // Fixed entries of the inverted-currency list: ids from 1000 while the text has
  // three characters; nothing stands at 1003.
  {1000, u"GBP", nullptr, nullptr},
  {1001, u"EUR", nullptr, nullptr},
  {1002, u"AUD", nullptr, nullptr},
};
// clang-format on

}  // namespace

// The row count comes from the array's size, so a new row needs no other change, but it must go in
// its place by id: lookup binary-searches these rows, and ids() returns them in this order as the
// ascending list. A null German or Russian text makes find use the English one, so, for example,
// text(Ostrel, 200, 1049) gives the English row text. With nothing at 1003, contains(Ostrel, 1003)
// is false and text() gives an empty string for it.
Table ostrelTable() { return {kEntries, sizeof(kEntries) / sizeof(kEntries[0])}; }

}  // namespace kv::str::detail
