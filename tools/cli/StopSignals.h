// Ctrl-C (SIGINT) and SIGTERM for the tool. While a command that must clean up runs (Arm), a
// signal only sets Received(); the command notices within its next wait, finishes its files,
// stops the device and exits with ExitCodeFor(). Unarmed, or on a second signal, the process
// ends at once with 128 + signal. A signal that was ignored when the tool started (a background
// job of a script) stays ignored, as a shell expects.
#pragma once

namespace cli {

namespace StopSignals {

// Call first in main.
void Install();
void Arm();
void Disarm();
// The signal received while armed; 0 when none.
int Received();
// 130 for SIGINT, 143 for SIGTERM, as a shell reports a process ended by them.
int ExitCodeFor(int signal);

} // namespace StopSignals

} // namespace cli
