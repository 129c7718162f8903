// Detached note windows on the recording window layer: creation, reveal,
// the destroyed handler, geometry and the snapshot.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "desktop/services/detached_windows.h"
#include "desktop/services/screen_capture.h"
#include "window_services_support.h"

using namespace zuvo::desktop;
using namespace zuvo::desktop::testing;

namespace {

// Sends the open and snapshot commands through the app's invoke path, as a page would, while a
// recording layer stands in for real windows. A test can then compare four views of one action:
// the command result, the recorded windows, the registry entries, and the delivered events and log
// lines. Faults are arranged by putting a window label into one of the layer's refuse sets or by
// making a window vanish. The folder is declared before the app so that it is created first and
// removed last.
struct DetachedFixture {
  TempFolder tmp;
  TestApp t{tmp.path};
  // Events recorded while the app starts are dropped, so the delivery counts in the tests begin at
  // zero.
  DetachedFixture() {
    t.app->manage(resolve_capture_override_at_startup(*t.app));
    t.windows->delivered.clear();
  }
  // The result is handed back untouched, because many tests are about the error it carries.
  CommandResult open(Json args) {
    InvokeRequest r;
    r.identifier = "plugin:detached-window|detached_window_open";
    r.args = std::move(args);
    return t.app->invoke(r);
  }
  // A failed command is recorded as a test failure and gives a null value, so the caller can go on
  // without dereferencing an error.
  Json snapshot() {
    InvokeRequest r;
    r.identifier = "plugin:detached-window|detached_window_snapshot";
    auto out = t.app->invoke(r);
    EXPECT_TRUE(out);
    return out ? *out : Json();
  }
  DetachedWindowRegistry& registry() { return *t.app->state<DetachedWindowRegistry>(); }
  // Takes the registry's mutex for the read, as entries is shared state.
  std::size_t entries() {
    std::lock_guard lock(registry().mutex);
    return registry().entries.size();
  }
};

}  // namespace

// A note id becomes part of a window label and of a script, so it is checked before anything is
// created. The seven ids cover the empty one, path characters, a non-ASCII letter, a space and a
// quote.
TEST(ServicesDetached, NoteIdsOutsideTheAlphabetAreRefused) {
  DetachedFixture f;
  LogCapture log;
  for (std::string id : {"", "a/b", "a.b", "..", "n\xC3\xA9", "a b", "x\"y"}) {
    auto r = f.open({{"noteId", id}});
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "invalid-note-id") << id;
  }
  // The one window is the main window that the fixture starts with.
  EXPECT_EQ(f.t.windows->windows.size(), 1u) << "no window was created";
  EXPECT_EQ(f.entries(), 0u);
  EXPECT_EQ(log.count("error_kind=\"invalid-note-id\""), 7);
  EXPECT_TRUE(valid_detached_note_id("0190a1b2-Cd-9"));
  // With no noteId at all the call fails while its arguments are read. Only the kind of the error
  // is checked, not its text.
  auto missing = f.open(Json::object());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_string()) << "the framework's argument error";
}

