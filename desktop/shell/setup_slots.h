// The setup hook's steps whose subsystems are not in this build yet. Each is
// called at its place in setup_app and does nothing until its feature fills
// it; nothing looks up the states they will register (every consumer treats
// an absent state as nothing to do).
#pragma once

#include "desktop/host/app.h"

namespace zuvo::desktop {

// Step 10, states 9 and 10: VoiceRecordingState and MeetingState (voice and
// meeting recording).
void register_recording_states(App& app);
// Step 15, state 15: SyncRunStatus; step 16: sync_background_loop (the sync
// commands and their loop).
void register_sync_run_status(App& app);
void start_sync_background_loop(App& app);
// Step 17: the poke and awareness listener tasks (after the sync loop's
// counters exist).
void start_sync_listeners(App& app);
// Step 18: awareness_listener (the sync server's awareness channel; its
// state comes with the "sync" plug-in).
void start_awareness_listener(App& app);
// Step 19, state 18: LiveSessionRegistry (live note sessions).
void register_live_sessions(App& app);

}  // namespace zuvo::desktop
