#pragma once
// What a process holding secrets does first.

namespace mw::config {

// The process holds the master key, the cloud token and the SSH key: no core
// file, and no other process of the user may read its memory.
void keepMemoryPrivate();

}  // namespace mw::config
