#pragma once

namespace app {

// Lets workers' hand-offs reach Qt's event loop: every hand-off wakes the
// loop at once through a queued call (no polling timer), and the loop runs
// what is pending. Call once, on the main thread, after QApplication exists.
void InstallDispatcher();
void RemoveDispatcher();

}  // namespace app
