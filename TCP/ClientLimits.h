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
// The most texts one argument list may announce.
inline int64_t maxArgs() { return Settings::get().limit("max_args", 64); }
// The most notices a connection may have waiting before it counts as not
// keeping up.
inline int64_t maxNotices() { return Settings::get().limit("max_notices", 1000); }

}  // namespace orva::client
