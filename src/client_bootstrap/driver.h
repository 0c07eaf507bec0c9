#pragma once

namespace client_bootstrap {

/// The whole life of the bootstrap process; ends it with status 0 or a fatal failure.
[[noreturn]] void main(int argc, char** argv);

}  // namespace client_bootstrap
