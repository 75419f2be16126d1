#pragma once
// What the start-up does for an install's stores before anything opens them. The files a restore
// or a backup cut short left go: a restore's copy beside its store and a backup's partial file
// (by their names' forms alone). Then each SQLite store whose level lags the installed package's
// migrations is brought up to them with the package's own migrations, a before-migration backup
// first, so a store left at an older level (by a restore cut before this version's, or put back
// by hand) serves the installed version again. Each store brought up is logged
// "studio_store_caught_up". Blocking work, for the blocking pool.

#include "kovra/base/result.hpp"

namespace kovra::runtime::studios {

struct StudioService;
struct InstalledStudio;

// The first store that cannot be read or brought up (a damaged package, a store newer than the
// package) is the failure, after the other stores were mended.
Result<void> mend_install_stores(const StudioService& service, const InstalledStudio& install);

}  // namespace kovra::runtime::studios
