// The note text of saved document bytes, read for scans that only need the
// text (reference rebuilds, indexing).
#pragma once

#include <string>

#include "crdt/error.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::crdt {

// The text under the root key "text", as Document::load(data)->text() gives
// it. Bytes that are one document chunk are read straight from its op
// columns: no change is rebuilt or hashed, so heads are not verified. Any
// other bytes (change chunks, a document followed by changes) are loaded.
Result<std::string, CrdtError> saved_document_text(ByteView data);

}  // namespace zuvo::crdt
