// Seeded random texts and preferences documents for property and
// differential tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "protocol/prefs.h"
#include "protocol/utf8.h"

namespace zuvo::testing_random {

// Draws random texts, filter trees, saved views and whole preferences documents for the property
// and differential tests. The larger builders are put together from the smaller ones, and each
// draw comes from the one engine in rng_, so the sequence of calls is part of the result. Adding,
// dropping or moving a draw changes everything drawn after it for the same seed. The standard
// library picks the algorithm behind uniform_int_distribution, so a seed is only certain to replay
// its values with the same library.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1, since the distribution includes both ends. n must be at least 1: for 0 the
  // subtraction wraps to UINT64_MAX and the whole range comes back.
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  // below(100) gives 0 to 99, so 20 is true for 0 to 19, 0 is never true and 100 is always true.
  bool coin(unsigned percent = 50) { return below(100) < percent; }

  // Mixes four ranges evenly, so that small values and the top of the 64-bit range turn up often;
  // the whole range alone would hardly ever hit them. Callers that cast to uint32_t keep the low
  // 32 bits: UINT64_MAX becomes 4294967295.
  uint64_t number() {
    switch (below(4)) {
      case 0: return below(10);
      case 1: return UINT64_MAX - below(3);
      case 2: return below(UINT32_MAX);
      default: return rng_();
    }
  }

  // Characters chosen to exercise escaping, byte order and NFC: controls,
  // quote, backslash, solidus, DEL, Latin letters with and without
  // combining marks, singleton decompositions, Hangul jamo and syllables,
  // CJK, line separator, emoji and the last code point.
  uint32_t character() {
    // No entry is a surrogate, so append_utf8 gets scalar values only. Neighbouring draws can
    // combine: 'e' followed by 0x0301 is the decomposed form of 0xE9.
    static const uint32_t pool[] = {
        0x00, 0x01, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1B, 0x1F, '"', '\\', '/', 0x7F, ' ',
        'a', 'b', 'e', 'z', 'A', 'Z', '0', '9', ':', ',', '{', '}', '[', ']',
        0xE9, 0xC5, 0xF1, 0x0301, 0x0300, 0x0323, 0x0307, 0x0344, 0x212B, 0x2126, 0x1E0B,
        0x1100, 0x1161, 0x11A8, 0xAC00, 0xD55C, 0x4E2D, 0x2028, 0xFEFF, 0xFFFD, 0x1F600, 0x10FFFF};
    return pool[below(std::size(pool))];
  }

  // max_len counts characters, not bytes: eight characters can take 32 bytes. The + 1 below makes
  // max_len itself reachable, and a length of 0 gives the empty text.
  std::string text(size_t max_len = 8) {
    std::string s;
    const size_t n = below(max_len + 1);
    for (size_t i = 0; i < n; ++i) append_utf8(s, character());
    return s;
  }

  std::vector<std::string> texts(size_t max_count = 4) {
    std::vector<std::string> v;
    const size_t n = below(max_count + 1);
    // About one entry in five repeats an earlier one, so lists with duplicates are common. The
    // conditional yields a new string even for v[...], so push_back never holds a reference into
    // the vector it may reallocate.
    for (size_t i = 0; i < n; ++i) v.push_back(coin(20) && !v.empty() ? v[below(v.size())] : text());
    return v;
  }

  // A text that is present can still be empty, so both unset and set-but-empty occur.
  std::optional<std::string> maybe_text() { return coin() ? std::optional<std::string>(text()) : std::nullopt; }
  std::optional<bool> maybe_bool() { return coin() ? std::optional<bool>(coin()) : std::nullopt; }
  std::optional<uint32_t> maybe_u32() {
    return coin() ? std::optional<uint32_t>(static_cast<uint32_t>(number())) : std::nullopt;
  }

