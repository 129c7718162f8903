// The setup hook's steps that belong to a feature: declared here, defined
// beside the feature's binding in desktop/shell/features/, and called at
// their places in setup_app.
#pragma once

#include "desktop/host/app.h"

namespace zuvo::desktop {

// Step 10, states 9 and 10: VoiceState and MeetingState (voice and meeting
// recording), and the lock hook's stop of both.
void register_recording_states(App& app);
// Step 11: the search-index sync task, the periodic flush of the search
// index (the search states come with the "notes" plug-in's set-up step).
void start_search_index_sync(App& app);
// Step 15, state 15: SyncRunStatus; step 16: sync_background_loop (the sync
// commands and their loop).
void register_sync_run_status(App& app);
void start_sync_background_loop(App& app);
// Steps 17 and 18: the poke listener and the awareness listener (the sync
// server's awareness channel) tasks, after the sync loop's counters exist.
void start_sync_listeners(App& app);
// Step 19, state 18: LiveSessionRegistry (live note sessions).
void register_live_sessions(App& app);

}  // namespace zuvo::desktop
