/*
 * Splits a byte stream into pieces for a sink, with a configured pause after each piece.
 */
#include "Function/SynopticOutput.h"

#include <algorithm>

#include "Function/TableSynoptic.h"
#include "platform/Clock.h"
#include "platform/Settings.h"

int sendSynoptic(TableSynoptic* model, bool all, SynopticSink& sink) {
    if (!model) return 0;
    return sendSynoptic(model->getData(all), sink);
}

int sendSynoptic(const ByteArray& data, SynopticSink& sink) {
    const int64_t pause = orva::Settings::get().timingMs("synoptic_piece_pause");
    // 650 bytes go as 300, 300 and 50, each followed by the pause; empty data writes nothing.
    for (int pos = 0; pos < data.getLength(); pos += kSynopticPieceBytes) {
        const int n = std::min(kSynopticPieceBytes, data.getLength() - pos);
        ByteArray piece(n);
        piece.setBytes(data.getArray(), pos, 0, n);
        sink.write(piece);
        orva::Clock::sleepMs(pause);
    }
    return data.getLength();
}
