/*
 * Turns a failure of the update procedure, or the caller a download runs for, into the fixed texts
 * the player gets. player_message picks the text by the failure's kind and works the detail in
 * where that kind's wording has a place for it. Both switches return from every case and have no
 * default, so a new enumerator needs a case of its own: a value without one would reach
 * std::unreachable, which is undefined behaviour.
 */
#include "client_bootstrap/player_messages.h"

#include <optional>
#include <utility>

#include "base/fatal.h"
#include "base/quoted.h"
#include "base/thread_name.h"

namespace client_bootstrap {
namespace {

// After every box the process ends with -1, 255 to its parent.
constexpr int box_exit_status = -1;

// The optional view borrows from name, so name has to stay alive until the result is copied into
// the returned string. A thread without a name passes nullopt on.
std::string thread_label() {
  const std::optional<std::string> name = shared::thread_name();
  return std::string(
      shared::thread_label(name ? std::optional<std::string_view>(*name) : std::nullopt));
}

}  // namespace

// Every text that a player reads, byte for byte: the boxes (docs/player-messages.md shows
// each), then the download's line and progress title.
PlayerMessage player_message(const shared::UpdateFailure& failure) {
  using Kind = shared::UpdateFailure::Kind;
  const std::string& detail = failure.detail;
  switch (failure.kind) {
    case Kind::NoConnection:
      return {"Ошибка",
              "Запуск лаунчера невозможен из-за ошибки при проверке на наличие обновлений:\n" +
                  detail +
                  "\nВозможной причиной ошибки может быть нестабильное интернет-соединение,\n"
                  "брандмауер или антивирус, блокирующий лаунчеру доступ в Интернет.",
              box_exit_status};
    case Kind::BadAnswer:
      return {"Ошибка запуска", "Не удалось связаться с сайтом для получения обновлений: " + detail,
              box_exit_status};
    // The five attempts are literal text, not read from the failure, so a change to the number of
    // tries has to be made here too.
    case Kind::DownloadFailed:
      return {"Ошибка",
              "Не удалось загрузить удалённый файл после пяти попыток: " + shared::quoted(detail) +
                  ". \nПроверьте интернет-соединение, отключите антивирус и брандмауер",
              box_exit_status};
    case Kind::DownloadingElsewhere:
      return {"Ошибка",
              "Лаунчер уже запущен и находится в процессе загрузки обновления. Пожалуйста, "
              "подождите еще немного!",
              box_exit_status};
    case Kind::LauncherRunning:
      return {"Ошибка", "Нельзя запускать больше одного окна лаунчера одновременно!",
              box_exit_status};
    // The label is that of the thread making this call, so the message has to be built on the
    // thread that failed.
    case Kind::Unexpected:
      return {"Ошибка",
              "Поток '" + thread_label() + "' завершился с ошибкой '" + detail + "'" +
                  shared::location_text(failure.where),
              box_exit_status};
  }
  std::unreachable();
}

shared::DownloadTexts download_texts(shared::Caller caller) {
  switch (caller) {
    case shared::Caller::Bootstrap:
      return {"Launcher update available. Downloading...", "Загрузка обновления лаунчера..."};
    case shared::Caller::Launcher:
      return {"Bootstrap update available. Downloading...", "Загрузка обновления прелоадера..."};
  }
  std::unreachable();
}

}  // namespace client_bootstrap
