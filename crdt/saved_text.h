// The note text of saved document bytes, read for scans that only need the
// text (reference rebuilds, indexing).
#pragma once

#include <optional>
#include <string>

#include "crdt/error.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::crdt {

// The text under the root key "text", as Document::load(data)->text() gives
// it. Bytes that are one document chunk are read straight from its op
// columns: no change is rebuilt or hashed, so heads are not verified. A
// document chunk followed by change chunks that only insert into and delete
// from its text (what incremental note updates append) is read the same way,
// the changes applied to the kept elements (dependencies not checked). Any
// other bytes are loaded.
Result<std::string, CrdtError> saved_document_text(ByteView data);

// The reading above of a document chunk followed by change chunks: nothing
// when the bytes have another shape or their changes do more than insert
// into and delete from the text (saved_document_text then loads them).
std::optional<std::string> appended_document_text(ByteView data);

}  // namespace zuvo::crdt
