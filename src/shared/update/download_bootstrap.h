#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shared/model/file_signature.h"
#include "shared/update/download_texts.h"
#include "shared/update/update_failure.h"
#include "shared/update/update_settings.h"

namespace shared {

/// Who asks for the update: the bootstrap for a newer launcher, or the launcher on its own
/// behalf for a newer bootstrap to replace this one.
enum class Caller { Bootstrap, Launcher };

/// Asks the update server, at the primary endpoint and then at the fallback, whether a newer
/// executable exists for this installation, and installs the one it offers at target, showing
/// the player the texts given. Returns when no update is due and after an install, and the
/// failure it could not overcome; only what no caller could act on ends the process as a
/// fatal failure. Runs in the launcher home directory, where the lock files lie.
[[nodiscard]] UpdateResult<> download_bootstrap(const UpdateSettings& settings, Caller caller,
                                                std::optional<model::FileSignature> launcher,
                                                model::FileSignature bootstrap,
                                                const std::string& target,
                                                const DownloadTexts& texts);

/// An update check begun while the installed files are still being hashed: the connection to
/// the primary endpoint is set up meanwhile, and nothing is sent on it before
/// `download_bootstrap` is given the finished signatures.
class UpdateCheck {
 public:
  /// For files whose paths and sizes are known and whose hashes are not yet.
  [[nodiscard]] static UpdateCheck begin(Caller caller, const model::FileSignature& bootstrap,
                                         const std::optional<model::FileSignature>& launcher);
  /// The same with the settings given instead of the built-in ones.
  [[nodiscard]] static UpdateCheck begin(const UpdateSettings& settings, Caller caller,
                                         const model::FileSignature& bootstrap,
                                         const std::optional<model::FileSignature>& launcher);

  UpdateCheck(UpdateCheck&&) noexcept;
  ~UpdateCheck();

 private:
  friend UpdateResult<> download_bootstrap(UpdateCheck check,
                                           std::optional<model::FileSignature> launcher,
                                           model::FileSignature bootstrap,
                                           const std::string& target, const DownloadTexts& texts);
  struct State;
  explicit UpdateCheck(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

/// As above, for the check begun with the same files' unfinished signatures.
[[nodiscard]] UpdateResult<> download_bootstrap(UpdateCheck check,
                                                std::optional<model::FileSignature> launcher,
                                                model::FileSignature bootstrap,
                                                const std::string& target,
                                                const DownloadTexts& texts);

}  // namespace shared