TEST(ServicesDetached, OpenCreatesAProtectedWindowWithTheNoteGlobals) {
  DetachedFixture f;
  LogCapture log;
  auto r = f.open({{"noteId", "0190a1b2-c3d4"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nullptr);
  // The label is "note-" followed by the note id; the other tests find and break windows by this
  // label.
  auto* w = f.t.windows->find("note-0190a1b2-c3d4");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec.url, "index.html");
  EXPECT_EQ(w->spec.title, "Zuvo");
  // The spec keeps what was asked for at creation, while the visible member below tells the
  // present state. Both are needed to see that the window began hidden and was shown later.
  EXPECT_FALSE(w->spec.visible) << "created hidden, shown once protected";
  EXPECT_TRUE(w->visible);
  EXPECT_EQ(w->content_protected, true);
  // The id stands inside a JavaScript string literal. A quote in it would end the literal early,
  // which the alphabet check rules out.
  EXPECT_EQ(w->spec.init_script,
            "window.__ZUVO_DETACHED__ = true; window.__ZUVO_DETACHED_NOTE_ID__ = \"0190a1b2-c3d4\";");
  // One delivery per open, although two windows exist by now.
  EXPECT_EQ(f.t.delivered("detached://opened"), 1);
  EXPECT_EQ(f.t.windows->delivered.back().payload, "\"0190a1b2-c3d4\"");
  EXPECT_EQ(log.count("site=\"detached_window_create\""), 2);
  EXPECT_TRUE(log.has("detached_window_opened"));
  // Comparing the dumped text also pins the member order and the number form, 0.0 and not 0. The
  // geometry is the recording layer's own, as none was requested.
  EXPECT_EQ(f.snapshot().dump(),
            R"([{"noteId":"0190a1b2-c3d4","geometry":{"x":0.0,"y":0.0,"width":800.0,"height":600.0}}])");
}

TEST(ServicesDetached, ASecondOpenRevealsTheSameWindow) {
  DetachedFixture f;
  ASSERT_TRUE(f.open({{"noteId", "n1"}}));
  auto* w = f.t.windows->find("note-n1");
  // Put into the state a user could leave it in, so the reveal has to restore, show and focus it.
  w->minimized = true;
  w->visible = false;
  LogCapture log;
  // The pointer w stays usable across this call because a reveal keeps the existing window.
  ASSERT_TRUE(f.open({{"noteId", "n1"}, {"geometry", {{"x", 5}, {"y", 5}, {"width", 10}, {"height", 10}}}}));
  EXPECT_EQ(f.t.windows->windows.size(), 2u);
  EXPECT_EQ(f.entries(), 1u);
  EXPECT_FALSE(w->minimized);
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  EXPECT_EQ(w->size.width, 800u) << "the geometry of a reveal is ignored";
  // A reveal sends the opened event again, so a listener has to accept it twice for the same note.
  EXPECT_EQ(f.t.delivered("detached://opened"), 2);
  EXPECT_TRUE(log.has("detached_window_revealed"));
  EXPECT_EQ(log.count("site=\"detached_window_reveal\""), 2);
}

TEST(ServicesDetached, AnEntryWhoseWindowVanishedOpensTheWindowAgain) {
  DetachedFixture f;
  ASSERT_TRUE(f.open({{"noteId", "n1"}}));
  // The registry still holds n1 while the window is gone. An open that trusted the entry alone
  // would try to reveal nothing.
  f.t.windows->vanish("note-n1");  // gone without its destroyed handler
  f.t.windows->delivered.clear();
  LogCapture log;
  ASSERT_TRUE(f.open({{"noteId", "n1"}}));
  auto* w = f.t.windows->find("note-n1");
  ASSERT_TRUE(w) << "a window is opened, not success with nothing shown";
  EXPECT_TRUE(w->visible);
  // The stale entry is replaced, not joined by a second one.
  EXPECT_EQ(f.entries(), 1u);
  EXPECT_EQ(f.t.delivered("detached://opened"), 1);
  EXPECT_TRUE(log.has("detached_window_stale_entry"));
  EXPECT_TRUE(log.has("detached_window_opened"));
}

TEST(ServicesDetached, ClosingForgetsTheEntryAndTellsEveryWindow) {
  DetachedFixture f;
  ASSERT_TRUE(f.open({{"noteId", "n1"}}));
  ASSERT_TRUE(f.open({{"noteId", "n2"}}));
  f.t.windows->delivered.clear();
  LogCapture log;
  // Unlike vanish, destroy runs the destroyed handler, which is what drops the entry and sends the
  // closed event.
  f.t.windows->destroy("note-n1");
  EXPECT_EQ(f.entries(), 1u);
  int closed = 0;
  for (const auto& d : f.t.windows->delivered)
    if (d.name == "detached://closed") {
      EXPECT_EQ(d.payload, "\"n1\"");
      ++closed;
    }
  // The event is sent once to each window that remains, here main and note-n2, so one close gives
  // two deliveries.
  EXPECT_EQ(closed, 2) << "the main window and the other detached window";
  EXPECT_TRUE(log.has("detached_window_closed"));
  auto snap = f.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0]["noteId"], "n2");
  ASSERT_TRUE(f.open({{"noteId", "n1"}})) << "a closed note opens again";
  EXPECT_TRUE(f.t.windows->find("note-n1"));
}

