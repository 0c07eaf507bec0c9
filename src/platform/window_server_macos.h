#pragma once

namespace platform {

/// Whether the process belongs to a login session with a window server. Without one (an SSH
/// login, a daemon) AppKit cannot show a window at all and may abort the process instead.
bool has_window_server();

/// Makes the process an accessory application: a bare executable without a bundle gets no Dock
/// icon or menu bar, yet may bring its windows in front of other applications. Main thread only.
void become_accessory_application();

}  // namespace platform
