// Durable replacing writes of many files with one flush for the lot, for
// work that lands files in pages (a pull's batch of notes). On the local
// file system every file's content is written first (into an unnamed file
// of its folder where the file system allows, else a named temporary),
// then all are fsynced together, then each is put in place (linked under
// its name, or renamed over its target), and each folder is fsynced once
// at the end: after a crash every target holds its old or its new content,
// perhaps with temporaries beside it (is_atomic_tmp_name). After an error
// some targets may hold their new content. Any other storage writes one
// file after the other through VaultIo::write.
#pragma once

#include <utility>
#include <vector>

#include "core/vault_io.h"

namespace zuvo {

asio::awaitable<IoResult<void>> write_files_together(VaultIo& io, std::vector<std::pair<Path, Bytes>> files);

}  // namespace zuvo
