// A user's interrupt (Ctrl+C) as a flag that long work polls, so it can clean up and stop.
#pragma once

namespace brisvane {

// Routes SIGINT, SIGTERM and the loss of the terminal or console (SIGHUP, a closed console
// window) to the flag below instead of ending the process at once.
void install_interrupt_handler();

// True once an interrupt has arrived. Safe to call from any thread.
bool interrupt_requested();

// Sets or clears the flag (the signal handler sets it; tests use this directly).
void set_interrupt_requested(bool requested);

}  // namespace brisvane