// Requests arrive as doubles but windows take 32-bit integers, and converting an out-of-range
// double or a NaN to an integer is undefined in C++. The clamp therefore truncates towards zero,
// limits to the ends of the type and turns NaN into 0: -50.5 becomes -50, and 3e9 becomes
// 2147483647.
TEST(ServicesDetached, GeometryIsClampedToTheWindowTypes) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Position {
    double in;
    // The lowest value is written as -2147483647 - 1 because 2147483648 does not fit a 32-bit int
    // before the minus sign is applied.
    std::int32_t out;
  } positions[] = {{-50.5, -50}, {20, 20}, {0.99, 0}, {-0.99, 0}, {3e9, 2147483647},
                   {-3e9, -2147483647 - 1}, {nan, 0}, {inf, 2147483647}, {-inf, -2147483647 - 1}};
  for (auto c : positions) EXPECT_EQ(clamp_window_position(c.in), c.out) << c.in;
  struct Size {
    double in;
    // Sizes are unsigned, so a negative one becomes 0 instead of wrapping to a huge width.
    std::uint32_t out;
  } sizes[] = {{800.9, 800}, {-1, 0}, {5e9, 4294967295u}, {nan, 0}, {inf, 4294967295u}};
  for (auto c : sizes) EXPECT_EQ(clamp_window_size(c.in), c.out) << c.in;

  DetachedFixture f;
  ASSERT_TRUE(f.open({{"noteId", "g1"}, {"geometry", {{"x", -50.5}, {"y", 20}, {"width", 800.9}, {"height", 600}}}}));
  // The same clamps seen through the command: 1e12 and -1e12 end at the two limits of a position,
  // -5 at width 0 and 1e12 at the largest height.
  ASSERT_TRUE(f.open({{"noteId", "g2"}, {"geometry", {{"x", 1e12}, {"y", -1e12}, {"width", -5}, {"height", 1e12}}}}));
  EXPECT_EQ(f.snapshot().dump(),
            R"([{"noteId":"g1","geometry":{"x":-50.0,"y":20.0,"width":800.0,"height":600.0}},)"
            R"({"noteId":"g2","geometry":{"x":2147483647.0,"y":-2147483648.0,"width":0.0,"height":4294967295.0}}])");
  // A value of the wrong kind fails the whole open, whereas a number out of range is only clamped.
  auto bad = f.open({{"noteId", "g3"}, {"geometry", {{"x", "left"}, {"y", 0}, {"width", 1}, {"height", 1}}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_string());
  EXPECT_FALSE(f.t.windows->find("note-g3"));
  // Here the window layer refuses the geometry, not the argument reader. The note still opens,
  // without the requested place.
  f.t.windows->refuse_geometry.insert("note-g4");
  ASSERT_TRUE(f.open({{"noteId", "g4"}, {"geometry", {{"x", 1}, {"y", 1}, {"width", 1}, {"height", 1}}}}))
      << "failed geometry requests are ignored";
}

TEST(ServicesDetached, AGeometryReadsAsAnObjectOrAnArrayAndItsFaultsInOrder) {
  DetachedFixture f;
  // The array form is positional: x, y, width, height.
  ASSERT_TRUE(f.open({{"noteId", "a1"}, {"geometry", Json::array({10, -20, 800.5, 600})}}));
  // An unknown member of an object is skipped, while a surplus array element is refused further
  // down.
  ASSERT_TRUE(f.open({{"noteId", "a2"}, {"geometry", {{"x", 1}, {"y", 2}, {"width", 300}, {"height", 200}, {"z", "skipped"}}}}));
  EXPECT_EQ(f.snapshot().dump(),
            R"([{"noteId":"a1","geometry":{"x":10.0,"y":-20.0,"width":800.0,"height":600.0}},)"
            R"({"noteId":"a2","geometry":{"x":1.0,"y":2.0,"width":300.0,"height":200.0}}])");
  EXPECT_TRUE(f.open({{"noteId", "a3"}, {"geometry", nullptr}})) << "a null geometry is none";
  struct Case {
    Json geometry;
    // A part of the expected message, searched for within the error text. With only height given,
    // x is named as missing because the members are checked in order; a fifth array element is
    // reported by length even when it is a string.
    const char* says;
  } cases[] = {
      {{{"x", 1}, {"y", 1}, {"width", 1}}, "missing field `height`"},
      {{{"height", 1}}, "missing field `x`"},
      // A wrong kind is reported before a member that is missing.
      {{{"y", "top"}}, "invalid type: expected a number"},
      {{{"x", nullptr}, {"y", 1}, {"width", 1}, {"height", 1}}, "invalid type: expected a number"},
      {Json::array({1, 2, 3, 4, 5}), "invalid length 5"},
      {Json::array({1, 2, 3}), "invalid length 3"},
      {Json::array(), "invalid length 0"},
      // Elements are read in order: the wrong kind comes before the length.
      {Json::array({"left"}), "invalid type: expected a number"},
      {Json::array({1, 2, 3, 4, "five"}), "invalid length 5"},
      {"800x600", "invalid type: expected an object or an array"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own id, so one that wrongly opened a window could not turn the next case
    // into a reveal.
    const std::string id = "bad" + std::to_string(n++);
    auto r = f.open({{"noteId", id}, {"geometry", c.geometry}});
    ASSERT_FALSE(r) << c.geometry.dump();
    ASSERT_TRUE(r.error().is_string()) << r.error().dump();
    EXPECT_NE(r.error().get<std::string>().find(c.says), std::string::npos) << c.geometry.dump() << ": " << r.error();
    EXPECT_FALSE(f.t.windows->find("note-" + id)) << "no window opens for " << c.geometry.dump();
  }
}

TEST(ServicesDetached, AWindowThatCannotBeShownIsDestroyed) {
  DetachedFixture f;
  // Creation succeeds and only the showing fails, so by then there are a window and an entry to
  // undo.
  f.t.windows->refuse_show.insert("note-s1");
  LogCapture log;
  auto r = f.open({{"noteId", "s1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "window-show-failed");
  EXPECT_FALSE(f.t.windows->find("note-s1"));
  EXPECT_EQ(f.entries(), 0u);
  EXPECT_EQ(f.t.delivered("detached://opened"), 0);
  // Tearing the window down runs the destroyed handler, so the main window hears a close for a
  // note it was never told had opened.
  EXPECT_EQ(f.t.delivered("detached://closed"), 1);
  EXPECT_TRUE(log.has("error_kind=\"window-show-failed\""));
}

TEST(ServicesDetached, ALabelTakenOutsideTheRegistryRefusesCreation) {
  DetachedFixture f;
  WindowSpec other;
  other.label = "note-c1";
  // The window is made directly on the layer, so the registry does not know it. The open therefore
  // tries to create rather than reveal, and the label is already taken.
  ASSERT_TRUE(f.t.windows->create_window(other));
  LogCapture log;
  auto r = f.open({{"noteId", "c1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "window-create-failed");
  // A failed creation leaves no entry; a leftover one would make the next open attempt a reveal.
  EXPECT_EQ(f.entries(), 0u);
  EXPECT_TRUE(log.has("error_kind=\"window-create-failed\""));
  EXPECT_EQ(f.snapshot(), Json::array()) << "a window outside the registry is not listed";
}

TEST(ServicesDetached, SnapshotSkipsWhatItCannotDescribe) {
  DetachedFixture f;
  EXPECT_EQ(f.snapshot().dump(), "[]");
  ASSERT_TRUE(f.open({{"noteId", "a"}}));
  ASSERT_TRUE(f.open({{"noteId", "b"}}));
  // The registry now holds four entries and only "a" can be listed. The main window is not a
  // detached one, "note-gone" has no window, and the geometry of "note-b" cannot be read.
  detached_registry_insert(f.registry(), "main", "main");
  detached_registry_insert(f.registry(), "note-gone", "gone");
  f.t.windows->refuse_geometry.insert("note-b");
  auto snap = f.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0]["noteId"], "a");
  // JSON has no NaN or infinity, so such members are written as null while the finite ones beside
  // them stay.
  DetachedWindowEntry odd{"x", {std::nan(""), 1, std::numeric_limits<double>::infinity(), 2}};
  EXPECT_EQ(detached_window_snapshot_body({odd}).dump(),
            R"([{"noteId":"x","geometry":{"x":null,"y":1.0,"width":null,"height":2.0}}])");
}

TEST(ServicesDetached, TheLockHookClosesEveryDetachedWindow) {
  DetachedFixture f;
  ASSERT_TRUE(f.open({{"noteId", "a"}}));
  ASSERT_TRUE(f.open({{"noteId", "b"}}));
  f.t.windows->delivered.clear();
  close_detached_windows(*f.t.app);
  EXPECT_EQ(f.entries(), 0u);
  // The main window survives the hook.
  EXPECT_EQ(f.t.windows->windows.size(), 1u);
  // One delivery per closed note, so two in all. In the test that closes a single note, that one
  // close gave two, because another detached window was still there to hear it.
  EXPECT_EQ(f.t.delivered("detached://closed"), 2);
  EXPECT_EQ(f.snapshot().dump(), "[]");
}

TEST(ServicesDetached, RegistryOperations) {
  DetachedWindowRegistry r;
  detached_registry_insert(r, "note-a", "a");
  // Entries are keyed by label, so this replaces the note id of "note-a" and adds nothing.
  detached_registry_insert(r, "note-a", "a2");
  detached_registry_insert(r, "note-b", "b");
  EXPECT_EQ(detached_registry_lookup(r, "a2"), "note-a");
  EXPECT_EQ(detached_registry_lookup(r, "a"), std::nullopt) << "the entry was replaced";
  EXPECT_EQ(open_window_labels(r), (std::vector<std::string>{"note-a", "note-b"}));
  forget_detached_window(r, "note-a");
  // Forgetting an unknown label does nothing, so a destroyed handler may run for an entry that is
  // already gone.
  forget_detached_window(r, "note-zzz");
  EXPECT_EQ(open_window_labels(r), (std::vector<std::string>{"note-b"}));
}
