/*
 * Checks the JSON text that run records are written to, and the readers that turn JSON back into
 * edits, settings, scope grants and apply arguments. Written records are mostly compared as whole
 * strings, so key order, nulls and empty lists count as much as the values. Readers give either a
 * value or an error text; small wrappers turn both into one string, which lets a single table hold
 * accepted and refused input. Each test builds its own records and shares no state with the
 * others.
 */
#include "core/plugins/agent/run/records.h"

#include <gtest/gtest.h>

namespace zuvo::agent {
namespace {

using nlohmann::json;

// Serves the record types that have a `serialize` member writing into a string. Records written by
// a free function, such as `serialize_run_stats`, go through `to_json_text` with a lambda of their
// own.
template <typename T>
std::string text_of(const T& record) {
  return to_json_text([&](std::string& out) { record.serialize(out); });
}

// Default-built records must still write their whole key set: a list with nothing in it is `[]`
// and an absent value is `null`. Dropping an empty key would change the shape a consumer reads, so
// the full text is compared.
TEST(AgentRecords, FreshRecordsWriteEveryKeyWithNullsAndEmptyLists) {
  EXPECT_EQ(text_of(Proposal{}), R"({"edits":[],"newNotes":[],"settings":[],"summary":""})");
  EXPECT_EQ(to_json_text([](std::string& o) { serialize_apply_outcome(o, ApplyOutcome{}); }),
            R"({"applied":0,"refused":[],"notesWritten":[],"settingsChanged":[],"refusedSettings":[],)"
            R"("notesCreated":[],"refusedNewNotes":[],"restorePoints":[]})");
  // `charsOffDevice` is null when there is no count. A count of 0 is written as `0`, which the
  // byte table further down checks, so the two states stay apart.
  EXPECT_EQ(to_json_text([](std::string& o) { serialize_run_stats(o, RunStats{3, 2, std::nullopt}); }),
            R"({"iterations":3,"notesRead":2,"charsOffDevice":null})");
  EXPECT_EQ(text_of(UndoOutcome{}), R"({"reverted":0,"failed":[],"notesCreatedNotReverted":0,"settingsReverted":0})");
  // `{}` for an optional text builds an empty optional, not an empty string, hence `null` rather
  // than `""` for both earlier values.
  EXPECT_EQ(to_json_text([](std::string& o) { serialize_setting_change(o, SettingChange{"a.b", {}, {}}); }),
            R"({"intentId":"a.b","previous":null,"previousFolder":null})");
}

TEST(AgentRecords, OutcomeAndAppliedRunKeepTheirOrderAndRestorePointsAsPairs) {
  RunOutcome o;
  // The values go in by position: run id, scope total 4, user grants 1, model grants 2, cancelled.
  // The numbers differ, so two swapped fields would change the text.
  o.view = {"r-1", 4, 1, 2, true};
  o.proposal.edits.push_back({"n1", EditKind::Append, "", "text é"});
  o.proposal.new_notes.push_back({"T", "B", std::nullopt});
  o.proposal.settings.push_back({"editor.x", "v", std::nullopt});
  // The scope request is an object inside `end` with a `kind` of its own: `end.kind` is
  // `awaitingScope` while `end.request.kind` is `template`. The missing title is written as null.
  o.end = RunEnd::awaiting(ScopeRequestTemplate{"t1", std::nullopt}, "need it");
  o.iterations = 5;
  o.chars_off_device = 17;
  // `notes_read`, `memory_updated` and the summary are not set, so the expected text also shows
  // their defaults, 0 and an empty string, beside filled fields.
  o.excluded_count = 1;
  EXPECT_EQ(text_of(o),
            R"({"view":{"runId":"r-1","scopeTotal":4,"userGrants":1,"modelGrants":2,"cancelled":true},)"
            R"("proposal":{"edits":[{"noteId":"n1","kind":"append","anchor":"","replacement":"text é"}],)"
            R"("newNotes":[{"title":"T","body":"B","folder":null}],)"
            R"("settings":[{"intentId":"editor.x","value":"v","folder":null}],"summary":""},)"
            R"("end":{"kind":"awaitingScope","request":{"kind":"template","id":"t1","title":null},"reason":"need it"},)"
            R"("iterations":5,"notesRead":0,"charsOffDevice":17,"excludedCount":1,"memoryUpdated":0})");
  // What an end carries depends on its kind: a stalled run adds its count of barren iterations,
  // while a cancelled one has just the kind.
  EXPECT_EQ(text_of(RunEnd::stalled(3)), R"({"kind":"stalled","barrenIterations":3})");
  EXPECT_EQ(text_of(RunEnd::cancelled()), R"({"kind":"cancelled"})");

  // A restore point is written as a two-element array, note id first and snapshot id second, not
  // as an object with keys.
  AppliedRun run{"r", {{"n1", "s1"}}, 2, {SettingChange{"i", "old", "f"}}};
  EXPECT_EQ(text_of(run), R"({"runId":"r","restorePoints":[["n1","s1"]],"notesCreated":2,)"
                          R"("settings":[{"intentId":"i","previous":"old","previousFolder":"f"}]})");
  ApplyOutcome a;
  a.refused.push_back({"n2", 1, EditRefusal::AppendWouldWriteFrontmatter});
  a.refused_settings.push_back({"i", 0, SettingRefusal::RunStopped});
  a.refused_new_notes.push_back({2, EditRefusal::NotProposed});
  // Parsing the text limits these checks to the reason names, whatever else the outcome holds. It
  // also throws if the writer produces invalid JSON.
  auto parsed = json::parse(to_json_text([&](std::string& out) { serialize_apply_outcome(out, a); }));
  EXPECT_EQ(parsed["refused"][0]["reason"], "appendWouldWriteFrontmatter");
  EXPECT_EQ(parsed["refusedSettings"][0]["reason"], "runStopped");
  EXPECT_EQ(parsed["refusedNewNotes"][0]["reason"], "notProposed");
}

// A short earlier value lives inside the record itself: once moved out it
// has size 0 but its bytes stay until the record wipes its whole buffer.
TEST(AgentRecords, ASettingChangeMovedFromKeepsNoShortEarlierValue) {
  SettingChange from{"i", "tide-table", "harbour"};
  // The addresses have to be taken before the move, while both optionals hold a value. They point
  // at the characters, which for texts this short lie within `from` in the common standard
  // libraries; a longer text would sit on the heap and its buffer would pass to `to`.
  const char* value = from.previous->data();
  const char* folder = from.previous_folder->data();
  SettingChange to;
  to = std::move(from);
  EXPECT_EQ(to.previous, "tide-table");
  // The move alone may leave the old characters behind, so this second assignment is the step that
  // must clear them. The record assigned here has no earlier values at all.
  from = SettingChange{};
  // The counts 10 and 7 are the lengths of "tide-table" and "harbour". The bytes are read by
  // address and length because the record no longer has a string whose size would cover them.
  EXPECT_EQ(std::string(value, 10), std::string(10, '\0'));
  EXPECT_EQ(std::string(folder, 7), std::string(7, '\0'));
}

TEST(AgentRecords, GrantsReadByTheirKind) {
  struct Case {
    const char* in;
    bool ok;
    // Compared for accepted rows alone; in refused rows the value is a filler.
    ScopeGrantKind kind;
    const char* error_part;
  };
  // A grant comes as an object with its keys in any order, or as a two-element array of kind and
  // value. `vault` needs no value and takes null, yet refuses a real one such as 3. `notes` needs
  // the key, though an empty list will do. An unknown key like `extra` is skipped, while
  // `["vault"]` fails because the array form has a fixed length.
  const Case cases[] = {
      {R"({"kind":"vault"})", true, ScopeGrantKind::Vault, ""},
      {R"({"value":null,"kind":"vault"})", true, ScopeGrantKind::Vault, ""},
      {R"({"kind":"allTemplates","extra":5})", true, ScopeGrantKind::AllTemplates, ""},
      {R"({"value":[],"kind":"notes"})", true, ScopeGrantKind::Notes, ""},
      {R"(["folder","Work/Sub"])", true, ScopeGrantKind::Folder, ""},
      {R"({"kind":"notes"})", false, ScopeGrantKind::Notes, "missing field `value`"},
      {R"({"value":[1],"kind":"templates"})", false, ScopeGrantKind::Notes, "invalid type"},
      {R"({"kind":"Vault"})", false, ScopeGrantKind::Notes, "unknown variant `Vault`"},
      {R"({"value":"x"})", false, ScopeGrantKind::Notes, "missing field `kind`"},
      {R"({"kind":"vault","value":3})", false, ScopeGrantKind::Notes, "expected null"},
      {R"(["vault"])", false, ScopeGrantKind::Notes, "invalid length"},
  };
  for (const auto& c : cases) {
    auto g = read_scope_grant(json::parse(c.in));
    // Ends the test when success and failure are mixed up, since the checks below read either the
    // value or the error, and just the one that is present may be accessed.
    ASSERT_EQ(g.has_value(), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(g->kind, c.kind) << c.in;
    else EXPECT_NE(g.error().find(c.error_part), std::string::npos) << c.in << " -> " << g.error();
  }
  // The table compares kinds but no payloads, so the array form is read once more to see its
  // second element arrive in `folder`.
  EXPECT_EQ(read_scope_grant(json::parse(R"(["folder","Work/Sub"])"))->folder, "Work/Sub");
}

TEST(AgentRecords, EditsAndSettingsReadWithDefaultsAndRefuseWrongTypes) {
  // Three things are tried at once: the keys come out of order, `x` is unknown and skipped, and
  // `kind` is absent, which makes the edit a replace.
  auto edit = read_proposed_edit(json::parse(R"({"replacement":"b","noteId":"n","anchor":"a","x":1})"));
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->kind, EditKind::Replace);
  EXPECT_EQ(to_json_text([&](std::string& o) { agent_edit_json(o, *edit); }),
            R"({"noteId":"n","kind":"replace","anchor":"a","replacement":"b"})");
  // `anchor` has no default even though `kind` does: an edit without it is refused rather than
  // read with an empty anchor.
  EXPECT_FALSE(read_proposed_edit(json::parse(R"({"noteId":"n","replacement":"b"})")));
  EXPECT_FALSE(read_proposed_edit(json::parse(R"({"noteId":"n","kind":"Move","anchor":"","replacement":"b"})")));
  // The array elements are note id, kind, anchor and replacement, in that order. For a move the
  // replacement is the target folder.
  EXPECT_EQ(read_proposed_edit(json::parse(R"(["n","move","","Work"])"))->kind, EditKind::Move);

  // An explicit null and a missing key both read as an empty optional: `value` takes the first way
  // here and `folder` the second. A number is refused, not turned into text.
  auto clear = read_proposed_setting(json::parse(R"({"intentId":"a","value":null})"));
  ASSERT_TRUE(clear);
  EXPECT_FALSE(clear->value);
  EXPECT_FALSE(clear->folder);
  EXPECT_FALSE(read_proposed_setting(json::parse(R"({"intentId":"a","value":5})")));
  EXPECT_FALSE(read_proposed_setting(json::parse(R"({"value":"v"})")));
}

TEST(AgentRecords, ApplyArgumentsNameTheUnreadableKey) {
  // `approvedNewNotes` holds positions in the run's list of proposed notes, not ids.
  auto ok = read_apply_args(json::parse(
      R"({"runId":"r","approved":[],"approvedNewNotes":[0,2],"approvedSettings":[],"approval":"bulk"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->approved_new_notes, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(ok->approval, ApprovalKind::Bulk);
  struct Case {
    const char* in;
    const char* key;
  };
  // Every row spoils one key and leaves the other four valid, so the error has to name that key.
  // -1 is an integer outside the unsigned range and gives "invalid value", while 1.5 is no integer
  // and gives "invalid type". Variant names match by case, so `Bulk` is unknown. In the last row
  // the key is missing altogether.
  const Case bad[] = {
      {R"({"runId":"r","approved":[],"approvedNewNotes":[-1],"approvedSettings":[],"approval":"bulk"})",
       "`approvedNewNotes`: invalid value"},
      {R"({"runId":"r","approved":[],"approvedNewNotes":[1.5],"approvedSettings":[],"approval":"bulk"})",
       "`approvedNewNotes`: invalid type"},
      {R"({"runId":"r","approved":[],"approvedNewNotes":[],"approvedSettings":[],"approval":"Bulk"})",
       "`approval`: unknown variant"},
      {R"({"runId":"r","approved":[{}],"approvedNewNotes":[],"approvedSettings":[],"approval":"bulk"})",
       "`approved`: missing field `noteId`"},
      {R"({"runId":"r","approved":[],"approvedNewNotes":[],"approval":"bulk"})", "`approvedSettings`"},
  };
  for (const auto& c : bad) {
    auto r = read_apply_args(json::parse(c.in));
    ASSERT_FALSE(r) << c.in;
    EXPECT_NE(r.error().find(c.key), std::string::npos) << r.error();
  }
}


// Every key of every record and every refusal text, byte for byte: the
// answers and the messages the interface matches on.

// A reader's answer as one text: the record written back, or the error.
std::string read_back_edit(const char* in) {
  auto r = read_proposed_edit(json::parse(in));
  // The prefix keeps a refusal from being taken for a record, because both come back as the same
  // kind of string.
  if (!r) return "error: " + r.error();
  return to_json_text([&](std::string& o) { agent_edit_json(o, *r); });
}
std::string read_back_setting(const char* in) {
  auto r = read_proposed_setting(json::parse(in));
  if (!r) return "error: " + r.error();
  return to_json_text([&](std::string& o) { serialize_proposed_setting(o, *r); });
}
// Writes kind, id list and folder with spaces between them, whatever the kind. The unused part
// shows as `[]` or `""`: notes a and b give `notes ["a","b"] ""`, so a value read into the wrong
// field would be seen.
std::string read_back_grant(const char* in) {
  auto r = read_scope_grant(json::parse(in));
  if (!r) return "error: " + r.error();
  std::string out(scope_grant_kind_name(r->kind));
  out += ' ';
  write_text_list(out, r->ids);
  out += ' ';
  write_json_text(out, r->folder);
  return out;
}
// Joins the parts in a fixed order: run id, edits, positions, settings, approval. There is no
// separator but the space before each position and before the approval, so position 3 after an
// edit reads `} 3{` when a setting follows.
std::string read_back_apply(const char* in) {
  auto r = read_apply_args(json::parse(in));
  if (!r) return "error: " + r.error();
  std::string out = r->run_id;
  for (const auto& e : r->approved) agent_edit_json(out, e);
  for (auto n : r->approved_new_notes) out += " " + std::to_string(n);
  for (const auto& s : r->approved_settings) serialize_proposed_setting(out, s);
  // A kind other than `Bulk` prints as individual, so a further kind would need its own text here
  // to be told apart.
  out += r->approval == ApprovalKind::Bulk ? " bulk" : " individual";
  return out;
}

TEST(AgentRecords, EveryWriterKeepsItsBytes) {
  // One text with the awkward bytes: quote, backslash, newline, a control byte, a lone 0xff, a
  // slash and a two-byte UTF-8 letter. The writer escapes the first four, puts U+FFFD for 0xff
  // because it is not valid UTF-8, and passes the slash and the letter through. The slash also
  // ends the hex escape before it.
  const std::string odd = "q\"\\\n\x01\xff/é";
  RunOutcome outcome;
  outcome.view = {odd, 1, 2, 3, false};
  outcome.proposal.edits = {{"n1", EditKind::Move, "a", "Work"}, {"n2", EditKind::Replace, "b", "c"}};
  outcome.proposal.new_notes = {{"T", "B", "F"}, {"U", "", std::nullopt}};
  outcome.proposal.settings = {{"i", std::nullopt, "f"}};
  outcome.proposal.summary = "sum";
  outcome.end = RunEnd::awaiting(ScopeRequestFolder{"Work"}, "why");
  // The largest unsigned 64-bit value must come out digit for digit; passing it through a double
  // would round it to 18446744073709551616.
  outcome.iterations = 18446744073709551615ull;
  outcome.notes_read = 7;
  outcome.memory_updated = 4;

  // Each list has at least one entry and three have two, so brackets, commas and nested records
  // all appear in the text.
  ApplyOutcome applied;
  applied.applied = 2;
  applied.refused = {{"n1", 0, EditRefusal::AnchorNotFound}, {"n2", 3, EditRefusal::UnknownFolder}};
  applied.notes_written = {"n3", odd};
  applied.settings_changed = {SettingChange{"i", std::nullopt, "old"}};
  applied.refused_settings = {{"j", 1, SettingRefusal::NeedsOwnAct}};
  applied.notes_created = {"n4"};
  applied.refused_new_notes = {{0, EditRefusal::CreateFailed}};
  applied.restore_points = {{"n1", "s1"}, {"n2", "s2"}};

  // `got` is computed while the table is built, so `outcome` and `applied` must be complete by
  // then; a later change to them would not reach the cases.
  struct Case {
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {text_of(outcome),
       R"({"view":{"runId":"q\"\\\n\u0001�/é","scopeTotal":1,"userGrants":2,"modelGrants":3,"cancelled":false},)"
       R"("proposal":{"edits":[{"noteId":"n1","kind":"move","anchor":"a","replacement":"Work"},{"noteId":"n2",)"
       R"("kind":"replace","anchor":"b","replacement":"c"}],"newNotes":[{"title":"T","body":"B","folder":"F"},)"
       R"({"title":"U","body":"","folder":null}],"settings":[{"intentId":"i","value":null,"folder":"f"}],)"
       R"("summary":"sum"},"end":{"kind":"awaitingScope","request":{"kind":"folder","folder":"Work"},"reason":"why"},)"
       R"("iterations":18446744073709551615,"notesRead":7,"charsOffDevice":null,"excludedCount":0,"memoryUpdated":4})"},
      {to_json_text([&](std::string& o) { serialize_apply_outcome(o, applied); }),
       R"({"applied":2,"refused":[{"noteId":"n1","index":0,"reason":"anchorNotFound"},{"noteId":"n2","index":3,)"
       R"("reason":"unknownFolder"}],"notesWritten":["n3","q\"\\\n\u0001�/é"],"settingsChanged":[{"intentId":"i",)"
       R"("previous":null,"previousFolder":"old"}],"refusedSettings":[{"intentId":"j","index":1,)"
       R"("reason":"needsOwnAct"}],"notesCreated":["n4"],"refusedNewNotes":[{"index":0,"reason":"createFailed"}],)"
       R"("restorePoints":[["n1","s1"],["n2","s2"]]})"},
      {text_of(AppliedRun{"r", {}, 0, {}}), R"({"runId":"r","restorePoints":[],"notesCreated":0,"settings":[]})"},
      {text_of(UndoOutcome{1, {"n1", "n2"}, 2, 3}),
       R"({"reverted":1,"failed":["n1","n2"],"notesCreatedNotReverted":2,"settingsReverted":3})"},
      {to_json_text([](std::string& o) { serialize_run_stats(o, RunStats{1, 2, 0}); }),
       R"({"iterations":1,"notesRead":2,"charsOffDevice":0})"},
      {to_json_text([](std::string& o) { serialize_grant_preview(o, GrantPreview{1, 2, 3, 4}); }),
       R"({"noteCount":1,"excludedCount":2,"unknownCount":3,"newTotal":4})"},
      {to_json_text([](std::string& o) { serialize_scope_request(o, ScopeRequestAllTemplates{}); }),
       R"({"kind":"allTemplates"})"},
      {to_json_text([](std::string& o) { serialize_scope_request(o, ScopeRequestTemplate{"t", "Title"}); }),
       R"({"kind":"template","id":"t","title":"Title"})"},
      {text_of(RunEnd::finished()), R"({"kind":"finished"})"},
      {text_of(RunEnd::exhausted()), R"({"kind":"exhaustedIterations"})"},
      {text_of(RunEnd::awaiting(ScopeRequestAllTemplates{}, "")),
       R"({"kind":"awaitingScope","request":{"kind":"allTemplates"},"reason":""})"},
      {text_of(RunHeader{"", 0, 0, 0, true}),
       R"({"runId":"","scopeTotal":0,"userGrants":0,"modelGrants":0,"cancelled":true})"},
      {to_json_text([&](std::string& o) { write_optional_text(o, odd); }), R"("q\"\\\n\u0001�/é")"},
  };
  // A mismatch does not end the loop, so one run reports every record whose text differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(AgentRecords, EveryReaderKeepsWhatItTakesAndItsRefusalTexts) {
  struct Case {
    // A plain function pointer lets the rows for four readers share one table, as each wrapper
    // takes the JSON text and returns one string.
    std::string (*read)(const char*);
    const char* in;
    const char* want;
  };
  // A `kind` that is present but null is refused; the replace default is for an absent key. Type
  // errors win over missing keys in edits too: `{"anchor":5}` names `anchor` although `noteId` is
  // absent. Apply arguments go key by key instead, from `runId` to `approval`, and stop at the
  // first bad one, so `{"runId":"r"}` reports `approved` alone. An inner error is kept whole
  // behind the name of the argument it came from.
  const Case cases[] = {
      // edits
      {read_back_edit, R"({"noteId":"n","kind":"append","anchor":"","replacement":"r"})",
       R"({"noteId":"n","kind":"append","anchor":"","replacement":"r"})"},
      {read_back_edit, R"(["n","replace","a","r"])",
       R"({"noteId":"n","kind":"replace","anchor":"a","replacement":"r"})"},
      {read_back_edit, R"(["n","replace","a"])", R"(error: invalid length 3, expected an edit with 4 elements)"},
      {read_back_edit, R"(["n",null,"a","r"])", R"(error: invalid type: null, expected a string at `kind`)"},
      {read_back_edit, R"("n")", R"(error: invalid type: string, expected an object at `an edit`)"},
      {read_back_edit, R"(null)", R"(error: invalid type: null, expected an object at `an edit`)"},
      {read_back_edit, R"({"kind":"Move"})",
       R"(error: unknown variant `Move`, expected one of `replace`, `append`, `move`)"},
      {read_back_edit, R"({"kind":3,"noteId":"n"})", R"(error: invalid type: number, expected a string at `kind`)"},
      {read_back_edit, R"({"kind":"move"})", R"(error: missing field `noteId`)"},
      {read_back_edit, R"({"noteId":1,"anchor":"a","replacement":"r"})",
       R"(error: invalid type: number, expected a string at `noteId`)"},
      {read_back_edit, R"({"noteId":"n","replacement":"r"})", R"(error: missing field `anchor`)"},
      {read_back_edit, R"({"noteId":"n","anchor":[],"replacement":"r"})",
       R"(error: invalid type: array, expected a string at `anchor`)"},
      {read_back_edit, R"({"noteId":"n","anchor":"a"})", R"(error: missing field `replacement`)"},
      {read_back_edit, R"({"noteId":"n","anchor":"a","replacement":{}})",
       R"(error: invalid type: object, expected a string at `replacement`)"},
      {read_back_edit, R"({"noteId":"n","anchor":"a","replacement":"r","kind":null})",
       R"(error: invalid type: null, expected a string at `kind`)"},
      {read_back_edit, R"({"anchor":5})", R"(error: invalid type: number, expected a string at `anchor`)"},
      {read_back_edit, R"({"noteId":"n","replacement":false})",
       R"(error: invalid type: boolean, expected a string at `replacement`)"},
      {read_back_edit, R"({"replacement":"r"})", R"(error: missing field `noteId`)"},
      // settings
      {read_back_setting, R"({"intentId":"i","value":"v","folder":"f"})",
       R"({"intentId":"i","value":"v","folder":"f"})"},
      {read_back_setting, R"(["i",null,"f"])", R"({"intentId":"i","value":null,"folder":"f"})"},
      {read_back_setting, R"(["i",null])", R"(error: invalid length 2, expected a setting with 3 elements)"},
      {read_back_setting, R"(true)", R"(error: invalid type: boolean, expected an object at `a setting`)"},
      {read_back_setting, R"({"value":"v"})", R"(error: missing field `intentId`)"},
      // In an object a value of the wrong type is named before a missing key.
      {read_back_setting, R"({"value":1})", R"(error: invalid type: number, expected a string or null at `value`)"},
      {read_back_setting, R"({"intentId":null})", R"(error: invalid type: null, expected a string at `intentId`)"},
      {read_back_setting, R"({"intentId":"i","value":1})",
       R"(error: invalid type: number, expected a string or null at `value`)"},
      {read_back_setting, R"({"intentId":"i","folder":false})",
       R"(error: invalid type: boolean, expected a string or null at `folder`)"},
      // grants
      {read_back_grant, R"({"kind":"notes","value":["a","b"]})", R"(notes ["a","b"] "")"},
      {read_back_grant, R"({"kind":"templates","value":"a"})",
       R"(error: invalid type: string, expected a list of strings at `value`)"},
      {read_back_grant, R"({"kind":"folder","value":["a"]})",
       R"(error: invalid type: array, expected a string at `value`)"},
      {read_back_grant, R"({"kind":"folder"})", R"(error: missing field `value`)"},
      {read_back_grant, R"({"kind":1})", R"(error: invalid type: number, expected a string at `kind`)"},
      {read_back_grant, R"("vault")", R"(error: invalid type: string, expected an object at `grant`)"},
      {read_back_grant, R"(["vault",null,1])", R"(error: invalid length 3, expected a grant of 2 elements)"},
      {read_back_grant, R"(["allTemplates",null])", R"(allTemplates [] "")"},
      {read_back_grant, R"({"kind":"allTemplates","value":"x"})",
       R"(error: invalid type: string, expected null at `value`)"},
      // apply arguments
      {read_back_apply,
       R"({"runId":"r","approved":[["n","move","a","W"]],"approvedNewNotes":[3],)"
       R"("approvedSettings":[{"intentId":"i"}],"approval":"individual"})",
       R"(r{"noteId":"n","kind":"move","anchor":"a","replacement":"W"} 3)"
       R"({"intentId":"i","value":null,"folder":null} individual)"},
      {read_back_apply, R"([])", R"(error: invalid args `runId`: missing field `runId`)"},
      {read_back_apply, R"({"runId":1})",
       R"(error: invalid args `runId`: invalid type: number, expected a string at `runId`)"},
      {read_back_apply, R"({"runId":"r"})", R"(error: invalid args `approved`: missing field `approved`)"},
      {read_back_apply, R"({"runId":"r","approved":{}})",
       R"(error: invalid args `approved`: invalid type: object, expected a list at `approved`)"},
      {read_back_apply, R"({"runId":"r","approved":[1]})",
       R"(error: invalid args `approved`: invalid type: number, expected an object at `an edit`)"},
      {read_back_apply, R"({"runId":"r","approved":[]})",
       R"(error: invalid args `approvedNewNotes`: missing field `approvedNewNotes`)"},
      {read_back_apply, R"({"runId":"r","approved":[],"approvedNewNotes":"x"})",
       R"(error: invalid args `approvedNewNotes`: invalid type: string, expected a list at `approvedNewNotes`)"},
      {read_back_apply, R"({"runId":"r","approved":[],"approvedNewNotes":["1"]})",
       R"(error: invalid args `approvedNewNotes`: invalid type: string, expected u64 at `approvedNewNotes`)"},
      {read_back_apply, R"({"runId":"r","approved":[],"approvedNewNotes":[],"approvedSettings":null})",
       R"(error: invalid args `approvedSettings`: invalid type: null, expected a list at `approvedSettings`)"},
      {read_back_apply, R"({"runId":"r","approved":[],"approvedNewNotes":[],"approvedSettings":[{}]})",
       R"(error: invalid args `approvedSettings`: missing field `intentId`)"},
      {read_back_apply, R"({"runId":"r","approved":[],"approvedNewNotes":[],"approvedSettings":[]})",
       R"(error: invalid args `approval`: missing field `approval`)"},
      {read_back_apply, R"({"runId":"r","approved":[],"approvedNewNotes":[],"approvedSettings":[],"approval":2})",
       R"(error: invalid args `approval`: invalid type: number, expected a string at `approval`)"},
  };
  // The input is printed because several rows expect the same text, such as a missing `noteId`,
  // and the text alone would not tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zuvo::agent
