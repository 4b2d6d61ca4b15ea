// Ctrl-C (SIGINT) and SIGTERM for the tool. Install() blocks both signals before the library
// starts any thread, so every thread inherits the mask, and waits for them on a thread of its
// own. While a command that must clean up runs (Arm), a signal only sets Received(); the command
// notices within its next wait, finishes its files, stops the device and exits with
// ExitCodeFor(). Unarmed, or on a second signal, the process ends at once with 128 + signal.
#pragma once

namespace cli {

namespace StopSignals {

// Call first in main, before anything else starts a thread.
void Install();
void Arm();
void Disarm();
// The signal received while armed; 0 when none.
int Received();
// 130 for SIGINT, 143 for SIGTERM, as a shell reports a process ended by them.
int ExitCodeFor(int signal);

} // namespace StopSignals

} // namespace cli
