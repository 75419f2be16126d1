#pragma once
// Test builds only: pauses inside a replacement of an install's core, so an end-to-end test can
// act inside the window. Product builds never pause.
// - KOVRA_TEST_STUDIO_STOP_PAUSE_MS: a replacement has claimed the core (found no run using it)
//   and not yet stopped it; the pause's start is logged as `studio_test_pause` {at:"core_stop"}.
// - KOVRA_TEST_STUDIO_RESTORE_PAUSE_MS: a restore has stopped the core and not yet changed its
//   stores.

namespace kovra::runtime::studios {

// Each blocks the calling thread for its pause; callers are blocking-pool jobs.
void pause_before_core_stop();
void pause_before_stores_change();

}  // namespace kovra::runtime::studios
