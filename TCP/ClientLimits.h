#pragma once
// The [limits] a workstation connection works under, read at each use so a
// changed setting applies to the next transfer.
#include <cstdint>

#include "platform/Settings.h"

namespace orva::client {

// The most bytes one upload (a packed transfer or a file) may announce.
inline int64_t maxUploadBytes() { return Settings::get().limit("max_upload_bytes", 16 * 1024 * 1024); }
// How many refused frames or pieces in a row a connection may send before it
// counts as broken.
inline int64_t maxResends() { return Settings::get().limit("max_resends", 10); }

}  // namespace orva::client