  // V can't be deduced and has to be named by the caller. Equal keys overwrite each other, so
  // fewer than the drawn number of entries may remain. Keys are not normalised: composed and
  // decomposed spellings stay two entries.
  template <typename V, typename MakeValue>
  std::map<std::string, V> map(MakeValue make) {
    std::map<std::string, V> m;
    const size_t n = below(4);
    for (size_t i = 0; i < n; ++i) m[text()] = make();
    return m;
  }

  FilterNode filter(int depth = 0) {
    // Values 0 to 2 nest further and 3 to 7 are leaves. Past depth 3 only leaves are drawn, so
    // recursion ends at depth 4 at the latest.
    const uint64_t k = depth > 3 ? 3 + below(5) : below(8);
    switch (k) {
      case 0:
      case 1: {
        std::vector<FilterNode> children;
        const size_t n = below(3);
        for (size_t i = 0; i < n; ++i) children.push_back(filter(depth + 1));
        return k == 0 ? FilterNode::and_of(std::move(children)) : FilterNode::or_of(std::move(children));
      }
      case 2: return FilterNode::not_of(filter(depth + 1));
      case 3: return FilterNode::has_tag(text());
      case 4: return FilterNode::in_folder(text());
      case 5: return FilterNode::search(text());
      // below(7) has to match the number of operators, 0 to 6. The arguments of one call are
      // evaluated in an order the compiler chooses, so the two texts may swap between compilers
      // for the same seed.
      case 6: return FilterNode::property(text(), static_cast<PropertyOp>(below(7)), text());
      default: return FilterNode::all();
    }
  }

  SavedView view() {
    SavedView v;
    // At most three characters, so empty and repeated ids are likely among the views of one
    // document.
    v.id = text(3);
    v.name = text();
    v.view_type = static_cast<ViewType>(below(4));
    v.filters = filter();
    if (coin()) v.sort = ViewSort{text(), static_cast<SortDirection>(below(2))};
    v.group_by = maybe_text();
    v.lanes = texts();
    v.columns = texts();
    v.card_size = maybe_u32();
    v.image = maybe_text();
    v.image_aspect_ratio = maybe_text();
    v.version = maybe_u32();
    v.write_fields = texts();
    v.template_ = maybe_text();
    return v;
  }

