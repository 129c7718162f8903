/*
 * Expands a scope grant into a set of note ids by walking either the listed ids or the whole
 * catalog. Each kind of grant applies the same two tests, grantable and not in an excluded folder,
 * and compares normalised folder keys.
 */
#include "core/plugins/agent/commands/grant.h"

#include "core/plugins/prefs/folder_keys.h"

namespace zuvo::agent {

namespace {

std::string folder_key(const vault_indices::NoteIndices& e) {
  return prefs::normalize_folder_prefix(e.folder.value_or(""));
}

void collect_folder_notes(const vault_indices::IndicesMap& catalog, const std::string& prefix,
                          const std::vector<std::string>& exclusions, GrantExpansion& out) {
  for (const auto& [id, e] : catalog) {
    if (!e.grantable) continue;
    const std::string key = folder_key(e);
    // Keys end in "/", so the prefix "work/" takes "work/plans/" and leaves "workshop/" out.
    if (!prefix.empty() && !key.starts_with(prefix)) continue;
    // Exclusion beats the grant: a note in an excluded folder stays out even when the grant names
    // that very folder.
    if (prefs::key_in_any_folder(key, exclusions)) ++out.excluded;
    else out.notes.insert(id);
  }
}

}  // namespace

bool grant_names_root(const ScopeGrant& grant) {
  switch (grant.kind) {
    case ScopeGrantKind::Notes:
    case ScopeGrantKind::Templates: return grant.ids.empty();
    case ScopeGrantKind::Folder: return prefs::normalize_folder_prefix(grant.folder).empty();
    default: return false;
  }
}

GrantExpansion expand_grant(const ScopeGrant& grant, const vault_indices::IndicesMap& catalog,
                            const std::vector<std::string>& exclusion_list) {
  const auto exclusions = prefs::normalize_folder_list(exclusion_list);
  GrantExpansion out;
  switch (grant.kind) {
    case ScopeGrantKind::Notes:
    case ScopeGrantKind::Templates: {
      const bool templates = grant.kind == ScopeGrantKind::Templates;
      for (const auto& id : grant.ids) {
        auto it = catalog.find(id);
        if (it == catalog.end()) {
          ++out.unknown;
          continue;
        }
        // A known id that is not grantable, or is no template in a Templates grant, is dropped
        // without being counted.
        if (!it->second.grantable || (templates && !it->second.template_)) continue;
        if (prefs::key_in_any_folder(folder_key(it->second), exclusions)) ++out.excluded;
        else out.notes.insert(id);
      }
      break;
    }
    case ScopeGrantKind::Folder: {
      const std::string prefix = prefs::normalize_folder_prefix(grant.folder);
      // As an empty prefix the root would match the whole vault, so a folder grant for it expands
      // to nothing.
      if (!prefix.empty()) collect_folder_notes(catalog, prefix, exclusions, out);
      break;
    }
    case ScopeGrantKind::Vault: collect_folder_notes(catalog, "", exclusions, out); break;
    case ScopeGrantKind::AllTemplates:
      for (const auto& [id, e] : catalog) {
        if (!e.grantable || !e.template_) continue;
        if (prefs::key_in_any_folder(folder_key(e), exclusions)) ++out.excluded;
        else out.notes.insert(id);
      }
      break;
  }
  return out;
}

}  // namespace zuvo::agent
