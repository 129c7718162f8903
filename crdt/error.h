// Errors of the CRDT document library.
#pragma once

#include <cstdint>
#include <string_view>

namespace zuvo::crdt {

enum class CrdtError : uint8_t {
  Truncated,       // input ended inside a field
  BadMagic,        // chunk does not start with the magic bytes
  BadChecksum,     // chunk checksum does not match its contents
  BadLeb,          // over-long or out-of-range LEB128 value
  BadColumn,       // malformed, unsorted or inconsistent column data
  BadChunk,        // unknown chunk type or malformed chunk fields
  BadCompression,  // DEFLATE data does not inflate
  TooLarge,        // a length, count or inflated size beyond the limits
  BadChange,       // a change that cannot be applied to the document
  MissingDeps,     // a change whose dependencies are not in the document
  BadHeads,        // heads of a document chunk do not match its changes
  UnknownHeads,    // asked for heads the document does not contain
  NoTextObject,    // the root map has no text object under "text"
  BadRange,        // splice range outside the text
  BadUtf8,         // text is not valid UTF-8
  Segmentation,    // grapheme segmentation failed
  PendingChange,   // local operations are not committed yet
  NonCanonical,    // a change chunk not in the one encoding its ops have
};

std::string_view error_message(CrdtError e);

}  // namespace zuvo::crdt
