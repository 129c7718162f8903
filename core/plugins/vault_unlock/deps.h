// The foundation modules this plug-in builds on, in one place: storage,
// paths, the blocking-task runner, the shell hooks, the vault.meta codecs
// and the person key pair.
#pragma once

#include "core/hooks.h"
#include "core/paths.h"
#include "core/session/ids.h"
#include "core/task.h"
#include "core/vault_io.h"
#include "protocol/person_key.h"
#include "protocol/secure.h"
#include "protocol/vault_ids.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_v0_2.h"
