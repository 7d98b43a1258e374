// SPDX-License-Identifier: Apache-2.0
// host_threads.h - whether another host thread could still change state.
#pragma once

namespace ntsim::detail {

// True when the process runs a single thread: then nothing but the caller
// can signal an event or clear a flag, and a wait that finds no queued
// work to run can never end.
bool SingleThreadedProcess();

}  // namespace ntsim::detail
