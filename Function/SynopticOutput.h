#pragma once
// The synoptic output of a card-chain line: the bytes of the board model's
// current board go to the line's port in pieces of at most 300 bytes, each
// followed by a pause (setting [timing] synoptic_piece_pause, 30 ms), so the
// boards keep up with the stream.
//
// SynopticSink is where the pieces go: the line writes them to its port;
// tests record them.
#include "Util/ByteArray.h"

class TableSynoptic;

class SynopticSink {
public:
    virtual ~SynopticSink() = default;
    virtual void write(const ByteArray& piece) = 0;
};

// The largest piece written at once.
inline constexpr int kSynopticPieceBytes = 300;

// Writes model->getData(all) to `sink` in pieces; the number of bytes written
// (0 without a model or when nothing is due). The model's lock is not held
// while writing.
int sendSynoptic(TableSynoptic* model, bool all, SynopticSink& sink);
// Writes the bytes to `sink` in the same pieces and pauses; their number.
int sendSynoptic(const ByteArray& data, SynopticSink& sink);
