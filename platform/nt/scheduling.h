// How the stand-ins' threads ask the host scheduler to treat them.
//
// On the platform a thread woken from a wait (an event set, an I/O completed) gets a priority
// boost above its base priority and takes a processor from a busy thread of that base
// priority at once; the boost wears off only after it has run a quantum (tens of
// milliseconds), so a thread that works in short bursts between waits runs boosted nearly
// always. The host's fair scheduler instead lets the busy thread finish its slice (a few
// milliseconds), often more than once in a row on a loaded machine. Every thread the
// stand-ins start (system threads, user threads, DPCs, timers, work items, the bus's
// completions, continuous readers) therefore asks for a short slice and a weight ten nice
// steps above the process's: it is woken about as promptly as the platform would wake it.
// Where the host refuses the weight (no right to raise it) the short slice alone is kept,
// and where it refuses both the thread runs as it was started.
#pragma once

namespace vorn::nt {

// Asks for the prompt wake-ups above for the calling thread. Returns false where the host
// gives neither (an older kernel, an emulator without the call); the thread then runs as
// before, only woken less promptly on a busy machine.
bool RequestPromptWakeups();

}  // namespace vorn::nt