  Prefs prefs() {
    Prefs p;
    const auto t = [&] { return text(); };
    const auto n = [&] { return number(); };
    const auto l = [&] { return texts(); };
    p.active_workspace = maybe_text();
    p.ai_enabled = coin();
    p.ai_excluded_folders = texts();
    p.ai_provider = maybe_text();
    p.ai_provider_consent = maybe_text();
    p.ai_provider_key = maybe_text();
    p.ai_provider_model = maybe_text();
    p.archive_disabled = maybe_bool();
    p.archived_folders = texts();
    p.attachment_compression_enabled = coin();
    p.attachment_ocr_enabled = coin();
    p.auto_lock_seconds = maybe_u32();
    p.auto_tag_enabled = coin();
    p.bar_items_order = texts();
    p.calendar_settings = map<std::string>(t);
    p.chat_history_budget = maybe_u32();
    p.cli_enabled = coin();
    p.cli_excluded_folders = texts();
    p.cli_rate_limit_disabled = maybe_bool();
    // Counting down draws the number of entries once; a test of i < below(3) would draw a new
    // limit on every pass.
    for (size_t i = below(3); i > 0; --i) p.color_groups.push_back({text(), text(), text(), coin(), filter()});
    p.custom_theme = maybe_text();
    p.daily_date_format = maybe_text();
    p.daily_folder = maybe_text();
    p.daily_template = maybe_text();
    p.date_format = maybe_text();
    p.deliberate_attachment_folders = texts();
    p.deliberate_folders = texts();
    p.developer_mode = coin();
    p.device_names = map<std::string>(t);
    p.editor_content_width = maybe_text();
    p.editor_default_view_mode = maybe_text();
    p.editor_focus_dim_inactive = maybe_bool();
    p.editor_focus_typewriter = maybe_bool();
    p.editor_font_family = maybe_text();
    if (coin()) {
      p.editor_layout = EditorLayout{static_cast<uint32_t>(number()), static_cast<uint32_t>(number()), coin(), coin()};
    }
    p.editor_line_numbers = maybe_bool();
    p.editor_line_spacing = maybe_text();
    p.editor_slash_hidden = texts();
    p.editor_slash_order = texts();
    p.editor_text_size = maybe_text();
    p.editor_toolbar_hidden = texts();
    p.editor_toolbar_order = texts();
    p.editor_vim_mode = maybe_bool();
    p.favorites = texts();
    p.field_clocks = map<uint64_t>(n);
    p.folder_icons = map<std::string>(t);
    p.folder_notes_enabled = coin();
    p.hidden_bar_items = texts();
    if (coin()) {
      std::vector<HomeCard> cards;
      for (size_t i = below(3); i > 0; --i) {
        // The prefixes keep the first two texts from being empty, and the last value runs from 1
        // to 4, never 0.
        HomeCard c{"c" + text(3), "k" + text(3), {}, static_cast<uint8_t>(1 + below(4))};
        // Option keys distinct after NFC, as the setter requires.
        std::map<std::string, std::string> opts;
        for (size_t j = below(3); j > 0; --j) opts[normalize_nfc(text(3))] = text();
        c.options.assign(opts.begin(), opts.end());
        cards.push_back(std::move(c));
      }
      p.home_cards = std::move(cards);
    }
    p.home_open_on_start = coin();
    p.icon = maybe_text();
    p.item_colors = map<std::string>(t);
    p.item_order = map<std::vector<std::string>>(l);
    p.keymap = map<std::vector<std::string>>(l);
    p.label = maybe_text();
    if (coin()) p.last_backup_at = number();
    for (size_t i = below(3); i > 0; --i) {
      McpConnectionGrant g;
      g.approved_at = number();
      if (coin()) g.last_used_at = number();
      // A grant has one of two shapes: Exclude with its three lists, or the default model with
      // folders alone. The lists of the two are never mixed.
      if (coin()) {
        g.model = McpScopeModel::Exclude;
        g.excluded_folders = texts();
        g.write_folders = texts();
        g.disabled_verbs = texts();
      } else {
        g.folders = texts();
      }
      p.mcp_connections[text()] = std::move(g);
    }
    for (size_t i = below(4); i > 0; --i) {
      p.mcp_write_requests.push_back(
          {text(2), text(2), text(), text(2), number(), coin() ? McpRequestKind::Read : McpRequestKind::Write});
    }
    p.meeting_ai_prompt = maybe_text();
    p.new_note_location = maybe_text();
    p.new_note_location_folder = maybe_text();
    for (size_t i = below(3); i > 0; --i) {
      p.paired_extensions.push_back(
          {text(2), text(2), coin(), coin() ? std::optional<uint64_t>(number()) : std::nullopt});
    }
    p.periodic_notes = map<std::string>(t);
    p.reminder_horizon_days = maybe_u32();
    p.reminder_show_text = coin();
    p.reminders_enabled = coin();
    if (coin()) p.ribbon_items = texts();
    p.ribbon_visible = coin();
    p.right_panel_active_tab = maybe_text();
    p.right_panel_hidden_tabs = texts();
    p.right_panel_tab_order = texts();
    for (size_t i = below(4); i > 0; --i) p.saved_views.views.push_back(view());
    p.screen_capture_protection = coin();
    p.show_note_timestamps = coin();
    p.show_task_marker = coin();
    p.spell_enabled = maybe_bool();
    p.spell_languages = texts();
    p.startup_open = maybe_text();
    p.startup_open_note = maybe_text();
    if (coin()) p.theme = static_cast<ThemeChoice>(below(3));
    p.time_format = maybe_text();
    p.timezone = maybe_text();
    p.transcription_enabled = coin();
    p.view_approvals = map<uint64_t>(n);
    p.view_order = texts();
    return p;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace zuvo::testing_random
