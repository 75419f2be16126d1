#pragma once
// Test builds only: a pause where a restore has stopped the install's core and not yet changed its
// stores, so an end-to-end test can ask for the core inside that window (the milliseconds of
// KOVRA_TEST_STUDIO_RESTORE_PAUSE_MS). Product builds never pause.

namespace kovra::runtime::studios {

// Blocks the calling thread for the pause; callers are blocking-pool jobs.
void pause_before_stores_change();

}  // namespace kovra::runtime::studios
