#pragma once
// The [limits] a workstation connection works under, read at each use so a
// changed setting applies to the next transfer.
#include <cstdint>

#include "platform/Settings.h"

namespace orva::client {

// The most bytes one upload (a packed transfer or a file) may announce.
inline int64_t maxUploadBytes() { return Settings::get().limit("max_upload_bytes"); }
// How many refused frames or pieces in a row a connection may send before it
// counts as broken.
inline int64_t maxResends() { return Settings::get().limit("max_resends"); }
// The most texts one argument list may announce.
inline int64_t maxArgs() { return Settings::get().limit("max_args"); }
// The most bytes of notices a connection may have waiting before it counts
// as not keeping up: a burst of alarms or a flood of notices is measured by
// what it costs, so a workstation that polls at its usual pace survives it.
inline int64_t maxNoticeBytes() { return Settings::get().limit("max_notice_bytes"); }

}  // namespace orva::client
